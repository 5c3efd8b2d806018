#include "update/uUpdateImpl.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "base/IniFiles.h"
#include "base/NameIndex.h"
#include "base/SysUtils.h"
#include "download/uLocalOptionMng.h"
#include "download/uVxDownloadThd.h"
#include "kivra_config.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Status.h"
#include "update/uLib.h"
#include "update/uManifestCheck.h"
#include "update/uManifestTrust.h"
#include "update/uUpdateFiles.h"

namespace {

// A manifest on disk that could not be read (larger than any manifest may
// be, or unreadable): a local file, so ReadFailed; `detail` says what the
// read met.
TFailure ManifestReadFailure(const std::string& path, const std::string& detail) {
  return {TFailureKind::ReadFailed, path, 0, detail};
}

// A localised format text with one string argument: each "%s" takes the
// argument, "%%" is a percent sign, any other '%' stays as written. The texts
// come from language files that anyone may edit, so they never reach printf.
std::string FormatLngText(const std::string& fmt, const std::string& arg) {
  std::string out;
  out.reserve(fmt.size() + arg.size());
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == 's') {
        out += arg;
        ++i;
        continue;
      }
      if (fmt[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

}  // namespace

TClientUpdate::TClientUpdate(const TLocalOptionsRec& options)
    : FOptions(options),
      FHttpThd(std::make_unique<TVxDownloadThd>()),
      FHttpDownloadUpdateDocThd(std::make_unique<TVxDownloadThd>()) {}

TClientUpdate::~TClientUpdate() {
  // The handlers turn silent first: stopping and waiting for the workers
  // still serves their queued events (an interrupted transfer's failure
  // among them), and none of them may reach a window that is going away.
  Silence();
  FManifestProbeThd.reset();
  FHttpThd.reset();
  FHttpDownloadUpdateDocThd.reset();
  // A run stopped after its signature file was put in place but before its
  // manifest was: the staged pair must match again.
  if (FSignatureFetch && !FSignatureFetch->ManifestAccepted()) FSignatureFetch->PutBackPrevious();
}

bool TClientUpdate::Busy() const {
  if (FEventDepth > 0) return false;
  return FOpenRuns > 0 && WorkersRunning();
}

bool TClientUpdate::WorkersRunning() const {
  const auto running = [](const std::unique_ptr<TVxDownloadThd>& w) { return w && w->Started() && !w->Finished(); };
  return running(FHttpThd) || running(FHttpDownloadUpdateDocThd) || running(FManifestProbeThd);
}

void TClientUpdate::Silence() {
  FDestroying = true;
  if (FHttpThd) FHttpThd->DoStop();
  if (FHttpDownloadUpdateDocThd) FHttpDownloadUpdateDocThd->DoStop();
  if (FManifestProbeThd) FManifestProbeThd->DoStop();
}

TProxyData TClientUpdate::GetProxyData() const { return FOptions.ProxyData; }

std::string TClientUpdate::GetHttpRemotePath(TVxProxyType proxyType) {
  const std::string manifest = InstalledManifestPath();
  if (!platform::FileExists(manifest)) return kivra_config::DefaultUpdateURL;
  // Only [RemoteServer] is wanted: a snapshot reads the text without an
  // index of the release's keys.
  const TIniFileSnapshot ini(manifest, GetMaxManifestBytes());
  if (proxyType == ptSocket4) return ini.ReadString("RemoteServer", "RemoteIPPath", kivra_config::FallbackUpdateURL);
  return ini.ReadString("RemoteServer", "RemoteURLPath", kivra_config::DefaultUpdateURL);
}

bool TClientUpdate::PrepareJob(TVxDownloadThd& worker) {
  try {
    FProxyData = GetProxyData();
    FRemoteURLPath = GetHttpRemotePath(FProxyData.ProxyType);
  } catch (const std::exception& e) {
    // The installed manifest cannot be read (larger than any manifest may
    // be): the job ends as a failed fetch would, before anything is fetched.
    DebugLog(e.what());
    DebugLog("升级失败");
    Fail(&worker, ManifestReadFailure(InstalledManifestPath(), e.what()), e.what());
    return false;
  }
  DebugLog(Format("远程URL路径：%s", FRemoteURLPath.c_str()));
  // The password never reaches the log: only whether one is set.
  const char* mask = FProxyData.PassWord.empty() ? "" : "***";
  DebugLog(Format("代理服务器信息：Host:%s\tPort:%d\tUserName:%s\tPwd:%s\tType:%s", FProxyData.Host.c_str(),
                  static_cast<int>(FProxyData.Port), FProxyData.UserName.c_str(), mask,
                  ProxyTypeName(FProxyData.ProxyType).c_str()));
  return true;
}

void TClientUpdate::SetupWorker(TVxDownloadThd& worker, const TStringList& files) {
  // A worker runs once; once started it reads its own copies, and writing
  // its settings now would only race with its thread.
  if (worker.Started()) return;
  const bool manifest = &worker == FHttpDownloadUpdateDocThd.get();
  worker.SetLocalDir(StagingDir());
  worker.FileList() = files;
  worker.FileChecks() = manifest ? std::vector<TVxFileCheck>{} : FNeedDownloadChecks;
  worker.SetRemoteURLPath(FRemoteURLPath);
  const std::size_t maxManifestBytes = GetMaxManifestBytes();
  worker.SetMaxFileSize(manifest ? static_cast<std::int64_t>(maxManifestBytes) : 0);
  // The manifest and its signature are always fetched whole, one after the
  // other; the release's files transfer side by side as the settings in force
  // say.
  worker.SetResumeDir(manifest ? std::string() : ResumeDirName);
  worker.SetMaxParallelTransfers(manifest ? 1 : FOptions.MaxParallelTransfers);
  // A page that is no manifest (a captive portal's, served with 200), or a
  // manifest without a valid signature when one is required, never replaces
  // the staged manifest of a download that may be waiting. Runs on the
  // worker thread: it reads only the temporary file it is given and the
  // signature state, which is made for the worker's run.
  // A release that can never install (it lists a reserved name) is refused
  // the same way. A manifest taken starts the staging over first when it is
  // another release than the one staged (PrepareStagingFor), so that staged
  // files, list and manifest always belong together.
  // A refusal is thrown as a failure naming the manifest's URL.
  if (manifest)
    worker.SetAcceptFile([fetch = FSignatureFetch, url = ManifestURL(), maxManifestBytes](
                             const std::string& fileName, const std::string& tempPath) -> std::string {
      if (fetch && fileName == ManifestSignatureFileName) return fetch->AcceptSignature(tempPath);
      // Read once: the judgement, the signature and the release's identity
      // all look at the same bytes (the downloader held them to the cap).
      platform::Result<std::string> bytes = platform::ReadFileBytes(tempPath, maxManifestBytes + 1);
      if (!bytes) throw EFailure({TFailureKind::ReadFailed, tempPath, bytes.Error().Code(), bytes.Error().Message()});
      const TIniFileSnapshot arrived = TIniFileSnapshot::OfBytes(*bytes);
      if (!LooksLikeManifest(arrived)) {
        const std::string why = NoManifestError(fileName);
        throw EFailure({TFailureKind::NotManifest, url, 0, why}, why);
      }
      if (fetch)
        if (const std::string refused = fetch->AcceptManifest(*bytes); !refused.empty())
          throw EFailure({TFailureKind::Signature, url, 0, refused}, refused);
      // The signature that came with it is put back by the failure's handler.
      if (TFailure bad = CheckManifestEntries(arrived, url)) {
        DebugLog(FailureLogText(bad));
        throw EFailure(bad, FailureLogText(bad));
      }
      (void)PrepareStagingFor(ReleaseIdOf(*bytes));
      return {};
    });
  else
    worker.SetAcceptFile({});
  worker.SetProxyData(FProxyData);
  worker.SetExtraCAFile(FOptions.ExtraCAFile);
  const auto handle = [this](void (TClientUpdate::*handler)(TObject*)) {
    return [this, handler](TObject* s) {
      ++FEventDepth;
      struct TLeave {
        int& depth;
        ~TLeave() { --depth; }
      } leave{FEventDepth};
      (this->*handler)(s);
    };
  };
  worker.OnDownloadCancel = handle(&TClientUpdate::ThdDownloadCancel);
  // A run tells its end once, by its all-done event or by the failure that
  // ends it.
  const auto ending = [this, handle](void (TClientUpdate::*handler)(TObject*)) {
    return [this, inner = handle(handler)](TObject* s) {
      if (FOpenRuns > 0) --FOpenRuns;
      inner(s);
    };
  };
  worker.OnDownloadFailure = ending(&TClientUpdate::ThdDownloadFailure);
  worker.OnDownloadStart = handle(&TClientUpdate::ThdDownloadStart);
  worker.OnDownloadDone = handle(&TClientUpdate::ThdDownloadDone);
  worker.OnAllFilesDownloadDone = ending(&TClientUpdate::ThdAllFilesDownloadDone);
}

void TClientUpdate::CheckingUpdateInfo() {
  DebugLog("获取升级信息...");
  if (OnCheckingUpdateInfo) OnCheckingUpdateInfo(this);
  if (!PrepareJob(*FHttpDownloadUpdateDocThd)) return;
  if (!FHttpDownloadUpdateDocThd->Started()) {
    TTrustedKeys trusted = LoadTrustedKeys();
    if (trusted.Required && trusted.Keys.empty()) {
      // Fail closed: a key file that cannot be read or lists no valid key
      // must not let unsigned manifests through.
      std::string why = RefuseForLackOfKeys();
      DebugLog("升级失败");
      Fail(FHttpDownloadUpdateDocThd.get(),
           {TFailureKind::NoTrustedKey, platform::ApplicationDir() + TrustedKeysFileName, 0, why}, why);
      return;
    }
    FSignatureFetch =
        trusted.Required ? std::make_shared<TManifestSignatureFetch>(std::move(trusted.Keys), GetMaxManifestBytes()) : nullptr;
  }
  // The signature first: the manifest is judged as it arrives, with it.
  SetupWorker(*FHttpDownloadUpdateDocThd, FSignatureFetch ? TStringList{ManifestSignatureFileName, ManifestFileName}
                                                          : TStringList{ManifestFileName});
  if (FHttpDownloadUpdateDocThd->Started())
    DebugLog("升级信息已在获取中，忽略重复请求");
  else
    ++FOpenRuns;
  FHttpDownloadUpdateDocThd->Start();
}

void TClientUpdate::Update() {
  if (!PrepareJob(*FHttpThd)) return;
  SetupWorker(*FHttpThd, FNeedDownloadFiles);
  DebugLog("开始下载升级所需要的文件...");
  if (FHttpThd->Started())
    DebugLog("升级文件已在下载中，忽略重复请求");
  else
    ++FOpenRuns;
  FHttpThd->Start();
}

void TClientUpdate::Cancel() {
  if (FHttpThd) FHttpThd->DoStop();
  if (FHttpDownloadUpdateDocThd) FHttpDownloadUpdateDocThd->DoStop();
  if (FManifestProbeThd) FManifestProbeThd->DoStop();
  DebugLog("用户取消升级");
}

void TClientUpdate::ThdAllFilesDownloadDone(TObject* Sender) {
  if (FDestroying) return;
  if (Sender == FHttpDownloadUpdateDocThd.get()) {
    DebugLog("升级信息文件下载成功");
    JudgeNeedUpdate();
  } else if (Sender == FHttpThd.get()) {
    DebugLog("全部升级文件下载完成！");
    // Each file matched its digest as it arrived: noted, the install need
    // not read it again.
    NoteCheckedFiles(FNeedDownloadFiles, FNeedDownloadChecks);
    if (OnDownloadDone) OnDownloadDone(this);
  }
}

void TClientUpdate::ThdDownloadFailure(TObject* Sender) {
  // The manifest did not replace the staged one (the worker waits in this
  // event, so nothing of its run moves meanwhile).
  if (FSignatureFetch && Sender == FHttpDownloadUpdateDocThd.get()) FSignatureFetch->PutBackPrevious();
  if (FDestroying) return;
  const auto* worker = dynamic_cast<TVxDownloadThd*>(Sender);
  std::string reason = worker ? worker->LastError() : std::string();
  TFailure failure = worker ? worker->LastFileFailure() : TFailure{};
  if (IsSignatureEvent(Sender)) {
    // No signature at that place: whether the release itself is there
    // decides what the check reports.
    if (failure.Kind == TFailureKind::NotFound) {
      ProbeUnsignedManifest(reason);
      return;
    }
    // The server answered, but has no signature for its manifest.
    if (failure.Kind == TFailureKind::HttpStatus) {
      DebugLog("升级信息文件没有签名：" + reason);
      reason = UnsignedManifestError(std::string(ManifestSignatureFileName) + ": " + reason);
      failure = {TFailureKind::Signature, ManifestURL(), failure.Code, reason};
    }
  }
  if (Sender == FManifestProbeThd.get() && failure.Kind == TFailureKind::Signature)
    DebugLog("升级信息文件没有签名：" + failure.Detail);
  DebugLog("升级失败");
  Fail(Sender, std::move(failure), std::move(reason));
}

std::string TClientUpdate::ManifestURL() const { return ToURLPath(FRemoteURLPath + ManifestFileName); }

void TClientUpdate::ProbeUnsignedManifest(const std::string& signatureReason) {
  FManifestProbeThd = std::make_unique<TVxDownloadThd>();
  TVxDownloadThd& probe = *FManifestProbeThd;
  probe.SetLocalDir(StagingDir());
  probe.FileList() = TStringList{ManifestFileName};
  probe.SetRemoteURLPath(FRemoteURLPath);
  const std::size_t maxManifestBytes = GetMaxManifestBytes();
  probe.SetMaxFileSize(static_cast<std::int64_t>(maxManifestBytes));
  probe.SetMaxParallelTransfers(1);
  probe.SetProxyData(FProxyData);
  probe.SetExtraCAFile(FOptions.ExtraCAFile);
  // The manifest came whole: it is there, unsigned (or no manifest at all).
  // Refused either way, so that it never replaces the staged one; the
  // refusal is the check's failure.
  probe.SetAcceptFile([url = ManifestURL(), signatureReason, maxManifestBytes](
                          const std::string& fileName, const std::string& tempPath) -> std::string {
    if (!LooksLikeManifest(TIniFileSnapshot(tempPath, maxManifestBytes))) {
      const std::string why = NoManifestError(fileName);
      throw EFailure({TFailureKind::NotManifest, url, 0, why}, why);
    }
    const std::string why = UnsignedManifestError(std::string(ManifestSignatureFileName) + ": " + signatureReason);
    throw EFailure({TFailureKind::Signature, url, 404, signatureReason}, why);
  });
  // Only its end counts; it raises no per-file events.
  probe.OnDownloadFailure = [this](TObject* s) {
    ++FEventDepth;
    if (FOpenRuns > 0) --FOpenRuns;
    ThdDownloadFailure(s);
    --FEventDepth;
  };
  ++FOpenRuns;
  probe.Start();
}

bool TClientUpdate::IsSignatureEvent(TObject* Sender) const {
  if (!FSignatureFetch || Sender != FHttpDownloadUpdateDocThd.get()) return false;
  return FHttpDownloadUpdateDocThd->TaskName() == ManifestSignatureFileName;
}

void TClientUpdate::Fail(TObject* Sender, TFailure failure, std::string reason) {
  if (!failure.Failed()) failure = {TFailureKind::Internal, {}, 0, reason};
  FFailure = std::move(failure);
  FLastFailure = std::move(reason);
  if (OnDownloadFailue) OnDownloadFailue(Sender);
}

void TClientUpdate::Fail(TObject* Sender, TFailure failure) {
  FLastFailure = FailureLogText(failure);
  FFailure = std::move(failure);
  if (OnDownloadFailue) OnDownloadFailue(Sender);
}

void TClientUpdate::ThdDownloadStart(TObject* Sender) {
  if (FDestroying || !OnDownloadOneFileStart || IsSignatureEvent(Sender)) return;
  const auto* worker = dynamic_cast<TVxDownloadThd*>(Sender);
  OnDownloadOneFileStart(this, FormatLngText(GetLngText("DownloadingStrFmt"), worker ? worker->TaskName() : ""));
}

void TClientUpdate::ThdDownloadDone(TObject* Sender) {
  if (FDestroying || !OnDownloadOneFileDone || IsSignatureEvent(Sender)) return;
  const auto* worker = dynamic_cast<TVxDownloadThd*>(Sender);
  OnDownloadOneFileDone(this, FormatLngText(GetLngText("DownloadDoneStrFmt"), worker ? worker->TaskName() : ""));
}

void TClientUpdate::ThdDownloadCancel(TObject*) {}

void TClientUpdate::JudgeNeedUpdate() {
  DebugLog("开始判断是否需要升级");
  bool need = false;
  bool declined = false;
  // What an error of the step under way is: each step names the file or
  // manifest it works on. An error that carries its own failure keeps it.
  TFailure step;
  try {
    // Snapshots: a manifest may list a million files, and these read its
    // text once without an index of its keys.
    const std::size_t maxManifestBytes = GetMaxManifestBytes();
    step = ManifestReadFailure(StagedManifestPath(), "");
    std::optional<TIniFileSnapshot> staged(std::in_place, StagedManifestPath(), maxManifestBytes);
    if (!LooksLikeManifest(*staged)) {
      DebugLog(Format("升级信息文件无效：%s 既没有[Version]节也没有[Files]节", StagedManifestPath().c_str()));
      const std::string why = NoManifestError(StagedManifestPath());
      Fail(FHttpDownloadUpdateDocThd.get(), {TFailureKind::NotManifest, StagedManifestPath(), 0, why}, why);
      return;
    }
    step = ManifestReadFailure(InstalledManifestPath(), "");
    std::optional<TIniFileSnapshot> installed(std::in_place, InstalledManifestPath(), maxManifestBytes);
    // The staged manifest's versions are checked before any comparison
    // (CheckManifestVersions), so a version that does not compare below is
    // one of the installed manifest.
    step = {TFailureKind::BadVersion, InstalledManifestPath(), 0, ""};
    const std::string localVersion = installed->ReadString("Version", "Ver", "0.0.0.0");
    const std::string newVersion = staged->ReadString("Version", "Ver", "1.0.0.0");

    if (!FManual) {
      const std::string noWarningVersion = GetNoWarningVersion();
      if (Trim(noWarningVersion) == Trim(newVersion)) {
        DebugLog(Format("%s 用户取消了升级到此版本！", noWarningVersion.c_str()));
        declined = true;
      }
    }

    if (!declined) {
      // Before any comparison: a version that is no dotted numbers could be
      // taken as newer and then stop every later check.
      const std::string stagedName =
          FRemoteURLPath.empty() ? StagedManifestPath() : FRemoteURLPath + ManifestFileName;
      if (TFailure bad = CheckManifestVersions(*staged, stagedName)) {
        DebugLog(FailureLogText(bad));
        Fail(FHttpDownloadUpdateDocThd.get(), std::move(bad));
        return;
      }
      // A release that can never install is refused here, not at every
      // start of the host application.
      if (TFailure bad = CheckManifestEntries(*staged, stagedName)) {
        DebugLog(FailureLogText(bad));
        Fail(FHttpDownloadUpdateDocThd.get(), std::move(bad));
        return;
      }
      DebugLog(Format("远程服务器软件版本： %s  本地软件版本：%s", newVersion.c_str(), localVersion.c_str()));
      need = CompareVersion(localVersion, newVersion) > 0;
      if (!need) {
        DebugLog("不需要升级！");
      } else {
        DebugLog("版本号有变化，需要升级！");
        FBeforeUpdateRunFileName = staged->ReadString("Run", "BeforeUpdate", "");
        FAfterUpdateRunFileName = staged->ReadString("Run", "AfterUpdate", "");
        FUpdateDescription = SplitItems(staged->ReadString("Description", "Str", ""), '|');
        FNeedDownloadFiles.clear();
        FNeedDownloadChecks.clear();
        {
          const std::vector<std::string_view> installedFiles = ReadManifestFileEntries(*installed);
          const std::vector<std::string_view> newFiles = ReadManifestFileEntries(*staged);
          DebugLog("分析需要更新的文件列表...");
          AnalyseNeedDownloadEntries(installedFiles, newFiles, FNeedDownloadFiles, &FNeedDownloadChecks);
        }
        // The manifests' texts go before the list is logged and written.
        installed.reset();
        staged.reset();
        // One text serves the log line and the file: at a million entries
        // the list's text is tens of megabytes.
        std::string text = "需要更新的文件：";
        const std::size_t prefix = text.size();
        AppendStringsText(text, FNeedDownloadFiles);
        DebugLog(text);
        text.erase(0, prefix);
        // Throws EFailure with the errno of the write, naming the file.
        SaveNeedUpdateListText(NeedUpdateListPath(), text);
      }
    }
  } catch (const EFailure& e) {
    DebugLog(e.what());
    Fail(FHttpDownloadUpdateDocThd.get(), e.Failure(), e.what());
    return;
  } catch (const std::exception& e) {
    // The window waits for OnNeedUpdate or OnDownloadFailue (a quiet run
    // ends only on one of them), so the error is reported as a failure.
    DebugLog(e.what());
    step.Detail = e.what();
    Fail(FHttpDownloadUpdateDocThd.get(), std::move(step), e.what());
    return;
  }

  if (OnNeedUpdate) OnNeedUpdate(this, need);
  // The manifest worker's run is complete; stopping it only raises its
  // OnDownloadCancel, which is ignored.
  if (declined && FHttpDownloadUpdateDocThd) FHttpDownloadUpdateDocThd->DoStop();
}

void TClientUpdate::AnalyseNeedDownloadFiles(const TStringList& installedFiles, const TStringList& newFiles,
                                             TStringList& downloadList, std::vector<TVxFileCheck>* checks) {
  const std::vector<std::string_view> installed(installedFiles.begin(), installedFiles.end());
  const std::vector<std::string_view> staged(newFiles.begin(), newFiles.end());
  AnalyseNeedDownloadEntries(installed, staged, downloadList, checks);
}

namespace {

constexpr uint32_t NoEntry = static_cast<uint32_t>(-1);

// An installed entry as the comparison needs it, in one record of 32 bytes so
// that a lookup touches one place: its path and version (in the entry, or in
// a copy for a quoted item holding a doubled quote), and its links in the
// chain of installed entries of the same path.
struct TInstalledEntry {
  const char* path = nullptr;
  const char* version = nullptr;
  uint32_t pathLength = 0, versionLength = 0;
  uint32_t head = NoEntry;      // kept at the path's first entry: the last one not matched yet
  uint32_t previous = NoEntry;  // the entry of the same path before this one

  [[nodiscard]] std::string_view Path() const { return {path, pathLength}; }
  [[nodiscard]] std::string_view Version() const { return {version, versionLength}; }
};

// A staged entry read ahead of its turn.
struct TStagedEntry {
  enum class TKind : uint8_t { Skipped, Reserved, Lookup } kind = TKind::Skipped;
  uint32_t hash = 0;
  std::ptrdiff_t candidate = -1;  // the installed entry the lookup most likely finds
  std::string_view path, version;
};

// Staged entries are read this many at a time, and the memory their lookups
// will touch (slot, installed record, installed text) is asked for ahead of
// the comparisons, so that with manifests far larger than the caches the
// misses of a block overlap instead of following one another.
constexpr std::size_t LookAhead = 16;

// Appends to `listed` the position of every staged entry whose path is to be
// downloaded, in order; see AnalyseNeedDownloadFiles. CompareVersion's errors
// propagate with `listed` as far as it got, and nothing of a later entry is
// logged.
void DecideEntries(std::span<const std::string_view> installedFiles, std::span<const std::string_view> newFiles,
                   std::vector<uint32_t>& listed) {
  // For each path, the last installed entry naming it that is not used yet:
  // `head` is kept per path at the position of the path's first entry (the
  // one the index finds), and `previous` chains each entry to the entry of
  // the same path before it. A match takes the chain's head, so a later
  // staged entry of the same path meets the installed one before it, and
  // each installed entry is used once.
  const std::size_t n = installedFiles.size();
  std::vector<TInstalledEntry> installed(n);
  std::vector<uint32_t> hashes(n);
  std::deque<std::string> unquoted;  // never moves its strings
  TFileEntryItems items;
  const auto keep = [&](std::size_t i) {
    return items.Unquoted(i) ? std::string_view(unquoted.emplace_back(items[i])) : items[i];
  };
  for (std::size_t i = 0; i < n; ++i) {
    // An entry with fewer than two items has the empty path, which no staged
    // entry has (an empty path is not valid), so it never matches.
    if (items.Split(installedFiles[i]) >= 2) {
      const std::string_view path = keep(0), version = keep(1);
      installed[i].path = path.data();
      installed[i].pathLength = static_cast<uint32_t>(path.size());
      installed[i].version = version.data();
      installed[i].versionLength = static_cast<uint32_t>(version.size());
    }
    hashes[i] = TNameIndex::HashOf(installed[i].Path());
  }
  const auto pathOf = [&installed](std::size_t i) { return installed[i].Path(); };
  TNameIndex index;
  index.Reset(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + LookAhead < n) index.Prefetch(hashes[i + LookAhead]);
    const std::size_t first = index.Add(i, hashes[i], pathOf);
    installed[i].previous = installed[first].head;
    installed[first].head = static_cast<uint32_t>(i);
  }
  hashes = {};

  // Manifests written by the publishing tool list their files in one order,
  // so the installed entry after the last one matched is tried first while
  // the staged entries keep in step; it is right when it is the head of its
  // own path's chain and has the path, exactly what the index would find.
  // Out of step, nothing is tried and no memory is asked for in vain.
  uint32_t lastMatch = NoEntry;
  bool inStep = false;
  std::array<TStagedEntry, LookAhead> ahead;
  std::array<std::string, 2 * LookAhead> copies;  // quoted items with a doubled quote, reused
  std::string path, installedVersion, newVersion;  // reused for every entry, so that no entry is copied
  for (std::size_t base = 0; base < newFiles.size(); base += LookAhead) {
    const std::size_t count = std::min(LookAhead, newFiles.size() - base);
    const bool prefetch = !inStep;
    for (std::size_t k = 0; k < count; ++k) {
      TStagedEntry& e = ahead[k];
      e.kind = TStagedEntry::TKind::Skipped;
      if (items.Split(newFiles[base + k]) < 2) continue;
      path.assign(items[0]);
      if (!IsValidRelativePath(path)) continue;
      const auto kept = [&](std::size_t i) {
        return items.Unquoted(i) ? std::string_view(copies[2 * k + i].assign(items[i])) : items[i];
      };
      e.path = kept(0);
      e.version = kept(1);
      if (IsReservedReleasePath(path)) {
        e.kind = TStagedEntry::TKind::Reserved;
        continue;
      }
      e.kind = TStagedEntry::TKind::Lookup;
      e.hash = TNameIndex::HashOf(e.path);
      e.candidate = -1;
      if (prefetch) index.Prefetch(e.hash);
    }
    if (prefetch) {
      for (std::size_t k = 0; k < count; ++k) {
        TStagedEntry& e = ahead[k];
        if (e.kind != TStagedEntry::TKind::Lookup) continue;
        e.candidate = index.Candidate(e.hash);
        if (e.candidate >= 0) PrefetchMemory(&installed[static_cast<std::size_t>(e.candidate)]);
      }
      for (std::size_t k = 0; k < count; ++k) {
        const TStagedEntry& e = ahead[k];
        if (e.kind != TStagedEntry::TKind::Lookup || e.candidate < 0) continue;
        const TInstalledEntry& c = installed[static_cast<std::size_t>(e.candidate)];
        PrefetchMemory(c.path);
        PrefetchMemory(c.version);
        if (c.head != NoEntry && c.head != static_cast<uint32_t>(e.candidate)) PrefetchMemory(&installed[c.head]);
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const TStagedEntry& e = ahead[k];
      const auto s = static_cast<uint32_t>(base + k);
      if (e.kind == TStagedEntry::TKind::Skipped) continue;
      if (e.kind == TStagedEntry::TKind::Reserved) {
        DebugLog(Format("拒绝下载保留文件：%s", std::string(e.path).c_str()));
        continue;
      }
      std::ptrdiff_t first = -1;
      const uint32_t next = lastMatch + 1;
      if (inStep && next < n && installed[next].head == next && SameText(installed[next].Path(), e.path))
        first = next;
      else
        first = index.Find(e.path, e.hash, pathOf);
      if (first < 0 || installed[static_cast<std::size_t>(first)].head == NoEntry) {
        listed.push_back(s);
        continue;
      }
      uint32_t& chain = installed[static_cast<std::size_t>(first)].head;
      const uint32_t matched = chain;
      const TInstalledEntry& match = installed[matched];
      chain = match.previous;
      inStep = matched == next;
      lastMatch = matched;
      // Equal texts compare equal; CompareVersion needs no call for them.
      if (match.Version() == e.version) continue;
      installedVersion.assign(match.Version());
      newVersion.assign(e.version);
      if (CompareVersion(installedVersion, newVersion) > 0) listed.push_back(s);
    }
  }
}

}  // namespace

void TClientUpdate::AnalyseNeedDownloadEntries(std::span<const std::string_view> installedFiles,
                                               std::span<const std::string_view> newFiles,
                                               TStringList& downloadList, std::vector<TVxFileCheck>* checks) {
  // Which entries are listed is decided first; their paths and checks are
  // copied afterwards, into lists of the right size, when the lookup tables
  // are gone. At a million entries that keeps the decision's memory low.
  std::vector<uint32_t> listed;
  std::exception_ptr error;
  try {
    DecideEntries(installedFiles, newFiles, listed);
  } catch (...) {
    error = std::current_exception();  // the list keeps what was added so far
  }
  downloadList.reserve(downloadList.size() + listed.size());
  if (checks) checks->reserve(checks->size() + listed.size());
  TFileEntryItems items;
  for (const uint32_t s : listed) {
    (void)items.Split(newFiles[s]);
    downloadList.emplace_back(items[0]);
    if (checks) checks->push_back({Trim(items[2]), Trim(items[3])});
  }
  if (error) std::rethrow_exception(error);
}

std::string TClientUpdate::ReadStagedRunFileName(const char* key) const {
  try {
    return TIniFileSnapshot(StagedManifestPath(), GetMaxManifestBytes()).ReadString("Run", key, "");
  } catch (const EIniFileException& e) {
    // Larger than a manifest may be: no program of it runs, and the install
    // that follows fails on the same manifest with its failure.
    DebugLog(e.what());
    return {};
  }
}

std::string TClientUpdate::BeforeUpdateRunFileName() const {
  if (!Trim(FBeforeUpdateRunFileName).empty()) return FBeforeUpdateRunFileName;
  return ReadStagedRunFileName("BeforeUpdate");
}

std::string TClientUpdate::AfterUpdateRunFileName() const {
  if (!Trim(FAfterUpdateRunFileName).empty()) return FAfterUpdateRunFileName;
  return ReadStagedRunFileName("AfterUpdate");
}
