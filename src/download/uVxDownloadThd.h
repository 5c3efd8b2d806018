// Runs one list download of a TVxProxyDownloader on its own thread and raises
// every event on the main thread, the sender being the thread object: one
// file at a time through Synchronize (the run waits for each), side by side
// in batches through Post (the run goes on meanwhile; what a handler reads,
// TaskName, LastError, is that of its event all the same).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/Thread.h"
#include "download/uVxDownloaderLib.h"

class TVxProxyDownloader;

class TVxDownloadThd : public TObject, public TVxProxyProperties {
 public:
  TVxDownloadThd();  // suspended; Start() begins the run, once
  // Waits for a running run while serving its queued calls; no event arrives
  // after destruction.
  ~TVxDownloadThd() override;

  // Begins the run; a second Start (also after the run ended) does nothing.
  // From this call on, DoStop ends the run, however early it comes.
  void Start();
  // Blocks until the run has ended, serving its queued calls on the main
  // thread; returns at once when never started.
  void WaitFor() { FThread.WaitFor(); }
  [[nodiscard]] bool Started() const { return FThread.Started(); }
  [[nodiscard]] bool Finished() const { return FThread.Finished(); }
  // An exception that escaped the run (the log has it too).
  [[nodiscard]] std::exception_ptr FatalException() const { return FThread.FatalException(); }

  // Asks the running transfer to stop; raises OnDownloadCancel before it
  // returns. Callable from the main thread or from inside a handler.
  void DoStop();

  const std::string& RemoteURLPath() const { return FRemoteURLPath; }
  void SetRemoteURLPath(const std::string& v) { FRemoteURLPath = v; }
  TStringList& FileList() { return FFileList; }
  // The check of each file of FileList, at the same position.
  std::vector<TVxFileCheck>& FileChecks() { return FFileChecks; }
  const std::string& LocalDir() const { return FLocalDir; }
  void SetLocalDir(const std::string& v) { FLocalDir = v; }
  // The downloader's MaxFileSize for each file of the run; 0 is no limit.
  std::int64_t MaxFileSize() const { return FMaxFileSize; }
  void SetMaxFileSize(std::int64_t bytes) { FMaxFileSize = bytes; }
  // The downloader's MaxParallelTransfers for the run (at least 1).
  int MaxParallelTransfers() const { return FMaxParallelTransfers; }
  void SetMaxParallelTransfers(int n) { FMaxParallelTransfers = n < 1 ? 1 : n; }
  // The downloader's AcceptFile for each file of the run. Unlike the events
  // it runs on the worker thread, so it must not touch what the main thread
  // uses.
  const TVxAcceptFileFunc& AcceptFile() const { return FAcceptFile; }
  void SetAcceptFile(TVxAcceptFileFunc v) { FAcceptFile = std::move(v); }
  // The downloader's ExtraCAFile: certificate authorities trusted for https
  // besides the system's.
  const std::string& ExtraCAFile() const { return FExtraCAFile; }
  void SetExtraCAFile(const std::string& v) { FExtraCAFile = v; }
  // The downloader's ResumeDir for each file of the run; "" keeps nothing.
  const std::string& ResumeDir() const { return FResumeDir; }
  void SetResumeDir(const std::string& v) { FResumeDir = v; }
  // Name (without directory) of the file the current event is about.
  std::string TaskName() const;
  // Why the file that failed did; see TVxHttpDownloader::LastError.
  std::string LastError() const;
  // The same as a value; see TVxHttpDownloader::LastFileFailure.
  TFailure LastFileFailure() const;

  TNotifyEvent OnDownloadDone, OnDownloadCancel, OnDownloadFailure, OnDownloadStart, OnDownloadStartFiles,
      OnAllFilesDownloadDone;

 private:
  void DoStart();

  std::unique_ptr<TVxProxyDownloader> FDownloadObj;
  std::string FRemoteURLPath, FLocalDir, FExtraCAFile, FResumeDir;
  TStringList FFileList;
  std::vector<TVxFileCheck> FFileChecks;
  std::int64_t FMaxFileSize = 0;
  int FMaxParallelTransfers = DefaultMaxParallelTransfers;
  TVxAcceptFileFunc FAcceptFile;
  // Last: destroyed first, so destruction waits for the run before anything
  // the run uses goes.
  TThread FThread;
};
