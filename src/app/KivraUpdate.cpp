// The program entry: decides between the self-relaunch and the working instance.
#include "platform/Platform.h"
#include "startup/uDealwithParams.h"
#include "startup/uRelaunch.h"
#include "support/uVxDbg.h"

int main(int argc, char** argv) {
  DecideDebugMode(argc, argv);
  ParseCommandLine(argc, argv);
  const std::string exePath = platform::ExecutablePath();
  if (NeedsRelaunch(exePath)) {
    Relaunch(exePath, argc, argv);
  }
  // The working instance arrives with the windows.
  CopyExeName.clear();
  return 0;
}
