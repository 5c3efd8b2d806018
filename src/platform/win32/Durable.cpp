// Durability on Windows: FlushFileBuffers on files, directories and, where
// the process may, the volume; hard links and MoveFileExW for the install.
#include "platform/Durable.h"

#include "platform/win32/WinUtil.h"

#include <string_view>
#include <vector>

namespace platform {

namespace {

// Flushing needs write access to the handle; a directory opens only with
// FILE_FLAG_BACKUP_SEMANTICS. A link is flushed itself, never followed.
win32::UniqueHandle OpenForFlushing(const std::wstring& path) {
  return win32::UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Flushes every file and directory below `dir` and `dir` itself, links
// not followed. The first failure ends the walk and is the result.
bool FlushTree(const std::wstring& dir, DWORD& failedCode) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search != INVALID_HANDLE_VALUE) {
    bool ok = true;
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + found.cFileName;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !win32::IsLinkAttributes(found.dwFileAttributes)) {
        ok = FlushTree(path, failedCode);
      } else if (!win32::IsLinkAttributes(found.dwFileAttributes)) {
        // A file that cannot be opened for writing (a running program, one
        // in use without shared writing, one this user may not write) has
        // no writes of ours waiting to be flushed.
        const win32::UniqueHandle h = OpenForFlushing(path);
        if (h.IsOpen()) {
          ok = FlushFileBuffers(h.Get()) != 0;
          if (!ok) failedCode = GetLastError();
        } else if (const DWORD code = GetLastError();
                   code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED && code != ERROR_LOCK_VIOLATION) {
          ok = false;
          failedCode = code;
        }
      }
    } while (ok && FindNextFileW(search, &found));
    FindClose(search);
    if (!ok) return false;
  }
  // A directory's names: not every file system can flush a directory
  // handle, and the renames were written through already.
  if (const win32::UniqueHandle h = OpenForFlushing(dir); h.IsOpen()) (void)FlushFileBuffers(h.Get());
  return true;
}

}  // namespace

