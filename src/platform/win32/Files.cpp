// Files and directories on Windows, through the wide (W) calls.
#include "platform/Files.h"

// windows.h (through WinUtil.h) comes before the other system headers.
#include "platform/win32/WinUtil.h"

#include <sddl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Paths.h"

namespace platform {

namespace {

// A security descriptor that grants the current user alone full access and
// inherits nothing: Windows' form of a file of mode 0600.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    win32::UniqueHandle owner(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    wchar_t* sid = nullptr;
    if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid))
      return;
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &FDescriptor, nullptr))
      FDescriptor = nullptr;
    FAttributes.nLength = sizeof FAttributes;
    FAttributes.lpSecurityDescriptor = FDescriptor;
    FAttributes.bInheritHandle = FALSE;
  }
  ~PrivateSecurity() {
    if (FDescriptor) LocalFree(FDescriptor);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  // nullptr when the user's identity could not be had.
  SECURITY_ATTRIBUTES* Get() { return FDescriptor ? &FAttributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  SECURITY_ATTRIBUTES FAttributes{};
};

// Writes a new temporary file beside `target` through `fill`, flushes it
// and renames it over `target`; with `readOnly` the new file is read-only
// (Windows' form of a mode without w bits). `fill` returns false with
// GetLastError set. Errors read `Cannot <verb> "<target>": <reason>`.
template <class Fill>
Status ReplaceWith(const std::string& target, std::string_view verb, bool readOnly, Fill&& fill) {
  const std::string dir = ExtractFilePath(target);
  win32::RemoveStaleTemporaries(dir, ExtractFileName(target));
  auto tmp = win32::CreateTemporaryBeside(target, verb);
  if (!tmp) return tmp.Error();
  std::optional<OsError> error;
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
  if (!fill(tmp->handle.Get()) || !FlushFileBuffers(tmp->handle.Get()) ||
      (readOnly && !SetFileInformationByHandle(tmp->handle.Get(), FileBasicInfo, &basic, sizeof basic)))
    error = win32::LastError(verb, target);
  // Closing lets go of the temporary's lock; the rename follows at once.
  if (!tmp->handle.Close() && !error) error = win32::LastError(verb, target);
  if (!error && !win32::MoveReplace(tmp->path, target)) error = win32::LastError(verb, target);
  if (error) {
    const std::wstring wtmp = win32::Widen(tmp->path);
    SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wtmp.c_str());
    return *error;
  }
  return {};
}

// A regular file that is read-only; a link is not followed.
bool IsReadOnlyFile(const std::string& path) {
  const DWORD a = win32::AttributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
         !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// Attributes with a link followed to what it names; INVALID_FILE_ATTRIBUTES
// when that cannot be examined.
DWORD AttributesFollowed(const std::string& path) {
  const DWORD own = win32::AttributesOf(path);
  if (!win32::IsLinkAttributes(own)) return own;
  const win32::UniqueHandle h = win32::OpenForExamining(path, true);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.IsOpen() || !GetFileInformationByHandle(h.Get(), &info)) return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

HANDLE OpenForReading(const std::string& path) {
  return CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

}  // namespace

bool FileExists(const std::string& path) {
  const DWORD a = AttributesFollowed(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD a = AttributesFollowed(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsSymlink(const std::string& path) { return win32::IsLinkAttributes(win32::AttributesOf(path)); }

bool PathExists(const std::string& path) { return win32::AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

Status ForceDirectories(const std::string& path) { return win32::MakeDirectories(path); }

// Windows keeps no permission bits: the modes only decide the read-only
// attribute (kept from the target, or taken from the source), and a program
// runs by its name, not by an x bit.
Status CopyFileReplace(const std::string& from, const std::string& to, CopyModeBits bits) {
  const win32::UniqueHandle in(OpenForReading(from));
  if (!in.IsOpen()) return win32::LastError("read", from);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(in.Get(), &info)) return win32::LastError("read", from);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return OsError(static_cast<int>(win32::ErrorDirectoryNotSupported), "read", from, "Is a directory");
  // A failed read of the source is reported as a failed write of the
  // target: the target is what did not come about.
  const bool keepTarget = bits != CopyModeBits::FromSource && FileExists(to);
  const bool readOnly = keepTarget ? IsReadOnlyFile(to) : (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  return ReplaceWith(to, "write", readOnly, [&in](HANDLE out) {
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
      std::size_t n = 0;
      if (!win32::ReadSome(in.Get(), buf.get(), 1 << 16, n)) return false;
      if (n == 0) return true;
      if (!win32::WriteAll(out, buf.get(), n)) return false;
    }
  });
}

Status WriteFileAtomic(const std::string& path, const std::string& data) {
  return ReplaceWith(path, "write", IsReadOnlyFile(path),
                     [&data](HANDLE h) { return win32::WriteAll(h, data.data(), data.size()); });
}

Status ReadFileChunks(const std::string& path, const std::function<void(const char*, std::size_t)>& sink) {
  const win32::UniqueHandle h(OpenForReading(path));
  if (!h.IsOpen()) return win32::LastError("read", path);
  // A small file gets a buffer of its size (and a byte to see its end).
  std::size_t bufSize = std::size_t{1} << 20;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.Get(), &size) && static_cast<uint64_t>(size.QuadPart) < bufSize)
    bufSize = static_cast<std::size_t>(size.QuadPart) + 1;
  const std::unique_ptr<char[]> buf(new char[bufSize]);
  for (;;) {
    std::size_t n = 0;
    if (!win32::ReadSome(h.Get(), buf.get(), bufSize, n)) return win32::LastError("read", path);
    if (n == 0) return {};
    sink(buf.get(), n);
  }
}

Result<std::string> ReadFileBytes(const std::string& path, std::size_t maxBytes) {
  const win32::UniqueHandle h(OpenForReading(path));
  if (!h.IsOpen()) return win32::LastError("read", path);
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.Get(), &size) && size.QuadPart > 0)
    out.reserve(std::min(static_cast<std::size_t>(size.QuadPart), maxBytes));
  if (!win32::ReadUpTo(h.Get(), maxBytes, out)) return win32::LastError("read", path);
  return out;
}

