#include "base/IniFiles.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Encoding.h"
#include "base/NameIndex.h"
#include "base/SysUtils.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Status.h"

// Limits and representation
// -------------------------
// The file is held as one UTF-8 text with an index of its lines (a line end
// is CR LF, LF or a lone CR, kept as found), its sections and its keys; names
// and values are views into the text, so parsing allocates little. A write
// splices the text around the lines it changes, so every other byte comes back
// as it was, and parses the result again. A UTF-16LE file is converted to
// UTF-8 and back on write; unpaired surrogates are carried through as their
// 3-byte forms, so such a file also round-trips unchanged.
//
// A file larger than its limit is never used in part: a manifest cut
// there would silently lose entries, and writing would cut off the rest. Every
// read and write of such a file throws instead.
//
// Values are cut at MaxValueLength characters, counted as UTF-8 code points
// (a UTF-16 file is counted the same way, so a character outside the Basic
// Multilingual Plane counts once).

namespace {

// File times advance in ticks of the kernel clock (a few milliseconds), so a
// change within the tick of the previous one, keeping the size, leaves the
// signature as it was. A file read that close to its last change is checked
// by content until the window has passed.
constexpr int64_t RacyWindowNs = 20'000'000;

// The error of a profile file in the one form, Cannot <verb> "<file>":
// <reason>, carrying `failure` (whose subject is the file).
EIniFileException IniError(std::string_view verb, TFailure failure, std::string_view reason) {
  std::string message = platform::OsError(0, verb, failure.Subject, reason).Message();
  return EIniFileException(std::move(failure), message);
}

// A value or name that cannot be stored: no OS error behind it.
EIniFileException RefusedWrite(const std::string& file, const std::string& reason) {
  return IniError("write", TFailure{TFailureKind::WriteFailed, file, 0, reason}, reason);
}

// An OS call about `file` (or the temporary or lock file beside it) failed:
// the failure by its error number, the message as the OS layer phrased it.
EIniFileException OsFailure(const platform::OsError& error, const std::string& file) {
  TFailure failure = error.Code() != 0 ? FailureFromErrno(error.Code(), file)
                                       : TFailure{TFailureKind::WriteFailed, file, 0, std::string(error.Reason())};
  return EIniFileException(std::move(failure), error.Message());
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsRacy(const platform::FileSignature& sig, int64_t now) {
  int64_t changed = std::max(sig.mtimeNs, sig.ctimeNs);
  return sig.exists && changed > now - RacyWindowNs && changed < now + RacyWindowNs;
}

enum class TEncoding { Utf8, Utf8Bom, Utf16Le };

struct TLine {
  std::size_t begin = 0, length = 0;  // the text without its line end
  std::size_t eolLength = 0;          // 0 only for a last line without a line end
  std::size_t End() const { return begin + length + eolLength; }
};

struct TKey {
  std::string_view name;   // trimmed, as spelled in the file
  std::string_view value;  // trimmed, quotes still on
  std::size_t line;
};

struct TSection {
  std::string_view name;       // trimmed, as spelled in the file
  std::ptrdiff_t header = -1;  // line of "[name]"; -1 for the keys before the first header
  std::size_t end = 0;         // one past the last line that belongs to the section
  std::vector<TKey> keys;
  TNameIndex index;  // name -> first key of that name

  [[nodiscard]] std::ptrdiff_t FindKey(std::string_view ident) const {
    return index.Find(ident, [this](std::size_t i) { return keys[i].name; });
  }
};

std::string_view TrimBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsProfileBlank(s[b])) ++b;
  while (e > b && IsProfileBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Cuts after `maxChars` UTF-8 code points without splitting a sequence.
std::string_view CutValue(std::string_view s, std::size_t maxChars) {
  if (s.size() <= maxChars) return s;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

bool QuotedWhole(std::string_view s) {
  return s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

// Value as a read returns it: one pair of matching quotes around the whole
// value removed, then cut to the maximum length.
std::string_view ValueViewAsRead(std::string_view raw) {
  if (QuotedWhole(raw)) raw = raw.substr(1, raw.size() - 2);
  return CutValue(raw, TIniFile::MaxValueLength);
}
std::string ValueAsRead(std::string_view raw) { return std::string(ValueViewAsRead(raw)); }

// A caller's default as a read returns it: trailing spaces dropped (spaces
// only; leading ones and tabs stay), then read as a value from the file is.
std::string DefaultAsRead(std::string_view def) {
  std::size_t end = def.size();
  while (end > 0 && def[end - 1] == ' ') --end;
  return ValueAsRead(def.substr(0, end));
}

// Calls fn(TLine) for each line of `all`; a line end is CR LF, LF or a lone CR.
template <class Fn>
void ForEachLine(std::string_view all, Fn fn) {
  // The next CR and the next LF are looked up separately (memchr-fast) and
  // only again once passed.
  std::size_t pos = 0, nextCr = all.find('\r'), nextLf = all.find('\n');
  while (pos < all.size()) {
    if (nextCr < pos) nextCr = all.find('\r', pos);
    if (nextLf < pos) nextLf = all.find('\n', pos);
    std::size_t brk = std::min(nextCr, nextLf);
    if (brk == std::string_view::npos) {
      fn(TLine{pos, all.size() - pos, 0});
      break;
    }
    std::size_t eol = (all[brk] == '\r' && brk + 1 < all.size() && all[brk + 1] == '\n') ? 2 : 1;
    fn(TLine{pos, brk - pos, eol});
    pos = brk + eol;
  }
}

// A line as the reading rules see it: a section header (its name), a key
// (trimmed name, trimmed value with its quotes), or nothing that reads
// (blank, comment, no '=').
struct TLineMeaning {
  enum class TKind { Nothing, Header, Key } kind = TKind::Nothing;
  std::string_view name, value;
};

TLineMeaning MeaningOf(std::string_view line) {
  std::string_view t = TrimBlanks(line);
  if (t.empty() || t.front() == ';') return {};
  if (t.front() == '[') {
    std::size_t close = t.rfind(']');
    if (close != std::string_view::npos) return {TLineMeaning::TKind::Header, TrimBlanks(t.substr(1, close - 1)), {}};
  }
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  return {TLineMeaning::TKind::Key, TrimBlanks(t.substr(0, eq)), TrimBlanks(t.substr(eq + 1))};
}

// The text of a file's bytes in UTF-8 without a mark, taking the bytes over
// when they are that already. Only the marks of UTF-16LE and UTF-8 are
// honoured; any other file, one marked UTF-16BE included, is UTF-8 text.
std::string DecodeProfileText(std::string bytes, TEncoding& encoding, std::string& tail) {
  tail.clear();
  encoding = TEncoding::Utf8;
  const TByteOrderMark mark = ByteOrderMarkOf(bytes);
  if (mark == TByteOrderMark::Utf16Le) {
    encoding = TEncoding::Utf16Le;
    return Utf16ToUtf8(std::string_view(bytes).substr(ByteOrderMarkBytes(mark).size()), false, &tail);
  }
  if (mark == TByteOrderMark::Utf8) {
    encoding = TEncoding::Utf8Bom;
    bytes.erase(0, ByteOrderMarkBytes(mark).size());
  }
  return bytes;
}

// A file larger than the limit: every read and write of it throws this.
EIniFileException TooLargeError(const std::string& file, std::size_t maxBytes) {
  constexpr std::size_t MiB = 1024u * 1024u;
  const std::string limit =
      maxBytes % MiB == 0 ? std::to_string(maxBytes / MiB) + " MiB" : std::to_string(maxBytes) + " bytes";
  const std::string reason = "the file is larger than " + limit;
  return IniError("read", TFailure{TFailureKind::ReadFailed, file, 0, reason}, reason);
}

}  // namespace

struct TIniFile::Data {
  platform::FileSignature signature;
  TEncoding encoding = TEncoding::Utf8;
  bool unreadable = false;  // the file exists but could not be read (out of descriptors, I/O error)
  TFailure readFailure;     // why: ReadFailed with the OS's error number and words
  bool racy = false;        // read within the tick of its last change
  std::string raw;          // the bytes read, kept while racy
  std::string tail;         // odd last byte of a UTF-16 file
  std::string text;         // the content in UTF-8 without a byte-order mark; everything below views it
  std::vector<TLine> lines;
  std::vector<TSection> sections;  // [0] is always the section "" before the first header
  TNameIndex index;                // name -> first section of that name (see Parse)

  Data() = default;
  Data(const Data&) = delete;  // the views point into `text`
  Data& operator=(const Data&) = delete;

  const TSection* Find(std::string_view section) const {
    // A name with a line break would find the unnamed sections.
    if (HasLineBreak(section)) return nullptr;
    std::ptrdiff_t i = index.Find(TrimBlanks(section), [this](std::size_t n) { return SectionName(n); });
    return i < 0 ? nullptr : &sections[static_cast<std::size_t>(i)];
  }
  const TKey* Find(std::string_view section, std::string_view ident) const {
    const TSection* s = Find(section);
    if (!s) return nullptr;
    std::ptrdiff_t i = s->FindKey(TrimBlanks(ident));
    return i < 0 ? nullptr : &s->keys[static_cast<std::size_t>(i)];
  }
  // The section "" is the keys before the first header, and counts only
  // when there are any. It and every empty header ("[]") otherwise get a name
  // no header can have (a header never spans a line break; it can hold "]"),
  // so they are never found.
  std::string_view SectionName(std::size_t i) const {
    const bool unnamed = i == 0 ? sections[0].keys.empty() : sections[i].name.empty();
    return unnamed ? std::string_view("\n") : sections[i].name;
  }
  std::string_view LineText(std::size_t n) const {
    return std::string_view(text).substr(lines[n].begin, lines[n].length);
  }

  void Parse(std::string_view bytes);
  // The file's bytes for `content` in this file's encoding.
  [[nodiscard]] std::string Encode(std::string_view content) const;
};

void TIniFile::Data::Parse(std::string_view bytes) {
  lines.clear();
  sections.clear();
  text = DecodeProfileText(std::string(bytes), encoding, tail);

  ForEachLine(text, [this](const TLine& line) { lines.push_back(line); });

  sections.emplace_back();  // keys before the first header
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const TLineMeaning m = MeaningOf(LineText(n));
    if (m.kind == TLineMeaning::TKind::Header) {
      sections.back().end = n;
      TSection& s = sections.emplace_back();
      s.name = m.name;
      s.header = static_cast<std::ptrdiff_t>(n);
    } else if (m.kind == TLineMeaning::TKind::Key) {
      sections.back().keys.push_back({m.name, m.value, n});
    }
  }
  sections.back().end = lines.size();

  for (TSection& s : sections) s.index.Build(s.keys.size(), [&s](std::size_t i) { return s.keys[i].name; });
  index.Build(sections.size(), [this](std::size_t i) { return SectionName(i); });
}

std::string TIniFile::Data::Encode(std::string_view content) const {
  switch (encoding) {
    case TEncoding::Utf8Bom:
      return std::string(ByteOrderMarkBytes(TByteOrderMark::Utf8)).append(content);
    case TEncoding::Utf16Le:
      return std::string(ByteOrderMarkBytes(TByteOrderMark::Utf16Le)).append(Utf8ToUtf16Le(content)).append(tail);
    case TEncoding::Utf8:
      break;
  }
  return std::string(content);
}

TIniFile::TIniFile(std::string fileName, std::size_t maxBytes) : FFileName(std::move(fileName)), FMaxBytes(maxBytes) {}

TIniFile::~TIniFile() = default;

const TIniFile::Data& TIniFile::Load() const {
  const platform::FileSignature sig = platform::StatFile(FFileName);
  auto tooLarge = [this] { return TooLargeError(FFileName, FMaxBytes); };
  if (sig.size > FMaxBytes) throw tooLarge();
  TFailure readFailure;
  auto read = [&]() -> std::optional<std::string> {
    platform::Result<std::string> bytes = platform::ReadFileBytes(FFileName, FMaxBytes + 1);
    if (!bytes) {
      const platform::OsError& e = bytes.Error();
      readFailure = {TFailureKind::ReadFailed, FFileName, e.Code(), std::string(e.Reason())};
      return std::nullopt;
    }
    if (bytes->size() > FMaxBytes) throw tooLarge();  // grew since the stat
    return std::move(bytes).Value();
  };
  std::optional<std::string> bytes;
  // A file that could not be read is tried again on the next call rather
  // than remembered as empty.
  if (FData && !FData->unreadable && FData->signature == sig) {
    if (!FData->racy) return *FData;
    bytes = read();
    if (bytes && *bytes == FData->raw) {
      if (!IsRacy(sig, NowNs())) {
        FData->racy = false;
        FData->raw = std::string();
      }
      return *FData;
    }
  } else if (sig.exists) {
    bytes = read();
  }
  auto data = std::make_unique<Data>();
  data->Parse(bytes ? std::string_view(*bytes) : std::string_view());
  data->unreadable = sig.exists && !bytes;
  if (data->unreadable) data->readFailure = std::move(readFailure);
  data->signature = sig;
  data->racy = IsRacy(sig, NowNs());
  if (data->racy && bytes) data->raw = std::move(*bytes);
  FData = std::move(data);
  return *FData;
}

void TIniFile::Save(const std::string& content) {
  Data& data = *FData;
  if (content == data.text) return;  // nothing changed: the file stays untouched
  // Its content is unknown: writing would replace it with the one new line.
  if (data.unreadable)
    throw IniError("write", data.readFailure, "the file cannot be read (" + data.readFailure.Detail + ")");
  std::string bytes = data.Encode(content);
  if (const platform::Status written = platform::WriteFileAtomic(FFileName, bytes); !written)
    throw OsFailure(written.Error(), FFileName);
  data.Parse(bytes);
  data.signature = platform::StatFile(FFileName);
  data.racy = IsRacy(data.signature, NowNs());
  data.raw = data.racy ? std::move(bytes) : std::string();
}

// ---- reading -----------------------------------------------------------------

std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) const {
  const TKey* key = Load().Find(section, ident);
  return key ? ValueAsRead(key->value) : DefaultAsRead(def);
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t def) const {
  const TKey* key = Load().Find(section, ident);
  int32_t v;
  return key && TryParseInt32(ValueAsRead(key->value), THexPrefixes::COnly, v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) const {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

TStringList TIniFile::ReadSections() const {
  const Data& d = Load();
  TStringList list;
  list.reserve(d.sections.size());
  // Only named headers: keys before the first one have no section of their own
  // to list, and "[]" names none (a language list holding either would offer
  // a language named "").
  for (std::size_t i = 1; i < d.sections.size(); ++i)
    if (!d.sections[i].name.empty()) list.emplace_back(d.sections[i].name);
  return list;
}

TStringList TIniFile::ReadSection(const std::string& section) const {
  TStringList list;
  if (const TSection* s = Load().Find(section)) {
    list.reserve(s->keys.size());
    for (const TKey& k : s->keys) list.emplace_back(k.name);
  }
  return list;
}

TStringList TIniFile::ReadSectionValues(const std::string& section) const {
  TStringList list;
  if (const TSection* s = Load().Find(section)) {
    list.reserve(s->keys.size());
    for (const TKey& k : s->keys) {
      // A duplicate key shows the value a read of its name gives: the first one's.
      const TKey& first = s->keys[static_cast<std::size_t>(s->FindKey(k.name))];
      list.push_back(std::string(k.name) + "=" + ValueAsRead(first.value));
    }
  }
  return list;
}

bool TIniFile::SectionExists(const std::string& section) const { return Load().Find(section) != nullptr; }

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) const {
  return Load().Find(section, ident) != nullptr;
}

TFailure TIniFile::ReadFailure() const {
  try {
    const Data& d = Load();
    return d.unreadable ? d.readFailure : TFailure{};
  } catch (const EIniFileException& e) {
    return e.Failure();
  }
}

std::string QuotedForProfile(const std::string& value) {
  const bool blankEnds = !value.empty() && (IsProfileBlank(value.front()) || IsProfileBlank(value.back()));
  return blankEnds || QuotedWhole(value) ? "\"" + value + "\"" : value;
}

// ---- writing -----------------------------------------------------------------

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  if (HasLineBreak(section) || HasLineBreak(ident) || HasLineBreak(value))
    throw RefusedWrite(FFileName, "a line break in a section, key or value");
  // Such a name would be written as a comment, a section header or another
  // key, so it never reads back and each write would append another line.
  const std::string_view name = TrimBlanks(ident);
  if (name.starts_with(';') || name.starts_with('[') || name.find('=') != std::string_view::npos)
    throw RefusedWrite(FFileName, "the key name \"" + std::string(name) + "\" begins with ';' or '[' or holds '='");
  Modify([&](const Data& d) -> std::optional<std::string> {
    const std::string_view all(d.text);
    const std::string line = std::string(TrimBlanks(ident)) + "=" + value;
    std::string content;

    const TSection* found = d.Find(section);
    if (!found && TrimBlanks(section).empty()) found = &d.sections[0];  // keys before the first header
    if (found) {
      std::ptrdiff_t i = found->FindKey(TrimBlanks(ident));
      if (i >= 0) {
        const TKey& key = found->keys[static_cast<std::size_t>(i)];
        if (key.value == value) return std::nullopt;
        // The line keeps its line end and the file's spelling of the name.
        const TLine& l = d.lines[key.line];
        content.reserve(all.size() + value.size() + key.name.size());
        content.append(all.substr(0, l.begin)).append(key.name).append("=").append(value);
        content.append(all.substr(l.begin + l.length));
      } else {
        // After the last non-empty line of the section, or right after its header.
        std::size_t begin = found->header < 0 ? 0 : static_cast<std::size_t>(found->header) + 1;
        std::size_t at = begin;
        for (std::size_t n = found->end; n > begin; --n) {
          if (!TrimBlanks(d.LineText(n - 1)).empty()) {
            at = n;
            break;
          }
        }
        std::size_t pos = at < d.lines.size() ? d.lines[at].begin : all.size();
        content.reserve(all.size() + line.size() + 4);
        content.append(all.substr(0, pos));
        if (at > 0 && d.lines[at - 1].eolLength == 0) content.append("\r\n");
        content.append(line).append("\r\n").append(all.substr(pos));
      }
    } else {
      content.reserve(all.size() + section.size() + line.size() + 8);
      content.append(all);
      if (!d.lines.empty() && d.lines.back().eolLength == 0) content.append("\r\n");
      content.append("[").append(TrimBlanks(section)).append("]\r\n").append(line).append("\r\n");
    }
    return content;
  });
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& section) {
  Modify([&](const Data& d) -> std::optional<std::string> {
    const std::string_view all(d.text);
    const std::string_view wanted = TrimBlanks(section);
    if (HasLineBreak(wanted)) return std::nullopt;
    std::vector<bool> drop(d.lines.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < d.sections.size(); ++i) {
      const TSection& s = d.sections[i];
      if (!SameText(d.SectionName(i), wanted)) continue;
      for (std::size_t n = s.header < 0 ? 0 : static_cast<std::size_t>(s.header); n < s.end; ++n) drop[n] = true;
      any = true;
    }
    if (!any) return std::nullopt;
    std::string content;
    content.reserve(all.size());
    for (std::size_t n = 0; n < d.lines.size(); ++n)
      if (!drop[n]) content.append(all.substr(d.lines[n].begin, d.lines[n].End() - d.lines[n].begin));
    return content;
  });
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  Modify([&](const Data& d) -> std::optional<std::string> {
    const TKey* key = d.Find(section, ident);
    if (!key) return std::nullopt;
    const std::string_view all(d.text);
    const TLine& l = d.lines[key->line];
    std::string content;
    content.reserve(all.size());
    content.append(all.substr(0, l.begin)).append(all.substr(l.End()));
    return content;
  });
}

void TIniFile::Modify(const std::function<std::optional<std::string>(const Data&)>& edit) {
  // A write that changes nothing takes no lock and leaves every file alone.
  const Data* read = &Load();
  std::optional<std::string> content = edit(*read);
  if (!content) return;
  // Read, change and write under the lock, on the file as it is now: another
  // process may have replaced it since it was read, and writing the older
  // content back would lose that change. Load keeps the parsed state while
  // the file is unchanged, so the edit is made again only when it changed.
  platform::Result<platform::FileLock> lock = platform::FileLock::Acquire(LockFileName());
  if (!lock) {
    const platform::OsError& e = lock.Error();
    TFailure failure = e.Code() != 0 ? FailureFromErrno(e.Code(), FFileName)
                                     : TFailure{TFailureKind::WriteFailed, FFileName, 0, e.Message()};
    throw IniError("write", std::move(failure), e.Message());
  }
  if (const Data* now = &Load(); now != read) content = edit(*now);
  if (content) Save(*content);
}

std::string TIniFile::LockFileName() const {
  return platform::ExtractFilePath(FFileName) + "." + platform::ExtractFileName(FFileName) + ".lock";
}

// ---- the read-only snapshot --------------------------------------------------

TIniFileSnapshot::TIniFileSnapshot(const std::string& fileName, std::size_t maxBytes)
    : FText(std::make_unique<std::string>()) {
  const platform::FileSignature sig = platform::StatFile(fileName);
  if (sig.size > maxBytes) throw TooLargeError(fileName, maxBytes);
  if (sig.exists) {
    platform::Result<std::string> bytes = platform::ReadFileBytes(fileName, maxBytes + 1);
    if (bytes && bytes->size() > maxBytes) throw TooLargeError(fileName, maxBytes);  // grew since the stat
    if (bytes) {
      Parse(std::move(bytes).Value());
      return;
    }
  }
  Parse({});
}

TIniFileSnapshot TIniFileSnapshot::OfBytes(std::string bytes) {
  TIniFileSnapshot snapshot;
  snapshot.Parse(std::move(bytes));
  return snapshot;
}

void TIniFileSnapshot::Parse(std::string bytes) {
  TEncoding encoding;
  std::string tail;
  *FText = DecodeProfileText(std::move(bytes), encoding, tail);
  const std::string_view all(*FText);
  FSections.emplace_back();
  ForEachLine(all, [&](const TLine& line) {
    const TLineMeaning m = MeaningOf(all.substr(line.begin, line.length));
    if (m.kind == TLineMeaning::TKind::Header) {
      FSections.back().end = line.begin;
      FSections.push_back({m.name, line.End(), 0, 0});
    } else if (m.kind == TLineMeaning::TKind::Key) {
      ++FSections.back().keys;
    }
  });
  FSections.back().end = all.size();
}

const TIniFileSnapshot::TSectionSpan* TIniFileSnapshot::Find(std::string_view section) const {
  const std::string_view wanted = TrimBlanks(section);
  // As in TIniFile: the keys before the first header are the section "" only
  // when there are any.
  if (wanted.empty()) return FSections[0].keys > 0 ? &FSections[0] : nullptr;
  for (std::size_t i = 1; i < FSections.size(); ++i)
    if (SameText(FSections[i].name, wanted)) return &FSections[i];
  return nullptr;
}

bool TIniFileSnapshot::SectionExists(std::string_view section) const { return Find(section) != nullptr; }

std::size_t TIniFileSnapshot::KeyCount(std::string_view section) const {
  const TSectionSpan* s = Find(section);
  return s ? s->keys : 0;
}

void TIniFileSnapshot::ForEachValue(
    std::string_view section, const std::function<void(std::string_view name, std::string_view value)>& fn) const {
  const TSectionSpan* s = Find(section);
  if (!s) return;
  const std::string_view body = std::string_view(*FText).substr(s->begin, s->end - s->begin);
  ForEachLine(body, [&](const TLine& line) {
    const TLineMeaning m = MeaningOf(body.substr(line.begin, line.length));
    if (m.kind == TLineMeaning::TKind::Key) fn(m.name, ValueViewAsRead(m.value));
  });
}

std::size_t TIniFileSnapshot::LineOf(std::string_view view) const {
  const std::string_view all(*FText);
  const std::less<const char*> before;
  if (view.data() == nullptr || before(view.data(), all.data()) || before(all.data() + all.size(), view.data()))
    return 0;
  const auto offset = static_cast<std::size_t>(view.data() - all.data());
  std::size_t line = 0, found = 0;
  ForEachLine(all.substr(0, offset), [&](const TLine& l) {
    ++line;
    found = l.eolLength == 0 ? line : line + 1;
  });
  // A view at the very start, or right after a line end, begins a line of its own.
  return offset == 0 ? 1 : found;
}

std::string TIniFileSnapshot::ReadString(std::string_view section, std::string_view ident,
                                         const std::string& def) const {
  const TSectionSpan* s = Find(section);
  if (!s) return DefaultAsRead(def);
  const std::string_view wanted = TrimBlanks(ident);
  const std::string_view body = std::string_view(*FText).substr(s->begin, s->end - s->begin);
  std::optional<std::string_view> found;
  ForEachLine(body, [&](const TLine& line) {
    if (found) return;
    const TLineMeaning m = MeaningOf(body.substr(line.begin, line.length));
    if (m.kind == TLineMeaning::TKind::Key && SameText(m.name, wanted)) found = m.value;
  });
  return found ? ValueAsRead(*found) : DefaultAsRead(def);
}

// ---- the streaming read -------------------------------------------------------

namespace {

// Ends a streaming read that its reader asked to stop.
struct TStopRead {};

// Cuts a text handed over in pieces into the lines of ForEachLine, counting
// them, and hands each line that reads to the reader. A line that spans two
// pieces is gathered in `carry`; a CR that ends a piece ends its line at once,
// and an LF that begins the next piece is taken as its second half.
class TProfileLineCutter {
 public:
  explicit TProfileLineCutter(const std::function<bool(const TProfileLine&)>& fn) : FFn(fn) {}

