// Profile (INI) files with the semantics other programs and publishers rely
// on: case-insensitive trimmed names, split at the first '=', ';' comments,
// one pair of surrounding quotes removed on read, values cut at 2047
// characters, first duplicate wins, CR LF lines, UTF-16LE files kept UTF-16LE.
//
// The file is parsed once and parsed again only when it changed on disk.
// Every write reaches the disk at once by replacing the file atomically; a
// failed write throws EIniFileException naming the file. A write that
// changes the file reads, changes and replaces it under an advisory lock on
// ".<name>.lock" beside it, so writers in several processes (the updater and
// the host application share Options.ini) never lose each other's changes;
// reads take no lock. Reading never
// creates or changes a file. A file larger than its limit (MaxFileBytes
// unless the object is made with another) is never used in part: every read
// and write of it throws EIniFileException naming the file.
// A file that exists but cannot be read reads as the defaults, as a missing
// one does; ReadFailure() tells the two apart, and a write to it throws.
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/Failure.h"

// A profile file could not be used; the message names the file, and so does
// the failure's subject. Kinds: ReadFailed (past the file's limit, or
// the file exists but cannot be read, so it is not rewritten),
// NoPermission / DiskFull / WriteFailed (the write itself failed, with the
// OS's error number), WriteFailed without a code for a value or name that
// cannot be stored.
class EIniFileException : public EFailure {
 public:
  EIniFileException(TFailure failure, const std::string& message) : EFailure(std::move(failure), message) {}
};

class TIniFile {
 public:
  // `maxBytes`: the largest file this object reads. Settings files keep the
  // default; a manifest, which lists every file of a release, is read with
  // the limit its reader sets.
  explicit TIniFile(std::string fileName, std::size_t maxBytes = MaxFileBytes);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  // Longest value returned by a read; longer values are cut.
  static constexpr std::size_t MaxValueLength = 2047;
  // Largest file that is read unless the object is made with another limit
  // (64 MiB).
  static constexpr std::size_t MaxFileBytes = 64u * 1024u * 1024u;

  const std::string& FileName() const { return FFileName; }
  [[nodiscard]] std::size_t MaxBytes() const { return FMaxBytes; }

  // Missing file, section or key, or a line without '=': the default, read
  // as a value is: trailing spaces removed (only spaces: tabs stay), then one
  // pair of surrounding quotes, then cut at MaxValueLength. A present but
  // empty value reads as "".
  [[nodiscard]] std::string ReadString(const std::string& section, const std::string& ident,
                                       const std::string& def) const;
  // Optional sign, then decimal digits or hex after "0x"; anything else
  // (empty included) gives the default.
  [[nodiscard]] int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t def) const;
  // Any non-zero integer reads as true.
  [[nodiscard]] bool ReadBool(const std::string& section, const std::string& ident, bool def) const;

  // Writing an unchanged value leaves the file untouched. A value or name
  // holding CR or LF is refused with EIniFileException, and so is a key name
  // that would not read back: one beginning with ';' (a comment) or '[' (a
  // header) or holding '='.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  void WriteBool(const std::string& section, const std::string& ident, bool value);  // "1" / "0"

  // Every section header's name in file order (duplicates listed), except
  // empty ones ("[]"). The section "" is the keys before the first header
  // only: it is never listed, and keys under an empty header are read under
  // no name.
  [[nodiscard]] TStringList ReadSections() const;
  // Key names of the (first) section, in file order, duplicates included.
  [[nodiscard]] TStringList ReadSection(const std::string& section) const;
  // "key=value" lines of the (first) section with values as read.
  [[nodiscard]] TStringList ReadSectionValues(const std::string& section) const;
  // A section exists when its header is in the file (with or without keys);
  // the section "" when keys come before the first header.
  [[nodiscard]] bool SectionExists(const std::string& section) const;
  [[nodiscard]] bool ValueExists(const std::string& section, const std::string& ident) const;

  // Why the file cannot be used, read afresh: None when it was read or does
  // not exist; ReadFailed past MaxBytes(), or (with the OS's error number)
  // when it exists but cannot be read, such as a directory in its place.
  // Never throws.
  [[nodiscard]] TFailure ReadFailure() const;

  // Removes every section of that name, not only the first (the section ""
  // being the keys before the first header): a caller that
  // erases a section and appends a new one (a language file rebuilt for a
  // form) must not leave an older duplicate that reads would find first.
  void EraseSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& ident);

 private:
  struct Data;
  const Data& Load() const;  // parses again when the file changed on disk
  // Replaces the file atomically with `content` (UTF-8, encoded as the file
  // was) and keeps the result as the parsed state; throws EIniFileException.
  void Save(const std::string& content);
  // Applies `edit` (the new content, or nullopt for no change) to the file as
  // it is on disk, under the writers' lock when it changes anything.
  void Modify(const std::function<std::optional<std::string>(const Data&)>& edit);
  [[nodiscard]] std::string LockFileName() const;

  std::string FFileName;
  std::size_t FMaxBytes;
  mutable std::unique_ptr<Data> FData;
};

