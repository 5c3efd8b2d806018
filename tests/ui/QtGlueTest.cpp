/*
 * Checks the model that presents Qt widgets as named components, the language files applied
 * through it, and the helpers that tie buttons, worker threads, throttled showing and fonts to Qt.
 * The model tests build a sample form, wrap it in a TQtFormModel and compare the two sides: what
 * is set on one must be seen on the other. The thread tests depend on the main thread running an
 * event loop, because that is where the workers' calls are served. The translation tests share a
 * fixture that overrides the system language while they run.
 */
#include "ui/QtGlue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "base/Thread.h"
#include "support/uMultipleLanguages.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/QtPropertyModel.h"

namespace {

// A small form with one widget of each kind the model knows, built in the
// order a designed form would create them.
struct TSampleForm {
  // Owns the objects behind the pointers below, directly or through pnlTop. Tests declare the
  // sample before its model, so the model is destroyed while the widgets still exist.
  QWidget form;
  QLabel* lbl1;
  QLineEdit* edtHost;
  QLabel* hostLabel;
  QCheckBox* chkAuth;
  QComboBox* cbbKind;
  QPlainTextEdit* mmoNotes;
  QSpinBox* speCount;
  QAction* actGo;
  QPushButton* btnGo;

  TSampleForm() {
    form.setObjectName(QStringLiteral("SampleForm"));
    form.setWindowTitle(QStringLiteral("设计"));
    // Puts lbl1 and edtHost one level deeper, so finding them shows that the model looks below the
    // form's direct children.
    auto* panel = new QWidget(&form);
    panel->setObjectName(QStringLiteral("pnlTop"));
    lbl1 = new QLabel(QStringLiteral("类型："), panel);
    lbl1->setObjectName(QStringLiteral("lbl1"));
    lbl1->setGeometry(16, 24, 40, 14);
    edtHost = new QLineEdit(panel);
    edtHost->setObjectName(QStringLiteral("edtHost"));
    hostLabel = new QLabel(QStringLiteral("地址："), panel);  // no name of its own
    // The buddy link ties the unnamed label to edtHost; the tests reach its text as
    // edtHost.EditLabel.
    hostLabel->setBuddy(edtHost);
    chkAuth = new QCheckBox(QStringLiteral("验证"), &form);
    chkAuth->setObjectName(QStringLiteral("chkAuth"));
    cbbKind = new QComboBox(&form);
    cbbKind->setObjectName(QStringLiteral("cbbKind"));
    cbbKind->addItems({QStringLiteral("a"), QStringLiteral("b")});
    mmoNotes = new QPlainTextEdit(&form);
    mmoNotes->setObjectName(QStringLiteral("mmoNotes"));
    speCount = new QSpinBox(&form);  // its inner line edit is Qt's, not a component
    speCount->setObjectName(QStringLiteral("speCount"));
    // With neither a name nor a buddy, this label must not turn up among the components.
    new QLabel(QStringLiteral("unnamed"), &form);
    actGo = new QAction(QStringLiteral("开始"), &form);
    actGo->setObjectName(QStringLiteral("actGo"));
    btnGo = new QPushButton(&form);
    btnGo->setObjectName(QStringLiteral("btnGo"));
    // btnGo is given no text of its own, so the caption the tests expect of it comes from actGo.
    LinkButtonToAction(*btnGo, *actGo);
  }
};

// Keeps the order of the list, so a comparison of the result checks order as well as content.
std::vector<std::string> Names(const std::vector<TComponentModel*>& list) {
  std::vector<std::string> out;
  for (auto* c : list) out.push_back(c->Name());
  return out;
}

TEST(QtFormModel, PublishesTheDesignedComponentsAndKinds) {
  TSampleForm s;
  TQtFormModel model(s.form, "TSampleForm");
  EXPECT_EQ(model.ClassName(), "TSampleForm");
  EXPECT_EQ(model.Name(), "SampleForm");
  EXPECT_EQ(model.Caption(), "设计");

  const auto components = model.Components();
  // A parent comes before its children and these before the parent's next sibling: pnlTop, lbl1,
  // edtHost, then chkAuth. The two unnamed labels and the spin box's inner edit are absent.
  EXPECT_EQ(Names(components), (std::vector<std::string>{"pnlTop", "lbl1", "edtHost", "chkAuth", "cbbKind", "mmoNotes",
                                                         "speCount", "actGo", "btnGo"}));
  // One published property and what it must report. The component is looked up by name, the
  // property in that component, and the value is compared in its text form.
  struct Case {
    const char* component;
    const char* className;
    const char* property;
    TTypeKind kind;
    const char* typeName;
    std::string text;  // the value as text
  };
  // A list gives each item followed by CR LF, the last one too, so a and b read as "a\r\nb\r\n".
  // The combo box has the text a because Qt selects the first item added to an empty one.
  // EditLabel is an object whose own text is empty.
  const Case cases[] = {
      {"lbl1", "TLabel", "Caption", tkUString, "TCaption", "类型："},
      {"lbl1", "TLabel", "Left", tkInteger, "Integer", "16"},
      {"lbl1", "TLabel", "Top", tkInteger, "Integer", "24"},
      {"lbl1", "TLabel", "Visible", tkEnumeration, "Boolean", "True"},
      {"edtHost", "TLabeledEdit", "Text", tkUString, "TCaption", ""},
      {"edtHost", "TLabeledEdit", "EditLabel", tkClass, "TBoundLabel", ""},
      {"chkAuth", "TCheckBox", "Checked", tkEnumeration, "Boolean", "False"},
      {"cbbKind", "TComboBox", "Items", tkClass, "TStrings", "a\r\nb\r\n"},
      {"cbbKind", "TComboBox", "Text", tkUString, "TCaption", "a"},
      {"mmoNotes", "TMemo", "Lines", tkClass, "TStrings", ""},
      {"speCount", "TSpinEdit", "Value", tkInteger, "Integer", "0"},
      {"actGo", "TAction", "Caption", tkUString, "TCaption", "开始"},
      {"actGo", "TAction", "Enabled", tkEnumeration, "Boolean", "True"},
      {"btnGo", "TButton", "Caption", tkUString, "TCaption", "开始"},
      {"btnGo", "TButton", "Hint", tkUString, "string", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.component) + "." + c.property);
    TComponentModel* comp = model.FindComponent(c.component);
    ASSERT_NE(comp, nullptr);
    EXPECT_EQ(comp->ClassName(), c.className);
    auto info = comp->FindPropInfo(c.property);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Kind, c.kind);
    EXPECT_EQ(info->TypeName, c.typeName);
    EXPECT_EQ(PropValueToText(comp->GetPropValue(info->Name)), c.text);
  }
  // Geometry comes first, as the designed classes publish it.
  const auto props = model.FindComponent("lbl1")->PropList();
  ASSERT_GE(props.size(), 4u);
  EXPECT_EQ(props[0].Name, "Left");
  EXPECT_EQ(props[3].Name, "Height");
  // Values of another kind are refused, as by the plain model.
  TComponentModel* chk = model.FindComponent("chkAuth");
  // Three different refusals: a word that names no Boolean, text for an integer property although
  // "3" would convert, and a property that does not exist.
  EXPECT_THROW(chk->SetPropValue("Checked", std::string("Maybe")), EConvertError);
  EXPECT_THROW(chk->SetPropValue("Left", std::string("3")), EConvertError);
  EXPECT_THROW(chk->SetPropValue("NoSuch", std::string("3")), EConvertError);
  // Lower case is accepted here, although the value reads back as "True".
  chk->SetPropValue("Checked", std::string("true"));
  EXPECT_TRUE(s.chkAuth->isChecked());
  model.SetPropValue("WindowState", std::string("wsMaximized"));
  EXPECT_EQ(PropValueToText(model.GetPropValue("WindowState")), "wsMaximized");
  EXPECT_THROW(model.SetPropValue("WindowState", std::string("wsHuge")), EConvertError);
}

