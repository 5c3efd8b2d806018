#include "base/IniFiles.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/SysUtils.h"
#include "platform/Platform.h"

// Limits and representation
// -------------------------
// The file is held as its lines (text without line end, plus the line end as
// found: CR LF, LF or a lone CR), so a write changes only the lines it must
// and every other byte comes back as it was. A UTF-16LE file is converted to
// UTF-8 for the lines and back on write; unpaired surrogates are carried
// through as their 3-byte forms, so such a file also round-trips unchanged.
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
  std::string text;
  std::string eol;  // "\r\n", "\n", "\r" or "" (last line without a line end)
};

struct TKey {
  std::string name;   // trimmed, as spelled in the file
  std::string value;  // trimmed, quotes still on
  std::size_t line;
};

struct TSection {
  std::string name;            // trimmed, as spelled in the file
  std::ptrdiff_t header = -1;  // line of "[name]"; -1 for the keys before the first header
  std::size_t end = 0;         // one past the last line that belongs to the section
  std::vector<TKey> keys;
  std::unordered_map<std::string, std::size_t> index;  // lower-case name -> first key
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string LowerKey(std::string_view s) {
  std::string r(TrimBlanks(s));
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// ---- UTF-16LE <-> UTF-8 ----------------------------------------------------

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `bytes` without the mark. An odd last byte is returned in `tail`.
std::string Utf16LeToUtf8(std::string_view bytes, std::string& tail) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, u);  // unpaired surrogates keep their 3-byte form
  }
  tail.assign(bytes.substr(2 * n));
  return out;
}

void AppendUnit(std::string& out, uint32_t u) {
  out += static_cast<char>(u & 0xFF);
  out += static_cast<char>(u >> 8);
}

// Invalid UTF-8 bytes (only a caller's value can hold them) become U+FFFD.
std::string Utf8ToUtf16Le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
      cp = ((b0 & 0x1Fu) << 6) | bits(1);
      len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
      uint32_t c = ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
      if (c >= 0x800) {
        cp = c;
        len = 3;
      }
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
      uint32_t c = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendUnit(out, 0xD800 + (cp >> 10));
      AppendUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendUnit(out, cp);
    }
    i += len;
  }
  return out;
}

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
  bool racy = false;       // read within the tick of its last change
  std::string raw;         // the bytes read, kept while racy
  std::string tail;        // odd last byte of a UTF-16 file
  std::vector<TLine> lines;
  std::vector<TSection> sections;  // [0] is always the section "" before the first header
  std::unordered_map<std::string, std::size_t> index;  // lower-case name -> first section

  const TSection* Find(const std::string& section) const {
    auto it = index.find(LowerKey(section));
    return it == index.end() ? nullptr : &sections[it->second];
  }
  const TKey* Find(const std::string& section, const std::string& ident) const {
    const TSection* s = Find(section);
    if (!s) return nullptr;
    auto it = s->index.find(LowerKey(ident));
    return it == s->index.end() ? nullptr : &s->keys[it->second];
  }

  void Parse(std::string_view bytes);
  [[nodiscard]] std::string Serialize() const;
};

void TIniFile::Data::Parse(std::string_view bytes) {
  lines.clear();
  sections.clear();
  index.clear();
  tail.clear();
  encoding = TEncoding::Utf8;

  std::string converted;
  std::string_view text = bytes;
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    encoding = TEncoding::Utf16Le;
    converted = Utf16LeToUtf8(bytes.substr(2), tail);
    text = converted;
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding = TEncoding::Utf8Bom;
    text = bytes.substr(3);
  }

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t brk = text.find_first_of("\r\n", pos);
    TLine line;
    if (brk == std::string_view::npos) {
      line.text.assign(text.substr(pos));
      pos = text.size();
    } else {
      std::size_t len = (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? 2 : 1;
      line.text.assign(text.substr(pos, brk - pos));
      line.eol.assign(text.substr(brk, len));
      pos = brk + len;
    }
    lines.push_back(std::move(line));
  }

  sections.emplace_back();  // keys before the first header
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view t = TrimBlanks(lines[n].text);
    if (t.empty() || t.front() == ';') continue;
    if (t.front() == '[') {
      std::size_t close = t.rfind(']');
      if (close != std::string_view::npos) {
        sections.back().end = n;
        TSection s;
        s.name.assign(TrimBlanks(t.substr(1, close - 1)));
        s.header = static_cast<std::ptrdiff_t>(n);
        sections.push_back(std::move(s));
        continue;
      }
    }
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    TSection& s = sections.back();
    TKey key{std::string(TrimBlanks(t.substr(0, eq))), std::string(TrimBlanks(t.substr(eq + 1))), n};
    s.index.try_emplace(LowerKey(key.name), s.keys.size());
    s.keys.push_back(std::move(key));
  }
  sections.back().end = lines.size();

  // The section "" before the first header counts only when it holds keys.
  for (std::size_t i = sections[0].keys.empty() ? 1 : 0; i < sections.size(); ++i)
    index.try_emplace(LowerKey(sections[i].name), i);
}

