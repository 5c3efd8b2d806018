// The wizard window driven through its pages against a real nginx: what the
// user sees, what lands on disk, what is written to Options.ini, and which
// programs are started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/Signing.h"
#include "download/uLocalOptionMng.h"
#include "peers/Peers.h"
#include "support/uMultipleLanguages.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/QtGlue.h"
#include "support/uFailureText.h"
#include "ui/frmKivraUpdateMain.h"
#include "ui/frmProxyOption.h"
#include "update/uLib.h"
#include "update/uUpdateFiles.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// True when the widget, as drawn, shows some pixels of about pure red.
bool ShowsRed(QWidget* w) {
  const QImage image = w->grab().toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) return true;
    }
  return false;
}

QString Txt(const char* id) { return QString::fromStdString(GetLngText(id)); }

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) { return QTest::qWaitFor(done, timeoutMs); }

// Answers the modal dialogs that open while it lives, one after another, as a
// user would: Enter, Esc or the close box. Records each dialog's message (or
// its class name when it has no message label).
class DialogAnswerer {
 public:
  enum TAnswer { kEnter, kEscape, kCloseBox };

  explicit DialogAnswerer(std::vector<TAnswer> answers) : FAnswers(std::move(answers)) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start(10);
  }

  std::vector<std::string> Seen;
  std::vector<std::string> ClassNames;

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || modal == FLast) return;
    FLast = modal;
    const auto* message = modal->findChild<QLabel*>(QStringLiteral("Message"));
    Seen.push_back(message ? message->text().toStdString() : "");
    ClassNames.push_back(modal->metaObject()->className());
    const TAnswer answer = Seen.size() <= FAnswers.size() ? FAnswers[Seen.size() - 1] : kEscape;
    if (answer == kEnter) QTest::keyClick(modal, Qt::Key_Return);
    if (answer == kEscape) QTest::keyClick(modal, Qt::Key_Escape);
    if (answer == kCloseBox) modal->close();
  }

  std::vector<TAnswer> FAnswers;
  QPointer<QWidget> FLast;
  QTimer FTimer;
};

// A wizard over the test's application directory, with its controls by name
// and a record of its progress values and of its close.
class Wizard {
 public:
  explicit Wizard(std::vector<std::string> params) : form(std::move(params)) {
    QObject::connect(&form, &TKivraUpdateMainForm::FormClosed, [this] { ++closed; });
    progress.push_back(Bar()->Percent());
    QObject::connect(Bar(), &TLedProgressBar::PercentChanged, [this](int v) { progress.push_back(v); });
  }

  template <class T>
  T* Find(const char* name) {
    T* w = form.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  int Page() { return Find<QStackedWidget>("nbBox")->currentIndex(); }
  QString Label(const char* name) { return Find<QLabel>(name)->text(); }
  QPushButton* Next() { return Find<QPushButton>("btn1"); }
  QPushButton* Cancel() { return Find<QPushButton>("btn2"); }
  TLedProgressBar* Bar() { return Find<TLedProgressBar>("rzprgrsbr1"); }
  bool CheckBoxShown() { return Find<QCheckBox>("ckbRunMainApp")->isVisibleTo(&form); }
  void Show() {
    form.show();
    form.activateWindow();
  }
  void PressEnter() { QTest::keyClick(&form, Qt::Key_Return); }
  bool WaitPage(int page) {
    return WaitUntil([&] { return Page() == page; });
  }

  TKivraUpdateMainForm form;
  int closed = 0;
  std::vector<int> progress;
};

// An application directory with the shipped language files (ChineseGB), an
// installed release whose manifest points at nginx, and a host application
// that records how it was started.
class WizardTest : public testing::Test {
 protected:
  void SetUp() override {
    FSavedDialogs = SetMessageDialogs({});
    InstallMessageDialogs();
    for (const auto& e : fs::directory_iterator(std::string(KIVRA_SOURCE_DIR) + "/data/Languages"))
      WriteFile(app / ("Languages/" + e.path().filename().string()), ReadFile(e.path().string()));
    WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=ChineseGB\r\n");
    ResetMultipleLanguages();
    ResetDebugLogForTests();
    Host(app / "Dorvane.exe", "old");
  }

