#include "update/uUpdateFiles.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <string_view>

#include "base/Encoding.h"
#include "base/Failure.h"
#include "base/IniFiles.h"
#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Durable.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Status.h"
#include "update/uLib.h"
#include "update/uManifestCheck.h"
#include "update/uUpdateImpl.h"

namespace {

constexpr const char* KivraSection = "Kivra";

}  // namespace

std::string StagingDir() { return platform::ApplicationDir() + StagingDirName; }
void RemoveStagingDir(bool withResumeData) {
  const std::string dir = StagingDir();
  if (withResumeData || platform::IsSymlink(dir)) {
    DeleteDirectory(dir);
    return;
  }
  const auto entries = platform::ListDirectory(dir);
  if (!entries) return;
  bool resumeKept = false;
  for (const auto& entry : *entries) {
    const std::string full = dir + "/" + entry.name;
    if (entry.name == ResumeDirName && entry.isDirectory) {
      // An empty one holds nothing to continue.
      resumeKept = !platform::RemoveEmptyDirectory(full);
    } else if (entry.name == StagedReleaseFileName) {
      // Decided below: it goes unless resume data stays.
    } else if (entry.isDirectory) {
      DeleteDirectory(full);
    } else {
      (void)platform::RemoveFile(full);
    }
  }
  // Kept resume data is continued only for the release it belongs to.
  if (!resumeKept) (void)platform::RemoveFile(dir + "/" + StagedReleaseFileName);
  (void)platform::RemoveEmptyDirectory(dir);
}

void RemoveResumeData() { DeleteDirectory(StagingDir() + "/" + ResumeDirName); }

std::string InstalledManifestPath() { return platform::ApplicationDir() + ManifestFileName; }
std::string StagedManifestPath() { return StagingDir() + "/" + ManifestFileName; }
std::string NeedUpdateListPath() { return StagingDir() + "/" + NeedUpdateListFileName; }
std::string OptionsFilePath() { return platform::ApplicationDir() + OptionsFileName; }
std::string InstalledFilePath(const std::string& relativePath) {
  return platform::ApplicationDir() + ToURLPath(relativePath);
}
std::string StagedFilePath(const std::string& relativePath) { return StagingDir() + "/" + ToURLPath(relativePath); }

std::vector<std::string_view> ReadManifestFileEntries(const TIniFileSnapshot& manifest) {
  const std::size_t n = manifest.KeyCount("Files");
  std::vector<std::string_view> entries(n);
  std::vector<bool> taken(n, false);
  manifest.ForEachValue("Files", [&](std::string_view name, std::string_view value) {
    // Only names of the form "F<number>" (either letter case) with 1 <= number <= n
    // are read; the first of duplicate names wins, as a read by name does.
    if (name.size() < 2 || (name[0] != 'F' && name[0] != 'f') || name[1] == '0') return;
    std::size_t number = 0;
    std::size_t i = 1;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && number <= n; ++i)
      number = number * 10 + static_cast<std::size_t>(name[i] - '0');
    if (i != name.size() || number < 1 || number > n || taken[number - 1]) return;
    taken[number - 1] = true;
    entries[number - 1] = value;
  });
  return entries;
}

TStringList ReadManifestFileEntries(const TIniFile& manifest) {
  const TIniFileSnapshot snapshot(manifest.FileName(), manifest.MaxBytes());
  const std::vector<std::string_view> views = ReadManifestFileEntries(snapshot);
  return TStringList(views.begin(), views.end());
}

namespace {

// The number of a key named "F<number>" (either letter case, no leading
// zero), or 0 for any other name.
std::size_t FileKeyNumber(std::string_view name) {
  if (name.size() < 2 || (name[0] != 'F' && name[0] != 'f') || name[1] == '0') return 0;
  std::size_t number = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    // A number this large is above any key count: a file within 2 GiB
    // holds fewer keys.
    if (number > (std::size_t{1} << 40)) return 0;
    number = number * 10 + static_cast<std::size_t>(name[i] - '0');
  }
  return number;
}

}  // namespace

