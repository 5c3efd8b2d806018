#include "startup/uRelaunch.h"

#include "platform/Platform.h"
#include "startup/uDealwithParams.h"

std::string CopyExeName;

namespace {

std::string CopyPathFor(const std::string& exePath) {
  const auto slash = exePath.rfind('/');
  return (slash == std::string::npos ? std::string() : exePath.substr(0, slash + 1)) + CopyExeFileName;
}

}  // namespace

bool NeedsRelaunch(const std::string& exePath) {
  return exePath.find(InstalledExeName) != std::string::npos && exePath != CopyPathFor(exePath);
}

void Relaunch(const std::string& exePath, int argc, const char* const* argv) {
  CopyExeName = CopyPathFor(exePath);
  platform::CopyFileReplace(exePath, CopyExeName);
  // An earlier copy without the x bit would keep its mode through the copy.
  platform::SetExecutable(CopyExeName);
  platform::ShellOpen(CopyExeName, GetAllParams(argc, argv));
}
