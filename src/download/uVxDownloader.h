// HTTP downloads on libcurl, directly or through a proxy.
//
// TVxHttpDownloader fetches one file (RemoteURLPath + FileName) into LocalDir
// and reports it through four events. A file arrives in a temporary file and
// replaces the one under its name only when it came whole and AcceptFile
// took it; a failed or stopped file leaves the earlier one as it was. A file
// with a check is hashed as it is written and must match before AcceptFile;
// with a ResumeDir, what arrived of a broken-off file is kept there (never
// under the file's own name) and continued by a later run. No
// symbolic link is followed from LocalDir's own last component down. TVxProxyDownloader sets up its proxy
// kind and fetches a list of files, stopping at the first failure. Only http
// and https URLs are fetched (https with the server's certificate verified),
// within the time and size limits below. Everything
// blocks the calling thread; only Stop may be called from another thread.
// Failures are events (and a "错误：%s" log line), never exceptions; an
// exception thrown by an event handler counts as a failure of the file.
// Each failure is also a value (LastFileFailure), its kind chosen where it
// happened: from libcurl's code, the HTTP status or the errno of a write.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/Failure.h"
#include "download/uVxDownloaderLib.h"
#include "platform/StagedFile.h"

class TVxHttpClient;  // the libcurl easy handle and its options

class TVxHttpDownloader : public TObject {
 public:
  // Defaults of file transfers. The connect time-out (seconds) covers the
  // proxy hand-shake too. A file is given up when fewer than LowSpeedLimit
  // bytes per second arrived on average over the last LowSpeedTime seconds,
  // so a stalled or trickling server cannot hold a download for ever, while a
  // slow real link (a few KiB/s) passes. A file may also take no longer than
  // TransferTimeAllowance seconds plus its size read at LowSpeedLimit (the
  // announced size, or while none is known what has arrived so far): that
  // catches a server that sends bursts fast enough for the floor but is slow
  // overall.
  static constexpr long DefaultConnectTimeout = 60;
  static constexpr long DefaultLowSpeedLimit = 1024;
  static constexpr long DefaultLowSpeedTime = 60;
  static constexpr long DefaultTransferTimeAllowance = 300;

  TVxHttpDownloader();
  ~TVxHttpDownloader() override;

  const std::string& RemoteURLPath() const { return FRemoteURLPath; }
  void SetRemoteURLPath(const std::string& v) { FRemoteURLPath = v; }
  // Relative to RemoteURLPath and LocalDir; '\' separates sub-directories.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& v) { FFileName = v; }
  const std::string& LocalDir() const { return FLocalDir; }
  void SetLocalDir(const std::string& v) { FLocalDir = v; }
  // FileName after its last '\' (or '/'); safe to read from any thread.
  std::string TaskName() const;
  // Why the last file that failed did (the text of its "错误：" log line);
  // "" until a file fails. Read it in a failure handler.
  std::string LastError() const;
  // The same as a value: its kind, the URL, file, directory or proxy
  // ("host:port") it concerns, and the libcurl code, HTTP status or errno.
  // An exception of a handler or of AcceptFile that carries a failure
  // (EFailure) gives that failure; any other exception an internal one.
  // None until a file fails.
  TFailure LastFileFailure() const;
  // The URL and local path of the current file.
  const std::string& URL() const { return FURL; }
  const std::string& LocalFileName() const { return FLocalFileName; }

  long ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(long seconds) { FConnectTimeout = seconds; }
  // Bytes per second; 0 turns off both the speed floor and the overall limit.
  long LowSpeedLimit() const { return FLowSpeedLimit; }
  void SetLowSpeedLimit(long bytesPerSecond) { FLowSpeedLimit = bytesPerSecond; }
  // Seconds; 0 turns off the speed floor.
  long LowSpeedTime() const { return FLowSpeedTime; }
  void SetLowSpeedTime(long seconds) { FLowSpeedTime = seconds; }
  // Seconds; 0 turns off the overall limit.
  long TransferTimeAllowance() const { return FTransferTimeAllowance; }
  void SetTransferTimeAllowance(long seconds) { FTransferTimeAllowance = seconds; }
  // Largest body accepted, in bytes; 0 is no limit. A body is also never
  // accepted beyond the size the server announced (Content-Length). A file
  // that passes either limit fails.
  std::int64_t MaxFileSize() const { return FMaxFileSize; }
  void SetMaxFileSize(std::int64_t bytes) { FMaxFileSize = bytes; }
  // Asked about each file that arrived whole, before it is put in place;
  // unset takes every file. A refusal that is to have a kind of its own is
  // thrown as EFailure (its message is the log line's text).
  const TVxAcceptFileFunc& AcceptFile() const { return FAcceptFile; }
  void SetAcceptFile(TVxAcceptFileFunc v) { FAcceptFile = std::move(v); }
  // The digest and size the next file must have (from its manifest entry);
  // an empty check takes any content.
  // A file is hashed as it arrives and must match the check before
  // AcceptFile and before it is put in place; a size in the check also caps
  // the body (and an announced length that differs fails at once).
  const TVxFileCheck& FileCheck() const { return FFileCheck; }
  void SetFileCheck(TVxFileCheck v) { FFileCheck = std::move(v); }
  // https: the server's certificate must chain to a trusted certificate
  // authority and name the URL's host. Trusted are the authorities of
  // SystemCAFile and, in addition (never instead), those of ExtraCAFile: a
  // PEM file, "" for none; a relative path is taken from the application
  // directory ('\' or '/' separating its parts). Both files are read by the
  // first https transfer after either path changed; a file that cannot be
  // read or holds no certificate fails the transfer with a message naming it.
  const std::string& ExtraCAFile() const { return FExtraCAFile; }
  void SetExtraCAFile(const std::string& v) { FExtraCAFile = v; }
  // The system's certificate bundle: libcurl's built-in one unless set.
  const std::string& SystemCAFile() const { return FSystemCAFile; }
  void SetSystemCAFile(const std::string& v) { FSystemCAFile = v; }
  // A directory beneath LocalDir ('/'-separated) where a file whose transfer
  // broke off (connection lost, time limit, Stop) keeps what arrived, with
  // the server's validator (strong ETag, else Last-Modified; without one
  // nothing is kept), its URL and its check. A later Start of the same file,
  // URL and check asks only for the rest (Range with If-Range) and appends
  // it; any other answer starts over. Resume data that does not match is
  // removed, and so is that of a file once it completed or failed for
  // another reason. "" (the default) keeps nothing.
  const std::string& ResumeDir() const { return FResumeDir; }
  void SetResumeDir(const std::string& v) { FResumeDir = v; }

