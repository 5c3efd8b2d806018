// The small runtime under every Part: the exception hierarchy, integer
// conversion and ASCII string helpers.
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
// A profile file could not be written; the message names the file.
class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};
// A component or object of the wrong class: "Invalid class typecast".
class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
};

// Integer conversion: optional leading blanks, optional sign, then decimal
// digits, or hexadecimal digits after "$", "x"/"X" or "0x"/"0X". The value
// must fit 32 bits (hex up to FFFFFFFF is taken as its 32-bit pattern).
[[nodiscard]] bool TryStrToInt(std::string_view text, int32_t& value);
// Throws EConvertError naming the text when it is no integer.
[[nodiscard]] int32_t StrToInt(std::string_view text);
[[nodiscard]] int32_t StrToIntDef(std::string_view text, int32_t def);

// Removes characters with codes 0..32 at both ends / at one end.
[[nodiscard]] std::string Trim(std::string_view s);
[[nodiscard]] std::string TrimLeft(std::string_view s);
[[nodiscard]] std::string TrimRight(std::string_view s);
// Letter case of A..Z only.
[[nodiscard]] std::string AsciiLower(std::string_view s);
[[nodiscard]] bool SameText(std::string_view a, std::string_view b);
[[nodiscard]] std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// printf-style formatting into a std::string.
[[nodiscard]] std::string Format(const char* fmt, ...) KIVRA_PRINTF_FORMAT(1, 2);
