// Paths, files and directories on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/Platform.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

std::mutex gAppDirMutex;
std::string gAppDirOverride;

std::string DirectoryPart(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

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

// Writes `data` into a new temporary file beside `target` with `mode`, makes
// it durable and renames it over `target`. errno describes a failure.
bool ReplaceWith(const std::string& target, mode_t mode, const std::function<bool(int fd)>& fill) {
  const std::string dir = DirectoryPart(target);
  const auto slash = target.rfind('/');
  std::string tmp = dir + "." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0 && fill(fd) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = err;
    return false;
  }
  // The rename itself becomes durable with the directory.
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

}  // namespace

std::string ExecutablePath() { return posix::ReadLink("/proc/self/exe"); }

std::string ApplicationDir() {
  {
    std::lock_guard lock(gAppDirMutex);
    if (!gAppDirOverride.empty()) return gAppDirOverride;
  }
  return DirectoryPart(ExecutablePath());
}

void SetApplicationDirOverride(const std::string& dir) {
  std::lock_guard lock(gAppDirMutex);
  gAppDirOverride = dir;
  if (!dir.empty() && dir.back() != '/') gAppDirOverride += '/';
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return DirectoryExists(path);
}

bool CopyFileReplace(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat src {};
  if (fstat(in, &src) != 0 || !S_ISREG(src.st_mode)) {
    const int err = S_ISDIR(src.st_mode) ? EISDIR : errno;
    close(in);
    errno = err;
    return false;
  }
  struct stat dst {};
  const mode_t mode = (stat(to.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) ? dst.st_mode : src.st_mode) & 07777;
  const bool ok = ReplaceWith(to, mode, [in](int out) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = posix::ReadSome(in, buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!posix::WriteAll(out, buf, static_cast<std::size_t>(n))) return false;
    }
  });
  const int err = errno;
  close(in);
  errno = err;
  return ok;
}

std::string WriteFileAtomic(const std::string& path, const std::string& data) {
  struct stat st {};
  const mode_t mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : NewFileMode();
  if (ReplaceWith(path, mode, [&data](int fd) { return posix::WriteAll(fd, data.data(), data.size()); })) return {};
  return std::strerror(errno);
}

std::optional<std::string> ReadFileBytes(const std::string& path, std::size_t maxBytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  while (out.size() < maxBytes) {
    const ssize_t n = posix::ReadSome(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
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

std::vector<DirEntry> ListDirectory(const std::string& dir) {
  std::vector<DirEntry> entries;
  DIR* d = opendir(dir.c_str());
  if (!d) return entries;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, e->d_type == DT_DIR, e->d_type == DT_LNK};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isSymlink = S_ISLNK(st.st_mode);
      }
    }
    entries.push_back(std::move(entry));
  }
  closedir(d);
  return entries;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RemoveEmptyDirectory(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool SetExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  return chmod(path.c_str(), mode | ((mode & 0444) >> 2)) == 0;
}

}  // namespace platform
