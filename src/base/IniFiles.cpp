#include "base/IniFiles.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Encoding.h"
#include "base/SysUtils.h"
#include "platform/Platform.h"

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
// At most MaxFileBytes of a file are read: a larger file is read up to there,
// and a write to it is refused rather than cutting off the rest.
//
// Values are cut at MaxValueLength characters, counted as UTF-8 code points
// (a UTF-16 file is counted the same way, so a character outside the Basic
// Multilingual Plane counts once).

namespace {

constexpr std::size_t MaxFileBytes = 64u * 1024u * 1024u;

// File times advance in ticks of the kernel clock (a few milliseconds), so a
// change within the tick of the previous one, keeping the size, leaves the
// signature as it was. A file read that close to its last change is checked
// by content until the window has passed.
constexpr int64_t RacyWindowNs = 20'000'000;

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

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

uint32_t NameHash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(LowerAscii(c))) * 16777619u;
  return h;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Names (case of A..Z ignored) to the position of the first item of that name
// in a list: open addressing in one flat array, built once per parse, so a
// manifest's 100,000 keys cost no allocation per key.
class TNameIndex {
 public:
  // `nameOf(i)` is the name of item i.
  template <class NameOf>
  void Build(std::size_t count, NameOf nameOf) {
    std::size_t size = 8;
    while (size < count * 2) size *= 2;
    FSlots.assign(size, TSlot{});
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view name = nameOf(i);
      uint32_t hash = NameHash(name);
      for (std::size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
        TSlot& slot = FSlots[at];
        if (slot.item == 0) {
          slot = {hash, static_cast<uint32_t>(i + 1)};
          break;
        }
        if (slot.hash == hash && SameName(nameOf(slot.item - 1), name)) break;  // the first one stays
      }
    }
  }
  // Position of the first item named `name`, or -1.
  template <class NameOf>
  [[nodiscard]] std::ptrdiff_t Find(std::string_view name, NameOf nameOf) const {
    if (FSlots.empty()) return -1;
    uint32_t hash = NameHash(name);
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const TSlot& slot = FSlots[at];
      if (slot.item == 0) return -1;
      if (slot.hash == hash && SameName(nameOf(slot.item - 1), name)) return slot.item - 1;
    }
  }

 private:
  struct TSlot {
    uint32_t hash = 0;
    uint32_t item = 0;  // position + 1; 0 marks a free slot
  };
  std::vector<TSlot> FSlots;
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
  TNameIndex index;            // name -> first key of that name

  [[nodiscard]] std::ptrdiff_t FindKey(std::string_view ident) const {
    return index.Find(ident, [this](std::size_t i) { return keys[i].name; });
  }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Cuts after `maxChars` UTF-8 code points without splitting a sequence.
std::string CutValue(std::string_view s, std::size_t maxChars) {
  if (s.size() <= maxChars) return std::string(s);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

// Value as a read returns it: one pair of matching quotes around the whole
// value removed, then cut to the maximum length.
std::string ValueAsRead(std::string_view raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
    raw = raw.substr(1, raw.size() - 2);
  return CutValue(raw, TIniFile::MaxValueLength);
}

// Optional sign, then decimal digits or hexadecimal digits after "0x"/"0X".
// Decimal must fit 32 bits; hexadecimal up to FFFFFFFF is taken as its 32-bit
// pattern. false for anything else, the empty text included.
bool ParseProfileInt(std::string_view s, int32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t v = 0;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    for (; i < s.size(); ++i) {
      char c = s[i];
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
      v = v * 16 + d;
      if (v > 0xFFFFFFFFull) return false;
    }
    auto pattern = static_cast<int32_t>(static_cast<uint32_t>(v));
    out = negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(pattern)) : pattern;
    return true;
  }
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > 2147483648ull) return false;
  }
  if (!negative && v > 2147483647ull) return false;
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return true;
}

}  // namespace

struct TIniFile::Data {
  platform::FileSignature signature;
  TEncoding encoding = TEncoding::Utf8;
  bool truncated = false;  // the file is larger than what was read
  bool unreadable = false;  // the file exists but could not be read (out of descriptors, I/O error)
  std::string readError;    // why, as the OS said it
  bool racy = false;       // read within the tick of its last change
  std::string raw;         // the bytes read, kept while racy
  std::string tail;        // odd last byte of a UTF-16 file
  std::string text;        // the content in UTF-8 without a byte-order mark; everything below views it
  std::vector<TLine> lines;
  std::vector<TSection> sections;  // [0] is always the section "" before the first header
  TNameIndex index;                // name -> first section of that name (see Parse)

