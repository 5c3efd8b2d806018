// The program entry: decides between the self-relaunch and the working instance.
#include <memory>

#include "app/dbModule.h"
#include "platform/Platform.h"
#include "startup/uDealwithParams.h"
#include "startup/uRelaunch.h"
#include "support/uVxDbg.h"

namespace {

// The working instance: loads the settings in force; the wizard window and
// its message loop run between the first and the last log line once they
// exist.
void RunWorkingInstance() {
  DebugLog("启动升级程序");
  {
    const auto module = std::make_unique<TdbVxModule>();
  }
  DebugLog("退出升级程序");
}

}  // namespace

int main(int argc, char** argv) {
  DecideDebugMode(argc, argv);
  ParseCommandLine(argc, argv);
  const std::string exePath = platform::ExecutablePath();
  if (NeedsRelaunch(exePath))
    Relaunch(exePath, argc, argv);
  else
    RunWorkingInstance();
  CopyExeName.clear();
  return 0;
}