TEST(QtFormModel, RegistersWithTheScreenForItsLife) {
  TSampleForm s;
  // Other forms may be registered already, so the test compares with this count instead of
  // expecting a fixed number.
  const auto before = Screen().Forms().size();
  {
    TQtFormModel model(s.form, "TSampleForm");
    ASSERT_EQ(Screen().Forms().size(), before + 1);
    EXPECT_EQ(Screen().Forms().back(), &model);
  }
  EXPECT_EQ(Screen().Forms().size(), before);
}

TEST(QtFormModel, ComponentsFollowTheFormsObjects) {
  TSampleForm s;
  TQtFormModel model(s.form, "TSampleForm");
  TComponentModel* chk = model.FindComponent("chkAuth");
  ASSERT_NE(chk, nullptr);
  // Deletes a widget that the model may already have an adapter for; the lookup below must give
  // null and not an adapter to a dead widget.
  delete s.mmoNotes;
  auto* late = new QLineEdit(&s.form);
  late->setObjectName(QStringLiteral("edtLate"));
  const auto components = model.Components();
  EXPECT_EQ(model.FindComponent("mmoNotes"), nullptr);
  EXPECT_NE(model.FindComponent("edtLate"), nullptr);
  EXPECT_EQ(model.FindComponent("chkAuth"), chk);  // the same adapter as before
  // Qt appends a new child to its parent's list, so the late edit follows btnGo, which was the
  // last one before.
  EXPECT_EQ(components.back()->Name(), "edtLate");
}

