// SHA-256 digests, computed by the system's crypto library (which uses the
// processor's SHA instructions where it has them): OpenSSL's EVP on Linux
// (Sha256Evp.cpp), BCrypt on Windows (Sha256BCrypt.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// An incremental digest: Update with the bytes in order, then HexDigest.
class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(TSha256&&) noexcept;
  TSha256& operator=(TSha256&&) noexcept;
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // Bytes hashed since construction or the last Reset.
  [[nodiscard]] std::int64_t Size() const { return FSize; }
  // The digest of everything hashed so far, as 64 lower-case hex digits; the
  // state is then reset for a new digest.
  [[nodiscard]] std::string HexDigest();
  void Reset();

 private:
  // Ends the digest into `digest`; the backend's state is unusable until
  // the next Reset.
  void Finish(unsigned char (&digest)[32]);

  struct TState;  // the backend's: OpenSSL EVP on Linux, BCrypt on Windows
  std::unique_ptr<TState> FState;
  std::int64_t FSize = 0;
};

[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

// The digest and size of a file's content; nullopt when it cannot be read.
struct TFileDigest {
  std::string Sha256;  // 64 lower-case hex digits
  std::int64_t Size = 0;
};
[[nodiscard]] std::optional<TFileDigest> FileSha256(const std::string& path);

// True when `text` is 64 hex digits (either letter case).
[[nodiscard]] bool IsSha256Hex(std::string_view text);
