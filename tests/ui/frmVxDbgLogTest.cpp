/*
 * Tests a log window through its widgets and actions, with the files it leaves on disk as the
 * evidence. A fixture builds the window in a temporary directory and hands it hooks in place of
 * the layout store and the dialogs, so a test sets the answers first, triggers an action and then
 * reads the recorded requests, the memo or the files. Settings files must be written before the
 * window is created, because creation is when they are read. Log lines enter through DebugLog,
 * from the main thread or from workers served by a Qt event loop. The last test needs no window
 * and checks the file name helpers directly.
 */
#include "ui/frmVxDbgLog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/IniFiles.h"
#include "base/Thread.h"
#include "platform/SystemInfo.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/CustomDialogs.h"
#include "ui/QtGlue.h"
#include "ui/QtPropertyModel.h"

namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }

// These strings serve both as property names of the form model and as keys in layout.ini, so
// loading and saving stay in step.
const char* const kEdges[] = {"Left", "Top", "Width", "Height"};

// A temporary application directory; the windows it creates keep their
// layout in a small profile file of the test (the form-layout store's part),
// and their save and font dialogs answer what the test says, recording what
// they were asked and whether the window was on top meanwhile.
class LogWindow : public ::testing::Test {
 protected:
  // The window's hooks hold a pointer to the fixture, and several fields they write are declared
  // after form and would be destroyed before it. Resetting here ends the window while those fields
  // still exist.
  void TearDown() override { form.reset(); }