// Gives each test a directory of its own with English as the one language listed, and fixes the
// system language so that the result does not depend on the machine.
class QtFormTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSystemLanguageIdOverride(1033);
    testutil::WriteFile(app / "Languages/Language.ini", "[English]\r\nName=English\r\n");
  }
  // Without this the override would outlast the fixture and reach later tests in the same process.
  void TearDown() override { SetSystemLanguageIdOverride(0); }
  testutil::TempAppDir app;
};

TEST_F(QtFormTranslation, LanguageFileReachesTheWidgets) {
  // A key names a component and its property, or goes one step further through EditLabel. List
  // items are separated by ||, so cbbKind gets three. The unknown nosuch stands before
  // chkAuth.Caption on purpose for the checks: the last line takes effect only if the unknown one
  // is skipped.
  testutil::WriteFile(app / "Languages/English.lng",
                      "[TSampleForm]\r\n"
                      "TSampleForm.Caption=Sample\r\n"
                      "lbl1.Caption=Kind:\r\n"
                      "lbl1.Left=30\r\n"
                      "edtHost.EditLabel.Caption=Address:\r\n"
                      "chkAuth.Checked=True\r\n"  // an enumeration: not applied
                      "cbbKind.Items=one||two||three\r\n"
                      "mmoNotes.Lines=first||second\r\n"
                      "actGo.Caption=&Go\r\n"
                      "nosuch.Caption=x\r\n"
                      "chkAuth.Caption=Authenticate\r\n");
  TSampleForm s;
  TQtFormModel model(s.form, "TSampleForm");
  EXPECT_TRUE(MultipleLanguages().TranslateForm(model));
  EXPECT_EQ(s.form.windowTitle(), QStringLiteral("Sample"));
  EXPECT_EQ(s.lbl1->text(), QStringLiteral("Kind:"));
  EXPECT_EQ(s.lbl1->x(), 30);
  EXPECT_EQ(s.hostLabel->text(), QStringLiteral("Address:"));
  EXPECT_FALSE(s.chkAuth->isChecked());
  EXPECT_EQ(s.chkAuth->text(), QStringLiteral("Authenticate"));
  ASSERT_EQ(s.cbbKind->count(), 3);
  EXPECT_EQ(s.cbbKind->itemText(2), QStringLiteral("three"));
  EXPECT_EQ(s.mmoNotes->toPlainText(), QStringLiteral("first\nsecond"));
  EXPECT_EQ(s.btnGo->text(), QStringLiteral("&Go"));  // through its action
  // A form left with updates off would no longer repaint, so this is checked after a full
  // translation and again after one that stops early.
  EXPECT_TRUE(s.form.updatesEnabled());

  // An integer that does not convert stops the translation there.
  testutil::WriteFile(app / "Languages/English.lng",
                      "[TSampleForm]\r\nlbl1.Caption=A\r\nlbl1.Top=high\r\nchkAuth.Caption=B\r\n");
  // The changed file is read anew. A is applied and stays, "high" fails as an integer, and B is
  // not reached, so chkAuth keeps the text of the first translation.
  EXPECT_FALSE(MultipleLanguages().TranslateForm(model));
  EXPECT_EQ(s.lbl1->text(), QStringLiteral("A"));
  EXPECT_EQ(s.chkAuth->text(), QStringLiteral("Authenticate"));
  EXPECT_TRUE(s.form.updatesEnabled());
}

