// Per-user protection of a secret (the proxy password). POSIX seals it with a
// per-user key file as described below; Windows uses the system's data
// protection for the user (CryptProtectData), with no key file of ours.
#pragma once

#include <string>

#include "platform/Status.h"

namespace platform {

// Protects a secret for the current user (libsodium secretbox under a random
// per-user key kept in a file only that user may read or write, created on
// first need with mode 0600 in directories created with mode 0700). Returns
// the sealed bytes: nonce and ciphertext. A key file that group or others
// may read or write is refused, never used.
[[nodiscard]] Result<std::string> ProtectSecret(const std::string& clear);
// Opens what ProtectSecret sealed. Fails on another user's or another key,
// on damaged data, and on a key file that others may read or write.
[[nodiscard]] Result<std::string> UnprotectSecret(const std::string& sealed);
// Where the per-user key lives; tests point it at a temporary file ("" resets).
// An implementation without a key file ignores it.
void SetSecretKeyFileOverride(const std::string& path);

}  // namespace platform
