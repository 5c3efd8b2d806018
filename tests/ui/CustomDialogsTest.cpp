/*
 * Checks the message dialogs at two levels: the layout arithmetic and built forms are compared
 * with computed geometry, and modal dialogs are answered with simulated keys and clicks. Answering
 * queues the reaction before the blocking call, so it runs inside the dialog's own event loop. The
 * caption, hint and width tables are process-wide, as are the installed handlers and the language
 * override, so the fixture resets them around each test. Tests that need translated captions write
 * a language file before the first dialog opens.
 */
#include "ui/CustomDialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>

#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/QtGlue.h"
#include "update/uLib.h"

namespace {

// Runs `answer` on the modal dialog once it is open, then returns what
// `show` returned.
template <class Show>
auto Answering(std::function<void(TMsgForm&)> answer, Show show) {
  // The timer cannot fire until an event loop runs, and the next one to run is the modal loop that
  // `show` enters, so the dialog is already active by then. `answer` has to close the dialog, or
  // `show` does not return.
  QTimer::singleShot(0, [answer] {
    auto* dialog = qobject_cast<TMsgForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    answer(*dialog);
  });
  return show();
}

void Press(TMsgForm& dialog, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  // Keys go to the focused child, as real typing would, so a focused button sees Enter first;
  // without one the dialog receives the key itself.
  QWidget* target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
  QTest::keyClick(target, static_cast<Qt::Key>(key), mods);
}

// Closes through the native window rather than accept() or reject(), so the dialog gets a close
// event as from its title bar and can report it apart from a button.
void CloseBox(TMsgForm& dialog) { dialog.windowHandle()->close(); }

class MsgDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMsgDialogTables();
    // SetMessageDialogs hands back the handlers it replaces. They must be taken before
    // InstallMessageDialogs puts in the ones under test, so that TearDown can restore them.
    saved = SetMessageDialogs({});
    InstallMessageDialogs();
    SetSystemLanguageIdOverride(1033);
  }
  void TearDown() override {
    SetMessageDialogs(saved);
    ResetMsgDialogTables();
    SetSystemLanguageIdOverride(0);
  }
  // Supplies the captions and titles the tests expect. Call it before showing a dialog; a test
  // that leaves it out gets the behaviour without a language file.
  void UseLanguageFile() {
    testutil::WriteFile(app / "Languages/Language.ini", "[English]\r\nName=English\r\n");
    testutil::WriteFile(app / "Languages/English.lng",
                        "[General]\r\nBCYes=&Yes\r\nBCNo=&No\r\nBCOK=OK\r\nMTConfirmation=Confirm\r\n"
                        "MTInformation=Information\r\n");
  }
  // Constructed before SetUp and destroyed after TearDown, so the application directory is in
  // place while the fixture's own setup and cleanup run.
  testutil::TempAppDir app;
  TMessageDialogs saved;
};