TManifestScan ScanManifest(const std::string& fileName, std::size_t maxBytes, const TManifestEntrySink& onEntry,
                           bool versionOnly) {
  TManifestScan scan;
  // Which first section the pass is in; a later section of the same name
  // reads as Other, as reads by name never reach it.
  enum class TIn { Other, Version, Files, Run, Description } in = TIn::Other;
  bool seenRun = false, seenDescription = false;
  std::size_t next = 1;  // the number of the entry whose turn it is
  // Entries that came before their turn, by number: their text and line.
  std::map<std::size_t, std::pair<std::string, std::size_t>> early;
  const auto deliverEarly = [&](std::size_t upTo) {
    while (!early.empty() && early.begin()->first <= upTo) {
      const auto it = early.begin();
      // A missing number between (no key of it) is an empty entry: nothing.
      next = it->first + 1;
      if (onEntry) onEntry(it->first - 1, it->second.first, it->second.second, scan);
      early.erase(it);
    }
  };
  const auto leave = [&] {
    if (in == TIn::Version) scan.VerFinal = true;
    // The section's key count is final: every entry held is either due now
    // or numbered above it.
    if (in == TIn::Files) {
      deliverEarly(scan.FileKeys);
      early.clear();
    }
  };
  ReadProfileLines(fileName, maxBytes, [&](const TProfileLine& line) {
    if (line.Kind == TProfileLine::TKind::Header) {
      leave();
      in = TIn::Other;
      if (SameText(line.Name, "Version") && !scan.HasVersion) {
        scan.HasVersion = true;
        in = TIn::Version;
      } else if (SameText(line.Name, "Files") && !scan.HasFiles) {
        scan.HasFiles = true;
        in = TIn::Files;
      } else if (SameText(line.Name, "Run") && !seenRun) {
        seenRun = true;
        in = TIn::Run;
      } else if (SameText(line.Name, "Description") && !seenDescription) {
        seenDescription = true;
        in = TIn::Description;
      }
      return !(versionOnly && scan.VerFinal);
    }
    switch (in) {
      case TIn::Version:
        if (!scan.Ver && SameText(line.Name, "Ver")) {
          scan.Ver.emplace(line.Value);
          scan.VerKey.assign(line.Name);
          scan.VerLine = line.Line;
          scan.VerFinal = true;
        }
        break;
      case TIn::Files: {
        ++scan.FileKeys;
        const std::size_t number = FileKeyNumber(line.Name);
        // Below its turn: a duplicate (the first one was handed on).
        if (number < next) break;
        if (number == next) {
          ++next;
          if (onEntry) onEntry(number - 1, line.Value, line.Line, scan);
          if (!early.empty() && early.begin()->first == next) {
            // The entries held that follow without a gap are due now.
            while (!early.empty() && early.begin()->first == next) deliverEarly(next);
          }
        } else {
          early.try_emplace(number, std::string(line.Value), line.Line);
        }
        break;
      }
      case TIn::Run:
        if (!scan.BeforeUpdate && SameText(line.Name, "BeforeUpdate")) scan.BeforeUpdate.emplace(line.Value);
        if (!scan.AfterUpdate && SameText(line.Name, "AfterUpdate")) scan.AfterUpdate.emplace(line.Value);
        break;
      case TIn::Description:
        if (!scan.Description && SameText(line.Name, "Str")) scan.Description.emplace(line.Value);
        break;
      case TIn::Other:
        break;
    }
    return !(versionOnly && scan.VerFinal);
  });
  leave();
  return scan;
}

std::size_t TFileEntryItems::Split(std::string_view entry, std::size_t upTo) {
  TItemReader reader(entry, '|');
  std::size_t n = 0;
  for (; n < std::min(upTo, FItems.size()) && reader.Next(FItems[n], FBuffers[n]); ++n) {
  }
  for (std::size_t i = n; i < FItems.size(); ++i) FItems[i] = {};
  return n;
}

std::optional<TFileEntry> ParseFileEntry(std::string_view entry) {
  TFileEntryItems items;
  if (items.Split(entry) < 2) return std::nullopt;
  TFileEntry file{std::string(items[0]), std::string(items[1]), {Trim(items[2]), Trim(items[3])}};
  if (!IsValidRelativePath(file.Path)) return std::nullopt;
  return file;
}

