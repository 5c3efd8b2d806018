// Durability of an install
//
// "Durable" means: on the disk, so that it survives a power cut, and not only
// in the system's cache, which a killed process does not lose but a machine
// that stops does. A file's data is durable after a flush of the file (fsync),
// a name (a link, a rename, a removal) after a flush of its directory; a flush
// of the whole file system (syncfs) does both for everything in one pass,
// which is far cheaper than a flush per file for a release of many files.
// Between two flushes the system may write changes in any order, so the
// order that matters is kept by flushing between the steps:
//
//   1. The staged files are checked (hashed) against the staged manifest.
//   2. The journal "~Update/~Install.journal" is written: the versions from
//      and to, the directories the install will create and, for each file,
//      whether an old file is there (kept as "~Update/~Backup/<n>") and the
//      staged file's inode. Before it, each staged file gets its final
//      permission bits (changed only where they differ); after it, each old
//      file its backup name (a hard link, no copy). Nothing installed has
//      been touched.
//   3. FLUSH (syncfs): the journal, the backups and the staged data are now
//      durable. Only from here on does any installed name change, so every
//      state a crash can leave has a journal and, for every replaced file, its
//      backup.
//   4. Each file is put in place: the staged file renamed over the
//      installed one (one step: a name is the old file or the new one, never
//      missing or torn; the old file lives on as its backup). Its staged name
//      is gone then. The installed manifest goes last, and it and the
//      before/after programs are linked instead (a hard link under a
//      temporary name beside the installed one, renamed over it), so their
//      staged names stay: the staged manifest says which release the staging
//      held, and the after-program runs from there.
//   5. FLUSH (syncfs): every new name is durable.
//   6. "committed" is appended to the journal and the journal flushed: the
//      new release is in place.
//   7. NeedUpdate is set to 0 (a replacement of Options.ini, itself flushed),
//      the backups' directory is renamed to "~Update/~Discard", then the
//      journal is removed. A crash before the journal is gone finds
//      "committed" and only finishes these. The backups are garbage from
//      here on: they are removed on a thread of their own while the process
//      goes on (on a disk that is told of every freed block, freeing 10,000
//      files waits for the device about a millisecond each); the process
//      waits for that before it ends, and a start removes what a process
//      that died first left of "~Discard".
//
// Where a step's state is not marked in the journal, the tree itself says it:
// a file is in place when its installed name has the inode the journal gives
// (while the old file lives as a backup, and the staged one under either
// name, no other file can have that inode), it is waiting when its staged
// name is there, and a backup that is missing after step 3 was renamed back
// already. So a recovery, and its rerun after a crash of the recovery, needs
// no mark per file:
//   - a journal with "committed": finish step 7 and remove the staging
//     directory (the release is installed);
//   - otherwise, when every file is in place or waiting and every waiting
//     one checks: do steps 4 to 7 for the waiting ones;
//   - otherwise, or when that fails: roll back. A new file in place first
//     gets its staged name back (a hard link: the installed name is never
//     missing), then its backup is renamed over the installed name or, for
//     a file the install added, the installed name is removed; then the
//     directories it created (when empty), the install's temporary names;
//     FLUSH; then the backups and the journal go. Where a staged name cannot
//     come back, that file is missing from the staging: no later recovery
//     can roll forward, and a later install fails its check.
// Checking at step 1 without hashing again: the download matched each file
// against its digest as it arrived and left a note of the file's identity
// (device, inode, size, mtime, ctime) then (TCheckedFiles, uUpdateFiles.h).
// ctime cannot be set by a program, and every change of the file moves it,
// so a staged file whose identity equals its note holds the checked bytes;
// the note is written only after the staged data was flushed and once the
// clock has left the tick of the file's last change. A file without a
// matching note (staged by hand, changed since, or after a power cut of
// the note's own write) is hashed as before; an entry that gives only a
// size is checked by its size.
#include "update/uInstall.h"

#include <exception>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/IniFiles.h"
#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Durable.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Status.h"
#include "update/uLib.h"
#include "update/uUpdateFiles.h"

