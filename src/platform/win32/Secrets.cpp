// Per-user secret protection on Windows: the data protection API with the
// current user's credentials (CryptProtectData), which the system ties to the
// user's logon; no key file of our own.
#include "platform/Secrets.h"

#include "platform/win32/WinUtil.h"

#include <dpapi.h>

namespace platform {

namespace {

constexpr std::string_view Object = "the user's data protection";

// Binds what is protected to this use: a blob another program of the same
// user protected for its own purpose does not open here, nor ours there.
constexpr char Entropy[] = "KivraUpdate proxy password";

DATA_BLOB BlobOf(const std::string& bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes the output of a CryptProtectData/CryptUnprotectData call and frees it,
// wiped first: it may be the clear secret.
std::string TakeBlob(DATA_BLOB& blob) {
  std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  blob = {};
  return out;
}

}  // namespace

void SetSecretKeyFileOverride(const std::string&) {}

Result<std::string> ProtectSecret(const std::string& clear) {
  DATA_BLOB in = BlobOf(clear);
  DATA_BLOB entropy = {sizeof Entropy - 1, reinterpret_cast<BYTE*>(const_cast<char*>(Entropy))};
  DATA_BLOB out{};
  // UI_FORBIDDEN: never a prompt; the program may run with no one watching.
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return win32::LastError("protect a secret with", Object);
  return TakeBlob(out);
}

Result<std::string> UnprotectSecret(const std::string& sealed) {
  if (sealed.empty()) return OsError(ERROR_INVALID_DATA, "open a secret with", Object, "the sealed data is empty");
  DATA_BLOB in = BlobOf(sealed);
  DATA_BLOB entropy = {sizeof Entropy - 1, reinterpret_cast<BYTE*>(const_cast<char*>(Entropy))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return win32::LastError("open a secret with", Object);
  return TakeBlob(out);
}

}  // namespace platform