FileSignature StatFile(const std::string& path) {
  FileSignature sig;
  const win32::UniqueHandle h = win32::OpenForExamining(path, true);
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!h.IsOpen() || !GetFileInformationByHandle(h.Get(), &info)) return sig;
  sig.exists = true;
  sig.device = info.dwVolumeSerialNumber;
  sig.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  sig.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  sig.mtimeNs = win32::FileTimeToUnixNs((int64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                        info.ftLastWriteTime.dwLowDateTime);
  // The change time (of data or attributes) is what POSIX calls ctime.
  if (GetFileInformationByHandleEx(h.Get(), FileBasicInfo, &basic, sizeof basic))
    sig.ctimeNs = win32::FileTimeToUnixNs(basic.ChangeTime.QuadPart);
  return sig;
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& dir) {
  std::wstring pattern = win32::Widen(dir);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty directory has "." and "..": no match at all means the
    // directory is not there.
    const DWORD code = GetLastError();
    return OsError::FromCode(static_cast<int>(code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code),
                             "list directory", dir);
  }
  std::vector<DirEntry> entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool link = win32::IsLinkAttributes(found.dwFileAttributes);
    entries.push_back(
        DirEntry{win32::Narrow(name), !link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY), link});
  } while (FindNextFileW(search, &found));
  const DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return OsError::FromCode(static_cast<int>(code), "list directory", dir);
  return entries;
}

Result<FileSystemSpace> SpaceOf(const std::string& path) {
  constexpr std::string_view verb = "examine";
  // The nearest existing directory on the way up: a staging directory that
  // is not made yet will be made on its parent's file system.
  std::string at = path.empty() ? std::string(".") : path;
  while (win32::AttributesOf(at) == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return win32::LastError(verb, path);
    at = win32::WithoutTrailingDelimiters(at);
    const std::size_t cut = win32::LastDelimiter(at);
    if (cut == std::string::npos) {
      at.assign(1, '.');  // not = ".": GCC 12 warns wrongly of an overlap there
    } else if (cut < win32::RootLength(at)) {
      at.resize(win32::RootLength(at));
      if (win32::AttributesOf(at) == INVALID_FILE_ATTRIBUTES) return win32::LastError(verb, path);
      break;
    } else {
      at.resize(cut + 1);
    }
  }
  const std::wstring wat = win32::Widen(at);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(wat.c_str(), &available, nullptr, nullptr)) return win32::LastError(verb, path);
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(wat.c_str(), volume, MAX_PATH)) return win32::LastError(verb, path);
  return FileSystemSpace{available.QuadPart, win32::Narrow(volume)};
}