namespace {

constexpr int CopyAttempts = 6;
constexpr const char* JournalFileName = "~Install.journal";
constexpr const char* LockFileName = "~Install.lock";
constexpr const char* BackupDirName = "~Backup";
// The backups of an install that ended, while they are removed.
constexpr const char* DiscardDirName = "~Discard";
constexpr const char* JournalHeader = "KivraInstallJournal 2";
constexpr const char* CommittedMark = "committed";

TCopyAttemptObserver& CopyAttemptObserver() {
  static TCopyAttemptObserver observer;
  return observer;
}

TInstallStepObserver& StepObserver() {
  static TInstallStepObserver observer;
  return observer;
}

void Step(const std::string& step, std::size_t index = 0) {
  if (const auto& observer = StepObserver()) observer(step, index);
}

std::string JournalPath() { return StagingDir() + "/" + JournalFileName; }
std::string BackupDir() { return StagingDir() + "/" + BackupDirName; }
std::string DiscardDir() { return StagingDir() + "/" + DiscardDirName; }

// Removes the backups of an ended install on a thread of its own, so that
// what follows the install (the after-program, the host's start) need not
// wait for the disk to free the old release's blocks. The process waits for
// it before it ends (this object's destructor); what a process that dies
// first leaves is removed at the next start.
class TBackgroundRemoval {
 public:
  ~TBackgroundRemoval() { Wait(); }
  void Start(std::string dir, std::string stagingDir, std::vector<std::string> names) {
    Wait();
    FThread = std::thread([dir = std::move(dir), stagingDir = std::move(stagingDir), names = std::move(names)] {
      if (!platform::RemoveFilesAndDirectory(dir, names)) DeleteDirectory(dir);
      // The staging directory goes when this was all that was left of it.
      (void)platform::RemoveEmptyDirectory(stagingDir);
    });
  }
  void Wait() {
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::thread FThread;
};

TBackgroundRemoval& BackgroundRemoval() {
  static TBackgroundRemoval removal;
  return removal;
}
std::string BackupPath(std::size_t index) { return BackupDir() + "/" + std::to_string(index); }
// The name a new file has beside the installed one for the moment before its
// rename: fixed, so that one a crash left behind is found and removed.
std::string TemporaryPath(const std::string& installed) {
  return platform::ExtractFilePath(installed) + "." + platform::ExtractFileName(installed) + ".~new";
}

// An ELF file or a script that names its interpreter (by its first bytes):
// it must be able to run once installed, whatever mode the download gave it.
constexpr std::size_t ProgramHeadSize = 4;
bool IsProgram(std::string_view head) {
  return head.starts_with(
             "\x7F"
             "ELF") ||
         head.starts_with("#!");
}

std::string WithoutTrailingDelimiters(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

TFailure FailureOf(const platform::Status& status, const std::string& subject) {
  return ::FailureOf(status.Error(), subject);
}

// The plan of an install as its journal holds it.
struct TJournal {
  enum class TOld : char { None = 'n', File = 'o', Directory = 'd' };
  struct TFile {
    std::string Entry;  // relative path, '/' between levels
    TOld Old = TOld::None;
    // The staged file's inode: it is the installed name's once the file is
    // in place. 0 when the staged file could not be examined.
    uint64_t Inode = 0;
    // Not in the journal's text: the old file's permission bits, when it is
    // a regular file (the new one takes them).
    std::optional<uint32_t> OldBits;
  };
  std::string From, To;
  std::vector<std::string> CreatedDirs;  // relative, outermost first
  std::vector<TFile> Files;              // each path once; backup n is Files[n]'s
  // Not in the journal's text: files that keep their staged name once in
  // place (linked, not moved), as the session runs the after-program from
  // the staging directory after the install.
  std::unordered_set<std::string> KeepStaged;
  bool Committed = false;

  std::string Text() const {
    std::string text = std::string(JournalHeader) + "\nfrom " + From + "\nto " + To + "\n";
    for (const std::string& dir : CreatedDirs) text += "dir " + dir + "\n";
    for (const TFile& f : Files)
      text += std::string("file ") + static_cast<char>(f.Old) + " " + std::to_string(f.Inode) + " " + f.Entry + "\n";
    return text + "plan-end\n";
  }

  // nullopt when the text is no whole journal (a crash while it was first
  // written): nothing was touched then.
  static std::optional<TJournal> Parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != JournalHeader) return std::nullopt;
    TJournal journal;
    bool planEnd = false;
    while (std::getline(in, line)) {
      if (line.starts_with("from ")) {
        journal.From = line.substr(5);
      } else if (line.starts_with("to ")) {
        journal.To = line.substr(3);
      } else if (line.starts_with("dir ")) {
        journal.CreatedDirs.push_back(line.substr(4));
      } else if (line.starts_with("file ") && line.size() > 7 && line[6] == ' ') {
        const std::size_t space = line.find(' ', 7);
        if (space == std::string::npos) return std::nullopt;
        TFile file;
        file.Entry = line.substr(space + 1);
        file.Old = static_cast<TOld>(line[5]);
        file.Inode = std::strtoull(line.c_str() + 7, nullptr, 10);
        journal.Files.push_back(std::move(file));
      } else if (line == "plan-end") {
        planEnd = true;
      } else if (line == CommittedMark && planEnd) {
        journal.Committed = true;
      }
    }
    if (!planEnd) return std::nullopt;
    return journal;
  }
};

// None when every listed staged file is what the staged manifest's entry of
// its path says (digest and size, where the entry gives them); otherwise why
// not, naming the first file that is not. Where a path has several entries,
// the last one counts: its download was the last to land under that name.
TFailure CheckStagedFiles(const std::vector<std::string>& entries) {
  std::unordered_map<std::string, TVxFileCheck> checks;
  try {
    for (TFileEntry& file : ReadManifestFiles(TIniFile(StagedManifestPath(), GetMaxManifestBytes())))
      checks[ToURLPath(file.Path)] = std::move(file.Check);
  } catch (const std::exception& e) {
    return {TFailureKind::ReadFailed, StagedManifestPath(), 0, e.what()};
  }
  const TCheckedFiles noted = TCheckedFiles::Load();
  for (const std::string& entry : entries) {
    const auto check = checks.find(ToURLPath(entry));
    if (check == checks.end() || check->second.Empty()) continue;
    const std::string staged = StagedFilePath(entry);
    if (noted.Vouches(entry, check->second)) continue;
    std::optional<TFileDigest> digest;
    if (check->second.Sha256.empty()) {
      // A size alone is checked without reading the file.
      if (const platform::FileSignature st = platform::StatFile(staged); st.exists)
        digest = TFileDigest{"", static_cast<std::int64_t>(st.size)};
    } else {
      digest = FileSha256(staged);
    }
    if (!digest)
      return {TFailureKind::ReadFailed, staged, 0, Format("Cannot read the staged file \"%s\"", staged.c_str())};
    if (std::string mismatch = CheckFileDigest(check->second, entry, digest->Sha256, digest->Size); !mismatch.empty())
      return {TFailureKind::HashMismatch, entry, 0, mismatch};
  }
  return {};
}

std::string ManifestVersion(const std::string& path) {
  try {
    // A manifest may list a million files: read within its own cap, and
    // without an index of its keys for the one value wanted.
    return TIniFileSnapshot(path, GetMaxManifestBytes()).ReadString("Version", "Ver", "0.0.0.0");
  } catch (const std::exception&) {
    return "0.0.0.0";
  }
}

// The journal's plan for the valid entries of `list` (in order, each path
// once), read from the tree as it is before anything is touched.
TJournal MakePlan(const std::vector<std::string>& entries) {
  TJournal journal;
  journal.From = ManifestVersion(InstalledManifestPath());
  journal.To = ManifestVersion(StagedManifestPath());
  try {
    const TIniFileSnapshot manifest(StagedManifestPath(), GetMaxManifestBytes());
    for (const char* key : {"BeforeUpdate", "AfterUpdate"})
      if (const std::string run = Trim(manifest.ReadString("Run", key, "")); !run.empty())
        journal.KeepStaged.insert(ToURLPath(run));
  } catch (const std::exception&) {
    // Checked already: it was readable a moment ago.
  }
  const std::string appDir = platform::ApplicationDir();
  std::unordered_set<std::string> seen, dirs;
  // Directories seen to exist: a release's files share a few of them.
  std::unordered_set<std::string> present;
  for (const std::string& entry : entries) {
    const std::string rel = ToURLPath(entry);
    if (!seen.insert(rel).second) continue;
    const std::string installed = InstalledFilePath(entry);
    std::vector<std::string> missing;
    std::string p = WithoutTrailingDelimiters(platform::ExtractFilePath(installed));
    for (; p.size() > appDir.size() && !present.contains(p) && !dirs.contains(p.substr(appDir.size())) &&
           !platform::PathExists(p);
         p = WithoutTrailingDelimiters(platform::ExtractFilePath(p)))
      missing.push_back(p.substr(appDir.size()));
    if (missing.empty()) present.insert(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (dirs.insert(*it).second) journal.CreatedDirs.push_back(*it);
    TJournal::TFile file;
    file.Entry = rel;
    const platform::FileFacts facts = platform::ExamineFile(installed);
    switch (facts.kind) {
      case platform::FileKind::Missing:
        break;
      case platform::FileKind::Directory:
        file.Old = TJournal::TOld::Directory;  // cannot be replaced: the install will fail on it
        break;
      case platform::FileKind::Regular:
        file.OldBits = facts.modeBits;
        file.Old = TJournal::TOld::File;
        break;
      default:
        file.Old = TJournal::TOld::File;  // a symbolic link: the new file keeps its own bits
    }
    journal.Files.push_back(std::move(file));
  }
  return journal;
}

// The file is in place: its installed name has the staged file's inode.
bool IsPlaced(const TJournal::TFile& f) {
  if (f.Inode == 0) return false;
  const platform::FileFacts facts = platform::ExamineFile(InstalledFilePath(f.Entry));
  return facts.kind == platform::FileKind::Regular && facts.inode == f.Inode;
}

bool IsManifest(const std::string& entry) { return ToURLPath(entry) == ToURLPath(ManifestFileName); }

// Puts the staged file in place of the installed one, in one step: renamed
// over it. The manifest is linked there instead (a hard link under a
// temporary name, renamed over it), so that the staged one stays until the
// staging directory goes: it says which release the staging held.
platform::Status PlaceOnce(bool keepStaged, const std::string& staged, const std::string& installed) {
  if (const auto& observer = CopyAttemptObserver()) observer(installed);
  platform::Status placed = keepStaged ? platform::LinkReplace(staged, installed, TemporaryPath(installed))
                                       : platform::RenameReplace(staged, installed);
  // Across file systems (another one mounted inside the installation), or
  // on one without links, the file is copied in one step.
  if (!placed && platform::IsNoHardLinkError(placed.Error()) && !platform::DirectoryExists(installed))
    placed = platform::CopyFileReplace(staged, installed, platform::CopyModeBits::FromSource);
  return placed;
}

// `again`: the entry is listed twice and its file went in place already.
TFailure PlaceEntry(const std::string& entry, std::size_t index, bool again, bool keepStaged) {
  const std::string installed = InstalledFilePath(entry);
  const std::string staged = StagedFilePath(entry);
  DebugLog(Format("OldFile: %s", installed.c_str()));
  DebugLog(Format("NewFile: %s", staged.c_str()));
  if (again) {
    if (const auto& observer = CopyAttemptObserver()) observer(installed);
    Step("placed", index);
    return {};
  }
  platform::Status status;
  for (int attempt = 0; attempt < CopyAttempts; ++attempt) {
    status = PlaceOnce(keepStaged, staged, installed);
    if (status) {
      Step("placed", index);
      return {};
    }
  }
  DebugLog("复制文件失败：" + status.Message());
  return FailureOf(status, installed);
}

// Gives the staged file of `f` the bits it is to have once installed: those
// of the regular file it replaces (a new one keeps its own), plus the x bits
// for a program; one open of the file, no change where the bits are right.
// Records the staged file's inode. A staged file missing is met when it is
// put in place.
void PrepareMode(TJournal::TFile& f) {
  const auto inode =
      platform::AdjustModeBits(StagedFilePath(f.Entry), ProgramHeadSize, [&](uint32_t own, std::string_view head) {
        uint32_t mode = f.OldBits.value_or(own);
        if (IsProgram(head)) mode |= (mode & 0444) >> 2;
        return mode;
      });
  if (inode) f.Inode = *inode;
}

// Steps 2 and 3: the journal and the backups, then the flush. Nothing
// installed is touched.
TFailure WriteJournalAndBackups(TJournal& journal) {
  for (TJournal::TFile& f : journal.Files) PrepareMode(f);
  DeleteDirectory(BackupDir());  // of an install that ended without its journal
  const std::string text = journal.Text();
  if (platform::Status written = platform::WriteFileAtomic(JournalPath(), text); !written)
    return FailureOf(written, JournalPath());
  Step("planned");
  if (platform::Status made = platform::ForceDirectories(BackupDir()); !made) return FailureOf(made, BackupDir());
  for (std::size_t i = 0; i < journal.Files.size(); ++i) {
    if (journal.Files[i].Old != TJournal::TOld::File) continue;
    const std::string installed = InstalledFilePath(journal.Files[i].Entry);
    platform::Status kept = platform::CreateHardLink(installed, BackupPath(i));
    if (!kept && !platform::PathExists(BackupPath(i)))
      kept = platform::CopyFileReplace(installed, BackupPath(i), platform::CopyModeBits::FromSource);
    if (!kept) return FailureOf(kept, installed);
  }
  if (platform::Status flushed = platform::SyncFileSystem(StagingDir()); !flushed)
    return FailureOf(flushed, StagingDir());
  Step("backed-up");
  return {};
}

// Steps 4 to 6 for the journal's files of the indices `pending`, in order,
// the manifest last. An index listed twice is logged twice, as listed.
TFailure PlaceAll(const TJournal& journal, const std::vector<std::size_t>& pending) {
  const std::string appDir = platform::ApplicationDir();
  for (const std::string& dir : journal.CreatedDirs) (void)platform::ForceDirectories(appDir + dir);
  std::vector<bool> done(journal.Files.size());
  std::vector<std::size_t> manifest;
  for (const std::size_t n : pending) {
    if (IsManifest(journal.Files[n].Entry)) {
      manifest.push_back(n);
      continue;
    }
    if (TFailure failed =
            PlaceEntry(journal.Files[n].Entry, n, done[n], journal.KeepStaged.contains(journal.Files[n].Entry)))
      return failed;
    done[n] = true;
  }
  for (const std::size_t n : manifest) {
    if (TFailure failed = PlaceEntry(journal.Files[n].Entry, n, done[n], true)) return failed;
    done[n] = true;
  }
  Step("moved");
  if (platform::Status flushed = platform::SyncFileSystem(appDir); !flushed) return FailureOf(flushed, appDir);
  if (platform::Status marked = platform::AppendToFile(JournalPath(), std::string(CommittedMark) + "\n", true); !marked)
    return FailureOf(marked, JournalPath());
  Step("committed");
  return {};
}

// Removes the backups of the journal's files and their directory: only
// names the install made are there (the directory is emptied before the
// backups are made), so none is examined first.
// The backups' names: one for each file that had an old version.
std::vector<std::string> BackupNames(const TJournal& journal) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < journal.Files.size(); ++i)
    if (journal.Files[i].Old == TJournal::TOld::File) names.push_back(std::to_string(i));
  return names;
}

