// Every text of the dialogs fits its control in every shipped language, as
// rendered on a real X display (an Xvfb that this program starts on a free
// display number and stops by its process id), with the fonts the product
// relies on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <string>
#include <thread>

#include "base/Failure.h"
#include "download/uLocalOptionMng.h"
#include "peers/Peers.h"
#include "platform/Secrets.h"
#include "support/uMultipleLanguages.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/CustomDialogs.h"
#include "ui/QtGlue.h"
#include "ui/TextFit.h"
#include "support/uFailureText.h"
#include "ui/frmKivraUpdateMain.h"
#include "ui/frmProxyOption.h"
#include "ui/frmVxDbgLog.h"
#include "update/uLib.h"

namespace {

const char* const kLanguages[] = {"ChineseGB", "ChineseBig5", "English"};

// Checks `window`; with KIVRA_TEXTFIT_PICTURES naming a directory, also
// saves what it showed there, for a person to look at.
void CheckWindow(QWidget& window, const std::string& name, const char* language) {
  textfit::ExpectTextsFit(window, language);
  if (const char* dir = std::getenv("KIVRA_TEXTFIT_PICTURES"))
    window.grab().save(QString::fromStdString(std::string(dir) + "/" + name + "-" + language + ".png"));
}

// ---- the checker itself -----------------------------------------------------

// One window holding a control of each kind, each either roomy or too small
// in one way; the checker must name exactly the small ones.
TEST(TextFitChecker, NamesEachControlWhoseTextDoesNotFit) {
  QWidget window;
  window.setObjectName(QStringLiteral("Fixture"));
  window.resize(400, 300);
  window.setFont(DesignFont(12));
  const QString caption = QStringLiteral("Network Settings");
  const int captionWidth = window.fontMetrics().horizontalAdvance(caption);

  auto* panel = Named(new QFrame(&window), "panel");
  panel->setGeometry(0, 0, 400, 300);
  auto* roomyButton = Named(new QPushButton(caption, panel), "roomyButton");
  roomyButton->setGeometry(10, 10, captionWidth + 40, 25);
  auto* narrowButton = Named(new QPushButton(caption, panel), "narrowButton");
  narrowButton->setGeometry(10, 40, captionWidth - 10, 25);
  auto* narrowBox = Named(new QCheckBox(caption, panel), "narrowBox");
  narrowBox->setGeometry(10, 70, captionWidth, 17);  // the indicator takes room too
  auto* shortWrapped = Named(new QLabel(caption + u' ' + caption + u' ' + caption, panel), "shortWrapped");
  shortWrapped->setWordWrap(true);
  shortWrapped->setGeometry(10, 95, captionWidth + 4, window.fontMetrics().height());  // needs three lines
  auto* cutOff = Named(new QLabel(caption, panel), "cutOff");
  cutOff->setGeometry(400 - captionWidth / 2, 130, captionWidth + 4, 20);  // past the panel's right edge
  auto* edit = Named(new QLineEdit(panel), "edit");
  edit->setGeometry(120, 160, 100, 21);
  auto* overEdit = Named(new QLabel(caption, panel), "overEdit");
  overEdit->setGeometry(120 - captionWidth / 2, 160, captionWidth + 4, 21);
  auto* narrowList = Named(new QComboBox(panel), "narrowList");
  narrowList->addItems({QStringLiteral("x"), caption});
  narrowList->setGeometry(10, 200, captionWidth / 2, 21);
  auto* roomyLabel = Named(new QLabel(caption, panel), "roomyLabel");
  roomyLabel->setGeometry(10, 240, captionWidth + 4, 20);
  auto* hiddenLabel = Named(new QLabel(caption, panel), "hiddenLabel");
  hiddenLabel->setGeometry(10, 270, 5, 5);
  hiddenLabel->hide();
  window.show();

  std::vector<QString> named;
  for (const textfit::TMisfit& m : textfit::Misfits(window)) named.push_back(m.Control);
  const std::vector<QString> want = {QStringLiteral("panel/narrowButton"), QStringLiteral("panel/narrowBox"),
                                     QStringLiteral("panel/shortWrapped"), QStringLiteral("panel/cutOff"),
                                     QStringLiteral("panel/overEdit"),     QStringLiteral("panel/narrowList")};
  EXPECT_EQ(named, want) << textfit::Describe(window, "English", textfit::Misfits(window));
  // The report names the window, the control and the language.
  const std::string report = textfit::Describe(window, "English", textfit::Misfits(window));
  EXPECT_NE(report.find("Fixture / panel/narrowButton [English]: \"Network Settings\" needs"), std::string::npos)
      << report;
}

// ---- the program's dialogs ----------------------------------------------------

// An application directory with the shipped language files, in `language`.
class TextsFit : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs a real X display";
    platform::SetSecretKeyFileOverride(app / "user.key");
    std::filesystem::copy(KIVRA_SOURCE_DIR "/data/Languages", app / "Languages");
    testutil::WriteFile(app / "Apps.ini", std::string("[Application]\r\nLanguage=") + GetParam() + "\r\n");
    ResetMultipleLanguages();
    ResetMsgDialogTables();
    saved = SetMessageDialogs({});
    InstallMessageDialogs();
  }
  void TearDown() override {
    SetMessageDialogs(saved);
    ResetMsgDialogTables();
    platform::SetSecretKeyFileOverride("");
  }

  // Runs `show`, which opens a message dialog modally, and checks the dialog
  // while it is open; then closes it.
  void CheckMessageDialog(const std::string& what, const std::function<void()>& show) {
    bool seen = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<TMsgForm*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr) << what;
      seen = true;
      dialog->setObjectName(QString::fromStdString(what));
      CheckWindow(*dialog, what, GetParam());
      // The dialog grows with its text and is never wrapped: it must still
      // fit on the screen.
      EXPECT_LE(dialog->frameGeometry().width(), dialog->screen()->availableGeometry().width())
          << what << " [" << GetParam() << "]";
      dialog->done(2);
    });
    show();
    EXPECT_TRUE(seen) << what;
  }

  testutil::TempAppDir app;
  TMessageDialogs saved;
};

