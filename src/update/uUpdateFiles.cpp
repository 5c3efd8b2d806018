#include "update/uUpdateFiles.h"

#include <algorithm>
#include <string_view>

#include "base/Encoding.h"
#include "base/Failure.h"
#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Platform.h"
#include "update/uLib.h"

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
  for (const auto& entry : *entries) {
    const std::string full = dir + "/" + entry.name;
    if (entry.name == ResumeDirName && entry.isDirectory) {
      // An empty one holds nothing to continue.
      (void)platform::RemoveEmptyDirectory(full);
    } else if (entry.isDirectory) {
      DeleteDirectory(full);
    } else {
      (void)platform::RemoveFile(full);
    }
  }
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

std::size_t TFileEntryItems::Split(std::string_view entry) {
  TItemReader reader(entry, '|');
  std::size_t n = 0;
  for (; n < FItems.size() && reader.Next(FItems[n], FBuffers[n]); ++n) {}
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
  // Every reserved name ends in ".ini", ".tmp" or ".sig": most paths are
  // decided here.
  const std::string_view tail =
      std::string_view(relativePath).substr(relativePath.size() - std::min<std::size_t>(4, relativePath.size()));
  if (!SameText(tail, ".ini") && !SameText(tail, ".tmp") && !SameText(tail, ".sig")) return false;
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
  return false;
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
  if (const platform::Status written = platform::WriteFileAtomic(fileName, text); !written) {
    TFailure failure = FailureFromErrno(written.Error().Code(), fileName);
    failure.Detail = std::string(written.Error().Reason());
    throw EFailure(std::move(failure), written.Message());
  }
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
