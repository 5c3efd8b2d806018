#include "update/uUpdateFiles.h"

#include "base/Encoding.h"
#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Platform.h"

namespace {

constexpr const char* KivraSection = "Kivra";

}  // namespace

std::string StagingDir() { return platform::ApplicationDir() + StagingDirName; }
std::string InstalledManifestPath() { return platform::ApplicationDir() + ManifestFileName; }
std::string StagedManifestPath() { return StagingDir() + "/" + ManifestFileName; }
std::string NeedUpdateListPath() { return StagingDir() + "/" + NeedUpdateListFileName; }
std::string OptionsFilePath() { return platform::ApplicationDir() + OptionsFileName; }
std::string InstalledFilePath(const std::string& relativePath) {
  return platform::ApplicationDir() + ToURLPath(relativePath);
}
std::string StagedFilePath(const std::string& relativePath) { return StagingDir() + "/" + ToURLPath(relativePath); }

TStringList ReadManifestFileEntries(const TIniFile& manifest) {
  // One read of the whole section: n lookups of single keys would each
  // revisit the file.
  TStringList lines = manifest.ReadSectionValues("Files");
  const std::size_t n = lines.size();
  TStringList entries(n);
  std::vector<bool> taken(n, false);
  for (std::string& line : lines) {
    // Only names of the form "F<number>" (either letter case) with 1 <= number <= n
    // are read; the first of duplicate names wins, as a read by name does.
    const std::size_t eq = line.find('=');
    if (eq < 2 || (line[0] != 'F' && line[0] != 'f') || line[1] == '0') continue;
    std::size_t number = 0;
    std::size_t i = 1;
    for (; i < eq && line[i] >= '0' && line[i] <= '9' && number <= n; ++i) number = number * 10 + (line[i] - '0');
    if (i != eq || number < 1 || number > n || taken[number - 1]) continue;
    taken[number - 1] = true;
    entries[number - 1] = line.substr(eq + 1);
  }
  return entries;
}

std::optional<TFileEntry> ParseFileEntry(const std::string& entry) {
  TStringList items = SplitItems(entry, '|');
  if (items.size() < 2 || !IsValidRelativePath(items[0])) return std::nullopt;
  return TFileEntry{std::move(items[0]), std::move(items[1])};
}

std::vector<TFileEntry> ReadManifestFiles(const TIniFile& manifest) {
  std::vector<TFileEntry> files;
  for (const std::string& entry : ReadManifestFileEntries(manifest))
    if (auto e = ParseFileEntry(entry)) files.push_back(std::move(*e));
  return files;
}

void SaveNeedUpdateList(const std::string& fileName, const TStringList& lines) {
  if (const platform::Status written = platform::WriteFileAtomic(fileName, StringsText(lines)); !written)
    throw Exception(written.Message());
}

std::optional<TStringList> LoadNeedUpdateList(const std::string& fileName) {
  platform::Result<std::string> bytes = platform::ReadFileBytes(fileName);
  if (!bytes) return std::nullopt;
  std::string text;
  const std::string_view b = *bytes;
  if (b.starts_with("\xEF\xBB\xBF"))
    text = b.substr(3);
  else if (b.starts_with("\xFF\xFE"))
    text = Utf16ToUtf8(b.substr(2));
  else if (b.starts_with("\xFE\xFF"))
    text = Utf16ToUtf8(b.substr(2), true);
  else
    text = std::move(bytes).Value();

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
