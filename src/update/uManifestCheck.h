// Checks of a manifest's content before anything is decided from it.
//
// Versions are compared number by number (CompareVersion), and a comparison
// stops at the first number that differs: "1.8.0.O" compares as newer than
// "1.7.0.0" and is taken, and every later comparison with it fails, so an
// installation that took it could never update again. A manifest is
// therefore refused as a whole when one of its versions is no dotted numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Failure.h"

class TIniFileSnapshot;

// True when `version` is one or more decimal numbers (each fitting a signed
// 32-bit integer) separated by dots, nothing else: no blanks, signs or hex.
[[nodiscard]] bool IsReleaseVersion(std::string_view version);

// Checks [Version] Ver (when present) and the version item of every [Files]
// entry that the updater reads (F1 .. Fn with at least two items and a valid
// path); blanks around a version are allowed, as comparisons skip them.
// Returns None, or for the first version at fault a failure of kind
// BadVersion whose Subject is `name` (the manifest as the caller knows it: a
// URL or a file) and whose Detail names the key, its value and its line.
[[nodiscard]] TFailure CheckManifestVersions(const TIniFileSnapshot& manifest, const std::string& name);
// A release that can never install: the first [Files] entry that the updater
// reads (F1 .. Fn with at least two items and a valid path) and whose path
// is reserved (IsReservedReleasePath: the staging directory's own files and
// anything under it, the user's settings). Returns None, or a failure of
// kind BadEntry whose Subject is `name` and whose Detail names the key, its
// value and its line.
[[nodiscard]] TFailure CheckManifestEntries(const TIniFileSnapshot& manifest, const std::string& name);

// The judgements of the two checks one value at a time, for a reader that
// walks a manifest itself (a streaming read): None, or the failure the check
// would give for that value. `key`, `value` and `line`: [Version]'s key as
// spelled, its value as read and its line; `index` (from 0), `entry` and
// `line`: the [Files] entry F<index+1> as read and its line, with `path` and
// `version` its first two items (a valid path).
[[nodiscard]] TFailure CheckVersionValue(const std::string& name, std::string_view key, std::string_view value,
                                         std::size_t line);
[[nodiscard]] TFailure CheckEntryVersion(const std::string& name, std::size_t index, std::string_view entry,
                                         std::size_t line, const std::string& path, std::string_view version);
[[nodiscard]] TFailure CheckEntryReserved(const std::string& name, std::size_t index, std::string_view entry,
                                          std::size_t line, const std::string& path);

// The same for the manifest file as it is on disk now, named by its path.
// Throws EIniFileException when the file is larger than a manifest may be.
[[nodiscard]] TFailure CheckManifestVersions(const std::string& fileName);
