#include "ui/frmProxyOption.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>

#include <algorithm>
#include <optional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/SysUtils.h"
#include "download/uLocalOptionMng.h"
#include "download/uVxDownloader.h"
#include "support/uFailureText.h"
#include "support/uMultipleLanguages.h"
#include "ui/CustomDialogs.h"
#include "ui/QtGlue.h"
#include "update/uLib.h"
#include "update/uUpdateFiles.h"
#include "update/uUpdateImpl.h"

namespace {

std::string TrimmedText(const QLineEdit* e) { return Trim(e->text().toStdString()); }

// The trimmed text as a port number; none when it is no number of the
// ports' range.
std::optional<uint16_t> PortIn(const QLineEdit* e) {
  int32_t value = 0;
  if (TryStrToInt(TrimmedText(e), value) && value >= TProxyOptionForm::MinPort && value <= TProxyOptionForm::MaxPort)
    return static_cast<uint16_t>(value);
  return std::nullopt;
}

// The same, or `fallback`.
uint16_t PortOf(const QLineEdit* e, uint16_t fallback) { return PortIn(e).value_or(fallback); }

// White when enabled, the button face when not.
void PaintField(QLineEdit* field, bool enabled) {
  QPalette p = field->palette();
  p.setColor(QPalette::Base, enabled ? QColor(Qt::white) : field->palette().color(QPalette::Button));
  field->setPalette(p);
}

void SetFieldEnabled(QLineEdit* field, bool enabled) {
  field->setEnabled(enabled);
  PaintField(field, enabled);
}

QPushButton* PictureButton(QWidget* parent, const char* name, QStyle::StandardPixmap picture, QRect geometry) {
  auto* b = Named(new QPushButton(parent), name);
  b->setIcon(parent->style()->standardIcon(picture));
  b->setGeometry(geometry);
  // No button is the default: Enter presses only a button that has the
  // focus (see keyPressEvent).
  b->setAutoDefault(false);
  return b;
}

}  // namespace

std::string ProxyTestReport(const TProxyTestResult& publicSite, const TProxyTestResult& updateServer) {
  // The proxy works when anything came through it: an intranet or a machine
  // without Internet access reaches only the update server.
  std::string text =
      GetLngText(publicSite.Reached || updateServer.Reached ? "ConnectProxySuccess" : "ConnectProxyFailue");
  const auto line = [&text](const TProxyTestResult& r, const char* reached, const char* failed) {
    if (!text.empty()) text += "\n";
    text += GetLngText(r.Reached ? reached : failed);
    if (!r.Reached && r.Failure.Failed()) text += "\n" + FailureMessage(r.Failure);
  };
  line(publicSite, "ProxyTestSiteReached", "ProxyTestSiteFailed");
  line(updateServer, "ProxyTestServerReached", "ProxyTestServerFailed");
  return text;
}

