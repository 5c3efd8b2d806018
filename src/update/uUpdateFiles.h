// The data files of an update: the manifest "KivraUpdate.ini" (installed in
// the application directory, staged in "~Update"), the download list
// "Kivranuf.tmp" in the staging directory, and section [Kivra] of Options.ini.
//
// Relative paths of manifests and of the download list use '\' between
// directory levels; on disk and in URLs that is a '/'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Classes.h"
#include "base/Failure.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Files.h"

class TIniFile;
class TIniFileSnapshot;

inline constexpr const char* ManifestFileName = "KivraUpdate.ini";
inline constexpr const char* StagingDirName = "~Update";
inline constexpr const char* NeedUpdateListFileName = "Kivranuf.tmp";
inline constexpr const char* OptionsFileName = "Options.ini";
// The detached signature of a manifest, fetched and staged beside it.
inline constexpr const char* ManifestSignatureFileName = "KivraUpdate.ini.sig";
// The publisher's list of trusted manifest keys in the application directory
// (one base64 Ed25519 public key per line, '#' comments), written by the
// publisher's package alone.
inline constexpr const char* TrustedKeysFileName = "KivraUpdate.keys";

// The sub-directory of the staging directory where release downloads keep
// what arrived of a file whose transfer broke off, so that the next run
// (usually the next process) fetches only the rest.
inline constexpr const char* ResumeDirName = "~Resume";

// The staging directory's note of the release its content belongs to: the
// SHA-256 (hex) of the manifest whose files, download list and resume data
// are staged. It outlives the staged manifest while resume data is kept.
inline constexpr const char* StagedReleaseFileName = "~Release";

// <application dir>~Update, without a trailing delimiter.
[[nodiscard]] std::string StagingDir();
// Removes the staging directory. Unless `withResumeData`, the resume
// directory stays (and so the staging directory) while it holds anything.
void RemoveStagingDir(bool withResumeData);
// Removes the resume directory: nothing of an earlier release is continued.
void RemoveResumeData();
// <application dir>KivraUpdate.ini
[[nodiscard]] std::string InstalledManifestPath();
// <application dir>~Update/KivraUpdate.ini
[[nodiscard]] std::string StagedManifestPath();
// <application dir>~Update/Kivranuf.tmp
[[nodiscard]] std::string NeedUpdateListPath();
// <application dir>Options.ini
[[nodiscard]] std::string OptionsFilePath();
// Where a manifest's relative path lives in the installation and in the
// staging directory ('\' turned into '/'). The path must be valid
// (IsValidRelativePath); these do not check it.
[[nodiscard]] std::string InstalledFilePath(const std::string& relativePath);
[[nodiscard]] std::string StagedFilePath(const std::string& relativePath);

// The raw file entries of a manifest: with n the number of keys in [Files]
// (whatever their names, duplicates counted), the values of "F1" .. "Fn" in
// this order, a missing key giving an empty entry. Keys of other names count
// towards n but are not read; a key numbered above n is never read.
// One pass over the section, whatever its size. The entries view the
// snapshot's text: nothing is copied.
[[nodiscard]] std::vector<std::string_view> ReadManifestFileEntries(const TIniFileSnapshot& manifest);
// The same, copied, for the manifest file as it is on disk now, read within
// the object's limit (TIniFile::MaxBytes).
[[nodiscard]] TStringList ReadManifestFileEntries(const TIniFile& manifest);

// One pass over a manifest on disk that holds no more of it than a line: for
// the decision over manifests of a million entries. Besides the entries it
// gives the sections that make a manifest and the values the decision reads,
// each as a read by name gives it (first section and first key of the name).
struct TManifestScan {
  bool HasVersion = false, HasFiles = false;
  // [Version] Ver: the key as spelled, the value as read, its line.
  std::optional<std::string> Ver;
  std::string VerKey;
  std::size_t VerLine = 0;
  // True once Ver can change no more: it was found, or the first [Version]
  // section is over.
  bool VerFinal = false;
  std::optional<std::string> BeforeUpdate, AfterUpdate, Description;  // [Run] and [Description] Str
  std::size_t FileKeys = 0;                                           // keys in [Files] so far, whatever their names
};
// Called for each entry that ReadManifestFileEntries would give, in its order
// (F1, F2, ...), except the missing ones: `index` from 0, the entry as read,
// its line, and what the pass has met so far. The entry's view lives until
// the call returns.
using TManifestEntrySink =
    std::function<void(std::size_t index, std::string_view entry, std::size_t line, const TManifestScan& soFar)>;
// Reads `fileName` within `maxBytes` (ReadProfileLines: a missing file gives
// nothing, a larger one throws EIniFileException). Entries in file order are
// handed on at once; an entry whose key comes early (F5 before F4) is held
// until its turn, and those numbered above the final key count are dropped.
// With `versionOnly` the pass stops as soon as Ver is final.
TManifestScan ScanManifest(const std::string& fileName, std::size_t maxBytes, const TManifestEntrySink& onEntry,
                           bool versionOnly = false);

