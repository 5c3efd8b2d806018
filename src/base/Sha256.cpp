#include "base/Sha256.h"

#include <openssl/evp.h>

#include <new>

#include "platform/Files.h"

struct TSha256::TState {
  EVP_MD_CTX* Ctx = nullptr;
  ~TState() { EVP_MD_CTX_free(Ctx); }
};

TSha256::TSha256() : FState(std::make_unique<TState>()) {
  FState->Ctx = EVP_MD_CTX_new();
  if (!FState->Ctx) throw std::bad_alloc();
  Reset();
}

TSha256::~TSha256() = default;
TSha256::TSha256(TSha256&&) noexcept = default;
TSha256& TSha256::operator=(TSha256&&) noexcept = default;

void TSha256::Reset() {
  // EVP_sha256 is the library's built-in implementation, which picks the
  // processor's SHA extensions at run time.
  if (EVP_DigestInit_ex(FState->Ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  FSize = 0;
}

void TSha256::Update(const void* data, std::size_t size) {
  if (size == 0) return;
  EVP_DigestUpdate(FState->Ctx, data, size);
  FSize += static_cast<std::int64_t>(size);
}

std::string TSha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(FState->Ctx, md, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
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

std::optional<TFileDigest> FileSha256(const std::string& path) {
  TSha256 sha;
  if (!platform::ReadFileChunks(path, [&sha](const char* data, std::size_t size) { sha.Update(data, size); }))
    return std::nullopt;
  const std::int64_t size = sha.Size();
  return TFileDigest{sha.HexDigest(), size};
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}
