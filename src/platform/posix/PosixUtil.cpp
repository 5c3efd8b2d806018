#include "platform/posix/PosixUtil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <cstring>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace platform::posix {

OsError LastError(std::string_view verb, std::string_view object) {
  const int code = errno;
  return OsError::FromCode(code, verb, object);
}

std::string ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

ssize_t ReadSome(int fd, void* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool ReadUpTo(int fd, std::size_t maxBytes, std::string& out) {
  char buf[1 << 16];
  while (out.size() < maxBytes) {
    const ssize_t n = ReadSome(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* head, std::size_t headSize, const void* data, std::size_t size) {
  iovec pieces[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(data), size}};
  iovec* at = pieces;
  int count = 2;
  while (count > 0 && at->iov_len == 0) {
    ++at;
    --count;
  }
  while (count > 0) {
    const ssize_t n = writev(fd, at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write, go on from the first byte that did not go out.
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= at->iov_len) {
      left -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + left;
      at->iov_len -= left;
    }
  }
  return true;
}

Status MakeDirectories(const std::string& path, mode_t exactMode) {
  // Errors name the directory that was asked for; the reason tells what
  // stood in the way.
  if (path.empty()) return OsError::FromCode(ENOENT, "create directory", path);
  // Each prefix that ends before a '/', then the whole path, is one level.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string level = path.substr(0, end);
    if (!level.empty() && level.back() != '/') {
      if (mkdir(level.c_str(), exactMode ? exactMode : 0777) == 0) {
        if (exactMode && chmod(level.c_str(), exactMode) != 0) return LastError("create directory", path);
      } else if (errno != EEXIST) {
        return LastError("create directory", path);
      } else if (!DirectoryExists(level)) {
        return OsError::FromCode(level.size() < path.size() ? ENOTDIR : EEXIST, "create directory", path);
      }
    }
    if (end == std::string::npos) break;
  }
  return {};
}

namespace {

constexpr std::size_t kTempSuffixLength = 6;
constexpr char kTempSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The name of a temporary of `name`: ".<name>." and six letters or digits.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 2 + kTempSuffixLength || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry[name.size() + 1] != '.')
    return false;
  for (const char c : entry.substr(name.size() + 2))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Six letters or digits, different for each call. The names need not be
// secret (O_EXCL and O_NOFOLLOW keep a planted name from being used), only
// unlikely to collide, so the system's randomness seeds a per-thread
// generator once instead of being asked for every file.
std::string RandomSuffix() {
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ getpid();
    return std::mt19937_64(seed);
  }();
  uint64_t bits = generator();
  std::string out(kTempSuffixLength, '\0');
  for (char& c : out) {
    c = kTempSuffixChars[bits % (sizeof kTempSuffixChars - 1)];
    bits /= sizeof kTempSuffixChars - 1;
  }
  return out;
}

}  // namespace

bool LockExclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<TemporaryFile> CreateTemporaryAt(int dirFd, const std::string& name, std::string_view verb,
                                        const std::string& shownAs, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = "." + name + "." + RandomSuffix();
    // Readable too: what was written may be read back while writes go on.
    FileDescriptor fd(openat(dirFd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.IsOpen()) {
      if (errno == EEXIST) continue;
      return LastError(verb, shownAs);
    }
    if (!LockExclusive(fd.Get())) {
      const OsError error = LastError(verb, shownAs);
      unlinkat(dirFd, tmp.c_str(), 0);
      return error;
    }
    // Between the creation and the lock a cleaner may have taken the file for
    // a stale one and removed it; then the name is gone and another is made.
    struct stat opened {
    }, named{};
    if (fstat(fd.Get(), &opened) != 0) {
      const OsError error = LastError(verb, shownAs);
      unlinkat(dirFd, tmp.c_str(), 0);
      return error;
    }
    if (opened.st_nlink > 0 && fstatat(dirFd, tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named))
      return TemporaryFile{std::move(tmp), std::move(fd)};
  }
  return OsError::FromCode(EEXIST, verb, shownAs);
}

Result<TemporaryFile> CreateTemporaryBeside(const std::string& target, std::string_view verb) {
  const std::string dir = ExtractFilePath(target);
  const FileDescriptor dfd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.IsOpen()) return LastError(verb, target);
  auto tmp = CreateTemporaryAt(dfd.Get(), ExtractFileName(target), verb, target);
  if (tmp) tmp->path = dir + tmp->path;
  return tmp;
}

void RemoveStaleTemporaries(const std::string& target) {
  const std::string dir = ExtractFilePath(target);
  const std::string name = ExtractFileName(target);
  if (name.empty()) return;
  const FileDescriptor dfd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.IsOpen()) RemoveStaleTemporariesAt(dfd.Get(), name);
}

void RemoveStaleTemporariesAt(int dirFd, const std::string& name) {
  if (name.empty()) return;
  // The stream takes a descriptor of its own: dirFd stays with the caller.
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  const DirStream d(fdopendir(listFd));
  if (!d.IsOpen()) {
    close(listFd);
    return;
  }
  for (;;) {
    const dirent* e = readdir(d.Get());
    if (!e) break;
    if (!IsTemporaryOf(e->d_name, name)) continue;
    // O_NONBLOCK: a FIFO planted under such a name must not hang the open.
    FileDescriptor fd(openat(dirFd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.IsOpen()) continue;
    struct stat opened {
    }, named{};
    if (fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    // A writer holds its lock from creation to rename: a lock that can be
    // taken means that writer has gone.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named))
      unlinkat(dirFd, e->d_name, 0);
  }
}

}  // namespace platform::posix
