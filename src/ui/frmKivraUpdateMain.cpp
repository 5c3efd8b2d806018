#include "ui/frmKivraUpdateMain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>

#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "support/uFailureText.h"
#include "support/uMultipleLanguages.h"
#include "ui/QtGlue.h"
#include "ui/QtPropertyModel.h"
#include "ui/frmProxyOption.h"
#include "update/uLib.h"
#include "update/uUpdateImpl.h"

namespace {

// The design's colours, given as $00BBGGRR values.
const QColor DarkBlue = DesignColor(9981440);    // (0, 78, 152)
const QColor DarkPurple = DesignColor(4194368);  // (64, 0, 64)
const QColor FrameBlue = DesignColor(14399658);  // (170, 184, 219)

// The height of one line of text in `label`'s font: the font's line spacing,
// or what its glyphs take when that is more (the Chinese font's reach a
// pixel below its descent), and a pixel to spare.
int LineHeight(const QLabel& label) {
  const QFontMetrics fm = label.fontMetrics();
  return std::max(fm.lineSpacing(), fm.boundingRect(QString::fromUtf8("Ågy国的，")).height()) + 1;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int left, int top, bool bold = false) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(DesignFont(12, bold));
  // Sized to the rest of the page, so a longer translated text still fits.
  label->setGeometry(left, top, parent->width() - left - 4, LineHeight(*label));
  return label;
}

// A fixed-size status line: the design's 12 pixels, or the font's line height
// when that is taller, so that descenders are not cut.
QLabel* MakeFixedLabel(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(DesignFont(12));
  label->setGeometry(left, top, 305, std::max(12, LineHeight(*label)));
  return label;
}

// By style sheet: a palette colour set on a child before the window is shown
// does not survive the application palette that showing it applies.
void SetTextColor(QWidget* w, const QColor& color) { w->setStyleSheet(QStringLiteral("color: %1").arg(color.name())); }

// The banner of the left panel, painted rather than stored: a deep blue
// gradient with soft rings and the product's name.
QPixmap BannerPicture(int width, int height) {
  QPixmap pixmap(width, height);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, height);
  sky.setColorAt(0.0, QColor(0, 78, 152));
  sky.setColorAt(0.6, QColor(24, 112, 190));
  sky.setColorAt(1.0, QColor(120, 170, 220));
  p.fillRect(pixmap.rect(), sky);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 4; ++i) {
    p.setBrush(QColor(255, 255, 255, 22 + 8 * i));
    const int r = 150 - 30 * i;
    p.drawEllipse(QPoint(width - 10, height - 40), r, r);
  }
  // An upward arrow: the update.
  QPainterPath arrow;
  const double cx = width / 2.0, top = 36;
  arrow.moveTo(cx, top);
  arrow.lineTo(cx + 26, top + 28);
  arrow.lineTo(cx + 11, top + 28);
  arrow.lineTo(cx + 11, top + 62);
  arrow.lineTo(cx - 11, top + 62);
  arrow.lineTo(cx - 11, top + 28);
  arrow.lineTo(cx - 26, top + 28);
  arrow.closeSubpath();
  p.setBrush(QColor(255, 255, 255, 230));
  p.drawPath(arrow);
  p.setPen(QColor(255, 255, 255));
  QFont font = DesignFont(16, true);
  p.setFont(font);
  p.drawText(QRect(0, 112, width, 24), Qt::AlignCenter, QStringLiteral("Dorvane"));
  p.setPen(QPen(QColor(255, 255, 255, 160), 1));
  p.drawLine(20, 142, width - 20, 142);
  return pixmap;
}

}  // namespace

// ---- progress bar ----------------------------------------------------------------

TLedProgressBar::TLedProgressBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(false);
  // QProgressBar::setValue repaints at once: each file's step would cost a
  // paint.
  FShow = new TShowThrottle(
      [this] {
        setValue(std::clamp(FPercent, 0, 100));
        update();
      },
      this);
}

void TLedProgressBar::SetPercent(int value) {
  FPercent = value;
  FShow->Request();
  Q_EMIT PercentChanged(value);
}

void TLedProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  p.setPen(FrameBlue);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  // Interior offset 1 inside the one-pixel border.
  const QRect inner = rect().adjusted(2, 2, -2, -2);
  const int lit = std::clamp(FPercent, 0, 100) * SegmentCount / 100;
  const double step = static_cast<double>(inner.width()) / SegmentCount;
  for (int i = 0; i < lit; ++i) {
    const int x0 = inner.left() + static_cast<int>(i * step);
    const int x1 = inner.left() + static_cast<int>((i + 1) * step) - 1;  // one-pixel gap between segments
    p.fillRect(QRect(QPoint(x0, inner.top()), QPoint(x1 - 1, inner.bottom())), DarkPurple);
  }
}

