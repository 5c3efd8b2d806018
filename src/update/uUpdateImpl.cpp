#include "update/uUpdateImpl.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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
    FSignatureFetch = trusted.Required
                          ? std::make_shared<TManifestSignatureFetch>(std::move(trusted.Keys), GetMaxManifestBytes())
                          : nullptr;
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

void TClientUpdate::AnalyseNeedDownloadFiles(const TStringList& installedFiles, const TStringList& newFiles,
                                             TStringList& downloadList, std::vector<TVxFileCheck>* checks) {
  const std::vector<std::string_view> installed(installedFiles.begin(), installedFiles.end());
  const std::vector<std::string_view> staged(newFiles.begin(), newFiles.end());
  AnalyseNeedDownloadEntries(installed, staged, downloadList, checks);
}

namespace {

constexpr uint32_t NoEntry = static_cast<uint32_t>(-1);

// Texts kept for a while, in blocks that never move: a view handed out stays
// valid while the arena lives, and a million small texts cost no allocation
// each.
class TTextArena {
 public:
  std::string_view Keep(std::string_view text) { return Keep(text, {}); }
  // Keeps `first` followed by `second`, as one text.
  std::string_view Keep(std::string_view first, std::string_view second) {
    const std::size_t size = first.size() + second.size();
    if (size > FLeft) {
      // Blocks grow as texts come: a small list touches little fresh memory.
      const std::size_t block = std::max(std::min(MinBlockBytes << FBlocks.size(), MaxBlockBytes), size);
      // for_overwrite: a block is written before it is read.
      FBlocks.push_back(std::make_unique_for_overwrite<char[]>(block));
      FFree = FBlocks.back().get();
      FLeft = block;
    }
    char* at = FFree;
    if (!first.empty()) std::memcpy(at, first.data(), first.size());
    if (!second.empty()) std::memcpy(at + first.size(), second.data(), second.size());
    FFree += size;
    FLeft -= size;
    return {at, size};
  }

 private:
  static constexpr std::size_t MinBlockBytes = std::size_t{16} << 10, MaxBlockBytes = std::size_t{4} << 20;
  std::vector<std::unique_ptr<char[]>> FBlocks;
  char* FFree = nullptr;
  std::size_t FLeft = 0;
};

// The installed entries as the comparison needs them, and no more: each
// entry's path and version (views of the entries when they outlive it, or
// copies in an arena), in one record of 32 bytes so that a lookup touches
// one place, with the links of the chain of
// entries of the same path. Entries with fewer than two items are left out:
// their path is empty, which no staged entry has.
class TInstalledFiles {
 public:
  void Reserve(std::size_t entries) {
    FRecords.reserve(entries);
    FHashes.reserve(entries);
  }
  // Adds an entry's path and version, copied.
  void Add(std::string_view path, std::string_view version) {
    const std::string_view both = FArena.Keep(path, version);
    AddViews(both.substr(0, path.size()), both.substr(path.size()));
  }
  // The same for items that live as long as this object; an item that
  // lives in `items` is copied.
  void Add(const TFileEntryItems& items) {
    const auto kept = [&](std::size_t i) { return items.Unquoted(i) ? FArena.Keep(items[i]) : items[i]; };
    AddViews(kept(0), kept(1));
  }

  // For each path, the last installed entry naming it that is not used yet:
  // `head` is kept per path at the position of the path's first entry (the
  // one the index finds), and `previous` chains each entry to the entry of
  // the same path before it. A match takes the chain's head, so a later
  // staged entry of the same path meets the installed one before it, and
  // each installed entry is used once.
  void Finish() {
    const std::size_t n = FRecords.size();
    FIndex.Reset(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + LookAhead < n) FIndex.Prefetch(FHashes[i + LookAhead]);
      const std::size_t first = FIndex.Add(i, FHashes[i], PathOf());
      FRecords[i].previous = FRecords[first].head;
      FRecords[first].head = static_cast<uint32_t>(i);
    }
    FHashes = {};
  }

  // Staged entries are looked up this many at a time, and the memory their
  // lookups will touch (slot, record, text) is asked for ahead of the
  // comparisons, so that with manifests far larger than the caches the
  // misses of a block overlap instead of following one another.
  static constexpr std::size_t LookAhead = 16;

