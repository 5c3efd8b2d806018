/*
 * Shows modal message boxes: a message text, a kind and a set of buttons go in, and the result
 * code of the pressed button comes out. BuildMsgForm measures the text and captions, lets
 * MsgLayout turn the sizes into positions, and creates the icon, label and buttons; ShowMsgDialog
 * then sets title, help data and place and runs the form. Captions, hints, titles and button
 * widths live in tables shared by the whole process and are read while a form is built, so they
 * must be filled before that. MsgConfirm, MsgInfo and MsgError do so with texts of the language in
 * use.
 */
#include "ui/CustomDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <cstdlib>

#include "base/IniFiles.h"
#include "support/uMultipleLanguages.h"
#include "ui/QtGlue.h"

namespace {

// The arrays are indexed by button kind or dialog kind. A width of 0 means the button has not been
// measured yet; any other value is used as it stands.
struct TTables {
  std::array<QString, MsgButtonKinds> captions, hints;
  std::array<QString, MsgDialogKinds> titles;
  std::array<int, MsgButtonKinds> widths{};
};

TTables& Tables() {
  static TTables tables;
  return tables;
}

TMsgHelpHandler& HelpHandler() {
  static TMsgHelpHandler handler;
  return handler;
}

// Indexed by button kind, as is ModalResults; that number is also the button's bit in a
// TMsgDlgButtons set. The order of both arrays must therefore follow TMsgDlgBtn.
const char* const ButtonNames[MsgButtonKinds] = {"Yes",    "No",  "OK",      "Cancel",   "Abort", "Retry",
                                                 "Ignore", "All", "NoToAll", "YesToAll", "Help"};
// The 0 for Help is never passed to done(), because a click on Help leaves the dialog open.
const int ModalResults[MsgButtonKinds] = {6, 7, 1, 2, 3, 4, 5, 8, 9, 10, 0};

bool HasButton(TMsgDlgButtons buttons, TMsgDlgBtn kind) { return (buttons >> kind) & 1u; }

// The designs' 8-point message font at the screen's 96 dots per inch.
constexpr int MessageFontPixels = 11;

// Tabs advance to the next multiple of eight characters, as the measuring of
// the message expects; the label then shows what was measured.
QString ExpandTabs(const QString& text) {
  QString out;
  int column = 0;
  for (QChar c : text) {
    if (c == QLatin1Char('\t')) {
      // A tab yields at least one space even when the column is already a multiple of eight: at
      // column 2 it adds six spaces, at column 8 it adds eight.
      do {
        out += QLatin1Char(' ');
        ++column;
      } while (column % 8 != 0);
    } else {
      out += c;
      column = (c == QLatin1Char('\n')) ? 0 : column + 1;
    }
  }
  return out;
}

// Line breaks of any platform become one '\n'.
QString OneLineBreak(const QString& text) {
  QString out = text;
  // The pair goes first; replacing the single '\r' before it would turn one "\r\n" into two line
  // breaks.
  out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return out;
}

QStyle::StandardPixmap KindIcon(TMsgDlgType kind) {
  switch (kind) {
    case mtWarning:
      return QStyle::SP_MessageBoxWarning;
    case mtError:
      return QStyle::SP_MessageBoxCritical;
    case mtInformation:
      return QStyle::SP_MessageBoxInformation;
    default:
      return QStyle::SP_MessageBoxQuestion;
  }
}

QRect ScreenRect() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 800, 600);
}

}  // namespace

std::array<QString, MsgButtonKinds>& ButtonCaptions() { return Tables().captions; }
std::array<QString, MsgButtonKinds>& ButtonHints() { return Tables().hints; }
std::array<QString, MsgDialogKinds>& KindTitles() { return Tables().titles; }
std::array<int, MsgButtonKinds>& ButtonWidths() { return Tables().widths; }
// Also sets the widths back to 0, so the next form measures its captions again.
void ResetMsgDialogTables() { Tables() = TTables{}; }
void SetMsgHelpHandler(TMsgHelpHandler handler) { HelpHandler() = std::move(handler); }

// Computes number * numerator / denominator, rounded to nearest with halves away from zero: 75 * 6
// / 4 = 112.5 gives 113, and -5 * 1 / 2 gives -3. The product is formed in 64 bits so that it
// cannot overflow an int. A zero denominator gives -1, which is also a possible ordinary result.
int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const long long product = static_cast<long long>(number) * numerator;
  long long q = product / denominator;
  const long long r = product % denominator;
  if (2 * std::llabs(r) >= std::llabs(static_cast<long long>(denominator)))
    q += ((product < 0) != (denominator < 0)) ? -1 : 1;
  return static_cast<int>(q);
}