void RemoveBackups(const TJournal& journal) {
  if (!platform::RemoveFilesAndDirectory(BackupDir(), BackupNames(journal))) DeleteDirectory(BackupDir());
}

// Step 7. An install that has just committed (`inBackground`) renames the
// backups' directory aside (the journal still there: a crash here finds
// "committed" and removes both), removes the journal and leaves the backups
// to another thread; a recovery removes them itself.
void Finish(const TJournal& journal, bool inBackground) {
  try {
    if (GetNeedUpdate()) SetNeedUpdate(false);
  } catch (const EFailure& e) {
    DebugLog("读写设置失败：" + e.Failure().Detail);
  }
  Step("need-update");
  if (inBackground) {
    BackgroundRemoval().Wait();
    if (platform::PathExists(DiscardDir())) DeleteDirectory(DiscardDir());
    inBackground = platform::PathExists(BackupDir()) && platform::RenameReplace(BackupDir(), DiscardDir());
  }
  if (!inBackground) RemoveBackups(journal);
  (void)platform::RemoveFile(JournalPath());
  if (inBackground) BackgroundRemoval().Start(DiscardDir(), StagingDir(), BackupNames(journal));
}

// Undoes what the journal's install may have done. true when the tree is
// the old release again and the journal is gone.
bool RollBack(const TJournal& journal) {
  const std::string appDir = platform::ApplicationDir();
  bool complete = true;
  for (std::size_t n = journal.Files.size(); n-- > 0;) {
    const TJournal::TFile& f = journal.Files[n];
    const std::string installed = InstalledFilePath(f.Entry);
    const std::string staged = StagedFilePath(f.Entry);
    (void)platform::RemoveFile(TemporaryPath(installed));
    // A new file in place goes back under its staged name first (a second
    // name: the installed one stays until the old file replaces it), so that
    // the staged release is whole again. Where it cannot, the old release
    // still comes back; the staged release then lacks the file, so no
    // recovery can roll forward, and a later install fails its check.
    const bool placed = IsPlaced(f);
    if (placed && !platform::PathExists(staged))
      if (platform::Status kept = platform::CreateHardLink(installed, staged); !kept)
        DebugLog("还原文件失败：" + kept.Message());
    platform::Status undone;
    if (f.Old == TJournal::TOld::File) {
      // A backup that is gone was put back already (or the file never replaced).
      if (platform::PathExists(BackupPath(n))) undone = platform::RenameReplace(BackupPath(n), installed);
    } else if (f.Old == TJournal::TOld::None) {
      const platform::FileKind kind = placed ? platform::FileKind::Regular : platform::FileKindOf(installed);
      if (kind != platform::FileKind::Missing && kind != platform::FileKind::Directory)
        undone = platform::RemoveFile(installed);
    }
    if (!undone) {
      complete = false;
      DebugLog("还原文件失败：" + undone.Message());
    }
    Step("restored", n);
  }
  for (auto it = journal.CreatedDirs.rbegin(); it != journal.CreatedDirs.rend(); ++it)
    (void)platform::RemoveEmptyDirectory(appDir + *it);  // only when empty: something else may be there now
  if (!complete) {
    DebugLog("更新前的文件保存在：" + BackupDir());
    return false;
  }
  (void)platform::SyncFileSystem(appDir);
  Step("rolled-back");
  RemoveBackups(journal);
  (void)platform::RemoveFile(JournalPath());
  return true;
}