TEST_P(TextsFit, ProxyDialog) {
  // Every field enabled and the port marked: all texts and the tip show.
  TLocalOptionsRec options;
  options.ProxyData = {"proxy.example", "alice", "secret", 3128, ptHttp, true};
  TProxyOptionForm form(nullptr, options);
  form.show();
  CheckWindow(form, "proxy", GetParam());
  form.edtPort->setText(QStringLiteral("0"));
  form.btnOK->click();
  ASSERT_TRUE(form.PortMarked());
  CheckWindow(form, "proxy-port-marked", GetParam());
}

TEST_P(TextsFit, MessageDialogs) {
  CheckMessageDialog("confirmation", [] { (void)ShowConfirm(GetLngText("ASK_UpdateFirstExitApp")); });
  CheckMessageDialog("information", [] { ShowInfo(GetLngText("CloseAppError")); });
  // The offer of administrator rights for an installation this user may not
  // change, as the wizard asks it.
  CheckMessageDialog("elevation", [] {
    (void)ShowConfirm(FailureMessage({TFailureKind::NoPermission, "/opt/dorvane/", 13, "Permission denied"}) + "\n\n" +
                      GetLngText("AskElevation"));
  });
  // The proxy test's notice at its longest: both fetches failed with a cause.
  const TProxyTestResult site{false, {TFailureKind::ProxyLogin, "http://127.0.0.1:3128", 407, ""}};
  const TProxyTestResult server{
      false, {TFailureKind::NotFound, "http://127.0.0.1:8080/download/update/KivraUpdate.ini", 404, ""}};
  CheckMessageDialog("proxy test", [&] { ShowInfo(ProxyTestReport(site, server)); });
  CheckMessageDialog("error", [&] { MsgError("Cannot write " + (app / "Options.ini")); });
}

TEST_P(TextsFit, DebugLogWindow) {
  TVxDbgLogForm form;
  form.show();
  CheckWindow(form, "debug-log", GetParam());
}

// The wizard's network settings button and the line beside it, which make
// room for each other in every language.
TEST_P(TextsFit, WizardNetworkSettingsButton) {
  TKivraUpdateMainForm form({});
  form.show();
  std::vector<textfit::TMisfit> mine;
  for (const textfit::TMisfit& m : textfit::Misfits(form))
    if (m.Control.endsWith(QStringLiteral("btnProxyOption")) || m.Control.endsWith(QStringLiteral("lbl4")))
      mine.push_back(m);
  EXPECT_TRUE(mine.empty()) << textfit::Describe(form, GetParam(), mine);
  if (const char* dir = std::getenv("KIVRA_TEXTFIT_PICTURES"))
    form.grab().save(QString::fromStdString(std::string(dir) + "/wizard-" + GetParam() + ".png"));
}