  void Prefetch(uint32_t hash) const { FIndex.Prefetch(hash); }
  // The entry the lookup of `hash` most likely starts from (see
  // TNameIndex::Candidate), with its memory asked for; -1 when none.
  std::ptrdiff_t PrefetchCandidate(uint32_t hash) const {
    const std::ptrdiff_t c = FIndex.Candidate(hash);
    if (c >= 0) PrefetchMemory(&FRecords[static_cast<std::size_t>(c)]);
    return c;
  }
  void PrefetchText(std::ptrdiff_t candidate) const {
    const TRecord& c = FRecords[static_cast<std::size_t>(candidate)];
    PrefetchMemory(c.path);
    PrefetchMemory(c.version);
    if (c.head != NoEntry && c.head != static_cast<uint32_t>(candidate)) PrefetchMemory(&FRecords[c.head]);
  }

  // The version of the installed entry that staged path `path` (hash `hash`)
  // matches, taken so that no later staged entry matches it; nullopt when
  // none is left. Manifests written by the publishing tool list their files
  // in one order, so the entry after the last one matched is tried first
  // while the staged entries keep in step; it is right when it is the head
  // of its own path's chain and has the path, exactly what the index would
  // find.
  std::optional<std::string_view> Take(std::string_view path, uint32_t hash) {
    std::ptrdiff_t first = -1;
    const uint32_t next = FLastMatch + 1;
    if (FInStep && next < FRecords.size() && FRecords[next].head == next && SameText(FRecords[next].Path(), path))
      first = next;
    else
      first = FIndex.Find(path, hash, PathOf());
    if (first < 0 || FRecords[static_cast<std::size_t>(first)].head == NoEntry) return std::nullopt;
    uint32_t& chain = FRecords[static_cast<std::size_t>(first)].head;
    const uint32_t matched = chain;
    chain = FRecords[matched].previous;
    FInStep = matched == next;
    FLastMatch = matched;
    return FRecords[matched].Version();
  }
  // Out of step the guess is not tried and nothing is prefetched in vain.
  [[nodiscard]] bool InStep() const { return FInStep; }

 private:
  struct TRecord {
    const char* path = nullptr;
    const char* version = nullptr;
    uint32_t pathLength = 0, versionLength = 0;
    uint32_t head = NoEntry;      // kept at the path's first entry: the last one not matched yet
    uint32_t previous = NoEntry;  // the entry of the same path before this one

    [[nodiscard]] std::string_view Path() const { return {path, pathLength}; }
    [[nodiscard]] std::string_view Version() const { return {version, versionLength}; }
  };
  void AddViews(std::string_view path, std::string_view version) {
    FRecords.push_back(
        {path.data(), version.data(), static_cast<uint32_t>(path.size()), static_cast<uint32_t>(version.size())});
    FHashes.push_back(TNameIndex::HashOf(path));
  }
  struct TPathOf {
    const std::vector<TRecord>* records;
    std::string_view operator()(std::size_t i) const { return (*records)[i].Path(); }
  };
  [[nodiscard]] TPathOf PathOf() const { return {&FRecords}; }

  TTextArena FArena;
  std::vector<TRecord> FRecords;
  std::vector<uint32_t> FHashes;  // while the entries are added
  TNameIndex FIndex;
  uint32_t FLastMatch = NoEntry;
  bool FInStep = false;
};

// Compares staged entries, handed over one by one in order, with the
// installed ones; see AnalyseNeedDownloadFiles. `listed` gets, in order, the
// position and items of each staged entry whose path is to be downloaded.
// The entries are copied into a block of LookAhead and compared a block at a
// time. CompareVersion's errors propagate from Add or Flush, with every
// entry before the failing one handed to `listed`.
class TFileListComparer {
 public:
  // The first four items of an entry (path, version, digest, size).
  using TItems = std::array<std::string_view, 4>;
  using TListed = std::function<void(uint32_t position, const TItems& items)>;
  TFileListComparer(TInstalledFiles& installed, TListed listed) : FInstalled(installed), FListed(std::move(listed)) {}

