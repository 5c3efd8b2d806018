/*
 * Drives the proxy settings dialog with key presses, mouse clicks and direct calls, and checks its
 * layout, enabling rules, port check, storing and connection test. The fixture puts settings into
 * `options`, builds the dialog on that record and shows it, so a test can compare the record, and
 * where it matters Options.ini, with what was entered. Notices go to a recorder instead of the
 * screen; the test of a failed write instead answers a real modal message box from a timer. The
 * connection tests run local web and proxy servers, and compare the dialog's notice line by line
 * with texts looked up in the language in use.
 */
#include "ui/frmProxyOption.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/IniFiles.h"
#include "download/uLocalOptionMng.h"
#include "peers/Peers.h"
#include "platform/Secrets.h"
#include "support/uFailureText.h"
#include "support/uMultipleLanguages.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/CustomDialogs.h"
#include "ui/QtGlue.h"
#include "update/uLib.h"

namespace {

// The captions in these tests are UTF-8 literals with Chinese text, so they are decoded as UTF-8
// before being compared with what a widget returns.
QString Q(const char* s) { return QString::fromUtf8(s); }

// An application directory with the shipped language files, in ChineseGB;
// notices are recorded instead of shown, together with whether the test
// action was enabled again when they came. Passwords are sealed with a key of
// the test's own, not the user's key that every test run on the machine shares.
class ProxyDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSecretKeyFileOverride(app / "user.key");
    std::filesystem::copy(KIVRA_SOURCE_DIR "/data/Languages", app / "Languages");
    testutil::WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=ChineseGB\r\n");
    // The call hands back the handlers it replaces, which TearDown puts back. A question is
    // answered with Closed; a plain notice is recorded.
    saved = SetMessageDialogs({[](const std::string&) { return TConfirmAnswer::Closed; },
                               [this](const std::string& text) {
                                 notices.push_back(text);
                                 // Without a dialog this records false, so a notice that comes
                                 // before the first Open does not go through a null pointer.
                                 testEnabledAtNotice.push_back(form && form->actTestProxy->isEnabled());
                               }});
  }
  void TearDown() override {
    // The dialog goes first, while the recording handlers and the test's own key are still in
    // place.
    form.reset();
    SetMessageDialogs(saved);
    platform::SetSecretKeyFileOverride("");
  }
  // Opens a dialog on the given settings, replacing any earlier one. The new dialog is built
  // before the old one is destroyed, and a reference from an earlier Open dangles afterwards, so
  // loops take a fresh reference on each pass. Only ProxyData is overwritten; other options a test
  // has set before the call stay.
  TProxyOptionForm& Open(const TProxyData& settings) {
    options.ProxyData = settings;
    form = std::make_unique<TProxyOptionForm>(nullptr, options);
    form->show();
    return *form;
  }
  std::string OptionsIni() const { return testutil::ReadFile(app / "Options.ini"); }

  // Declared first, hence destroyed last, after the dialog and the options that work with this
  // directory.
  testutil::TempAppDir app;
  // The settings in force that the dialog shows and changes.
  TLocalOptionsRec options;
  TMessageDialogs saved;
  std::unique_ptr<TProxyOptionForm> form;
  std::vector<std::string> notices;
  // Parallel to `notices`: entry i tells the state of the test action when notice i came. Clear
  // both together, or the indexes no longer match.
  std::vector<bool> testEnabledAtNotice;
};

bool White(const QLineEdit* e) { return e->palette().color(QPalette::Base) == QColor(Qt::white); }
// Compares two roles of the widget's own palette, so the look of a disabled field is checked
// without fixing a colour value that depends on the style.
bool ButtonFace(const QLineEdit* e) {
  return e->palette().color(QPalette::Base) == e->palette().color(QPalette::Button);
}

