#include "session/uUpdateSession.h"

#include <optional>
#include <utility>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Rights.h"
#include "platform/Status.h"
#include "startup/uDealwithParams.h"
#include "support/uFailureText.h"
#include "update/uInstall.h"
#include "update/uLib.h"
#include "update/uManifestTrust.h"
#include "update/uUpdateFiles.h"
#include "update/uUpdateImpl.h"

namespace {

constexpr const char* HostAppName = "Dorvane.exe";
constexpr int KillAttempts = 5;

}  // namespace

const char* SessionStateName(TSessionState state) {
  switch (state) {
    case TSessionState::Welcome:
      return "Welcome";
    case TSessionState::Checking:
      return "Checking";
    case TSessionState::Offer:
      return "Offer";
    case TSessionState::Downloading:
      return "Downloading";
    case TSessionState::DownloadDone:
      return "DownloadDone";
    case TSessionState::LocalOffer:
      return "LocalOffer";
    case TSessionState::Installing:
      return "Installing";
    case TSessionState::Installed:
      return "Installed";
    case TSessionState::UpToDate:
      return "UpToDate";
    case TSessionState::Failure:
      return "Failure";
    case TSessionState::End:
      return "End";
  }
  return "?";
}

int DownloadProgressPercent(int done, int count) {
  if (count == 0) return 100;
  return (200 * done + count) / (2 * count);
}

TUpdateSession::TUpdateSession(std::vector<std::string> params) : FParams(std::move(params)) {
  for (const std::string& param : FParams) {
    if (MatchSwitch(param, "/q")) FQuietMode = true;
    if (MatchSwitch(param, "/s")) FAutoUpdateFile = true;
  }
  FWantsWindow = !FQuietMode && !FAutoUpdateFile;
  FUpdate = std::make_unique<TClientUpdate>(FOptions);
  FUpdate->OnCheckingUpdateInfo = [this](TObject* s) { HandleCheckingUpdateInfo(s); };
  FUpdate->OnNeedUpdate = [this](TObject* s, bool need) { HandleNeedUpdate(s, need); };
  FUpdate->OnDownloadOneFileStart = [this](TObject* s, const std::string& m) { HandleDownloadOneFileStart(s, m); };
  FUpdate->OnDownloadOneFileDone = [this](TObject* s, const std::string& m) { HandleDownloadOneFileDone(s, m); };
  FUpdate->OnDownloadDone = [this](TObject* s) { HandleDownloadDone(s); };
  FUpdate->OnDownloadFailue = [this](TObject* s) { HandleDownloadFailure(s); };
}

TUpdateSession::~TUpdateSession() { ReleaseWorkers(); }

void TUpdateSession::ReleaseWorkers() {
  // The controller waits for its workers; none may reach this session after.
  FUpdate.reset();
  if (FStagingCleanupPending) {
    FStagingCleanupPending = false;
    if (!ReadNeedUpdate()) DeleteStagingDir();
  }
}

void TUpdateSession::SetObserver(TUpdateSessionObserver* observer) {
  FObserver = observer;
  if (FObserver) FObserver->ViewChanged(FView);
}

void TUpdateSession::Changed() {
  if (FObserver) FObserver->ViewChanged(FView);
}

int PageOf(TSessionState state) {
  switch (state) {
    case TSessionState::Welcome:
      return 0;
    case TSessionState::Checking:
      return 1;
    case TSessionState::Offer:
    case TSessionState::Downloading:
    case TSessionState::DownloadDone:
    case TSessionState::LocalOffer:
    case TSessionState::Installing:
      return 2;
    case TSessionState::Installed:
    case TSessionState::UpToDate:
    case TSessionState::Failure:
      return 3;
    case TSessionState::End:
      break;
  }
  return -1;
}

void TUpdateSession::SetState(TSessionState state) { FView.State = state; }

TExitCode TUpdateSession::ExitCode() const { return FHasOutcome ? FOutcome : TExitCode::Declined; }

void TUpdateSession::Start() {
  if (FStarted) return;
  FStarted = true;
  SetState(TSessionState::Welcome);
  FDoneCount = 0;
  if (FAutoUpdateFile) {
    StartApplyMode();
  } else if (FQuietMode) {
    DebugLog("后台悄悄检测升级");
    SetState(TSessionState::Checking);
    if (EnsureWritableAppDir()) FUpdate->CheckingUpdateInfo();
  } else {
    Changed();
  }
}

