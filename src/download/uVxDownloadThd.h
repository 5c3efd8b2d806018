// Runs one list download of a TVxProxyDownloader on its own thread and raises
// every event on the main thread (through Synchronize), the sender being the
// thread object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Thread.h"
#include "download/uVxDownloaderLib.h"

class TVxProxyDownloader;

class TVxDownloadThd : public TThread, public TVxProxyProperties {
 public:
  TVxDownloadThd();  // suspended; Start() begins the run, once
  // Waits for a running run while serving its queued calls; no event arrives
  // after destruction.
  ~TVxDownloadThd() override;

  // Asks the running transfer to stop; raises OnDownloadCancel before it
  // returns. Callable from the main thread or from inside a handler.
  void DoStop();

  const std::string& RemoteURLPath() const { return FRemoteURLPath; }
  void SetRemoteURLPath(const std::string& v) { FRemoteURLPath = v; }
  TStringList& FileList() { return FFileList; }
  const std::string& LocalDir() const { return FLocalDir; }
  void SetLocalDir(const std::string& v) { FLocalDir = v; }
  // The downloader's MaxFileSize for each file of the run; 0 is no limit.
  std::int64_t MaxFileSize() const { return FMaxFileSize; }
  void SetMaxFileSize(std::int64_t bytes) { FMaxFileSize = bytes; }
  // Name (without directory) of the file the current event is about.
  std::string TaskName() const;

  TNotifyEvent OnDownloadDone, OnDownloadCancel, OnDownloadFailure, OnDownloadStart,
      OnDownloadStartFiles, OnAllFilesDownloadDone;

 protected:
  void Execute() override;

 private:
  void DoStart();

  std::unique_ptr<TVxProxyDownloader> FDownloadObj;
  std::string FRemoteURLPath, FLocalDir;
  TStringList FFileList;
  std::int64_t FMaxFileSize = 0;
};