  // May be called several times in a test to imitate a program restart. Each call destroys the
  // previous window, so references from earlier calls are dead afterwards.
  TVxDbgLogForm& Create() {
    // The old window must go first: the assignment below would otherwise build the new one while
    // the old one still lived.
    form.reset();
    const std::string layoutFile = app / "layout.ini";
    // The path is captured by value because the hooks outlive this function.
    TFormLayoutHooks layout{[layoutFile](TFormModel& f) {
                              TIniFile ini(layoutFile);
                              // Only keys that are present are applied, so without layout.ini the
                              // designed geometry stays.
                              for (const char* edge : kEdges)
                                if (ini.ValueExists("VxDbgLogForm", edge))
                                  f.SetPropValue(edge, int64_t{ini.ReadInteger("VxDbgLogForm", edge, 0)});
                            },
                            [this, layoutFile](TFormModel& f) {
                              ++layoutSaves;
                              TIniFile ini(layoutFile);
                              // std::get throws if a property holds anything but int64_t, so a
                              // changed property type would show up here.
                              for (const char* edge : kEdges)
                                ini.WriteInteger("VxDbgLogForm", edge,
                                                 static_cast<int32_t>(std::get<int64_t>(f.GetPropValue(edge))));
                            }};
    // The dialog hooks read answer and chosenFont when they are called, so a test may set them
    // after Create.
    TVxDbgLogDialogs dialogs{[this](QWidget& owner, const TSaveDialogRequest& request) {
                               saveRequests.push_back(request);
                               onTopDuringDialog.push_back(owner.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
                               return answer;
                             },
                             [this](QWidget&, const QFont&) { return chosenFont; }};
    form = std::make_unique<TVxDbgLogForm>(std::move(layout), std::move(dialogs));
    // A fixed clock text makes line prefixes predictable: DebugLog("one") is shown as "[T] one".
    // It has to be set before the first line is logged.
    form->LineStore().Now = [] { return std::string("T"); };
    return *form;
  }

  // Counts rows of text, not log entries: an entry containing a newline yields two. An empty memo
  // gives no lines, which needs the check below because splitting an empty string yields one empty
  // piece.
  static std::vector<std::string> MemoLines(const TVxDbgLogForm& f) {
    std::vector<std::string> lines;
    const QString text = f.mmoLog->toPlainText();
    if (!text.isEmpty())
      for (const QString& l : text.split(QLatin1Char('\n'))) lines.push_back(l.toStdString());
    return lines;
  }
  static bool OnTop(const TVxDbgLogForm& f) { return f.windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

  testutil::TempAppDir app;
  std::unique_ptr<TVxDbgLogForm> form;
  int layoutSaves = 0;
  // Three cases matter: nullopt is a cancelled dialog, a null string is a dialog closed without a
  // name, and other text is the chosen path.
  std::optional<QString> answer;
  // Empty means that the font dialog was cancelled.
  std::optional<QFont> chosenFont;
  std::vector<TSaveDialogRequest> saveRequests;
  std::vector<bool> onTopDuringDialog;
};

TEST_F(LogWindow, DesignAndDefaultsWithoutSettingsFile) {
  TVxDbgLogForm& f = Create();
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(f.objectName(), Q("VxDbgLogForm"));
  EXPECT_EQ(f.windowTitle(), Q("运行日志"));
  EXPECT_EQ(f.size(), QSize(620, 330));
  EXPECT_TRUE(f.windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(f.mmoLog->isReadOnly());
  EXPECT_EQ(f.mmoLog->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(f.mmoLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(f.mmoLog->font().family(), DesignFont(12).family());
  EXPECT_EQ(f.mmoLog->font().pixelSize(), 12);
  EXPECT_TRUE(f.Config().AutoScroll);
  EXPECT_TRUE(f.Config().OnTop);
  EXPECT_TRUE(OnTop(f));
  EXPECT_FALSE(std::filesystem::exists(app / "VxDbgLog.ini"));  // reading creates nothing

  struct Action {
    const char* name;
    const char* caption;
    bool checkable;
  };
  const Action actions[] = {{"actAutoScroll", "自动滚屏", true},
                            {"actClear", "清空日志", false},
                            {"actSaveToFile", "保存日志", false},
                            {"actSetFont", "字体设置", false},
                            {"actOnTop", "置顶显示", true}};
  auto* list = f.findChild<QObject*>(Q("actlst1"));
  ASSERT_NE(list, nullptr);
  for (const Action& a : actions) {
    SCOPED_TRACE(a.name);
    auto* action = list->findChild<QAction*>(Q(a.name));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), Q(a.caption));
    EXPECT_EQ(action->isCheckable(), a.checkable);
    // Both checkable actions start checked, so one column of the table serves for both
    // expectations.
    EXPECT_EQ(action->isChecked(), a.checkable);
  }
  // The menu: N6 N3 - N1 N5, each showing its action; auto scroll has no item.
  auto* menu = f.findChild<QMenu*>(Q("pm1"));
  ASSERT_NE(menu, nullptr);
  QStringList names, captions;
  for (QAction* item : menu->actions()) {
    names << item->objectName();
    captions << (item->isSeparator() ? QStringLiteral("-") : item->text());
  }
  EXPECT_EQ(names, (QStringList{Q("N6"), Q("N3"), Q("N4"), Q("N1"), Q("N5")}));
  EXPECT_EQ(captions, (QStringList{Q("置顶显示"), Q("字体设置"), Q("-"), Q("清空日志"), Q("保存日志")}));
  EXPECT_TRUE(f.N6->isCheckable());
  EXPECT_TRUE(f.N6->isChecked());
  EXPECT_EQ(f.mmoLog->contextMenuPolicy(), Qt::CustomContextMenu);
  f.show();
  EXPECT_EQ(f.mmoLog->geometry(), f.rect());
  // The layout store never writes menu items or actions.
  for (auto* c : f.FormModel().Components())
    if (c->Name() == "N6" || c->Name() == "N4") {
      EXPECT_EQ(c->ClassName(), "TMenuItem");
    }
}

TEST_F(LogWindow, FontKeysOfTheSettingsFile) {
  struct Case {
    const char* font;  // lines of section [Font]
    int pointSize;     // 0: the designed 12 pixels stay
    bool bold, italic, underline, strikeOut;
    QColor color;  // invalid: the palette's own text colour
  };
  // Text colour of the default palette, expected wherever the settings give no colour of their
  // own.
  const QColor system = QPalette().color(QPalette::Text);
  // Size accepts decimal and hexadecimal, so 0x10 gives 16, while text that is no number leaves
  // the design value. Style is a set of bits: 3 is bold plus italic, 12 is underline plus
  // strike-out. Color keeps red in the lowest byte, so 255 is pure red and 16711680, which is 255
  // * 65536, is pure blue.
  const Case cases[] = {
      {"Size =14\r\n", 14, false, false, false, false, {}},
      {"Size=0x10\r\n", 16, false, false, false, false, {}},
      {"Size =fourteen\r\nStyle =x\r\n", 0, false, false, false, false, {}},
      {"Style =3\r\n", 0, true, true, false, false, {}},
      {"Style =12\r\n", 0, false, false, true, true, {}},
      {"Color =255\r\n", 0, false, false, false, false, QColor(255, 0, 0)},
      {"Color =16711680\r\n", 0, false, false, false, false, QColor(0, 0, 255)},
      {"Color =-16777208\r\n", 0, false, false, false, false, system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font);
    // Each round replaces the whole file, so no key of the previous case survives into the next.
    testutil::WriteFile(app / "VxDbgLog.ini", std::string("[Font]\r\n") + c.font);
    const QFont font = Create().mmoLog->font();
    // A QFont holds either a point size or a pixel size and reports -1 for the other, so only the
    // one in force can be compared.
    if (c.pointSize) {
      EXPECT_EQ(font.pointSize(), c.pointSize);
    } else {
      EXPECT_EQ(font.pixelSize(), 12);
    }
    EXPECT_EQ(font.bold(), c.bold);
    EXPECT_EQ(font.italic(), c.italic);
    EXPECT_EQ(font.underline(), c.underline);
    EXPECT_EQ(font.strikeOut(), c.strikeOut);
    EXPECT_EQ(form->mmoLog->palette().color(QPalette::Text), c.color.isValid() ? c.color : system);
  }
}

TEST_F(LogWindow, SettingsAndLayoutComeBackAfterCloseAndNewCreation) {
  // The space before "=" and the CharSet key, which the window is not asked to change, are there
  // to show that the later save leaves existing text alone.
  testutil::WriteFile(app / "VxDbgLog.ini", "[Font]\r\nCharSet =134\r\nColor =255\r\n");
  TVxDbgLogForm& f = Create();
  f.show();
  EXPECT_TRUE(f.isVisible());
  f.setGeometry(40, 50, 700, 420);
  // Taken after the move, with the frame included, to compare with the second window's position.
  const QRect placed = f.frameGeometry();
  QFont chosen = DesignFont(12);
  // Setting a point size replaces the pixel size of the design font.
  chosen.setPointSize(14);
  chosen.setBold(true);
  chosenFont = chosen;
  f.N3->trigger();             // font settings, through its menu item
  f.N6->trigger();             // stay on top off
  f.actAutoScroll->trigger();  // auto scroll off
  EXPECT_FALSE(f.Config().OnTop);
  EXPECT_FALSE(f.Config().AutoScroll);
  EXPECT_FALSE(OnTop(f));
  EXPECT_FALSE(f.N6->isChecked());
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(testutil::ReadFile(app / "VxDbgLog.ini"), "[Font]\r\nCharSet =134\r\nColor =255\r\n");  // only at close
  EXPECT_EQ(layoutSaves, 0);

  f.close();
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(layoutSaves, 1);
  // The file keeps its spelling of present keys and adds the others in order.
  const std::string family = chosen.family().toStdString();
  // The chosen font is bold and nothing else, hence Style=1, and both switches were turned off,
  // hence the zeros. Color stays 255 because the font dialog returns a QFont, which carries no
  // colour.
  EXPECT_EQ(testutil::ReadFile(app / "VxDbgLog.ini"),
            "[Font]\r\nCharSet =134\r\nColor =255\r\nName=" + family +
                "\r\nSize=14\r\nStyle=1\r\n[Normal]\r\nAutoScroll=0\r\nOnTop=0\r\n");

  // From here f refers to a destroyed window; everything is checked on g, which knows the earlier
  // state only through the two files.
  TVxDbgLogForm& g = Create();
  EXPECT_FALSE(g.isVisible());
  EXPECT_EQ(g.mmoLog->font().family(), chosen.family());
  EXPECT_EQ(g.mmoLog->font().pointSize(), 14);
  EXPECT_TRUE(g.mmoLog->font().bold());
  EXPECT_EQ(g.mmoLog->palette().color(QPalette::Text), QColor(255, 0, 0));
  EXPECT_FALSE(g.Config().OnTop);
  EXPECT_FALSE(g.Config().AutoScroll);
  EXPECT_FALSE(g.actOnTop->isChecked());
  EXPECT_FALSE(g.actAutoScroll->isChecked());
  g.show();
  EXPECT_FALSE(OnTop(g));
  EXPECT_EQ(g.frameGeometry(), placed);
  EXPECT_EQ(g.mmoLog->geometry(), g.rect());
}

// Saving belongs to closing: changed settings are dropped when the window is destroyed without it.
TEST_F(LogWindow, DestroyedWithoutClosingStoresNothing) {
  TVxDbgLogForm& f = Create();
  f.show();
  chosenFont = QFont(DesignFont(20));
  f.actSetFont->trigger();
  f.actOnTop->trigger();
  form.reset();
  EXPECT_EQ(layoutSaves, 0);
  EXPECT_FALSE(std::filesystem::exists(app / "VxDbgLog.ini"));
}

TEST_F(LogWindow, CancelledFontDialogKeepsTheFont) {
  TVxDbgLogForm& f = Create();
  const QFont before = f.mmoLog->font();
  f.actSetFont->trigger();  // chosenFont is empty: cancelled
  EXPECT_EQ(f.mmoLog->font(), before);
}

// Lines reach the window while it lives, from the main thread and from
// workers whose Synchronize the Qt event loop serves; the service's own store
// takes them again once the window is gone.
TEST_F(LogWindow, LinesFromWorkersAppearInOrderEachOnce) {
  TVxDbgLogForm& f = Create();
  DebugLog("main first");
  constexpr int kLines = 300;
  // The main thread has to run this loop before waiting for the workers, since their Synchronize
  // calls are served by it and would otherwise block.
  QEventLoop loop;
  std::atomic<int> done{0};
  auto run = [&](const char* who) {
    // who is copied because the returned function runs after run has returned; the loop and
    // counter are locals of the test and outlive both threads.
    return [&, who] {
      for (int i = 0; i < kLines; ++i) DebugLog(std::string(who) + " " + std::to_string(i));
      // Counting happens on the main thread after a worker's last line, so the second one to
      // arrive ends the loop when all 600 worker lines have been logged.
      Synchronize([&] {
        if (++done == 2) loop.quit();
      });
    };
  };
  TThread a(run("a")), b(run("b"));
  a.Start();
  b.Start();
  loop.exec();
  a.WaitFor();
  b.WaitFor();

  const std::vector<std::string> lines = MemoLines(f);
  ASSERT_EQ(lines.size(), 1u + 2 * kLines);
  EXPECT_EQ(lines.front(), "[T] main first");
  // The next number expected from each worker. The two may interleave freely, but within one
  // worker the numbers must rise without gaps or repeats.
  int next[2] = {0, 0};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_TRUE(l.rfind("[T] a ", 0) == 0 || l.rfind("[T] b ", 0) == 0) << l;
    // In "[T] a 17" index 4 is the worker's letter and the number starts at index 6.
    const int w = l[4] == 'a' ? 0 : 1;
    EXPECT_EQ(l.substr(6), std::to_string(next[w]++)) << "line " << i;
  }
  EXPECT_EQ(f.LineStore().Lines().size(), lines.size());
  // The newest line is in view.
  EXPECT_EQ(f.mmoLog->textCursor().blockNumber(), static_cast<int>(lines.size()) - 1);

  // With the window gone the line must land in the service's own store, which then holds this one
  // line and none of the 601 shown before.
  form.reset();
  DebugLog("after the window");
  EXPECT_EQ(DbgLineStore().Lines().size(), 1u);
}

TEST_F(LogWindow, ClearingByActionAndAtTheLimit) {
  TVxDbgLogForm& f = Create();
  DebugLog("one");
  DebugLog("two");
  f.N1->trigger();  // clear, through its menu item
  EXPECT_TRUE(MemoLines(f).empty());
  EXPECT_TRUE(f.LineStore().Lines().empty());
  DebugLog("three");
  EXPECT_EQ(MemoLines(f), std::vector<std::string>{"[T] three"});

  // Starts at 1 because "three" is already there, so the memo ends up exactly full and nothing has
  // been cleared yet. The next line empties it and stands alone.
  for (std::size_t i = 1; i < TVxDbgLineStore::MaxLines; ++i) DebugLog("x" + std::to_string(i));
  EXPECT_EQ(f.mmoLog->blockCount(), static_cast<int>(TVxDbgLineStore::MaxLines));
  DebugLog("after the limit");
  EXPECT_EQ(MemoLines(f), std::vector<std::string>{"[T] after the limit"});
}

TEST_F(LogWindow, SaveWritesTheMemoLinesWithCrLf) {
  TVxDbgLogForm& f = Create();
  f.show();
  DebugLog(" leading and trailing ");
  DebugLog("中文\nsecond row");
  // Longer than the new content, so leftovers of the old file would be noticed.
  testutil::WriteFile(app / "kept.log", std::string(500, 'x'));  // replaced, not appended to
  struct Case {
    std::optional<QString> answer;
    std::string written;  // "" when nothing is written
  };
  auto at = [this](const char* name) { return QString::fromStdString(app / name); };
  // A name without an extension gains .log, one with an extension keeps it, and the last two cases
  // must write nothing.
  const Case cases[] = {
      {at("typed"), "typed.log"},
      {at("kept.log"), "kept.log"},
      {at("notes.txt"), "notes.txt"},
      {QString(), ""},     // no name
      {std::nullopt, ""},  // cancelled
  };
  // Spaces at both ends survive, the newline inside the second entry becomes CR LF like the
  // others, and the last row is terminated too.
  const std::string expected = "[T]  leading and trailing \r\n[T] 中文\r\nsecond row\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or(QStringLiteral("(cancelled)")).toStdString());
    answer = c.answer;
    f.actSaveToFile->trigger();
    if (!c.written.empty()) {
      EXPECT_EQ(testutil::ReadFile(app / c.written), expected);
    }
    EXPECT_TRUE(f.isVisible());
    // Stay on top is lifted for the dialog and must be back afterwards, also when the dialog was
    // cancelled.
    EXPECT_TRUE(OnTop(f));
  }
  EXPECT_FALSE(std::filesystem::exists(app / "typed"));
  // One entry per case, all false: the window was not on top during any of the five dialogs.
  EXPECT_EQ(onTopDuringDialog, std::vector<bool>(std::size(cases), false));

  // What the dialog was offered.
  ASSERT_FALSE(saveRequests.empty());
  const TSaveDialogRequest& r = saveRequests.front();
  // The computer name is escaped because it may contain characters with a meaning in a pattern.
  const QRegularExpression name(QRegularExpression::escape(QString::fromStdString(platform::ComputerName())) +
                                QStringLiteral("-\\d{4}-\\d\\d-\\d\\d \\d{6}"));
  // A match alone could cover just part of the name, so its length is compared with the whole.
  EXPECT_TRUE(name.match(r.FileName).hasMatch() && name.match(r.FileName).capturedLength() == r.FileName.size())
      << r.FileName.toStdString();
  EXPECT_EQ(r.Filter, Q("日志文件(.log)|*.log|全部文件(*.*)|*.*"));
  EXPECT_EQ(r.DefaultExt, QStringLiteral("log"));
}

// No lines means a file of zero bytes, not a missing file and not a lone line end.
TEST_F(LogWindow, EmptyMemoSavesAnEmptyFile) {
  TVxDbgLogForm& f = Create();
  answer = QString::fromStdString(app / "empty.log");
  f.actSaveToFile->trigger();
  EXPECT_TRUE(std::filesystem::exists(app / "empty.log"));
  EXPECT_EQ(testutil::ReadFile(app / "empty.log"), "");
}

TEST_F(LogWindow, FailedSaveSaysWhyAndRestoresStayOnTop) {
  for (bool onTop : {true, false}) {
    SCOPED_TRACE(onTop);
    // Written before Create, so the window starts with the setting under test.
    testutil::WriteFile(app / "VxDbgLog.ini", onTop ? "[Normal]\r\nOnTop=1\r\n" : "[Normal]\r\nOnTop=0\r\n");
    TVxDbgLogForm& f = Create();
    f.show();
    DebugLog("line");
    // A directory of that name makes opening the file fail. The answer below lacks the extension,
    // so the failure also depends on .log being added.
    std::filesystem::create_directories(app / "busy.log");  // where the file should go
    answer = QString::fromStdString(app / "busy");
    QString shown;
    // Both start at the wrong value, so the checks fail if the timer function never gets to set
    // them.
    bool onTopAtError = !onTop, visibleAtError = false;
    // The error message is modal and holds up the trigger call below. The timer is therefore set
    // beforehand and fires inside the message's own event loop, where it reads the text and closes
    // the box.
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<TMsgForm*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr);
      shown = d->Message->text();
      onTopAtError = OnTop(f);
      visibleAtError = f.isVisible();
      d->done(1);
    });
    f.actSaveToFile->trigger();
    EXPECT_TRUE(shown.contains(QString::fromStdString(app / "busy.log"))) << shown.toStdString();
    EXPECT_EQ(onTopAtError, onTop);
    EXPECT_TRUE(visibleAtError);
    EXPECT_EQ(OnTop(f), onTop);
    EXPECT_TRUE(f.isVisible());
  }
  // Off during both dialogs, including the round in which the window was not on top to begin with.
  EXPECT_EQ(onTopDuringDialog, (std::vector<bool>{false, false}));
}