  // Takes staged entry `position` whose first items are `items` (split
  // already, at least two, with a valid path), `reserved` when
  // IsReservedReleasePath says so. The items are copied unless the entry
  // outlives the comparer (`entryLives`) and they view it.
  void Add(uint32_t position, const TFileEntryItems& items, bool reserved, bool entryLives) {
    TSlot& slot = FSlots[FCount];
    for (std::size_t i = 0; i < slot.items.size(); ++i)
      slot.items[i] = entryLives && !items.Unquoted(i) ? items[i] : std::string_view(slot.copies[i].assign(items[i]));
    slot.position = position;
    slot.reserved = reserved;
    slot.hash = reserved ? 0 : TNameIndex::HashOf(slot.items[0]);
    if (++FCount == FSlots.size()) Flush();
  }
  // The same for an entry not split yet, which outlives the comparer: one
  // with fewer than two items or a path that is not valid is skipped.
  void Add(uint32_t position, std::string_view entry) {
    if (FItems.Split(entry) < 2) return;
    FPath.assign(FItems[0]);
    if (IsValidRelativePath(FPath)) Add(position, FItems, IsReservedReleasePath(FPath), true);
  }

  void Flush() {
    const std::size_t count = FCount;
    FCount = 0;
    if (!FInstalled.InStep()) {
      std::array<std::ptrdiff_t, TInstalledFiles::LookAhead> candidates{};
      for (std::size_t k = 0; k < count; ++k)
        if (!FSlots[k].reserved) FInstalled.Prefetch(FSlots[k].hash);
      for (std::size_t k = 0; k < count; ++k)
        candidates[k] = FSlots[k].reserved ? -1 : FInstalled.PrefetchCandidate(FSlots[k].hash);
      for (std::size_t k = 0; k < count; ++k)
        if (candidates[k] >= 0) FInstalled.PrefetchText(candidates[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const TSlot& slot = FSlots[k];
      const std::string_view path = slot.items[0], version = slot.items[1];
      if (slot.reserved) {
        DebugLog(Format("拒绝下载保留文件：%s", std::string(path).c_str()));
        continue;
      }
      const std::optional<std::string_view> installed = FInstalled.Take(path, slot.hash);
      // Equal texts compare equal; CompareVersion needs no call for them.
      if (installed && *installed == version) continue;
      if (installed) {
        FInstalledVersion.assign(*installed);
        FNewVersion.assign(version);
        if (CompareVersion(FInstalledVersion, FNewVersion) <= 0) continue;
      }
      FListed(slot.position, slot.items);
    }
  }

 private:
  struct TSlot {
    uint32_t position = 0;
    bool reserved = false;
    uint32_t hash = 0;
    TItems items;
    std::array<std::string, 4> copies;
  };
  TInstalledFiles& FInstalled;
  TListed FListed;
  std::array<TSlot, TInstalledFiles::LookAhead> FSlots;
  std::size_t FCount = 0;
  TFileEntryItems FItems;
  std::string FPath, FInstalledVersion, FNewVersion;  // reused for every entry
};

// The paths and checks of the listed entries while the comparison runs,
// kept in an arena, and turned into the controller's lists once the
// installed entries are gone.
class TListedFiles {
 public:
  // Trim without a copy.
  static std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsTrimmedChar(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsTrimmedChar(s.back())) s.remove_suffix(1);
    return s;
  }
  void Add(const TFileListComparer::TItems& items) {
    FEntries.push_back({FArena.Keep(items[0]), FArena.Keep(Trimmed(items[2])), FArena.Keep(Trimmed(items[3]))});
  }
  void MoveTo(TStringList& downloadList, std::vector<TVxFileCheck>* checks) {
    downloadList.reserve(downloadList.size() + FEntries.size());
    if (checks) checks->reserve(checks->size() + FEntries.size());
    for (const auto& e : FEntries) {
      downloadList.emplace_back(e[0]);
      if (checks) checks->push_back({std::string(e[1]), std::string(e[2])});
    }
    FEntries = {};
    FArena = {};
  }

 private:
  TTextArena FArena;
  std::vector<std::array<std::string_view, 3>> FEntries;
};

}  // namespace