bool IsReservedReleasePath(const std::string& relativePath) {
  // Every reserved name ends in ".ini", ".tmp" or ".sig", or lies in the
  // staging directory, whose name holds a '~': most paths are decided here.
  const std::string_view tail =
      std::string_view(relativePath).substr(relativePath.size() - std::min<std::size_t>(4, relativePath.size()));
  if (!SameText(tail, ".ini") && !SameText(tail, ".tmp") && !SameText(tail, ".sig") &&
      relativePath.find('~') == std::string::npos)
    return false;
  // The path as the file system resolves it: "./KivraUpdate.ini" and
  // "a//b" name the same files as "KivraUpdate.ini" and "a/b".
  const std::string given = ToURLPath(relativePath);
  std::string path;
  std::size_t start = 0;
  while (start <= given.size()) {
    std::size_t end = given.find('/', start);
    if (end == std::string::npos) end = given.size();
    const std::string_view segment = std::string_view(given).substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      if (!path.empty()) path += '/';
      path += segment;
    }
    start = end + 1;
  }
  for (const char* reserved :
       {ManifestFileName, ManifestSignatureFileName, NeedUpdateListFileName, OptionsFileName, "Apps.ini"})
    if (SameText(path, reserved)) return true;
  // The staging directory itself and everything in it: an entry there would
  // be downloaded over the staged files, and installed from where the
  // staging directory keeps its own.
  const std::string_view first = std::string_view(path).substr(0, path.find('/'));
  return SameText(first, StagingDirName);
}

bool LooksLikeManifest(const TIniFile& manifest) {
  return manifest.SectionExists("Version") || manifest.SectionExists("Files");
}
bool LooksLikeManifest(const TIniFileSnapshot& manifest) {
  return manifest.SectionExists("Version") || manifest.SectionExists("Files");
}

std::string NoManifestError(const std::string& name) {
  return "\"" + name + "\" is no update manifest: it has neither a [Version] nor a [Files] section";
}

std::vector<TFileEntry> ReadManifestFiles(const TIniFile& manifest) {
  std::vector<TFileEntry> files;
  for (const std::string& entry : ReadManifestFileEntries(manifest))
    if (auto e = ParseFileEntry(entry)) files.push_back(std::move(*e));
  return files;
}

void SaveNeedUpdateList(const std::string& fileName, const TStringList& lines) {
  SaveNeedUpdateListText(fileName, StringsText(lines));
}

void SaveNeedUpdateListText(const std::string& fileName, const std::string& text) {
  if (const platform::Status written = platform::WriteFileAtomic(fileName, text); !written)
    throw EFailure(FailureOf(written.Error(), fileName), written.Message());
}

std::optional<TStringList> LoadNeedUpdateList(const std::string& fileName) {
  platform::Result<std::string> bytes = platform::ReadFileBytes(fileName);
  if (!bytes) return std::nullopt;
  const std::string text = DecodeMarkedText(*bytes);

  TStringList lines;
  std::size_t start = 0;
  const std::size_t n = text.size();
  while (start < n) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < n && text[start] == '\n') ++start;  // CR LF is one line end
  }
  return lines;
}

