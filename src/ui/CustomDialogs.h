// The program's message dialogs, built at run time: a message, the icon of
// its kind and a row of buttons whose captions come from a process-wide table.
//
// The layout is derived from the average character size of the dialog's
// font, so it grows with the texts; a message is never wrapped.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "update/uLib.h"  // TConfirmAnswer

class QLabel;
class QPushButton;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
// A button kind is the bit number of the button in a TMsgDlgButtons mask.
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp };
using TMsgDlgButtons = uint16_t;  // bits 0..10; higher bits are ignored
constexpr TMsgDlgButtons MsgButtons(std::initializer_list<TMsgDlgBtn> kinds) {
  TMsgDlgButtons mask = 0;
  for (TMsgDlgBtn k : kinds) mask = static_cast<TMsgDlgButtons>(mask | (1u << k));
  return mask;
}
enum TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter, poDesktopCenter };

inline constexpr int MsgButtonKinds = 11;
inline constexpr int MsgDialogKinds = 5;

// The process-wide tables, empty at start; main thread only.
// Caption of each button kind; callers set an entry before showing a dialog.
[[nodiscard]] std::array<QString, MsgButtonKinds>& ButtonCaptions();
// Hint for the next button of a kind: taken when the button is made, then emptied.
[[nodiscard]] std::array<QString, MsgButtonKinds>& ButtonHints();
// Title of a dialog kind when ShowMsgDialog gets none.
[[nodiscard]] std::array<QString, MsgDialogKinds>& KindTitles();
// Width of each button kind's caption plus 35 pixels, measured at the first
// dialog that shows the kind and kept for the process (0: not measured yet).
[[nodiscard]] std::array<int, MsgButtonKinds>& ButtonWidths();
// Empties all four tables (tests).
void ResetMsgDialogTables();

// Called by a Help button for a help context other than -1.
using TMsgHelpHandler = std::function<void(int32_t helpContext, const QString& helpFile)>;
void SetMsgHelpHandler(TMsgHelpHandler handler);

// The sizes and places of a dialog, all in pixels, from the average
// character size, the message's extent, the button width (the largest cached
// caption width, or 0), the number of buttons and whether an icon shows.
struct TMsgLayout {
  int HorzMargin = 0, VertMargin = 0, HorzSpacing = 0, VertSpacing = 0;
  int ButtonWidth = 0, ButtonHeight = 0, ButtonSpacing = 0;
  QSize IconText;
  int ButtonGroupWidth = 0;
  QSize Client;
  QPoint Icon, Label;
  std::vector<QPoint> Buttons;  // top-left of each button, left to right
};
[[nodiscard]] TMsgLayout MsgLayout(QSize averageChar, QSize text, int cachedButtonWidth, int buttonCount,
                                   bool withIcon);
// Multiply, then divide rounding to the nearest integer (halves away from zero).
[[nodiscard]] int MulDiv(int number, int numerator, int denominator);

class TMsgForm : public QDialog {
  Q_OBJECT
 public:
  // An empty dialog in the system's message font.
  explicit TMsgForm(QWidget* owner = nullptr);
  ~TMsgForm() override;

  QLabel* Message = nullptr;  // the label of the message text ("Message")

  int32_t HelpContext() const { return FHelpContext; }
  void SetHelpContext(int32_t v) { FHelpContext = v; }
  const QString& HelpFile() const { return FHelpFile; }
  void SetHelpFile(const QString& v) { FHelpFile = v; }
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool v) { FShowHint = v; }

  // The dialog's text as Ctrl+C copies it: title, message and button
  // captions between divider lines, with CR LF line breaks.
  [[nodiscard]] QString CopyText() const;
  // The buttons in creation order.
  [[nodiscard]] const std::vector<QPushButton*>& Buttons() const { return FButtons; }
  [[nodiscard]] QPushButton* CancelButton() const { return FCancelButton; }

  // Closing from the title bar ends the dialog with result 2.
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  friend std::unique_ptr<TMsgForm> BuildMsgForm(const QString&, TMsgDlgType, TMsgDlgButtons, bool);
  // The copy shortcut, seen before any control of the dialog sees the key.
  bool HandleCopyKey(QKeyEvent* e);

  QString FMessageText;  // as given, tabs included
  std::vector<QPushButton*> FButtons;
  QPushButton* FCancelButton = nullptr;
  int32_t FHelpContext = 0;
  QString FHelpFile;
  bool FShowHint = false;
};

// A new dialog, laid out and not shown; the caller owns it.
[[nodiscard]] std::unique_ptr<TMsgForm> BuildMsgForm(const QString& Msg, TMsgDlgType Kind, TMsgDlgButtons Buttons,
                                                     bool ShowHint);
// Shows a dialog modally and returns the modal result of the button that
// ended it (2 when closed from the title bar). X and Y place the dialog when
// 0 or more; when both are negative, Position does.
int ShowMsgDialog(const QString& Msg, const QString& Title, TMsgDlgType Kind, TMsgDlgButtons Buttons, bool ShowHint,
                  int32_t HelpCtx, const QString& HelpFileName, TPosition Position, int32_t X, int32_t Y);

// The Yes/No question and the notice of the program: captions and titles
// from the language in use ("BCYes", "BCNo", "BCOK", "MTConfirmation",
// "MTInformation").
[[nodiscard]] TConfirmAnswer MsgConfirm(const std::string& Text);
void MsgInfo(const std::string& Text);
// An error notice with OK, as the application shows an error it caught:
// titled with the product's name, its button captioned "BCOK" ("OK" when
// the language has no text).
void MsgError(const std::string& Text);
// The product's name as the wizard's caption in the language in use
// (TKivraUpdateMainForm.Caption), or the designed "Dorvane-在线升级".
[[nodiscard]] QString ProductTitle();