TEST(MsgLayout, FollowsTheAverageCharacterSize) {
  EXPECT_EQ(MulDiv(75, 6, 4), 113);  // 112.5 rounds up
  EXPECT_EQ(MulDiv(14, 14, 8), 25);  // 24.5
  EXPECT_EQ(MulDiv(-5, 1, 2), -3);   // halves away from zero
  EXPECT_EQ(MulDiv(7, 1, 3), 2);

  // A confirmation of 200 x 14 pixels in a font of 6 x 14 per character.
  const TMsgLayout l = MsgLayout(QSize(6, 14), QSize(200, 14), 50, 2, true);
  EXPECT_EQ(l.HorzMargin, 12);
  EXPECT_EQ(l.VertMargin, 14);
  EXPECT_EQ(l.HorzSpacing, 15);
  EXPECT_EQ(l.VertSpacing, 18);
  EXPECT_EQ(QSize(l.ButtonWidth, l.ButtonHeight), QSize(113, 25));
  EXPECT_EQ(l.ButtonSpacing, 6);
  // Icon 32 + spacing 15 + text 200 = 247 wide; the height is the larger of icon 32 and text 14.
  EXPECT_EQ(l.IconText, QSize(247, 32));
  // Two buttons of 113 with one gap of 6 between them.
  EXPECT_EQ(l.ButtonGroupWidth, 232);
  // The wider row, 247 against 232, plus two margins of 12 gives 271. The height is 32 + 25 + 18 +
  // two margins of 14 + 15 more = 118.
  EXPECT_EQ(l.Client, QSize(271, 118));
  EXPECT_EQ(l.Icon, QPoint(12, 14));
  // The text starts after margin, icon and spacing: 12 + 32 + 15 = 59.
  EXPECT_EQ(l.Label, QPoint(59, 19));
  // The group is centred with the half pixel dropped: (271 - 232) / 2 = 19, and the second button
  // follows at 19 + 113 + 6 = 138. The bottom edge, 79 + 25, leaves the margin of 14 below.
  EXPECT_EQ(l.Buttons, (std::vector<QPoint>{{19, 79}, {138, 79}}));

  // A long caption widens every button; no icon leaves the text at the margin;
  // no buttons leave no group.
  const TMsgLayout wide = MsgLayout(QSize(6, 14), QSize(10, 40), 150, 3, false);
  EXPECT_EQ(wide.ButtonWidth, 150);
  EXPECT_EQ(wide.IconText, QSize(10, 40));
  EXPECT_EQ(wide.Client, QSize(150 * 3 + 6 * 2 + 24, 40 + 25 + 18 + 28 + 15));
  EXPECT_EQ(wide.Label, QPoint(12, 19));
  // Counting one gap fewer than buttons would give -6 here, so zero buttons need a case of their
  // own.
  EXPECT_EQ(MsgLayout(QSize(6, 14), QSize(10, 14), 0, 0, false).ButtonGroupWidth, 0);
}

