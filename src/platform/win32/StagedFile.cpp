// Files written beneath a directory without following links, on Windows.
// There is no openat: each directory from the base down is opened itself
// (a reparse point in its place is refused) and held open without
// FILE_SHARE_DELETE, so it can be neither renamed nor removed, and the
// directories above it cannot be renamed while it is open. The names below
// a held directory are then reached by path.
#include "platform/StagedFile.h"

#include "platform/win32/WinUtil.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Paths.h"

namespace platform {

namespace {

// The segments of a relative path ('/' or '\' separated), without empty and
// "." segments; nullopt for a rooted path, a ".." segment, a segment with
// ':' (a drive or a stream of a file) or no segment.
std::optional<std::vector<std::string>> Segments(const std::string& relativePath) {
  if (relativePath.empty() || win32::RootLength(relativePath) > 0 || win32::IsDelimiter(relativePath.back()))
    return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find_first_of("/\\", start);
    if (end == std::string::npos) end = relativePath.size();
    std::string segment = relativePath.substr(start, end - start);
    if (segment == ".." || segment.find(':') != std::string::npos) return std::nullopt;
    if (!segment.empty() && segment != ".") out.push_back(std::move(segment));
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string TrimmedBase(const std::string& baseDir) { return win32::WithoutTrailingDelimiters(baseDir); }

std::string PathBeneath(const std::string& base, const std::string& relativePath) {
  return (base.empty() || win32::IsDelimiter(base.back()) ? base : base + "/") + relativePath;
}

std::string DirPrefix(const std::string& dir) {
  return dir.empty() || win32::IsDelimiter(dir.back()) ? dir : dir + "/";
}

// Opens the directory `path` itself, never a link in its place, and holds
// it against renaming and removal. With `create` a missing one is made.
// `shownAs` is how messages name it; errors name `wanted`.
Result<win32::UniqueHandle> OpenDirectory(const std::string& path, const std::string& shownAs,
                                          const std::string& wanted, bool create) {
  const std::wstring wpath = win32::Widen(path);
  const auto open = [&] {
    return win32::UniqueHandle(CreateFileW(wpath.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  win32::UniqueHandle h = open();
  if (!h.IsOpen() && create && (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
    if (!CreateDirectoryW(wpath.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return win32::LastError("create directory", wanted);
    h = open();
  }
  if (!h.IsOpen()) return win32::LastError(create ? "create directory" : "open directory", wanted);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) return win32::LastError("open directory", wanted);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return OsError(static_cast<int>(win32::ErrorReparsePointEncountered), "create directory", wanted,
                   "\"" + shownAs + "\" is a symbolic link");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return OsError::FromCode(ERROR_DIRECTORY, create ? "create directory" : "open directory", wanted);
  return h;
}

// The directory that holds the last segment of `segments` beneath `base`
// (trimmed), each level opened while the one above is held. With `create`
// missing levels (the base and its parents included) are made.
Result<win32::UniqueHandle> OpenParentBeneath(const std::string& base, const std::vector<std::string>& segments,
                                              const std::string& fileDir, bool create) {
  const char* verb = create ? "create directory" : "open directory";
  if (create && win32::AttributesOf(base) == INVALID_FILE_ATTRIBUTES) {
    const std::string parent = ExtractFilePath(base);
    if (!parent.empty() && win32::AttributesOf(parent) == INVALID_FILE_ATTRIBUTES)
      if (const Status made = win32::MakeDirectories(win32::WithoutTrailingDelimiters(parent)); !made)
        return OsError(made.Error().Code(), verb, fileDir, made.Error().Reason());
  }
  auto opened = OpenDirectory(base.empty() ? std::string(".") : base, base, fileDir, create);
  if (!opened) return opened.Error();
  win32::UniqueHandle dir = std::move(*opened);
  std::string shown = base;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    shown = DirPrefix(shown) + segments[i];
    auto next = OpenDirectory(shown, shown, fileDir, create);
    if (!next) return next.Error();
    dir = std::move(*next);  // the level above may go now: this one holds it
  }
  return dir;
}

constexpr std::size_t ReadPieceSize = 1024 * 1024;

HANDLE Duplicate(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return INVALID_HANDLE_VALUE;
  return copy;
}

}  // namespace

StagedFile::Directories::~Directories() {
  for (const auto& [path, handle] : FOpen) CloseHandle(win32::ToHandle(handle));
}

Result<StagedFile> StagedFile::CreateBeneath(const std::string& baseDir, const std::string& relativePath) {
  return Create(baseDir, relativePath, nullptr);
}

Result<StagedFile> StagedFile::CreateBeneath(Directories& dirs, const std::string& relativePath) {
  return Create(dirs.FBase, relativePath, &dirs);
}

Result<StagedFile> StagedFile::Create(const std::string& baseDir, const std::string& relativePath, Directories* dirs) {
  const std::string base = TrimmedBase(baseDir);
  StagedFile f;
  f.FBase = base;
  f.FPath = PathBeneath(base, relativePath);
  const std::string fileDir = ExtractFilePath(f.FPath);
  const auto segments = Segments(relativePath);
  if (!segments) return OsError::FromCode(ERROR_INVALID_PARAMETER, "create file", f.FPath);

  // The file's own handle of its directory: a copy of the one kept in
  // `dirs`, or one opened now (and a copy kept).
  win32::UniqueHandle dir;
  std::string key;
  if (dirs) {
    for (std::size_t i = 0; i + 1 < segments->size(); ++i) key += (i ? "/" : "") + (*segments)[i];
    const auto it = std::find_if(dirs->FOpen.begin(), dirs->FOpen.end(), [&](const auto& e) { return e.first == key; });
    if (it != dirs->FOpen.end()) dir = win32::UniqueHandle(Duplicate(win32::ToHandle(it->second)));
  }
  if (!dir.IsOpen()) {
    auto opened = OpenParentBeneath(base, *segments, fileDir, true);
    if (!opened) return opened.Error();
    dir = std::move(*opened);
    if (dirs)
      if (const HANDLE kept = Duplicate(dir.Get()); kept != INVALID_HANDLE_VALUE) {
        if (dirs->FOpen.size() < Directories::MaxOpen) {
          dirs->FOpen.emplace_back(std::move(key), win32::ToIntHandle(kept));
        } else {
          auto& slot = dirs->FOpen[dirs->FNext];
          CloseHandle(win32::ToHandle(slot.second));
          slot = {std::move(key), win32::ToIntHandle(kept)};
          dirs->FNext = (dirs->FNext + 1) % Directories::MaxOpen;
        }
      }
  }

  f.FName = segments->back();
  const std::string dirPath = ExtractFilePath(f.FPath);
  const DWORD existing = win32::AttributesOf(f.FPath);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) &&
      !win32::IsLinkAttributes(existing))
    return OsError(static_cast<int>(win32::ErrorDirectoryNotSupported), "create file", f.FPath, "Is a directory");
  // Held without FILE_SHARE_DELETE until the rename, like the temporaries of
  // atomic replacements, so that a cleaner of those never takes it for one
  // that a killed writer left behind.
  auto tmp = win32::CreateTemporaryIn(dirPath, f.FName, "create file", f.FPath);
  if (!tmp) return tmp.Error();
  f.FTempName = std::move(tmp->name);
  f.FTempPath = std::move(tmp->path);
  f.FDir = win32::ToIntHandle(dir.Release());
  f.FHandle = win32::ToIntHandle(tmp->handle.Release());
  return f;
}

Result<StagedFile> StagedFile::ContinueBeneath(const std::string& baseDir, const std::string& relativePath,
                                               const std::string& keptPath) {
  auto made = CreateBeneath(baseDir, relativePath);
  if (!made) return made;
  StagedFile f = std::move(made).Value();
  const std::string keptFull = PathBeneath(f.FBase, keptPath);
  const auto segments = Segments(keptPath);
  if (!segments) return OsError::FromCode(ERROR_INVALID_PARAMETER, "read", keptFull);
  auto opened = OpenParentBeneath(f.FBase, *segments, ExtractFilePath(keptFull), false);
  if (!opened) return OsError(opened.Error().Code(), "read", keptFull, opened.Error().Reason());
  win32::UniqueHandle keptDir = std::move(*opened);
  win32::UniqueHandle kept(CreateFileW(win32::Widen(keptFull).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!kept.IsOpen()) return win32::LastError("read", keptFull);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(kept.Get(), &info)) return win32::LastError("read", keptFull);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return OsError::FromCode(ERROR_INVALID_PARAMETER, "read", keptFull);
  LARGE_INTEGER end{};
  if (!SetFilePointerEx(kept.Get(), LARGE_INTEGER{}, &end, FILE_END)) return win32::LastError("read", keptFull);
  // The empty temporary file made above gives way to the kept one.
  win32::UniqueHandle fresh(win32::ToHandle(std::exchange(f.FHandle, win32::ToIntHandle(kept.Release()))));
  (void)fresh.Close();
  DeleteFileW(win32::Widen(f.FTempPath).c_str());
  f.FTempDir = win32::ToIntHandle(keptDir.Release());
  f.FTempName = segments->back();
  f.FTempPath = keptFull;
  f.FSize = end.QuadPart;
  f.FWritten = true;
  return f;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() noexcept {
  win32::UniqueHandle file(win32::ToHandle(std::exchange(FHandle, -1)));
  (void)file.Close();
  // The directories are held until the temporary file is gone.
  if (!FTempName.empty() && !FTempPath.empty()) DeleteFileW(win32::Widen(FTempPath).c_str());
  FTempName.clear();
  win32::UniqueHandle dir(win32::ToHandle(std::exchange(FDir, -1)));
  win32::UniqueHandle tempDir(win32::ToHandle(std::exchange(FTempDir, -1)));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : FBase(std::move(other.FBase)),
      FDir(std::exchange(other.FDir, -1)),
      FTempDir(std::exchange(other.FTempDir, -1)),
      FHandle(std::exchange(other.FHandle, -1)),
      FPath(std::move(other.FPath)),
      FTempPath(std::move(other.FTempPath)),
      FName(std::move(other.FName)),
      FTempName(std::move(other.FTempName)),
      FSize(std::exchange(other.FSize, 0)),
      FWritten(std::exchange(other.FWritten, false)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    FBase = std::move(other.FBase);
    FDir = std::exchange(other.FDir, -1);
    FTempDir = std::exchange(other.FTempDir, -1);
    FHandle = std::exchange(other.FHandle, -1);
    FPath = std::move(other.FPath);
    FTempPath = std::move(other.FTempPath);
    FName = std::move(other.FName);
    FTempName = std::move(other.FTempName);
    FSize = std::exchange(other.FSize, 0);
    FWritten = std::exchange(other.FWritten, false);
  }
  return *this;
}

Status StagedFile::Write(const void* data, std::size_t size) {
  if (FHandle == -1) return OsError::FromCode(ERROR_INVALID_HANDLE, "write", FPath);
  FWritten = true;
  if (!win32::WriteAll(win32::ToHandle(FHandle), data, size)) return win32::LastError("write", FPath);
  FSize += static_cast<std::int64_t>(size);
  return {};
}

// A synchronous handle has no gathering write: two writes, one after the other.
Status StagedFile::Write(const void* head, std::size_t headSize, const void* data, std::size_t size) {
  if (FHandle == -1) return OsError::FromCode(ERROR_INVALID_HANDLE, "write", FPath);
  FWritten = true;
  if (!win32::WriteAll(win32::ToHandle(FHandle), head, headSize)) return win32::LastError("write", FPath);
  FSize += static_cast<std::int64_t>(headSize);
  if (!win32::WriteAll(win32::ToHandle(FHandle), data, size)) return win32::LastError("write", FPath);
  FSize += static_cast<std::int64_t>(size);
  return {};
}

Status StagedFile::ReadBack(const std::function<void(const char* data, std::size_t size)>& sink) {
  if (FHandle == -1) return OsError::FromCode(ERROR_INVALID_HANDLE, "read", FTempPath);
  const HANDLE h = win32::ToHandle(FHandle);
  std::unique_ptr<char[]> buffer(new char[ReadPieceSize]);  // NOLINT: left uninitialised on purpose
  Status result;
  for (std::int64_t at = 0; at < FSize;) {
    const auto want = static_cast<DWORD>(std::min<std::int64_t>(FSize - at, ReadPieceSize));
    OVERLAPPED from{};
    from.Offset = static_cast<DWORD>(at);
    from.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
    DWORD n = 0;
    if (!ReadFile(h, buffer.get(), want, &n, &from) && GetLastError() != ERROR_HANDLE_EOF) {
      result = win32::LastError("read", FTempPath);
      break;
    }
    if (n == 0) {
      result = OsError(0, "read", FTempPath, "the file is shorter than was written");
      break;
    }
    sink(buffer.get(), n);
    at += n;
  }
  // A read at an offset moves a synchronous handle's position: writes go on
  // at the end.
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_END) && result) result = win32::LastError("read", FTempPath);
  return result;
}

// Another thread reads while writes go on: a read at an offset through the
// writer's own handle would move the position its writes go to, so the range
// is read through a handle of its own (the writer shares reading).
Status StagedFile::ReadRange(std::int64_t from, std::int64_t to, char* buffer, std::size_t bufferSize,
                             const std::function<void(const char* data, std::size_t size)>& sink) const {
  if (FHandle == -1) return OsError::FromCode(ERROR_INVALID_HANDLE, "read", FTempPath);
  const win32::UniqueHandle reader(
      ReOpenFile(win32::ToHandle(FHandle), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0));
  if (!reader.IsOpen()) return win32::LastError("read", FTempPath);
  for (std::int64_t at = from; at < to;) {
    const auto want = static_cast<DWORD>(
        std::min<std::int64_t>({to - at, static_cast<std::int64_t>(bufferSize), std::int64_t{1} << 30}));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
    DWORD n = 0;
    if (!ReadFile(reader.Get(), buffer, want, &n, &where) && GetLastError() != ERROR_HANDLE_EOF)
      return win32::LastError("read", FTempPath);
    if (n == 0) return OsError(0, "read", FTempPath, "the file is shorter than was written");
    sink(buffer, n);
    at += n;
  }
  return {};
}

Status StagedFile::Restart() {
  if (FHandle == -1) return OsError::FromCode(ERROR_INVALID_HANDLE, "write", FPath);
  // A file nothing was ever written to is empty already.
  if (!std::exchange(FWritten, false)) return {};
  FSize = 0;
  const HANDLE h = win32::ToHandle(FHandle);
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
    return win32::LastError("write", FPath);
  return {};
}

Status StagedFile::Keep(const std::string& keptPath) {
  const std::string keptFull = PathBeneath(FBase, keptPath);
  Status result = FHandle == -1 ? Status(OsError::FromCode(ERROR_INVALID_HANDLE, "write", keptFull)) : Status();
  if (result) {
    const auto segments = Segments(keptPath);
    auto opened = segments ? OpenParentBeneath(FBase, *segments, ExtractFilePath(keptFull), true)
                           : Result<win32::UniqueHandle>(OsError::FromCode(ERROR_INVALID_PARAMETER, "write", keptFull));
    if (!opened) {
      result = opened.Error();
    } else {
      win32::UniqueHandle h(win32::ToHandle(std::exchange(FHandle, -1)));
      if (!h.Close() || !win32::MoveReplace(FTempPath, keptFull))
        result = win32::LastError("write", keptFull);
      else
        FTempName.clear();  // under the kept name now: nothing to remove
    }
  }
  Discard();
  return result;
}

Status StagedFile::Commit() {
  if (FDir == -1) return OsError::FromCode(ERROR_INVALID_HANDLE, "write", FPath);
  win32::UniqueHandle h(win32::ToHandle(std::exchange(FHandle, -1)));
  // Closing lets go of the temporary's lock; the rename follows at once and
  // replaces a link under the name itself, never what it points to.
  if (!h.Close() || !win32::MoveReplace(FTempPath, FPath)) {
    const OsError error = win32::LastError("write", FPath);
    Discard();
    return error;
  }
  FTempName.clear();  // in place under its name: nothing to remove
  Discard();          // the directory's handle
  return {};
}

namespace {

// The directory that holds `relativePath` beneath `baseDir`, held open as
// OpenParentBeneath does, with the path in full.
struct TParentBeneath {
  std::string full;
  win32::UniqueHandle dir;
};

Result<TParentBeneath> OpenBeneath(const std::string& baseDir, const std::string& relativePath, const char* verb,
                                   bool create) {
  const std::string base = TrimmedBase(baseDir);
  TParentBeneath p{PathBeneath(base, relativePath), {}};
  const auto segments = Segments(relativePath);
  if (!segments) return OsError::FromCode(ERROR_INVALID_PARAMETER, verb, p.full);
  auto dir = OpenParentBeneath(base, *segments, ExtractFilePath(p.full), create);
  if (!dir) return OsError(dir.Error().Code(), verb, p.full, dir.Error().Reason());
  p.dir = std::move(*dir);
  return p;
}

}  // namespace

Result<std::string> ReadFileBeneath(const std::string& baseDir, const std::string& relativePath, std::size_t maxBytes) {
  auto p = OpenBeneath(baseDir, relativePath, "read", false);
  if (!p) return p.Error();
  const win32::UniqueHandle h(CreateFileW(win32::Widen(p->full).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.IsOpen()) return win32::LastError("read", p->full);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) return win32::LastError("read", p->full);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return OsError(static_cast<int>(win32::ErrorReparsePointEncountered), "read", p->full,
                   "\"" + p->full + "\" is a symbolic link");
  std::string out;
  if (!win32::ReadUpTo(h.Get(), maxBytes, out)) return win32::LastError("read", p->full);
  return out;
}

Status WriteFileBeneath(const std::string& baseDir, const std::string& relativePath, const std::string& data) {
  auto p = OpenBeneath(baseDir, relativePath, "write", true);
  if (!p) return p.Error();
  auto tmp = win32::CreateTemporaryBeside(p->full, "write");
  if (!tmp) return tmp.Error();
  if (!win32::WriteAll(tmp->handle.Get(), data.data(), data.size()) || !tmp->handle.Close() ||
      !win32::MoveReplace(tmp->path, p->full)) {
    const OsError error = win32::LastError("write", p->full);
    (void)tmp->handle.Close();
    DeleteFileW(win32::Widen(tmp->path).c_str());
    return error;
  }
  return {};
}

Status RemoveFileBeneath(const std::string& baseDir, const std::string& relativePath) {
  auto p = OpenBeneath(baseDir, relativePath, "remove", false);
  if (!p) {
    const DWORD code = static_cast<DWORD>(p.Error().Code());
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Status() : Status(p.Error());
  }
  const std::wstring wpath = win32::Widen(p->full);
  const DWORD a = GetFileAttributesW(wpath.c_str());
  // A link to a directory is removed as the directory entry it is.
  const bool removed = win32::IsLinkAttributes(a) && (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wpath.c_str())
                                                                                    : DeleteFileW(wpath.c_str());
  if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) return win32::LastError("remove", p->full);
  return {};
}

}  // namespace platform