// Sizes scale with the font: horizontal ones in quarters of the average character width, vertical
// ones in eighths of its height. With a 6x13 character, a 100x13 text, an icon and two buttons not
// widened by their captions, the margins are 12 and 13, the buttons 113x23 and 6 apart, and the
// group 232 wide. The client area becomes 256x112, with the buttons at x 12 and 131, y 76.
TMsgLayout MsgLayout(QSize averageChar, QSize text, int cachedButtonWidth, int buttonCount, bool withIcon) {
  const int x = averageChar.width(), y = averageChar.height();
  TMsgLayout l;
  l.HorzMargin = MulDiv(8, x, 4);
  l.VertMargin = MulDiv(8, y, 8);
  l.HorzSpacing = MulDiv(10, x, 4);
  l.VertSpacing = MulDiv(10, y, 8);
  l.ButtonWidth = std::max(MulDiv(75, x, 4), cachedButtonWidth);
  l.ButtonHeight = MulDiv(14, y, 8);
  l.ButtonSpacing = MulDiv(4, x, 4);
  l.IconText = text;
  if (withIcon) {
    l.IconText.rwidth() += l.HorzSpacing + 32;
    l.IconText.setHeight(std::max(l.IconText.height(), 32));
  }
  // Without buttons the formula would give minus one spacing, hence the separate case.
  l.ButtonGroupWidth = buttonCount == 0 ? 0 : l.ButtonWidth * buttonCount + l.ButtonSpacing * (buttonCount - 1);
  l.Client = QSize(std::max(l.IconText.width(), l.ButtonGroupWidth) + 2 * l.HorzMargin,
                   l.IconText.height() + l.ButtonHeight + l.VertSpacing + 2 * l.VertMargin + 15);
  l.Icon = QPoint(l.HorzMargin, l.VertMargin);
  // With an icon this comes to margin + 32 + spacing; without one both widths are equal and the
  // label starts at the margin.
  l.Label = QPoint(l.IconText.width() - text.width() + l.HorzMargin, l.VertMargin + 5);
  const int top = l.IconText.height() + l.VertMargin + l.VertSpacing + 15;
  int left = (l.Client.width() - l.ButtonGroupWidth) / 2;
  for (int i = 0; i < buttonCount; ++i) {
    l.Buttons.emplace_back(left, top);
    left += l.ButtonWidth + l.ButtonSpacing;
  }
  return l;
}

TMsgForm::TMsgForm(QWidget* owner) : QDialog(owner) { setFont(QApplication::font("QMessageBox")); }

TMsgForm::~TMsgForm() = default;

// Closing the window ends here too. The result is 2, the same as for Cancel, instead of QDialog's
// own 0.
void TMsgForm::reject() { done(2); }

void TMsgForm::keyPressEvent(QKeyEvent* e) {
  if (HandleCopyKey(e)) return;
  // Escape presses the cancel button; without one it does nothing.
  if (e->key() == Qt::Key_Escape && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    if (FCancelButton) FCancelButton->click();
    return;
  }
  QDialog::keyPressEvent(e);
}

// Sees key presses of the buttons and the message label before they do. Returning true ends the
// event there, so one key press does not copy twice.
bool TMsgForm::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress && HandleCopyKey(static_cast<QKeyEvent*>(e))) return true;
  return QDialog::eventFilter(watched, e);
}

