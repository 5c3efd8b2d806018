#include "update/uUpdateImpl.h"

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
#include "platform/Platform.h"
#include "update/uLib.h"
#include "update/uUpdateFiles.h"

namespace {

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

TClientUpdate::TClientUpdate()
    : FHttpThd(std::make_unique<TVxDownloadThd>()),
      FHttpDownloadUpdateDocThd(std::make_unique<TVxDownloadThd>()) {}

TClientUpdate::~TClientUpdate() {
  // The handlers turn silent first: stopping and waiting for the workers
  // still serves their queued events (an interrupted transfer's failure
  // among them), and none of them may reach a window that is going away.
  FDestroying = true;
  if (FHttpThd) FHttpThd->DoStop();
  if (FHttpDownloadUpdateDocThd) FHttpDownloadUpdateDocThd->DoStop();
  FHttpThd.reset();
  FHttpDownloadUpdateDocThd.reset();
}

TProxyData TClientUpdate::GetProxyData() const { return LocalOptions.ProxyData; }

std::string TClientUpdate::GetHttpRemotePath(TVxProxyType proxyType) const {
  const std::string manifest = InstalledManifestPath();
  if (!platform::FileExists(manifest)) return kivra_config::DefaultUpdateURL;
  const TIniFile ini(manifest);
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
    Fail(&worker, e.what());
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
  worker.SetMaxFileSize(manifest ? ManifestMaxSize : 0);
  // The manifest is one file; the release's files transfer side by side as
  // the settings in force say.
  worker.SetMaxParallelTransfers(manifest ? 1 : LocalOptions.MaxParallelTransfers);
  // A page that is no manifest (a captive portal's, served with 200) never
  // replaces the staged manifest of a download that may be waiting. Runs on
  // the worker thread: it reads only the temporary file it is given.
  if (manifest)
    worker.SetAcceptFile([](const std::string& fileName, const std::string& tempPath) -> std::string {
      return LooksLikeManifest(TIniFile(tempPath)) ? std::string() : NoManifestError(fileName);
    });
  else
    worker.SetAcceptFile({});
  worker.SetProxyData(FProxyData);
  worker.OnDownloadCancel = [this](TObject* s) { ThdDownloadCancel(s); };
  worker.OnDownloadFailure = [this](TObject* s) { ThdDownloadFailure(s); };
  worker.OnDownloadStart = [this](TObject* s) { ThdDownloadStart(s); };
  worker.OnDownloadDone = [this](TObject* s) { ThdDownloadDone(s); };
  worker.OnAllFilesDownloadDone = [this](TObject* s) { ThdAllFilesDownloadDone(s); };
}

void TClientUpdate::CheckingUpdateInfo() {
  DebugLog("获取升级信息...");
  if (OnCheckingUpdateInfo) OnCheckingUpdateInfo(this);
  if (!PrepareJob(*FHttpDownloadUpdateDocThd)) return;
  SetupWorker(*FHttpDownloadUpdateDocThd, TStringList{ManifestFileName});
  if (FHttpDownloadUpdateDocThd->Started()) DebugLog("升级信息已在获取中，忽略重复请求");
  FHttpDownloadUpdateDocThd->Start();
}

void TClientUpdate::Update() {
  if (!PrepareJob(*FHttpThd)) return;
  SetupWorker(*FHttpThd, FNeedDownloadFiles);
  DebugLog("开始下载升级所需要的文件...");
  if (FHttpThd->Started()) DebugLog("升级文件已在下载中，忽略重复请求");
  FHttpThd->Start();
}

void TClientUpdate::Cancel() {
  if (FHttpThd) FHttpThd->DoStop();
  if (FHttpDownloadUpdateDocThd) FHttpDownloadUpdateDocThd->DoStop();
  DebugLog("用户取消升级");
}

void TClientUpdate::ThdAllFilesDownloadDone(TObject* Sender) {
  if (FDestroying) return;
  if (Sender == FHttpDownloadUpdateDocThd.get()) {
    DebugLog("升级信息文件下载成功");
    JudgeNeedUpdate();
  } else if (Sender == FHttpThd.get()) {
    DebugLog("全部升级文件下载完成！");
    if (OnDownloadDone) OnDownloadDone(this);
  }
}

void TClientUpdate::ThdDownloadFailure(TObject* Sender) {
  if (FDestroying) return;
  DebugLog("升级失败");
  const auto* worker = dynamic_cast<TVxDownloadThd*>(Sender);
  Fail(Sender, worker ? worker->LastError() : std::string());
}

void TClientUpdate::Fail(TObject* Sender, std::string reason) {
  FLastFailure = std::move(reason);
  if (OnDownloadFailue) OnDownloadFailue(Sender);
}

void TClientUpdate::ThdDownloadStart(TObject* Sender) {
  if (FDestroying || !OnDownloadOneFileStart) return;
  const auto* worker = dynamic_cast<TVxDownloadThd*>(Sender);
  OnDownloadOneFileStart(this, FormatLngText(GetLngText("DownloadingStrFmt"), worker ? worker->TaskName() : ""));
}

void TClientUpdate::ThdDownloadDone(TObject* Sender) {
  if (FDestroying || !OnDownloadOneFileDone) return;
  const auto* worker = dynamic_cast<TVxDownloadThd*>(Sender);
  OnDownloadOneFileDone(this, FormatLngText(GetLngText("DownloadDoneStrFmt"), worker ? worker->TaskName() : ""));
}

void TClientUpdate::ThdDownloadCancel(TObject*) {}

void TClientUpdate::JudgeNeedUpdate() {
  DebugLog("开始判断是否需要升级");
  bool need = false;
  bool declined = false;
  try {
    const TIniFile installed(InstalledManifestPath());
    const TIniFile staged(StagedManifestPath());
    if (!LooksLikeManifest(staged)) {
      DebugLog(Format("升级信息文件无效：%s 既没有[Version]节也没有[Files]节", StagedManifestPath().c_str()));
      Fail(FHttpDownloadUpdateDocThd.get(), NoManifestError(StagedManifestPath()));
      return;
    }
    const std::string localVersion = installed.ReadString("Version", "Ver", "0.0.0.0");
    const std::string newVersion = staged.ReadString("Version", "Ver", "1.0.0.0");

    if (!FManual) {
      const std::string noWarningVersion = GetNoWarningVersion();
      if (Trim(noWarningVersion) == Trim(newVersion)) {
        DebugLog(Format("%s 用户取消了升级到此版本！", noWarningVersion.c_str()));
        declined = true;
      }
    }

    if (!declined) {
      DebugLog(Format("远程服务器软件版本： %s  本地软件版本：%s", newVersion.c_str(), localVersion.c_str()));
      need = CompareVersion(localVersion, newVersion) > 0;
      if (!need) {
        DebugLog("不需要升级！");
      } else {
        DebugLog("版本号有变化，需要升级！");
        FBeforeUpdateRunFileName = staged.ReadString("Run", "BeforeUpdate", "");
        FAfterUpdateRunFileName = staged.ReadString("Run", "AfterUpdate", "");
        FUpdateDescription = SplitItems(staged.ReadString("Description", "Str", ""), '|');
        const TStringList installedFiles = ReadManifestFileEntries(installed);
        const TStringList newFiles = ReadManifestFileEntries(staged);
        FNeedDownloadFiles.clear();
        FNeedDownloadChecks.clear();
        DebugLog("分析需要更新的文件列表...");
        AnalyseNeedDownloadFiles(installedFiles, newFiles, FNeedDownloadFiles, &FNeedDownloadChecks);
        DebugLog("需要更新的文件：" + StringsText(FNeedDownloadFiles));
        SaveNeedUpdateList(NeedUpdateListPath(), FNeedDownloadFiles);
      }
    }
  } catch (const std::exception& e) {
    // The window waits for OnNeedUpdate or OnDownloadFailue (a quiet run
    // ends only on one of them), so the error is reported as a failure.
    DebugLog(e.what());
    Fail(FHttpDownloadUpdateDocThd.get(), e.what());
    return;
  }

  if (OnNeedUpdate) OnNeedUpdate(this, need);
  // The manifest worker's run is complete; stopping it only raises its
  // OnDownloadCancel, which is ignored.
  if (declined && FHttpDownloadUpdateDocThd) FHttpDownloadUpdateDocThd->DoStop();
}

void TClientUpdate::AnalyseNeedDownloadFiles(const TStringList& installedFiles, const TStringList& newFiles,
                                             TStringList& downloadList, std::vector<TVxFileCheck>* checks) {
  // For each path, the last installed entry naming it that is not used yet:
  // `head` is kept per path at the position of the path's first entry (the
  // one the index finds), and `previous` chains each entry to the entry of
  // the same path before it. A match takes the chain's head, so a later
  // staged entry of the same path meets the installed one before it, and
  // each installed entry is used once.
  constexpr std::size_t None = static_cast<std::size_t>(-1);
  const std::size_t n = installedFiles.size();
  std::vector<std::string> paths(n), versions(n);
  for (std::size_t i = 0; i < n; ++i) {
    TStringList items = SplitItems(installedFiles[i], '|');
    if (items.size() < 2) continue;
    paths[i] = std::move(items[0]);
    versions[i] = std::move(items[1]);
  }
  // An entry with fewer than two items has the empty path, which no staged
  // entry has (an empty path is not valid), so it never matches.
  const auto pathOf = [&paths](std::size_t i) -> std::string_view { return paths[i]; };
  TNameIndex index;
  std::vector<std::size_t> firstOf;
  index.Build(n, pathOf, &firstOf);
  std::vector<std::size_t> head(n, None), previous(n, None);
  for (std::size_t i = 0; i < n; ++i) {
    previous[i] = head[firstOf[i]];
    head[firstOf[i]] = i;
  }

  for (const std::string& entry : newFiles) {
    const std::optional<TFileEntry> file = ParseFileEntry(entry);
    if (!file) continue;
    if (IsReservedReleasePath(file->Path)) {
      DebugLog(Format("拒绝下载保留文件：%s", file->Path.c_str()));
      continue;
    }
    const std::ptrdiff_t first = index.Find(file->Path, pathOf);
    const auto add = [&] {
      downloadList.push_back(file->Path);
      if (checks) checks->push_back(file->Check);
    };
    if (first < 0 || head[static_cast<std::size_t>(first)] == None) {
      add();
      continue;
    }
    std::size_t& chain = head[static_cast<std::size_t>(first)];
    const std::size_t match = chain;
    chain = previous[match];
    if (CompareVersion(versions[match], file->Version) > 0) add();
  }
}

std::string TClientUpdate::ReadStagedRunFileName(const char* key) const {
  return TIniFile(StagedManifestPath()).ReadString("Run", key, "");
}

std::string TClientUpdate::BeforeUpdateRunFileName() const {
  if (!Trim(FBeforeUpdateRunFileName).empty()) return FBeforeUpdateRunFileName;
  return ReadStagedRunFileName("BeforeUpdate");
}

std::string TClientUpdate::AfterUpdateRunFileName() const {
  if (!Trim(FAfterUpdateRunFileName).empty()) return FAfterUpdateRunFileName;
  return ReadStagedRunFileName("AfterUpdate");
}