std::string TIniFile::Data::Serialize() const {
  std::string text;
  std::size_t size = 0;
  for (const TLine& l : lines) size += l.text.size() + l.eol.size();
  text.reserve(size + 3);
  if (encoding == TEncoding::Utf8Bom) text = "\xEF\xBB\xBF";
  for (const TLine& l : lines) {
    text += l.text;
    text += l.eol;
  }
  if (encoding == TEncoding::Utf16Le) return "\xFF\xFE" + Utf8ToUtf16Le(text) + tail;
  return text;
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

TIniFile::~TIniFile() = default;

const TIniFile::Data& TIniFile::Load() const {
  platform::FileSignature sig = platform::StatFile(FFileName);
  std::optional<std::string> bytes;
  if (FData && FData->signature == sig) {
    if (!FData->racy) return *FData;
    bytes = platform::ReadFileBytes(FFileName, MaxFileBytes + 1);
    if (bytes && *bytes == FData->raw) {
      if (!IsRacy(sig, NowNs())) {
        FData->racy = false;
        FData->raw.clear();
        FData->raw.shrink_to_fit();
      }
      return *FData;
    }
  } else if (sig.exists) {
    bytes = platform::ReadFileBytes(FFileName, MaxFileBytes + 1);
  }
  auto data = std::make_unique<Data>();
  if (bytes) {
    data->truncated = bytes->size() > MaxFileBytes;
    if (data->truncated) bytes->resize(MaxFileBytes);
    data->Parse(*bytes);
  } else {
    data->Parse({});
  }
  data->signature = sig;
  data->racy = IsRacy(sig, NowNs());
  if (data->racy && bytes) data->raw = std::move(*bytes);
  FData = std::move(data);
  return *FData;
}

void TIniFile::Save(Data& data) {
  if (data.truncated) {
    FData.reset();
    throw EIniFileException("Unable to write to " + FFileName + ": the file is too large");
  }
  std::string bytes = data.Serialize();
  std::string error = platform::WriteFileAtomic(FFileName, bytes);
  if (!error.empty()) {
    FData.reset();  // the lines were changed in memory only: read the file again next time
    throw EIniFileException("Unable to write to " + FFileName + ": " + error);
  }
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
    list.push_back(d.sections[i].name);
  return list;
}

TStringList TIniFile::ReadSection(const std::string& section) const {
  TStringList list;
  if (const TSection* s = Load().Find(section)) {
    list.reserve(s->keys.size());
    for (const TKey& k : s->keys) list.push_back(k.name);
  }
  return list;
}

TStringList TIniFile::ReadSectionValues(const std::string& section) const {
  TStringList list;
  if (const TSection* s = Load().Find(section)) {
    list.reserve(s->keys.size());
    for (const TKey& k : s->keys) {
      // A duplicate key shows the value a read of its name gives: the first one's.
      const TKey& first = s->keys[s->index.at(LowerKey(k.name))];
      list.push_back(k.name + "=" + ValueAsRead(first.value));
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
    throw EIniFileException("Unable to write to " + FFileName + ": a line break in a section, key or value");
  Load();
  Data& d = *FData;
  const std::string name(TrimBlanks(ident));

  const TSection* found = d.Find(section);
  if (!found && TrimBlanks(section).empty()) found = &d.sections[0];  // keys before the first header
  if (found) {
    auto it = found->index.find(LowerKey(ident));
    if (it != found->index.end()) {
      const TKey& key = found->keys[it->second];
      if (key.value == value) return;
      d.lines[key.line].text = key.name + "=" + value;
    } else {
      // After the last non-empty line of the section, or right after its header.
      std::size_t begin = found->header < 0 ? 0 : static_cast<std::size_t>(found->header) + 1;
      std::size_t at = begin;
      for (std::size_t n = found->end; n > begin; --n) {
        if (!TrimBlanks(d.lines[n - 1].text).empty()) {
          at = n;
          break;
        }
      }
      if (at > 0 && d.lines[at - 1].eol.empty()) d.lines[at - 1].eol = "\r\n";
      d.lines.insert(d.lines.begin() + static_cast<std::ptrdiff_t>(at), TLine{name + "=" + value, "\r\n"});
    }
  } else {
    if (!d.lines.empty() && d.lines.back().eol.empty()) d.lines.back().eol = "\r\n";
    d.lines.push_back(TLine{"[" + std::string(TrimBlanks(section)) + "]", "\r\n"});
    d.lines.push_back(TLine{name + "=" + value, "\r\n"});
  }
  Save(d);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& section) {
  Load();
  Data& d = *FData;
  const std::string wanted = LowerKey(section);
  std::vector<bool> drop(d.lines.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < d.sections.size(); ++i) {
    const TSection& s = d.sections[i];
    if (s.header < 0 && s.keys.empty()) continue;
    if (LowerKey(s.name) != wanted) continue;
    for (std::size_t n = s.header < 0 ? 0 : static_cast<std::size_t>(s.header); n < s.end; ++n) drop[n] = true;
    any = true;
  }
  if (!any) return;
  std::vector<TLine> kept;
  kept.reserve(d.lines.size());
  for (std::size_t n = 0; n < d.lines.size(); ++n)
    if (!drop[n]) kept.push_back(std::move(d.lines[n]));
  d.lines = std::move(kept);
  Save(d);
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  Load();
  Data& d = *FData;
  const TKey* key = d.Find(section, ident);
  if (!key) return;
  d.lines.erase(d.lines.begin() + static_cast<std::ptrdiff_t>(key->line));
  Save(d);
}