bool TUpdateSession::EnsureWritableAppDir() {
  const std::string dir = platform::ApplicationDir();
  const platform::Status writable = platform::CheckDirectoryWritable(dir);
  if (writable) return true;
  const TFailure failure = FailureOf(writable.Error(), dir);
  DebugLog("没有写入程序目录的权限：" + FailureLogText(failure));
  // A run that the user watches may go on with administrator rights; the
  // program then runs itself again that way once this run has ended.
  if (!FQuietMode && FObserver && platform::ElevationAvailable() && FObserver->OfferElevation(failure)) {
    DebugLog("以管理员权限重新运行升级程序");
    FElevationRequested = true;
    Close();
    return false;
  }
  Fail(failure);
  return false;
}

void TUpdateSession::Next(bool runMainApp) {
  switch (FView.Page()) {
    case 0:
      FView.NextEnabled = false;
      SetState(TSessionState::Checking);
      Changed();
      FUpdate->SetManual(true);
      if (EnsureWritableAppDir()) FUpdate->CheckingUpdateInfo();
      break;
    case 2:
      if (FAutoUpdateFile) {
        if (EnsureWritableAppDir()) UpdateLocalFiles();
      } else if (FView.State == TSessionState::Offer) {
        FView.NextEnabled = false;
        SetState(TSessionState::Downloading);
        Changed();
        // Refused before anything is written when the release cannot fit.
        if (const TFailure space = CheckSpaceForDownload(FUpdate->NeedDownloadFiles(), FUpdate->NeedDownloadChecks())) {
          DebugLog("磁盘空间不足，不下载升级文件");
          Fail(space);
          break;
        }
        FUpdate->Update();
      }
      break;
    case 3:
      if (FView.RunMainAppVisible && runMainApp) RunMainApp();
      Close();
      break;
    default:
      break;
  }
}

void TUpdateSession::Cancel() {
  if (!FAutoUpdateFile) {
    FUpdate->Cancel();
    Close();
    return;
  }
  switch (FUpdateMode) {
    case 1:
      Close();
      break;
    case 2:
      // The user declines this release: it is not offered again by a quiet
      // check, and the staging directory goes with the close.
      FHasOutcome = true;
      FOutcome = TExitCode::Declined;
      if (WriteNeedUpdate(false)) {
        try {
          SetNoWarningVersion(GetStagedVersion());
        } catch (const EFailure& e) {
          SettingsFailed(e.Failure());
        }
      }
      RunMainApp();
      Close();
      break;
    default:
      break;
  }
}

void TUpdateSession::Close() {
  if (Ended()) return;
  DebugLog(Format("升级结束：%s（退出码 %d）", SessionStateName(FView.State), static_cast<int>(ExitCode())));
  // A running download is stopped now; it may still be writing into the
  // staging directory (keeping what arrived for the next run), so removing
  // the directory waits for it (ReleaseWorkers). The run may end from inside
  // a worker's event, where waiting for the worker would never end.
  if (FUpdate && FUpdate->Busy()) {
    FUpdate->Silence();
    FStagingCleanupPending = true;
  } else if (!ReadNeedUpdate()) {
    DeleteStagingDir();
  }
  SetState(TSessionState::End);
  if (FObserver) FObserver->Ended();
}

void TUpdateSession::Activated() { FQuietMode = false; }

void TUpdateSession::EndWith(const TFailure& failure) {
  DebugLog("失败原因：" + FailureLogText(failure));
  FFailure = failure;
  FHasOutcome = true;
  FOutcome = ExitCodeOf(failure);
  if (FUpdate) FUpdate->Cancel();
  Close();
}

void TUpdateSession::HandleCheckingUpdateInfo(TObject*) {
  FView.CheckMsg = GetLngText("GettingUpdateInfo");
  Changed();
}

void TUpdateSession::HandleNeedUpdate(TObject*, bool Need) {
  FView.NextEnabled = true;
  if (Need) {
    SetState(TSessionState::Offer);
    FView.Description = FUpdate->UpdateDescription();
    FView.StatusMsg = GetLngText("NeedUpdateTip");
    FView.NextCaption = GetLngText("Btn_Update");
    FView.Progress = 0;
    Changed();
    if (FQuietMode) {
      DebugLog("后台悄悄下载升级文件...");
      Next(false);
    }
  } else {
    FView.RunMainAppVisible = false;
    ShowResultPage(TSessionState::UpToDate, GetLngText("ThisIsLastVersion"), TExitCode::UpToDate);
    if (FQuietMode) Close();
  }
}

void TUpdateSession::HandleDownloadOneFileStart(TObject*, const std::string& Msg) {
  FView.StatusMsg = Msg;
  if (FObserver) FObserver->FileStarted(FView.StatusMsg);
}

