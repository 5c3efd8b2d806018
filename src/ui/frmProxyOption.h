// The proxy settings dialog: how downloads reach the update server (no
// proxy, an HTTP, SOCKS 4 or SOCKS 5 proxy, with optional credentials), with a
// test of the proxy. OK stores the settings in LocalOptions and Options.ini;
// Cancel and the close box store nothing. Its caller creates it, shows it
// modally and frees it.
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

// The outcome of one fetch of the proxy test.
struct TProxyTestResult {
  bool Reached = false;
  TFailure Failure;  // why not, when known
};

class TProxyOptionForm : public TBaseForm {
  Q_OBJECT
 public:
  explicit TProxyOptionForm(QWidget* owner);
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

  std::string FProxyTestURL;
  bool FPortMarked = false;
};

// The text of the proxy test's notice: whether the proxy works at all, then
// whether the public page and whether the update server were reached, each
// failure followed by its message (none when its kind is not known).
[[nodiscard]] std::string ProxyTestReport(const TProxyTestResult& publicSite, const TProxyTestResult& updateServer);

// What the user reads under the failure text of a proxy test: the cause
// kept by the downloader in the language in use, or the downloader's own
// text when the cause is not one of the known ones (or the language has no
// text for it). `auth` tells whether credentials were sent.
[[nodiscard]] std::string ProxyTestFailureCause(const std::string& error, bool auth);

// A row of a table of failure causes: an error text holding any of `parts`
// has the cause whose text identifier is `id`.
struct TErrorCause {
  std::vector<const char*> parts;
  const char* id;
};
// The text of the first row that matches, in the language in use; the error
// text itself when no row matches or the language has no text for the row.
[[nodiscard]] std::string ErrorCauseText(const std::string& error, const std::vector<TErrorCause>& table);
// The causes of a failed https connection (a certificate not trusted,
// expired or for another host, an extra CA file that cannot be used, a
// failed hand-shake): the text of the cause, or "" when `error` is none of
// them or the language has no text for it. Asked before any other table:
// these errors name a host or a file, which may hold any word.
[[nodiscard]] std::string SecureConnectionCause(const std::string& error);
