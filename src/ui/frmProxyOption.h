// The proxy settings dialog: how downloads reach the update server (no
// proxy, an HTTP, SOCKS 4 or SOCKS 5 proxy, with optional credentials), with a
// test of the proxy. OK stores the settings in the settings in force that it
// was given and in Options.ini; Cancel and the close box store nothing. Its
// caller creates it, shows it modally and frees it.
#pragma once

#include <string>
#include <vector>

#include "base/Failure.h"
#include "download/uVxDownloaderLib.h"
#include "ui/frmBaseForm.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
struct TLocalOptionsRec;

// The outcome of one fetch of the proxy test.
struct TProxyTestResult {
  bool Reached = false;
  TFailure Failure;  // why not, when known
};

class TProxyOptionForm : public TBaseForm {
  Q_OBJECT
 public:
  // Shows and changes `options`, the settings in force (the session's),
  // which must outlive the dialog.
  TProxyOptionForm(QWidget* owner, TLocalOptionsRec& options);
  ~TProxyOptionForm() override;

  // The public page the proxy test fetches; empty (the default) keeps the
  // downloader's built-in test page. The test also fetches the update
  // server's manifest, from the remote base URL that the installed manifest
  // names for the chosen proxy kind.
  void SetProxyTestURL(const std::string& url) { FProxyTestURL = url; }

  // The lowest and highest port the port field accepts.
  static constexpr int MinPort = 1, MaxPort = 65535;
  // Whether the port field is marked as holding no port of that range.
  [[nodiscard]] bool PortMarked() const { return FPortMarked; }

  QFrame* pnlTop;
  QLabel* lbl1;
  QComboBox* cbbProxyType;
  TLabeledEdit* edtHost;
  TLabeledEdit* edtPort;
  QCheckBox* chkAuth;
  QFrame* pnlAuth;
  TLabeledEdit* edtUserName;
  TLabeledEdit* edtPassword;
  QPushButton* btnTestProxy;
  QFrame* pnlBottom;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QAction* actOK;
  QAction* actCancel;
  QAction* actTestProxy;

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  // The settings the fields show; a port that is no number reads as
  // `portWhenNoNumber`.
  [[nodiscard]] TProxyData FieldsProxyData(uint16_t portWhenNoNumber) const;
  void FormShow();
  void cbbProxyTypeChange();
  void chkAuthClick();
  void actTestProxyExecute();
  void actOKExecute();
  void actCancelExecute();
  // Marks the port field (red frame, a tip naming the range) when it is
  // enabled and holds no port from MinPort to MaxPort, and with `focus`
  // selects it for correction; clears the mark otherwise. True when the
  // port can be used.
  bool CheckPort(bool focus = true);
  // Fetches `url` through the proxy of the fields.
  TProxyTestResult TestProxyFetch(const std::string& url);

  // A translated caption may need more than the design's width: the test
  // button grows to the right, OK and Cancel grow to the left from the
  // design's right edges.
  void FitButtons();
  void ApplyKindRule(int index);
  void ApplyAuthRule(bool checked);

  TLocalOptionsRec& FOptions;
  std::string FProxyTestURL;
  bool FPortMarked = false;
};

// The text of the proxy test's notice: whether the proxy works at all, then
// whether the public page and whether the update server were reached, each
// failure followed by its message (none when its kind is not known).
[[nodiscard]] std::string ProxyTestReport(const TProxyTestResult& publicSite, const TProxyTestResult& updateServer);