namespace {

std::string StagedReleaseNotePath() { return StagingDir() + "/" + StagedReleaseFileName; }

// The first segment of a relative path, as the file system names it.
std::string_view TopLevelName(std::string_view path) {
  while (!path.empty()) {
    const std::size_t end = std::min(path.find_first_of("\\/"), path.size());
    const std::string_view segment = path.substr(0, end);
    if (!segment.empty() && segment != ".") return segment;
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return {};
}

// The lower-case (A..Z) top-level names that the staged manifest's entries
// use; empty when it cannot be read.
std::vector<std::string> StagedTopLevelNames() {
  std::vector<std::string> names;
  try {
    const TIniFileSnapshot staged(StagedManifestPath(), GetMaxManifestBytes());
    TFileEntryItems items;
    for (const std::string_view entry : ReadManifestFileEntries(staged)) {
      if (items.Split(entry) < 2) continue;
      names.push_back(AsciiLower(std::string(TopLevelName(items[0]))));
    }
  } catch (const std::exception&) {
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void WriteStagedReleaseNote(const std::string& releaseId) {
  if (const platform::Status written = platform::WriteFileAtomic(StagedReleaseNotePath(), releaseId); !written)
    throw EFailure(FailureOf(written.Error(), StagedReleaseNotePath()), written.Message());
}

}  // namespace

std::string ReleaseIdOf(std::string_view manifestBytes) { return Sha256Hex(manifestBytes); }

std::string StagedReleaseId() {
  const auto note = platform::ReadFileBytes(StagedReleaseNotePath(), 256);
  return note ? Trim(*note) : std::string();
}

bool PrepareStagingFor(const std::string& releaseId) {
  const std::string current = StagedReleaseId();
  if (current == releaseId) return false;
  if (current.empty()) {
    // Staged before the note was kept: the manifest itself tells.
    const auto staged = platform::ReadFileBytes(StagedManifestPath(), GetMaxManifestBytes() + 1);
    if (staged && ReleaseIdOf(*staged) == releaseId) {
      WriteStagedReleaseNote(releaseId);
      return false;
    }
  }
  DebugLog("升级信息已改变，重新开始暂存升级文件");
  const std::vector<std::string> used = StagedTopLevelNames();
  // Nothing complete waits from here on: the host application must not
  // hand over what is about to go, whatever point a crash stops this at.
  if (GetNeedUpdate()) SetNeedUpdate(false);
  const std::string dir = StagingDir();
  const auto remove = [](const std::string& path, bool directory) {
    if (directory)
      DeleteDirectory(path);
    else
      (void)platform::RemoveFile(path);
    if (platform::PathExists(path)) {
      const std::string why = "Cannot remove \"" + path + "\" of an earlier release";
      throw EFailure({TFailureKind::WriteFailed, path, 0, why}, why);
    }
  };
  // The list first: without it nothing of the earlier release installs.
  remove(NeedUpdateListPath(), false);
  const auto entries = platform::ListDirectory(dir);
  if (entries) {
    const std::string tempPrefix = std::string(".") + ManifestFileName;
    for (const auto& entry : *entries) {
      const std::string& name = entry.name;
      if (name == ManifestFileName || name == ManifestSignatureFileName || name.starts_with(tempPrefix)) continue;
      if (name.starts_with("~") && name != ResumeDirName &&
          !std::binary_search(used.begin(), used.end(), AsciiLower(name)))
        continue;
      remove(dir + "/" + name, entry.isDirectory);
    }
  }
  WriteStagedReleaseNote(releaseId);
  return true;
}

std::optional<TStringList> StagedInstallList(TFailure& failure) {
  failure = {};
  const std::string manifestPath = StagedManifestPath();
  try {
    const std::size_t maxManifestBytes = GetMaxManifestBytes();
    auto bytes = platform::ReadFileBytes(manifestPath, maxManifestBytes + 1);
    if (!bytes) {
      failure = {TFailureKind::ReadFailed, manifestPath, 0, bytes.Error().Message()};
      return std::nullopt;
    }
    // No note: staged by hand or by an earlier version of the updater,
    // which kept none; the staged files are still checked by the install.
    if (const std::string note = StagedReleaseId(); !note.empty() && note != ReleaseIdOf(*bytes)) {
      failure = {TFailureKind::ReadFailed, manifestPath, 0,
                 "the staged files belong to another release than the staged manifest"};
      return std::nullopt;
    }
    if (bytes->size() > maxManifestBytes) {
      failure = {TFailureKind::ReadFailed, manifestPath, 0, "larger than a manifest may be"};
      return std::nullopt;
    }
    // The bytes just read: the note was compared with them.
    const TIniFileSnapshot staged = TIniFileSnapshot::OfBytes(std::move(bytes).Value());
    if (!LooksLikeManifest(staged)) {
      failure = {TFailureKind::ReadFailed, manifestPath, 0, NoManifestError(manifestPath)};
      return std::nullopt;
    }
    if (TFailure bad = CheckManifestEntries(staged, manifestPath)) {
      failure = std::move(bad);
      return std::nullopt;
    }
    const TIniFileSnapshot installed(InstalledManifestPath(), maxManifestBytes);
    TStringList list;
    TClientUpdate::AnalyseNeedDownloadEntries(ReadManifestFileEntries(installed), ReadManifestFileEntries(staged),
                                              list);
    return list;
  } catch (const EFailure& e) {
    failure = e.Failure();
  } catch (const std::exception& e) {
    failure = {TFailureKind::ReadFailed, manifestPath, 0, e.what()};
  }
  return std::nullopt;
}

namespace {

constexpr const char* CheckedFilesHeader = "KivraChecked 1";

std::string CheckedFilesPath() { return StagingDir() + "/" + CheckedFilesFileName; }

// "<sha256> <device> <inode> <size> <mtime ns> <ctime ns> <path>", the path
// last: it may hold blanks.
std::string NoteLine(const std::string& path, const std::string& sha256, const platform::FileSignature& id) {
  return AsciiLower(Trim(sha256)) + " " + std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
         std::to_string(id.size) + " " + std::to_string(id.mtimeNs) + " " + std::to_string(id.ctimeNs) + " " + path;
}

// Calls `each`(path, sha256, identity) for every well-formed line of a note file.
template <typename Each>
void ForEachNote(std::string_view text, Each each) {
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      if (line != CheckedFilesHeader) return;
      first = false;
      continue;
    }
    std::string_view fields[6];
    bool whole = true;
    for (std::string_view& field : fields) {
      const std::size_t blank = line.find(' ');
      if (blank == std::string_view::npos) {
        whole = false;
        break;
      }
      field = line.substr(0, blank);
      line.remove_prefix(blank + 1);
    }
    if (!whole || line.empty() || !IsSha256Hex(fields[0])) continue;
    platform::FileSignature id;
    id.exists = true;
    const auto number = [](std::string_view text, auto& out) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc() && end == text.data() + text.size();
    };
    if (number(fields[1], id.device) && number(fields[2], id.inode) && number(fields[3], id.size) &&
        number(fields[4], id.mtimeNs) && number(fields[5], id.ctimeNs))
      each(line, fields[0], id);
  }
}

}  // namespace