FileKind FileKindOf(const std::string& path) {
  const DWORD a = win32::AttributesOf(path);
  if (a == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
  if (win32::IsLinkAttributes(a)) return FileKind::Symlink;
  if (a & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (a & FILE_ATTRIBUTE_DEVICE) return FileKind::CharDevice;
  return FileKind::Regular;
}

Status CreatePrivateFile(const std::string& path, const std::string& data) {
  constexpr std::string_view verb = "create file";
  PrivateSecurity security;
  if (!security.Get()) return win32::LastError(verb, path);
  auto tmp = win32::CreateTemporaryBeside(path, verb, security.Get());
  if (!tmp) return tmp.Error();
  std::optional<OsError> error;
  if (!win32::WriteAll(tmp->handle.Get(), data.data(), data.size()) || !FlushFileBuffers(tmp->handle.Get()))
    error = win32::LastError(verb, path);
  if (!tmp->handle.Close() && !error) error = win32::LastError(verb, path);
  // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced.
  if (!error && !MoveFileExW(win32::Widen(tmp->path).c_str(), win32::Widen(path).c_str(), MOVEFILE_WRITE_THROUGH))
    error = win32::LastError(verb, path);
  if (error) {
    DeleteFileW(win32::Widen(tmp->path).c_str());
    return *error;
  }
  return {};
}

Status CreateHardLink(const std::string& existing, const std::string& link) {
  if (!CreateHardLinkW(win32::Widen(link).c_str(), win32::Widen(existing).c_str(), nullptr))
    return win32::LastError("link", existing);
  return {};
}

Status RenameReplace(const std::string& from, const std::string& to) {
  if (!win32::MoveReplace(from, to)) return win32::LastError("rename", from);
  return {};
}

Result<std::string> CreateUniqueDirectory(const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A temporary name's form gives the six letters or digits.
    auto tmp = win32::CreateTemporaryIn("", "", "create directory", prefix + "XXXXXX");
    if (!tmp) return tmp.Error();
    const std::string suffix = tmp->name.substr(2);
    (void)tmp->handle.Close();
    DeleteFileW(win32::Widen(tmp->path).c_str());
    const std::string path = prefix + suffix;
    if (CreateDirectoryW(win32::Widen(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return win32::LastError("create directory", prefix + "XXXXXX");
  }
  return OsError::FromCode(ERROR_ALREADY_EXISTS, "create directory", prefix + "XXXXXX");
}

Status RemoveFile(const std::string& path) {
  const std::wstring wpath = win32::Widen(path);
  const DWORD a = GetFileAttributesW(wpath.c_str());
  // A link to a directory is a directory entry of its own: removed as one,
  // which never touches what it names.
  if (a != INVALID_FILE_ATTRIBUTES && win32::IsLinkAttributes(a) && (a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!RemoveDirectoryW(wpath.c_str())) return win32::LastError("delete", path);
    return {};
  }
  if (DeleteFileW(wpath.c_str())) return {};
  // A read-only file goes as it would on POSIX, where only the directory's
  // rights count.
  if (GetLastError() == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
      !(a & FILE_ATTRIBUTE_DIRECTORY) && SetFileAttributesW(wpath.c_str(), a & ~FILE_ATTRIBUTE_READONLY)) {
    if (DeleteFileW(wpath.c_str())) return {};
    const OsError error = win32::LastError("delete", path);
    SetFileAttributesW(wpath.c_str(), a);
    return error;
  }
  return win32::LastError("delete", path);
}

Status RemoveEmptyDirectory(const std::string& path) {
  if (!RemoveDirectoryW(win32::Widen(path).c_str())) return win32::LastError("delete directory", path);
  return {};
}

// A program needs no mark to run on Windows: only the file must be there.
Status SetExecutable(const std::string& path) {
  if (!FileExists(path)) return win32::LastError("make executable", path);
  return {};
}

// ---- WritableFile ------------------------------------------------------------------

Result<WritableFile> WritableFile::Create(const std::string& path) {
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError("create file", path);
  return WritableFile(win32::ToIntHandle(h), path);
}

// Closing without a report: the owner that needs to know calls Close().
WritableFile::~WritableFile() { win32::UniqueHandle discard(win32::ToHandle(FHandle)); }

WritableFile::WritableFile(WritableFile&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FPath(std::move(other.FPath)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    win32::UniqueHandle discard(win32::ToHandle(FHandle));
    FHandle = std::exchange(other.FHandle, -1);
    FPath = std::move(other.FPath);
  }
  return *this;
}

Status WritableFile::Write(const void* data, std::size_t size) {
  if (!IsOpen()) return OsError::FromCode(ERROR_INVALID_HANDLE, "write", FPath);
  if (!win32::WriteAll(win32::ToHandle(FHandle), data, size)) return win32::LastError("write", FPath);
  return {};
}

Status WritableFile::Close() {
  if (!IsOpen()) return {};
  win32::UniqueHandle h(win32::ToHandle(std::exchange(FHandle, -1)));
  if (!h.Close()) return win32::LastError("write", FPath);
  return {};
}

}  // namespace platform
