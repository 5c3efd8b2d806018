// Advisory locks between processes on Windows: LockFileEx on a lock file.
#include "platform/FileLock.h"

#include "platform/win32/WinUtil.h"

namespace platform {

Result<FileLock> FileLock::Acquire(const std::string& lockPath) {
  // Never through a link: a planted one must not make us create or lock
  // another file. Others may open it too (to wait for the lock).
  win32::UniqueHandle h(CreateFileW(win32::Widen(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.IsOpen()) return win32::LastError("lock", lockPath);
  if (win32::IsReparsePoint(h.Get()))
    return OsError(static_cast<int>(win32::ErrorReparsePointEncountered), "lock", lockPath,
                   "The file is a symbolic link");
  // The whole range: a lock belongs to this handle, so a second Acquire in
  // the same process waits as one in another process does. Nothing is
  // written to the file, so the range's byte locks hinder no writer.
  OVERLAPPED at{};
  if (!LockFileEx(h.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at))
    return win32::LastError("lock", lockPath);
  return FileLock(win32::ToIntHandle(h.Release()));
}

// Closing the handle lets the lock go.
FileLock::~FileLock() { win32::UniqueHandle release(win32::ToHandle(FHandle)); }

FileLock::FileLock(FileLock&& other) noexcept : FHandle(std::exchange(other.FHandle, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    win32::UniqueHandle release(win32::ToHandle(FHandle));
    FHandle = std::exchange(other.FHandle, -1);
  }
  return *this;
}

}  // namespace platform