TEST_F(QtFormTranslation, LanguageFileIsBuiltFromTheWidgets) {
  TSampleForm s;
  s.edtHost->setText(QStringLiteral("proxy.local"));
  s.btnGo->setToolTip(QStringLiteral("按下"));
  TQtFormModel model(s.form, "TSampleForm");
  const std::string file = app / "Sample.lng";
  const std::string text = MultipleLanguages().BuildLanguageFile(file, model);
  // Texts that are not empty get a line, in component order. The empty mmoNotes gives none, and
  // neither do the items of cbbKind, numbers or check marks.
  EXPECT_EQ(text,
            "[TSampleForm]\r\n"
            "TSampleForm.Caption=设计\r\n"
            "lbl1.Caption=类型：\r\n"
            "edtHost.EditLabel.Caption=地址：\r\n"
            "edtHost.Text=proxy.local\r\n"
            "chkAuth.Caption=验证\r\n"
            "cbbKind.Text=a\r\n"
            "actGo.Caption=开始\r\n"
            "btnGo.Caption=开始\r\n"
            "btnGo.Hint=按下\r\n");
  EXPECT_EQ(testutil::ReadFile(file), text);
}

TEST(QtGlue, LinkedButtonFollowsItsAction) {
  QWidget form;
  QAction action(QStringLiteral("确定(&O)"), &form);
  auto* button = new QPushButton(&form);
  LinkButtonToAction(*button, action);
  EXPECT_EQ(button->text(), QStringLiteral("确定(&O)"));
  // QAction::toolTip() falls back on the action's text when no tip was set, so a plain copy would
  // leave a tip on the button here.
  EXPECT_TRUE(button->toolTip().isEmpty());
  int triggered = 0;
  QObject::connect(&action, &QAction::triggered, [&] { ++triggered; });
  button->click();
  EXPECT_EQ(triggered, 1);
  // These changes come after the linking, so the button has to follow its action and not just copy
  // it once.
  action.setEnabled(false);
  action.setText(QStringLiteral("OK"));
  action.setToolTip(QStringLiteral("Save"));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), QStringLiteral("OK"));
  EXPECT_EQ(button->toolTip(), QStringLiteral("Save"));
  button->click();  // a disabled button does not click
  EXPECT_EQ(triggered, 1);
}