void TClientUpdate::AnalyseNeedDownloadEntries(std::span<const std::string_view> installedFiles,
                                               std::span<const std::string_view> newFiles, TStringList& downloadList,
                                               std::vector<TVxFileCheck>* checks) {
  // Which entries are listed is decided first; their paths and checks are
  // copied afterwards, into lists of the right size, when the lookup tables
  // are gone. At a million entries that keeps the memory low.
  std::vector<uint32_t> listed;
  std::exception_ptr error;
  {
    TInstalledFiles installed;
    installed.Reserve(installedFiles.size());
    TFileEntryItems items;
    for (const std::string_view entry : installedFiles)
      if (items.Split(entry, 2) >= 2) installed.Add(items);
    installed.Finish();
    TFileListComparer comparer(installed,
                               [&listed](uint32_t s, const TFileListComparer::TItems&) { listed.push_back(s); });
    try {
      for (std::size_t s = 0; s < newFiles.size(); ++s) comparer.Add(static_cast<uint32_t>(s), newFiles[s]);
      comparer.Flush();
    } catch (...) {
      error = std::current_exception();  // the list keeps what was added so far
    }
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

void TClientUpdate::JudgeNeedUpdate() {
  DebugLog("开始判断是否需要升级");
  bool need = false;
  bool declined = false;
  // What an error of the step under way is: each step names the file or
  // manifest it works on. An error that carries its own failure keeps it.
  TFailure step;
  try {
    // A manifest may list a million files: both are read a line at a time,
    // never held. The staged one is read once, its checks and the comparison
    // in the same pass; the installed one for its version, and for its
    // entries (path and version only) when the comparison is wanted.
    const std::size_t maxManifestBytes = GetMaxManifestBytes();
    const std::string stagedPath = StagedManifestPath(), installedPath = InstalledManifestPath();
    const std::string stagedName = FRemoteURLPath.empty() ? stagedPath : FRemoteURLPath + ManifestFileName;
    const auto readInstalled = [&](const TManifestEntrySink& onEntry, bool versionOnly) {
      const TFailure outer = step;
      step = ManifestReadFailure(installedPath, "");
      TManifestScan scan = ScanManifest(installedPath, maxManifestBytes, onEntry, versionOnly);
      step = outer;
      return scan;
    };
    // Each read once, so that the prediction below and the decision agree.
    std::optional<std::string> localVersion, noWarningVersion;
    const auto getLocalVersion = [&]() -> const std::string& {
      if (!localVersion) localVersion = readInstalled({}, true).Ver.value_or("0.0.0.0");
      return *localVersion;
    };
    const auto getNoWarningVersion = [&]() -> const std::string& {
      if (!noWarningVersion) noWarningVersion = GetNoWarningVersion();
      return *noWarningVersion;
    };

    std::optional<TInstalledFiles> installed;
    std::optional<TFileListComparer> comparer;
    TListedFiles listed;
    std::exception_ptr compareError;
    // Whether the staged entries are compared: decided at the first one.
    // With the staged version known by then (a publisher writes [Version]
    // first), only a release that is wanted is compared; otherwise the
    // comparison runs in case, and its result is dropped when not needed.
    enum class TCompare { Undecided, Yes, No } compare = TCompare::Undecided;
    const auto worthComparing = [&](const TManifestScan& soFar) {
      if (!soFar.VerFinal) return true;
      const std::string newVersion = soFar.Ver.value_or("1.0.0.0");
      if (!FManual && Trim(getNoWarningVersion()) == Trim(newVersion)) return false;
      if (soFar.Ver && !IsReleaseVersion(Trim(*soFar.Ver))) return false;
      const std::string& local = getLocalVersion();
      try {
        return CompareVersion(local, newVersion) > 0;
      } catch (const std::exception&) {
        return false;  // the decision fails on the same comparison
      }
    };
    const auto startComparing = [&] {
      installed.emplace();
      TFileEntryItems items;
      const TManifestScan scan = readInstalled(
          [&](std::size_t, std::string_view entry, std::size_t, const TManifestScan&) {
            if (items.Split(entry, 2) >= 2) installed->Add(items[0], items[1]);
          },
          false);
      if (!localVersion) localVersion = scan.Ver.value_or("0.0.0.0");
      installed->Finish();
      comparer.emplace(*installed, [&listed](uint32_t, const TFileListComparer::TItems& e) { listed.Add(e); });
    };

    // The first failure of each check, in entry order.
    TFailure badEntryVersion, badEntryPath;
    TFileEntryItems items;
    std::string path;  // reused: IsValidRelativePath takes a string
    step = ManifestReadFailure(stagedPath, "");
    const TManifestScan staged =
        ScanManifest(stagedPath, maxManifestBytes,
                     [&](std::size_t index, std::string_view entry, std::size_t line, const TManifestScan& soFar) {
                       if (items.Split(entry) < 2) return;
                       path.assign(items[0]);
                       if (!IsValidRelativePath(path)) return;
                       if (!badEntryVersion)
                         badEntryVersion = CheckEntryVersion(stagedName, index, entry, line, path, items[1]);
                       const bool reserved = IsReservedReleasePath(path);
                       if (reserved && !badEntryPath)
                         badEntryPath = CheckEntryReserved(stagedName, index, entry, line, path);
                       if (compare == TCompare::Undecided) {
                         compare = worthComparing(soFar) ? TCompare::Yes : TCompare::No;
                         if (compare == TCompare::Yes) startComparing();
                       }
                       // A release refused by a check is not compared any further.
                       if (compare != TCompare::Yes || badEntryVersion || badEntryPath || compareError) return;
                       try {
                         comparer->Add(static_cast<uint32_t>(index), items, reserved, false);
                       } catch (...) {
                         compareError = std::current_exception();  // the list keeps what was added so far
                       }
                     });
    if (!staged.HasVersion && !staged.HasFiles) {
      DebugLog(Format("升级信息文件无效：%s 既没有[Version]节也没有[Files]节", stagedPath.c_str()));
      const std::string why = NoManifestError(stagedPath);
      Fail(FHttpDownloadUpdateDocThd.get(), {TFailureKind::NotManifest, stagedPath, 0, why}, why);
      return;
    }
    const std::string localVersionText = getLocalVersion();
    // The staged manifest's versions are checked before any comparison, so
    // a version that does not compare below is one of the installed manifest.
    step = {TFailureKind::BadVersion, installedPath, 0, ""};
    const std::string newVersion = staged.Ver.value_or("1.0.0.0");

    if (!FManual) {
      const std::string& noWarning = getNoWarningVersion();
      if (Trim(noWarning) == Trim(newVersion)) {
        DebugLog(Format("%s 用户取消了升级到此版本！", noWarning.c_str()));
        declined = true;
      }
    }

    if (!declined) {
      // Before any comparison: a version that is no dotted numbers could be
      // taken as newer and then stop every later check. A release that can
      // never install is refused here, not at every start of the host
      // application.
      TFailure bad;
      if (staged.Ver) bad = CheckVersionValue(stagedName, staged.VerKey, *staged.Ver, staged.VerLine);
      if (!bad) bad = std::move(badEntryVersion);
      if (!bad) bad = std::move(badEntryPath);
      if (bad) {
        DebugLog(FailureLogText(bad));
        Fail(FHttpDownloadUpdateDocThd.get(), std::move(bad));
        return;
      }
      DebugLog(Format("远程服务器软件版本： %s  本地软件版本：%s", newVersion.c_str(), localVersionText.c_str()));
      need = CompareVersion(localVersionText, newVersion) > 0;
      if (!need) {
        DebugLog("不需要升级！");
      } else {
        DebugLog("版本号有变化，需要升级！");
        FBeforeUpdateRunFileName = staged.BeforeUpdate.value_or("");
        FAfterUpdateRunFileName = staged.AfterUpdate.value_or("");
        FUpdateDescription = SplitItems(staged.Description.value_or(""), '|');
        FNeedDownloadFiles.clear();
        FNeedDownloadChecks.clear();
        if (comparer && !compareError) {
          try {
            comparer->Flush();
          } catch (...) {
            compareError = std::current_exception();
          }
        }
        // The installed entries go before the lists are made.
        comparer.reset();
        installed.reset();
        DebugLog("分析需要更新的文件列表...");
        listed.MoveTo(FNeedDownloadFiles, &FNeedDownloadChecks);
        if (compareError) std::rethrow_exception(compareError);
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
