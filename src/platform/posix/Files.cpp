// Files and directories on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

// Mode bits a newly created file gets: 0666 under the process umask. Read from
// /proc so that the umask is never changed, not even for a moment, while
// other threads may create files.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (auto status = ReadFileBytes("/proc/self/status", 1 << 16)) {
    const auto pos = status->find("\nUmask:");
    if (pos != std::string::npos) mask = static_cast<mode_t>(std::strtoul(status->c_str() + pos + 7, nullptr, 8));
  }
  return 0666 & ~mask;
}

// `mode` with an x bit wherever it has the r bit: the mode of a program.
mode_t WithExecuteBits(mode_t mode) { return mode | ((mode & 0444) >> 2); }

// Writes a new temporary file beside `target` with `mode` through `fill`,
// makes it durable and renames it over `target`. `fill` returns false with
// errno set. Errors read `Cannot <verb> "<target>": <reason>`.
Status ReplaceWith(const std::string& target, mode_t mode, std::string_view verb,
                   const std::function<bool(int fd)>& fill) {
  // One handle of the directory serves the cleaning, the temporary file, the
  // rename and making the rename durable.
  const std::string dir = ExtractFilePath(target);
  const std::string name = ExtractFileName(target);
  const posix::FileDescriptor dfd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.IsOpen()) return posix::LastError(verb, target);
  posix::RemoveStaleTemporariesAt(dfd.Get(), name);
  auto tmp = posix::CreateTemporaryAt(dfd.Get(), name, verb, target);
  if (!tmp) return tmp.Error();
  std::optional<OsError> error;
  if (fchmod(tmp->fd.Get(), mode) != 0 || !fill(tmp->fd.Get()) || fsync(tmp->fd.Get()) != 0)
    error = posix::LastError(verb, target);
  // The lock goes with the descriptor; the rename follows at once.
  if (!tmp->fd.Close() && !error) error = posix::LastError(verb, target);
  if (!error && renameat(dfd.Get(), tmp->path.c_str(), dfd.Get(), name.c_str()) != 0)
    error = posix::LastError(verb, target);
  if (error) {
    unlinkat(dfd.Get(), tmp->path.c_str(), 0);
    return *error;
  }
  // The rename itself becomes durable with the directory.
  (void)fsync(dfd.Get());
  return {};
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status ForceDirectories(const std::string& path) { return posix::MakeDirectories(path); }

Status CopyFileReplace(const std::string& from, const std::string& to, CopyModeBits bits) {
  const posix::FileDescriptor in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.IsOpen()) return posix::LastError("read", from);
  struct stat src {};
  if (fstat(in.Get(), &src) != 0) return posix::LastError("read", from);
  if (!S_ISREG(src.st_mode)) return OsError::FromCode(S_ISDIR(src.st_mode) ? EISDIR : EINVAL, "read", from);
  struct stat dst {};
  const bool keepTarget = bits != CopyModeBits::FromSource && stat(to.c_str(), &dst) == 0 && S_ISREG(dst.st_mode);
  mode_t mode = (keepTarget ? dst.st_mode : src.st_mode) & 07777;
  if (bits == CopyModeBits::Program) mode = WithExecuteBits(mode);
  // A failed read of the source is reported as a failed write of the
  // target: the target is what did not come about.
  return ReplaceWith(to, mode, "write", [&in](int out) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = posix::ReadSome(in.Get(), buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!posix::WriteAll(out, buf, static_cast<std::size_t>(n))) return false;
    }
  });
}

Status WriteFileAtomic(const std::string& path, const std::string& data) {
  struct stat st {};
  const mode_t mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : NewFileMode();
  return ReplaceWith(path, mode, "write", [&data](int fd) { return posix::WriteAll(fd, data.data(), data.size()); });
}

