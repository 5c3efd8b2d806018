/*
 * Recognises byte-order marks and converts between UTF-16 bytes and UTF-8 text. DecodeMarkedText
 * finds the mark, cuts it off and picks the conversion, while the two converters expect text
 * without a mark. Both directions let a lone surrogate through as a 3-byte form, and that
 * agreement is what makes a round trip lossless.
 */
#include "base/Encoding.h"

#include <cstdint>

namespace {

// Does not reject surrogates: D800 to DFFF take the 3-byte branch, which Utf16ToUtf8 relies on for
// unpaired ones.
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

// Low byte first; `u` must fit in 16 bits, so larger code points are split by the caller.
void AppendUnit(std::string& out, uint32_t u) {
  out += static_cast<char>(u & 0xFF);
  out += static_cast<char>(u >> 8);
}

}  // namespace

TByteOrderMark ByteOrderMarkOf(std::string_view bytes) {
  // The three marks differ in their first byte, so the order of the tests does not matter.
  for (const TByteOrderMark mark : {TByteOrderMark::Utf8, TByteOrderMark::Utf16Le, TByteOrderMark::Utf16Be})
    if (bytes.starts_with(ByteOrderMarkBytes(mark))) return mark;
  return TByteOrderMark::None;
}

std::string_view ByteOrderMarkBytes(TByteOrderMark mark) {
  switch (mark) {
    case TByteOrderMark::Utf8:
      return "\xEF\xBB\xBF";
    case TByteOrderMark::Utf16Le:
      return "\xFF\xFE";
    case TByteOrderMark::Utf16Be:
      return "\xFE\xFF";
    case TByteOrderMark::None:
      break;
  }
  return {};
}

std::string DecodeMarkedText(std::string_view bytes) {
  const TByteOrderMark mark = ByteOrderMarkOf(bytes);
  // Without a mark the length is 0 and the whole text stays.
  const std::string_view body = bytes.substr(ByteOrderMarkBytes(mark).size());
  switch (mark) {
    case TByteOrderMark::Utf16Le:
      return Utf16ToUtf8(body);
    case TByteOrderMark::Utf16Be:
      return Utf16ToUtf8(body, true);
    case TByteOrderMark::Utf8:
    case TByteOrderMark::None:
      break;
  }
  return std::string(body);
}

std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian, std::string* tail) {
  std::string out;
  out.reserve(bytes.size());
  // Counts whole units only, so an odd last byte is never read as half of one.
  const std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    const auto first = static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i]));
    const auto second = static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1]));
    return bigEndian ? (first << 8 | second) : (second << 8 | first);
  };
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 (hex).
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, u);  // unpaired surrogates keep their 3-byte form
  }
  // Also empties `tail` when the length is even, so no earlier content survives.
  if (tail) tail->assign(bytes.substr(2 * n));
  return out;
}

std::string Utf8ToUtf16Le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // These defaults stand unless a whole valid sequence is found. One bad byte then costs one
    // U+FFFD and the scan resumes at the next byte: E2 82 41 gives two U+FFFD and "A".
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
      // Refuses overlong forms, such as E0 80 80 for 0, but lets surrogates pass so that they
      // return to their single unit.
      if (c >= 0x800) {
        cp = c;
        len = 3;
      }
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
      uint32_t c = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      // Refuses overlong forms and values past the last code point; F4 90 80 80 would be 110000
      // (hex).
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      // Reverses the pairing in Utf16ToUtf8: 1F600 leaves F600, whose upper bits 3D give D83D and
      // lower ten bits 200 give DE00.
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