TEST_F(ProxyDialog, ControlsAreThoseOfTheDesign) {
  TProxyOptionForm& f = Open({"", "", "", 0, ptHttp, false});
  EXPECT_EQ(f.size(), QSize(370, 243));
  EXPECT_EQ(f.windowTitle(), Q("代理设置"));
  struct Case {
    const char* name;
    const char* parent;
    QRect geometry;  // an empty size: not checked
    const char* caption;
  };
  const Case cases[] = {
      {"pnlTop", "ProxyOptionForm", {0, 0, 370, 201}, nullptr},
      {"lbl1", "pnlTop", {16, 24, 0, 0}, "类型："},
      {"cbbProxyType", "pnlTop", {16, 43, 121, 21}, nullptr},
      {"edtHost", "pnlTop", {152, 43, 121, 21}, nullptr},
      {"edtPort", "pnlTop", {295, 43, 58, 21}, nullptr},
      {"chkAuth", "pnlTop", {16, 88, 177, 17}, "代理服务器需要身份验证："},
      {"pnlAuth", "pnlTop", {16, 108, 347, 33}, nullptr},
      {"edtUserName", "pnlAuth", {56, 5, 105, 21}, nullptr},
      {"edtPassword", "pnlAuth", {232, 5, 105, 21}, nullptr},
      {"btnTestProxy", "pnlTop", {16, 160, 97, 25}, "测试连接"},
      {"pnlBottom", "ProxyOptionForm", {0, 201, 370, 42}, nullptr},
      {"btnOK", "pnlBottom", {172, 9, 83, 25}, "确定(&O)"},
      {"btnCancel", "pnlBottom", {269, 9, 84, 25}, "取消(&C)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The search goes through all levels of children, so finding a control says nothing about
    // where it sits; the parent check below settles that. The ASSERT ends the test before a
    // missing control is dereferenced.
    auto* w = f.findChild<QWidget*>(Q(c.name));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), Q(c.parent));
    // Positions are relative to the parent: btnOK at (172, 9) lies in pnlBottom, which starts at y
    // = 201, so it is at y = 210 in the dialog.
    EXPECT_EQ(w->pos(), c.geometry.topLeft());
    if (!c.geometry.size().isEmpty()) {
      EXPECT_EQ(w->size(), c.geometry.size());
    }
    if (c.caption) {
      if (auto* l = qobject_cast<QLabel*>(w)) {
        EXPECT_EQ(l->text(), Q(c.caption));
      } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        EXPECT_EQ(b->text(), Q(c.caption));
      }
    }
  }
  // Labels above the address and port, left of the credentials, nothing overlapping.
  EXPECT_EQ(f.edtHost->EditLabel().text(), Q("地址："));
  EXPECT_EQ(f.edtPort->EditLabel().text(), Q("端口："));
  EXPECT_EQ(f.edtUserName->EditLabel().text(), Q("用户名："));
  EXPECT_EQ(f.edtPassword->EditLabel().text(), Q("密码："));
  // QRect::bottom() and right() give the last row or column inside the rectangle, hence the + 1. A
  // label at y = 20 with height 20 has bottom 39, and 40 is the first free row, from which the
  // spacing counts.
  EXPECT_EQ(f.edtHost->EditLabel().geometry().bottom() + 1 + TLabeledEdit::LabelSpacing, f.edtHost->y());
  EXPECT_EQ(f.edtUserName->EditLabel().geometry().right() + 1 + TLabeledEdit::LabelSpacing, f.edtUserName->x());
  EXPECT_GE(f.edtUserName->EditLabel().x(), 0);
  EXPECT_FALSE(f.edtPassword->EditLabel().geometry().intersects(f.edtUserName->geometry()));
  for (QLabel* l : f.findChildren<QLabel*>())  // every caption fits its label
    EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
  EXPECT_GE(f.chkAuth->width(), f.chkAuth->sizeHint().width());
  EXPECT_EQ(f.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(f.cbbProxyType->isEditable(), false);
  // With no default button, Enter in an edit field presses nothing.
  // CancelCloseBoxAndEscapeStoreNothing depends on that when it types Return in the host field.
  for (auto* b : {f.btnOK, f.btnCancel, f.btnTestProxy}) EXPECT_FALSE(b->isDefault());
  // Enter presses the button that has the focus.
  f.btnCancel->setFocus();
  QTest::keyClick(f.btnCancel, Qt::Key_Return);
  EXPECT_EQ(f.result(), TBaseForm::mrCancel);
  EXPECT_FALSE(f.isVisible());
  f.show();

  // The tab order.
  std::vector<QString> order;
  QWidget* w = f.cbbProxyType;
  // Walks nine stops along the focus chain, passing over widgets that Tab does not reach, such as
  // the panels. The chain is a ring, so a control lost from it shows up as a wrong or repeated
  // name, not as a null pointer.
  for (int i = 0; i < 9; ++i, w = w->nextInFocusChain()) {
    while (!(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
    order.push_back(w->objectName());
  }
  EXPECT_EQ(order, (std::vector<QString>{Q("cbbProxyType"), Q("edtHost"), Q("edtPort"), Q("chkAuth"), Q("edtUserName"),
                                         Q("edtPassword"), Q("btnTestProxy"), Q("btnOK"), Q("btnCancel")}));
  // The items, from the language in use.
  ASSERT_EQ(f.cbbProxyType->count(), 4);
  // An item's index is also the number of the proxy kind: 0 is no proxy and 3 is SOCKS5.
  // Reordering the items would therefore change what gets stored.
  EXPECT_EQ(f.cbbProxyType->itemText(0).toStdString(), GetLngText("NotUseProxy"));
  EXPECT_EQ(f.cbbProxyType->itemText(3).toStdString(), GetLngText("Socks5Proxy"));
  // The port takes digits only.
  f.edtPort->clear();
  // Of the six keys only the digits get through: 8, 0 and 8 remain, in that order.
  QTest::keyClicks(f.edtPort, QStringLiteral("8a0-8 "));
  EXPECT_EQ(f.edtPort->text(), QStringLiteral("808"));
}

// Two independent rules are checked: the kind decides about host, port, check box and test button,
// while the check box alone decides about the credentials.
TEST_F(ProxyDialog, KindAndAuthenticationRules) {
  struct Case {
    uint8_t kind;
    bool auth;
    int selected;
    bool proxyFields;  // host, port, box, test
  };
  // Kinds 7 and 255 match no item, so the selection is -1, yet the proxy fields are enabled,
  // because only kind 0 disables them. The row {0, true} shows the credentials enabled although
  // the check box that governs them is disabled.
  const Case cases[] = {{0, false, 0, false}, {0, true, 0, false},  {1, false, 1, true},
                        {3, true, 3, true},   {7, false, -1, true}, {255, true, -1, true}};
  for (const Case& c : cases) {
    // The cast makes the trace print a number; a uint8_t would be written as a character.
    SCOPED_TRACE(int(c.kind));
    TProxyOptionForm& f = Open({"h", "u", "p", 8080, static_cast<TVxProxyType>(c.kind), c.auth});
    EXPECT_EQ(f.cbbProxyType->currentIndex(), c.selected);
    // The casts give the list one element type, the one White and ButtonFace take.
    for (QLineEdit* e : {static_cast<QLineEdit*>(f.edtHost), static_cast<QLineEdit*>(f.edtPort)}) {
      EXPECT_EQ(e->isEnabled(), c.proxyFields);
      EXPECT_TRUE(c.proxyFields ? White(e) : ButtonFace(e));
    }
    EXPECT_EQ(f.chkAuth->isEnabled(), c.proxyFields);
    EXPECT_EQ(f.actTestProxy->isEnabled(), c.proxyFields);
    EXPECT_EQ(f.btnTestProxy->isEnabled(), c.proxyFields);
    EXPECT_EQ(f.chkAuth->isChecked(), c.auth);
    for (QLineEdit* e : {static_cast<QLineEdit*>(f.edtUserName), static_cast<QLineEdit*>(f.edtPassword)}) {
      EXPECT_EQ(e->isEnabled(), c.auth);
      EXPECT_TRUE(c.auth ? White(e) : ButtonFace(e));
    }
  }

  // By the keyboard: choosing no proxy disables the proxy fields and leaves the credentials.
  TProxyOptionForm& f = Open({"h", "u", "p", 8080, ptHttp, true});
  f.cbbProxyType->setFocus();
  // Home goes to the first item, no proxy, and End further down to the last, SOCKS5. A change by
  // key also emits the combo box's activated signal, which a change by code does not.
  QTest::keyClick(f.cbbProxyType, Qt::Key_Home);
  EXPECT_EQ(f.cbbProxyType->currentIndex(), 0);
  EXPECT_FALSE(f.edtHost->isEnabled());
  EXPECT_TRUE(ButtonFace(f.edtPort));
  EXPECT_FALSE(f.chkAuth->isEnabled());
  EXPECT_FALSE(f.btnTestProxy->isEnabled());
  EXPECT_TRUE(f.edtUserName->isEnabled());
  QTest::keyClick(f.cbbProxyType, Qt::Key_End);
  EXPECT_TRUE(f.edtHost->isEnabled());
  EXPECT_TRUE(White(f.edtHost));
  f.chkAuth->setFocus();
  QTest::keyClick(f.chkAuth, Qt::Key_Space);
  EXPECT_FALSE(f.chkAuth->isChecked());
  EXPECT_FALSE(f.edtPassword->isEnabled());
  EXPECT_TRUE(ButtonFace(f.edtPassword));
  QTest::keyClick(f.chkAuth, Qt::Key_Space);
  EXPECT_TRUE(f.edtPassword->isEnabled());
  EXPECT_TRUE(White(f.edtUserName));
}

// Blanks around each text are dropped, blanks inside are kept: " se cret " is stored as "se cret".
TEST_F(ProxyDialog, OkStoresTrimmedSettingsInMemoryAndFile) {
  struct Case {
    const char* port;
    uint16_t stored;
  };
  // 1 and 65535 are the ends of the accepted range; the values just beyond them, 0 and 65536, are
  // refused in the port test further down.
  for (const Case& c : {Case{" 3128 ", 3128}, Case{"1", 1}, Case{"65535", 65535}}) {
    SCOPED_TRACE(c.port);
    TProxyOptionForm& f = Open({});
    f.cbbProxyType->setFocus();
    QTest::keyClick(f.cbbProxyType, Qt::Key_Down);  // HTTP proxy
    f.edtHost->setText(QStringLiteral("  proxy.example  "));
    // Text set by code can hold blanks that the field refuses from the keyboard, so OK itself has
    // to turn " 3128 " into 3128.
    f.edtPort->setText(Q(c.port));
    f.chkAuth->setChecked(true);
    f.edtUserName->setText(QStringLiteral(" bob "));
    f.edtPassword->setText(QStringLiteral(" se cret "));
    QTest::mouseClick(f.btnOK, Qt::LeftButton);
    EXPECT_EQ(f.result(), TBaseForm::mrOk);
    EXPECT_FALSE(f.isVisible());
    // The fields run host, user, password, port, kind, authentication; the braces passed to Open
    // follow the same order.
    const TProxyData want{"proxy.example", "bob", "se cret", c.stored, ptHttp, true};
    EXPECT_EQ(options.ProxyData, want);
    // A newly made manager knows nothing of this dialog, so equal settings there show that the
    // file holds them, including a password that can be read back.
    EXPECT_EQ(TLocalOptionsMng().Options().ProxyData, want);
  }
  // Without a proxy the port is not asked for: an empty one is stored as 1080.
  Open({"h", "", "", 0, ptDirect, false});
  // The same empty port keeps the dialog open when a proxy is chosen, as the port test below
  // shows.
  form->edtPort->setText(QString());
  form->btnOK->click();
  EXPECT_EQ(form->result(), TBaseForm::mrOk);
  EXPECT_EQ(options.ProxyData.Port, 1080);
  // A kind outside the four is stored as 255.
  Open({"h", "", "", 1, static_cast<TVxProxyType>(9), false});
  // No item is selected for such a kind, so the index is -1, which as an unsigned byte is 255.
  // Loaded again, 255 still selects no item.
  form->btnOK->click();
  EXPECT_EQ(options.ProxyData.ProxyType, 255);
  // The fallback is 0, so a missing entry could not pass for the stored 255.
  EXPECT_EQ(TIniFile(app / "Options.ini").ReadInteger("Proxy", "Type", 0), 255);
}

// True when the widget, as drawn, shows some pixels of about pure red.
bool ShowsRed(QWidget* w) {
  // grab() renders the widget into an image, so the mark is checked as it is painted and not just
  // as a flag or a palette entry.
  const QImage image = w->grab().toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The limits leave room for shades close to red: (220, 40, 40) counts, while a pale (255,
      // 128, 128) from a blended edge does not.
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) return true;
    }
  return false;
}

// A bad port must stop both OK and the connection test, leaving settings, file and notices
// untouched, and the mark must go as soon as the port is valid or no longer needed.
TEST_F(ProxyDialog, PortOutsideItsRangeIsMarkedAndNeitherSavedNorTested) {
  const TProxyData stored{"127.0.0.1", "", "", 8080, ptHttp, false};
  // Were a test to run, it would reach nothing beyond this machine.
  testutil::WriteFile(app / "KivraUpdate.ini", "[RemoteServer]\r\nRemoteURLPath=http://127.0.0.1:1/\r\n");
  // 0 and 65536 lie just outside the range. Cut to 16 bits, 65536 would become 0 and 99999 would
  // become 34463, a port that looks valid, so the check has to come before any narrowing.
  for (const char* port : {"", "0", "65536", "99999"}) {
    SCOPED_TRACE(port);
    TProxyOptionForm& f = Open(stored);
    f.SetProxyTestURL("http://127.0.0.1:1/");  // never fetched
    // Shows that the field has no red of its own; otherwise the check after OK would prove
    // nothing.
    EXPECT_FALSE(ShowsRed(f.edtPort));
    f.edtPort->setText(Q(port));
    QTest::mouseClick(f.btnOK, Qt::LeftButton);
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.PortMarked());
    EXPECT_TRUE(ShowsRed(f.edtPort));
    EXPECT_EQ(f.edtPort->toolTip().toStdString(), GetLngText("ProxyPortRange"));
    EXPECT_EQ(options.ProxyData, stored);
    EXPECT_FALSE(std::filesystem::exists(app / "Options.ini"));
    notices.clear();
    // A refused test gives no notice and leaves the action enabled, so the user can correct the
    // port and press the button again.
    QTest::mouseClick(f.btnTestProxy, Qt::LeftButton);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(f.actTestProxy->isEnabled());
    // A port of the range clears the mark at once; OK then saves and closes.
    f.edtPort->setText(QStringLiteral("3128"));
    EXPECT_FALSE(f.PortMarked());
    EXPECT_FALSE(ShowsRed(f.edtPort));
    EXPECT_TRUE(f.edtPort->toolTip().isEmpty());
    QTest::mouseClick(f.btnOK, Qt::LeftButton);
    EXPECT_EQ(f.result(), TBaseForm::mrOk);
    EXPECT_EQ(options.ProxyData.Port, 3128);
    // The OK above has written the file; it must be gone before the next port, whose check expects
    // that none exists.
    std::filesystem::remove(app / "Options.ini");
  }
  // Choosing no proxy disables the port, and with it the mark.
  TProxyOptionForm& f = Open(stored);
  f.edtPort->setText(QStringLiteral("0"));
  f.btnOK->click();
  ASSERT_TRUE(f.PortMarked());
  f.cbbProxyType->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, which Qt keeps for choices made by the user, so the
  // test emits it to make the dialog react as it would to a click.
  f.cbbProxyType->activated(0);
  EXPECT_FALSE(f.PortMarked());
  EXPECT_FALSE(ShowsRed(f.edtPort));
}

