// UTF-16 text in files <-> the UTF-8 strings used everywhere in memory.
#pragma once

#include <string>
#include <string_view>

// The byte-order mark a text starts with; the one place that knows the marks.
enum class TByteOrderMark { None, Utf8, Utf16Le, Utf16Be };
[[nodiscard]] TByteOrderMark ByteOrderMarkOf(std::string_view bytes);
// The mark's bytes ("" for None).
[[nodiscard]] std::string_view ByteOrderMarkBytes(TByteOrderMark mark);

// A text file's bytes as UTF-8 without a mark: a UTF-8 mark is skipped, a
// UTF-16 one (either byte order) decoded; any other text is taken as UTF-8.
[[nodiscard]] std::string DecodeMarkedText(std::string_view bytes);

// UTF-16 bytes (without their byte-order mark) to UTF-8. Unpaired surrogates
// keep their 3-byte form, so a file holding them converts back unchanged. An
// odd last byte is not converted: it goes to `tail` when given, else is dropped.
[[nodiscard]] std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian = false, std::string* tail = nullptr);

// UTF-8 to UTF-16LE bytes (no mark). Malformed bytes, which only a caller's
// text can hold, become U+FFFD; 3-byte surrogate forms convert back to their unit.
[[nodiscard]] std::string Utf8ToUtf16Le(std::string_view utf8);
