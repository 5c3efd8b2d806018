// The file sink: what arrives reaches the staged copy whole and in order,
// and the digest (taken as it arrives for the first MiB, read back from the
// copy on a thread of its own past it) is that of the content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Sha256.h"
#include "download/uVxFileSink.h"
#include "testlib/TestUtil.h"

namespace {

// Content of `size` bytes that differs at every position within a MiB, so
// that a piece out of place changes the digest.
std::string Content(std::size_t size, char salt = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + salt) & 0xFF);
  return s;
}

struct Written {
  std::string content, digest;
};

// Writes `kept` straight into a new copy (as bytes an earlier run kept),
// then `content` through a sink in pieces of `piece` bytes, and commits.
Written Through(const std::string& kept, const std::string& content, std::size_t piece, bool hashing) {
  testutil::TempDir dir;
  auto file = platform::StagedFile::CreateBeneath(dir.Path(), "f.bin");
  EXPECT_TRUE(file);
  if (!kept.empty()) EXPECT_TRUE(file->Write(kept.data(), kept.size()));
  std::string digest;
  {
    TFileSink sink(*file, hashing);
    if (hashing) sink.HashKept(kept.data(), kept.size());
    for (std::size_t at = 0; at < content.size(); at += piece) {
      const std::size_t n = std::min(piece, content.size() - at);
      EXPECT_TRUE(sink.Write(content.data() + at, n, at + n == content.size()));
    }
    EXPECT_TRUE(sink.Flush());
    digest = sink.HexDigest();
  }
  EXPECT_TRUE(file->Commit());
  return {testutil::ReadFile(dir / "f.bin"), digest};
}

TEST(FileSink, CopyAndDigestAreThoseOfTheContent) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    std::size_t keptSize, size, piece;
  };
  const Case cases[] = {
      {0, 0, 1},                 // empty
      {0, 4096, 4096},           // one small piece
      {0, 100000, 16384},        // gathered small pieces
      {0, MiB, 256 * 1024},      // exactly what is hashed as it arrives
      {0, MiB + 1, 7000},        // one byte past it, in pieces that straddle it
      {0, 3 * MiB + 5, 300000},  // large pieces written at once, read back
      {0, 5 * MiB, 65536},       // pieces at the size that is not gathered
      {2 * MiB, MiB + 3, 9000},  // kept bytes beyond the first MiB: all read back
      {1000, 2 * MiB, 100000},   // a few kept bytes, then past the first MiB
  };
  for (const Case& c : cases)
    for (const bool hashing : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "kept " << c.keptSize << ", size " << c.size << ", pieces of " << c.piece
                                        << (hashing ? ", hashed" : ""));
      const std::string kept = Content(c.keptSize, 1), content = Content(c.size);
      const Written w = Through(kept, content, c.piece, hashing);
      EXPECT_TRUE(w.content == kept + content);
      EXPECT_EQ(w.digest, hashing ? Sha256Hex(kept + content) : "");
    }
}

TEST(FileSink, ClearStartsTheContentAndTheDigestAnew) {
  for (const std::size_t before : {std::size_t(5000), std::size_t(3) << 20}) {
    SCOPED_TRACE(before);
    testutil::TempDir dir;
    auto file = platform::StagedFile::CreateBeneath(dir.Path(), "f.bin");
    ASSERT_TRUE(file);
    const std::string first = Content(before, 7), second = Content(2 << 20, 9);
    TFileSink sink(*file, true);
    for (std::size_t at = 0; at < first.size(); at += 100000)
      ASSERT_TRUE(sink.Write(first.data() + at, std::min<std::size_t>(100000, first.size() - at), false));
    sink.Clear();
    ASSERT_TRUE(file->Restart());
    ASSERT_TRUE(sink.Write(second.data(), second.size(), true));
    EXPECT_EQ(sink.HexDigest(), Sha256Hex(second));
  }
}

}  // namespace