TEST_F(ProxyDialog, CancelCloseBoxAndEscapeStoreNothing) {
  const TProxyData stored{"h", "u", "p", 8080, ptSocket5, true};
  // The passes use the Cancel button, the window's close request and the Escape key, in that
  // order. Each must end exec() with mrCancel and drop the edits made before it.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    TProxyOptionForm& f = Open(stored);
    f.edtHost->setText(QStringLiteral("other"));
    f.chkAuth->setChecked(false);
    int result = -1;
    // exec() blocks in its own event loop, so the actions are queued first and run inside it. With
    // the dialog as context, they are dropped if it is destroyed before they run.
    QTimer::singleShot(0, &f, [&f, way] {
      QTest::keyClick(f.edtHost, Qt::Key_Return);  // no default button
      EXPECT_TRUE(f.isVisible());
      if (way == 0)
        QTest::mouseClick(f.btnCancel, Qt::LeftButton);
      else if (way == 1)
        f.windowHandle()->close();
      else
        QTest::keyClick(f.edtHost, Qt::Key_Escape);
    });
    result = f.exec();
    EXPECT_EQ(result, TBaseForm::mrCancel);
    EXPECT_EQ(options.ProxyData, stored);
    EXPECT_FALSE(std::filesystem::exists(app / "Options.ini"));
  }
}

