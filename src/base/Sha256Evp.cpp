// TSha256 on OpenSSL's EVP interface (the Linux build).
#include <openssl/evp.h>

#include <new>

#include "base/Sha256.h"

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

void TSha256::Finish(unsigned char (&digest)[32]) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(FState->Ctx, digest, &len);
}
