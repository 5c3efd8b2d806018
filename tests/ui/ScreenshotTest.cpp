// Pictures of the dialogs in the ChineseGB language, for the documentation
// and for looking at: written under the build tree's screenshots/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "support/uMultipleLanguages.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/CustomDialogs.h"
#include "ui/QtGlue.h"
#include "ui/frmProxyOption.h"
#include "update/uLib.h"
#include "download/uLocalOptionMng.h"

namespace {

// Gives each test a copy of the language files with ChineseGB selected, and the real message
// dialogs in place of the current ones.
class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(KIVRA_SOURCE_DIR "/data/Languages", app / "Languages");
    testutil::WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=ChineseGB\r\n");
    // QPixmap::save does not create missing directories.
    QDir().mkpath(QStringLiteral(KIVRA_SCREENSHOT_DIR));
    ResetMsgDialogTables();
    // Keeps the previous dialogs, which TearDown puts back for later tests.
    saved = SetMessageDialogs({});
    InstallMessageDialogs();
  }
  void TearDown() override {
    SetMessageDialogs(saved);
    ResetMsgDialogTables();
  }
  static QString PathOf(const char* name) { return QStringLiteral(KIVRA_SCREENSHOT_DIR "/") + QLatin1String(name); }
  testutil::TempAppDir app;
  TMessageDialogs saved;
};

TEST_F(Screenshots, ProxyDialogAndConfirmation) {
  TLocalOptionsRec options;
  options.ProxyData = {"192.168.1.10", "alice", "secret", 3128, ptHttp, true};
  TProxyOptionForm proxy(nullptr, options);
  proxy.show();
  const QPixmap proxyPicture = proxy.grab();
  // A pixmap's size is in device pixels, so this holds at a display scale of 1.
  EXPECT_EQ(proxyPicture.size(), QSize(370, 243));
  EXPECT_TRUE(proxyPicture.save(PathOf("proxy-dialog-zh_CN.png")));

  QSize confirmSize;
  // ShowConfirm blocks until it is answered, so the picture is taken by a timer that fires inside
  // the dialog's own event loop.
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<TMsgForm*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    const QPixmap picture = d->grab();
    confirmSize = picture.size();
    EXPECT_TRUE(picture.save(PathOf("confirm-dialog-zh_CN.png")));
    // Escape ends the dialog, and ShowConfirm reports it as No.
    QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Escape);
  });
  EXPECT_EQ(ShowConfirm(GetLngText("ASK_UpdateFirstExitApp")), TConfirmAnswer::No);
  // Still empty if the timer never took its picture.
  EXPECT_FALSE(confirmSize.isEmpty());
}

}  // namespace