  TNotifyEvent OnDownloadStart, OnDownloadDone, OnDownloadCancel, OnDownloadFailure;

  // Runs the function it is given, which raises one or more events and sets
  // what their handlers read (FileName, TaskName, ...), where the handlers
  // belong. The owner of a worker thread hands it to the main thread and
  // waits there (Synchronize). A side-by-side run without an event poster
  // hands each of its events over through it. Unset, it runs on the calling
  // thread.
  using TEventRaiser = std::function<void(const std::function<void()>&)>;
  void SetEventRaiser(TEventRaiser v) { FEventRaiser = std::move(v); }
  // Queues a function where the handlers belong and returns at once. Set,
  // a side-by-side run hands its events over with it in batches (whatever
  // happened since they were last served, in list order) instead of waiting
  // for each; what the handlers see stays as with the event raiser alone.
  using TEventPoster = std::function<void(std::function<void()>)>;
  void SetEventPoster(TEventPoster v) { FEventPoster = std::move(v); }

  // Downloads FileName; the outcome is told only through the events.
  virtual void Start();
  // Asks the running transfer (on another thread) to end; raises
  // OnDownloadCancel on the calling thread before it returns. Also harmless
  // when nothing runs.
  virtual void Stop();
  // Withdraws earlier stop requests for the run that another thread is about
  // to begin with Start, and makes that Start keep the requests as they are:
  // a Stop from now on ends the run, however early it comes. Without it,
  // Start withdraws earlier requests itself (a Stop while nothing runs does
  // not cancel a later run), so a Stop that comes before Start has begun
  // would be lost.
  virtual void PrepareStart();

 protected:
  virtual void DoDownloadStart();
  virtual void DoDownloadFailure();
  virtual void DoDownloadDone();
  virtual void DoDownloadCancel();

  // The event poster; without one, one that runs each function through the
  // event raiser (unset when neither is set: functions run at once).
  [[nodiscard]] TEventPoster EventPoster() const;
  // Logs "错误：<message>" and reports `failure` as that of the current file.
  void FailFile(const TFailure& failure, const std::string& message);

  // One file's staged copy and transfer (uVxFileTransfer.h).
  class TFileTransfer;
  // Makes `file` the current one: FileName, FileCheck, URL, LocalFileName
  // and TaskName describe it from now on.
  void EnterFile(const TFileTransfer& file);
  // Ends a file whose body came whole: unless a stop was asked, puts it in
  // place and raises OnDownloadDone. Throws what fails the file.
  void FinishFile(TFileTransfer& file);

  // The names in the resume directory (sorted) as a list run found them
  // when it began; nullopt when none looked. A file whose resume names are
  // not among them has nothing kept: nothing is read or removed for it.
  std::optional<std::vector<std::string>> FResumeNames;
  // The directories a list run creates its files in, kept open for the run.
  std::unique_ptr<platform::StagedFile::Directories> FStagedDirs;

  std::unique_ptr<TVxHttpClient> FIndyHttp;
  std::atomic<bool> FAbortTransfer{false};
  // The next Start keeps FAbortTransfer as it is (set by PrepareStart, and
  // for each file of a list run); Start consumes it.
  std::atomic<bool> FKeepStopRequest{false};

 private:
  friend class TVxHttpClient;
  // Progress callback of the client: true asks it to drop the connection.
  bool HttpWork();
  void SetTaskName(const std::string& v);

