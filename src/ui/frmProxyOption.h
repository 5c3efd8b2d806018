// The proxy settings dialog: how downloads reach the update server (no
// proxy, an HTTP, SOCKS 4 or SOCKS 5 proxy, with optional credentials), with a
// test of the proxy. OK stores the settings in LocalOptions and Options.ini;
// Cancel and the close box store nothing. Its caller creates it, shows it
// modally and frees it.
#pragma once

#include <string>
#include <vector>

#include "download/uVxDownloaderLib.h"
#include "ui/frmBaseForm.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

class TProxyOptionForm : public TBaseForm {
  Q_OBJECT
 public:
  explicit TProxyOptionForm(QWidget* owner);
  ~TProxyOptionForm() override;

  // The page the proxy test fetches; empty (the default) keeps the
  // downloader's built-in test page.
  void SetProxyTestURL(const std::string& url) { FProxyTestURL = url; }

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
  void ProxyConnection(TObject* Sender, TProxyState State, const std::string& error);

  void ApplyKindRule(int index);
  void ApplyAuthRule(bool checked);

  std::string FProxyTestURL;
};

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
