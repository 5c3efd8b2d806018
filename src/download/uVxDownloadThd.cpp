#include "download/uVxDownloadThd.h"

#include "download/uVxDownloader.h"

TVxDownloadThd::TVxDownloadThd()
    : FDownloadObj(std::make_unique<TVxProxyDownloader>()), FThread([this] { DoStart(); }) {
  // Each handler hands its event to the main thread and waits there until the
  // caller's handler has run; the sender is always this thread object.
  auto forward = [this](TNotifyEvent TVxDownloadThd::*event) {
    return [this, event](TObject*) {
      Synchronize([this, event] {
        if (this->*event) (this->*event)(this);
      });
    };
  };
  FDownloadObj->OnDownloadDone = forward(&TVxDownloadThd::OnDownloadDone);
  FDownloadObj->OnDownloadCancel = forward(&TVxDownloadThd::OnDownloadCancel);
  FDownloadObj->OnDownloadFailure = forward(&TVxDownloadThd::OnDownloadFailure);
  FDownloadObj->OnDownloadStart = forward(&TVxDownloadThd::OnDownloadStart);
  FDownloadObj->OnDownloadStartFiles = forward(&TVxDownloadThd::OnDownloadStartFiles);
  FDownloadObj->OnAllFilesDownloadDone = forward(&TVxDownloadThd::OnAllFilesDownloadDone);
  // The forwarders' own Synchronize runs at once on the main thread, so
  // events raised together take one hand-off.
  FDownloadObj->SetEventRaiser([](const std::function<void()>& raise) { Synchronize(raise); });
  // A side-by-side run hands its events over in batches without waiting.
  FDownloadObj->SetEventPoster([](std::function<void()> raise) { Post(std::move(raise)); });
}

TVxDownloadThd::~TVxDownloadThd() = default;

void TVxDownloadThd::Start() {
  // Only the first Start prepares the downloader: a later one must not touch
  // a run that may still go on.
  if (FThread.Started()) return;
  FDownloadObj->PrepareStart();
  FThread.Start();
}

void TVxDownloadThd::DoStart() {
  TVxProxyDownloader& d = *FDownloadObj;
  d.SetRemoteURLPath(FRemoteURLPath);
  d.FileList() = FFileList;
  d.FileChecks() = FFileChecks;
  d.SetLocalDir(FLocalDir);
  d.SetMaxFileSize(FMaxFileSize);
  d.SetMaxParallelTransfers(FMaxParallelTransfers);
  d.SetAcceptFile(FAcceptFile);
  d.SetExtraCAFile(FExtraCAFile);
  d.SetResumeDir(FResumeDir);
  d.SetProxyData(FProxy);
  d.Start();
}

void TVxDownloadThd::DoStop() {
  if (FDownloadObj) FDownloadObj->Stop();
}

std::string TVxDownloadThd::LastError() const { return FDownloadObj ? FDownloadObj->LastError() : std::string(); }

TFailure TVxDownloadThd::LastFileFailure() const { return FDownloadObj ? FDownloadObj->LastFileFailure() : TFailure(); }

std::string TVxDownloadThd::TaskName() const { return FDownloadObj ? FDownloadObj->TaskName() : std::string(); }