// The install's entries: the list's valid ones, then the manifest.
std::vector<std::string> ValidEntries(const TStringList& list) {
  std::vector<std::string> entries;
  for (const std::string& entry : list) {
    if (IsValidRelativePath(entry))
      entries.push_back(entry);
    else
      DebugLog("跳过无效的文件路径：" + entry);
  }
  return entries;
}

// Removes the staging directory of an installed release, the journal last:
// a crash on the way leaves a journal that says to finish this.
void RemoveInstalledStaging() {
  if (auto listed = platform::ListDirectory(StagingDir()))
    for (const platform::DirEntry& e : *listed) {
      if (e.name == JournalFileName) continue;
      const std::string path = StagingDir() + "/" + e.name;
      if (e.isDirectory)
        DeleteDirectory(path);
      else
        (void)platform::RemoveFile(path);
    }
  (void)platform::RemoveFile(JournalPath());
  (void)platform::RemoveEmptyDirectory(StagingDir());
}

// A staging directory left behind by an install that ended (the process
// died after the journal went, before the close removed the directory):
// nothing waits (NeedUpdate 0) and the staged manifest is the installed
// one, so nothing in it can be needed. A download that is under way has
// staged another release's manifest, or none yet, and is left alone.
void RemoveStagingOfInstalledRelease() {
  const std::string staged = StagedManifestPath();
  const platform::FileSignature stagedId = platform::StatFile(staged);
  if (!stagedId.exists) return;
  const platform::FileSignature installedId = platform::StatFile(InstalledManifestPath());
  if (!installedId.exists || installedId.size != stagedId.size) return;
  try {
    if (GetNeedUpdate()) return;
  } catch (const EFailure&) {
    return;  // unknown whether a release waits: kept
  }
  if (!(stagedId.device == installedId.device && stagedId.inode == installedId.inode)) {
    const std::size_t cap = GetMaxManifestBytes() + 1;
    const auto a = platform::ReadFileBytes(staged, cap);
    const auto b = platform::ReadFileBytes(InstalledManifestPath(), cap);
    if (!a || !b || *a != *b) return;
  }
  DebugLog("删除临时文件夹！");
  RemoveStagingDir(true);
}

}  // namespace