  Data() = default;
  Data(const Data&) = delete;  // the views point into `text`
  Data& operator=(const Data&) = delete;

  const TSection* Find(std::string_view section) const {
    std::ptrdiff_t i = index.Find(TrimBlanks(section), [this](std::size_t n) { return SectionName(n); });
    return i < 0 ? nullptr : &sections[static_cast<std::size_t>(i)];
  }
  const TKey* Find(std::string_view section, std::string_view ident) const {
    const TSection* s = Find(section);
    if (!s) return nullptr;
    std::ptrdiff_t i = s->FindKey(TrimBlanks(ident));
    return i < 0 ? nullptr : &s->keys[static_cast<std::size_t>(i)];
  }
  // The section "" before the first header counts only when it holds keys;
  // otherwise it gets a name no header can have (a header never spans a line
  // break; it can hold "]"), so it is never found.
  std::string_view SectionName(std::size_t i) const {
    return i == 0 && sections[0].keys.empty() ? std::string_view("\n") : sections[i].name;
  }
  std::string_view LineText(std::size_t n) const { return std::string_view(text).substr(lines[n].begin, lines[n].length); }

  void Parse(std::string_view bytes);
  // The file's bytes for `content` in this file's encoding.
  [[nodiscard]] std::string Encode(std::string_view content) const;
};

void TIniFile::Data::Parse(std::string_view bytes) {
  lines.clear();
  sections.clear();
  tail.clear();
  encoding = TEncoding::Utf8;

  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    encoding = TEncoding::Utf16Le;
    text = Utf16ToUtf8(bytes.substr(2), false, &tail);
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding = TEncoding::Utf8Bom;
    text.assign(bytes.substr(3));
  } else {
    text.assign(bytes);
  }
  const std::string_view all(text);

  // The next CR and the next LF are looked up separately (memchr-fast) and
  // only again once passed.
  std::size_t pos = 0, nextCr = all.find('\r'), nextLf = all.find('\n');
  while (pos < all.size()) {
    if (nextCr < pos) nextCr = all.find('\r', pos);
    if (nextLf < pos) nextLf = all.find('\n', pos);
    std::size_t brk = std::min(nextCr, nextLf);
    if (brk == std::string_view::npos) {
      lines.push_back({pos, all.size() - pos, 0});
      break;
    }
    std::size_t eol = (all[brk] == '\r' && brk + 1 < all.size() && all[brk + 1] == '\n') ? 2 : 1;
    lines.push_back({pos, brk - pos, eol});
    pos = brk + eol;
  }

  sections.emplace_back();  // keys before the first header
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view t = TrimBlanks(LineText(n));
    if (t.empty() || t.front() == ';') continue;
    if (t.front() == '[') {
      std::size_t close = t.rfind(']');
      if (close != std::string_view::npos) {
        sections.back().end = n;
        TSection& s = sections.emplace_back();
        s.name = TrimBlanks(t.substr(1, close - 1));
        s.header = static_cast<std::ptrdiff_t>(n);
        continue;
      }
    }
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    TSection& s = sections.back();
    s.keys.push_back({TrimBlanks(t.substr(0, eq)), TrimBlanks(t.substr(eq + 1)), n});
  }
  sections.back().end = lines.size();

  for (TSection& s : sections) s.index.Build(s.keys.size(), [&s](std::size_t i) { return s.keys[i].name; });
  index.Build(sections.size(), [this](std::size_t i) { return SectionName(i); });
}

