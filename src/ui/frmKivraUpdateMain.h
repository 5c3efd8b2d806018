// The updater's main window: a four-page wizard (welcome, checking,
// description and download, result) that owns the update controller, handles
// all of its events and performs the install step itself.
//
// Three modes, chosen by the parameters given to the constructor:
//   interactive (none of the two switches): the user steps through the pages;
//   quiet ("/q"): never shown; checks at once, downloads an update without
//     asking, sets [Kivra] NeedUpdate and closes;
//   apply ("/s", over "/q"): installs the release waiting in the staging
//     directory, hidden or after asking, as the staged manifest's
//     [UpdateMode] Value says (0 hidden, 1 required, 2 optional; any other
//     value is offered as the optional update, so a run never stays hidden
//     without an end). With trusted keys, a staged release whose signature
//     is not valid or whose version is lower than the installed one is not
//     installed in any mode: it is dropped (NeedUpdate 0, staging directory
//     removed) and the host application is started, as in mode 0.
//
// The program shows the window only when ShowMainForm() is true after
// construction, and runs no message loop when Terminated() is (apply mode 0
// has finished its work inside the constructor). Closing the window, shown or
// not, emits FormClosed(); the program ends its message loop on it.
#pragma once

#include <QProgressBar>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"

class QAction;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class TClientUpdate;
class TQtFormModel;
class TShowThrottle;

// The LED-style progress bar: 30 segments, no percentage text. Percent()
// keeps the value as set, also above 100; 100 and more show a full bar. It
// repaints at most about 20 times a second, however often the value is set;
// the latest value always shows.
class TLedProgressBar : public QProgressBar {
  Q_OBJECT

 public:
  static constexpr int SegmentCount = 30;

  explicit TLedProgressBar(QWidget* parent = nullptr);
  void SetPercent(int value);
  [[nodiscard]] int Percent() const { return FPercent; }

 Q_SIGNALS:
  // Each SetPercent, also of an unchanged or out-of-range value.
  void PercentChanged(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int FPercent = 0;
  TShowThrottle* FShow = nullptr;
};

// The progress of `done` received files out of `count` listed ones:
// done / count rounded to two places, halves up, times 100; 100 for an empty
// list.
[[nodiscard]] int DownloadProgressPercent(int done, int count);

// Why a check or download failed, in the user's language: the cause read from
// the error text the controller kept (LastFailure), e.g. the server refused the
// connection, does not have the file, sent a page that is no update
// information, or a manifest without a valid signature; errors of a proxy as the proxy test names them. The raw text
// when no cause is recognised; "" for "".
[[nodiscard]] std::string DownloadFailureCause(const std::string& error, bool proxyAuth);

class TKivraUpdateMainForm : public QWidget {
  Q_OBJECT

 public:
  // `params` are the program's parameters after its own path.
  explicit TKivraUpdateMainForm(std::vector<std::string> params, QWidget* parent = nullptr);
  ~TKivraUpdateMainForm() override;

  // Whether the program shows the window after creating it (false in quiet
  // mode and apply mode 0).
  [[nodiscard]] bool ShowMainForm() const { return FShowMainForm; }
  // True when the window ended the program while it was being created.
  [[nodiscard]] bool Terminated() const { return FTerminated; }
  [[nodiscard]] bool QuietMode() const { return FQuietMode; }

 Q_SIGNALS:
  void FormClosed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateControls();

  // Published handlers of the design.
  void actNextExecute();
  void actProxyOptionExecute();
  void FormCreate();
  void FormDestroy();
  void actCancelExecute();
  void FormClose();
  void FormActivate();

  void HandleCheckingUpdateInfo(TObject* Sender);
  void WriteNeedUpdate(bool Value);
  void HandleNeedUpdate(TObject* Sender, bool Need);
  [[nodiscard]] std::string GetStagedVersion() const;
  [[nodiscard]] bool ReadNeedUpdate() const;
  void HandleDisplayDownloadMsg(TObject* Sender, const std::string& Msg);
  void HandleDownloadDone(TObject* Sender);
  bool UpdateLocalFiles();
  void HandleDownloadFailure(TObject* Sender);
  void ShowFailurePage(const std::string& Text);
  void DeleteStagingDir();
  void ReadSwitches();
  void StartApplyMode();
  void HandleDownloadOneFileDone(TObject* Sender, const std::string& Msg);
  void HandleDownloadOneFileStart(TObject* Sender, const std::string& Msg);
  // lblT_Msg: a state's text at once; a file's progress text coalesced, as
  // files may come by the thousand a second.
  void SetDownloadMsg(const QString& text);
  void ShowFileMsg(const std::string& Msg);

  [[nodiscard]] int PageIndex() const;
  void SetPage(int index);
  void RunMainApp();

  std::unique_ptr<TClientUpdate> FUpdate;
  int32_t FDoneCount = 0;
  bool FQuietMode = false;
  bool FAutoUpdateFile = false;
  uint8_t FUpdateMode = 0;

  std::vector<std::string> FParams;
  bool FShowMainForm = true;
  bool FTerminated = false;
  std::unique_ptr<TQtFormModel> FModel;

  QStackedWidget* nbBox = nullptr;
  QLabel* lblF_Msg = nullptr;
  QPlainTextEdit* mmoUpdateDesc = nullptr;
  QLabel* lblT_Msg = nullptr;
  TShowThrottle* FFileMsgShow = nullptr;
  QString FFileMsg;  // the latest file's text, shown by FFileMsgShow
  TLedProgressBar* rzprgrsbr1 = nullptr;
  QLabel* lblUpdateAfter = nullptr;
  QLabel* lblFailureCause = nullptr;  // why a check or download failed, below the result line
  QCheckBox* ckbRunMainApp = nullptr;
  QPushButton* btn1 = nullptr;
  QPushButton* btn2 = nullptr;
  QAction* actNext = nullptr;
  QAction* actCancel = nullptr;
  QAction* actProxyOption = nullptr;
};
