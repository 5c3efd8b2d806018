// The publisher's side of an update: the release manifest "KivraUpdate.ini"
// written from a release directory and the previous release's manifest, the
// publisher's signing keys and the manifest's detached signature.
//
// A manifest written here reads back through the updater's readers exactly:
// every path, version, digest and size of [Files] through ReadManifestFiles,
// the other values through TIniFile and, for [Description], SplitItems.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/Sha256.h"
#include "base/Signing.h"
#include "base/SysUtils.h"
#include "update/uManifestCheck.h"  // IsReleaseVersion

// A publishing step that cannot go on; the message names the file or the
// value at fault. Nothing has been written when a publish run throws it.
class EPublishError : public Exception {
 public:
  using Exception::Exception;
};

// Receives what a run tells the publisher besides its result (files left
// out, a stale signature removed), one line each.
using TPublishNote = std::function<void(const std::string& line)>;

struct TPublishOptions {
  std::string ReleaseDir;
  std::string Version;           // [Version] Ver: dotted decimal numbers
  std::string PreviousManifest;  // "": the first release
  std::string OutFile;           // "": <ReleaseDir>/KivraUpdate.ini
  // The release notes, one line each. Never carried over: notes describe one
  // release, and a later release without notes of its own has none.
  std::optional<TStringList> Description;
  // [Run], [UpdateMode] and [RemoteServer]: a value not given is carried over
  // from the previous manifest when it has the key; an empty one leaves the
  // key out.
  std::optional<std::string> BeforeUpdate, AfterUpdate, UpdateMode, RemoteURLPath, RemoteIPPath;
  std::string SignKeyFile;  // "": not signed
  unsigned Threads = 0;     // files hashed at once; 0: one per processor
};

struct TPublishResult {
  std::string ManifestPath;
  std::string SignaturePath;  // "" when not signed
  std::size_t Added = 0;      // files the previous manifest lacks
  std::size_t Changed = 0;    // files whose version was raised
  std::size_t Unchanged = 0;  // files that keep their version
  // The remote URLs taken over from the previous manifest, as
  // {"RemoteURLPath" or "RemoteIPPath", the URL}, in that order.
  std::vector<std::pair<std::string, std::string>> CarriedRemoteURLs;
};

// Writes the manifest (atomically, UTF-8 without a byte-order mark, CR LF
// line ends) and, with a key, its signature; a signature left beside the
// manifest by an earlier run is removed when the run signs none. Throws
// EPublishError before writing anything when the release, the previous
// manifest (a version in it that is no dotted numbers included), a value or
// the key is at fault.
TPublishResult PublishRelease(const TPublishOptions& options, const TPublishNote& note);

// The version of a file whose content changed since a release that listed it
// with `fileVersion`: the release version when that is greater, else
// `fileVersion` with its last number raised by one. Throws EConvertError or
// EListError when the two cannot be compared, and EPublishError when the last
// number cannot be raised.
[[nodiscard]] std::string RaiseFileVersion(const std::string& fileVersion, const std::string& releaseVersion);

// One item as the item-list rule reads it back: quoted, with inner quotes
// doubled, when it is empty or holds a blank, a double quote or `separator`.
[[nodiscard]] std::string QuoteItem(std::string_view item, char separator);
// A profile-file value that reads back as `value`: wrapped in one more pair
// of double quotes when a read would otherwise take quotes or blanks off its
// ends. Throws EPublishError naming `what` when the value holds CR or LF or is
// longer than a read returns.
[[nodiscard]] std::string ProfileValue(std::string_view value, const std::string& what);

// Writes "<name>.key" (the secret key, base64, mode 0600) and "<name>.pub"
// (the public key, base64). Refuses, writing nothing, when either exists.
TSigningKeyPair GenerateKeyFiles(const std::string& name);
// Signs the file's exact bytes with the secret key in `keyFile` and writes
// "<manifest>.sig": the base64 signature and a line end. Returns its path.
// A manifest with a version that is no dotted numbers (CheckManifestVersions)
// is refused, naming the value and its line, and nothing is written.
std::string SignManifestFile(const std::string& manifest, const std::string& keyFile);

// The command line of kivra-publish (arguments after the program name):
// 0 done, 1 failed (the error on `err`), 2 wrong arguments (with the usage).
int PublishCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
