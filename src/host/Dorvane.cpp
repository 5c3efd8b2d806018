// The sample host application: the program that the updater keeps up to date.
// It does at its start what a host application does with the updater, and
// otherwise only tells which release is installed.
//
//   Dorvane.exe [-debug]
//
// At its start, when Options.ini [Kivra] NeedUpdate reads true (a quiet run
// of the updater has staged a release), it starts "KivraUpdate.exe /s" from
// its own directory and ends, so that the updater can replace its files; the
// updater starts it again when the install is done. Otherwise it prints the
// installed manifest's [Version] Ver.
//
// "-debug" (or "/debug"), which the updater always passes when it starts the
// host: the host notes what it does on standard error, and an updater it
// starts gets "/debug", so that the updater's log goes there too.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "update/uInstall.h"
#include "update/uUpdateFiles.h"

namespace {

// Set for the updater that the host starts, and so inherited by the host that
// the updater starts after its install: that host does not hand the same
// update over again. Without it a release that cannot be installed (NeedUpdate
// stays set) would have the two programs start each other for ever.
constexpr const char* HandedOverVariable = "DORVANE_UPDATE_HANDED_OVER";

bool IsDebugSwitch(const std::string& arg) {
  return arg.size() == 6 && (arg[0] == '-' || arg[0] == '/') && SameText(arg.substr(1), "debug");
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  for (int i = 1; i < argc; ++i) debug = debug || IsDebugSwitch(argv[i]);
  const auto note = [debug](const std::string& text) {
    if (debug) std::fprintf(stderr, "Dorvane.exe: %s\n", text.c_str());
  };

  try {
    const std::string dir = platform::ApplicationDir();
    // A tree that an interrupted install left is made one release first.
    (void)RecoverUnfinishedInstall();
    const bool needUpdate = TIniFile(dir + "Options.ini").ReadBool("Kivra", "NeedUpdate", false);
    // The manifest lists every file of the release: it is read within the
    // updater's limit of manifests, not that of settings files.
    const std::string version =
        TIniFileSnapshot(dir + "KivraUpdate.ini", GetMaxManifestBytes()).ReadString("Version", "Ver", "0.0.0.0");
    note("started in " + dir + (debug ? " with -debug" : "") + ", NeedUpdate " + (needUpdate ? "1" : "0"));

    if (needUpdate && !platform::EnvironmentValue(HandedOverVariable)) {
      std::vector<std::string> args{"/s"};
      if (debug) args.emplace_back("/debug");
      std::printf("Dorvane %s: an update waits; KivraUpdate.exe /s installs it and starts Dorvane.exe again\n",
                  version.c_str());
      std::fflush(stdout);
      (void)platform::SetEnvironmentValue(HandedOverVariable, "1");
      auto updater = platform::SpawnProcess(dir + "KivraUpdate.exe", args);
      if (!updater) {
        std::fprintf(stderr, "Dorvane.exe: %s\n", updater.Error().Message().c_str());
        return 1;
      }
      note("started KivraUpdate.exe (process " + std::to_string(updater->Pid()) + ") and ends");
      return 0;
    }
    if (needUpdate) note("the update handed over was not installed; going on with the installed release");
    std::printf("Dorvane %s is installed in %s\n", version.c_str(), dir.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Dorvane.exe: %s\n", e.what());
    return 1;
  }
}