// ---- the window ------------------------------------------------------------------

TKivraUpdateMainForm::TKivraUpdateMainForm(std::vector<std::string> params, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FOwnSession(std::make_unique<TUpdateSession>(std::move(params))),
      FSession(FOwnSession.get()) {
  CreateControls();
  Attach();
  FSession->Start();
}

TKivraUpdateMainForm::TKivraUpdateMainForm(TUpdateSession& session, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FSession(&session) {
  CreateControls();
  Attach();
}

TKivraUpdateMainForm::~TKivraUpdateMainForm() {
  FSession->SetObserver(nullptr);
  ReleaseWorkers();
  FModel.reset();
}

void TKivraUpdateMainForm::CreateControls() {
  setObjectName(QStringLiteral("KivraUpdateMainForm"));
  setWindowTitle(QString::fromUtf8("Dorvane-在线升级"));
  setFixedSize(447, 304);
  setFont(DesignFont(12));
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  // Actions first: the buttons created below show their captions.
  auto makeAction = [this](const char* name, const char* caption) {
    auto* action = new QAction(QString::fromUtf8(caption), this);
    action->setObjectName(QString::fromLatin1(name));
    return action;
  };
  actNext = makeAction("actNext", "下一步(&N)");
  actCancel = makeAction("actCancel", "取消(&C)");
  actProxyOption = makeAction("actProxyOption", "高级网络设置");
  connect(actNext, &QAction::triggered, this,
          [this] { FSession->Next(ckbRunMainApp->isVisibleTo(this) && ckbRunMainApp->isChecked()); });
  connect(actCancel, &QAction::triggered, this, [this] { FSession->Cancel(); });
  connect(actProxyOption, &QAction::triggered, this, [this] { actProxyOptionExecute(); });

  auto* pnlLeft = new QFrame(this);
  pnlLeft->setObjectName(QStringLiteral("pnlLeft"));
  pnlLeft->setGeometry(0, 0, 123, 263);
  pnlLeft->setFrameStyle(QFrame::Panel | QFrame::Raised);
  auto* img1 = new QLabel(pnlLeft);
  img1->setObjectName(QStringLiteral("img1"));
  img1->setGeometry(1, 1, 121, 261);
  img1->setPixmap(BannerPicture(121, 261));

  auto* pnl1 = new QFrame(this);
  pnl1->setObjectName(QStringLiteral("pnl1"));
  pnl1->setGeometry(123, 0, 324, 263);
  nbBox = new QStackedWidget(pnl1);
  nbBox->setObjectName(QStringLiteral("nbBox"));
  nbBox->setGeometry(0, 0, 324, 263);
  auto makePage = [this](const char* name) {
    auto* page = new QWidget(nbBox);
    page->setObjectName(QString::fromLatin1(name));
    page->resize(nbBox->size());
    nbBox->addWidget(page);
    return page;
  };

  QWidget* page0 = makePage("FirstPage");
  MakeLabel(page0, "lbl1", "欢迎使用在线升级", 6, 8, true);
  MakeLabel(page0, "lbl2", "本程序可以帮助您升级到最新的软件版本", 6, 32);
  MakeLabel(page0, "lbl3", "使用internet连接进行在线升级操作", 6, 96);
  QLabel* lbl4 = MakeLabel(page0, "lbl4", "点击下一步开始查询可用更新...", 6, 232);
  // Beside btnProxyOption: a longer translated text wraps to a second line.
  lbl4->setGeometry(6, 232, 200, 2 * lbl4->fontMetrics().height());
  lbl4->setWordWrap(true);
  lbl4->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* btnProxyOption = new QPushButton(page0);
  btnProxyOption->setObjectName(QStringLiteral("btnProxyOption"));
  btnProxyOption->setGeometry(211, 226, 105, 25);
  btnProxyOption->setFocusPolicy(Qt::ClickFocus);
  btnProxyOption->setIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  LinkButtonToAction(*btnProxyOption, *actProxyOption);
  // The caption decides the width (a translation may be longer than the
  // design's 105 pixels): the button keeps the design's right edge and grows
  // to the left, and lbl4 beside it gives way.
  const auto fitProxyButton = [btnProxyOption, lbl4] {
    const int right = 211 + 105, width = std::max(105, btnProxyOption->sizeHint().width());
    btnProxyOption->setGeometry(right - width, 226, width, 25);
    const int lbl4Width = std::max(0, btnProxyOption->x() - 5 - lbl4->x());
    lbl4->resize(lbl4Width, std::max(2 * lbl4->fontMetrics().lineSpacing(), lbl4->heightForWidth(lbl4Width)));
  };
  fitProxyButton();
  connect(actProxyOption, &QAction::changed, btnProxyOption, fitProxyButton);

  QWidget* page1 = makePage("SecondPage");
  MakeLabel(page1, "lbl6", "欢迎使用在线升级", 6, 8, true);
  MakeLabel(page1, "lbl5", "本程序可以帮助您升级到最新的软件版本", 6, 32);
  MakeLabel(page1, "lbl7", "该过程可能需要花费几分钟", 8, 64);
  lblF_Msg = MakeFixedLabel(page1, "lblF_Msg", "", 8, 216);

  QWidget* page2 = makePage("ThirdPage");
  SetTextColor(MakeLabel(page2, "lbl9", "更新说明", 8, 8), DarkBlue);
  mmoUpdateDesc = new QPlainTextEdit(page2);
  mmoUpdateDesc->setObjectName(QStringLiteral("mmoUpdateDesc"));
  mmoUpdateDesc->setGeometry(8, 24, 305, 183);
  mmoUpdateDesc->setReadOnly(true);
  mmoUpdateDesc->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Tooltip colours inside a flat frame.
  mmoUpdateDesc->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; background: %2; color: %3; }")
                                   .arg(FrameBlue.name(), QApplication::palette().color(QPalette::ToolTipBase).name(),
                                        QApplication::palette().color(QPalette::ToolTipText).name()));
  lblT_Msg = MakeFixedLabel(page2, "lblT_Msg", "", 8, 215);
  SetTextColor(lblT_Msg, DarkBlue);
  FFileMsgShow = new TShowThrottle([this] { lblT_Msg->setText(FFileMsg); }, this);
  rzprgrsbr1 = new TLedProgressBar(page2);
  rzprgrsbr1->setObjectName(QStringLiteral("rzprgrsbr1"));
  rzprgrsbr1->setGeometry(8, 234, 305, 19);

  QWidget* page3 = makePage("Fourthpage");
  lbl8 = MakeLabel(page3, "lbl8", "感谢使用在线升级", 6, 8, true);
  lblUpdateAfter = MakeFixedLabel(page3, "lblUpdateAfter", "lblUpdateAfter", 8, 32);
  lblUpdateAfter->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Not of the design: the cause of a failed check or download, between the
  // result line and the closing words.
  lblFailureCause = new QLabel(page3);
  lblFailureCause->setObjectName(QStringLiteral("lblFailureCause"));
  lblFailureCause->setFont(DesignFont(12));
  lblFailureCause->setWordWrap(true);
  lblFailureCause->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblFailureCause->setGeometry(8, 50, 305, 34);
  SetTextColor(lblFailureCause, QColor(128, 0, 0));
  lblFailureCause->hide();
  lbl10 = MakeLabel(page3, "lbl10", "欢迎以后继续关注Dorvane软件的更新", 8, 88);
  ckbRunMainApp = new QCheckBox(QString::fromUtf8("完成后立即运行主程序"), page3);
  ckbRunMainApp->setObjectName(QStringLiteral("ckbRunMainApp"));
  ckbRunMainApp->setGeometry(13, 232, 156, 17);
  ckbRunMainApp->setChecked(true);

  auto* pnlBottom = new QFrame(this);
  pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
  pnlBottom->setGeometry(0, 263, 447, 41);
  auto* groove = new QFrame(pnlBottom);  // the bevel between the pages and the buttons
  groove->setGeometry(0, 0, 447, 2);
  groove->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  btn1 = new QPushButton(pnlBottom);
  btn1->setObjectName(QStringLiteral("btn1"));
  btn1->setGeometry(240, 8, 95, 25);
  btn1->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
  btn1->setDefault(true);
  LinkButtonToAction(*btn1, *actNext);
  btn2 = new QPushButton(pnlBottom);
  btn2->setObjectName(QStringLiteral("btn2"));
  btn2->setGeometry(349, 8, 91, 25);
  btn2->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  LinkButtonToAction(*btn2, *actCancel);

  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

// ---- the view of the session -----------------------------------------------------

void TKivraUpdateMainForm::Attach() {
  FModel = std::make_unique<TQtFormModel>(*this, "TKivraUpdateMainForm");
  MultipleLanguages().TranslateForm(*FModel);
  FDesignHeading = lbl8->text();
  FDesignNext = actNext->text();
  nbBox->setCurrentIndex(0);
  // Draw the first state in full, whatever the window showed before.
  FShown = TWizardView{};
  FDrawn = false;
  FSession->SetObserver(this);
}

void TKivraUpdateMainForm::ReleaseWorkers() { FSession->ReleaseWorkers(); }

void TKivraUpdateMainForm::ViewChanged(const TWizardView& view) {
  if (view.State == TSessionState::End) return;  // Ended() closes the window
  const TWizardView was = FShown;
  const bool first = !FDrawn;
  FShown = view;
  FDrawn = true;
  nbBox->setCurrentIndex(view.Page());
  lblF_Msg->setText(Q(view.CheckMsg));
  if (view.StatusMsg != was.StatusMsg || first) SetDownloadMsg(Q(view.StatusMsg));
  if (view.Description != was.Description) {
    QStringList lines;
    for (const std::string& line : view.Description) lines << Q(line);
    mmoUpdateDesc->setPlainText(lines.join(QLatin1Char('\n')));
  }
  if (view.Progress != was.Progress || first) rzprgrsbr1->SetPercent(view.Progress);
  actNext->setText(view.NextCaption.empty() ? FDesignNext : Q(view.NextCaption));
  actNext->setEnabled(view.NextEnabled);
  actCancel->setEnabled(view.CancelEnabled);
  ckbRunMainApp->setVisible(view.RunMainAppVisible);
  lbl8->setText(view.ResultHeading.empty() ? FDesignHeading : Q(view.ResultHeading));
  if (view.Page() == 3) {
    // The result line wraps: a failure names a URL or a path, which is long.
    lblUpdateAfter->setText(Q(view.ResultText));
    lblUpdateAfter->setWordWrap(view.ResultFailed);
    SetTextColor(lblUpdateAfter, view.ResultFailed ? QColor(255, 0, 0) : palette().color(QPalette::WindowText));
    const int width = lblUpdateAfter->width();
    const int height = view.ResultFailed ? lblUpdateAfter->heightForWidth(width) : 0;
    lblUpdateAfter->resize(width, std::max({12, LineHeight(*lblUpdateAfter), height}));
    // A failure's message takes the room of the closing words.
    lbl10->setVisible(!view.ResultFailed);
    lblFailureCause->setText(Q(view.FailureDetail));
    lblFailureCause->setVisible(view.ResultFailed && !view.FailureDetail.empty());
    if (lblFailureCause->isVisibleTo(this)) {
      const int top = lblUpdateAfter->geometry().bottom() + 6;
      lblFailureCause->setGeometry(8, top, width, lblFailureCause->heightForWidth(width));
    }
  }
}

void TKivraUpdateMainForm::FileStarted(const std::string& statusMsg) {
  FShown.StatusMsg = statusMsg;
  FFileMsg = Q(statusMsg);
  FFileMsgShow->Request();
}

void TKivraUpdateMainForm::FileDone(const std::string& statusMsg, int progress) {
  FileStarted(statusMsg);
  FShown.Progress = progress;
  rzprgrsbr1->SetPercent(progress);
}

void TKivraUpdateMainForm::ShowRequested() {
  show();
  raise();
  activateWindow();
}

bool TKivraUpdateMainForm::OfferElevation(const TFailure& failure) {
  return ShowConfirm(FailureMessage(failure) + "\n\n" + GetLngText("AskElevation")) == TConfirmAnswer::Yes;
}

void TKivraUpdateMainForm::Ended() {
  if (FClosing) return;
  FClosing = true;
  close();
}

void TKivraUpdateMainForm::SetDownloadMsg(const QString& text) {
  FFileMsgShow->Cancel();
  lblT_Msg->setText(text);
}

void TKivraUpdateMainForm::actProxyOptionExecute() {
  TProxyOptionForm dialog(this, FSession->Options());
  dialog.exec();
}

// ---- Qt events -------------------------------------------------------------------

void TKivraUpdateMainForm::closeEvent(QCloseEvent* event) {
  // The close box ends the run from any state; the session's own end closes
  // the window through Ended().
  if (!FSession->Ended()) {
    FClosing = true;
    FSession->Close();
  }
  event->accept();
  Q_EMIT FormClosed();
}

void TKivraUpdateMainForm::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FSession->Activated();
  QWidget::changeEvent(event);
}

void TKivraUpdateMainForm::keyPressEvent(QKeyEvent* event) {
  // Enter is the default button's, wherever the focus is: Qt moves the focus
  // from a disabled Next to Cancel, and Enter must never cancel a run. Space
  // still presses the focused button.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    btn1->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}