TEST_F(ProxyDialog, ShowsTheSettingsInForceNotTheFile) {
  // The file names another host and kind, so a dialog that read it when opening would show
  // "fromfile".
  testutil::WriteFile(app / "Options.ini", "[Proxy]\r\nHost=fromfile\r\nType=1\r\n");
  TProxyOptionForm& f = Open({"inmemory", "", "", 81, ptHttp, false});
  EXPECT_EQ(f.edtHost->text(), QStringLiteral("inmemory"));
  EXPECT_EQ(f.edtPort->text(), QStringLiteral("81"));
}

TEST_F(ProxyDialog, OkThatCannotWriteShowsTheErrorAndStaysOpen) {
  // A directory of that name cannot be opened for writing as a file, so saving fails whatever
  // rights the test runs with.
  std::filesystem::create_directories(app / "Options.ini");  // where the file should be
  TProxyOptionForm& f = Open({});
  f.edtHost->setText(QStringLiteral("new"));
  QString shown, title, button;
  // The error box is modal and holds up the click on OK, so its answer must be queued beforehand.
  // An ASSERT in here leaves only this lambda; the texts then stay empty and the checks after the
  // click fail too.
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<TMsgForm*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    shown = d->Message->text();
    title = d->windowTitle();
    ASSERT_EQ(d->Buttons().size(), 1u);
    button = d->Buttons()[0]->text();
    QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Return);
  });
  f.btnOK->click();
  EXPECT_TRUE(shown.contains(QStringLiteral("Options.ini"))) << shown.toStdString();
  // Titled with the product's name in the language in use, with a captioned button.
  EXPECT_EQ(title, Q("Dorvane-在线升级"));
  EXPECT_EQ(button.toStdString(), GetLngText("BCOK"));
  EXPECT_TRUE(f.isVisible());
  // The new settings are in force in memory although the file could not be written; only the
  // closing of the dialog is held back.
  EXPECT_EQ(options.ProxyData.Host, "new");
}