bool TMsgForm::HandleCopyKey(QKeyEvent* e) {
  // Ctrl must be the only modifier, apart from the keypad flag; Ctrl+Shift+C is left to the normal
  // handling.
  if (e->key() != Qt::Key_C || (e->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier) return false;
  QApplication::beep();
  QGuiApplication::clipboard()->setText(CopyText());
  return true;
}

// Uses the message as the caller passed it, with its tabs, not the expanded text of the label.
// Button captions lose their '&' marks and are each followed by three spaces: "&Yes" and "&No"
// give "Yes   No   ".
QString TMsgForm::CopyText() const {
  const QString br = QStringLiteral("\r\n");
  const QString divider = QString(27, QLatin1Char('-')) + br;
  QString captions;
  for (const QPushButton* b : FButtons) captions += b->text().remove(QLatin1Char('&')) + QStringLiteral("   ");
  return divider + windowTitle() + br + divider + FMessageText + br + divider + captions + br + divider;
}

// The caller owns the returned form, and the form owns its child widgets. Building uses up the
// hints of the buttons shown, so a hint serves one dialog only.
std::unique_ptr<TMsgForm> BuildMsgForm(const QString& Msg, TMsgDlgType Kind, TMsgDlgButtons Buttons, bool ShowHint) {
  auto form = std::make_unique<TMsgForm>();
  TMsgForm& f = *form;
  f.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint);
  f.setLayoutDirection(QApplication::layoutDirection());
  f.setFont(DesignFont(MessageFontPixels));
  const QFontMetrics fm(f.font());

  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The mean advance of the 52 letters, rounded down: 330 pixels give 6.
  const QSize averageChar(fm.horizontalAdvance(letters) / 52, fm.height());

  std::array<int, MsgButtonKinds>& widths = ButtonWidths();
  int cachedWidth = 0, count = 0;
  for (int k = 0; k < MsgButtonKinds; ++k) {
    if (!HasButton(Buttons, static_cast<TMsgDlgBtn>(k))) continue;
    ++count;
    // Measured once per kind, with 35 pixels added around the caption. The widest button present
    // sets the width of them all.
    if (widths[k] == 0)
      widths[k] = fm.boundingRect(QRect(), Qt::TextSingleLine | Qt::TextShowMnemonic, ButtonCaptions()[k]).width() + 35;
    cachedWidth = std::max(cachedWidth, widths[k]);
  }

  const QString shown = ExpandTabs(OneLineBreak(Msg));
  const QRect screen = ScreenRect();
  // The flags ask for no word wrap, so only line breaks in the text start a new line, matching the
  // label's setting below.
  const QRect textRect = shown.isEmpty() ? QRect() : fm.boundingRect(QRect(0, 0, screen.width() / 2, 0), 0, shown);
  const QSize text(textRect.width(), textRect.height());
  const bool withIcon = Kind != mtCustom;
  const TMsgLayout l = MsgLayout(averageChar, text, cachedWidth, count, withIcon);

  f.setFixedSize(l.Client);
  f.move(screen.width() / 2 - l.Client.width() / 2, screen.height() / 2 - l.Client.height() / 2);
  f.setWindowTitle(Kind == mtCustom ? QGuiApplication::applicationDisplayName() : KindTitles()[Kind]);

  if (withIcon) {
    auto* image = new QLabel(&f);
    image->setObjectName(QStringLiteral("Image"));
    image->setGeometry(QRect(l.Icon, QSize(32, 32)));
    image->setPixmap(f.style()->standardIcon(KindIcon(Kind), nullptr, &f).pixmap(32, 32));
  }

  f.FMessageText = Msg;
  f.Message = new QLabel(&f);
  f.Message->setObjectName(QStringLiteral("Message"));
  f.Message->setTextFormat(Qt::PlainText);
  f.Message->setWordWrap(false);
  f.Message->setText(shown);
  f.Message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPoint labelAt = l.Label;
  // Mirrors the label for right-to-left layouts: in a client 256 wide, a 100-pixel text at x 59
  // moves to x 97.
  if (f.layoutDirection() == Qt::RightToLeft) labelAt.setX(l.Client.width() - labelAt.x() - text.width());
  f.Message->setGeometry(QRect(labelAt, text));

  // OK, else Yes, else Retry is the default; Cancel, else No, else OK answers Escape.
  const TMsgDlgBtn defaultKind = HasButton(Buttons, mbOK) ? mbOK : HasButton(Buttons, mbYes) ? mbYes : mbRetry;
  // The last choice of each chain is not checked for presence. If that button is missing, no kind
  // matches in the loop and the pointer stays null, which the code using it tests for.
  const TMsgDlgBtn cancelKind = HasButton(Buttons, mbCancel) ? mbCancel : HasButton(Buttons, mbNo) ? mbNo : mbOK;
  QPushButton* defaultButton = nullptr;
  std::size_t place = 0;
  for (int k = 0; k < MsgButtonKinds; ++k) {
    if (!HasButton(Buttons, static_cast<TMsgDlgBtn>(k))) continue;
    auto* b = new QPushButton(ButtonCaptions()[k], &f);
    b->setObjectName(QString::fromLatin1(ButtonNames[k]));
    // Positions are counted over the buttons present, not over kinds: with OK and Cancel, kinds 2
    // and 3 take places 0 and 1.
    b->setGeometry(QRect(l.Buttons[place++], QSize(l.ButtonWidth, l.ButtonHeight)));
    b->setAutoDefault(true);
    if (k == defaultKind) {
      b->setDefault(true);
      defaultButton = b;
    }
    if (k == cancelKind) f.FCancelButton = b;
    QString& hint = ButtonHints()[k];
    if (!hint.isEmpty()) {
      // A hint shows only when the dialog shows hints.
      if (ShowHint) b->setToolTip(hint);
      // Cleared even when hints are not shown, so it cannot turn up in a later dialog.
      hint.clear();
    }
    const int result = ModalResults[k];
    TMsgForm* dialog = &f;
    if (k == mbHelp)
      QObject::connect(b, &QPushButton::clicked, dialog, [dialog] {
        // A context of -1 means there is no help topic, and then the click does nothing.
        if (dialog->HelpContext() != -1 && HelpHandler()) HelpHandler()(dialog->HelpContext(), dialog->HelpFile());
      });
    else
      QObject::connect(b, &QPushButton::clicked, dialog, [dialog, result] { dialog->done(result); });
    b->installEventFilter(&f);
    f.FButtons.push_back(b);
  }
  f.Message->installEventFilter(&f);
  if (defaultButton) defaultButton->setFocus();
  f.SetShowHint(ShowHint);
  return form;
}

