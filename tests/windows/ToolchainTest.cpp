// What every Windows program stands on: SHA-256 by the system's BCrypt,
// Ed25519 signatures by the statically linked libsodium, and libcurl built
// with Schannel for TLS. Runs under Wine.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/Sha256.h"
#include "base/Signing.h"

namespace {

struct TDigestCase {
  std::string Message;
  const char* Digest;
};

// FIPS 180-2 example messages; the last is a million "a".
const TDigestCase kDigestCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
     "nopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(BCryptSha256, KnownDigestsHoweverTheBytesAreCut) {
  // Pieces below, at and above the 64-byte block, and a size that never
  // meets a block boundary evenly.
  for (const std::size_t piece :
       {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{997}}) {
    for (std::size_t i = 0; i < std::size(kDigestCases); ++i) {
      const TDigestCase& c = kDigestCases[i];
      SCOPED_TRACE("case " + std::to_string(i) + ", pieces of " + std::to_string(piece));
      TSha256 sha;
      if (piece == 0) {
        sha.Update(c.Message);
      } else {
        for (std::size_t at = 0; at < c.Message.size(); at += piece)
          sha.Update(std::string_view(c.Message).substr(at, piece));
      }
      EXPECT_EQ(sha.Size(), static_cast<std::int64_t>(c.Message.size()));
      EXPECT_EQ(sha.HexDigest(), c.Digest);
    }
  }
}

TEST(BCryptSha256, StartsOverAfterADigestAndSurvivesAMove) {
  TSha256 sha;
  sha.Update("ab");
  TSha256 moved(std::move(sha));
  moved.Update("c");
  EXPECT_EQ(moved.HexDigest(), kDigestCases[1].Digest);
  EXPECT_EQ(moved.Size(), 0);
  EXPECT_EQ(moved.HexDigest(), kDigestCases[0].Digest);
  moved.Update("ab");
  moved.Reset();
  moved.Update("abc");
  EXPECT_EQ(moved.HexDigest(), kDigestCases[1].Digest);
  EXPECT_EQ(Sha256Hex("abc"), kDigestCases[1].Digest);
}

TEST(Signing, SameSignatureAsOnLinuxForTheSameKeyAndMessage) {
  // RFC 8032 test 2: Ed25519 is deterministic, so a manifest signed on
  // Windows is byte for byte the one signed on Linux.
  const std::string secretKey =
      "TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs9QBfD6EOJWpK3CqdNG368nJgszy7ElozAzVXxKvRmDA==";
  const std::string publicKey = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
  const std::string signature =
      "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";
  EXPECT_EQ(SignMessage("\x72", secretKey), signature);
  EXPECT_TRUE(VerifyMessage("\x72", signature, publicKey));
  EXPECT_FALSE(VerifyMessage("\x73", signature, publicKey));
  // Fresh keys come from the system's random source.
  const TSigningKeyPair a = GenerateSigningKeyPair();
  const TSigningKeyPair b = GenerateSigningKeyPair();
  EXPECT_NE(a.PublicKey, b.PublicKey);
  EXPECT_TRUE(VerifyMessage("m", SignMessage("m", a.SecretKey), a.PublicKey));
}

TEST(Curl, SpeaksHttpsThroughSchannel) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::strstr(info->ssl_version, "Schannel"), nullptr) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  EXPECT_TRUE(info->features & CURL_VERSION_HTTPS_PROXY);
  EXPECT_TRUE(info->features & CURL_VERSION_ASYNCHDNS);
  bool http = false, https = false;
  for (const char* const* p = info->protocols; *p; ++p) {
    http = http || std::strcmp(*p, "http") == 0;
    https = https || std::strcmp(*p, "https") == 0;
  }
  EXPECT_TRUE(http);
  EXPECT_TRUE(https);
}

}  // namespace