// Every state of the wizard, as the session shows it, with the longest texts
// the program puts there: a failure naming a deep path wraps and must show
// whole, without running into the controls below it.
TEST_P(TextsFit, WizardPages) {
  TKivraUpdateMainForm form({});
  form.show();
  const std::string longPath = app / "plugins/some vendor/a rather long folder name/library-2.0.dll";
  const TFailure failure{TFailureKind::NoPermission, longPath, 13, "Permission denied"};
  const TFailure network{TFailureKind::ConnectionRefused,
                         "http://updates.example.com:8080/download/update/KivraUpdate.ini", 7, ""};
  auto view = [](TSessionState state) {
    TWizardView v;
    v.State = state;
    return v;
  };
  std::vector<std::pair<std::string, TWizardView>> pages;
  pages.emplace_back("welcome", view(TSessionState::Welcome));
  TWizardView checking = view(TSessionState::Checking);
  checking.CheckMsg = GetLngText("GettingUpdateInfo");
  checking.NextEnabled = false;
  pages.emplace_back("checking", checking);
  TWizardView offer = view(TSessionState::Offer);
  offer.StatusMsg = GetLngText("NeedUpdateTip");
  offer.NextCaption = GetLngText("Btn_Update");
  offer.Description = {"第一行", "a second line of the release notes"};
  pages.emplace_back("offer", offer);
  TWizardView downloading = offer;
  downloading.State = TSessionState::Downloading;
  downloading.StatusMsg = Format(GetLngText("DownloadingStrFmt").c_str(), "plugins\\library.dll");
  pages.emplace_back("downloading", downloading);
  for (const char* id : {"MustBeUpdate", "AskUserCanUpdate"}) {
    TWizardView local = view(TSessionState::LocalOffer);
    local.StatusMsg = GetLngText(id);
    local.NextCaption = GetLngText("Btn_UpdateLocalFile");
    pages.emplace_back(std::string("local offer ") + id, local);
  }
  TWizardView installed = view(TSessionState::Installed);
  installed.ResultText = GetLngText("UpdateFinishTip");
  installed.NextCaption = GetLngText("Btn_Finish");
  installed.CancelEnabled = false;
  pages.emplace_back("installed", installed);
  TWizardView upToDate = installed;
  upToDate.State = TSessionState::UpToDate;
  upToDate.ResultText = GetLngText("ThisIsLastVersion");
  upToDate.RunMainAppVisible = false;
  pages.emplace_back("up to date", upToDate);
  for (const auto& [name, f, detail] : {std::tuple{"install failure", failure, GetLngText("UpdateFailueTip")},
                                        std::tuple{"network failure", network, GetLngText("ErrorAtDownloadTip")}}) {
    TWizardView failed = view(TSessionState::Failure);
    failed.ResultText = FailureMessage(f);
    failed.ResultFailed = true;
    failed.ResultHeading = FailureHeading(f);
    failed.FailureDetail = detail;
    failed.NextCaption = GetLngText("Btn_Exit");
    failed.CancelEnabled = false;
    failed.RunMainAppVisible = false;
    pages.emplace_back(name, failed);
  }
  TWizardView nextRun = view(TSessionState::Failure);
  nextRun.ResultText = GetLngText("UpdateAtNextRun");
  nextRun.ResultFailed = true;
  nextRun.NextCaption = GetLngText("Btn_Exit");
  nextRun.RunMainAppVisible = false;
  pages.emplace_back("update at next run", nextRun);

  for (const auto& [name, v] : pages) {
    form.ViewChanged(v);
    QApplication::processEvents();
    form.setObjectName(QString::fromStdString("wizard " + name));
    CheckWindow(form, "wizard " + name, GetParam());
    if (const char* dir = std::getenv("KIVRA_TEXTFIT_PICTURES"))
      form.grab().save(QString::fromStdString(std::string(dir) + "/wizard-" + name + "-" + GetParam() + ".png"));
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, TextsFit, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// An X server of this test's own: Xvfb picks a free display number and
// writes it to its standard output, which goes to a log file here.
class XServer {
 public:
  XServer() {
    const std::string xvfb = peers::RequireProgram("Xvfb");
    FProcess = peers::ChildProcess({xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                                   FLog / "xvfb.log");
    for (int i = 0; i < 2000 && FDisplay.empty() && FProcess.Running(); ++i) {
      std::ifstream log(FLog / "xvfb.log");
      for (std::string line; std::getline(log, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) FDisplay = ":" + line;
      if (FDisplay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (FDisplay.empty()) throw std::runtime_error("Xvfb did not start: " + testutil::ReadFile(FLog / "xvfb.log"));
  }
  [[nodiscard]] const std::string& Display() const { return FDisplay; }

 private:
  testutil::TempDir FLog;
  peers::ChildProcess FProcess;
  std::string FDisplay;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  XServer x;
  setenv("DISPLAY", x.Display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  InstallSynchronizeHook();
  return RUN_ALL_TESTS();
}
