// The program entry of the build with windows: the run below the windows
// (AppMain) with the wizard, which only a run that the user watches creates
// along with the window system's objects.
#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "app/AppMain.h"
#include "session/uUpdateSession.h"
#include "startup/uOnlyOne.h"
#include "support/uFormAutoConfig.h"
#include "support/uVxDbg.h"
#include "ui/InstanceGlue.h"
#include "ui/QtGlue.h"
#include "ui/frmKivraUpdateMain.h"
#include "ui/frmVxDbgLog.h"

namespace {

// Qt's own diagnostics (font notes and the like) go to the debug log like
// every other line of the program, not to the terminal of whoever started
// the run. Its note that the runtime directory is not set (a run under su or
// a scheduler) says nothing about the update and is dropped.
void QtMessageToDebugLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message.contains(QStringLiteral("XDG_RUNTIME_DIR"))) return;
  DebugLog("Qt: " + message.toStdString());
}

bool HaveDisplay() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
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
}  // namespace

int main(int argc, char** argv) {
  TAppWindows windows;
  windows.haveDisplay = HaveDisplay;
  windows.runWithWindow = RunWithWindow;
  return RunKivraUpdate(argc, argv, windows);
}
