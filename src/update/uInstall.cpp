#include "update/uInstall.h"

#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/IniFiles.h"
#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Platform.h"
#include "update/uLib.h"
#include "update/uUpdateFiles.h"

namespace {

constexpr int CopyAttempts = 6;

TCopyAttemptObserver& CopyAttemptObserver() {
  static TCopyAttemptObserver observer;
  return observer;
}

// An ELF file or a script that names its interpreter: it must be able to run
// once installed, whatever mode the download gave it.
bool IsProgram(const std::string& path) {
  const auto head = platform::ReadFileBytes(path, 4);
  return head && (head->starts_with("\x7F" "ELF") || head->starts_with("#!"));
}

std::string WithoutTrailingDelimiters(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What an install has changed so far, in order, and how to undo it.
class TInstallJournal {
 public:
  // Keeps the file at `installedPath` under a backup name, once per entry.
  // Success when it is kept and may be replaced.
  platform::Status KeepOld(const std::string& installedPath) {
    if (FBackupDir.empty()) {
      auto dir = platform::CreateUniqueDirectory(StagingDir() + "/~Backup.");
      if (!dir) return dir.AsStatus();
      FBackupDir = std::move(dir).Value();
    }
    const std::string backup = FBackupDir + "/" + std::to_string(FChanges.size());
    platform::Status kept = platform::CreateHardLink(installedPath, backup);
    // Without a hard link (another file system mounted inside the
    // installation, or one that has none) the old file is kept as a copy.
    if (!kept && !platform::PathExists(backup))
      kept = platform::CopyFileReplace(installedPath, backup, platform::CopyModeBits::FromSource);
    if (kept) FChanges.push_back({TChange::Replaced, installedPath, backup});
    return kept;
  }
  void Added(const std::string& installedPath) { FChanges.push_back({TChange::AddedFile, installedPath, {}}); }
  void CreatedDirectory(const std::string& dir) { FChanges.push_back({TChange::CreatedDir, dir, {}}); }

  // Puts every replaced file back and removes what was added, newest change
  // first (so a file listed twice ends as it was before the first copy).
  // A backup that could not be put back stays, and its directory with it.
  void Undo() {
    bool complete = true;
    for (auto it = FChanges.rbegin(); it != FChanges.rend(); ++it) {
      platform::Status undone;
      switch (it->kind) {
        case TChange::Replaced:
          undone = platform::RenameReplace(it->backup, it->path);
          if (!undone) undone = platform::CopyFileReplace(it->backup, it->path, platform::CopyModeBits::FromSource);
          break;
        case TChange::AddedFile:
          undone = platform::RemoveFile(it->path);
          break;
        case TChange::CreatedDir:
          // Only when empty: something else may have been put there meanwhile.
          (void)platform::RemoveEmptyDirectory(it->path);
          break;
      }
      if (!undone) {
        complete = false;
        DebugLog("还原文件失败：" + undone.Message());
      }
    }
    FChanges.clear();
    if (complete)
      RemoveBackups();
    else
      DebugLog("更新前的文件保存在：" + FBackupDir);
  }

  void RemoveBackups() {
    if (!FBackupDir.empty()) DeleteDirectory(FBackupDir);
    FBackupDir.clear();
  }

 private:
  struct TChange {
    enum Kind { Replaced, AddedFile, CreatedDir } kind;
    std::string path;
    std::string backup;  // Replaced: where the old file is kept
  };
  std::vector<TChange> FChanges;
  std::string FBackupDir;  // "" until the first file is replaced
};

// Creates `dir` with its missing parents, noting in the journal each one this
// call creates (outermost first). `dir` lies inside the application
// directory, which is never created here.
platform::Status MakeDirectories(const std::string& dir, TInstallJournal& journal) {
  const std::string appDir = platform::ApplicationDir();
  std::vector<std::string> missing;
  for (std::string p = WithoutTrailingDelimiters(dir); p.size() >= appDir.size() && !platform::PathExists(p);
       p = WithoutTrailingDelimiters(platform::ExtractFilePath(p)))
    missing.push_back(p);
  if (missing.empty()) return {};
  const platform::Status made = platform::ForceDirectories(dir);
  // Also after a failure: the levels made before it must go on an undo.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (platform::DirectoryExists(*it)) journal.CreatedDirectory(*it);
  return made;
}

// One attempt to put the staged file in place of the installed one.
platform::Status CopyOnce(const std::string& staged, const std::string& installed, platform::CopyModeBits bits,
                          bool& oldKept, TInstallJournal& journal) {
  if (const auto& observer = CopyAttemptObserver()) observer(installed);
  const bool existed = platform::PathExists(installed);
  // A directory cannot be replaced by a file: the copy fails on it and
  // there is nothing to keep. A symbolic link is replaced itself.
  if (existed && !oldKept && (platform::IsSymlink(installed) || !platform::DirectoryExists(installed))) {
    if (platform::Status kept = journal.KeepOld(installed); !kept) return kept;
    oldKept = true;
  }
  platform::Status copied = platform::CopyFileReplace(staged, installed, bits);
  if (copied && !existed) journal.Added(installed);
  return copied;
}

TFailure InstallEntry(const std::string& entry, TInstallJournal& journal) {
  const std::string installed = InstalledFilePath(entry);
  const std::string staged = StagedFilePath(entry);
  // A directory that cannot be made fails every copy below, which reports it.
  (void)MakeDirectories(platform::ExtractFilePath(installed), journal);
  DebugLog(Format("OldFile: %s", installed.c_str()));
  DebugLog(Format("NewFile: %s", staged.c_str()));
  bool oldKept = false;
  platform::Status status;
  const auto bits = IsProgram(staged) ? platform::CopyModeBits::Program : platform::CopyModeBits::KeepTarget;
  for (int attempt = 0; attempt < CopyAttempts; ++attempt) {
    status = CopyOnce(staged, installed, bits, oldKept, journal);
    if (status) return {};
  }
  DebugLog("复制文件失败：" + status.Message());
  TFailure failure = FailureFromErrno(status.Error().Code(), installed);
  failure.Detail = status.Error().Reason();
  return failure;
}

// None when every listed staged file is what the staged manifest's entry of
// its path says (digest and size, where the entry gives them); otherwise why
// not, naming the first file that is not. Where a path has several entries,
// the last one counts: its download was the last to land under that name.
TFailure CheckStagedFiles(const TStringList& list) {
  std::unordered_map<std::string, TVxFileCheck> checks;
  try {
    for (TFileEntry& file : ReadManifestFiles(TIniFile(StagedManifestPath(), GetMaxManifestBytes())))
      checks[ToURLPath(file.Path)] = std::move(file.Check);
  } catch (const std::exception& e) {
    return {TFailureKind::ReadFailed, StagedManifestPath(), 0, e.what()};
  }
  for (const std::string& entry : list) {
    if (!IsValidRelativePath(entry)) continue;
    const auto check = checks.find(ToURLPath(entry));
    if (check == checks.end() || check->second.Empty()) continue;
    const std::string staged = StagedFilePath(entry);
    const std::optional<TFileDigest> digest = FileSha256(staged);
    if (!digest)
      return {TFailureKind::ReadFailed, staged, 0, Format("Cannot read the staged file \"%s\"", staged.c_str())};
    if (std::string mismatch = CheckFileDigest(check->second, entry, digest->Sha256, digest->Size); !mismatch.empty())
      return {TFailureKind::HashMismatch, entry, 0, mismatch};
  }
  return {};
}

}  // namespace

TCopyAttemptObserver SetCopyAttemptObserver(TCopyAttemptObserver observer) {
  std::swap(CopyAttemptObserver(), observer);
  return observer;
}

bool InstallStagedFiles(TFailure* failure) {
  TFailure ignored;
  TFailure& result = failure ? *failure : ignored;
  result = {};
  std::optional<TStringList> list = LoadNeedUpdateList(NeedUpdateListPath());
  if (!list) {
    result = {TFailureKind::ReadFailed, NeedUpdateListPath(), 0, "no list of files to install"};
    return false;
  }
  list->push_back(ManifestFileName);
  DebugLog("需要更新的文件：" + StringsText(*list));
  // Every file is checked before the first copy, so a bad one installs
  // nothing at all.
  if (TFailure bad = CheckStagedFiles(*list)) {
    DebugLog("文件校验失败，不安装任何文件：" + bad.Detail);
    result = std::move(bad);
    return false;
  }

  TInstallJournal journal;
  for (const std::string& entry : *list) {
    if (!IsValidRelativePath(entry)) {
      DebugLog("跳过无效的文件路径：" + entry);
      continue;
    }
    if (TFailure failed = InstallEntry(entry, journal)) {
      journal.Undo();
      result = std::move(failed);
      return false;
    }
  }
  journal.RemoveBackups();
  return true;
}
