// The updater's main window: a four-page wizard (welcome, checking,
// description and download, result) that owns the update controller, handles
// all of its events and performs the install step itself.
//
// The window is a view of an update session (session/uUpdateSession.h),
// which runs the whole update and decides what each state shows; the window
// draws it, forwards the buttons, and asks what only a user can answer.
//
// The program shows the window only when ShowMainForm() is true after
// construction, and runs no message loop when Terminated() is (the run
// ended while the window was being created). Closing the window, shown or
// not, emits FormClosed(); the program ends its message loop on it.
#pragma once

#include <QProgressBar>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "session/uUpdateSession.h"

class QAction;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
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

class TKivraUpdateMainForm : public QWidget, public TUpdateSessionObserver {
  Q_OBJECT

 public:
  // A window with a session of its own, started at once. `params` are the
  // program's parameters after its own path.
  explicit TKivraUpdateMainForm(std::vector<std::string> params, QWidget* parent = nullptr);
  // A view of `session`, which the caller owns and has started or starts
  // later; the window shows the session's current state at once.
  explicit TKivraUpdateMainForm(TUpdateSession& session, QWidget* parent = nullptr);
  ~TKivraUpdateMainForm() override;

  // Whether the program shows the window after creating it (false in quiet
  // mode and apply mode 0).
  [[nodiscard]] bool ShowMainForm() const { return FSession->WantsWindow(); }
  // True when the run ended while the window was being created.
  [[nodiscard]] bool Terminated() const { return FSession->Ended(); }
  [[nodiscard]] bool QuietMode() const { return FSession->QuietMode(); }
  [[nodiscard]] TUpdateSession& Session() { return *FSession; }
  // Ends the session's workers (TUpdateSession::ReleaseWorkers). Call it
  // outside the workers' events, once the message loop has ended; the
  // destructor calls it too.
  void ReleaseWorkers();
  // The session's view: draws `view`.
  void ViewChanged(const TWizardView& view) override;

 Q_SIGNALS:
  void FormClosed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateControls();
  void Attach();

  void FileStarted(const std::string& statusMsg) override;
  void FileDone(const std::string& statusMsg, int progress) override;
  void ShowRequested() override;
  bool OfferElevation(const TFailure& failure) override;
  void Ended() override;

  void actProxyOptionExecute();
  // lblT_Msg: a state's text at once; a file's progress text coalesced, as
  // files may come by the thousand a second.
  void SetDownloadMsg(const QString& text);

  std::unique_ptr<TUpdateSession> FOwnSession;  // when the window made its own
  TUpdateSession* FSession = nullptr;
  std::unique_ptr<TQtFormModel> FModel;
  TWizardView FShown;      // what the window shows now
  bool FDrawn = false;     // FShown has been drawn once
  QString FDesignHeading;  // lbl8's (translated) design text
  QString FDesignNext;     // actNext's (translated) design caption
  bool FClosing = false;

  QStackedWidget* nbBox = nullptr;
  QLabel* lblF_Msg = nullptr;
  QPlainTextEdit* mmoUpdateDesc = nullptr;
  QLabel* lblT_Msg = nullptr;
  TShowThrottle* FFileMsgShow = nullptr;
  QString FFileMsg;  // the latest file's text, shown by FFileMsgShow
  TLedProgressBar* rzprgrsbr1 = nullptr;
  QLabel* lbl8 = nullptr;
  QLabel* lblUpdateAfter = nullptr;
  QLabel* lbl10 = nullptr;
  QLabel* lblFailureCause = nullptr;  // why a check or download failed, below the result line
  QCheckBox* ckbRunMainApp = nullptr;
  QPushButton* btn1 = nullptr;
  QPushButton* btn2 = nullptr;
  QAction* actNext = nullptr;
  QAction* actCancel = nullptr;
  QAction* actProxyOption = nullptr;
};
