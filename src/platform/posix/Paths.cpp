// Paths on POSIX: '/' is the one delimiter, the executable is /proc/self/exe.
#include "platform/Paths.h"

#include <mutex>

#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

// Held for both the copy in ApplicationDir and the two-step update in SetApplicationDirOverride,
// so no caller sees a directory still lacking its slash.
std::mutex gAppDirMutex;
std::string gAppDirOverride;

}  // namespace

// Keeps the slash, so this and ExtractFileName join back to the path: "/a/b.txt" gives "/a/" and
// "b.txt".
std::string ExtractFilePath(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutablePath() { return posix::ReadLink("/proc/self/exe"); }

std::string ApplicationDir() {
  {
    std::lock_guard lock(gAppDirMutex);
    if (!gAppDirOverride.empty()) return gAppDirOverride;
  }
  const std::string dir = ExtractFilePath(ExecutablePath());
  // An unreadable link yields "", hence the current directory.
  return dir.empty() ? std::string("./") : dir;
}

void SetApplicationDirOverride(const std::string& dir) {
  std::lock_guard lock(gAppDirMutex);
  gAppDirOverride = dir;
  // Empty stays empty, which cancels the override.
  if (!dir.empty() && dir.back() != '/') gAppDirOverride += '/';
}

}  // namespace platform
