// The update controller: fetches the server manifest into the staging
// directory, decides whether an update is needed, and downloads the files of
// the new release there. Installing them is the window's part.
//
// Calling order served: assign the events; SetManual; CheckingUpdateInfo;
// after OnNeedUpdate with Need true, Update; after OnDownloadDone the install
// step reads Kivranuf.tmp and the two run-file names. Cancel at any time.
// Each worker runs at most once, so one controller serves one check and one
// download. Main thread only; every event is raised on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/Failure.h"
#include "download/uVxDownloaderLib.h"

struct TLocalOptionsRec;
class TManifestSignatureFetch;
class TVxDownloadThd;

using TNeedUpdateEvent = std::function<void(TObject* Sender, bool Need)>;

class TClientUpdate : public TObject {
 public:
  // Each job copies the proxy, certificate and transfer settings of
  // `options` when it starts; they must outlive the controller. Whoever owns
  // them (the update session) may change them between jobs.
  explicit TClientUpdate(const TLocalOptionsRec& options);
  TClientUpdate(const TClientUpdate&) = delete;
  TClientUpdate& operator=(const TClientUpdate&) = delete;
  // Stops both workers and waits for them (serving their queued calls); no
  // event is raised from here on.
  ~TClientUpdate() override;

  // Starts a check and returns at once; the result arrives as OnNeedUpdate,
  // or as OnDownloadFailue. A later call repeats its log lines and
  // OnCheckingUpdateInfo but fetches nothing: it logs that it is ignored.
  //
  // With trusted keys (LoadTrustedKeys, read at each check) the manifest
  // worker fetches the manifest's signature first, from the same place, and
  // a manifest without a valid signature is refused as it arrives: a
  // failure whose LastFailure names the signature, no decision, and the
  // staged manifest and signature as they were. Keys required but none
  // usable fail the check before anything is fetched. The signature's
  // fetch raises no per-file events. When the server has no signature
  // (404), the manifest is fetched anyway (never put in place) to tell a
  // release that is not there at all (NotFound naming the manifest's URL)
  // from an unsigned one (Signature).
  void CheckingUpdateInfo();
  // Starts the download of NeedDownloadFiles and returns at once; the result
  // arrives as OnDownloadDone, or as OnDownloadFailue. A later call logs
  // that it is ignored and fetches nothing.
  void Update();
  // Stops the file worker, then the manifest worker.
  void Cancel();
  // True while a worker's run has begun and has not yet told its end (all
  // files done, or a failure), unless the call comes from inside one of the
  // controller's events (a worker raising an event has finished with the
  // files of what it reports).
  [[nodiscard]] bool Busy() const;
  // True while the thread of a worker runs. Once it is false and the calls
  // queued for the main thread are served, no event of this controller is
  // pending: for whoever must know that nothing more comes.
  [[nodiscard]] bool WorkersRunning() const;
  // Stops both workers without waiting and without a log line; from here on
  // no event is raised (as while the controller is destroyed).
  void Silence();

  // The remote base URL for a proxy kind, from [RemoteServer] of the
  // installed manifest (RemoteIPPath for ptSocket4, RemoteURLPath otherwise);
  // the default update URL when there is no installed manifest.
  [[nodiscard]] static std::string GetHttpRemotePath(TVxProxyType proxyType);
  // A copy of the proxy settings the controller was given.
  [[nodiscard]] TProxyData GetProxyData() const;

  // The decision, on the installed and the staged manifest as they are on
  // disk; run when the manifest worker has fetched the server manifest.
  // Ends with OnNeedUpdate, or, when an error stops it (a staged file that is
  // no manifest, a version that does not compare, a Kivranuf.tmp that cannot
  // be written), with the reason in the log and OnDownloadFailue from the
  // manifest worker; Failure() then names the file or manifest concerned.
  void JudgeNeedUpdate();

  // Fills `downloadList` with the path of every staged entry that is new or
  // whose version rose against the installed entry of the same path (ASCII
  // letter case ignored). A staged entry that names a reserved file
  // (IsReservedReleasePath) is refused with a log line. Staged entries are taken in order; each one is
  // compared with the last installed entry of its path not yet matched by an
  // earlier staged entry. Entries with fewer than two items are skipped, and
  // staged ones whose path is not valid. Linear in the number of entries.
  // CompareVersion's errors propagate; the list keeps what was added so far.
  // With `checks`, each path added to `downloadList` adds the digest and
  // size of its staged entry there, at the same position.
  static void AnalyseNeedDownloadFiles(const TStringList& installedFiles, const TStringList& newFiles,
                                       TStringList& downloadList, std::vector<TVxFileCheck>* checks = nullptr);
  // The same over entries that view a manifest's text (see
  // ReadManifestFileEntries): no entry is copied, only the paths added.
  static void AnalyseNeedDownloadEntries(std::span<const std::string_view> installedFiles,
                                         std::span<const std::string_view> newFiles, TStringList& downloadList,
                                         std::vector<TVxFileCheck>* checks = nullptr);