struct TFileEntry {
  std::string Path;     // relative path as the manifest writes it
  std::string Version;  // the file's version text
  // The third and fourth items as written ("" when missing): the SHA-256
  // and size of the file's content that a download and an install check.
  TVxFileCheck Check;
};
// Splits one entry by the item-list rule at '|'. Fails (nullopt) with fewer
// than two items or a relative path that is not valid; items past the fourth
// are ignored.
[[nodiscard]] std::optional<TFileEntry> ParseFileEntry(std::string_view entry);

// The first four items of a file entry (the item-list rule at '|') as views,
// for reading entry after entry without a copy of each: an item views the
// entry, or for a quoted item holding a doubled quote, a buffer of its own
// that the next Split reuses.
class TFileEntryItems {
 public:
  // Splits `entry` into its first `upTo` (at most four) items; the number
  // of items, counted up to `upTo`. Items past `upTo` read "".
  std::size_t Split(std::string_view entry, std::size_t upTo = 4);
  // Item i (0..3) of the last split; "" past its last item. Valid while the
  // entry lives and until the next Split.
  [[nodiscard]] std::string_view operator[](std::size_t i) const { return FItems[i]; }
  // True when item i lives in this object's buffer rather than in the entry.
  [[nodiscard]] bool Unquoted(std::size_t i) const { return FItems[i].data() == FBuffers[i].data(); }

 private:
  std::array<std::string_view, 4> FItems;
  std::array<std::string, 4> FBuffers;
};
// True when a release's relative path names a file that is no release file:
// the staging directory's own files (the manifest, its signature, the
// download list), which a download of that name would overwrite after the
// decision, anything under the staging directory "~Update\", and the user's
// settings (Options.ini, Apps.ini). Letter case of A..Z, '\' or '/', empty
// and "." segments are ignored in the comparison. The path must be valid.
[[nodiscard]] bool IsReservedReleasePath(const std::string& relativePath);

// ReadManifestFileEntries, keeping only the entries that parse.
[[nodiscard]] std::vector<TFileEntry> ReadManifestFiles(const TIniFile& manifest);

// A manifest as fetched: true when it has a [Version] or a [Files] section.
// Anything else (a captive portal's page, junk served with status 200) would
// read as version "1.0.0.0" without files.
[[nodiscard]] bool LooksLikeManifest(const TIniFile& manifest);
[[nodiscard]] bool LooksLikeManifest(const TIniFileSnapshot& manifest);
// Why a file `name` that LooksLikeManifest refuses is no manifest.
[[nodiscard]] std::string NoManifestError(const std::string& name);

// Writes the download list: every line followed by CR LF, no byte-order
// mark, replacing the file atomically. Throws EFailure naming the file
// (its kind from the errno of the write) when it cannot be written.
void SaveNeedUpdateList(const std::string& fileName, const TStringList& lines);
// The same with the list's text given, as StringsText makes it.
void SaveNeedUpdateListText(const std::string& fileName, const std::string& text);
// Reads a download list: a UTF-8 byte-order mark is skipped, a UTF-16 one
// (LE or BE) decoded; any other file is UTF-8 text. Lines end at CR LF, LF or
// CR; a last line without a line end counts. nullopt when the file cannot be
// read.
[[nodiscard]] std::optional<TStringList> LoadNeedUpdateList(const std::string& fileName);

// ---- the staged release is one thing ----------------------------------------
//
// Staged files, Kivranuf.tmp, resume data and the staged manifest always
// belong to one release. A check that meets a manifest of another release
// starts the staging over before that manifest replaces the staged one, and
// the install derives its list from the staged manifest only when the note
// says the staging belongs to it.

// The id of a manifest's exact bytes (SHA-256, hex).
[[nodiscard]] std::string ReleaseIdOf(std::string_view manifestBytes);
// The note's content; "" when there is none or it cannot be read.
[[nodiscard]] std::string StagedReleaseId();
// Makes the staging directory belong to the release `releaseId`, for a
// manifest about to replace the staged one. Nothing changes when the note
// names that release already, or when there is no note but the staged
// manifest has exactly those bytes (then the note is written). Otherwise the
// staging starts over, in an order that no crash can turn into a mix:
// [Kivra] NeedUpdate is cleared first (when set: nothing complete waits any
// more), then Kivranuf.tmp, the resume data and every other staged file go,
// and last the note names the new release. Kept: the staged manifest and
// its signature (the caller replaces them next), temporary files beside the
// manifest, and other names beginning with "~" (the install's own), unless
// the staged manifest's entries use that name. Returns true when it started
// over. Throws EFailure naming what could not be written or removed.
bool PrepareStagingFor(const std::string& releaseId);