void NoteCheckedFiles(const TStringList& paths, const std::vector<TVxFileCheck>& checks) {
  std::vector<std::size_t> hashed;
  for (std::size_t i = 0; i < paths.size() && i < checks.size(); ++i)
    if (!Trim(checks[i].Sha256).empty() && IsValidRelativePath(paths[i])) hashed.push_back(i);
  if (hashed.empty()) return;
  // The data first: a note must never outlive the bytes it vouches for.
  if (const platform::Status flushed = platform::SyncFileSystem(StagingDir()); !flushed) {
    DebugLog("无法记录已校验的文件：" + flushed.Message());
    return;
  }
  std::unordered_map<std::string, std::string> lines;
  if (const auto kept = platform::ReadFileBytes(CheckedFilesPath()))
    ForEachNote(*kept, [&](std::string_view path, std::string_view sha, const platform::FileSignature& id) {
      lines[std::string(path)] = NoteLine(std::string(path), std::string(sha), id);
    });
  for (const std::size_t i : hashed) {
    const std::string path = ToURLPath(paths[i]);
    const platform::FileSignature id = platform::SettledFileSignature(StagedFilePath(paths[i]));
    if (id.exists)
      lines[path] = NoteLine(path, checks[i].Sha256, id);
    else
      lines.erase(path);
  }
  std::string text = std::string(CheckedFilesHeader) + "\n";
  for (const auto& [path, line] : lines) text += line + "\n";
  if (const platform::Status written = platform::WriteFileAtomic(CheckedFilesPath(), text); !written)
    DebugLog("无法记录已校验的文件：" + written.Message());
}

TCheckedFiles TCheckedFiles::Load() {
  TCheckedFiles notes;
  if (const auto text = platform::ReadFileBytes(CheckedFilesPath()))
    ForEachNote(*text, [&](std::string_view path, std::string_view sha, const platform::FileSignature& id) {
      notes.FNotes[std::string(path)] = {std::string(sha), id};
    });
  return notes;
}

bool TCheckedFiles::Vouches(const std::string& relativePath, const TVxFileCheck& check) const {
  const std::string sha = AsciiLower(Trim(check.Sha256));
  if (sha.empty() || FNotes.empty()) return false;
  const auto note = FNotes.find(ToURLPath(relativePath));
  if (note == FNotes.end() || note->second.Sha256 != sha) return false;
  const std::string size = Trim(check.Size);
  if (!size.empty() && size != std::to_string(note->second.Identity.size)) return false;
  platform::FileSignature now = platform::SettledFileSignature(StagedFilePath(relativePath));
  now.exists = true;  // settled or not: only the fields count
  return now == note->second.Identity;
}