  // The check was started by the user: a version the user declined earlier
  // is offered all the same.
  bool Manual() const { return FManual; }
  void SetManual(bool v) { FManual = v; }

  // The name from the last decision that found an update needed; when that
  // is blank, [Run] of the staged manifest, read anew at each call.
  [[nodiscard]] std::string BeforeUpdateRunFileName() const;
  [[nodiscard]] std::string AfterUpdateRunFileName() const;
  const TStringList& NeedDownloadFiles() const { return FNeedDownloadFiles; }
  // What each file of NeedDownloadFiles must be, at the same position.
  const std::vector<TVxFileCheck>& NeedDownloadChecks() const { return FNeedDownloadChecks; }
  bool UpdateSuccess() const { return FUpdateSuccess; }
  const TStringList& UpdateDescription() const { return FUpdateDescription; }
  // Why the last OnDownloadFailue came: the failed file's error text, or the
  // error that stopped the decision or the start of the job; "" before any.
  const std::string& LastFailure() const { return FLastFailure; }
  // The same failure as a value: its kind, the URL, file or directory it
  // concerns and the underlying code, as made where the failure happened
  // (a transfer, a write, the decision). None before any failure.
  const TFailure& Failure() const { return FFailure; }

  TNotifyEvent OnDownloadDone;
  TNotifyEvent OnCheckingUpdateInfo;
  TNeedUpdateEvent OnNeedUpdate;
  TMsgEvent OnDownloadOneFileDone;
  // Sender: the worker whose fetch failed.
  TNotifyEvent OnDownloadFailue;
  TMsgEvent OnDownloadOneFileStart;

 private:
  // Copies the proxy settings, chooses the remote base URL and logs both.
  // When the installed manifest cannot be read, logs why and raises
  // OnDownloadFailue with `worker` as sender instead; false then.
  bool PrepareJob(TVxDownloadThd& worker);
  void SetupWorker(TVxDownloadThd& worker, const TStringList& files);

  // Keeps why (the failure and its text) and raises OnDownloadFailue with
  // `Sender`.
  void Fail(TObject* Sender, TFailure failure, std::string reason);
  // The same with the failure's log text (FailureLogText) as its text.
  void Fail(TObject* Sender, TFailure failure);
  // The signature's fetch found nothing (404): fetches the manifest anyway
  // to learn whether the release is there; its failure (NotFound, or the
  // Signature refusal when the manifest came) ends the check.
  void ProbeUnsignedManifest(const std::string& signatureReason);
  // The URL of the server manifest of the current job.
  [[nodiscard]] std::string ManifestURL() const;
  void ThdAllFilesDownloadDone(TObject* Sender);
  void ThdDownloadFailure(TObject* Sender);
  void ThdDownloadStart(TObject* Sender);
  void ThdDownloadDone(TObject* Sender);
  void ThdDownloadCancel(TObject* Sender);

  std::string ReadStagedRunFileName(const char* key) const;
  // True when the event of the manifest worker `Sender` is about the
  // signature file.
  bool IsSignatureEvent(TObject* Sender) const;

  const TLocalOptionsRec& FOptions;
  std::unique_ptr<TVxDownloadThd> FHttpThd;
  std::unique_ptr<TVxDownloadThd> FHttpDownloadUpdateDocThd;
  // Fetches the manifest after its signature was not found; never puts it
  // in place. Null until needed.
  std::unique_ptr<TVxDownloadThd> FManifestProbeThd;
  // The signature side of the manifest worker's run; null without keys.
  std::shared_ptr<TManifestSignatureFetch> FSignatureFetch;
  TProxyData FProxyData;
  TStringList FNeedDownloadFiles;
  std::vector<TVxFileCheck> FNeedDownloadChecks;
  TStringList FUpdateDescription;
  bool FUpdateSuccess = false;
  std::string FBeforeUpdateRunFileName;
  std::string FAfterUpdateRunFileName;
  bool FManual = false;
  std::string FRemoteURLPath;
  std::string FLastFailure;
  TFailure FFailure;
  bool FDestroying = false;
  int FEventDepth = 0;  // events of the workers being handled
  int FOpenRuns = 0;    // started runs that have not told their end
};
