// Renders the wizard's pages, the proxy settings dialog and a confirmation
// dialog to PNG files with the shipped ChineseGB texts, by running the real
// window against a local nginx. Usage: ui_screenshots <output directory>.
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <iostream>

#include "peers/Peers.h"
#include "support/uMultipleLanguages.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/CustomDialogs.h"
#include "ui/QtGlue.h"
#include "ui/frmKivraUpdateMain.h"
#include "update/uLib.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// Set once in main before the first picture is taken, and read by Save.
std::string OutDir;

void Save(QWidget& w, const char* name) {
  const QString path = QString::fromStdString(OutDir + "/" + name + ".png");
  // grab paints the widget into an image by itself, so no visible screen is needed. A picture that
  // cannot be written is reported and the run goes on.
  if (!w.grab().save(path)) std::cerr << "cannot write " << path.toStdString() << "\n";
  std::cout << path.toStdString() << "\n";
}

// The event loop keeps running while this waits, for at most 20 seconds, so timers, network
// replies and repaints go on.
bool WaitUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

// The scenes wait for index 2, the offer, and index 3, the last page, which success, no update and
// failure share.
int Page(QWidget& form) { return form.findChild<QStackedWidget*>(QStringLiteral("nbBox"))->currentIndex(); }

// Grabs the next modal window that opens, then closes it with Esc.
void GrabNextModal(const char* name) {
  // Call this before the step that opens the dialog. A modal dialog holds up its caller until it
  // closes, but its own event loop still runs this timer.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, name] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // Stopped before the wait below, which runs the event loop and would otherwise let the timer
    // enter this function again.
    timer->stop();
    // Deleted later and not at once, because this code is running from the timer's own signal.
    timer->deleteLater();
    QTest::qWait(50);  // one round of layout and paint
    Save(*modal, name);
    QTest::keyClick(modal, Qt::Key_Escape);
    // For a dialog that does not react to Esc: left open, it would block the scene for good.
    if (modal->isVisible()) modal->close();
  });
  timer->start(10);
}

// One installed application and the server it updates from, made anew for each scene so that no
// downloaded files pass from one to the next.
class Scene {
 public:
  Scene() {
    for (const auto& e : fs::directory_iterator(std::string(KIVRA_SOURCE_DIR) + "/data/Languages"))
      WriteFile(app / ("Languages/" + e.path().filename().string()), ReadFile(e.path().string()));
    WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=ChineseGB\r\n");
    ResetMultipleLanguages();
    // The server offers 2.1.0.0. The manifest writes plugins\b.dll with a backslash, while the
    // file is served from the folder plugins.
    WriteFile(www / "update/KivraUpdate.ini",
              "[Version]\r\nVer=2.1.0.0\r\n[Files]\r\nF1=a.txt|2\r\nF2=plugins\\b.dll|2\r\nF3=c.txt|2\r\nF4=d.txt|2\r\n"
              "[Description]\r\n"
              "Str=版本2.1.0.0更新说明：|\"1. 新增离线消息同步功能\"|\"2. 修正代理服务器设置无法保存的问题\"|"
              "3.提高大文件下载速度\r\n");
    WriteFile(www / "update/a.txt", "a");
    WriteFile(www / "update/plugins/b.dll", "b");
    WriteFile(www / "update/c.txt", "c");
    WriteFile(www / "update/d.txt", "d");
    WriteFile(app / "Dorvane.exe", "#!/bin/sh\n");
    fs::permissions(app / "Dorvane.exe", fs::perms::owner_all);
  }
  void Install(const std::string& version) {
    WriteFile(app / "KivraUpdate.ini",
              "[Version]\r\nVer=" + version + "\r\n[RemoteServer]\r\nRemoteURLPath=" + nginx.BaseURL() + "update/\r\n");
  }
  testutil::TempAppDir app;
  testutil::TempDir www;
  // Declared after www because it is built from that path. Members are destroyed in reverse order,
  // so the server goes before the folder it serves.
  peers::NginxServer nginx{www.Path()};
};

void RenderUpdate() {
  Scene s;
  s.Install("1.0.0.0");
  TKivraUpdateMainForm form({});
  form.show();
  Save(form, "1-welcome");
  GrabNextModal("proxy-dialog");
  QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("btnProxyOption")), Qt::LeftButton);

  QTest::keyClick(&form, Qt::Key_Return);
  // Taken before the wait below gives the check time to finish and turn the page.
  Save(form, "2-checking");
  WaitUntil([&] { return Page(form) == 2; });
  Save(form, "3-offer");
  // The first listed file's arrival: the download in progress.
  bool saved = false;
  auto* bar = form.findChild<TLedProgressBar*>(QStringLiteral("rzprgrsbr1"));
  // Connected before the key press that starts the download, so the first change is not missed.
  // Later changes find saved set and leave the picture alone.
  QObject::connect(bar, &TLedProgressBar::PercentChanged, &form, [&](int) {
    if (saved) return;
    saved = true;
    Save(form, "4-downloading");
  });
  QTest::keyClick(&form, Qt::Key_Return);
  WaitUntil([&] { return Page(form) == 3; });
  Save(form, "5-installed");
  form.close();
}

void RenderUpToDateAndFailure() {
  {
    // The blocks end each scene, with its window, server and folders, before the next one starts.
    Scene s;
    s.Install("9.0.0.0");
    TKivraUpdateMainForm form({});
    form.show();
    QTest::keyClick(&form, Qt::Key_Return);
    WaitUntil([&] { return Page(form) == 3; });
    Save(form, "6-up-to-date");
  }
  {
    Scene s;
    // The web folder has no "missing" in it, so the manifest cannot be fetched and the check
    // fails.
    WriteFile(s.app / "KivraUpdate.ini",
              "[Version]\r\nVer=1\r\n[RemoteServer]\r\nRemoteURLPath=" + s.nginx.BaseURL() + "missing/\r\n");
    TKivraUpdateMainForm form({});
    form.show();
    GrabNextModal("information-dialog");
    QTest::keyClick(&form, Qt::Key_Return);
    WaitUntil([&] { return Page(form) == 3; });
    Save(form, "7-failure");
  }
}

void RenderApplyOffer() {
  Scene s;
  s.Install("1.0.0.0");
  // An update already lying in ~Update, so this scene needs no download before the offer appears.
  WriteFile(s.app / "~Update/KivraUpdate.ini",
            "[Version]\r\nVer=2.1.0.0\r\n[UpdateMode]\r\nValue=2\r\n[Description]\r\nStr=版本2.1.0.0更新说明：|"
            "\"1. 新增离线消息同步功能\"|\"2. 修正代理服务器设置无法保存的问题\"|3.提高大文件下载速度\r\n");
  TKivraUpdateMainForm form({"/s"});
  form.show();
  Save(form, "8-apply-offer");
  // ShowConfirm returns only once the dialog is closed, so the timer that closes it must be
  // running first.
  GrabNextModal("confirmation-dialog");
  (void)ShowConfirm(GetLngText("ASK_UpdateFirstExitApp"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ui_screenshots <output directory>\n";
    return 2;
  }
  OutDir = argv[1];
  fs::create_directories(OutDir);
  // Without a display the offscreen platform is used, unless the caller has chosen one.
  // QApplication reads the variable when it is constructed, so it must be set before that.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InstallSynchronizeHook();
  InstallMessageDialogs();
  RenderUpdate();
  RenderUpToDateAndFailure();
  RenderApplyOffer();
  return 0;
}