std::string TIniFile::Data::Encode(std::string_view content) const {
  switch (encoding) {
    case TEncoding::Utf8Bom:
      return std::string("\xEF\xBB\xBF").append(content);
    case TEncoding::Utf16Le:
      return std::string("\xFF\xFE").append(Utf8ToUtf16Le(content)).append(tail);
    case TEncoding::Utf8:
      break;
  }
  return std::string(content);
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

TIniFile::~TIniFile() = default;

const TIniFile::Data& TIniFile::Load() const {
  const platform::FileSignature sig = platform::StatFile(FFileName);
  bool truncated = false;
  std::string readError;
  auto read = [&]() -> std::optional<std::string> {
    platform::Result<std::string> bytes = platform::ReadFileBytes(FFileName, MaxFileBytes + 1);
    if (!bytes) {
      readError = bytes.Error().Reason();
      return std::nullopt;
    }
    truncated = bytes->size() > MaxFileBytes;
    if (truncated) bytes->resize(MaxFileBytes);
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
  data->truncated = truncated;
  data->unreadable = sig.exists && !bytes;
  if (data->unreadable) data->readError = std::move(readError);
  data->signature = sig;
  data->racy = IsRacy(sig, NowNs());
  if (data->racy && bytes) data->raw = std::move(*bytes);
  FData = std::move(data);
  return *FData;
}

void TIniFile::Save(const std::string& content) {
  Data& data = *FData;
  if (content == data.text) return;  // nothing changed: the file stays untouched
  if (data.truncated) throw EIniFileException("Cannot write \"" + FFileName + "\": the file is too large");
  // Its content is unknown: writing would replace it with the one new line.
  if (data.unreadable)
    throw EIniFileException("Cannot write \"" + FFileName + "\": the file cannot be read (" + data.readError + ")");
  std::string bytes = data.Encode(content);
  if (const platform::Status written = platform::WriteFileAtomic(FFileName, bytes); !written)
    throw EIniFileException(written.Message());
  data.Parse(bytes);
  data.signature = platform::StatFile(FFileName);
  data.racy = IsRacy(data.signature, NowNs());
  data.raw = data.racy ? std::move(bytes) : std::string();
}

// ---- reading -----------------------------------------------------------------

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& def) const {
  const TKey* key = Load().Find(section, ident);
  return key ? ValueAsRead(key->value) : def;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t def) const {
  const TKey* key = Load().Find(section, ident);
  int32_t v;
  return key && ParseProfileInt(ValueAsRead(key->value), v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) const {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

TStringList TIniFile::ReadSections() const {
  const Data& d = Load();
  TStringList list;
  list.reserve(d.sections.size());
  for (std::size_t i = d.sections[0].keys.empty() ? 1 : 0; i < d.sections.size(); ++i)
    list.emplace_back(d.sections[i].name);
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

// ---- writing -----------------------------------------------------------------

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  if (HasLineBreak(section) || HasLineBreak(ident) || HasLineBreak(value))
    throw EIniFileException("Cannot write \"" + FFileName + "\": a line break in a section, key or value");
  const Data& d = Load();
  const std::string_view all(d.text);
  const std::string line = std::string(TrimBlanks(ident)) + "=" + value;
  std::string content;

  const TSection* found = d.Find(section);
  if (!found && TrimBlanks(section).empty()) found = &d.sections[0];  // keys before the first header
  if (found) {
    std::ptrdiff_t i = found->FindKey(TrimBlanks(ident));
    if (i >= 0) {
      const TKey& key = found->keys[static_cast<std::size_t>(i)];
      if (key.value == value) return;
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
  Save(content);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& section) {
  const Data& d = Load();
  const std::string_view all(d.text);
  const std::string_view wanted = TrimBlanks(section);
  std::vector<bool> drop(d.lines.size(), false);
  bool any = false;
  for (const TSection& s : d.sections) {
    if (s.header < 0 && s.keys.empty()) continue;
    if (!SameName(s.name, wanted)) continue;
    for (std::size_t n = s.header < 0 ? 0 : static_cast<std::size_t>(s.header); n < s.end; ++n) drop[n] = true;
    any = true;
  }
  if (!any) return;
  std::string content;
  content.reserve(all.size());
  for (std::size_t n = 0; n < d.lines.size(); ++n)
    if (!drop[n]) content.append(all.substr(d.lines[n].begin, d.lines[n].End() - d.lines[n].begin));
  Save(content);
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  const Data& d = Load();
  const TKey* key = d.Find(section, ident);
  if (!key) return;
  const std::string_view all(d.text);
  const TLine& l = d.lines[key->line];
  std::string content;
  content.reserve(all.size());
  content.append(all.substr(0, l.begin)).append(all.substr(l.End()));
  Save(content);
}
