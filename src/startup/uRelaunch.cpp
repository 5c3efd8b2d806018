#include "startup/uRelaunch.h"

#include "platform/Platform.h"
#include "startup/uDealwithParams.h"

std::string CopyExeName;

namespace {

std::string CopyPathFor(const std::string& exePath) { return platform::ExtractFilePath(exePath) + CopyExeFileName; }

}  // namespace

bool NeedsRelaunch(const std::string& exePath) {
  return exePath.find(InstalledExeName) != std::string::npos && exePath != CopyPathFor(exePath);
}

void Relaunch(const std::string& exePath, int argc, const char* const* argv) {
  CopyExeName = CopyPathFor(exePath);
  // Each step is tried whatever the one before gave: a copy left by an earlier
  // start still relaunches when this one cannot be written (it is running).
  (void)platform::CopyFileReplace(exePath, CopyExeName);
  // An earlier copy without the x bit would keep its mode through the copy.
  (void)platform::SetExecutable(CopyExeName);
  (void)platform::ShellOpen(CopyExeName, GetAllParams(argc, argv));
}