  // A host application script that writes `tag` and its arguments to host.txt.
  void Host(const std::string& path, const std::string& tag) {
    const std::string out = app / "host.txt";
    WriteFile(path,
              "#!/bin/sh\nprintf '" + tag + ":%s' \"$*\" > '" + out + ".part'\nmv '" + out + ".part' '" + out + "'\n");
    chmod(path.c_str(), 0755);
  }
  std::string HostStart() {
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(app / "host.txt"); }));
    return ReadFile(app / "host.txt");
  }

  void Publish(const std::string& manifest) { WriteFile(www / "update/KivraUpdate.ini", manifest); }
  void Install(const std::string& rest) {
    WriteFile(app / "KivraUpdate.ini", "[RemoteServer]\r\nRemoteURLPath=" + nginx.BaseURL() +
                                           "update/\r\nRemoteIPPath=http://127.0.0.1:9/\r\n" + rest);
  }
  // A release of a.txt waiting in the staging directory, as a quiet run
  // leaves it.
  void StageRelease(const std::string& updateMode, const std::string& version = "2.0.0.7") {
    WriteFile(app / "a.txt", "old a");
    Install("[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\n");
    WriteFile(app / "~Update/KivraUpdate.ini",
              "[Version]\r\nVer=" + version + "\r\n[UpdateMode]\r\nValue=" + updateMode +
                  "\r\n[Description]\r\nStr=第一行|second\r\n[Files]\r\nF1=a.txt|2\r\n");
    WriteFile(app / "~Update/Kivranuf.tmp", "a.txt\r\n");
    WriteFile(app / "~Update/a.txt", "new a");
    WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
  }
  static bool Logged(const std::string& text) {
    for (const std::string& line : DbgLineStore().Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string Options(const testutil::TempAppDir& dir) { return ReadFile(dir / "Options.ini"); }

  void TearDown() override { SetMessageDialogs(FSavedDialogs); }

  testutil::TempAppDir app;
  testutil::TempDir www;
  peers::NginxServer nginx{www.Path()};
  TMessageDialogs FSavedDialogs;
};

TEST(DownloadProgress, RoundsToWholePercentsWithHalvesUp) {
  struct Case {
    int done, count, percent;
  };
  const Case cases[] = {{1, 8, 13},  {3, 8, 38},  {1, 3, 33},  {2, 3, 67},  {0, 4, 0},   {2, 4, 50},
                        {5, 4, 125}, {2, 1, 200}, {1, 0, 100}, {7, 0, 100}, {1, 200, 1}, {1, 400, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(DownloadProgressPercent(c.done, c.count), c.percent) << c.done << " of " << c.count;

  TLedProgressBar bar;
  bar.SetPercent(125);
  EXPECT_EQ(bar.Percent(), 125);
  EXPECT_EQ(bar.value(), 100);  // 100 and more show a full bar
  // Values set faster than the bar repaints: the last one shows.
  bar.SetPercent(30);
  bar.SetPercent(-5);
  EXPECT_EQ(bar.Percent(), -5);
  EXPECT_TRUE(WaitUntil([&] { return bar.value() == 0; }));
}

TEST_F(WizardTest, InteractiveUpdateGoesThroughEveryPageInstallsAndStartsTheNewHost) {
  Publish(
      "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=Dorvane.exe|2\r\nF2=plugins\\x.dll|1.1\r\nF3=same.txt|1\r\n"
      "[Description]\r\nStr=第一行|second\r\n");
  Host(www / "update/Dorvane.exe", "new");
  WriteFile(www / "update/plugins/x.dll", std::string(100000, 'x'));
  Install("[Version]\r\nVer=1.0\r\n[Files]\r\nF1=Dorvane.exe|1\r\nF2=same.txt|1\r\n");
  WriteFile(app / "same.txt", "same");

  Wizard w({});
  w.Show();
  EXPECT_EQ(w.form.windowTitle(), QString::fromUtf8("Dorvane-在线升级"));
  EXPECT_EQ(w.form.size(), QSize(447, 304));
  EXPECT_EQ(w.Page(), 0);
  EXPECT_EQ(w.Next()->text(), QString::fromUtf8("下一步(&N)"));

  w.PressEnter();  // Welcome -> Checking
  EXPECT_EQ(w.Page(), 1);
  EXPECT_FALSE(w.Next()->isEnabled());
  EXPECT_TRUE(w.Cancel()->isEnabled());
  EXPECT_EQ(w.Label("lblF_Msg"), Txt("GettingUpdateInfo"));

  ASSERT_TRUE(w.WaitPage(2));  // Offer
  EXPECT_EQ(w.Find<QPlainTextEdit>("mmoUpdateDesc")->toPlainText(), QString::fromUtf8("第一行\nsecond"));
  EXPECT_EQ(w.Label("lblT_Msg"), Txt("NeedUpdateTip"));
  EXPECT_EQ(w.Next()->text(), Txt("Btn_Update"));
  EXPECT_TRUE(w.Next()->isEnabled());
  EXPECT_EQ(w.Bar()->Percent(), 0);

  w.PressEnter();  // Offer -> Downloading -> Installing -> Installed
  EXPECT_FALSE(w.Next()->isEnabled());
  ASSERT_TRUE(w.WaitPage(3));
  EXPECT_EQ(w.Label("lblUpdateAfter"), Txt("UpdateFinishTip"));
  EXPECT_FALSE(ShowsRed(w.Find<QLabel>("lblUpdateAfter")));
  EXPECT_EQ(w.Next()->text(), Txt("Btn_Finish"));
  EXPECT_TRUE(w.Next()->isEnabled());
  EXPECT_FALSE(w.Cancel()->isEnabled());
  EXPECT_TRUE(w.CheckBoxShown());
  // The manifest counts during the check (100, then 0 on the offer); the
  // k-th of 2 listed files shows the value for k + 1; 100 when all are done.
  EXPECT_EQ(w.progress, (std::vector<int>{0, 100, 0, 100, 150, 100}));

  EXPECT_EQ(ReadFile(app / "plugins/x.dll"), std::string(100000, 'x'));
  EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), ReadFile(www / "update/KivraUpdate.ini"));
  EXPECT_FALSE(GetNeedUpdate());
  EXPECT_NE(Options(app).find("NeedUpdate=0"), std::string::npos);
  EXPECT_TRUE(Logged("本地文件更新成功完成！"));
  EXPECT_TRUE(fs::exists(app / "~Update"));  // until the close

  w.PressEnter();  // Finish
  EXPECT_EQ(w.closed, 1);
  EXPECT_EQ(HostStart(), "new:-debug");  // the installed new host, with " -debug"
  EXPECT_FALSE(fs::exists(app / "~Update"));
}

TEST_F(WizardTest, NoUpdateEndsOnTheLastVersionPageWithoutTheCheckBox) {
  Publish("[Version]\r\nVer=1.0\r\n");
  Install("[Version]\r\nVer=1.0\r\n");
  Wizard w({});
  w.Show();
  w.PressEnter();
  ASSERT_TRUE(w.WaitPage(3));
  EXPECT_EQ(w.Label("lblUpdateAfter"), Txt("ThisIsLastVersion"));
  EXPECT_EQ(w.Next()->text(), Txt("Btn_Finish"));
  EXPECT_FALSE(w.Cancel()->isEnabled());
  EXPECT_FALSE(w.CheckBoxShown());
  w.PressEnter();
  EXPECT_EQ(w.closed, 1);
  EXPECT_FALSE(fs::exists(app / "~Update"));
}

// A failed fetch of a listed file, of the manifest, and a check whose
// decision fails (the server answers with a page that is no manifest) all end
// the same way.
struct FailureCase {
  const char* name;
  const char* published;  // nullptr: no manifest on the server
  bool offered;           // the check succeeds and the download fails
  TFailureKind kind;      // what failed
  const char* subject;    // the end of the URL or file the failure names
  TExitCode code;         // what the run returns
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public WizardTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, InteractiveRunShowsTheNoticeAndTheFailurePage) {
  if (GetParam().published) Publish(GetParam().published);
  Install("[Version]\r\nVer=1.0\r\n");
  WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
  Wizard w({});
  w.Show();
  DialogAnswerer answers({DialogAnswerer::kEnter});
  w.PressEnter();
  if (GetParam().offered) {
    ASSERT_TRUE(w.WaitPage(2));
    w.PressEnter();
  }
  ASSERT_TRUE(w.WaitPage(3));
  // The notice, the heading and the page say what failed, naming the URL or
  // the file, in the user's language.
  const TFailure& failure = w.form.Session().LastFailure();
  EXPECT_EQ(failure.Kind, GetParam().kind) << FailureLogText(failure);
  EXPECT_TRUE(failure.Subject.ends_with(GetParam().subject)) << failure.Subject;
  const std::string message = FailureMessage(failure);
  EXPECT_NE(message.find(failure.Subject), std::string::npos) << message;
  EXPECT_EQ(answers.Seen, (std::vector<std::string>{message}));
  auto* result = w.Find<QLabel>("lblUpdateAfter");
  EXPECT_EQ(result->text().toStdString(), message);
  EXPECT_TRUE(ShowsRed(result));
  EXPECT_TRUE(result->wordWrap());
  EXPECT_GE(result->height(), result->heightForWidth(result->width()));  // the whole text shows
  EXPECT_EQ(w.Find<QLabel>("lbl8")->text().toStdString(), FailureHeading(failure));
  EXPECT_EQ(w.Next()->text(), Txt("Btn_Exit"));
  EXPECT_TRUE(w.Next()->isEnabled());
  EXPECT_FALSE(w.Cancel()->isEnabled());
  EXPECT_FALSE(w.CheckBoxShown());
  w.PressEnter();
  EXPECT_EQ(w.closed, 1);
  EXPECT_EQ(w.form.Session().ExitCode(), GetParam().code);
  if (GetParam().offered) {
    // The check took another release than the one staged: the staging
    // started over, and nothing waits any more.
    EXPECT_EQ(Options(app), "[Kivra]\r\nNeedUpdate=0\r\n");
  } else {
    EXPECT_EQ(Options(app), "[Kivra]\r\nNeedUpdate=1\r\n");  // unchanged, so the staging directory stays
    EXPECT_TRUE(fs::exists(app / "~Update"));
  }
}

TEST_P(FailureTest, QuietRunEndsWithoutADialog) {
  if (GetParam().published) Publish(GetParam().published);
  Install("[Version]\r\nVer=1.0\r\n");
  DialogAnswerer answers({});
  Wizard w({"/q"});
  EXPECT_FALSE(w.form.ShowMainForm());
  ASSERT_TRUE(WaitUntil([&] { return w.closed == 1; }));
  EXPECT_TRUE(answers.Seen.empty());
  EXPECT_FALSE(w.form.isVisible());
  EXPECT_FALSE(GetNeedUpdate());
  EXPECT_FALSE(fs::exists(app / "~Update"));  // NeedUpdate reads false at the close
  EXPECT_EQ(w.form.Session().LastFailure().Kind, GetParam().kind);
  EXPECT_EQ(w.form.Session().ExitCode(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, FailureTest,
    testing::Values(FailureCase{"ListedFileMissing", "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=missing.txt|1\r\n", true,
                                TFailureKind::NotFound, "/missing.txt", TExitCode::Server},
                    FailureCase{"ManifestMissing", nullptr, false, TFailureKind::NotFound, "/KivraUpdate.ini",
                                TExitCode::Server},
                    FailureCase{"PageThatIsNoManifest", "<html><body>login</body></html>\r\n", false,
                                TFailureKind::NotManifest, "KivraUpdate.ini", TExitCode::Server}),
    [](const auto& info) { return std::string(info.param.name); });

// The host application runs when the download is done: the user is asked to
// let it be ended.
struct HostRunningCase {
  const char* name;
  DialogAnswerer::TAnswer answer;
  bool installed;
};

void PrintTo(const HostRunningCase& c, std::ostream* os) { *os << c.name; }

class HostRunningTest : public WizardTest, public testing::WithParamInterface<HostRunningCase> {};

TEST_P(HostRunningTest, TheAnswerDecidesBetweenInstallingAndTheNextStart) {
  fs::copy_file("/bin/sleep", app / "Dorvane.exe", fs::copy_options::overwrite_existing);
  peers::ChildProcess host({app / "Dorvane.exe", "600"}, app / "host.log");
  ASSERT_TRUE(WaitUntil([] { return ProcessExists("Dorvane.exe"); }));
  Publish("[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\n");
  WriteFile(www / "update/a.txt", "new a");
  Install("[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\n");
  WriteFile(app / "a.txt", "old a");

  Wizard w({});
  w.Show();
  DialogAnswerer answers({GetParam().answer});
  w.PressEnter();
  ASSERT_TRUE(w.WaitPage(2));
  w.PressEnter();
  ASSERT_TRUE(w.WaitPage(3));
  EXPECT_EQ(answers.Seen, (std::vector<std::string>{GetLngText("ASK_UpdateFirstExitApp")}));
  if (GetParam().installed) {
    EXPECT_TRUE(WaitUntil([&] { return !host.Running(); }));
    EXPECT_EQ(w.Label("lblUpdateAfter"), Txt("UpdateFinishTip"));
    EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
    EXPECT_FALSE(GetNeedUpdate());
  } else {
    EXPECT_TRUE(host.Running());
    EXPECT_EQ(w.Label("lblUpdateAfter"), Txt("UpdateAtNextRun"));
    EXPECT_TRUE(ShowsRed(w.Find<QLabel>("lblUpdateAfter")));
    EXPECT_FALSE(w.CheckBoxShown());
    EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
    EXPECT_TRUE(GetNeedUpdate());
    w.PressEnter();  // Exit
    EXPECT_EQ(w.closed, 1);
    EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "new a");  // kept for the next start
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, HostRunningTest,
                         testing::Values(HostRunningCase{"EscIsNo", DialogAnswerer::kEscape, false},
                                         HostRunningCase{"EnterIsYes", DialogAnswerer::kEnter, true},
                                         HostRunningCase{"CloseBoxConsents", DialogAnswerer::kCloseBox, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WizardTest, CopyThatKeepsFailingLeavesTheOldReleaseWhole) {
  Publish("[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\nF2=b.txt|2\r\n");
  WriteFile(www / "update/a.txt", "new a");
  WriteFile(www / "update/b.txt", "new b");
  Install("[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\nF2=b.txt|1\r\n");
  const std::string oldManifest = ReadFile(app / "KivraUpdate.ini");
  WriteFile(app / "a.txt", "old a");
  WriteFile(app / "b.txt/in-the-way", "");  // a directory where b.txt must go

  Wizard w({});
  w.Show();
  DialogAnswerer answers({DialogAnswerer::kEscape});
  w.PressEnter();
  ASSERT_TRUE(w.WaitPage(2));
  w.PressEnter();
  ASSERT_TRUE(w.WaitPage(3));
  // Which file could not be written, and why.
  const TFailure& failure = w.form.Session().LastFailure();
  EXPECT_EQ(failure.Kind, TFailureKind::WriteFailed) << FailureLogText(failure);
  EXPECT_EQ(failure.Subject, app / "b.txt");
  EXPECT_EQ(answers.Seen, (std::vector<std::string>{GetLngText("ErrorAtUpdateFile") + "\n" + FailureMessage(failure)}));
  EXPECT_EQ(w.Label("lblUpdateAfter"), Q(FailureMessage(failure)));
  EXPECT_EQ(w.Label("lblFailureCause"), Txt("UpdateFailueTip"));
  EXPECT_EQ(w.Next()->text(), Txt("Btn_Exit"));
  EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
  EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), oldManifest);
  EXPECT_TRUE(Logged("更新文件时候出错，升级失败！"));
  EXPECT_FALSE(Logged("升级后运行程序："));
  EXPECT_FALSE(fs::exists(app / "Options.ini"));  // NeedUpdate not written
}

TEST_F(WizardTest, QuietRunDownloadsWithoutAWindowAndLeavesNeedUpdateSet) {
  Publish("[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\n");
  WriteFile(www / "update/a.txt", "new a");
  Install("[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\n");
  WriteFile(app / "a.txt", "old a");

  DialogAnswerer answers({});
  Wizard w({"/q"});
  EXPECT_FALSE(w.form.ShowMainForm());
  EXPECT_FALSE(w.form.Terminated());
  ASSERT_TRUE(WaitUntil([&] { return w.closed == 1; }));
  EXPECT_FALSE(w.form.isVisible());
  EXPECT_TRUE(answers.Seen.empty());
  EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "new a");
  EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
  EXPECT_TRUE(GetNeedUpdate());
  EXPECT_TRUE(Logged("升级文件下载完成！在主程序下次启动时更新软件版本"));
}

// Apply mode 0: the waiting release is installed without a window, and the
// host application is started.
TEST_F(WizardTest, ApplyModeZeroInstallsHiddenAndStartsTheHost) {
  struct Case {
    const char* value;
    std::vector<std::string> params;
  };
  const Case cases[] = {{"0", {"/s"}}, {"256", {"-S"}}, {"0", {"/q", "/s"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove(app / "host.txt");
    StageRelease(c.value);
    DialogAnswerer answers({});
    Wizard w(c.params);
    EXPECT_TRUE(w.form.Terminated());
    EXPECT_FALSE(w.form.ShowMainForm());
    EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
    EXPECT_NE(ReadFile(app / "KivraUpdate.ini").find("Ver=2.0.0.7"), std::string::npos);  // the staged manifest
    EXPECT_FALSE(GetNeedUpdate());
    EXPECT_FALSE(fs::exists(app / "~Update"));
    EXPECT_EQ(HostStart(), "old:-debug");
    EXPECT_TRUE(answers.Seen.empty());
  }
}

// With trusted keys, apply mode installs only a staged release whose staged
// signature is valid and whose version is not lower than the installed one.
// Any other is dropped in every mode, without a window, and the host starts.
TEST_F(WizardTest, ApplyModeWithTrustedKeysRefusesAnUnsignedOrOlderRelease) {
  const TSigningKeyPair key = GenerateSigningKeyPair();
  const TSigningKeyPair stranger = GenerateSigningKeyPair();
  enum TSig { kValid, kNone, kAltered, kByStranger };
  struct Case {
    const char* what;
    const char* version;
    const char* mode;
    TSig sig;
    std::string refusal;  // a log line of the refusal; "" when installed
  };
  const Case cases[] = {
      {"signed, newer", "2.0.0.7", "0", kValid, ""},
      {"signed, the installed version", "1.0", "0", kValid, ""},
      {"signed, older", "0.9", "0", kValid, "暂存的升级版本 0.9 低于本地版本 1.0，拒绝降级"},
      {"signed, older, asking the user", "0.9", "1", kValid, "暂存的升级版本 0.9 低于本地版本 1.0，拒绝降级"},
      {"no signature", "2.0.0.7", "1", kNone, "暂存的升级信息文件没有签名："},
      {"altered after signing", "2.0.0.7", "0", kAltered, "升级信息文件签名无效：不是受信任的密钥所签"},
      {"signed by an unknown key", "2.0.0.7", "2", kByStranger, "升级信息文件签名无效：不是受信任的密钥所签"},
  };
  WriteFile(app / "KivraUpdate.keys", key.PublicKey + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetDebugLogForTests();
    fs::remove(app / "host.txt");
    StageRelease(c.mode, c.version);
    const std::string installedManifest = ReadFile(app / "KivraUpdate.ini");
    const std::string staged = ReadFile(app / "~Update/KivraUpdate.ini");
    if (c.sig != kNone)
      WriteFile(app / "~Update/KivraUpdate.ini.sig",
                SignMessage(staged, (c.sig == kByStranger ? stranger : key).SecretKey) + "\n");
    if (c.sig == kAltered) WriteFile(app / "~Update/KivraUpdate.ini", staged + "F2=evil.sh|1\r\n");

    Wizard w({"/s"});
    EXPECT_TRUE(w.form.Terminated());
    EXPECT_EQ(HostStart(), "old:-debug");
    if (c.refusal.empty()) {
      EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
      EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), staged);
      continue;
    }
    EXPECT_FALSE(w.form.ShowMainForm());
    EXPECT_TRUE(Logged(c.refusal));
    EXPECT_TRUE(Logged("拒绝安装暂存的升级："));
    EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
    EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), installedManifest);
    EXPECT_FALSE(GetNeedUpdate());
    EXPECT_FALSE(fs::exists(app / "~Update"));
  }
}