// The lines of a proxy test's notice that the dialog composes, in order: the
// failure texts under a failed fetch are left out (their kind comes from the
// downloader), but at most one may follow each failed fetch.
std::vector<std::string> NoticeLines(const std::string& notice) {
  // Looked up at each call, so the set follows the language in use at that moment.
  const std::set<std::string> known = {GetLngText("ConnectProxySuccess"),    GetLngText("ConnectProxyFailue"),
                                       GetLngText("ProxyTestSiteReached"),   GetLngText("ProxyTestSiteFailed"),
                                       GetLngText("ProxyTestServerReached"), GetLngText("ProxyTestServerFailed")};
  std::vector<std::string> lines;
  std::istringstream in(notice);
  // True only directly after a line telling of a failed fetch. For success, site failed, a cause,
  // server reached, the cause is dropped and three lines come back. A second line of cause, or one
  // after a success, fails the test, so a failure text has to fit on one line.
  bool causeAllowed = false;
  for (std::string line; std::getline(in, line);) {
    if (known.count(line)) {
      lines.push_back(line);
      causeAllowed = line == GetLngText("ProxyTestSiteFailed") || line == GetLngText("ProxyTestServerFailed");
    } else {
      EXPECT_TRUE(causeAllowed) << "unexpected line: " << line;
      causeAllowed = false;
    }
  }
  return lines;
}

