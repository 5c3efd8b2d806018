// One update run from start to end, without any window: the check, the
// decision, the download, the install, the hand-over to the host application
// and the settings it writes. The wizard window is a view of it; quiet runs
// ("/q") and hidden installs ("/s" with [UpdateMode] 0) use it with no window
// system at all.
//
// Three modes, chosen by the program's parameters:
//   interactive (neither switch): the user steps through the pages;
//   quiet ("/q"): checks at once, downloads an update without asking, sets
//     [Kivra] NeedUpdate and ends;
//   apply ("/s", over "/q"): installs the release waiting in the staging
//     directory, hidden or after asking, as the staged manifest's
//     [UpdateMode] Value says (0 hidden, 1 required, 2 optional; any other
//     value is offered as the optional update, so a run never stays hidden
//     without an end). With trusted keys, a staged release whose signature
//     is not valid or whose version is lower than the installed one is not
//     installed in any mode: it is dropped (NeedUpdate 0, staging directory
//     removed) and the host application is started, as in mode 0.
//
// What each state shows (page, texts, which buttons are enabled, captions)
// is decided here, once, and handed to the observer as a TWizardView; the
// view draws it and calls Next, Cancel, Close and Activated. The session
// ends in End, with an outcome (ExitCode, Failure) that the program returns.
//
// Main thread only. The controller's events arrive as synchronized calls
// from its workers; a run without windows must keep serving them
// (CheckSynchronize) until Ended().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/Failure.h"
#include "download/uLocalOptionMng.h"

class TClientUpdate;

enum class TSessionState : uint8_t {
  Welcome,       // page 0: interactive start
  Checking,      // page 1: the manifest is being fetched and judged
  Offer,         // page 2: an update is offered
  Downloading,   // page 2: its files arrive
  DownloadDone,  // page 2: all arrived; the host application is being ended
  LocalOffer,    // page 2: apply modes 1 and 2 offer the staged release
  Installing,    // page 2: the staged files replace the installed ones
  Installed,     // page 3: success
  UpToDate,      // page 3: no update needed
  Failure,       // page 3: what failed, in red
  End,           // closed; the program ends
};

// The name of a state for the log ("Checking").
[[nodiscard]] const char* SessionStateName(TSessionState state);
// The wizard page a state shows: 0 welcome, 1 checking, 2 description and
// download, 3 result; -1 for End, which shows none.
[[nodiscard]] int PageOf(TSessionState state);

// What the wizard shows; every text already in the user's language. An empty
// caption keeps the button's designed (translated) caption.
struct TWizardView {
  TSessionState State = TSessionState::Welcome;
  [[nodiscard]] int Page() const { return PageOf(State); }
  std::string CheckMsg;     // the checking page's status line
  std::string StatusMsg;    // the download page's status line
  TStringList Description;  // the release notes, a line each
  int Progress = 0;         // percent; 100 and more show a full bar
  std::string NextCaption;  // "" = the designed caption
  bool NextEnabled = true;
  bool CancelEnabled = true;
  bool RunMainAppVisible = true;  // the result page's "run the main program" box
  std::string ResultText;         // the result page's line
  bool ResultFailed = false;      // shown in red
  std::string ResultHeading;      // "" = the designed heading; on failure what failed
  std::string FailureDetail;      // on failure: what the user can do, below the line
  bool operator==(const TWizardView&) const = default;
};

class TUpdateSessionObserver {
 public:
  virtual ~TUpdateSessionObserver() = default;
  // The state or one of its texts changed: draw `view`.
  virtual void ViewChanged(const TWizardView& view) = 0;
  // A file started, or arrived: the status line, and on arrival the
  // progress. May come by the thousand a second; a view shows the latest now
  // and then.
  virtual void FileStarted(const std::string& statusMsg) = 0;
  virtual void FileDone(const std::string& statusMsg, int progress) = 0;
  // Apply modes 1 and 2: the window is to be shown and brought forward.
  virtual void ShowRequested() {}
  // The application directory cannot be written (`failure` names it).
  // Returns true when the user wants to go on with administrator rights; the
  // session then ends with ElevationRequested() set. A view without a window
  // returns false.
  virtual bool OfferElevation(const TFailure& failure) = 0;
  // The session reached End: close the window.
  virtual void Ended() = 0;
};

// The progress of `done` received files out of `count` listed ones:
// done / count rounded to two places, halves up, times 100; 100 for an empty
// list.
[[nodiscard]] int DownloadProgressPercent(int done, int count);

class TUpdateSession : public TObject {
 public:
  // `params` are the program's parameters after its own path. Reads the
  // switches; nothing runs before Start. The settings in force start empty
  // (no proxy): whoever starts the run loads them (LoadLocalOptions).
  explicit TUpdateSession(std::vector<std::string> params);
  // Stops the workers and waits for them (ReleaseWorkers).
  ~TUpdateSession() override;
  TUpdateSession(const TUpdateSession&) = delete;
  TUpdateSession& operator=(const TUpdateSession&) = delete;

