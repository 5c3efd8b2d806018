// Paths on Windows: '/' and '\' are both delimiters, the executable is
// GetModuleFileNameW's.
#include "platform/Paths.h"

#include <mutex>

#include "platform/win32/WinUtil.h"

namespace platform {

namespace {

// Splits paths at their last delimiter and finds the application directory: the override if one is
// set, else the executable's own. The mutex guards the override, which any thread may read or
// replace.
std::mutex gAppDirMutex;
std::string gAppDirOverride;

}  // namespace

std::string ExtractFilePath(const std::string& path) {
  const auto at = win32::LastDelimiter(path);
  // The delimiter stays, so this and ExtractFileName's result join back to the input.
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string ExtractFileName(const std::string& path) {
  const auto at = win32::LastDelimiter(path);
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that filled the buffer may have been cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    // Doubling from 260 ends at 33280: that size is still tried, then an empty path reports
    // failure.
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string ApplicationDir() {
  {
    std::lock_guard lock(gAppDirMutex);
    if (!gAppDirOverride.empty()) return gAppDirOverride;
  }
  const std::string dir = ExtractFilePath(ExecutablePath());
  return dir.empty() ? std::string(".\\") : dir;
}

void SetApplicationDirOverride(const std::string& dir) {
  std::lock_guard lock(gAppDirMutex);
  gAppDirOverride = dir;
  // An empty override stays empty, which returns ApplicationDir to the executable's directory.
  if (!dir.empty() && !win32::IsDelimiter(dir.back())) gAppDirOverride += '/';
}

}  // namespace platform