TEST_F(LogWindow, TranslatedFromTheLanguageFile) {
  // The language files and the choice of language must be in place before the window is created,
  // because its captions are checked straight afterwards.
  std::filesystem::copy(KIVRA_SOURCE_DIR "/data/Languages", app / "Languages");
  testutil::WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=English\r\n");
  TVxDbgLogForm& f = Create();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("Run Log"));
  EXPECT_EQ(f.actClear->text(), QStringLiteral("Clear Log"));
  EXPECT_EQ(f.N6->text(), QStringLiteral("Stay on Top"));
  EXPECT_EQ(f.N5->text(), QStringLiteral("Save Log"));
  EXPECT_EQ(f.actAutoScroll->text(), QStringLiteral("Auto Scroll"));
}

TEST(LogFileName, ComputerNameAndLocalTime) {
  // Single digits are padded to two, as in 5 and 9 becoming 0509, and the final field, 42, leaves
  // no trace in the name.
  EXPECT_EQ(LogFileNameFor("PC1", {2012, 3, 3, 14, 5, 9, 42}), "PC1-2012-03-03 140509");
  // An empty computer name is accepted and leaves the dash in front.
  EXPECT_EQ(LogFileNameFor("", {2012, 12, 31, 0, 0, 0, 0}), "-2012-12-31 000000");

  // Only a dot in the last path component counts as an extension: the one in "/a.d/x" does not, so
  // .log is added. A trailing dot does count, so "x." stays as typed.
  const std::pair<const char*, const char*> ext[] = {
      {"/a/PC1-2012-03-03 140509", "/a/PC1-2012-03-03 140509.log"},
      {"/a/x.txt", "/a/x.txt"},
      {"/a.d/x", "/a.d/x.log"},
      {"x.", "x."},
  };
  for (const auto& [typed, saved] : ext) EXPECT_EQ(WithDefaultExt(Q(typed), QStringLiteral("log")), Q(saved)) << typed;
}

}  // namespace