std::vector<std::string> Lines(std::initializer_list<const char*> ids) {
  std::vector<std::string> lines;
  for (const char* id : ids) lines.push_back(GetLngText(id));
  return lines;
}

// The installed manifest names `base` as the update server for every proxy
// kind, and the server holds a manifest there.
void ServeManifest(const testutil::TempAppDir& app, const testutil::TempDir& www, const std::string& base) {
  testutil::WriteFile(www / "update/KivraUpdate.ini", "[Version]\r\nVer=1.0.0.0\r\n");
  testutil::WriteFile(app / "KivraUpdate.ini",
                      "[RemoteServer]\r\nRemoteURLPath=" + base + "update/\r\nRemoteIPPath=" + base + "update/\r\n");
}

TEST_F(ProxyDialog, ProxyTestReachesThePublicPageAndTheUpdateServer) {
  testutil::TempDir www;
  testutil::WriteFile(www / "hello.txt", "hello");
  peers::NginxServer nginx(www.Path());
  ServeManifest(app, www, nginx.BaseURL());
  peers::SquidProxy squid("alice", "wonder");
  // Nothing listens on this port. It serves twice: as a public page that cannot be reached and as
  // a proxy that is not there.
  const uint16_t closed = peers::FreePort();
  // The account exists before the SOCKS proxy starts, and the "socks5 login" case signs in with
  // it.
  peers::EnsureSystemUser(peers::SocksAccountUser, peers::SocksAccountPassword);
  peers::DanteProxy dante(true);

  const auto both = Lines({"ConnectProxySuccess", "ProxyTestSiteReached", "ProxyTestServerReached"});
  // The first line is a verdict on both fetches together: one that succeeds is enough for success,
  // as the "public page unreachable" case shows, and failure is told only when neither does.
  const auto neither = Lines({"ConnectProxyFailue", "ProxyTestSiteFailed", "ProxyTestServerFailed"});
  struct Case {
    const char* name;
    // Used as the index in the combo box: 1 is HTTP, 2 SOCKS4, 3 SOCKS5. SOCKS4 has no password,
    // so the SOCKS proxy, which wants a login, refuses it.
    int kind;
    std::string host, port;
    bool auth;
    std::string user, password;
    std::string publicPage;
    std::vector<std::string> lines;
  };
  const std::string sq = std::to_string(squid.AuthPort()), dp = std::to_string(dante.Port());
  const std::string page = nginx.BaseURL() + "hello.txt";
  // A label longer than the 63 bytes DNS allows: the resolver refuses the
  // name itself, so no query leaves the machine and no name server's answer
  // or delay decides the outcome.
  const std::string unknownHost = std::string(64, 'x') + ".invalid";
  const Case cases[] = {
      {"login", 1, " 127.0.0.1 ", sq, true, " alice ", " wonder ", page, both},
      // An intranet: the public page is out of reach, the update server is not.
      {"public page unreachable", 1, "127.0.0.1", sq, true, "alice", "wonder",
       "http://127.0.0.1:" + std::to_string(closed) + "/",
       Lines({"ConnectProxySuccess", "ProxyTestSiteFailed", "ProxyTestServerReached"})},
      {"no login", 1, "127.0.0.1", sq, false, "", "", page, neither},
      {"wrong password", 1, "127.0.0.1", sq, true, "alice", "nope", page, neither},
      {"nothing listens", 1, "127.0.0.1", std::to_string(closed), false, "", "", page, neither},
      {"no host", 1, "  ", sq, false, "", "", page, neither},
      {"unknown host", 1, unknownHost, sq, false, "", "", page, neither},
      {"socks5 without login", 3, "127.0.0.1", dp, false, "", "", page, neither},
      {"socks4 refused", 2, "127.0.0.1", dp, false, "", "", page, neither},
      {"socks5 login", 3, "127.0.0.1", dp, true, peers::SocksAccountUser, peers::SocksAccountPassword, page, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProxyOptionForm& f = Open({});
    f.SetProxyTestURL(c.publicPage);
    f.cbbProxyType->setCurrentIndex(c.kind);
    // An empty dialog starts without a proxy and with its test button disabled. Without this
    // signal the button would stay so, and the click below would do nothing.
    f.cbbProxyType->activated(c.kind);
    f.edtHost->setText(QString::fromStdString(c.host));
    f.edtPort->setText(QString::fromStdString(c.port));
    f.chkAuth->setChecked(c.auth);
    f.edtUserName->setText(QString::fromStdString(c.user));
    f.edtPassword->setText(QString::fromStdString(c.password));
    notices.clear();
    testEnabledAtNotice.clear();
    QTest::mouseClick(f.btnTestProxy, Qt::LeftButton);
    // Checked right after the click with no wait, so the click must not return before both fetches
    // are over and the notice has been given.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(NoticeLines(notices[0]), c.lines) << notices[0];
    // The action has to be enabled again before the notice comes, not after the user has closed
    // it.
    EXPECT_EQ(testEnabledAtNotice, std::vector<bool>{true});
    EXPECT_TRUE(f.isVisible());
  }
  // The manifest came through the proxy, from where the installed manifest says.
  EXPECT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), nginx.BaseURL() + "update/KivraUpdate.ini")) << squid.Logs();
  EXPECT_FALSE(std::filesystem::exists(app / "Options.ini"));  // a test saves nothing
  // Open({}) left empty settings in force, and the values typed for the test must not have got
  // into them.
  EXPECT_EQ(options.ProxyData, TProxyData{});
}