  // The view that draws the session (none: the run has no window). May be
  // changed at any time; the new one is told the current view at once.
  void SetObserver(TUpdateSessionObserver* observer);

  // Begins the run: quiet mode starts its check, apply mode its install or
  // its offer; interactive mode shows the welcome page. Once.
  void Start();

  // What the user does. Next: the page's forward button; `runMainApp` is
  // the result page's check box (visible and checked). Cancel: the cancel
  // button. Close: the window's close box, and the end of the run (Cancel,
  // Finish and the quiet flows close through it). Activated: the window
  // became the active one; a window the user sees is never in quiet mode.
  void Next(bool runMainApp);
  void Cancel();
  void Close();
  void Activated();
  // Ends the run with `failure` (a window needed without a display, say):
  // logged, and the outcome the program returns.
  void EndWith(const TFailure& failure);

  // Ends the workers (waiting for them) and finishes what closing left to
  // them: a run closed while a download ran removes the staging directory
  // only once the download has stopped, so that what arrived of it is kept
  // for the next run. Call outside the workers' events, once the run has
  // ended; the destructor calls it too.
  void ReleaseWorkers();

  [[nodiscard]] TSessionState State() const { return FView.State; }
  [[nodiscard]] const TWizardView& View() const { return FView; }
  [[nodiscard]] bool Ended() const { return FView.State == TSessionState::End; }
  // Whether a window is needed: interactive mode, and apply modes 1 and 2
  // once started. False for quiet runs and hidden installs.
  [[nodiscard]] bool WantsWindow() const { return FWantsWindow; }
  [[nodiscard]] bool QuietMode() const { return FQuietMode; }
  [[nodiscard]] bool ApplyMode() const { return FAutoUpdateFile; }
  // How the run ended (meaningful once Ended()): the code the program
  // returns, and the failure behind it (None unless the run failed).
  [[nodiscard]] TExitCode ExitCode() const;
  [[nodiscard]] const TFailure& LastFailure() const { return FFailure; }
  // The user chose to go on with administrator rights: the program runs
  // itself again that way once the session has ended.
  [[nodiscard]] bool ElevationRequested() const { return FElevationRequested; }
  // The settings in force (proxy, certificate authorities, transfers at
  // once). Each check and download copies them as it starts, so a change
  // (the proxy dialog's OK) counts from the next one on.
  [[nodiscard]] TLocalOptionsRec& Options() { return FOptions; }

 private:
  void HandleCheckingUpdateInfo(TObject* Sender);
  void HandleNeedUpdate(TObject* Sender, bool Need);
  void HandleDownloadOneFileStart(TObject* Sender, const std::string& Msg);
  void HandleDownloadOneFileDone(TObject* Sender, const std::string& Msg);
  void HandleDownloadDone(TObject* Sender);
  void HandleDownloadFailure(TObject* Sender);

  // Checks that the application directory can be written; when it cannot,
  // offers administrator rights (a window) or fails the run. True: go on.
  bool EnsureWritableAppDir();
  void StartApplyMode();
  // `list`: the staged release's install list when it was derived already.
  bool UpdateLocalFiles(std::optional<TStringList> list = std::nullopt);
  // The run failed: logged and kept as the outcome; a quiet run ends, a
  // watched one shows the notice (`infoLead` before the message, or the
  // message and `advice`) and the failure page (`advice` below the message).
  void Fail(const TFailure& failure, const std::string& infoLead = {}, const std::string& advice = {});
  [[nodiscard]] static std::string NetworkAdvice(const TFailure& failure);
  // Installed or UpToDate: the result page with `text`, Finish, the run's
  // outcome.
  void ShowResultPage(TSessionState state, const std::string& text, TExitCode outcome);
  void ShowFailurePage(const std::string& text, const std::string& heading = {}, const std::string& detail = {});
  void SetState(TSessionState state);
  void Changed();
  void RunMainApp();
  void DeleteStagingDir();
  // [Kivra] NeedUpdate of Options.ini. A file that cannot be read or written
  // is logged and becomes the run's failure unless one came before; read,
  // it counts as set, so that the staging directory is kept.
  bool ReadNeedUpdate();
  bool WriteNeedUpdate(bool value);
  void SettingsFailed(const TFailure& failure);
  [[nodiscard]] std::string GetStagedVersion() const;

  std::vector<std::string> FParams;
  TUpdateSessionObserver* FObserver = nullptr;
  // Declared before the controller, which reads them until it is gone.
  TLocalOptionsRec FOptions;
  std::unique_ptr<TClientUpdate> FUpdate;
  TWizardView FView;
  int32_t FDoneCount = 0;
  bool FQuietMode = false;
  bool FAutoUpdateFile = false;
  uint8_t FUpdateMode = 0;
  bool FStarted = false;
  bool FWantsWindow = true;
  bool FStagingCleanupPending = false;  // closed while a worker ran
  bool FElevationRequested = false;
  // The outcome so far: set when the run reaches a result, kept to End.
  bool FHasOutcome = false;
  TExitCode FOutcome = TExitCode::Declined;
  TFailure FFailure;
};