TProxyOptionForm::TProxyOptionForm(QWidget* owner, TLocalOptionsRec& options)
    : TBaseForm(owner, "TProxyOptionForm"), FOptions(options) {
  setObjectName(QStringLiteral("ProxyOptionForm"));
  setWindowTitle(QStringLiteral("代理设置"));
  setFixedSize(370, 243);

  pnlTop = Named(new QFrame(this), "pnlTop");
  pnlTop->setGeometry(0, 0, 370, 201);
  lbl1 = Named(new QLabel(QStringLiteral("类型："), pnlTop), "lbl1");
  lbl1->move(16, 24);
  cbbProxyType = Named(new QComboBox(pnlTop), "cbbProxyType");
  cbbProxyType->setGeometry(16, 43, 121, 21);
  edtHost = Named(new TLabeledEdit(pnlTop, TLabeledEdit::lpAbove), "edtHost");
  edtHost->EditLabel().setText(QStringLiteral("地址："));
  edtHost->setGeometry(152, 43, 121, 21);
  edtPort = Named(new TLabeledEdit(pnlTop, TLabeledEdit::lpAbove), "edtPort");
  edtPort->EditLabel().setText(QStringLiteral("端口："));
  edtPort->setGeometry(295, 43, 58, 21);
  edtPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtPort));
  edtPort->setMaxLength(5);
  chkAuth = Named(new QCheckBox(QStringLiteral("代理服务器需要身份验证："), pnlTop), "chkAuth");
  chkAuth->setGeometry(16, 88, 177, 17);
  pnlAuth = Named(new QFrame(pnlTop), "pnlAuth");
  pnlAuth->setGeometry(16, 108, 347, 33);
  edtUserName = Named(new TLabeledEdit(pnlAuth, TLabeledEdit::lpLeft), "edtUserName");
  edtUserName->EditLabel().setText(QStringLiteral("用户名："));
  edtUserName->setGeometry(56, 5, 105, 21);
  edtPassword = Named(new TLabeledEdit(pnlAuth, TLabeledEdit::lpLeft), "edtPassword");
  edtPassword->EditLabel().setText(QStringLiteral("密码："));
  edtPassword->setGeometry(232, 5, 105, 21);
  edtPassword->setEchoMode(QLineEdit::Password);
  btnTestProxy = PictureButton(pnlTop, "btnTestProxy", QStyle::SP_BrowserReload, QRect(16, 160, 97, 25));

  pnlBottom = Named(new QFrame(this), "pnlBottom");
  pnlBottom->setGeometry(0, 201, 370, 42);
  auto* groove = new QFrame(pnlBottom);  // the border on the panel's top side
  groove->setFrameShape(QFrame::HLine);
  groove->setFrameShadow(QFrame::Sunken);
  groove->setGeometry(0, 0, 370, 2);
  btnOK = PictureButton(pnlBottom, "btnOK", QStyle::SP_DialogOkButton, QRect(172, 9, 83, 25));
  btnCancel = PictureButton(pnlBottom, "btnCancel", QStyle::SP_DialogCancelButton, QRect(269, 9, 84, 25));

  actOK = Named(new QAction(QStringLiteral("确定(&O)"), this), "actOK");
  actCancel = Named(new QAction(QStringLiteral("取消(&C)"), this), "actCancel");
  actTestProxy = Named(new QAction(QStringLiteral("测试连接"), this), "actTestProxy");
  LinkButtonToAction(*btnOK, *actOK);
  LinkButtonToAction(*btnCancel, *actCancel);
  LinkButtonToAction(*btnTestProxy, *actTestProxy);
  connect(actOK, &QAction::triggered, this, [this] { actOKExecute(); });
  connect(actCancel, &QAction::triggered, this, [this] { actCancelExecute(); });
  connect(actTestProxy, &QAction::triggered, this, [this] { actTestProxyExecute(); });
  connect(cbbProxyType, &QComboBox::activated, this, [this] { cbbProxyTypeChange(); });
  connect(chkAuth, &QCheckBox::toggled, this, [this] { chkAuthClick(); });
  // A marked port loses its mark as soon as it holds a port.
  connect(edtPort, &QLineEdit::textChanged, this, [this] {
    if (FPortMarked) (void)CheckPort(false);
  });

  setTabOrder(cbbProxyType, edtHost);
  setTabOrder(edtHost, edtPort);
  setTabOrder(edtPort, chkAuth);
  setTabOrder(chkAuth, edtUserName);
  setTabOrder(edtUserName, edtPassword);
  setTabOrder(edtPassword, btnTestProxy);
  setTabOrder(btnTestProxy, btnOK);
  setTabOrder(btnOK, btnCancel);
  for (TLabeledEdit* e : {edtHost, edtPort, edtUserName, edtPassword}) PaintField(e, true);

  FormCreate();
}

TProxyOptionForm::~TProxyOptionForm() = default;

void TProxyOptionForm::showEvent(QShowEvent* e) {
  TBaseForm::showEvent(e);
  if (!e->spontaneous()) FormShow();
}

void TProxyOptionForm::keyPressEvent(QKeyEvent* e) {
  // Escape closes the dialog as Cancel does (QDialog's handling).
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) button->click();
    return;
  }
  TBaseForm::keyPressEvent(e);
}

void TProxyOptionForm::FormShow() {
  cbbProxyType->clear();
  for (const char* id : {"NotUseProxy", "HttpProxy", "Socks4Proxy", "Socks5Proxy"})
    cbbProxyType->addItem(Q(GetLngText(id)));
  // The settings in force, not the file: an edit of the file by another
  // program since start-up does not show.
  const TProxyData& p = FOptions.ProxyData;
  cbbProxyType->setCurrentIndex(p.ProxyType < cbbProxyType->count() ? static_cast<int>(p.ProxyType) : -1);
  edtHost->setText(Q(p.Host));
  edtPort->setText(QString::number(p.Port));
  edtUserName->setText(Q(p.UserName));
  edtPassword->setText(Q(p.PassWord));
  chkAuth->setChecked(p.Auth);
  ApplyKindRule(cbbProxyType->currentIndex());
  ApplyAuthRule(p.Auth);
  FitButtons();
}

