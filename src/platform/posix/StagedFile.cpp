// Files written beneath a directory without following symbolic links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Paths.h"
#include "platform/StagedFile.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

// The segments of a '/'-separated relative path, without empty and "."
// segments; nullopt for an absolute path, a ".." segment or no segment.
std::optional<std::vector<std::string>> Segments(const std::string& relativePath) {
  if (relativePath.empty() || relativePath.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string::npos) end = relativePath.size();
    std::string segment = relativePath.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") out.push_back(std::move(segment));
    start = end + 1;
  }
  if (out.empty() || relativePath.back() == '/') return std::nullopt;
  return out;
}

// Opens the directory `name` in `dirFd` without following a link there,
// creating it when missing (with `create`). `shownAs` is how messages name
// it; errors name `wanted`, the directory the caller needs.
Result<posix::FileDescriptor> OpenDirectoryAt(int dirFd, const std::string& name, const std::string& shownAs,
                                              const std::string& wanted, bool create = true) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  posix::FileDescriptor fd(openat(dirFd, name.c_str(), flags));
  if (!fd.IsOpen() && errno == ENOENT && create) {
    if (mkdirat(dirFd, name.c_str(), 0777) != 0 && errno != EEXIST) return posix::LastError("create directory", wanted);
    fd = posix::FileDescriptor(openat(dirFd, name.c_str(), flags));
  }
  if (fd.IsOpen()) return fd;
  const int code = errno;
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return OsError(ELOOP, "create directory", wanted, "\"" + shownAs + "\" is a symbolic link");
  return OsError::FromCode(code, create ? "create directory" : "open directory", wanted);
}

