// Files written beneath a directory without following symbolic links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Platform.h"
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
// creating it when missing. `shownAs` is how messages name it; errors name
// `wanted`, the directory the caller needs.
Result<posix::FileDescriptor> OpenDirectoryAt(int dirFd, const std::string& name, const std::string& shownAs,
                                              const std::string& wanted) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  posix::FileDescriptor fd(openat(dirFd, name.c_str(), flags));
  if (!fd.IsOpen() && errno == ENOENT) {
    if (mkdirat(dirFd, name.c_str(), 0777) != 0 && errno != EEXIST) return posix::LastError("create directory", wanted);
    fd = posix::FileDescriptor(openat(dirFd, name.c_str(), flags));
  }
  if (fd.IsOpen()) return fd;
  const int code = errno;
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return OsError(ELOOP, "create directory", wanted, "\"" + shownAs + "\" is a symbolic link");
  return OsError::FromCode(code, "create directory", wanted);
}

// Six random letters or digits, as in the names mkostemp makes.
}  // namespace

Result<StagedFile> StagedFile::CreateBeneath(const std::string& baseDir, const std::string& relativePath) {
  std::string base = baseDir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  StagedFile f;
  f.FPath = (base == "/" ? std::string() : base) + "/" + relativePath;
  const std::string fileDir = ExtractFilePath(f.FPath);
  const auto segments = Segments(relativePath);
  if (!segments) return OsError::FromCode(EINVAL, "create file", f.FPath);

  // The base's parent is resolved as usual; from the base down every level
  // is opened relative to the one above, so no link anywhere is followed and
  // nothing can be swapped in between the checks and the writes.
  posix::FileDescriptor dir;
  std::string shown = base;
  const std::string baseName = ExtractFileName(base);
  if (baseName.empty()) {
    dir = posix::FileDescriptor(open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.IsOpen()) return posix::LastError("create directory", fileDir);
  } else if (dir = posix::FileDescriptor(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
             !dir.IsOpen()) {
    // The usual case, an existing base, took one call above (O_NOFOLLOW
    // concerns only the last level). Otherwise the base is made, or the
    // link in its place named, from its parent.
    const std::string parent = ExtractFilePath(base);
    const char* parentPath = parent.empty() ? "." : parent.c_str();
    posix::FileDescriptor parentFd(open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.IsOpen() && errno == ENOENT) {
      if (const Status made = posix::MakeDirectories(parent); !made)
        return OsError(made.Error().Code(), "create directory", fileDir, made.Error().Reason());
      parentFd = posix::FileDescriptor(open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!parentFd.IsOpen()) return posix::LastError("create directory", fileDir);
    auto opened = OpenDirectoryAt(parentFd.Get(), baseName, base, fileDir);
    if (!opened) return opened.Error();
    dir = std::move(*opened);
  }
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    shown += "/" + (*segments)[i];
    auto opened = OpenDirectoryAt(dir.Get(), (*segments)[i], shown, fileDir);
    if (!opened) return opened.Error();
    dir = std::move(*opened);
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

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() noexcept {
  posix::FileDescriptor file(static_cast<int>(std::exchange(FHandle, -1)));
  posix::FileDescriptor dir(static_cast<int>(std::exchange(FDir, -1)));
  if (dir.IsOpen() && !FTempName.empty()) unlinkat(dir.Get(), FTempName.c_str(), 0);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : FDir(std::exchange(other.FDir, -1)),
      FHandle(std::exchange(other.FHandle, -1)),
      FPath(std::move(other.FPath)),
      FTempPath(std::move(other.FTempPath)),
      FName(std::move(other.FName)),
      FTempName(std::move(other.FTempName)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    FDir = std::exchange(other.FDir, -1);
    FHandle = std::exchange(other.FHandle, -1);
    FPath = std::move(other.FPath);
    FTempPath = std::move(other.FTempPath);
    FName = std::move(other.FName);
    FTempName = std::move(other.FTempName);
  }
  return *this;
}

Status StagedFile::Write(const void* data, std::size_t size) {
  if (FHandle == -1) return OsError::FromCode(EBADF, "write", FPath);
  if (!posix::WriteAll(static_cast<int>(FHandle), data, size)) return posix::LastError("write", FPath);
  return {};
}

Status StagedFile::Commit() {
  if (FDir == -1) return OsError::FromCode(EBADF, "write", FPath);
  posix::FileDescriptor fd(static_cast<int>(std::exchange(FHandle, -1)));
  // The lock goes with the descriptor; the rename follows at once. renameat
  // replaces a link under the name itself, never what it points to.
  if (!fd.Close() || renameat(static_cast<int>(FDir), FTempName.c_str(), static_cast<int>(FDir), FName.c_str()) != 0) {
    const OsError error = posix::LastError("write", FPath);
    Discard();
    return error;
  }
  FTempName.clear();  // in place under its name: nothing to remove
  Discard();          // the directory's handle
  return {};
}

}  // namespace platform
