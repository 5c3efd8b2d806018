// Ed25519 signatures of release manifests. Keys and signatures travel as
// base64 text (standard alphabet): a public key is 32 bytes, a secret key 64
// (its seed followed by its public key), a signature 64.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct TSigningKeyPair {
  std::string PublicKey;  // base64
  std::string SecretKey;  // base64
};
[[nodiscard]] TSigningKeyPair GenerateSigningKeyPair();

// The detached signature of `message` (base64). Throws std::invalid_argument
// when `secretKey` is no valid secret key.
[[nodiscard]] std::string SignMessage(std::string_view message, std::string_view secretKey);

// True when `signature` is a valid signature of `message` by `publicKey`.
// Blanks around both texts are ignored; a malformed key or signature is
// simply not valid.
[[nodiscard]] bool VerifyMessage(std::string_view message, std::string_view signature, std::string_view publicKey);

// True when `text` is a well-formed public key.
[[nodiscard]] bool IsPublicKeyText(std::string_view text);

// The keys of a key list: one or more per line, separated by blanks or
// commas; '#' starts a comment that runs to the end of the line. Items are
// returned as written, valid or not (callers report the ones that are not).
[[nodiscard]] std::vector<std::string> ParseKeyList(std::string_view text);