// A whole volume can be flushed only by an administrator (FlushFileBuffers
// on "\\.\C:" needs write access to the volume). Without that right the
// changes below `path` are flushed one file at a time instead: the data of
// every file, then its directory. That reaches the same state for the
// tree the install touches (its renames are written through by MoveFileExW),
// though it takes a pass over the tree's files.
Status SyncFileSystem(const std::string& path) {
  const std::wstring wpath = win32::Widen(path);
  if (GetFileAttributesW(wpath.c_str()) == INVALID_FILE_ATTRIBUTES) return win32::LastError("open", path);
  wchar_t volume[MAX_PATH + 1] = {};
  if (GetVolumePathNameW(wpath.c_str(), volume, MAX_PATH)) {
    std::wstring device = volume;
    while (!device.empty() && (device.back() == L'\\' || device.back() == L'/')) device.pop_back();
    if (device.size() == 2 && device[1] == L':') {
      const win32::UniqueHandle h(CreateFileW((L"\\\\.\\" + device).c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
      if (h.IsOpen() && FlushFileBuffers(h.Get())) return {};
    }
  }
  std::wstring root = wpath;
  while (root.size() > 3 && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  const DWORD attributes = GetFileAttributesW(root.c_str());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (const win32::UniqueHandle h = OpenForFlushing(root); !h.IsOpen() || !FlushFileBuffers(h.Get()))
      return win32::LastError("flush", path);
    return {};
  }
  DWORD code = 0;
  if (!FlushTree(root, code)) return OsError::FromCode(static_cast<int>(code), "flush", path);
  return {};
}

Status SyncFile(const std::string& path) {
  const win32::UniqueHandle h = OpenForFlushing(win32::Widen(path));
  if (!h.IsOpen()) return win32::LastError("open", path);
  if (!FlushFileBuffers(h.Get())) return win32::LastError("flush", path);
  return {};
}

// Renames are written through when made (MoveFileExW with
// MOVEFILE_WRITE_THROUGH); flushing the directory's handle is what remains,
// and a file system that cannot flush a directory handle has nothing to add.
Status SyncDirectory(const std::string& dir) {
  const win32::UniqueHandle h = OpenForFlushing(win32::Widen(dir));
  if (!h.IsOpen()) return win32::LastError("open", dir);
  if (!FlushFileBuffers(h.Get())) {
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED && code != ERROR_ACCESS_DENIED)
      return OsError::FromCode(static_cast<int>(code), "flush", dir);
  }
  return {};
}

Status AppendToFile(const std::string& path, const std::string& data, bool flush) {
  // FILE_APPEND_DATA alone: every write goes to the end, whoever else writes.
  win32::UniqueHandle h(CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.IsOpen()) return win32::LastError("write", path);
  if (win32::IsReparsePoint(h.Get()))
    return OsError(static_cast<int>(win32::ErrorReparsePointEncountered), "write", path, "The file is a symbolic link");
  if (!win32::WriteAll(h.Get(), data.data(), data.size())) return win32::LastError("write", path);
  if (flush && !FlushFileBuffers(h.Get())) return win32::LastError("write", path);
  if (!h.Close()) return win32::LastError("write", path);
  return {};
}

Status LinkReplace(const std::string& existing, const std::string& to, const std::string& temporary) {
  const std::wstring wexisting = win32::Widen(existing), wtemporary = win32::Widen(temporary);
  // A stale temporary name (of a crash) is rare: removed only when met.
  if (!CreateHardLinkW(wtemporary.c_str(), wexisting.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)
      return OsError::FromCode(static_cast<int>(code), "link", existing);
    if (!DeleteFileW(wtemporary.c_str()) || !CreateHardLinkW(wtemporary.c_str(), wexisting.c_str(), nullptr))
      return win32::LastError("link", existing);
  }
  if (!win32::MoveReplace(temporary, to)) {
    Status failed = win32::LastError("write", to);
    DeleteFileW(wtemporary.c_str());
    return failed;
  }
  return {};
}

// CreateHardLinkW fails with ERROR_NOT_SAME_DEVICE across volumes, and FAT
// and some network file systems answer that they cannot.
bool IsNoHardLinkError(const OsError& error) {
  switch (static_cast<DWORD>(error.Code())) {
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return true;
    default:
      return false;
  }
}

// Windows keeps no permission bits; the read-only attribute stands for the w
// bits (all off: read-only), and every file reads as readable and runnable
// by its name's rules, which the bits do not change.
Result<uint32_t> FileModeBits(const std::string& path) {
  const DWORD a = GetFileAttributesW(win32::Widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return win32::LastError("read", path);
  return static_cast<uint32_t>((a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
}

Status SetFileModeBits(const std::string& path, uint32_t bits) {
  const std::wstring wpath = win32::Widen(path);
  const DWORD a = GetFileAttributesW(wpath.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return win32::LastError("write", path);
  const DWORD wanted = (bits & 0222) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  if (wanted != a && !SetFileAttributesW(wpath.c_str(), wanted)) return win32::LastError("write", path);
  return {};
}

FileSignature SettledFileSignature(const std::string& path) {
  // File times are taken from the system time as this call reads it: a
  // change time before the time read here cannot be given to a later change.
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const win32::UniqueHandle h = win32::OpenForExamining(path, false);
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!h.IsOpen() || !GetFileInformationByHandle(h.Get(), &info) ||
      !GetFileInformationByHandleEx(h.Get(), FileBasicInfo, &basic, sizeof basic))
    return {};
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return {};
  FileSignature sig;
  sig.device = info.dwVolumeSerialNumber;
  sig.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  sig.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  sig.mtimeNs = win32::FileTimeToUnixNs((int64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                        info.ftLastWriteTime.dwLowDateTime);
  sig.ctimeNs = win32::FileTimeToUnixNs(basic.ChangeTime.QuadPart);
  const int64_t nowTime = (int64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  sig.exists = basic.ChangeTime.QuadPart < nowTime;
  return sig;
}

// One removal after another: NTFS frees a file's clusters without waiting
// for the disk, so overlapping removals buy nothing here. A read-only
// attribute is cleared first, as POSIX removes a file whatever its bits.
bool RemoveFilesAndDirectory(const std::string& dir, const std::vector<std::string>& names) {
  const std::wstring wdir = win32::Widen(dir) + L"\\";
  bool complete = true;
  for (const std::string& name : names) {
    const std::wstring path = wdir + win32::Widen(name);
    if (DeleteFileW(path.c_str())) continue;
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD a = GetFileAttributesW(path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY) &&
          SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(path.c_str()))
        continue;
      code = GetLastError();
    }
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) complete = false;
  }
  if (!complete) return false;
  if (RemoveDirectoryW(win32::Widen(dir).c_str())) return true;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

FileFacts ExamineFile(const std::string& path) {
  FileFacts facts;
  const win32::UniqueHandle h = win32::OpenForExamining(path, false);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.IsOpen() || !GetFileInformationByHandle(h.Get(), &info)) return facts;
  const DWORD a = info.dwFileAttributes;
  facts.kind = win32::IsLinkAttributes(a)            ? FileKind::Symlink
               : (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
               : (a & FILE_ATTRIBUTE_DEVICE) != 0    ? FileKind::CharDevice
                                                     : FileKind::Regular;
  facts.modeBits = (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  facts.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return facts;
}

// The bits are the read-only attribute alone (see FileModeBits); the head is
// read through the same handle that examines the file.
Result<uint64_t> AdjustModeBits(const std::string& path, std::size_t headSize, const ModeBitsRule& bitsFor) {
  const std::wstring wpath = win32::Widen(path);
  const win32::UniqueHandle h(CreateFileW(wpath.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.IsOpen()) return win32::LastError("read", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) return win32::LastError("read", path);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return OsError::FromCode(ERROR_INVALID_PARAMETER, "read", path);
  std::string head(headSize, '\0');
  DWORD got = 0;
  if (headSize > 0 && !ReadFile(h.Get(), head.data(), static_cast<DWORD>(headSize), &got, nullptr))
    return win32::LastError("read", path);
  head.resize(got);
  const uint32_t bits = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const uint32_t wanted = bitsFor(bits, head);
  if ((wanted & 0222) != (bits & 0222)) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (wanted & 0222) ? (info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY)
                                           : (info.dwFileAttributes | FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h.Get(), FileBasicInfo, &basic, sizeof basic))
      return win32::LastError("write", path);
  }
  return (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

}  // namespace platform
