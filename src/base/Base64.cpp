/*
 * Converts between raw bytes and base64 text through libsodium, whose initialisation is checked
 * first.
 */
#include "base/Base64.h"

#include <sodium.h>

std::string Base64Encode(const std::string& bytes) {
  if (sodium_init() < 0) return {};
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (sodium_init() < 0) return std::nullopt;
  // Four characters hold three bytes; the extra 3 cover the integer division: 5 characters get 6
  // bytes of room.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character without failing, so the end is
  // compared too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}
