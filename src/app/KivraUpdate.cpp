// The program entry: decides between the self-relaunch and the working instance.
#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "app/dbModule.h"
#include "platform/Platform.h"
#include "kivra_config.h"
#include "startup/uDealwithParams.h"
#include "startup/uOnlyOne.h"
#include "startup/uRelaunch.h"
#include "support/uFormAutoConfig.h"
#include "support/uVxDbg.h"
#include "ui/InstanceGlue.h"
#include "ui/QtGlue.h"
#include "ui/frmKivraUpdateMain.h"
#include "ui/frmVxDbgLog.h"

namespace {

// Quiet runs and apply mode 0 never show a window and are started by the host
// application or a scheduler, often where no display exists: without one the
// program draws into memory instead of failing to start.
std::vector<std::string> QtArguments(const char* argv0) {
  std::vector<std::string> args{argv0};
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    args.emplace_back("-platform");
    args.emplace_back("offscreen");
  }
  return args;
}

// Qt's own diagnostics (a missing runtime directory, font notes) go to the
// debug log like every other line of the program, not to the terminal of
// whoever started a quiet run.
void QtMessageToDebugLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  DebugLog("Qt: " + message.toStdString());
}

// The working instance: takes the single-instance guard, loads the settings
// in force, creates the wizard as the main window and runs the message loop
// until the wizard ends the program.
void RunWorkingInstance(int argc, char** argv) {
  // A later start ends here, without a window and without a log line, once
  // the running instance has been asked to come forward.
  if (AppAlreadyRun(platform::CurrentProcessId(), kivra_config::AppGUID, true)) return;
  // From here on SIGTERM and SIGINT wait for the event loop, which closes the
  // main window as its close box does (settings, staging directory and the
  // last log line included). Without the watch they end the process at once.
  (void)platform::InstallTerminationRequests();
  DebugLog("启动升级程序");
  {
    std::vector<std::string> qtArgs = QtArguments(argv[0]);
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

    const auto module = std::make_unique<TdbVxModule>();

    // The windows of the run; the wizard is the main window.
    TKivraUpdateMainForm form(std::vector<std::string>(argv + 1, argv + argc));
    // Queued: a window closed before the loop runs (a quiet check that fails
    // at once) still ends it as soon as it starts.
    QObject::connect(&form, &TKivraUpdateMainForm::FormClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    TTerminationWatcher termination;
    QObject::connect(&termination, &TTerminationWatcher::Requested, &form, &QWidget::close);
    TOnlyOne& guard = *AppOnlyOne();
    guard.SetOnBringForward([&form](TObject*) { RestoreAndBringForward(form); });
    if (!form.Terminated()) {
      if (form.ShowMainForm()) {
        form.show();
        form.raise();
        form.activateWindow();
      }
      QApplication::exec();
    }
    form.ReleaseWorkers();
    // Requests that come while the program ends are answered untouched.
    guard.SetOnBringForward(nullptr);
    // The last line still reaches the log window, which goes with the Qt
    // application.
    DebugLog("退出升级程序");
  }
  FreeAppOnlyOne();
}

}  // namespace

int main(int argc, char** argv) {
  DecideDebugMode(argc, argv);
  ParseCommandLine(argc, argv);
  const std::string exePath = platform::ExecutablePath();
  if (NeedsRelaunch(exePath))
    Relaunch(exePath, argc, argv);
  else
    RunWorkingInstance(argc, argv);
  CopyExeName.clear();
  return 0;
}
