/*
 * Flushes files, directories or whole file systems to disk, and offers the small link, removal,
 * mode and inspection steps that go with such work. The functions share no state: each takes a
 * path, opens or examines it itself and lets its descriptor close on return. Failures of the
 * Status and Result functions are built from errno, so that happens before another call can change
 * it.
 */
#include "platform/Durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/PosixUtil.h"

namespace platform {

// Any descriptor on the file system serves to name it, so `path` may be a file or a directory but
// must be openable for reading. Off Linux, every file system is synced.
Status SyncFileSystem(const std::string& path) {
  const posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError("open", path);
#ifdef __linux__
  if (syncfs(fd.Get()) != 0) return posix::LastError("flush", path);
#else
  // sync() returns nothing, so in this branch only the open can fail.
  sync();
#endif
  return {};
}

Status SyncFile(const std::string& path) {
  const posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError("open", path);
  if (fsync(fd.Get()) != 0) return posix::LastError("flush", path);
  return {};
}

// Makes names created, renamed or removed in `dir` durable; fsync on a file alone need not cover
// its directory entry.
Status SyncDirectory(const std::string& dir) {
  const posix::FileDescriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError("open", dir);
  if (fsync(fd.Get()) != 0) return posix::LastError("flush", dir);
  return {};
}

// The 0600 counts only when the file is created here. A symlink as the last part of the path fails
// the open. A write that fails midway can leave part of `data` appended.
Status AppendToFile(const std::string& path, const std::string& data, bool flush) {
  posix::FileDescriptor fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.IsOpen()) return posix::LastError("write", path);
  if (!posix::WriteAll(fd.Get(), data.data(), data.size())) return posix::LastError("write", path);
  // fdatasync also writes the new size, without which the appended bytes could not be read back,
  // but may skip the times.
  if (flush && fdatasync(fd.Get()) != 0) return posix::LastError("write", path);
  if (!fd.Close()) return posix::LastError("write", path);
  return {};
}

// link() refuses an existing name while rename() replaces it in one step, so the link is made
// under `temporary` first and `to` is never missing in between. All three names must lie on one
// file system.
Status LinkReplace(const std::string& existing, const std::string& to, const std::string& temporary) {
  // A stale temporary name (of a crash) is rare: removed only when met.
  if (link(existing.c_str(), temporary.c_str()) != 0) {
    if (errno != EEXIST || unlink(temporary.c_str()) != 0 || link(existing.c_str(), temporary.c_str()) != 0)
      return posix::LastError("link", existing);
  }
  if (rename(temporary.c_str(), to.c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    Status failed = posix::LastError("write", to);
    (void)unlink(temporary.c_str());
    return failed;
  }
  return {};
}

// link() gives EXDEV across file systems and EPERM on one without hard links.
bool IsNoHardLinkError(const OsError& error) { return error.Code() == EXDEV || error.Code() == EPERM; }

// True when the directory is gone at the end, even if it was missing from the start. Names already
// gone count as removed; a subdirectory, or an entry not in `names`, makes the result false.
bool RemoveFilesAndDirectory(const std::string& dir, const std::vector<std::string>& names) {
  const int opened = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (opened < 0) return errno == ENOENT;
  const posix::FileDescriptor dirFd(opened);
  // The last name of a file frees its blocks inside unlink; with a disk that
  // is told of every freed range (a "discard" mount) that waits for the
  // device, about a millisecond a file. The waits overlap across threads.
  constexpr std::size_t PerThread = 256;
  constexpr std::size_t MaxThreads = 16;
  // Each fetch_add hands out an index once, so no two threads take the same name. Relaxed order is
  // enough: `names` does not change, and the joins come before `complete` is read.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> complete{true};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < names.size();)
      if (unlinkat(dirFd.Get(), names[i].c_str(), 0) != 0 && errno != ENOENT)
        complete.store(false, std::memory_order_relaxed);
  };
  // 255 names give no helper, 1000 give 3 besides the calling thread, and from 4096 on it stays at
  // 16.
  const std::size_t helpers = std::min(MaxThreads, names.size() / PerThread);
  std::vector<std::thread> threads;
  try {
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads: the ones there (and this one) do the rest.
  }
  work();
  for (std::thread& t : threads) t.join();
  if (!complete.load()) return false;
  return rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

FileFacts ExamineFile(const std::string& path) {
  FileFacts facts;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return facts;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      facts.kind = FileKind::Regular;
      break;
    case S_IFDIR:
      facts.kind = FileKind::Directory;
      break;
    case S_IFLNK:
      facts.kind = FileKind::Symlink;
      break;
    case S_IFIFO:
      facts.kind = FileKind::Fifo;
      break;
    case S_IFSOCK:
      facts.kind = FileKind::Socket;
      break;
    case S_IFCHR:
      facts.kind = FileKind::CharDevice;
      break;
    case S_IFBLK:
      facts.kind = FileKind::BlockDevice;
      break;
    default:
      facts.kind = FileKind::Other;
  }
  facts.modeBits = static_cast<uint32_t>(st.st_mode & 07777);
  facts.inode = st.st_ino;
  return facts;
}

// Type check, read and mode change all use one descriptor, so they concern the same file even if
// the path is renamed meanwhile. O_NONBLOCK keeps the open from waiting on a FIFO, which the type
// check then refuses. Returns the inode number.
Result<uint64_t> AdjustModeBits(const std::string& path, std::size_t headSize, const ModeBitsRule& bitsFor) {
  const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (opened < 0) return posix::LastError("read", path);
  const posix::FileDescriptor fd(opened);
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return posix::LastError("read", path);
  if (!S_ISREG(st.st_mode)) return OsError::FromCode(EINVAL, "read", path);
  std::string head(headSize, '\0');
  std::size_t got = 0;
  // A read may return less than asked; a file shorter than `headSize` gives the rule a shorter
  // head.
  while (got < headSize) {
    const ssize_t n = posix::ReadSome(fd.Get(), head.data() + got, headSize - got);
    if (n < 0) return posix::LastError("read", path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  const uint32_t bits = static_cast<uint32_t>(st.st_mode & 07777);
  const uint32_t wanted = bitsFor(bits, head) & 07777;
  if (wanted != bits && fchmod(fd.Get(), static_cast<mode_t>(wanted)) != 0) return posix::LastError("write", path);
  return static_cast<uint64_t>(st.st_ino);
}

Result<uint32_t> FileModeBits(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return posix::LastError("read", path);
  return static_cast<uint32_t>(st.st_mode & 07777);
}

Status SetFileModeBits(const std::string& path, uint32_t bits) {
  if (chmod(path.c_str(), static_cast<mode_t>(bits & 07777)) != 0) return posix::LastError("write", path);
  return {};
}

FileSignature SettledFileSignature(const std::string& path) {
  // File times come from the coarse clock (or finer, once read): a time
  // before the tick read here cannot be given to any change made after it.
  timespec now{};
  // Read before lstat: with the order reversed, a tick could pass in between, and a change just
  // after the lstat could share the recorded ctime yet count as settled.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return {};
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  FileSignature sig;
  sig.device = st.st_dev;
  sig.inode = st.st_ino;
  sig.size = static_cast<uint64_t>(st.st_size);
  sig.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  sig.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  // `exists` also stands for "settled": a file changed in the current tick has it false though the
  // other fields are filled. With ctime equal to `now` it is false; one tick later it is true.
  sig.exists = sig.ctimeNs < int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  return sig;
}

}  // namespace platform
