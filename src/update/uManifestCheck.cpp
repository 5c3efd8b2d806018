#include "update/uManifestCheck.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "update/uUpdateFiles.h"

namespace {

constexpr const char* DottedNumbers = "dotted decimal numbers such as 1.2.0.0";

// A value as a read returns it, with the line it stands on.
std::string OnLine(std::string_view key, std::string_view value, std::size_t line) {
  return std::string(key) + "=" + std::string(value) + " on line " + std::to_string(line);
}

TFailure BadVersion(const std::string& name, std::string detail) {
  return {TFailureKind::BadVersion, name, 0, std::move(detail)};
}

// How a failure names entry `i` (from 0) of [Files]: its key, value and line.
std::string EntryAt(std::size_t i, std::string_view entry, std::size_t line) {
  return "[Files] " + OnLine("F" + std::to_string(i + 1), entry, line);
}

// Calls judge(i, entry, path, version) for each [Files] entry that the
// updater reads (F1 .. Fn with at least two items and a valid path); the
// first failure it returns ends the walk and is the result.
template <class TJudge>
TFailure FirstEntryFailure(const TIniFileSnapshot& manifest, TJudge judge) {
  const std::vector<std::string_view> entries = ReadManifestFileEntries(manifest);
  TFileEntryItems items;
  std::string path;  // reused: IsValidRelativePath takes a string
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (items.Split(entries[i]) < 2) continue;
    path.assign(items[0]);
    if (!IsValidRelativePath(path)) continue;
    if (TFailure failure = judge(i, entries[i], path, items[1])) return failure;
  }
  return {};
}

}  // namespace

bool IsReleaseVersion(std::string_view version) {
  if (version.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(version.find('.', start), version.size());
    const std::string_view number = version.substr(start, end - start);
    int32_t value = 0;
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !TryParseInt32(number, THexPrefixes::COnly, value))
      return false;
    if (end == version.size()) return true;
    start = end + 1;
  }
}

TFailure CheckVersionValue(const std::string& name, std::string_view key, std::string_view value, std::size_t line) {
  if (IsReleaseVersion(Trim(value))) return {};
  return BadVersion(name, "[Version] " + OnLine(key, value, line) + " is not " + DottedNumbers);
}

TFailure CheckEntryVersion(const std::string& name, std::size_t index, std::string_view entry, std::size_t line,
                           const std::string& path, std::string_view version) {
  if (IsReleaseVersion(Trim(version))) return {};
  return BadVersion(name, EntryAt(index, entry, line) + ": the version \"" + std::string(version) + "\" of " + path +
                              " is not " + DottedNumbers);
}

TFailure CheckEntryReserved(const std::string& name, std::size_t index, std::string_view entry, std::size_t line,
                            const std::string& path) {
  if (!IsReservedReleasePath(path)) return {};
  return {TFailureKind::BadEntry, name, 0,
          EntryAt(index, entry, line) + ": " + path + " is a name reserved for the updater's own files"};
}

TFailure CheckManifestVersions(const TIniFileSnapshot& manifest, const std::string& name) {
  // The first key of the name is the one every read takes.
  std::optional<std::pair<std::string_view, std::string_view>> ver;
  manifest.ForEachValue("Version", [&ver](std::string_view key, std::string_view value) {
    if (!ver && SameText(key, "Ver")) ver.emplace(key, value);
  });
  if (ver)
    if (TFailure bad = CheckVersionValue(name, ver->first, ver->second, manifest.LineOf(ver->second))) return bad;
  return FirstEntryFailure(
      manifest,
      [&](std::size_t i, std::string_view entry, const std::string& path, std::string_view version) -> TFailure {
        // The line is looked up only for a failure: finding it scans the text.
        if (IsReleaseVersion(Trim(version))) return {};
        return CheckEntryVersion(name, i, entry, manifest.LineOf(entry), path, version);
      });
}

TFailure CheckManifestEntries(const TIniFileSnapshot& manifest, const std::string& name) {
  return FirstEntryFailure(
      manifest, [&](std::size_t i, std::string_view entry, const std::string& path, std::string_view) -> TFailure {
        if (!IsReservedReleasePath(path)) return {};
        return CheckEntryReserved(name, i, entry, manifest.LineOf(entry), path);
      });
}

TFailure CheckManifestVersions(const std::string& fileName) {
  return CheckManifestVersions(TIniFileSnapshot(fileName), fileName);
}