TCopyAttemptObserver SetCopyAttemptObserver(TCopyAttemptObserver observer) {
  std::swap(CopyAttemptObserver(), observer);
  return observer;
}

TInstallStepObserver SetInstallStepObserver(TInstallStepObserver observer) {
  std::swap(StepObserver(), observer);
  return observer;
}

bool InstallStagedFiles(TFailure* failure) {
  TFailure ignored;
  TFailure& result = failure ? *failure : ignored;
  result = {};
  if (!platform::FileExists(NeedUpdateListPath())) {
    result = {TFailureKind::ReadFailed, NeedUpdateListPath(), 0, "no list of files to install"};
    return false;
  }
  std::optional<TStringList> list = StagedInstallList(result);
  return list && InstallStagedFiles(*list, failure);
}

bool InstallStagedFiles(TStringList list, TFailure* failure) {
  TFailure ignored;
  TFailure& result = failure ? *failure : ignored;
  result = {};
  // The list file marks a release that a decision found needed; what it
  // lists is not read: the staged manifest alone says what installs.
  if (!platform::FileExists(NeedUpdateListPath())) {
    result = {TFailureKind::ReadFailed, NeedUpdateListPath(), 0, "no list of files to install"};
    return false;
  }
  list.push_back(ManifestFileName);
  DebugLog("需要更新的文件：" + StringsText(list));
  const std::vector<std::string> entries = ValidEntries(list);
  // Every file is checked before anything is touched, so a bad one installs
  // nothing at all.
  if (TFailure bad = CheckStagedFiles(entries)) {
    DebugLog("文件校验失败，不安装任何文件：" + bad.Detail);
    result = std::move(bad);
    return false;
  }
  Step("checked");
  // Another process's recovery waits for this install to end.
  auto lock = platform::FileLock::Acquire(StagingDir() + "/" + LockFileName);
  TJournal journal = MakePlan(entries);
  TFailure failed = WriteJournalAndBackups(journal);
  if (!failed) {
    // The list's order, each entry's journal index (MakePlan kept the first
    // of each path, in order).
    std::unordered_map<std::string, std::size_t> indexOf;
    for (std::size_t n = 0; n < journal.Files.size(); ++n) indexOf.emplace(journal.Files[n].Entry, n);
    std::vector<std::size_t> listed;
    for (const std::string& entry : entries) listed.push_back(indexOf.at(ToURLPath(entry)));
    failed = PlaceAll(journal, listed);
  }
  if (failed) {
    if (!RollBack(journal)) DebugLog("还原未完成，下次启动时继续还原");
    result = std::move(failed);
    return false;
  }
  Finish(journal, true);
  Step("installed");
  return true;
}