TEST_F(ProxyDialog, ProxyTestWithoutTheManifestOnTheServerTellsTheServerApart) {
  testutil::TempDir www;
  testutil::WriteFile(www / "hello.txt", "hello");
  peers::NginxServer nginx(www.Path());
  // The server runs but has nothing under gone/, so the manifest fetch fails while hello.txt from
  // the same server arrives. One success is enough for the verdict on the proxy.
  testutil::WriteFile(app / "KivraUpdate.ini", "[RemoteServer]\r\nRemoteURLPath=" + nginx.BaseURL() + "gone/\r\n");
  peers::SquidProxy squid("alice", "wonder");
  // Opened with an HTTP proxy already set, the dialog has its test button enabled from the start,
  // so no choice in the combo box is needed. This port of the proxy asks for no login.
  TProxyOptionForm& f = Open({"127.0.0.1", "", "", squid.OpenPort(), ptHttp, false});
  f.SetProxyTestURL(nginx.BaseURL() + "hello.txt");
  QTest::mouseClick(f.btnTestProxy, Qt::LeftButton);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(NoticeLines(notices[0]), Lines({"ConnectProxySuccess", "ProxyTestSiteReached", "ProxyTestServerFailed"}))
      << notices[0];
}

TEST_F(ProxyDialog, ProxyTestOfAnHttpsServerTrustsTheExtraCAInForce) {
  testutil::TempDir www, pki;
  testutil::WriteFile(www / "hello.txt", "hello");
  const peers::TestCA ca(pki.Path(), "ca");
  peers::NginxServer nginx(www.Path(), "", ca.Issue("server"));
  ServeManifest(app, www, nginx.BaseURL());
  peers::SquidProxy squid("alice", "wonder");
  // The proxy works in both passes and only the trust in the server's certificate differs. Without
  // the CA both fetches fail, and the verdict is then failure although the proxy itself can be
  // reached.
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    // Set outside ProxyData, so the Open that follows leaves it in place and the dialog's test can
    // use it.
    options.ExtraCAFile = trusted ? ca.CertFile() : "";
    TProxyOptionForm& f = Open({});
    f.SetProxyTestURL(nginx.BaseURL() + "hello.txt");
    f.cbbProxyType->setCurrentIndex(1);
    f.cbbProxyType->activated(1);
    f.edtHost->setText(QStringLiteral("127.0.0.1"));
    f.edtPort->setText(QString::number(squid.OpenPort()));
    notices.clear();
    QTest::mouseClick(f.btnTestProxy, Qt::LeftButton);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(NoticeLines(notices[0]),
              trusted ? Lines({"ConnectProxySuccess", "ProxyTestSiteReached", "ProxyTestServerReached"})
                      : Lines({"ConnectProxyFailue", "ProxyTestSiteFailed", "ProxyTestServerFailed"}))
        << notices[0];
  }
}

