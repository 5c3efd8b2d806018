// The program entry: decides between the self-relaunch and the working
// instance. The working instance runs one update session; only a run that
// the user watches creates the window system's objects.
#include <QApplication>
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
#include "support/uFormAutoConfig.h"
#include "support/uVxDbg.h"
#include "ui/InstanceGlue.h"
#include "ui/QtGlue.h"
#include "ui/frmKivraUpdateMain.h"
#include "ui/frmVxDbgLog.h"
#include "update/uInstall.h"

namespace {

// Qt's own diagnostics (font notes and the like) go to the debug log like
// every other line of the program, not to the terminal of whoever started
// the run. Its note that the runtime directory is not set (a run under su or
// a scheduler) says nothing about the update and is dropped.
void QtMessageToDebugLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message.contains(QStringLiteral("XDG_RUNTIME_DIR"))) return;
  DebugLog("Qt: " + message.toStdString());
}

// A failure that ends the run before a window or the log could show it, for
// whoever started the program.
void TellOnStandardError(const TFailure& failure) {
  std::fprintf(stderr, "KivraUpdate: %s\n", FailureMessage(failure).c_str());
}

bool HaveDisplay() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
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

// The wizard as the view of `session`, with the message loop until the
// session ends.
void RunWithWindow(TUpdateSession& session, const char* argv0) {
  std::vector<std::string> qtArgs{argv0};
  std::vector<char*> qtArgv;
  for (std::string& a : qtArgs) qtArgv.push_back(a.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArgs.size());
  qInstallMessageHandler(QtMessageToDebugLog);
  QApplication app(qtArgc, qtArgv.data());
  InstallSynchronizeHook();
  InstallMessageDialogs();

  // The layout store and the hidden log window, which keeps every line of
  // the run from here on (and takes over the ones before). It restores its
  // layout from fac.dat; the program never shows or closes it, so nothing
  // is written back.
  (void)FormAutoConfig();
  auto logForm = std::make_unique<TVxDbgLogForm>(
      TFormLayoutHooks{[](TFormModel& f) { LoadFormConfig(f, {}); }, [](TFormModel& f) { SaveFormConfig(f, {}); }});

  TKivraUpdateMainForm form(session);
  // Queued: a session that ends before the loop runs still ends it as soon
  // as it starts.
  QObject::connect(&form, &TKivraUpdateMainForm::FormClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  TTerminationWatcher termination;
  QObject::connect(&termination, &TTerminationWatcher::Requested, &form, &QWidget::close);
  TOnlyOne& guard = *AppOnlyOne();
  guard.SetOnBringForward([&form](TObject*) { RestoreAndBringForward(form); });
  session.Start();  // does nothing when the run began without the window
  if (!session.Ended()) {
    if (session.WantsWindow()) {
      form.show();
      form.raise();
      form.activateWindow();
    }
    QApplication::exec();
  }
  form.ReleaseWorkers();
  // Requests that come while the program ends are answered untouched.
  guard.SetOnBringForward(nullptr);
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
int RunWorkingInstance(int argc, char** argv) {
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
      if (HaveDisplay()) {
        RunWithWindow(session, argv[0]);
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

int main(int argc, char** argv) {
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
    if (!code) code = RunWorkingInstance(argc, argv);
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
