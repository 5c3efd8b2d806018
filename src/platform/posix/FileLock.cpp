// Advisory locks between processes on POSIX: flock on a lock file.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/FileLock.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

Result<FileLock> FileLock::Acquire(const std::string& lockPath) {
  // Never through a link: a planted one must not make us create or lock
  // another file.
  posix::FileDescriptor fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.IsOpen()) return posix::LastError("lock", lockPath);
  if (!posix::LockExclusive(fd.Get())) return posix::LastError("lock", lockPath);
  return FileLock(fd.Release());
}

FileLock::~FileLock() { posix::FileDescriptor release(static_cast<int>(FHandle)); }  // closing unlocks

FileLock::FileLock(FileLock&& other) noexcept : FHandle(std::exchange(other.FHandle, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    posix::FileDescriptor release(static_cast<int>(FHandle));
    FHandle = std::exchange(other.FHandle, -1);
  }
  return *this;
}

}  // namespace platform
