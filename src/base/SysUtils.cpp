/*
 * Turns text into integers and doubles and supplies the trimming, comparing, escaping, replacing
 * and formatting of byte strings. The integer functions form a chain: StrToInt and StrToIntDef go
 * through TryStrToInt, which skips leading spaces and leaves the parsing to TryParseInt32. The Try
 * functions report bad text by returning false and write their output only on success; StrToInt
 * and StrToFloat turn that false into EConvertError. Nothing is kept between calls.
 */
#include "base/SysUtils.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <system_error>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TryParseInt32(std::string_view text, THexPrefixes prefixes, int32_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  // Tested before the one-character prefixes, for both prefix sets. A lone "0" fails the length
  // test and is parsed as decimal zero.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  } else if (prefixes == THexPrefixes::PascalAndC && i < text.size() &&
             (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  }
  // Rejects text with no digits left: "", "-", "$" and "0x" all end here.
  if (i >= text.size()) return false;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return false;
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Checked after each digit, so the next multiplication starts from at most 32 bits and cannot
    // overflow the 64-bit magnitude, however long the text is.
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    // A hex literal names a 32-bit pattern: $FFFFFFFF is -1.
    uint32_t bits = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps, so "-$1" becomes FFFFFFFF, which is -1.
    if (negative) bits = 0u - bits;
    value = static_cast<int32_t>(bits);
    return true;
  }
  if (negative) {
    // The negative range reaches one further: "-2147483648" passes, and the negation runs in 64
    // bits because 2147483648 does not fit int32_t.
    if (magnitude > 0x80000000ull) return false;
    value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  } else {
    if (magnitude > 0x7FFFFFFFull) return false;
    value = static_cast<int32_t>(magnitude);
  }
  return true;
}

bool TryStrToInt(std::string_view text, int32_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;  // leading spaces are tolerated, as before a number
  // Only leading spaces were skipped, so "12 " fails on its trailing one.
  return TryParseInt32(text.substr(i), THexPrefixes::PascalAndC, value);
}

int32_t StrToInt(std::string_view text) {
  int32_t v = 0;
  if (!TryStrToInt(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

int32_t StrToIntDef(std::string_view text, int32_t def) {
  int32_t v = 0;
  return TryStrToInt(text, v) ? v : def;
}

bool TryStrToFloat(std::string_view text, double& value) {
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  std::string_view t = text.substr(b, e - b);
  bool negative = false;
  // The sign is taken off here and applied at the end, since from_chars accepts no leading '+'.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // from_chars would also take "inf", "nan" and a second sign; the default
  // format has digits, one point and an exponent only.
  std::size_t i = 0, digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." and "e5" do not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t expStart = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == expStart) return false;
  }
  if (i != t.size()) return false;
  double v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // A well-formed number can still fail here: "1e999" is reported as out of range.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return false;
  value = negative ? -v : v;
  return true;
}

double StrToFloat(std::string_view text) {
  double v = 0;
  if (!TryStrToFloat(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

std::string Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string TrimLeft(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && IsTrimmedChar(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && IsTrimmedChar(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string AsciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLowerChar(c);
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  // Equal lengths also keep the index into `b` within bounds below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  return true;
}

uint64_t SameTextHash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // The cast to unsigned char keeps bytes above 127 from being sign-extended into the high bits of
  // the hash.
  for (const char c : s) h = (h ^ static_cast<unsigned char>(AsciiLowerChar(c))) * 1099511628211ull;
  return h ^ (h >> 29);  // folds the high bits into the low ones that pick a slot
}

std::string EscapeControlChars(std::string_view s) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, unsigned char b) {
    out += "\\x";
    out += Hex[b >> 4];
    out += Hex[b & 15];
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A CR without a following LF is escaped: "a\rb" gives "a\x0Db".
    const bool keep = b == '\t' || b == '\n' || (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
    if ((b < 32 && !keep) || b == 0x7F) {
      escape(out, b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // Consumes both bytes but shows only the second: C2 9B comes out as "\x9B".
      escape(out, static_cast<unsigned char>(s[++i]));  // U+0080..U+009F, e.g. CSI
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at `pos` without advancing it, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string r;
  r.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    r.append(s.substr(pos, hit - pos));
    r.append(to);
    // Continues behind the match in the source, so inserted text is not searched again: "a" to
    // "aa" turns "aba" into "aabaa".
    pos = hit + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call uses up `ap`, so the writing call needs its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string r;
  // A formatting error (negative length) gives the empty string, as does empty output.
  if (n > 0) {
    // One extra byte for the terminating zero that vsnprintf writes; the second resize drops it.
    // For "42" the length is 2 and the buffer 3.
    r.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(r.data(), r.size(), fmt, ap2);
    r.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return r;
}
