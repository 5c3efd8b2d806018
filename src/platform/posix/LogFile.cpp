// The user's state directory and the shared log file on POSIX: O_APPEND
// writes of whole lines, and a rotation serialised by an flock on the file
// being rotated.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Files.h"
#include "platform/LogFile.h"
#include "platform/Paths.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || *pw.pw_dir != '/')
    return {};
  return pw.pw_dir;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int OpenForAppending(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

}  // namespace

std::string UserStateDir() {
  // A relative value is to be ignored, as if unset.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return WithoutTrailingSlashes(state);
  const std::string home = HomeDir();
  if (home.empty()) return {};
  return WithoutTrailingSlashes(home) + "/.local/state";
}

Result<SharedLogFile> SharedLogFile::Open(const std::string& path) {
  const std::string dir = ExtractFilePath(path);
  if (!dir.empty() && !DirectoryExists(dir)) {
    if (Status made = posix::MakeDirectories(WithoutTrailingSlashes(dir), 0700); !made) return made.Error();
  }
  const int fd = OpenForAppending(path);
  if (fd < 0) return posix::LastError("open", path);
  return SharedLogFile(fd, path);
}

SharedLogFile::~SharedLogFile() { posix::FileDescriptor close(static_cast<int>(FHandle)); }

SharedLogFile& SharedLogFile::operator=(SharedLogFile&& other) noexcept {
  if (this != &other) {
    posix::FileDescriptor close(static_cast<int>(FHandle));
    FHandle = std::exchange(other.FHandle, -1);
    FPath = std::move(other.FPath);
  }
  return *this;
}

Status SharedLogFile::Append(std::string_view line, std::uint64_t maxBytes) {
  if (FHandle == -1) return OsError::FromCode(EBADF, "write", FPath);
  struct stat st {};
  if (fstat(static_cast<int>(FHandle), &st) != 0) return posix::LastError("write", FPath);
  if (static_cast<std::uint64_t>(st.st_size) >= maxBytes) {
    if (Status rotated = Rotate(maxBytes); !rotated) return rotated;
  }
  // One write with O_APPEND: the kernel places it at the end as a whole,
  // whoever else appends at the same moment.
  if (!posix::WriteAll(static_cast<int>(FHandle), line.data(), line.size())) return posix::LastError("write", FPath);
  return {};
}

Status SharedLogFile::Rotate(std::uint64_t maxBytes) {
  const int fd = static_cast<int>(FHandle);
  // Whoever rotates holds the lock of the full file: a second process that
  // found the same file full waits here and then sees that the name has a
  // new file already, so the older ".1" is never replaced by a file that has
  // only just begun.
  if (!posix::LockExclusive(fd)) return posix::LastError("write", FPath);
  struct stat mine {
  }, named{};
  const bool stillNamed = fstat(fd, &mine) == 0 && stat(FPath.c_str(), &named) == 0 && posix::SameFile(mine, named);
  if (stillNamed && static_cast<std::uint64_t>(mine.st_size) >= maxBytes) {
    const std::string older = FPath + ".1";
    if (rename(FPath.c_str(), older.c_str()) != 0) {
      const OsError error = posix::LastError("rename", FPath);
      flock(fd, LOCK_UN);
      return error;
    }
  }
  const int next = OpenForAppending(FPath);
  if (next < 0) {
    const OsError error = posix::LastError("open", FPath);
    flock(fd, LOCK_UN);
    return error;
  }
  // Closing the full file lets its lock go.
  posix::FileDescriptor full(fd);
  FHandle = next;
  return {};
}

}  // namespace platform
