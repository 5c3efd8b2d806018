// The program entry of the build without windows (the Windows build for
// now): the quiet mode and apply mode 0 run as in every build; a run that
// needs the wizard says that this build has none and ends with the code of a
// run that has no display (2).
#include <string>
#include <vector>

#include "app/AppMain.h"
#include "platform/Processes.h"

int main(int argc, char** argv) {
  // The arguments as UTF-8 from the system's own command line: a name that
  // the ANSI code page cannot hold still reaches the run unchanged.
  std::vector<std::string> args = platform::CommandLineArguments();
  if (args.empty()) args.assign(argv, argv + argc);
  std::vector<char*> utf8Argv;
  for (std::string& a : args) utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);

  TAppWindows windows;
  windows.noWindowsReason =
      "this build has no windows yet: run the updater with /q to check and download quietly, "
      "or let the host application hand a staged update to /s";
  return RunKivraUpdate(static_cast<int>(args.size()), utf8Argv.data(), windows);
}