Status ReadFileChunks(const std::string& path, const std::function<void(const char*, std::size_t)>& sink) {
  const posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError("read", path);
  (void)posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Not zero-filled: a caller that reads many small files (a publisher
  // hashing a release) would otherwise clear a megabyte for each of them.
  // A small file gets a buffer of its size (and a byte to see its end):
  // every page of a fresh buffer costs a fault on first use.
  std::size_t bufSize = std::size_t{1} << 20;
  struct stat st {};
  if (fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < bufSize)
    bufSize = static_cast<std::size_t>(st.st_size) + 1;
  const std::unique_ptr<char[]> buf(new char[bufSize]);
  for (;;) {
    const ssize_t n = posix::ReadSome(fd.Get(), buf.get(), bufSize);
    if (n < 0) return posix::LastError("read", path);
    if (n == 0) return {};
    sink(buf.get(), static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadFileBytes(const std::string& path, std::size_t maxBytes) {
  const posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError("read", path);
  std::string out;
  // A file's size known at once saves growing the buffer piece by piece,
  // which would copy a large file several times over.
  struct stat st {};
  if (fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
  if (!posix::ReadUpTo(fd.Get(), maxBytes, out)) return posix::LastError("read", path);
  return out;
}

FileSignature StatFile(const std::string& path) {
  FileSignature sig;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return sig;
  sig.exists = true;
  sig.device = st.st_dev;
  sig.inode = st.st_ino;
  sig.size = static_cast<uint64_t>(st.st_size);
  sig.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  sig.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return sig;
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& dir) {
  const posix::DirStream d(opendir(dir.c_str()));
  if (!d.IsOpen()) return posix::LastError("list directory", dir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d.Get());
    if (!e) {
      if (errno != 0) return posix::LastError("list directory", dir);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, e->d_type == DT_DIR, e->d_type == DT_LNK};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d.Get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isSymlink = S_ISLNK(st.st_mode);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<FileSystemSpace> SpaceOf(const std::string& path) {
  constexpr std::string_view verb = "examine";
  // The nearest existing directory on the way up: a staging directory that
  // is not made yet will be made on its parent's file system.
  std::string at = path.empty() ? std::string(".") : path;
  struct stat st {};
  while (stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return posix::LastError(verb, path);
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const std::size_t slash = at.rfind('/');
    if (slash == std::string::npos) {
      at = ".";
    } else {
      at.resize(slash == 0 ? 1 : slash);
    }
  }
  struct statvfs vfs {};
  if (statvfs(at.c_str(), &vfs) != 0) return posix::LastError(verb, path);
  FileSystemSpace space;
  space.available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  // The mount point: the last directory on the way up that is still on the
  // same device.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(at.c_str(), nullptr), &std::free);
  if (!real) return posix::LastError(verb, path);
  std::string dir = real.get();
  if (!S_ISDIR(st.st_mode)) dir.resize(std::max<std::size_t>(1, dir.rfind('/')));
  const dev_t device = st.st_dev;
  while (dir != "/") {
    const std::size_t slash = dir.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : dir.substr(0, slash);
    struct stat up {};
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != device) break;
    dir = parent;
  }
  space.mountPoint = std::move(dir);
  return space;
}

FileKind FileKindOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FileKind::Missing;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return FileKind::Regular;
    case S_IFDIR:
      return FileKind::Directory;
    case S_IFLNK:
      return FileKind::Symlink;
    case S_IFIFO:
      return FileKind::Fifo;
    case S_IFSOCK:
      return FileKind::Socket;
    case S_IFCHR:
      return FileKind::CharDevice;
    case S_IFBLK:
      return FileKind::BlockDevice;
    default:
      return FileKind::Other;
  }
}

Status CreatePrivateFile(const std::string& path, const std::string& data) {
  constexpr std::string_view verb = "create file";
  auto tmp = posix::CreateTemporaryBeside(path, verb);
  if (!tmp) return tmp.Error();
  std::optional<OsError> error;
  if (fchmod(tmp->fd.Get(), 0600) != 0 || !posix::WriteAll(tmp->fd.Get(), data.data(), data.size()) ||
      fsync(tmp->fd.Get()) != 0)
    error = posix::LastError(verb, path);
  // link() never replaces an existing name, which rename() would.
  if (!error && link(tmp->path.c_str(), path.c_str()) != 0) error = posix::LastError(verb, path);
  unlink(tmp->path.c_str());
  if (error) return *error;
  return {};
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Status CreateHardLink(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return posix::LastError("link", existing);
  return {};
}

Status RenameReplace(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return posix::LastError("rename", from);
  return {};
}

Result<std::string> CreateUniqueDirectory(const std::string& prefix) {
  std::string path = prefix + "XXXXXX";
  if (!mkdtemp(path.data())) return posix::LastError("create directory", prefix + "XXXXXX");
  return path;
}

Status RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return posix::LastError("delete", path);
  return {};
}

Status RemoveEmptyDirectory(const std::string& path) {
  if (rmdir(path.c_str()) != 0) return posix::LastError("delete directory", path);
  return {};
}

Status SetExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return posix::LastError("make executable", path);
  if (chmod(path.c_str(), WithExecuteBits(st.st_mode & 07777)) != 0) return posix::LastError("make executable", path);
  return {};
}

// ---- WritableFile ------------------------------------------------------------------

Result<WritableFile> WritableFile::Create(const std::string& path) {
  posix::FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.IsOpen()) return posix::LastError("create file", path);
  return WritableFile(fd.Release(), path);
}

// Closing without a report: the owner that needs to know calls Close().
WritableFile::~WritableFile() { posix::FileDescriptor discard(static_cast<int>(FHandle)); }

WritableFile::WritableFile(WritableFile&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)), FPath(std::move(other.FPath)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    posix::FileDescriptor discard(static_cast<int>(FHandle));
    FHandle = std::exchange(other.FHandle, -1);
    FPath = std::move(other.FPath);
  }
  return *this;
}

Status WritableFile::Write(const void* data, std::size_t size) {
  if (!IsOpen()) return OsError::FromCode(EBADF, "write", FPath);
  if (!posix::WriteAll(static_cast<int>(FHandle), data, size)) return posix::LastError("write", FPath);
  return {};
}

Status WritableFile::Close() {
  if (!IsOpen()) return {};
  posix::FileDescriptor fd(static_cast<int>(std::exchange(FHandle, -1)));
  if (!fd.Close()) return posix::LastError("write", FPath);
  return {};
}

}  // namespace platform