std::string ByteSizeText(uint64_t bytes, bool up) {
  struct TUnit {
    uint64_t size;
    const char* name;
  };
  constexpr TUnit units[] = {{1000000000ull, "GB"}, {1000000ull, "MB"}, {1000ull, "kB"}};
  for (const TUnit& u : units) {
    // Whole units from ten up; tenths below, so that small figures differ.
    if (bytes >= 10 * u.size) {
      const uint64_t n = up ? (bytes + u.size - 1) / u.size : bytes / u.size;
      return std::to_string(n) + " " + u.name;
    }
    if (bytes >= u.size) {
      const uint64_t tenth = u.size / 10;
      const uint64_t n = up ? (bytes + tenth - 1) / tenth : bytes / tenth;
      return std::to_string(n / 10) + "." + std::to_string(n % 10) + " " + u.name;
    }
  }
  return std::to_string(bytes) + " bytes";
}

TFailure CheckSpace(const std::string& dir, uint64_t needed) {
  if (needed == 0) return {};
  const auto space = platform::SpaceOf(dir);
  if (!space) {
    DebugLog("无法获取磁盘剩余空间：" + space.Error().Message());
    return {};
  }
  if (space->available >= needed) return {};
  return {TFailureKind::DiskFull, dir, platform::ErrorCodeOf(platform::ErrorClass::NoSpace),
          "needs " + ByteSizeText(needed, true) + " on " + space->mountPoint + ", " +
              ByteSizeText(space->available, false) + " free"};
}

namespace {

// An installed file that the install replaces is kept until the end; where
// no hard link can be made it is kept as a copy of its present size.
uint64_t BackupsWorstCase(const TStringList& paths) {
  uint64_t bytes = 0;
  for (const std::string& path : paths) {
    if (!IsValidRelativePath(path)) continue;
    const platform::FileSignature installed = platform::StatFile(InstalledFilePath(path));
    if (installed.exists) bytes += installed.size;
  }
  return bytes;
}

}  // namespace

TFailure CheckSpaceForDownload(const TStringList& paths, const std::vector<TVxFileCheck>& checks) {
  uint64_t bytes = BackupsWorstCase(paths);
  for (std::size_t i = 0; i < paths.size() && i < checks.size(); ++i) {
    const std::string size = Trim(checks[i].Size);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (ec == std::errc() && end == size.data() + size.size()) bytes += n;
  }
  return CheckSpace(StagingDir(), bytes);
}

TFailure CheckSpaceForInstall(const TStringList& paths) {
  uint64_t bytes = BackupsWorstCase(paths);
  for (const std::string& path : paths) {
    if (!IsValidRelativePath(path)) continue;
    const platform::FileSignature staged = platform::StatFile(StagedFilePath(path));
    if (staged.exists) bytes += staged.size;
  }
  return CheckSpace(platform::ApplicationDir(), bytes);
}

bool GetNeedUpdate() { return TIniFile(OptionsFilePath()).ReadBool(KivraSection, "NeedUpdate", false); }
void SetNeedUpdate(bool value) { TIniFile(OptionsFilePath()).WriteBool(KivraSection, "NeedUpdate", value); }
std::string GetNoWarningVersion() {
  return TIniFile(OptionsFilePath()).ReadString(KivraSection, "NoWarningVersion", "");
}
void SetNoWarningVersion(const std::string& value) {
  TIniFile(OptionsFilePath()).WriteString(KivraSection, "NoWarningVersion", value);
}

std::size_t GetMaxManifestBytes() {
  try {
    const int32_t v = TIniFile(OptionsFilePath())
                          .ReadInteger(KivraSection, "MaxManifestBytes", static_cast<int32_t>(DefaultMaxManifestBytes));
    return std::max(static_cast<std::size_t>(std::max(v, 0)), MinManifestBytes);
  } catch (const EIniFileException&) {
    return static_cast<std::size_t>(DefaultMaxManifestBytes);
  }
}
