// An advisory lock between cooperating processes, held by an open lock file.
// POSIX takes flock on it; Windows would take LockFileEx on the open handle.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Status.h"

namespace platform {

// An exclusive advisory lock on a lock file, held until the owner goes. It
// serialises cooperating writers, in this process or others; it stops
// nobody who does not ask for it.
class FileLock {
 public:
  // Creates the lock file when needed and waits until the lock is had.
  // Errors read `Cannot lock "<path>": <reason>`.
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& lockPath);

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(intptr_t handle) : FHandle(handle) {}
  intptr_t FHandle = -1;  // the OS's handle of the open lock file
};

}  // namespace platform
