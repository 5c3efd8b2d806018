#include "download/uVxDownloadThd.h"

#include "download/uVxDownloader.h"

TVxDownloadThd::TVxDownloadThd() : FDownloadObj(std::make_unique<TVxProxyDownloader>()) {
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
}

TVxDownloadThd::~TVxDownloadThd() {
  // The run uses the downloader and the events: it must end before they go.
  WaitFor();
}

void TVxDownloadThd::Execute() { DoStart(); }

void TVxDownloadThd::DoStart() {
  TVxProxyDownloader& d = *FDownloadObj;
  d.SetRemoteURLPath(FRemoteURLPath);
  d.FileList() = FFileList;
  d.SetLocalDir(FLocalDir);
  d.SetMaxFileSize(FMaxFileSize);
  d.SetProxyData(FProxy);
  d.Start();
}

void TVxDownloadThd::DoStop() {
  if (FDownloadObj) FDownloadObj->Stop();
}

std::string TVxDownloadThd::TaskName() const { return FDownloadObj ? FDownloadObj->TaskName() : std::string(); }