// The text to write so that a read gives `value` back exactly: `value`
// itself, or `value` inside one more pair of double quotes when a read would
// change it (blanks or tabs at either end, a matching pair of quotes around
// it). Values longer than MaxValueLength are still cut when read.
[[nodiscard]] std::string QuotedForProfile(const std::string& value);

// A profile file read once, for reading only: the reading rules of TIniFile
// over the text it holds, with names and values handed out as views into
// that text. It builds no index of keys, so a file of a million keys costs
// little more than its text: for large files read once, such as manifests.
// A read by key name scans its section.
//
// Opening throws EIniFileException naming the file when it is larger than
// `maxBytes`; a missing file, or one that cannot be read, reads as empty. The
// memory it holds is the file's text, so at most `maxBytes` and a little.
// Later changes to the file are not seen.
class TIniFileSnapshot {
 public:
  explicit TIniFileSnapshot(const std::string& fileName, std::size_t maxBytes = TIniFile::MaxFileBytes);
  // A snapshot of a file's bytes that the caller has read already, so that
  // a large file it needs as bytes too is read once.
  [[nodiscard]] static TIniFileSnapshot OfBytes(std::string bytes);
  TIniFileSnapshot(TIniFileSnapshot&&) noexcept = default;
  TIniFileSnapshot& operator=(TIniFileSnapshot&&) noexcept = default;

  // As TIniFile's.
  [[nodiscard]] bool SectionExists(std::string_view section) const;
  [[nodiscard]] std::string ReadString(std::string_view section, std::string_view ident, const std::string& def) const;
  // The number of keys in the (first) section of that name, duplicates
  // counted; 0 when there is no such section.
  [[nodiscard]] std::size_t KeyCount(std::string_view section) const;
  // Calls fn(name, value) for every key of the (first) section of that name,
  // in file order, duplicates included: the name as spelled in the file, the
  // value as a read of that very line gives it (a duplicate shows its own
  // value, not the first one's). The views live as long as the snapshot.
  void ForEachValue(std::string_view section,
                    const std::function<void(std::string_view name, std::string_view value)>& fn) const;
  // The line (counted from 1) of the text that holds `view`, a name or value
  // handed out by this snapshot; 0 for a view that is not in its text. Line
  // ends are those of the reads: CR LF, LF or a lone CR.
  [[nodiscard]] std::size_t LineOf(std::string_view view) const;

 private:
  struct TSectionSpan {
    std::string_view name;
    std::size_t begin = 0, end = 0;  // bytes of the lines after the header, up to the next header
    std::size_t keys = 0;
  };
  [[nodiscard]] const TSectionSpan* Find(std::string_view section) const;
  TIniFileSnapshot() : FText(std::make_unique<std::string>()) {}
  // Decodes `bytes` into the text and finds its sections.
  void Parse(std::string bytes);

  // The text lives on the heap and moves with the object, so the views
  // below stay valid across a move.
  std::unique_ptr<std::string> FText;
  std::vector<TSectionSpan> FSections;  // [0] holds the keys before the first header
};

// A line of a profile file that reads: a section header or a key, as a
// streaming read hands it out.
struct TProfileLine {
  enum class TKind { Header, Key } Kind = TKind::Key;
  std::string_view Name;   // trimmed, as spelled in the file
  std::string_view Value;  // a key's value as a read gives it (quotes removed, cut); "" for a header
  std::size_t Line = 0;    // counted from 1, with the line ends of the reads
};

// Reads a profile file from start to end without holding it: `fn` gets each
// header and key line in file order (the views live until it returns) and
// returns false to stop the read there. The text is that of
// TIniFileSnapshot: a UTF-8 mark skipped, a UTF-16LE file decoded (held
// whole, within `maxBytes`, as the snapshot holds it). For files read once
// that are too large to hold twice, such as a release's manifests.
//
// Throws EIniFileException naming the file when it is larger than
// `maxBytes`, or when a read fails after part of it was handed out; a file
// that is missing or cannot be opened hands out nothing, as it reads empty.
void ReadProfileLines(const std::string& fileName, std::size_t maxBytes,
                      const std::function<bool(const TProfileLine&)>& fn);