void TUpdateSession::HandleDownloadOneFileDone(TObject*, const std::string& Msg) {
  FView.StatusMsg = Msg;
  ++FDoneCount;
  // The manifest's arrival during the check is counted too: the k-th listed
  // file of a download shows the value for k + 1.
  FView.Progress = DownloadProgressPercent(FDoneCount, static_cast<int>(FUpdate->NeedDownloadFiles().size()));
  if (FObserver) FObserver->FileDone(FView.StatusMsg, FView.Progress);
}

void TUpdateSession::HandleDownloadDone(TObject*) {
  FView.StatusMsg = GetLngText("AllFilesDownloadDone");
  SetState(TSessionState::DownloadDone);
  if (FQuietMode) {
    DebugLog("升级文件下载完成！在主程序下次启动时更新软件版本");
    FHasOutcome = true;
    FOutcome = TExitCode::Staged;
    WriteNeedUpdate(true);
    Changed();
    Close();
    return;
  }
  FView.Progress = 100;
  FView.NextEnabled = true;
  Changed();
  if (ProcessExists(HostAppName)) {
    if (ShowConfirm(GetLngText("ASK_UpdateFirstExitApp")) == TConfirmAnswer::No) {
      ShowFailurePage(GetLngText("UpdateAtNextRun"));
      FOutcome = TExitCode::Staged;
      WriteNeedUpdate(true);
      return;
    }
    bool ended = false;
    for (int attempt = 0; attempt < KillAttempts && !ended; ++attempt) ended = KillProcessByName(HostAppName);
    if (!ended) {
      ShowInfo(GetLngText("CloseAppError"));
      ShowFailurePage(GetLngText("UpdateAtNextRun"));
      FOutcome = TExitCode::Staged;
      WriteNeedUpdate(true);
      return;
    }
  }
  UpdateLocalFiles();
}

bool TUpdateSession::UpdateLocalFiles(std::optional<TStringList> list) {
  // Before anything runs or is copied: the staged release must be one whole
  // release, and there must be room to install it.
  TFailure failure;
  if (!list) list = StagedInstallList(failure);
  if (list) failure = CheckSpaceForInstall(*list);
  if (!failure) {
    const std::string before = Trim(FUpdate->BeforeUpdateRunFileName());
    DebugLog("升级前运行程序：" + before);
    RunStagedProgram(before);
  }
  SetState(TSessionState::Installing);
  FView.StatusMsg = GetLngText("UpdatingLocalFiles");
  Changed();
  // A failed copy puts the old release back whole, so a later check offers
  // the same update again.
  if (!failure && InstallStagedFiles(std::move(*list), &failure)) {
    ShowResultPage(TSessionState::Installed, GetLngText("UpdateFinishTip"), TExitCode::Installed);
    const std::string after = Trim(FUpdate->AfterUpdateRunFileName());
    DebugLog("升级后运行程序：" + after);
    RunStagedProgram(after);
    WriteNeedUpdate(false);
    RemoveResumeData();
    DebugLog("本地文件更新成功完成！");
    return true;
  }
  DebugLog("更新文件时候出错，升级失败！");
  if (!failure) failure = {TFailureKind::Internal, NeedUpdateListPath(), 0, "the install failed"};
  Fail(failure, GetLngText("ErrorAtUpdateFile"), GetLngText("UpdateFailueTip"));
  return false;
}

void TUpdateSession::HandleDownloadFailure(TObject*) {
  // Also the end of a check whose decision failed: the controller reports
  // that as a failed fetch.
  TFailure failure = FUpdate->Failure();
  if (!failure) failure = {TFailureKind::Internal, {}, 0, FUpdate->LastFailure()};
  Fail(failure, {}, NetworkAdvice(failure));
}

void TUpdateSession::Fail(const TFailure& failure, const std::string& infoLead, const std::string& advice) {
  DebugLog("失败原因：" + FailureLogText(failure));
  FFailure = failure;
  FHasOutcome = true;
  FOutcome = ExitCodeOf(failure);
  if (FQuietMode) {
    Close();
    return;
  }
  const std::string message = FailureMessage(failure);
  ShowInfo(!infoLead.empty() ? infoLead + "\n" + message : advice.empty() ? message : message + "\n" + advice);
  ShowFailurePage(message, FailureHeading(failure), advice);
}

std::string TUpdateSession::NetworkAdvice(const TFailure& failure) {
  // What to do about a failure to reach the server: the designed advice.
  return ExitCodeOf(failure) == TExitCode::Network ? GetLngText("ErrorAtDownloadTip") : std::string();
}

