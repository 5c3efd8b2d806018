/*
 * Turns the backend's 32 digest bytes into 64 hex digits and checks text for that form.
 */
#include "base/Sha256.h"

std::string TSha256::HexDigest() {
  unsigned char md[32];
  Finish(md);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(2 * sizeof md, '\0');
  for (std::size_t i = 0; i < sizeof md; ++i) {
    // The high four bits come first, so byte 0x3a becomes "3a".
    hex[2 * i] = digits[md[i] >> 4];
    hex[2 * i + 1] = digits[md[i] & 15];
  }
  Reset();
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  TSha256 sha;
  sha.Update(bytes);
  return sha.HexDigest();
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}
