/*
 * Creates Ed25519 key pairs and makes and checks detached signatures with libsodium, taking and
 * returning keys and signatures as Base64 text. DecodeOfSize guards the way in: libsodium reads
 * fixed lengths through bare pointers, so bytes of another length must not reach it. A malformed
 * secret key throws, while a malformed signature or public key just fails verification.
 */
#include "base/Signing.h"

#include <sodium.h>

#include <optional>
#include <stdexcept>

#include "base/Base64.h"
#include "base/SysUtils.h"

namespace {

void InitSodium() {
  // Repeated calls are fine: sodium_init returns 1 when it has already run, and a negative value
  // means failure.
  if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the signature library");
}

std::optional<std::string> DecodeOfSize(std::string_view text, std::size_t size) {
  std::optional<std::string> bytes = Base64Decode(Trim(text));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

TSigningKeyPair GenerateSigningKeyPair() {
  InitSodium();
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  TSigningKeyPair pair{Base64Encode(pk), Base64Encode(sk)};
  // A plain memset before the string is freed could be optimised away; sodium_memzero is not.
  sodium_memzero(sk.data(), sk.size());
  return pair;
}

std::string SignMessage(std::string_view message, std::string_view secretKey) {
  InitSodium();
  std::optional<std::string> sk = DecodeOfSize(secretKey, crypto_sign_SECRETKEYBYTES);
  if (!sk) throw std::invalid_argument("not an Ed25519 secret key");
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, Bytes(message), message.size(),
                       Bytes(*sk));
  sodium_memzero(sk->data(), sk->size());
  return Base64Encode(sig);
}

bool VerifyMessage(std::string_view message, std::string_view signature, std::string_view publicKey) {
  InitSodium();
  const std::optional<std::string> sig = DecodeOfSize(signature, crypto_sign_BYTES);
  const std::optional<std::string> pk = DecodeOfSize(publicKey, crypto_sign_PUBLICKEYBYTES);
  if (!sig || !pk) return false;
  return crypto_sign_verify_detached(Bytes(*sig), Bytes(message), message.size(), Bytes(*pk)) == 0;
}

bool IsPublicKeyText(std::string_view text) { return DecodeOfSize(text, crypto_sign_PUBLICKEYBYTES).has_value(); }

// A '#' ends the current key and hides the rest of its line, so "K1, K2#old" yields K1 and K2.
// Entries are not checked to be valid keys, and duplicates stay.
std::vector<std::string> ParseKeyList(std::string_view text) {
  std::vector<std::string> keys;
  std::string current;
  bool comment = false;
  const auto flush = [&] {
    if (!current.empty()) keys.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    current.clear();
  };
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      flush();
      comment = false;
    } else if (comment) {
      continue;
    } else if (c == '#') {
      flush();
      comment = true;
    } else if (c == ',' || IsTrimmedChar(c)) {
      flush();
    } else {
      current += c;
    }
  }
  // The last key may have no separator after it.
  flush();
  return keys;
}