TEST_F(WizardTest, ApplyModeZeroStartsTheHostAlsoWhenNothingWaits) {
  Install("[Version]\r\nVer=1.0\r\n");
  Wizard w({"/s"});
  EXPECT_TRUE(w.form.Terminated());
  EXPECT_TRUE(Logged("更新文件时候出错，升级失败！"));
  EXPECT_EQ(HostStart(), "old:-debug");
}

// Apply modes 1 and 2 show the waiting release and let the user install it.
TEST_F(WizardTest, ApplyModesThatAskShowTheReleaseAndInstallOnNext) {
  struct Case {
    const char* value;
    const char* tip;
  };
  // 257 is 1 modulo 256; a mode this program does not know is asked as the
  // optional update rather than left hidden.
  const Case cases[] = {
      {"1", "MustBeUpdate"}, {"2", "AskUserCanUpdate"}, {"257", "MustBeUpdate"}, {"3", "AskUserCanUpdate"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    StageRelease(c.value);
    Wizard w({"/q", "/s"});
    EXPECT_TRUE(w.form.ShowMainForm());
    EXPECT_FALSE(w.form.Terminated());
    w.Show();
    EXPECT_TRUE(WaitUntil([&] { return !w.form.QuietMode(); }));  // a shown window is never quiet
    EXPECT_EQ(w.Page(), 2);
    EXPECT_EQ(w.Label("lblT_Msg"), Txt(c.tip));
    EXPECT_EQ(w.Next()->text(), Txt("Btn_UpdateLocalFile"));
    EXPECT_TRUE(w.Cancel()->isEnabled());
    EXPECT_EQ(w.Find<QPlainTextEdit>("mmoUpdateDesc")->toPlainText(), QString::fromUtf8("第一行\nsecond"));
    w.PressEnter();
    EXPECT_EQ(w.Page(), 3);
    EXPECT_EQ(w.Label("lblUpdateAfter"), Txt("UpdateFinishTip"));
    EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
    EXPECT_FALSE(GetNeedUpdate());
    w.form.close();
    EXPECT_FALSE(fs::exists(app / "~Update"));
  }
}

TEST_F(WizardTest, ApplyModeOneCancelAndTheCloseBoxLeaveEverythingAsItWas) {
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    StageRelease(mode);
    Wizard w({"/s"});
    w.Show();
    if (std::string(mode) == "1")
      QTest::mouseClick(w.Cancel(), Qt::LeftButton);
    else
      w.form.close();  // the close box never runs Cancel
    EXPECT_EQ(w.closed, 1);
    EXPECT_EQ(Options(app), "[Kivra]\r\nNeedUpdate=1\r\n");
    EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
    EXPECT_TRUE(fs::exists(app / "~Update/a.txt"));
  }
}

