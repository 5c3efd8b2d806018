// TSha256 on the Windows CNG primitives (BCrypt), the Windows build's
// counterpart of Sha256Evp.cpp.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/Sha256.h"

namespace {

[[noreturn]] void ThrowStatus(const char* call, NTSTATUS status) {
  char text[96];
  std::snprintf(text, sizeof text, "SHA-256: %s failed with status 0x%08lx", call, static_cast<unsigned long>(status));
  throw std::runtime_error(text);
}

// The algorithm provider is costly to open and may be shared by any number of
// hash objects on any threads: one for the process, never closed.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptOpenAlgorithmProvider", status);
    return alg;
  }();
  return provider;
}

}  // namespace

struct TSha256::TState {
  BCRYPT_HASH_HANDLE Hash = nullptr;
  void Close() {
    if (Hash) BCryptDestroyHash(Hash);
    Hash = nullptr;
  }
  ~TState() { Close(); }
};

TSha256::TSha256() : FState(std::make_unique<TState>()) { Reset(); }

TSha256::~TSha256() = default;
TSha256::TSha256(TSha256&&) noexcept = default;
TSha256& TSha256::operator=(TSha256&&) noexcept = default;

void TSha256::Reset() {
  // A finished hash object cannot take more data: each digest gets a new
  // one (its memory allocated by the system).
  FState->Close();
  const NTSTATUS status = BCryptCreateHash(Sha256Provider(), &FState->Hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptCreateHash", status);
  FSize = 0;
}

void TSha256::Update(const void* data, std::size_t size) {
  // BCryptHashData takes at most 4 GiB - 1 bytes a call.
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  for (std::size_t left = size; left > 0;) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
    const NTSTATUS status = BCryptHashData(FState->Hash, bytes, piece, 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptHashData", status);
    bytes += piece;
    left -= piece;
  }
  FSize += static_cast<std::int64_t>(size);
}

void TSha256::Finish(unsigned char (&digest)[32]) {
  const NTSTATUS status = BCryptFinishHash(FState->Hash, digest, sizeof digest, 0);
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("BCryptFinishHash", status);
}