void TUpdateSession::ShowResultPage(TSessionState state, const std::string& text, TExitCode outcome) {
  SetState(state);
  FView.ResultText = text;
  FView.NextCaption = GetLngText("Btn_Finish");
  FView.CancelEnabled = false;
  FHasOutcome = true;
  FOutcome = outcome;
  Changed();
}

void TUpdateSession::ShowFailurePage(const std::string& text, const std::string& heading, const std::string& detail) {
  FView.RunMainAppVisible = false;
  SetState(TSessionState::Failure);
  FView.ResultText = text;
  FView.ResultFailed = true;
  FView.ResultHeading = heading;
  FView.FailureDetail = detail;
  FView.NextCaption = GetLngText("Btn_Exit");
  FView.NextEnabled = true;
  FView.CancelEnabled = false;
  FHasOutcome = true;
  Changed();
}

void TUpdateSession::StartApplyMode() {
  FWantsWindow = false;
  TFailure refused = CheckStagedManifestTrust();
  // A staged release that is not one whole (its files belong to another
  // release) or can never install is dropped the same way. Where nothing is
  // staged at all, the hidden install below fails for want of its list and
  // says so.
  std::optional<TStringList> list;
  if (!refused && platform::FileExists(StagedManifestPath())) list = StagedInstallList(refused);
  if (refused) {
    // Whatever mode the staged manifest asks for, it is not trusted: nothing
    // of it is run or installed. It is dropped (NeedUpdate 0, and the close
    // removes the staging directory), or every start of the host would hand
    // it over again; the next check fetches a release anew.
    DebugLog("拒绝安装暂存的升级：" + refused.Detail);
    DebugLog("失败原因：" + FailureLogText(refused));
    FQuietMode = true;
    FFailure = refused;
    FHasOutcome = true;
    FOutcome = ExitCodeOf(refused);
    WriteNeedUpdate(false);
    RunMainApp();
    Close();
    return;
  }
  const TIniFile staged(StagedManifestPath(), GetMaxManifestBytes());
  FUpdateMode = static_cast<uint8_t>(staged.ReadInteger("UpdateMode", "Value", 0));
  if (FUpdateMode == 0) {
    FQuietMode = true;
    if (EnsureWritableAppDir()) {
      UpdateLocalFiles(std::move(list));
    } else {
      DebugLog("更新文件时候出错，升级失败！");
    }
    RunMainApp();
    Close();
    return;
  }
  if (FUpdateMode != 1 && FUpdateMode != 2) {
    // A mode this program does not know (a newer publisher's): the user is
    // asked as for an optional update, rather than a hidden run that
    // installs nothing and never ends.
    DebugLog("未知的升级方式：" + std::to_string(FUpdateMode) + "，按可选升级处理");
    FUpdateMode = 2;
  }
  DebugLog("显示升级程序介面");
  FWantsWindow = true;
  SetState(TSessionState::LocalOffer);
  FView.StatusMsg = GetLngText(FUpdateMode == 1 ? "MustBeUpdate" : "AskUserCanUpdate");
  FView.Description = SplitItems(staged.ReadString("Description", "Str", ""), '|');
  FView.NextCaption = GetLngText("Btn_UpdateLocalFile");
  Changed();
  if (FObserver) FObserver->ShowRequested();
}

bool TUpdateSession::ReadNeedUpdate() {
  try {
    return GetNeedUpdate();
  } catch (const EFailure& e) {
    // Unknown whether a release waits: the staging directory is kept rather
    // than a waiting release lost.
    SettingsFailed(e.Failure());
    return true;
  }
}

bool TUpdateSession::WriteNeedUpdate(bool value) {
  try {
    SetNeedUpdate(value);
    return true;
  } catch (const EFailure& e) {
    SettingsFailed(e.Failure());
    return false;
  }
}

void TUpdateSession::SettingsFailed(const TFailure& failure) {
  DebugLog("读写设置失败：" + FailureLogText(failure));
  // A run that otherwise succeeded did not record its outcome: the host
  // application will not learn of a waiting release, say. That is the
  // run's result then; an earlier failure stays the one reported.
  if (!FFailure) {
    FFailure = failure;
    FHasOutcome = true;
    FOutcome = ExitCodeOf(failure);
  }
}

void TUpdateSession::RunMainApp() { RunApp(platform::ApplicationDir() + HostAppName, ""); }

void TUpdateSession::DeleteStagingDir() {
  DebugLog("删除临时文件夹！");
  // What arrived of a broken-off download stays for the next run.
  RemoveStagingDir(false);
}

std::string TUpdateSession::GetStagedVersion() const {
  return TIniFileSnapshot(StagedManifestPath(), GetMaxManifestBytes()).ReadString("Version", "Ver", "0.0.0.0");
}
