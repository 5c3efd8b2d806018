// Checks of a manifest's content before anything is decided from it.
//
// Versions are compared number by number (CompareVersion), and a comparison
// stops at the first number that differs: "1.8.0.O" compares as newer than
// "1.7.0.0" and is taken, and every later comparison with it fails, so an
// installation that took it could never update again. A manifest is
// therefore refused as a whole when one of its versions is no dotted numbers.
#pragma once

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

// The same for the manifest file as it is on disk now, named by its path.
// Throws EIniFileException when the file is larger than a manifest may be.
[[nodiscard]] TFailure CheckManifestVersions(const std::string& fileName);
