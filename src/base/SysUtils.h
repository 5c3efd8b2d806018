// The small runtime the rest of the system stands on: the exception
// hierarchy, integer conversion, character classes and ASCII string helpers.
// Each helper exists once, here; the other layers use these.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Compiler.h"

// Root of every error that the system lets propagate.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A text that is no integer: "'abc' is not a valid integer value".
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};
// An index past the end of a list: "List index out of bounds (3)".
class EListError : public Exception {
 public:
  using Exception::Exception;
};
// A component or object of the wrong class: "Invalid class typecast".
class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
};

// Which prefixes introduce a hexadecimal number.
enum class THexPrefixes {
  PascalAndC,  // "$", "x"/"X" and "0x"/"0X" (integer conversion)
  COnly,       // "0x"/"0X" only (integers in profile files)
};
// The one integer parser: optional sign, then decimal digits, or hexadecimal
// digits after a prefix of `hex`. Decimal must fit 32 bits; hexadecimal up to
// FFFFFFFF is taken as its 32-bit pattern ($FFFFFFFF is -1). Nothing else may
// follow or precede; the empty text is no number.
[[nodiscard]] bool TryParseInt32(std::string_view text, THexPrefixes hex, int32_t& value);

// Integer conversion: leading spaces, then TryParseInt32 with every prefix.
[[nodiscard]] bool TryStrToInt(std::string_view text, int32_t& value);
// Throws EConvertError naming the text when it is no integer.
[[nodiscard]] int32_t StrToInt(std::string_view text);
[[nodiscard]] int32_t StrToIntDef(std::string_view text, int32_t def);

// Number conversion in the default number format: blanks around, optional
// sign, decimal digits with '.' as the decimal separator, optional exponent
// ("1.5", "-.25", "2E-3"); no hexadecimal, no names such as "INF". A value
// beyond the range of double is no number.
[[nodiscard]] bool TryStrToFloat(std::string_view text, double& value);
// Throws EConvertError naming the text when it is no number.
[[nodiscard]] double StrToFloat(std::string_view text);

// Character classes, each named by the rule it serves.
// Codes 0..32: what Trim removes.
[[nodiscard]] constexpr bool IsTrimmedChar(char c) { return static_cast<unsigned char>(c) <= 32; }
// Codes 1..32: the blanks of the item-list rule, which end an item outside quotes.
[[nodiscard]] constexpr bool IsItemBlank(char c) { return c != 0 && IsTrimmedChar(c); }
// Space and tab: the blanks trimmed around names and values of profile files.
[[nodiscard]] constexpr bool IsProfileBlank(char c) { return c == ' ' || c == '\t'; }
// Letter case of A..Z only; every other byte stays as it is.
[[nodiscard]] constexpr char AsciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Removes characters with codes 0..32 at both ends / at one end.
[[nodiscard]] std::string Trim(std::string_view s);
[[nodiscard]] std::string TrimLeft(std::string_view s);
[[nodiscard]] std::string TrimRight(std::string_view s);
// Letter case of A..Z only.
[[nodiscard]] std::string AsciiLower(std::string_view s);
[[nodiscard]] bool SameText(std::string_view a, std::string_view b);
// A hash that agrees with SameText: equal without regard to the case of A..Z
// gives equal hashes (FNV-1a over the lowered bytes).
[[nodiscard]] uint64_t SameTextHash(std::string_view s);
// The text with control characters made visible as "\xHH" (C0 codes, DEL and
// the UTF-8 forms of C1 codes), so that text from outside cannot drive a
// terminal. Tab, LF and the CR of a CR LF stay as they are.
[[nodiscard]] std::string EscapeControlChars(std::string_view s);
[[nodiscard]] std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// printf-style formatting into a std::string.
[[nodiscard]] std::string Format(const char* fmt, ...) KIVRA_PRINTF_FORMAT(1, 2);