// A worker's Synchronize reaches the main thread while it sits in a modal
// dialog's event loop, and the call can end that dialog.
TEST(QtGlue, SynchronizedCallsRunInsideAModalDialog) {
  QDialog dialog;
  std::vector<bool> onMainThread;
  TThread worker([&] {
    // The vector needs no lock: the calls that fill it run one after another, and Synchronize
    // holds the worker until its call has ended.
    for (int i = 0; i < 3; ++i) Synchronize([&] { onMainThread.push_back(IsMainThread()); });
    Synchronize([&] { dialog.done(42); });
  });
  // A zero timer fires from an event loop, so the worker starts once exec() is running and its
  // calls have to be served there.
  QTimer::singleShot(0, &dialog, [&] { worker.Start(); });
  EXPECT_EQ(dialog.exec(), 42);
  worker.WaitFor();
  EXPECT_EQ(onMainThread, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(worker.FatalException());
}

// Waits until the thread `tid` (set by the thread itself) sleeps.
void WaitAsleep(const std::atomic<pid_t>& tid) {
  for (;;) {
    // The id is 0 until the thread has stored its own.
    if (tid != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The thread's name stands in parentheses and may itself contain one, so the search is for
      // the last. In "12 (a) b) S 1" the state letter S is two characters after it. An unreadable
      // file gives an empty line and another try.
      const std::size_t end = line.rfind(')');
      if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') return;
    }
    std::this_thread::yield();
  }
}

// A call queued behind one whose handler runs an event loop of its own (as a
// message box does) is served in that loop, although queueing it woke nobody;
// the first worker goes on only when its handler has ended.
TEST(QtGlue, ACallQueuedBehindANestedLoopRunsInIt) {
  // Atomic because workers write them while the main thread reads. The plain variables below are
  // used by the handlers, which run on the main thread, and by the test after both workers have
  // ended.
  std::atomic<pid_t> firstTid{0}, secondTid{0};
  std::atomic<bool> firstReturned{false};
  QEventLoop* nested = nullptr;
  // Both start at the failing value, so a handler that never runs fails the test.
  bool servedInside = false, firstReturnedInside = true;
  TThread first([&] {
    firstTid = gettid();
    Synchronize([&] {
      QEventLoop loop;
      QTimer::singleShot(10000, &loop, &QEventLoop::quit);  // only when the second call never comes
      nested = &loop;
      loop.exec();
      nested = nullptr;
      // Read after the nested loop has ended but still inside the first handler; true would mean
      // that the worker went on before its call was over.
      firstReturnedInside = firstReturned;
    });
    firstReturned = true;
  });
  TThread second([&] {
    secondTid = gettid();
    Synchronize([&] {
      servedInside = nested != nullptr;
      if (nested) nested->quit();
    });
  });
  // Both calls queued before the main thread serves any: the second finds
  // the queue not empty.
  first.Start();
  // The main thread has run no event loop yet, so the first worker sleeps with its call still
  // waiting when the second one queues its own.
  WaitAsleep(firstTid);
  second.Start();
  WaitAsleep(secondTid);
  // Served by the event loop alone, as in the program.
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.Finished() && second.Finished(); }, 30000));
  first.WaitFor();
  second.WaitFor();
  EXPECT_TRUE(servedInside);
  EXPECT_FALSE(firstReturnedInside);
}

// The first request shows at once; those that follow within the interval
// show once, with the latest state.
TEST(QtGlue, AThrottledShowRunsAtOnceThenOnceWithTheLatestState) {
  int value = 0;
  std::vector<int> shown;
  TShowThrottle throttle([&] { shown.push_back(value); });
  // 1 is shown at once. 2 and 3 fall within the interval, and the delayed show reads value when it
  // runs, so it finds 3 and 2 is never shown.
  for (int v : {1, 2, 3}) {
    value = v;
    throttle.Request();
  }
  // No events are processed during the loop above, so the delayed show cannot have run yet.
  EXPECT_EQ(shown, std::vector<int>{1});
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.size() == 2; }));
  EXPECT_EQ(shown, (std::vector<int>{1, 3}));
}

TEST(QtGlue, DesignFontHasTheChineseGlyphsAndFitsTheDesignedFields) {
  for (int px : {11, 12, 13}) {
    SCOPED_TRACE(px);
    const QFont font = DesignFont(px);
    // QFontInfo describes the font actually in use, not the one asked for, so a substitute for a
    // missing family is noticed.
    const QFontInfo info(font);
    EXPECT_EQ(info.family(), QStringLiteral("WenQuanYi Micro Hei"));
    EXPECT_EQ(info.pixelSize(), px);
    const QFontMetrics fm(font);
    // The sample mixes simplified and traditional characters with Latin letters, as one font has
    // to serve them all.
    for (QChar c : QStringLiteral("代理设置類型確定OKg")) EXPECT_TRUE(fm.inFont(c)) << int(c.unicode());
    // A line fits the designs' 17-pixel check boxes and 21-pixel edits.
    EXPECT_LE(fm.height(), 17);
  }
  EXPECT_TRUE(DesignFont(12, true).bold());
}

}  // namespace