  void Feed(const char* data, std::size_t size) {
    const char* p = data;
    const char* const end = data + size;
    if (FPendingCr && p < end && *p == '\n') ++p;
    FPendingCr = false;
    const char* cr = nullptr;
    const char* lf = nullptr;
    const auto next = [end](const char* from, char c) {
      const void* hit = std::memchr(from, c, static_cast<std::size_t>(end - from));
      return hit ? static_cast<const char*>(hit) : end;
    };
    while (p < end) {
      if (cr < p) cr = next(p, '\r');
      if (lf < p) lf = next(p, '\n');
      const char* brk = std::min(cr, lf);
      if (brk == end) {
        FCarry.append(p, end);
        return;
      }
      if (FCarry.empty()) {
        Emit(std::string_view(p, static_cast<std::size_t>(brk - p)));
      } else {
        FCarry.append(p, brk);
        Emit(FCarry);
        FCarry.clear();
      }
      if (*brk == '\n') {
        p = brk + 1;
      } else if (brk + 1 < end) {
        p = brk + (brk[1] == '\n' ? 2 : 1);
      } else {
        FPendingCr = true;
        p = end;
      }
    }
  }

  // The last line, when the text does not end with a line end.
  void Finish() {
    if (!FCarry.empty()) Emit(FCarry);
    FCarry.clear();
  }