TInstallRecovery RecoverUnfinishedInstall(TFailure* failure) {
  TFailure ignored;
  TFailure& result = failure ? *failure : ignored;
  result = {};
  if (!platform::PathExists(JournalPath())) {
    // Backups whose removal a process that ended did not finish.
    if (platform::PathExists(DiscardDir())) DeleteDirectory(DiscardDir());
    RemoveStagingOfInstalledRelease();
    return TInstallRecovery::None;
  }
  auto lock = platform::FileLock::Acquire(StagingDir() + "/" + LockFileName);
  const auto text = platform::ReadFileBytes(JournalPath());
  if (!text) return TInstallRecovery::None;  // the install that held the lock ended meanwhile
  const std::optional<TJournal> journal = TJournal::Parse(*text);
  if (!journal) {
    // Written only in part: the install stopped before it touched anything.
    DebugLog("发现不完整的安装记录，未更改任何文件");
    DeleteDirectory(BackupDir());
    (void)platform::RemoveFile(JournalPath());
    return TInstallRecovery::RolledBack;
  }
  DebugLog(Format("发现未完成的安装：%s -> %s", journal->From.c_str(), journal->To.c_str()));
  if (journal->Committed) {
    for (const TJournal::TFile& f : journal->Files)
      (void)platform::RemoveFile(TemporaryPath(InstalledFilePath(f.Entry)));
    Finish(*journal, false);
    RemoveInstalledStaging();
    DebugLog("安装已完成，清理完毕：" + journal->To);
    return TInstallRecovery::RolledForward;
  }
  // Roll forward only with every file in place or staged, the release
  // unchanged.
  TFailure why;
  std::vector<std::size_t> pending;
  std::vector<std::string> pendingEntries;
  for (std::size_t n = 0; n < journal->Files.size() && !why; ++n) {
    const TJournal::TFile& f = journal->Files[n];
    if (IsPlaced(f)) continue;
    if (!platform::FileExists(StagedFilePath(f.Entry)))
      why = {TFailureKind::ReadFailed, StagedFilePath(f.Entry), 0, "the staged file is missing"};
    pending.push_back(n);
    pendingEntries.push_back(f.Entry);
  }
  if (!why && ManifestVersion(StagedManifestPath()) != journal->To)
    why = {TFailureKind::ReadFailed, StagedManifestPath(), 0, "the staged release changed"};
  if (!why) why = CheckStagedFiles(pendingEntries);
  if (!why) {
    // The crash may have come before the staged files had their modes, and
    // in the middle of a move of the manifest (its temporary name left).
    TJournal plan = *journal;
    for (const TJournal::TFile& f : journal->Files)
      (void)platform::RemoveFile(TemporaryPath(InstalledFilePath(f.Entry)));
    for (const std::size_t n : pending) {
      TJournal::TFile& f = plan.Files[n];
      if (f.Old == TJournal::TOld::File) {
        const platform::FileFacts facts = platform::ExamineFile(InstalledFilePath(f.Entry));
        if (facts.kind == platform::FileKind::Regular) f.OldBits = facts.modeBits;
      }
      const uint64_t inode = f.Inode;
      PrepareMode(f);
      f.Inode = inode;
    }
    why = PlaceAll(plan, pending);
    if (!why) {
      Finish(*journal, false);
      RemoveInstalledStaging();
      DebugLog("已完成中断的安装：" + journal->To);
      return TInstallRecovery::RolledForward;
    }
  }
  DebugLog("无法完成中断的安装，还原到 " + journal->From + "：" + why.Detail);
  result = why;
  if (!RollBack(*journal)) {
    DebugLog("还原未完成，下次启动时继续还原");
    return TInstallRecovery::Failed;
  }
  DebugLog("已还原到更新前的版本：" + journal->From);
  return TInstallRecovery::RolledBack;
}

void WaitForInstallCleanup() { BackgroundRemoval().Wait(); }
