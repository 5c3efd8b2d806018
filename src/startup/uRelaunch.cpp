#include "startup/uRelaunch.h"

#include "base/Failure.h"
#include "platform/Files.h"
#include "platform/Launch.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "startup/uDealwithParams.h"
#include "support/uVxDbg.h"

std::string CopyExeName;

namespace {

std::string CopyPathFor(const std::string& exePath) { return platform::ExtractFilePath(exePath) + CopyExeFileName; }

}  // namespace

bool NeedsRelaunch(const std::string& exePath) {
  return exePath.find(InstalledExeName) != std::string::npos && exePath != CopyPathFor(exePath);
}

std::optional<int> Relaunch(const std::string& exePath, int argc, const char* const* argv) {
  CopyExeName = CopyPathFor(exePath);
  // Each step is tried whatever the one before gave: a copy left by an earlier
  // start still relaunches when this one cannot be written (it is running).
  (void)platform::CopyFileReplace(exePath, CopyExeName);
  // An earlier copy without the x bit would keep its mode through the copy.
  (void)platform::SetExecutable(CopyExeName);
  // The parameter text, split again as the shell would split it.
  const auto ended = platform::RunRelayingTermination(CopyExeName, platform::SplitParameters(GetAllParams(argc, argv)));
  if (!ended) {
    DebugLog("无法启动升级程序副本：" + ended.Error().Message());
    return std::nullopt;
  }
  if (ended->signal != 0) {
    DebugLog("升级程序副本被信号终止：" + std::to_string(ended->signal));
    return static_cast<int>(TExitCode::Unexpected);
  }
  return ended->exitCode;
}