  std::string FURL, FLocalFileName, FFileName, FLocalDir, FRemoteURLPath;
  mutable std::mutex FTaskNameLock;  // DoStop's handler may read it while a run goes on
  std::string FTaskName;
  std::string FLastError;     // under FTaskNameLock too
  TFailure FLastFileFailure;  // likewise
  long FConnectTimeout = DefaultConnectTimeout;
  long FLowSpeedLimit = DefaultLowSpeedLimit;
  long FLowSpeedTime = DefaultLowSpeedTime;
  long FTransferTimeAllowance = DefaultTransferTimeAllowance;
  std::int64_t FMaxFileSize = 0;
  TVxAcceptFileFunc FAcceptFile;
  TEventRaiser FEventRaiser;
  TEventPoster FEventPoster;
  TVxFileCheck FFileCheck;
  std::string FExtraCAFile, FSystemCAFile;
  std::string FResumeDir;
};

class TVxProxyDownloader : public TVxHttpDownloader, public TVxProxyProperties {
 public:
  // The proxy test allows this long for connecting and for data to arrive
  // (seconds).
  static constexpr long ProxyTestReadTimeout = 20;

  TVxProxyDownloader();
  ~TVxProxyDownloader() override;

  // The run's file names, in download order; callers fill it.
  TStringList& FileList() { return FFileList; }
  // The check of each file of FileList, at the same position; missing
  // positions check nothing.
  std::vector<TVxFileCheck>& FileChecks() { return FFileChecks; }
  // The page TestProxy fetches through the proxy (a public web site's root
  // page by plain HTTP unless set otherwise).
  const std::string& ProxyTestURL() const { return FProxyTestURL; }
  void SetProxyTestURL(const std::string& v) { FProxyTestURL = v; }

  TVxProxyCntEvent OnTestProxyConnection;
  TNotifyEvent OnDownloadStartFiles, OnAllFilesDownloadDone;

  // How many files of FileList transfer at once (at least 1). With 1 each
  // file is fetched after the one before it. With more, the files after the
  // current one transfer in the background meanwhile (one that arrives early
  // waits staged for its turn), on one connection where the server
  // multiplexes (HTTP/2), yet everything the caller sees stays as
  // with 1: each file's events, log lines, TaskName and LastError come in
  // list order, a file is put in place only at its turn (just before its
  // OnDownloadDone), and the first failure in list order ends the run, its
  // later files stopped and removed before the failure is raised (resume
  // data they came with stays kept, as if they had not begun). Limits
  // apply to each transfer. The files are put in place where their events
  // are raised (through the event poster, so on its thread), each just
  // before its OnDownloadDone; the thread of Start hands the events over in
  // list order without waiting for them, so that files that arrived go on
  // while the handlers run. AcceptFile is always asked on the thread of
  // Start, after the file's start was raised.
  int MaxParallelTransfers() const { return FMaxParallelTransfers; }
  void SetMaxParallelTransfers(int n) { FMaxParallelTransfers = std::max(n, 1); }

  // Runs the whole FileList.
  void Start() override;
  void Stop() override;
  void PrepareStart() override;
  // Fetches ProxyTestURL through the proxy and raises OnTestProxyConnection;
  // does nothing for ptDirect.
  void TestProxy();
  // Fetches `url` as TestProxy fetches its page (the same proxy set-up and
  // time limits; for ptDirect without a proxy) and tells how it went: None
  // when the page came, else the failure. Raises no event and leaves
  // LastProxyTestError and LastProxyTestFailure alone, so that a caller can
  // test a second address (the update server's manifest) beside the public
  // page.
  [[nodiscard]] TFailure TestProxyUrl(const std::string& url);
  // Why the last TestProxy reported psFailure (the error of the GET, such as
  // a refused connection or a proxy's 407 answer); empty after a success.
  // Set before OnTestProxyConnection is raised, on the thread of TestProxy.
  const std::string& LastProxyTestError() const { return FLastProxyTestError; }
  // The same as a value: kind, the URL or proxy ("host:port") it concerns,
  // the code; None after a success.
  const TFailure& LastProxyTestFailure() const { return FLastProxyTestFailure; }

 protected:
  void DoDownloadFailure() override;
  void DoDownloadCancel() override;
  virtual void DoDownloadStartFiles();
  virtual void DoAllFilesDownloadDone();

  std::atomic<bool> FOneFileDownloadFailure{false};

 private:
  // A run of the list with several files transferring at once.
  class TSideBySide;
  // The proxy test's GET of `url`; `message` gets the text of its failure.
  TFailure TestUrl(const std::string& url, std::string& message);
  void SetupProxy();
  // Removes resume data of files that are not in the list.
  void PruneResumeData(const TStringList& files);
  void SetupHttpProxy();
  void SetupSocksProxy(TVxProxyType version);

  std::string FProxyTestURL, FLastProxyTestError;
  TFailure FLastProxyTestFailure;
  TStringList FFileList;
  std::vector<TVxFileCheck> FFileChecks;
  int FMaxParallelTransfers = DefaultMaxParallelTransfers;
};
