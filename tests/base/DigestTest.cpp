// SHA-256 digests and Ed25519 manifest signatures.
#include <gtest/gtest.h>

#include <string>

#include "base/Sha256.h"
#include "base/Signing.h"
#include "platform/Files.h"
#include "testlib/TestUtil.h"

namespace {

// The digests are standard SHA-256 test vectors, so the code is checked against known answers and
// not against itself.
TEST(Sha256, KnownDigestsInOnePieceAndInManyPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same digest however the bytes are cut, and the state starts over
  // after a digest.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // These 56 bytes do not fit one 64-byte block once the 0x80 byte and the 8-byte length are added
  // (65), so the padding runs into a second block.
  TSha256 sha;
  for (char c : text) sha.Update(&c, 1);
  EXPECT_EQ(sha.Size(), static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(sha.HexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha.Size(), 0);
  EXPECT_EQ(sha.HexDigest(), Sha256Hex(""));
}

TEST(Sha256, FileDigestCoversContentsLargerThanOneRead) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "big.bin";
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a read buffer dropped,
  // repeated or swapped changes the digest. The 17 extra bytes make the last read a short one.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(platform::WriteFileAtomic(path, content));
  const auto digest = FileSha256(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->Sha256, Sha256Hex(content));
  EXPECT_EQ(digest->Size, static_cast<std::int64_t>(content.size()));
  EXPECT_FALSE(FileSha256(dir.Path() + "missing"));
  EXPECT_FALSE(FileSha256(dir.Path()));  // a directory has no content
  EXPECT_TRUE(IsSha256Hex(digest->Sha256));
  EXPECT_FALSE(IsSha256Hex(digest->Sha256.substr(1)));
  // The right length of 64, with a single character that is no hex digit at the very end.
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a') + "g"));
}

TEST(Signing, OnlyTheSignersKeyVerifiesTheExactBytes) {
  const TSigningKeyPair signer = GenerateSigningKeyPair();
  const TSigningKeyPair other = GenerateSigningKeyPair();
  EXPECT_TRUE(IsPublicKeyText(signer.PublicKey));
  // The two key texts are told apart by form, so a secret key put where the public one belongs is
  // noticed. SignMessage below refuses the opposite mix-up by throwing.
  EXPECT_FALSE(IsPublicKeyText(signer.SecretKey));
  const std::string manifest = "[Version]\r\nVer=1.1.0.0\r\n";
  const std::string sig = SignMessage(manifest, signer.SecretKey);
  EXPECT_TRUE(VerifyMessage(manifest, sig, signer.PublicKey));
  EXPECT_TRUE(VerifyMessage(manifest, " " + sig + "\r\n", signer.PublicKey));  // as a text file holds it
  EXPECT_FALSE(VerifyMessage(manifest, sig, other.PublicKey));
  EXPECT_FALSE(VerifyMessage(manifest + " ", sig, signer.PublicKey));
  EXPECT_FALSE(VerifyMessage("[Version]\nVer=1.1.0.0\n", sig, signer.PublicKey));  // line ends count
  EXPECT_FALSE(VerifyMessage(manifest, "not base64!", signer.PublicKey));
  // A malformed key or signature makes verification return false; it does not throw, unlike
  // signing with a bad key.
  EXPECT_FALSE(VerifyMessage(manifest, sig, "AAAA"));
  EXPECT_THROW((void)SignMessage(manifest, signer.PublicKey), std::invalid_argument);
}

TEST(Signing, KeyListTakesOneOrMoreKeysPerLineAndSkipsComments) {
  // Spaces, commas and line ends all separate keys, and a # drops the rest of its line, even when
  // key text follows it at once as in #EEE=.
  EXPECT_EQ(ParseKeyList("# keys of Dorvane\nAAA= BBB=,CCC=\r\n\n  DDD=  # old key\n#EEE=\n"),
            (std::vector<std::string>{"AAA=", "BBB=", "CCC=", "DDD="}));
  EXPECT_TRUE(ParseKeyList("").empty());
  EXPECT_TRUE(ParseKeyList(" , \n# only a comment").empty());
}

}  // namespace
