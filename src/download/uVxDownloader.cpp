#include "download/uVxDownloader.h"

#include "download/uVxFileTransfer.h"
#include "download/uVxHttpClient.h"
#include "download/uVxResume.h"
#include "download/uVxSideBySide.h"
#include "kivra_config.h"
#include "support/uVxDbg.h"

TVxHttpDownloader::TVxHttpDownloader()
    : FIndyHttp(std::make_unique<TVxHttpClient>(this)), FSystemCAFile(FIndyHttp->DefaultCAFile()) {}

TVxHttpDownloader::~TVxHttpDownloader() = default;

std::string TVxHttpDownloader::TaskName() const {
  std::lock_guard lock(FTaskNameLock);
  return FTaskName;
}

void TVxHttpDownloader::SetTaskName(const std::string& v) {
  std::lock_guard lock(FTaskNameLock);
  FTaskName = v;
}

TVxHttpDownloader::TEventPoster TVxHttpDownloader::EventPoster() const {
  if (FEventPoster || !FEventRaiser) return FEventPoster;
  return [raiser = FEventRaiser](const std::function<void()>& fn) { raiser(fn); };
}

void TVxHttpDownloader::DoDownloadStart() {
  if (OnDownloadStart) OnDownloadStart(this);
}

void TVxHttpDownloader::DoDownloadFailure() {
  if (OnDownloadFailure) OnDownloadFailure(this);
}

void TVxHttpDownloader::DoDownloadDone() {
  if (OnDownloadDone) OnDownloadDone(this);
}

void TVxHttpDownloader::DoDownloadCancel() {
  if (OnDownloadCancel) OnDownloadCancel(this);
}

bool TVxHttpDownloader::HttpWork() { return FAbortTransfer.load(); }

std::string TVxHttpDownloader::LastError() const {
  std::lock_guard lock(FTaskNameLock);
  return FLastError;
}

TFailure TVxHttpDownloader::LastFileFailure() const {
  std::lock_guard lock(FTaskNameLock);
  return FLastFileFailure;
}

void TVxHttpDownloader::FailFile(const TFailure& failure, const std::string& message) {
  {
    std::lock_guard lock(FTaskNameLock);
    FLastError = message;
    FLastFileFailure = failure;
  }
  DebugLog(Format("错误：%s", message.c_str()));
  DoDownloadFailure();
}

void TVxHttpDownloader::EnterFile(const TFileTransfer& file) {
  FFileName = file.FileName;
  FFileCheck = file.Check;
  FURL = file.URL;
  FLocalFileName = file.LocalFileName;
  SetTaskName(platform::ExtractFileName(file.RelPath));
}

void TVxHttpDownloader::FinishFile(TFileTransfer& file) {
  // A stopped file is not put in place, even when its body came whole.
  if (FAbortTransfer) return;
  // In place before Done, so a handler finds the whole file under its name.
  file.Verify();
  file.PutInPlace();
  DoDownloadDone();
}

void TVxHttpDownloader::Start() {
  if (!FKeepStopRequest.exchange(false)) FAbortTransfer = false;
  TFileTransfer file(*this, FFileName, FFileCheck);
  EnterFile(file);
  const TFileError error = ErrorOf([&] {
    file.Prepare();
    DoDownloadStart();
    file.Fetch([this](TVxHttpClient::TTransfer& t) { FIndyHttp->Perform(t); });
    FinishFile(file);
  });
  if (!error.Failed()) return;
  // No temporary file that was not put in place is left when a failure is
  // told.
  file.Discard();
  FailFile(error.Failure, error.Message);
}

void TVxHttpDownloader::Stop() {
  FAbortTransfer = true;
  DoDownloadCancel();
}

void TVxHttpDownloader::PrepareStart() {
  FAbortTransfer = false;
  FKeepStopRequest = true;
}

TVxProxyDownloader::TVxProxyDownloader() : FProxyTestURL(kivra_config::ProxyTestURL) {}

TVxProxyDownloader::~TVxProxyDownloader() = default;

void TVxProxyDownloader::DoDownloadFailure() {
  TVxHttpDownloader::DoDownloadFailure();
  FOneFileDownloadFailure = true;
}

void TVxProxyDownloader::DoDownloadCancel() {
  TVxHttpDownloader::DoDownloadCancel();
  FOneFileDownloadFailure = true;
}

void TVxProxyDownloader::DoDownloadStartFiles() {
  if (OnDownloadStartFiles) OnDownloadStartFiles(this);
}

void TVxProxyDownloader::DoAllFilesDownloadDone() {
  FIndyHttp->Disconnect();
  if (OnAllFilesDownloadDone) OnAllFilesDownloadDone(this);
}

void TVxProxyDownloader::Start() {
  // Cleared before anything of the run is raised or logged (unless
  // PrepareStart cleared them earlier): a stop that comes while the start of
  // the run is handled (both are synchronized onto the stopping thread) must
  // still end the run.
  if (!FKeepStopRequest.exchange(false)) {
    FOneFileDownloadFailure = false;
    FAbortTransfer = false;
  }
  SetupProxy();
  DoDownloadStartFiles();
  const TStringList files = FFileList;
  FResumeNames.reset();
  if (!ResumeDir().empty()) PruneResumeData(files);
  FStagedDirs = std::make_unique<platform::StagedFile::Directories>(LocalDir());
  const std::vector<TVxFileCheck> checks = FFileChecks;
  if (FMaxParallelTransfers > 1) {
    TSideBySide(*this, files, checks).Run();
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) {
      SetFileName(files[i]);
      SetFileCheck(i < checks.size() ? checks[i] : TVxFileCheck{});
      // A stop of the run also ends a file whose transfer has not begun yet.
      FKeepStopRequest = true;
      TVxHttpDownloader::Start();
      if (FOneFileDownloadFailure) break;
    }
  }
  FResumeNames.reset();
  FStagedDirs.reset();
  if (!FOneFileDownloadFailure) DoAllFilesDownloadDone();
}

void TVxProxyDownloader::PruneResumeData(const TStringList& files) {
  FResumeNames = ::PruneResumeData(LocalDir(), ResumeDir(), files);
}

void TVxProxyDownloader::Stop() {
  // Set before the transfer sees FAbortTransfer, so a file that ends just now
  // cannot be followed by the next one or by the all-done event.
  FOneFileDownloadFailure = true;
  TVxHttpDownloader::Stop();
  FOneFileDownloadFailure = true;
}

void TVxProxyDownloader::PrepareStart() {
  FOneFileDownloadFailure = false;
  TVxHttpDownloader::PrepareStart();
}