 private:
  void Emit(std::string_view line) {
    ++FLine;
    const TLineMeaning m = MeaningOf(line);
    if (m.kind == TLineMeaning::TKind::Nothing) return;
    const TProfileLine out{
        m.kind == TLineMeaning::TKind::Header ? TProfileLine::TKind::Header : TProfileLine::TKind::Key, m.name,
        m.kind == TLineMeaning::TKind::Key ? ValueViewAsRead(m.value) : std::string_view(), FLine};
    if (!FFn(out)) throw TStopRead{};
  }

  const std::function<bool(const TProfileLine&)>& FFn;
  std::string FCarry;
  bool FPendingCr = false;
  std::size_t FLine = 0;
};

}  // namespace

void ReadProfileLines(const std::string& fileName, std::size_t maxBytes,
                      const std::function<bool(const TProfileLine&)>& fn) {
  const platform::FileSignature sig = platform::StatFile(fileName);
  if (sig.size > maxBytes) throw TooLargeError(fileName, maxBytes);
  if (!sig.exists) return;
  TProfileLineCutter cutter(fn);
  // The first bytes are gathered until the byte-order mark is known.
  enum class TState { Head, Utf8, Utf16Le } state = TState::Head;
  std::string held;  // the head, or a whole UTF-16LE file
  std::size_t total = 0;
  // Decides on the mark from the first bytes `head`, which a UTF-8 text
  // hands on at once (a UTF-16LE file is held).
  const auto takeHead = [&](std::string_view head, bool atEnd) {
    if (head.size() < 3 && !atEnd) {
      held.assign(head);
      return;
    }
    const TByteOrderMark mark = ByteOrderMarkOf(head);
    if (mark == TByteOrderMark::Utf16Le) {
      state = TState::Utf16Le;
      held.assign(head);
      return;
    }
    state = TState::Utf8;
    const std::size_t skip = mark == TByteOrderMark::Utf8 ? ByteOrderMarkBytes(mark).size() : 0;
    cutter.Feed(head.data() + skip, head.size() - skip);
    held = std::string();
  };
  try {
    const platform::Status read = platform::ReadFileChunks(fileName, [&](const char* data, std::size_t size) {
      total += size;
      if (total > maxBytes) throw TooLargeError(fileName, maxBytes);  // grew since the stat
      if (state == TState::Utf8) {
        cutter.Feed(data, size);
        return;
      }
      if (state == TState::Utf16Le) {
        held.append(data, size);
      } else if (held.empty()) {
        takeHead(std::string_view(data, size), false);
      } else {
        held.append(data, size);
        const std::string head = std::move(held);
        takeHead(head, false);
      }
    });
    if (!read) {
      // Nothing handed out yet: the file reads as empty, as a snapshot's does.
      if (total == 0) return;
      const platform::OsError& e = read.Error();
      throw IniError("read", TFailure{TFailureKind::ReadFailed, fileName, e.Code(), std::string(e.Reason())},
                     e.Reason());
    }
    if (state == TState::Head) {
      const std::string head = std::move(held);
      takeHead(head, true);
    }
    if (state == TState::Utf16Le) {
      std::string tail;
      const std::string text =
          Utf16ToUtf8(std::string_view(held).substr(ByteOrderMarkBytes(TByteOrderMark::Utf16Le).size()), false, &tail);
      held = std::string();
      cutter.Feed(text.data(), text.size());
    }
    cutter.Finish();
  } catch (const TStopRead&) {
  }
}