TEST_F(WizardTest, DeclinedOptionalUpdateIsNotOfferedQuietlyButStillInteractively) {
  StageRelease("2", "2.0.0.7");
  {
    Wizard w({"/s"});
    w.Show();
    QTest::mouseClick(w.Cancel(), Qt::LeftButton);
    EXPECT_EQ(w.closed, 1);
  }
  EXPECT_FALSE(GetNeedUpdate());
  EXPECT_EQ(GetNoWarningVersion(), "2.0.0.7");
  EXPECT_EQ(HostStart(), "old:-debug");
  EXPECT_FALSE(fs::exists(app / "~Update"));
  EXPECT_EQ(ReadFile(app / "a.txt"), "old a");

  // The server offers that same version.
  Publish("[Version]\r\nVer=2.0.0.7\r\n[Files]\r\nF1=a.txt|2\r\n");
  WriteFile(www / "update/a.txt", "new a");
  {
    Wizard quiet({"/q"});
    ASSERT_TRUE(WaitUntil([&] { return quiet.closed == 1; }));
    EXPECT_TRUE(Logged("2.0.0.7 用户取消了升级到此版本！"));
    EXPECT_FALSE(GetNeedUpdate());
    EXPECT_FALSE(fs::exists(app / "~Update"));
  }
  Wizard w({});
  w.Show();
  w.PressEnter();
  ASSERT_TRUE(w.WaitPage(2));
  EXPECT_EQ(w.Label("lblT_Msg"), Txt("NeedUpdateTip"));
}