std::string TrimmedBase(const std::string& baseDir) {
  std::string base = baseDir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::string PathBeneath(const std::string& base, const std::string& relativePath) {
  return (base == "/" ? std::string() : base) + "/" + relativePath;
}

// The directory that holds the last segment of `segments` beneath `base`
// (trimmed), every level opened relative to the one above so that no link
// is followed and nothing can be swapped in between. With `create` missing
// levels (the base and its parents included) are made.
Result<posix::FileDescriptor> OpenParentBeneath(const std::string& base, const std::vector<std::string>& segments,
                                                const std::string& fileDir, bool create) {
  // The base's parent is resolved as usual; from the base down every level
  // is opened relative to the one above.
  posix::FileDescriptor dir;
  std::string shown = base;
  const std::string baseName = ExtractFileName(base);
  const char* verb = create ? "create directory" : "open directory";
  if (baseName.empty()) {
    dir = posix::FileDescriptor(open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.IsOpen()) return posix::LastError(verb, fileDir);
  } else if (dir = posix::FileDescriptor(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
             !dir.IsOpen()) {
    // The usual case, an existing base, took one call above (O_NOFOLLOW
    // concerns only the last level). Otherwise the base is made, or the
    // link in its place named, from its parent.
    const std::string parent = ExtractFilePath(base);
    const char* parentPath = parent.empty() ? "." : parent.c_str();
    posix::FileDescriptor parentFd(open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.IsOpen() && errno == ENOENT && create) {
      if (const Status made = posix::MakeDirectories(parent); !made)
        return OsError(made.Error().Code(), verb, fileDir, made.Error().Reason());
      parentFd = posix::FileDescriptor(open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!parentFd.IsOpen()) return posix::LastError(verb, fileDir);
    auto opened = OpenDirectoryAt(parentFd.Get(), baseName, base, fileDir, create);
    if (!opened) return opened.Error();
    dir = std::move(*opened);
  }
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    shown += "/" + segments[i];
    auto opened = OpenDirectoryAt(dir.Get(), segments[i], shown, fileDir, create);
    if (!opened) return opened.Error();
    dir = std::move(*opened);
  }
  return dir;
}

constexpr std::size_t ReadPieceSize = 1024 * 1024;

}  // namespace

StagedFile::Directories::~Directories() {
  for (const auto& [path, handle] : FOpen) close(static_cast<int>(handle));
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
  if (!segments) return OsError::FromCode(EINVAL, "create file", f.FPath);

  // The file's own handle of its directory: a copy of the one kept in
  // `dirs`, or one opened now (and a copy kept).
  posix::FileDescriptor dir;
  std::string key;
  if (dirs) {
    for (std::size_t i = 0; i + 1 < segments->size(); ++i) key += (i ? "/" : "") + (*segments)[i];
    const auto it = std::find_if(dirs->FOpen.begin(), dirs->FOpen.end(), [&](const auto& e) { return e.first == key; });
    // Should the copy fail (no descriptor left), the directory is opened
    // as without `dirs`.
    if (it != dirs->FOpen.end()) dir = posix::FileDescriptor(fcntl(static_cast<int>(it->second), F_DUPFD_CLOEXEC, 0));
  }
  if (!dir.IsOpen()) {
    auto opened = OpenParentBeneath(base, *segments, fileDir, true);
    if (!opened) return opened.Error();
    dir = std::move(*opened);
    if (dirs)
      if (const int kept = fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0); kept >= 0) {
        if (dirs->FOpen.size() < Directories::MaxOpen) {
          dirs->FOpen.emplace_back(std::move(key), kept);
        } else {
          auto& slot = dirs->FOpen[dirs->FNext];
          close(static_cast<int>(slot.second));
          slot = {std::move(key), kept};
          dirs->FNext = (dirs->FNext + 1) % Directories::MaxOpen;
        }
      }
  }

  f.FName = segments->back();
  struct stat st {};
  if (fstatat(dir.Get(), f.FName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return OsError::FromCode(EISDIR, "create file", f.FPath);
  // Locked until the rename, like the temporaries of atomic replacements, so
  // that a cleaner of those never takes this file for one that a killed
  // writer left behind. No cleaning is done here: listing the directory for
  // each file would make a large release directory quadratic to fetch.
  auto tmp = posix::CreateTemporaryAt(dir.Get(), f.FName, "create file", f.FPath, 0666);
  if (!tmp) return tmp.Error();
  f.FTempName = std::move(tmp->path);
  f.FTempPath = fileDir + f.FTempName;
  f.FDir = dir.Release();
  f.FHandle = tmp->fd.Release();
  return f;
}

Result<StagedFile> StagedFile::ContinueBeneath(const std::string& baseDir, const std::string& relativePath,
                                               const std::string& keptPath) {
  auto made = CreateBeneath(baseDir, relativePath);
  if (!made) return made;
  StagedFile f = std::move(made).Value();
  const std::string keptFull = PathBeneath(f.FBase, keptPath);
  const auto segments = Segments(keptPath);
  if (!segments) return OsError::FromCode(EINVAL, "read", keptFull);
  auto opened = OpenParentBeneath(f.FBase, *segments, ExtractFilePath(keptFull), false);
  if (!opened) return OsError(opened.Error().Code(), "read", keptFull, opened.Error().Reason());
  posix::FileDescriptor keptDir = std::move(*opened);
  posix::FileDescriptor kept(openat(keptDir.Get(), segments->back().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!kept.IsOpen()) return posix::LastError("read", keptFull);
  struct stat st {};
  if (fstat(kept.Get(), &st) != 0) return posix::LastError("read", keptFull);
  if (!S_ISREG(st.st_mode)) return OsError::FromCode(EINVAL, "read", keptFull);
  if (lseek(kept.Get(), 0, SEEK_END) < 0) return posix::LastError("read", keptFull);
  // The empty temporary file made above gives way to the kept one.
  posix::FileDescriptor fresh(static_cast<int>(std::exchange(f.FHandle, kept.Release())));
  unlinkat(static_cast<int>(f.FDir), f.FTempName.c_str(), 0);
  f.FTempDir = keptDir.Release();
  f.FTempName = segments->back();
  f.FTempPath = keptFull;
  f.FSize = st.st_size;
  f.FWritten = true;
  return f;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() noexcept {
  posix::FileDescriptor file(static_cast<int>(std::exchange(FHandle, -1)));
  posix::FileDescriptor dir(static_cast<int>(std::exchange(FDir, -1)));
  posix::FileDescriptor tempDir(static_cast<int>(std::exchange(FTempDir, -1)));
  const int holder = tempDir.IsOpen() ? tempDir.Get() : dir.Get();
  if (holder != -1 && !FTempName.empty()) unlinkat(holder, FTempName.c_str(), 0);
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
  if (FHandle == -1) return OsError::FromCode(EBADF, "write", FPath);
  FWritten = true;
  if (!posix::WriteAll(static_cast<int>(FHandle), data, size)) return posix::LastError("write", FPath);
  FSize += static_cast<std::int64_t>(size);
  return {};
}

Status StagedFile::Write(const void* head, std::size_t headSize, const void* data, std::size_t size) {
  if (FHandle == -1) return OsError::FromCode(EBADF, "write", FPath);
  FWritten = true;
  if (!posix::WriteAll(static_cast<int>(FHandle), head, headSize, data, size)) return posix::LastError("write", FPath);
  FSize += static_cast<std::int64_t>(headSize + size);
  return {};
}

Status StagedFile::ReadBack(const std::function<void(const char* data, std::size_t size)>& sink) {
  std::unique_ptr<char[]> buffer(new char[ReadPieceSize]);  // NOLINT: left uninitialised on purpose
  return ReadRange(0, FSize, buffer.get(), ReadPieceSize, sink);
}

Status StagedFile::ReadRange(std::int64_t from, std::int64_t to, char* buffer, std::size_t bufferSize,
                             const std::function<void(const char* data, std::size_t size)>& sink) const {
  if (FHandle == -1) return OsError::FromCode(EBADF, "read", FTempPath);
  const int fd = static_cast<int>(FHandle);
  for (std::int64_t at = from; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, static_cast<std::int64_t>(bufferSize)));
    const ssize_t n = pread(fd, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posix::LastError("read", FTempPath);
    if (n == 0) return OsError(0, "read", FTempPath, "the file is shorter than was written");
    sink(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return {};
}

Status StagedFile::Restart() {
  if (FHandle == -1) return OsError::FromCode(EBADF, "write", FPath);
  // A file nothing was ever written to is empty already: two system calls
  // saved for every file of a list.
  if (!std::exchange(FWritten, false)) return {};
  FSize = 0;
  const int fd = static_cast<int>(FHandle);
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return posix::LastError("write", FPath);
  return {};
}

Status StagedFile::Keep(const std::string& keptPath) {
  const std::string keptFull = PathBeneath(FBase, keptPath);
  Status result = FHandle == -1 ? Status(OsError::FromCode(EBADF, "write", keptFull)) : Status();
  if (result) {
    const auto segments = Segments(keptPath);
    auto opened = segments ? OpenParentBeneath(FBase, *segments, ExtractFilePath(keptFull), true)
                           : Result<posix::FileDescriptor>(OsError::FromCode(EINVAL, "write", keptFull));
    if (!opened) {
      result = opened.Error();
    } else {
      posix::FileDescriptor fd(static_cast<int>(std::exchange(FHandle, -1)));
      const int holder = static_cast<int>(FTempDir != -1 ? FTempDir : FDir);
      if (!fd.Close() || renameat(holder, FTempName.c_str(), opened->Get(), segments->back().c_str()) != 0)
        result = posix::LastError("write", keptFull);
      else
        FTempName.clear();  // under the kept name now: nothing to remove
    }
  }
  Discard();
  return result;
}

Status StagedFile::Commit() {
  if (FDir == -1) return OsError::FromCode(EBADF, "write", FPath);
  posix::FileDescriptor fd(static_cast<int>(std::exchange(FHandle, -1)));
  // The lock goes with the descriptor; the rename follows at once. renameat
  // replaces a link under the name itself, never what it points to.
  const int holder = static_cast<int>(FTempDir != -1 ? FTempDir : FDir);
  if (!fd.Close() || renameat(holder, FTempName.c_str(), static_cast<int>(FDir), FName.c_str()) != 0) {
    const OsError error = posix::LastError("write", FPath);
    Discard();
    return error;
  }
  FTempName.clear();  // in place under its name: nothing to remove
  Discard();          // the directory's handle
  return {};
}

namespace {

// The directory that holds `relativePath` beneath `baseDir`, opened as
// OpenParentBeneath does, with the path in full and its last name. Errors
// read `Cannot <verb> "<full path>": <reason>`.
struct TParentBeneath {
  std::string full, name;
  posix::FileDescriptor dir;
};

Result<TParentBeneath> OpenBeneath(const std::string& baseDir, const std::string& relativePath, const char* verb,
                                   bool create) {
  const std::string base = TrimmedBase(baseDir);
  TParentBeneath p{PathBeneath(base, relativePath), {}, {}};
  const auto segments = Segments(relativePath);
  if (!segments) return OsError::FromCode(EINVAL, verb, p.full);
  auto dir = OpenParentBeneath(base, *segments, ExtractFilePath(p.full), create);
  if (!dir) return OsError(dir.Error().Code(), verb, p.full, dir.Error().Reason());
  p.name = segments->back();
  p.dir = std::move(*dir);
  return p;
}

}  // namespace

Result<std::string> ReadFileBeneath(const std::string& baseDir, const std::string& relativePath, std::size_t maxBytes) {
  auto p = OpenBeneath(baseDir, relativePath, "read", false);
  if (!p) return p.Error();
  posix::FileDescriptor fd(openat(p->dir.Get(), p->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError("read", p->full);
  std::string out;
  if (!posix::ReadUpTo(fd.Get(), maxBytes, out)) return posix::LastError("read", p->full);
  return out;
}

Status WriteFileBeneath(const std::string& baseDir, const std::string& relativePath, const std::string& data) {
  auto p = OpenBeneath(baseDir, relativePath, "write", true);
  if (!p) return p.Error();
  const int dir = p->dir.Get();
  auto tmp = posix::CreateTemporaryAt(dir, p->name, "write", p->full, 0600);
  if (!tmp) return tmp.Error();
  if (!posix::WriteAll(tmp->fd.Get(), data.data(), data.size()) || !tmp->fd.Close() ||
      renameat(dir, tmp->path.c_str(), dir, p->name.c_str()) != 0) {
    const OsError error = posix::LastError("write", p->full);
    unlinkat(dir, tmp->path.c_str(), 0);
    return error;
  }
  return {};
}

Status RemoveFileBeneath(const std::string& baseDir, const std::string& relativePath) {
  auto p = OpenBeneath(baseDir, relativePath, "remove", false);
  if (!p) return p.Error().Code() == ENOENT ? Status() : Status(p.Error());
  if (unlinkat(p->dir.Get(), p->name.c_str(), 0) != 0 && errno != ENOENT) return posix::LastError("remove", p->full);
  return {};
}

}  // namespace platform
