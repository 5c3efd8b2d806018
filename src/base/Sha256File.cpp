/*
 * Streams a file's chunks through one TSha256, so the whole content is never gathered here.
 */
#include "base/Sha256.h"

#include "platform/Files.h"

std::optional<TFileDigest> FileSha256(const std::string& path) {
  TSha256 sha;
  if (!platform::ReadFileChunks(path, [&sha](const char* data, std::size_t size) { sha.Update(data, size); }))
    return std::nullopt;
  // Read before HexDigest, whose Reset sets the count to 0.
  const std::int64_t size = sha.Size();
  return TFileDigest{sha.HexDigest(), size};
}
