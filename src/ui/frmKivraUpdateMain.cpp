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

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "download/uLocalOptionMng.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Platform.h"
#include "startup/uDealwithParams.h"
#include "support/uMultipleLanguages.h"
#include "ui/QtGlue.h"
#include "ui/QtPropertyModel.h"
#include "ui/frmProxyOption.h"
#include "update/uInstall.h"
#include "update/uLib.h"
#include "update/uManifestTrust.h"
#include "update/uUpdateFiles.h"
#include "update/uUpdateImpl.h"

namespace {

constexpr const char* HostAppName = "Dorvane.exe";
constexpr int KillAttempts = 5;

// The design's colours, given as $00BBGGRR values.
const QColor DarkBlue = DesignColor(9981440);     // (0, 78, 152)
const QColor DarkPurple = DesignColor(4194368);   // (64, 0, 64)
const QColor FrameBlue = DesignColor(14399658);   // (170, 184, 219)


QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int left, int top, bool bold = false) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(DesignFont(12, bold));
  // Sized to the rest of the page, so a longer translated text still fits.
  label->setGeometry(left, top, parent->width() - left - 4, label->fontMetrics().height());
  return label;
}

// A fixed-size status line: the design's 12 pixels, or the font's line height
// when that is taller, so that descenders are not cut.
QLabel* MakeFixedLabel(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(DesignFont(12));
  label->setGeometry(left, top, 305, std::max(12, label->fontMetrics().height()));
  return label;
}

// By style sheet: a palette colour set on a child before the window is shown
// does not survive the application palette that showing it applies.
void SetTextColor(QWidget* w, const QColor& color) {
  w->setStyleSheet(QStringLiteral("color: %1").arg(color.name()));
}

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

std::string DownloadFailureCause(const std::string& error, bool proxyAuth) {
  if (error.empty()) return {};
  if (std::string tls = SecureConnectionCause(error); !tls.empty()) return tls;
  // A proxy's own refusals read as the proxy test words them.
  for (const char* part : {"proxy", "Proxy", "SOCKS", " 407"})
    if (error.find(part) != std::string::npos) return ProxyTestFailureCause(error, proxyAuth);
  return ErrorCauseText(error, {{{"is no update manifest"}, "DownloadErrNoManifest"},
                                {{"signature", "not signed"}, "DownloadErrSignature"},
                                {{"Unsupported URL scheme"}, "DownloadErrScheme"},
                                {{"File too large"}, "DownloadErrTooLarge"},
                                {{"Could not resolve host"}, "DownloadErrHostNotFound"},
                                {{"Connection refused", "Couldn't connect"}, "DownloadErrRefused"},
                                {{"too slow", "took too long", "timed out", "Timeout"}, "DownloadErrTimeout"},
                                {{" 404 "}, "DownloadErrNotFound"},
                                {{"HTTP/", "HTTP status"}, "DownloadErrStatus"},
                                {{"transfer closed", "Recv failure", "reset by peer", "Empty reply"}, "DownloadErrDropped"},
                                {{"Cannot "}, "DownloadErrDisk"}});
}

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

int DownloadProgressPercent(int done, int count) {
  if (count == 0) return 100;
  return (200 * done + count) / (2 * count);
}

// ---- the window ------------------------------------------------------------------