// The notice in each language: a failure of a known kind is told by its
// message, which names the URL it concerns; one of no known kind adds nothing.
TEST_F(ProxyDialog, ProxyTestReportTellsEachFetchApart) {
  const TFailure login{TFailureKind::ProxyLogin, "http://127.0.0.1:3128", 407, "HTTP/1.1 407"};
  const TFailure missing{TFailureKind::NotFound, "http://127.0.0.1:8080/update/KivraUpdate.ini", 404, ""};
  for (const char* language : {"ChineseGB", "ChineseBig5", "English"}) {
    SCOPED_TRACE(language);
    testutil::WriteFile(app / "Apps.ini", std::string("[Application]\r\nLanguage=") + language + "\r\n");
    // Makes the lookups below use the language just written to Apps.ini instead of the one loaded
    // before.
    ResetMultipleLanguages();
    const auto text = [](const char* id) { return GetLngText(id); };
    struct Case {
      TProxyTestResult site, server;
      std::string want;
    };
    // The cases are both reached, both failed with a known cause, and a site failure without one.
    // The last yields three lines, since an empty failure adds no text of its own.
    const Case cases[] = {
        {{true, {}},
         {true, {}},
         text("ConnectProxySuccess") + "\n" + text("ProxyTestSiteReached") + "\n" + text("ProxyTestServerReached")},
        {{false, login},
         {false, missing},
         text("ConnectProxyFailue") + "\n" + text("ProxyTestSiteFailed") + "\n" + FailureMessage(login) + "\n" +
             text("ProxyTestServerFailed") + "\n" + FailureMessage(missing)},
        {{false, {}},
         {true, {}},
         text("ConnectProxySuccess") + "\n" + text("ProxyTestSiteFailed") + "\n" + text("ProxyTestServerReached")},
    };
    for (const Case& c : cases) EXPECT_EQ(ProxyTestReport(c.site, c.server), c.want);
    const std::string both = ProxyTestReport({false, login}, {false, missing});
    // The expected texts above are built with FailureMessage itself and would match even if it
    // left out the URL, so the URLs are looked for separately: the proxy's for the login, the
    // manifest's for the missing file.
    EXPECT_NE(both.find("http://127.0.0.1:3128"), std::string::npos) << both;
    EXPECT_NE(both.find("http://127.0.0.1:8080/update/KivraUpdate.ini"), std::string::npos) << both;
  }
}

}  // namespace