TEST_F(WizardTest, ProxyButtonOpensTheProxyDialogAndReturnsToWelcome) {
  Wizard w({});
  w.Show();
  DialogAnswerer answers({DialogAnswerer::kCloseBox});
  QTest::mouseClick(w.Find<QPushButton>("btnProxyOption"), Qt::LeftButton);
  EXPECT_EQ(answers.ClassNames, (std::vector<std::string>{"TProxyOptionForm"}));
  EXPECT_EQ(w.Page(), 0);
  EXPECT_TRUE(w.Next()->isEnabled());
  EXPECT_EQ(w.closed, 0);
}

// OK in the proxy dialog changes the session's settings in force: the check
// that follows goes through the proxy chosen there.
TEST_F(WizardTest, ProxyDialogOkSendsTheNextCheckThroughTheChosenProxy) {
  Install("[Version]\r\nVer=1.0\r\n");
  Publish("[Version]\r\nVer=1.0\r\n");
  peers::SquidProxy squid("alice", "wonder");
  Wizard w({});
  w.Show();
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<TProxyOptionForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->cbbProxyType->setCurrentIndex(1);
    dialog->cbbProxyType->activated(1);
    dialog->edtHost->setText(QStringLiteral("127.0.0.1"));
    dialog->edtPort->setText(QString::number(squid.OpenPort()));
    QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
  });
  QTest::mouseClick(w.Find<QPushButton>("btnProxyOption"), Qt::LeftButton);
  EXPECT_EQ(w.form.Session().Options().ProxyData, (TProxyData{"127.0.0.1", "", "", squid.OpenPort(), ptHttp, false}));
  w.PressEnter();
  ASSERT_TRUE(w.WaitPage(3));
  EXPECT_EQ(w.form.Session().State(), TSessionState::UpToDate);
  EXPECT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), nginx.BaseURL() + "update/KivraUpdate.ini")) << squid.Logs();
}

TEST_F(WizardTest, CancelOnWelcomeClosesAndDeletesAnEarlierStagingDirectory) {
  WriteFile(app / "~Update/old.txt", "x");
  Wizard w({});
  w.Show();
  QTest::mouseClick(w.Cancel(), Qt::LeftButton);
  EXPECT_EQ(w.closed, 1);
  EXPECT_FALSE(fs::exists(app / "~Update"));
  EXPECT_TRUE(Logged("删除临时文件夹！"));
}

TEST_F(WizardTest, DesignTextsComeFromTheLanguageFile) {
  WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=English\r\n");
  ResetMultipleLanguages();
  Wizard w({});
  EXPECT_EQ(w.form.windowTitle(), QStringLiteral("Dorvane - Online Update"));
  EXPECT_EQ(w.Label("lbl1"), QStringLiteral("Welcome to Online Update"));
}

}  // namespace