int ShowMsgDialog(const QString& Msg, const QString& Title, TMsgDlgType Kind, TMsgDlgButtons Buttons, bool ShowHint,
                  int32_t HelpCtx, const QString& HelpFileName, TPosition Position, int32_t X, int32_t Y) {
  const std::unique_ptr<TMsgForm> form = BuildMsgForm(Msg, Kind, Buttons, ShowHint);
  form->SetHelpContext(HelpCtx);
  form->SetHelpFile(HelpFileName);
  if (!Title.isEmpty()) form->setWindowTitle(Title);
  // A negative coordinate means "not given". Each axis is set on its own; the other keeps the
  // centred value from BuildMsgForm.
  if (X >= 0) form->move(X, form->y());
  if (Y >= 0) form->move(form->x(), Y);
  if (X < 0 && Y < 0 && (Position == poScreenCenter || Position == poDesktopCenter)) {
    const QRect screen = ScreenRect();
    const QSize outer = form->frameGeometry().size();
    form->move(screen.center().x() - outer.width() / 2, screen.center().y() - outer.height() / 2);
  }
  // Blocks in a nested event loop until done() is called; the form is destroyed on return.
  return form->exec();
}

TConfirmAnswer MsgConfirm(const std::string& Text) {
  ButtonCaptions()[mbYes] = QString::fromStdString(GetLngText("BCYes"));
  ButtonCaptions()[mbNo] = QString::fromStdString(GetLngText("BCNo"));
  const int result =
      ShowMsgDialog(QString::fromStdString(Text), QString::fromStdString(GetLngText("MTConfirmation")), mtConfirmation,
                    MsgButtons({mbYes, mbNo}), false, -1, QString(), poScreenCenter, -1, -1);
  // The enumerators for Yes and No must equal the codes 6 and 7 in ModalResults, or an answer
  // would be taken for Closed.
  switch (result) {
    case static_cast<int>(TConfirmAnswer::Yes):
      return TConfirmAnswer::Yes;
    case static_cast<int>(TConfirmAnswer::No):
      return TConfirmAnswer::No;
    default:
      return TConfirmAnswer::Closed;
  }
}

void MsgInfo(const std::string& Text) {
  // As the only button, OK is both the default and the one Escape presses.
  ButtonCaptions()[mbOK] = QString::fromStdString(GetLngText("BCOK"));
  (void)ShowMsgDialog(QString::fromStdString(Text), QString::fromStdString(GetLngText("MTInformation")), mtInformation,
                      MsgButtons({mbOK}), false, -1, QString(), poScreenCenter, -1, -1);
}

QString ProductTitle() {
  std::string caption;
  // An error box must show even when the language cannot be loaded.
  try {
    const TMultipleLanguages& languages = MultipleLanguages();
    // The identifier is empty until a language file has been loaded, so there is no caption to
    // look up before that.
    if (!languages.LanguageID().empty())
      caption =
          TIniFile(languages.LanguageFile()).ReadString("TKivraUpdateMainForm", "TKivraUpdateMainForm.Caption", "");
  } catch (const std::exception&) {
    caption.clear();
  }
  return caption.empty() ? QString::fromUtf8("Dorvane-在线升级") : QString::fromStdString(caption);
}

void MsgError(const std::string& Text) {
  // Without a title the window system would show the executable's name, and
  // an OK button without its caption reads as no way out.
  std::string ok;
  // The first use of the localisation object may throw while building it, and each later call
  // tries again. This lookup therefore needs its own catch besides the one in ProductTitle.
  try {
    ok = GetLngText("BCOK");
  } catch (const std::exception&) {
    ok.clear();
  }
  ButtonCaptions()[mbOK] = ok.empty() ? QStringLiteral("OK") : QString::fromStdString(ok);
  (void)ShowMsgDialog(QString::fromStdString(Text), ProductTitle(), mtError, MsgButtons({mbOK}), false, -1, QString(),
                      poScreenCenter, -1, -1);
}