TKivraUpdateMainForm::TKivraUpdateMainForm(std::vector<std::string> params, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      FParams(std::move(params)) {
  CreateControls();
  FormCreate();
}

TKivraUpdateMainForm::~TKivraUpdateMainForm() { FormDestroy(); }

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
  connect(actNext, &QAction::triggered, this, [this] { actNextExecute(); });
  connect(actCancel, &QAction::triggered, this, [this] { actCancelExecute(); });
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
  MakeLabel(page3, "lbl8", "感谢使用在线升级", 6, 8, true);
  lblUpdateAfter = MakeFixedLabel(page3, "lblUpdateAfter", "lblUpdateAfter", 8, 32);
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
  MakeLabel(page3, "lbl10", "欢迎以后继续关注Dorvane软件的更新", 8, 88);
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

int TKivraUpdateMainForm::PageIndex() const { return nbBox->currentIndex(); }
void TKivraUpdateMainForm::SetPage(int index) { nbBox->setCurrentIndex(index); }

void TKivraUpdateMainForm::RunMainApp() { RunApp(platform::ApplicationDir() + HostAppName, ""); }

// ---- handlers --------------------------------------------------------------------

void TKivraUpdateMainForm::FormCreate() {
  FModel = std::make_unique<TQtFormModel>(*this, "TKivraUpdateMainForm");
  MultipleLanguages().TranslateForm(*FModel);
  FQuietMode = false;
  FAutoUpdateFile = false;

  FUpdate = std::make_unique<TClientUpdate>();
  FUpdate->OnCheckingUpdateInfo = [this](TObject* s) { HandleCheckingUpdateInfo(s); };
  FUpdate->OnNeedUpdate = [this](TObject* s, bool need) { HandleNeedUpdate(s, need); };
  FUpdate->OnDisplayDownloadMsg = [this](TObject* s, const std::string& m) { HandleDisplayDownloadMsg(s, m); };
  FUpdate->OnDownloadOneFileStart = [this](TObject* s, const std::string& m) { HandleDownloadOneFileStart(s, m); };
  FUpdate->OnDownloadOneFileDone = [this](TObject* s, const std::string& m) { HandleDownloadOneFileDone(s, m); };
  FUpdate->OnDownloadDone = [this](TObject* s) { HandleDownloadDone(s); };
  FUpdate->OnDownloadFailue = [this](TObject* s) { HandleDownloadFailure(s); };

  SetPage(0);
  FDoneCount = 0;
  ReadSwitches();
  if (FAutoUpdateFile) {
    StartApplyMode();
  } else if (FQuietMode) {
    DebugLog("后台悄悄检测升级");
    FShowMainForm = false;
    FUpdate->CheckingUpdateInfo();
  }
}

void TKivraUpdateMainForm::FormDestroy() {
  ReleaseWorkers();
  FModel.reset();
}

void TKivraUpdateMainForm::ReleaseWorkers() {
  // The controller waits for its workers; none may reach this window after.
  // reset() clears the field before the controller goes.
  FUpdate.reset();
  if (FStagingCleanupPending) {
    FStagingCleanupPending = false;
    if (!ReadNeedUpdate()) DeleteStagingDir();
  }
}

void TKivraUpdateMainForm::ReadSwitches() {
  for (const std::string& param : FParams) {
    if (MatchSwitch(param, "/q")) FQuietMode = true;
    if (MatchSwitch(param, "/s")) FAutoUpdateFile = true;
  }
}

void TKivraUpdateMainForm::actNextExecute() {
  switch (PageIndex()) {
    case 0:
      actNext->setEnabled(false);
      SetPage(1);
      FUpdate->SetManual(true);
      FUpdate->CheckingUpdateInfo();
      break;
    case 2:
      if (FAutoUpdateFile) {
        UpdateLocalFiles();
      } else {
        actNext->setEnabled(false);
        FUpdate->Update();
      }
      break;
    case 3:
      if (ckbRunMainApp->isVisibleTo(this) && ckbRunMainApp->isChecked()) RunMainApp();
      close();
      break;
    default:
      break;
  }
}

void TKivraUpdateMainForm::actCancelExecute() {
  if (!FAutoUpdateFile) {
    FUpdate->Cancel();
    close();
    return;
  }
  switch (FUpdateMode) {
    case 1:
      close();
      break;
    case 2:
      // The user declines this release: it is not offered again by a quiet
      // check, and the staging directory goes with the close.
      WriteNeedUpdate(false);
      SetNoWarningVersion(GetStagedVersion());
      RunMainApp();
      close();
      break;
    default:
      break;
  }
}

void TKivraUpdateMainForm::actProxyOptionExecute() {
  TProxyOptionForm dialog(this);
  dialog.exec();
}

void TKivraUpdateMainForm::HandleCheckingUpdateInfo(TObject*) { lblF_Msg->setText(Q(GetLngText("GettingUpdateInfo"))); }

void TKivraUpdateMainForm::HandleNeedUpdate(TObject*, bool Need) {
  actNext->setEnabled(true);
  if (Need) {
    SetPage(2);
    QStringList lines;
    for (const std::string& line : FUpdate->UpdateDescription()) lines << Q(line);
    mmoUpdateDesc->setPlainText(lines.join(QLatin1Char('\n')));
    SetDownloadMsg(Q(GetLngText("NeedUpdateTip")));
    actNext->setText(Q(GetLngText("Btn_Update")));
    rzprgrsbr1->SetPercent(0);
    if (FQuietMode) {
      DebugLog("后台悄悄下载升级文件...");
      actNext->trigger();
    }
  } else {
    ckbRunMainApp->hide();
    SetPage(3);
    lblUpdateAfter->setText(Q(GetLngText("ThisIsLastVersion")));
    actNext->setText(Q(GetLngText("Btn_Finish")));
    actCancel->setEnabled(false);
    if (FQuietMode) close();
  }
}

void TKivraUpdateMainForm::SetDownloadMsg(const QString& text) {
  FFileMsgShow->Cancel();
  lblT_Msg->setText(text);
}

void TKivraUpdateMainForm::ShowFileMsg(const std::string& Msg) {
  FFileMsg = Q(Msg);
  FFileMsgShow->Request();
}

void TKivraUpdateMainForm::HandleDisplayDownloadMsg(TObject*, const std::string& Msg) { SetDownloadMsg(Q(Msg)); }

void TKivraUpdateMainForm::HandleDownloadOneFileStart(TObject*, const std::string& Msg) { ShowFileMsg(Msg); }

void TKivraUpdateMainForm::HandleDownloadOneFileDone(TObject*, const std::string& Msg) {
  ShowFileMsg(Msg);
  ++FDoneCount;
  // The manifest's arrival during the check is counted too: the k-th listed
  // file of a download shows the value for k + 1.
  rzprgrsbr1->SetPercent(DownloadProgressPercent(FDoneCount, static_cast<int>(FUpdate->NeedDownloadFiles().size())));
}

void TKivraUpdateMainForm::HandleDownloadDone(TObject*) {
  SetDownloadMsg(Q(GetLngText("AllFilesDownloadDone")));
  if (FQuietMode) {
    DebugLog("升级文件下载完成！在主程序下次启动时更新软件版本");
    WriteNeedUpdate(true);
    close();
    return;
  }
  rzprgrsbr1->SetPercent(100);
  actNext->setEnabled(true);
  if (ProcessExists(HostAppName)) {
    if (ShowConfirm(GetLngText("ASK_UpdateFirstExitApp")) == 7) {
      ShowFailurePage(GetLngText("UpdateAtNextRun"));
      WriteNeedUpdate(true);
      return;
    }
    bool ended = false;
    for (int attempt = 0; attempt < KillAttempts && !ended; ++attempt) ended = KillProcessByName(HostAppName);
    if (!ended) {
      ShowInfo(GetLngText("CloseAppError"));
      WriteNeedUpdate(true);
      ShowFailurePage(GetLngText("UpdateAtNextRun"));
      return;
    }
  }
  UpdateLocalFiles();
}

bool TKivraUpdateMainForm::UpdateLocalFiles() {
  const std::string before = Trim(FUpdate->BeforeUpdateRunFileName());
  DebugLog("升级前运行程序：" + before);
  RunStagedProgram(before);
  SetDownloadMsg(Q(GetLngText("UpdatingLocalFiles")));
  // A failed copy puts the old release back whole, so a later check offers
  // the same update again.
  if (InstallStagedFiles()) {
    SetPage(3);
    lblUpdateAfter->setText(Q(GetLngText("UpdateFinishTip")));
    actNext->setText(Q(GetLngText("Btn_Finish")));
    actCancel->setEnabled(false);
    const std::string after = Trim(FUpdate->AfterUpdateRunFileName());
    DebugLog("升级后运行程序：" + after);
    RunStagedProgram(after);
    WriteNeedUpdate(false);
    RemoveResumeData();
    DebugLog("本地文件更新成功完成！");
    return true;
  }
  DebugLog("更新文件时候出错，升级失败！");
  if (FQuietMode) {
    close();
  } else {
    ShowInfo(GetLngText("ErrorAtUpdateFile"));
    ShowFailurePage(GetLngText("UpdateFailueTip"));
  }
  return false;
}

void TKivraUpdateMainForm::HandleDownloadFailure(TObject*) {
  // Also the end of a check whose decision failed: the controller reports
  // that as a failed fetch.
  if (FQuietMode) {
    close();
    return;
  }
  const std::string tip = GetLngText("ErrorAtDownloadTip");
  const std::string cause = DownloadFailureCause(FUpdate->LastFailure(), LocalOptions.ProxyData.Auth);
  ShowInfo(cause.empty() ? tip : tip + "\n" + cause);
  ShowFailurePage(tip);
  lblFailureCause->setText(Q(cause));
  lblFailureCause->setVisible(!cause.empty());
}

void TKivraUpdateMainForm::ShowFailurePage(const std::string& Text) {
  ckbRunMainApp->hide();
  lblFailureCause->hide();
  SetPage(3);
  SetTextColor(lblUpdateAfter, QColor(255, 0, 0));
  lblUpdateAfter->setText(Q(Text));
  actNext->setText(Q(GetLngText("Btn_Exit")));
  actNext->setEnabled(true);
  actCancel->setEnabled(false);
}

void TKivraUpdateMainForm::StartApplyMode() {
  FShowMainForm = false;
  if (const std::string refused = CheckStagedManifestTrust(); !refused.empty()) {
    // Whatever mode the staged manifest asks for, it is not trusted: nothing
    // of it is run or installed. It is dropped (NeedUpdate 0, and the close
    // removes the staging directory), or every start of the host would hand
    // it over again; the next check fetches a release anew.
    DebugLog("拒绝安装暂存的升级：" + refused);
    WriteNeedUpdate(false);
    FQuietMode = true;
    RunMainApp();
    close();
    FTerminated = true;
    return;
  }
  const TIniFile staged(StagedManifestPath());
  FUpdateMode = static_cast<uint8_t>(staged.ReadInteger("UpdateMode", "Value", 0));
  const TStringList description = SplitItems(staged.ReadString("Description", "Str", ""), '|');
  if (FUpdateMode == 0) {
    FQuietMode = true;
    UpdateLocalFiles();
    RunMainApp();
    close();
    FTerminated = true;
    return;
  }
  if (FUpdateMode != 1 && FUpdateMode != 2) {
    // A mode this program does not know (a newer publisher's): the user is
    // asked as for an optional update, rather than a hidden run that
    // installs nothing and never ends.
    DebugLog("未知的升级方式：" + std::to_string(FUpdateMode) + "，按可选升级处理");
    FUpdateMode = 2;
  }
  DebugLog("显示升级程序介面");
  FShowMainForm = true;
  SetPage(2);
  SetDownloadMsg(Q(GetLngText(FUpdateMode == 1 ? "MustBeUpdate" : "AskUserCanUpdate")));
  QStringList lines;
  for (const std::string& line : description) lines << Q(line);
  mmoUpdateDesc->setPlainText(lines.join(QLatin1Char('\n')));
  actNext->setText(Q(GetLngText("Btn_UpdateLocalFile")));
}

void TKivraUpdateMainForm::FormClose() {
  // A running download is stopped now; it may still be writing into the
  // staging directory (keeping what arrived for the next run), so removing
  // the directory waits for it (ReleaseWorkers). The window may close from
  // inside a worker's event, where waiting for the worker would never end.
  if (FUpdate && FUpdate->Busy()) {
    FUpdate->Silence();
    FStagingCleanupPending = true;
    return;
  }
  if (!ReadNeedUpdate()) DeleteStagingDir();
}

void TKivraUpdateMainForm::FormActivate() { FQuietMode = false; }

void TKivraUpdateMainForm::DeleteStagingDir() {
  DebugLog("删除临时文件夹！");
  // What arrived of a broken-off download stays for the next run.
  RemoveStagingDir(false);
}

void TKivraUpdateMainForm::WriteNeedUpdate(bool Value) { SetNeedUpdate(Value); }
bool TKivraUpdateMainForm::ReadNeedUpdate() const { return GetNeedUpdate(); }

std::string TKivraUpdateMainForm::GetStagedVersion() const {
  return TIniFile(StagedManifestPath()).ReadString("Version", "Ver", "0.0.0.0");
}

// ---- Qt events -------------------------------------------------------------------

void TKivraUpdateMainForm::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
  Q_EMIT FormClosed();
}

void TKivraUpdateMainForm::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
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
