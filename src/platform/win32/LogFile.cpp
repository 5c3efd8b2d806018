// The user's state directory and the shared log file on Windows: appends
// through a handle opened with FILE_APPEND_DATA (no FILE_WRITE_DATA), so
// each write lands at the end whole, and a rotation serialised by a byte
// lock on the file being rotated.
#include "platform/LogFile.h"

#include "platform/win32/WinUtil.h"

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace platform {

namespace {

HANDLE OpenForAppending(const std::string& path) {
  // FILE_READ_DATA only so that the handle can take a byte lock. Others may
  // rename or delete it while it is open (FILE_SHARE_DELETE): the rotation.
  return CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The rotation's lock: one byte far beyond any log's end, so that it never
// stands in the way of an append (Windows' byte locks bind every writer).
constexpr DWORD RotationLockHigh = 0x7FFFFFFF;

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

// %LOCALAPPDATA%: the user's own data of this machine, never roamed to
// others. The known folder answers when the variable is unset or relative.
std::string UserStateDir() {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 32768);
  if (n > 0 && n < 32768) {
    const std::string dir = win32::Narrow(std::wstring_view(buf, n));
    if (win32::RootLength(dir) >= 3 || (win32::RootLength(dir) == 1 && dir.size() > 1))
      return win32::WithoutTrailingDelimiters(dir);
  }
  wchar_t* known = nullptr;
  std::string dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)) && known)
    dir = win32::WithoutTrailingDelimiters(win32::Narrow(known));
  CoTaskMemFree(known);
  return dir;
}

Result<SharedLogFile> SharedLogFile::Open(const std::string& path) {
  const std::string dir = ExtractFilePath(path);
  if (!dir.empty() && !DirectoryExists(dir)) {
    if (Status made = win32::MakeDirectories(win32::WithoutTrailingDelimiters(dir)); !made) return made.Error();
  }
  HANDLE h = OpenForAppending(path);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError("open", path);
  return SharedLogFile(win32::ToIntHandle(h), path);
}

SharedLogFile::~SharedLogFile() { win32::UniqueHandle close(win32::ToHandle(FHandle)); }

SharedLogFile& SharedLogFile::operator=(SharedLogFile&& other) noexcept {
  if (this != &other) {
    win32::UniqueHandle close(win32::ToHandle(FHandle));
    FHandle = std::exchange(other.FHandle, -1);
    FPath = std::move(other.FPath);
  }
  return *this;
}

Status SharedLogFile::Append(std::string_view line, std::uint64_t maxBytes) {
  if (FHandle == -1) return OsError::FromCode(ERROR_INVALID_HANDLE, "write", FPath);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(win32::ToHandle(FHandle), &size)) return win32::LastError("write", FPath);
  if (static_cast<std::uint64_t>(size.QuadPart) >= maxBytes) {
    if (Status rotated = Rotate(maxBytes); !rotated) return rotated;
  }
  // One write: the system places an append-only write at the end as a whole.
  if (!win32::WriteAll(win32::ToHandle(FHandle), line.data(), line.size())) return win32::LastError("write", FPath);
  return {};
}

Status SharedLogFile::Rotate(std::uint64_t maxBytes) {
  const HANDLE h = win32::ToHandle(FHandle);
  // Whoever rotates holds the lock of the full file: a second process that
  // found the same file full waits here and then sees that the name has a
  // new file already, so the older ".1" is never replaced by a file that has
  // only just begun.
  OVERLAPPED at{};
  at.OffsetHigh = RotationLockHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return win32::LastError("write", FPath);
  const auto unlock = [&] {
    OVERLAPPED again{};
    again.OffsetHigh = RotationLockHigh;
    UnlockFileEx(h, 0, 1, 0, &again);
  };
  LARGE_INTEGER size{};
  const win32::UniqueHandle named = win32::OpenForExamining(FPath, false);
  const bool stillNamed = named.IsOpen() && SameFile(h, named.Get()) && GetFileSizeEx(h, &size);
  if (stillNamed && static_cast<std::uint64_t>(size.QuadPart) >= maxBytes) {
    if (!win32::MoveReplace(FPath, FPath + ".1")) {
      const OsError error = win32::LastError("rename", FPath);
      unlock();
      return error;
    }
  }
  const HANDLE next = OpenForAppending(FPath);
  if (next == INVALID_HANDLE_VALUE) {
    const OsError error = win32::LastError("open", FPath);
    unlock();
    return error;
  }
  // Closing the full file lets its lock go.
  win32::UniqueHandle full(h);
  FHandle = win32::ToIntHandle(next);
  return {};
}

}  // namespace platform