void TProxyOptionForm::FitButtons() {
  const auto width = [](QPushButton* b, int designed) { return std::max(designed, b->sizeHint().width()); };
  btnTestProxy->resize(width(btnTestProxy, 97), btnTestProxy->height());
  const int cancel = width(btnCancel, 84), ok = width(btnOK, 83);
  btnCancel->setGeometry(353 - cancel, 9, cancel, 25);
  btnOK->setGeometry(btnCancel->x() - 14 - ok, 9, ok, 25);
}

void TProxyOptionForm::ApplyKindRule(int index) {
  if (index < 0 || index > 3) return;  // no selection leaves the fields as they are
  const bool proxy = index != 0;
  SetFieldEnabled(edtHost, proxy);
  SetFieldEnabled(edtPort, proxy);
  chkAuth->setEnabled(proxy);
  actTestProxy->setEnabled(proxy);
  if (FPortMarked) (void)CheckPort(false);  // a disabled port is not asked for
}

bool TProxyOptionForm::CheckPort(bool focus) {
  const bool ok = !edtPort->isEnabled() || PortIn(edtPort).has_value();
  FPortMarked = !ok;
  edtPort->setStyleSheet(ok ? QString() : QStringLiteral("QLineEdit { border: 2px solid #e00000; }"));
  edtPort->setToolTip(ok ? QString() : Q(GetLngText("ProxyPortRange")));
  if (!ok && focus) {
    edtPort->setFocus();
    edtPort->selectAll();
  }
  return ok;
}

void TProxyOptionForm::ApplyAuthRule(bool checked) {
  pnlAuth->setEnabled(checked);
  PaintField(edtUserName, checked);
  PaintField(edtPassword, checked);
}

void TProxyOptionForm::cbbProxyTypeChange() { ApplyKindRule(cbbProxyType->currentIndex()); }

void TProxyOptionForm::chkAuthClick() { ApplyAuthRule(chkAuth->isChecked()); }

void TProxyOptionForm::actTestProxyExecute() {
  if (!CheckPort()) return;
  actTestProxy->setEnabled(false);
  // Each fetch blocks the dialog until its answer (at most the downloader's
  // read time-out). The public page alone would tell nothing on an intranet
  // or an offline machine, so the update server's own manifest is fetched
  // too, from where the next check will fetch it.
  const TProxyTestResult publicSite = TestProxyFetch(FProxyTestURL);
  TProxyTestResult updateServer;
  std::string manifestURL;
  try {
    manifestURL = ToURLPath(TClientUpdate::GetHttpRemotePath(FieldsProxyData(80).ProxyType)) + ManifestFileName;
  } catch (const std::exception& e) {
    // The installed manifest cannot be read, so nor can the next check.
    updateServer.Failure = {TFailureKind::ReadFailed, InstalledManifestPath(), 0, e.what()};
  }
  if (!manifestURL.empty()) updateServer = TestProxyFetch(manifestURL);
  actTestProxy->setEnabled(true);
  ShowInfo(ProxyTestReport(publicSite, updateServer));
}

TProxyTestResult TProxyOptionForm::TestProxyFetch(const std::string& url) {
  TProxyTestResult result;
  TVxProxyDownloader d;
  d.SetProxyData(FieldsProxyData(80));
  d.SetExtraCAFile(FOptions.ExtraCAFile);
  if (!url.empty()) d.SetProxyTestURL(url);
  d.OnTestProxyConnection = [&result, &d](TObject*, TProxyState State) {
    result.Reached = State == psSuccess;
    if (!result.Reached) result.Failure = d.LastProxyTestFailure();
  };
  d.TestProxy();
  return result;
}

TProxyData TProxyOptionForm::FieldsProxyData(uint16_t portWhenNoNumber) const {
  TProxyData p;
  p.ProxyType = static_cast<TVxProxyType>(static_cast<uint8_t>(cbbProxyType->currentIndex()));
  p.Host = TrimmedText(edtHost);
  p.Port = PortOf(edtPort, portWhenNoNumber);
  p.UserName = TrimmedText(edtUserName);
  p.PassWord = TrimmedText(edtPassword);
  p.Auth = chkAuth->isChecked();
  return p;
}

void TProxyOptionForm::actOKExecute() {
  if (!CheckPort()) return;
  FOptions.ProxyData = FieldsProxyData(1080);
  try {
    TLocalOptionsMng().SetOptions(FOptions);
  } catch (const std::exception& e) {
    // As the application's error handling would: the error is shown and the
    // dialog stays open; the settings in force already hold the new values.
    MsgError(e.what());
    return;
  }
  done(mrOk);
}

void TProxyOptionForm::actCancelExecute() { done(mrCancel); }