TEST_F(MsgDialogs, BuiltDialogIsLaidOutFromItsFont) {
  ButtonCaptions()[mbYes] = QStringLiteral("是(&Y)");
  ButtonCaptions()[mbNo] = QStringLiteral("否(&N)");
  const QString msg = QStringLiteral("第一行\r\n第二行\tTab\n三");
  // No is named before Yes, yet Yes comes out first below: a set of bits carries no order, so the
  // position follows the button kind.
  auto f = BuildMsgForm(msg, mtConfirmation, MsgButtons({mbNo, mbYes}) | 0xF800, false);
  const QFontMetrics fm(f->font());
  // The average character width is taken over the 52 letters with integer division, and must be
  // computed as the dialog does it for the layouts to agree.
  const QSize average(fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52,
                      fm.height());
  const QSize text = f->Message->size();
  EXPECT_EQ(text.height(), 3 * fm.height());                                    // three lines, none wrapped
  // CR LF becomes a single line feed, and the tab after three characters becomes five spaces,
  // reaching column 8.
  EXPECT_EQ(f->Message->text(), QStringLiteral("第一行\n第二行     Tab\n三"));  // to the next 8-character stop
  // Read only after the build, which fills the width cache for the buttons it used.
  const TMsgLayout l = MsgLayout(average, text, std::max(ButtonWidths()[mbYes], ButtonWidths()[mbNo]), 2, true);
  EXPECT_EQ(f->size(), l.Client);
  EXPECT_EQ(f->Message->pos(), l.Label);
  QWidget* image = f->findChild<QLabel*>(QStringLiteral("Image"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->geometry(), QRect(l.Icon, QSize(32, 32)));
  ASSERT_EQ(f->Buttons().size(), 2u);  // bits above 10 are ignored
  EXPECT_EQ(f->Buttons()[0]->objectName(), QStringLiteral("Yes"));
  EXPECT_EQ(f->Buttons()[1]->objectName(), QStringLiteral("No"));
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(f->Buttons()[i]->geometry(), QRect(l.Buttons[i], QSize(l.ButtonWidth, l.ButtonHeight)));
  EXPECT_TRUE(f->Buttons()[0]->isDefault());
  EXPECT_EQ(f->CancelButton(), f->Buttons()[1]);
  EXPECT_TRUE(f->windowTitle().isEmpty());  // the kind title table is empty
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Each half is rounded by itself: a screen of 800 and a client of 271 give 400 - 135 = 265,
  // where halving the difference would give 264.
  EXPECT_EQ(f->pos(), QPoint(screen.width() / 2 - l.Client.width() / 2, screen.height() / 2 - l.Client.height() / 2));
}

TEST_F(MsgDialogs, WidthCacheKeepsTheFirstMeasure) {
  ButtonCaptions()[mbOK] = QString();
  auto first = BuildMsgForm(QStringLiteral("x"), mtInformation, MsgButtons({mbOK}), false);
  // SetUp emptied the cache, so this first build measures the OK button and stores its width.
  EXPECT_EQ(ButtonWidths()[mbOK], 35);  // an empty caption measures 0
  const int standard = first->Buttons()[0]->width();
  ButtonCaptions()[mbOK] = QStringLiteral("A very long caption that would need a much wider button");
  auto second = BuildMsgForm(QStringLiteral("x"), mtInformation, MsgButtons({mbOK}), false);
  EXPECT_EQ(ButtonWidths()[mbOK], 35);
  // The longer caption is not measured again, because the cached 35 still stands for this button
  // kind.
  EXPECT_EQ(second->Buttons()[0]->width(), standard);
  // A kind measured for the first time widens the buttons of its dialog.
  ButtonCaptions()[mbAbort] = ButtonCaptions()[mbOK];
  auto third = BuildMsgForm(QStringLiteral("x"), mtWarning, MsgButtons({mbOK, mbAbort}), false);
  EXPECT_GT(ButtonWidths()[mbAbort], standard);
  // The buttons of one dialog share the widest cached width, so OK grows along with Abort although
  // its own entry stays 35.
  EXPECT_EQ(third->Buttons()[0]->width(), ButtonWidths()[mbAbort]);
  EXPECT_EQ(third->Buttons()[1]->width(), ButtonWidths()[mbAbort]);
}

TEST_F(MsgDialogs, HintsAreTakenOnceAndShownOnlyWithShowHint) {
  ButtonHints()[mbOK] = QStringLiteral("Closes");
  auto f = BuildMsgForm(QStringLiteral("x"), mtInformation, MsgButtons({mbOK}), true);
  EXPECT_EQ(f->Buttons()[0]->toolTip(), QStringLiteral("Closes"));
  // Building the form empties the table entry, so a hint serves one dialog and has to be set again
  // for the next.
  EXPECT_TRUE(ButtonHints()[mbOK].isEmpty());
  ButtonHints()[mbOK] = QStringLiteral("Closes");
  auto g = BuildMsgForm(QStringLiteral("x"), mtInformation, MsgButtons({mbOK}), false);
  EXPECT_TRUE(g->Buttons()[0]->toolTip().isEmpty());
  // The hint is used up even when the dialog does not show it, so it cannot turn up on a later
  // one.
  EXPECT_TRUE(ButtonHints()[mbOK].isEmpty());
}

TEST_F(MsgDialogs, ConfirmAnswersByKeyAndCloseBox) {
  UseLanguageFile();
  // One way of answering and the result it must give. The close box has its own result, distinct
  // from No, while Escape counts as pressing No.
  struct Case {
    const char* name;
    std::function<void(TMsgForm&)> answer;
    TConfirmAnswer result;
  };
  const Case cases[] = {
      {"Enter", [](TMsgForm& d) { Press(d, Qt::Key_Return); }, TConfirmAnswer::Yes},
      {"Escape", [](TMsgForm& d) { Press(d, Qt::Key_Escape); }, TConfirmAnswer::No},
      {"close box", CloseBox, TConfirmAnswer::Closed},
      {"click No", [](TMsgForm& d) { QTest::mouseClick(d.Buttons()[1], Qt::LeftButton); }, TConfirmAnswer::No},
      {"Enter on No",
       [](TMsgForm& d) {
         // With the focus on No, Enter presses that button instead of the default Yes.
         d.Buttons()[1]->setFocus();
         Press(d, Qt::Key_Enter);
       },
       TConfirmAnswer::No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString title, yes, no;
    const TConfirmAnswer result = Answering(
        [&, answer = c.answer](TMsgForm& d) {
          // The texts are read before answering, since the dialog is gone once ShowConfirm
          // returns.
          title = d.windowTitle();
          yes = d.Buttons()[0]->text();
          no = d.Buttons()[1]->text();
          answer(d);
        },
        [] { return ShowConfirm("Close Dorvane now?"); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(title, QStringLiteral("Confirm"));
    EXPECT_EQ(yes, QStringLiteral("&Yes"));
    EXPECT_EQ(no, QStringLiteral("&No"));
  }
  EXPECT_EQ(QApplication::topLevelWidgets().count(), 0);  // each dialog was freed
}

TEST_F(MsgDialogs, InfoClosesWithEnterEscapeAndCloseBox) {
  UseLanguageFile();
  for (auto answer : std::vector<std::function<void(TMsgForm&)>>{
           [](TMsgForm& d) { Press(d, Qt::Key_Return); }, [](TMsgForm& d) { Press(d, Qt::Key_Escape); }, CloseBox}) {
    int answered = 0;
    QString title, ok;
    Answering(
        [&](TMsgForm& d) {
          ++answered;
          title = d.windowTitle();
          ok = d.Buttons()[0]->text();
          // The single OK button doubles as the cancel button, which is why Escape closes this
          // dialog.
          EXPECT_EQ(d.CancelButton(), d.Buttons()[0]);
          answer(d);
        },
        [] {
          ShowInfo("Done.");
          return 0;
        });
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(title, QStringLiteral("Information"));
    EXPECT_EQ(ok, QStringLiteral("OK"));
  }
}

TEST_F(MsgDialogs, WithoutLanguageFileButtonsAreBlankAndStillAnswer) {
  // Starting from "unset" tells a caption that was read as blank from one that was never read.
  QString yes = QStringLiteral("unset"), title = QStringLiteral("unset");
  const TConfirmAnswer result = Answering(
      [&](TMsgForm& d) {
        yes = d.Buttons()[0]->text();
        title = d.windowTitle();
        Press(d, Qt::Key_Return);
      },
      [] { return ShowConfirm("?"); });
  EXPECT_EQ(result, TConfirmAnswer::Yes);
  EXPECT_TRUE(yes.isEmpty());
  EXPECT_TRUE(title.isEmpty());
}

// The error box that the program shows for an error it caught: titled with
// the product's name (the window system would show the executable's name
// for no title) and with an OK button that reads as one.
TEST_F(MsgDialogs, ErrorBoxShowsTheProductsNameAndAnOkCaption) {
  struct Case {
    const char* name;
    std::string lng;  // English.lng, or none
    QString title, ok;
  };
  // Title and caption fall back separately: the second case takes OK's caption from the file but
  // still gets the built-in title.
  const Case cases[] = {
      {"no language file", "", QString::fromUtf8("Dorvane-在线升级"), QStringLiteral("OK")},
      {"language without the wizard's caption", "[General]\r\nBCOK=Fine\r\n", QString::fromUtf8("Dorvane-在线升级"),
       QStringLiteral("Fine")},
      {"language file",
       "[General]\r\nBCOK=Okay\r\n[TKivraUpdateMainForm]\r\nTKivraUpdateMainForm.Caption=Dorvane - Online Update\r\n",
       QStringLiteral("Dorvane - Online Update"), QStringLiteral("Okay")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new application directory; constructing it also resets the localisation, so
    // the previous case's language file is not carried over.
    testutil::TempAppDir dir;
    if (!c.lng.empty()) {
      testutil::WriteFile(dir / "Languages/Language.ini", "[English]\r\nName=English\r\n");
      testutil::WriteFile(dir / "Languages/English.lng", c.lng);
    }
    // The dialog tables are not among the services TempAppDir resets, so captions and widths from
    // the previous case are cleared here.
    ResetMsgDialogTables();
    QString title, ok;
    Answering(
        [&](TMsgForm& d) {
          title = d.windowTitle();
          ASSERT_EQ(d.Buttons().size(), 1u);
          ok = d.Buttons()[0]->text();
          Press(d, Qt::Key_Return);
        },
        [] {
          MsgError("Options.ini cannot be written");
          return 0;
        });
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST_F(MsgDialogs, EscapeWithoutCancelButtonDoesNothing) {
  const int result = Answering(
      [](TMsgForm& d) {
        // Neither Yes nor Retry answers Escape, so the dialog must stay open until Retry is
        // clicked, whose result is the 4 expected below.
        Press(d, Qt::Key_Escape);
        EXPECT_TRUE(d.isVisible());
        QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("Retry")), Qt::LeftButton);
      },
      [] {
        return ShowMsgDialog(QStringLiteral("m"), QStringLiteral("t"), mtError, MsgButtons({mbYes, mbRetry}), false, -1,
                             QString(), poScreenCenter, -1, -1);
      });
  EXPECT_EQ(result, 4);
}

TEST_F(MsgDialogs, HelpButtonAsksForHelpAndStaysOpen) {
  std::vector<int> asked;
  SetMsgHelpHandler([&](int32_t ctx, const QString&) { asked.push_back(ctx); });
  // Help reaches the handler for context 17 but not for -1, so one entry is expected after two
  // clicks. The result 1 comes from OK in both rounds.
  for (int32_t ctx : {17, -1}) {
    const int result = Answering(
        [](TMsgForm& d) {
          QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("Help")), Qt::LeftButton);
          EXPECT_TRUE(d.isVisible());
          Press(d, Qt::Key_Escape);  // the OK button answers Escape
        },
        [ctx] {
          return ShowMsgDialog(QStringLiteral("m"), QString(), mtCustom, MsgButtons({mbOK, mbHelp}), false, ctx,
                               QString(), poScreenCenter, -1, -1);
        });
    EXPECT_EQ(result, 1);
  }
  // The handler refers to the local `asked`, so it must be removed before the test returns.
  SetMsgHelpHandler(nullptr);
  EXPECT_EQ(asked, std::vector<int>{17});
}

TEST_F(MsgDialogs, PlacedAtGivenEdges) {
  QPoint at;
  Answering(
      [&](TMsgForm& d) {
        at = d.pos();
        d.reject();
      },
      [] {
        // The given left and top, 40 and 30, win over poScreenCenter; the other calls pass -1 for
        // both and leave the placing to the position argument.
        return ShowMsgDialog(QStringLiteral("m"), QString(), mtWarning, MsgButtons({mbOK}), false, -1, QString(),
                             poScreenCenter, 40, 30);
      });
  EXPECT_EQ(at, QPoint(40, 30));
}

TEST_F(MsgDialogs, CtrlCCopiesTheDialogsText) {
  UseLanguageFile();
  // A known text shows that Ctrl+Shift+C leaves the clipboard alone, and that the later content
  // came from Ctrl+C.
  QApplication::clipboard()->setText(QStringLiteral("before"));
  QString afterShiftC, afterCtrlC;
  Answering(
      [&](TMsgForm& d) {
        Press(d, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        afterShiftC = QApplication::clipboard()->text();
        Press(d, Qt::Key_C, Qt::ControlModifier);
        afterCtrlC = QApplication::clipboard()->text();
        Press(d, Qt::Key_Escape);
      },
      [] { return ShowConfirm("第一行\r\n第二行"); });
  EXPECT_EQ(afterShiftC, QStringLiteral("before"));
  const QString divider = QString(27, QLatin1Char('-')) + QStringLiteral("\r\n");
  // Title, message and captions stand between dividers of 27 hyphens, with CR LF line ends.
  // Captions lose their '&' and are each followed by three spaces.
  EXPECT_EQ(afterCtrlC, divider + QStringLiteral("Confirm\r\n") + divider + QStringLiteral("第一行\r\n第二行\r\n") +
                            divider + QStringLiteral("Yes   No   \r\n") + divider);
}

}  // namespace