// The list of files the install copies, derived from the staged manifest
// (with the installed one, as the decision did: the staged entries that are
// new or whose version rose), in the staged manifest's order; the manifest
// itself is not in it. nullopt with `failure` set when the staged release is
// not one that may be installed: ReadFailed naming the staged manifest when
// it cannot be read, is no manifest, or the staging directory's note names
// another release (its staged files are not this one's; without a note, as
// staged by an earlier version, the list is derived all the same); BadEntry
// when it lists a reserved name.
[[nodiscard]] std::optional<TStringList> StagedInstallList(TFailure& failure);

// ---- what was checked as it arrived --------------------------------------
//
// A staged file is checked against its entry's SHA-256 while it downloads.
// So that the install need not read it all again, the check leaves a note
// in the staging directory: per file, the digest it matched and the file's
// identity on disk (device, inode, size, modification and change times, in
// ns). A program can set a file's modification time but not its change
// time (ctime), which every write, rename, link or change of mode moves: a
// staged file whose identity still equals its note holds the bytes that
// were checked. A file is noted only once the clock has moved past its
// ctime (platform::SettledFileSignature), and only after its data is
// flushed, so neither a change in the same clock tick nor a power cut that
// loses the data but keeps the sizes and times can leave a note that lies.
// A file without a note, or whose identity differs, is hashed again.
inline constexpr const char* CheckedFilesFileName = "~Checked";

// Notes the staged files of `paths` whose checks (same positions) give a
// SHA-256: the download of each has matched it. Flushes the staging
// directory's file system first, then replaces the note file (keeping the
// notes of other paths) durably. Best effort: a note that cannot be written
// only costs the install a hash.
void NoteCheckedFiles(const TStringList& paths, const std::vector<TVxFileCheck>& checks);

// The notes as the install reads them.
class TCheckedFiles {
 public:
  // Reads the note file of the staging directory; none when missing.
  static TCheckedFiles Load();
  // True when the staged file of `relativePath` is known to hold what
  // `check` describes: its note names the same SHA-256 (and size, where the
  // check gives one) and its identity on disk is unchanged since.
  [[nodiscard]] bool Vouches(const std::string& relativePath, const TVxFileCheck& check) const;

 private:
  struct TNote {
    std::string Sha256;  // lower case
    platform::FileSignature Identity;
  };
  std::unordered_map<std::string, TNote> FNotes;  // by path with '/'
};

// Room on the file system of the staging directory (the application
// directory's: the staging directory lies inside it).
//
// Before a download: the release's bytes (the sizes that the entries of
// `paths` give in `checks`, same positions; an entry without a size counts
// nothing) plus the backups' worst case (each installed file of those paths
// that the install would keep as a copy, at its present size).
[[nodiscard]] TFailure CheckSpaceForDownload(const TStringList& paths, const std::vector<TVxFileCheck>& checks);
// Before an install of `paths` (staged, checked): the bytes the install
// writes into the installation (each staged file at its size) plus the same
// backups' worst case.
[[nodiscard]] TFailure CheckSpaceForInstall(const TStringList& paths);
// None when `needed` bytes fit on the file system of `dir`; otherwise
// DiskFull with Subject `dir`, Code ENOSPC and Detail the figures ("needs 212
// MB on /opt, 80 MB free"). A file system that cannot be examined is taken
// to have room: the writes themselves still fail as they would.
[[nodiscard]] TFailure CheckSpace(const std::string& dir, uint64_t needed);
// A byte count for people: "512 bytes", "340 kB", "212 MB", "3.4 GB"
// (powers of 1000; rounded up when `up`, else down).
[[nodiscard]] std::string ByteSizeText(uint64_t bytes, bool up);

// [Kivra] of Options.ini. Each call opens the file anew. The setters throw
// EIniFileException naming the file when it cannot be written.
[[nodiscard]] bool GetNeedUpdate();               // default false; any non-zero number is true
void SetNeedUpdate(bool value);                   // "1" / "0"
[[nodiscard]] std::string GetNoWarningVersion();  // "" when missing
void SetNoWarningVersion(const std::string& value);
// [Kivra] MaxManifestBytes: the largest manifest, in bytes, that a check
// fetches and that any reader of a manifest (installed or staged) reads;
// DefaultMaxManifestBytes when missing or no number. A value below
// MinManifestBytes is taken as MinManifestBytes (a manifest of a few files
// must still pass); the most is what an integer setting holds (2 GiB - 1).
// Set by hand in the file. Never throws: an Options.ini that cannot be read
// gives the default (its failure is the start-up's to report).
[[nodiscard]] std::size_t GetMaxManifestBytes();
inline constexpr std::size_t MinManifestBytes = 64 * 1024;
