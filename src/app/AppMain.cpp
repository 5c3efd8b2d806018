// The program's run below the windows: decides between the self-relaunch
// and the working instance. The working instance runs one update session;
// only a run that the user watches reaches the window system, through
// TAppWindows.
#include "app/AppMain.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dbModule.h"
#include "base/Thread.h"
#include "kivra_config.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "platform/Rights.h"
#include "platform/Termination.h"
#include "session/uUpdateSession.h"
#include "startup/uDealwithParams.h"
#include "startup/uOnlyOne.h"
#include "startup/uRelaunch.h"
#include "support/uFailureText.h"
#include "support/uVxDbg.h"
#include "update/uInstall.h"

namespace {

// A failure that ends the run before a window or the log could show it, for
// whoever started the program.
void TellOnStandardError(const TFailure& failure) {
  std::fprintf(stderr, "KivraUpdate: %s\n", FailureMessage(failure).c_str());
}

// A run without windows: serves the workers' synchronized calls until the
// session ends or asks for a window (apply modes 1 and 2). SIGTERM and
// SIGINT end it through the session's close path, as the close box would.
void RunWithoutWindow(TUpdateSession& session) {
  session.Start();
  while (!session.Ended() && !session.WantsWindow()) {
    (void)CheckSynchronize(100);
    if (platform::ConsumeTerminationRequests()) session.Close();
  }
}

// Runs this program again with the same parameters and administrator rights,
// through the system's elevation, and returns that run's exit code.
int RunElevatedAgain(int argc, char** argv) {
  const std::string program = platform::ExecutablePath();
  const auto end = platform::RunElevated(program, std::vector<std::string>(argv + 1, argv + argc));
  if (!end.Ok()) {
    const TFailure failure{TFailureKind::NoPermission, platform::ApplicationDir(), 0, end.Error().Message()};
    DebugLog("失败原因：" + FailureLogText(failure));
    TellOnStandardError(failure);
    return static_cast<int>(ExitCodeOf(failure));
  }
  // pkexec's own codes: the user dismissed the request, or is not allowed.
  if (end->signal != 0) return static_cast<int>(TExitCode::Unexpected);
  if (end->exitCode == 126) return static_cast<int>(TExitCode::Declined);
  if (end->exitCode == 127) return static_cast<int>(TExitCode::Write);
  return end->exitCode;
}

// The working instance: takes the single-instance guard, loads the settings
// in force and runs the update session, with the wizard as its view when the
// run needs one. Returns the program's exit code.
int RunWorkingInstance(int argc, char** argv, const TAppWindows& windows) {
  // A later start ends here, once the running instance has been asked to
  // come forward; whoever started it learns why nothing happened.
  if (AppAlreadyRun(platform::CurrentProcessId(), kivra_config::AppGUID, true)) return AnotherInstanceRunning();
  // From here on SIGTERM and SIGINT are requests that the run serves: it
  // ends through the session's close path (settings, staging directory and
  // the last log line included). Without the watch they end the process at
  // once.
  (void)platform::InstallTerminationRequests();
  DebugLog("启动升级程序");
  int code = 0;
  bool elevate = false;
  {
    TUpdateSession session(std::vector<std::string>(argv + 1, argv + argc));
    const auto module = std::make_unique<TdbVxModule>(session.Options());
    if (!session.WantsWindow()) RunWithoutWindow(session);
    if (!session.Ended()) {
      if (windows.noWindowsReason) {
        // A window is needed and this build has none: the same end as a run
        // without a display, with the reason of its own.
        std::fprintf(stderr, "KivraUpdate: %s\n", windows.noWindowsReason);
        session.EndWith({TFailureKind::NoDisplay, {}, 0, windows.noWindowsReason});
      } else if (windows.haveDisplay()) {
        windows.runWithWindow(session, argv[0]);
      } else {
        // Never a window that nobody can see and that keeps later quiet runs
        // out: say what is needed and end.
        const TFailure noDisplay{TFailureKind::NoDisplay, {}, 0, "DISPLAY and WAYLAND_DISPLAY are not set"};
        TellOnStandardError(noDisplay);
        session.EndWith(noDisplay);
      }
    }
    session.ReleaseWorkers();
    code = static_cast<int>(session.ExitCode());
    elevate = session.ElevationRequested();
    // The last line still reaches the log window, which goes with the Qt
    // application.
    DebugLog("退出升级程序");
  }
  // The run with administrator rights is the working instance now: this one
  // lets go of the guard first and returns its code.
  FreeAppOnlyOne();
  if (elevate) code = RunElevatedAgain(argc, argv);
  return code;
}

}  // namespace

int RunKivraUpdate(int argc, char** argv, const TAppWindows& windows) {
  DecideDebugMode(argc, argv);
  StartDebugLogFile();
  // An install that a crash interrupted is finished or undone before
  // anything reads the installation, whatever the mode.
  (void)RecoverUnfinishedInstall();
  ParseCommandLine(argc, argv);
  const std::string exePath = platform::ExecutablePath();
  std::optional<int> code;
  // Where the copy cannot be written (an installation that this user may not
  // change), the program works under its own name rather than start a copy
  // left there by someone else: it cannot install, but it says so.
  if (NeedsRelaunch(exePath) && platform::CheckDirectoryWritable(platform::ApplicationDir()).Ok())
    code = Relaunch(exePath, argc, argv);
  try {
    if (!code) code = RunWorkingInstance(argc, argv, windows);
  } catch (const std::exception& e) {
    // Whatever the program did not foresee still ends with a code a script
    // can tell from success, and says what it was.
    const TFailure failure{TFailureKind::Internal, {}, 0, e.what()};
    DebugLog("失败原因：" + FailureLogText(failure));
    TellOnStandardError(failure);
    code = static_cast<int>(TExitCode::Unexpected);
  }
  CopyExeName.clear();
  return *code;
}
