// Files checked against their digest and size while they are written, and
// transfers that broke off continued by a later run.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "download/DownloadTestUtil.h"
#include "download/uVxDownloader.h"

using dltest::EventLog;
using dltest::LogHas;
using dltest::Record;
using testutil::ReadFile;
using testutil::WriteFile;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Bytes that differ at every position, so a piece at the wrong offset shows.
std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  // The seed alone decides the bytes, so seeds 1 and 2 give different files of equal length, which
  // the test of a file changed on the server relies on.
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The size is decimal text, not a number, because an empty field means that this part is not
// checked.
TVxFileCheck CheckOf(const std::string& content) { return {Sha256Hex(content), std::to_string(content.size())}; }

// Relative to the local directory of the download.
constexpr const char* ResumeDir = "~Resume";

class CheckedDownload : public ::testing::Test {
 protected:
  // LogHas searches the debug log, so a message left by an earlier test could satisfy a later one.
  void SetUp() override { ResetDebugLogForTests(); }
  void TearDown() override { ResetDebugLogForTests(); }

  // Check i belongs to file i, and the list of checks may be shorter than the list of files. Tests
  // override the address or directory set here before they call Start.
  std::unique_ptr<TVxProxyDownloader> Make(const V& files, const std::vector<TVxFileCheck>& checks, EventLog& ev) {
    auto d = std::make_unique<TVxProxyDownloader>();
    d->SetRemoteURLPath(rel.Base());
    d->SetLocalDir(rel.LocalDir());
    d->FileList() = files;
    d->FileChecks() = checks;
    // The expected event lists are fixed, so the events must come in list order whatever number
    // this gives.
    d->SetMaxParallelTransfers(dltest::TransfersAtOnce());
    Record(*d, ev);
    return d;
  }

  dltest::Release rel;
};

// b.bin sits between two unchecked files, so a refusal also shows its reach: a.bin stays
// installed, b.bin keeps its earlier content and c.bin is not started.
TEST_F(CheckedDownload, AFileMustMatchItsCheckBeforeItTakesItsPlace) {
  const std::string good = Pattern(300000);
  rel.Put("a.bin", "AAAA");
  rel.Put("b.bin", good);
  rel.Put("c.bin", "CCCC");
  struct Case {
    std::string what;
    TVxFileCheck check;
    std::string error;  // "" when b.bin is taken
  };
  const std::string digest = Sha256Hex(good);
  // A well-formed digest of other bytes, so the refusal comes from the comparison and not from the
  // format.
  const std::string other = Sha256Hex("other");
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"digest and size", CheckOf(good), ""},
      {"digest only, upper case", {upper, ""}, ""},
      {"size only", {"", "300000"}, ""},
      {"no check", {}, ""},
      {"wrong digest",
       {other, "300000"},
       "Checksum mismatch: \"b.bin\" has SHA-256 " + digest + ", the manifest says " + other},
      {"announced shorter than the check",
       {digest, "300001"},
       "Size mismatch: \"b.bin\" is announced with 300000 bytes, the manifest says 300001"},
      {"announced longer than the check",
       {digest, "299999"},
       "Size mismatch: \"b.bin\" is announced with 300000 bytes, the manifest says 299999"},
  };
  for (const Case& c : cases) {
    ResetDebugLogForTests();
    // Restores the starting state for each row: a c.bin left by an accepted row would spoil the
    // directory listing checked after a refused one.
    WriteFile(rel.local / "b.bin", "earlier");
    fs::remove(rel.local / "c.bin");
    EventLog ev;
    auto d = Make({"a.bin", "b.bin", "c.bin"}, {{}, c.check, {}}, ev);
    bool accepted = false;
    // An empty result lets the file through. The flag records that the hook was asked about b.bin
    // at all, which must not happen once the check has failed.
    d->SetAcceptFile([&](const std::string& name, const std::string&) {
      accepted = accepted || name == "b.bin";
      return std::string();
    });
    d->Start();
    if (c.error.empty()) {
      EXPECT_EQ(ev.Events(), (V{"startfiles", "start:a.bin", "done:a.bin", "start:b.bin", "done:b.bin", "start:c.bin",
                                "done:c.bin", "alldone"}))
          << c.what;
      EXPECT_EQ(rel.Local("b.bin"), good) << c.what;
      continue;
    }
    // A size refused on the announced length alone still comes after the start event, and nothing
    // follows the failure, not even alldone.
    EXPECT_EQ(ev.Events(), (V{"startfiles", "start:a.bin", "done:a.bin", "start:b.bin", "failure:b.bin"})) << c.what;
    EXPECT_EQ(d->LastError(), c.error) << c.what;
    EXPECT_TRUE(LogHas("错误：" + c.error)) << c.what;
    EXPECT_FALSE(accepted) << c.what << ": judged before the check";
    EXPECT_EQ(rel.Local("b.bin"), "earlier") << c.what;
    // The exact listing also proves that no temporary file stays behind.
    EXPECT_EQ(dltest::DirNames(rel.LocalDir()), (V{"a.bin", "b.bin"})) << c.what;
  }
}

TEST_F(CheckedDownload, ABodyPastTheCheckedSizeStopsThere) {
  // No announced length and a body without end: only the check's size can
  // stop it.
  peers::RawHttpServer endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(65536, 'e'),
                               peers::RawHttpServer::kRepeat);
  EventLog ev;
  // One block of 65536 bytes fits the limit; the second makes 131072 and crosses it. next.bin is
  // listed only to show that the run does not go on to it.
  auto d = Make({"f.bin", "next.bin"}, {{"", "100000"}}, ev);
  d->SetRemoteURLPath(endless.BaseURL());
  d->Start();
  EXPECT_EQ(ev.Events(), (V{"startfiles", "start:f.bin", "failure:f.bin"}));
  EXPECT_EQ(d->LastError(), "Size mismatch: \"f.bin\" is longer than the 100000 bytes the manifest says");
  // The bytes received before the stop are removed too.
  EXPECT_TRUE(dltest::DirNames(rel.LocalDir()).empty());
}

// ---- resume -------------------------------------------------------------------------

// nginx sends the first 128 KiB of each answer for a file under r/ (and n/)
// at once and the rest at 32 KiB/s: a time limit of a second breaks a first
// run of a 200 KiB file off after 128 KiB, while the rest comes at once in a
// second run (and the whole file in a few seconds). n/ ignores ranges.
constexpr std::size_t FastPart = 128 * 1024;
// 128k is FastPart in nginx's notation, so the two must change together: a test expects at least
// that much to be kept.
const std::string ThrottledLocations =
    "location /update/r/ { limit_rate_after 128k; limit_rate 32k; }\n"
    "location /update/n/ { limit_rate_after 128k; limit_rate 32k; max_ranges 0; }\n";

class Resume : public CheckedDownload {
 protected:
  // The throttled server below serves the same directory in place of this one.
  Resume() { rel.nginx.Stop(); }

  // Fetches `name` with `check`, resume data kept in ResumeDir; with
  // `breakOff` the transfer is given up after about a second.
  V Run(const std::string& name, const TVxFileCheck& check, bool breakOff) {
    EventLog ev;
    // Each run gets a new downloader, so a second run can know of the first only through the files
    // in ResumeDir, as after a restart of the program.
    auto d = Make({name}, {check}, ev);
    d->SetRemoteURLPath(nginx.BaseURL() + "update/");
    d->SetResumeDir(ResumeDir);
    if (breakOff) {
      d->SetLowSpeedTime(0);
      d->SetLowSpeedLimit(1 << 30);
      // This allowance has to be what ends the transfer: a test expects the error "Operation took
      // too long".
      d->SetTransferTimeAllowance(1);
    }
    d->Start();
    lastError = d->LastError();
    return ev.Events();
  }

  // A missing directory counts as empty, so it does not matter whether the downloader removes the
  // directory or just its files.
  V ResumeFiles() const { return fs::exists(rel.local / ResumeDir) ? dltest::DirNames(rel.local / ResumeDir) : V{}; }
  // The one kept ".part" file.
  std::string PartPath() const {
    // The length test comes first because size() - 5 is unsigned: for a shorter name it would wrap
    // around and substr would throw.
    for (const auto& n : ResumeFiles())
      if (n.size() > 5 && n.substr(n.size() - 5) == ".part") return rel.local / (std::string(ResumeDir) + "/" + n);
    return {};
  }
  // "<status> <body bytes> \"<Range>\"" of the last request.
  std::string LastRequest(std::size_t count) const {
    // `count` is the total since the server started, not since the last call, so a test passes 2
    // after its second request and 3 after its third.
    const auto lines = nginx.WaitAccessLogLines(count);
    if (lines.size() != count) return "(" + std::to_string(lines.size()) + " requests)";
    const std::string& l = lines.back();
    // The first quote followed by a blank closes the logged request line; what remains looks like
    // 206 73728 "bytes=131072-", or has "-" last when no range was sent.
    const auto q = l.find("\" ");
    return q == std::string::npos ? l : l.substr(q + 2);
  }

  // As a member of the derived class it is destroyed before rel, whose directory it serves.
  peers::NginxServer nginx{rel.www.Path(), ThrottledLocations};
  std::string lastError;
};

TEST_F(Resume, ABrokenTransferKeepsWhatArrivedAndTheNextRunFetchesTheRest) {
  const std::string content = Pattern(200 * 1024);
  rel.Put("r/big.bin", content);
  WriteFile(rel.local / "r/big.bin", "earlier");
  WriteFile(rel.local / (std::string(ResumeDir) + "/0123.part"), "of a file no longer listed");

  // The name is listed with a backslash, but the events carry only its last part.
  EXPECT_EQ(Run("r\\big.bin", CheckOf(content), true), (V{"startfiles", "start:big.bin", "failure:big.bin"}));
  EXPECT_EQ(lastError.rfind("Operation took too long", 0), 0u) << lastError;
  // Nothing under the file's name changed, and only this file's data is kept.
  EXPECT_EQ(rel.Local("r/big.bin"), "earlier");
  EXPECT_EQ(dltest::DirNames(rel.local / "r"), (V{"big.bin"}));
  // Two files belong to one transfer: the .part and a companion. The stale 0123.part would make a
  // third.
  EXPECT_EQ(ResumeFiles().size(), 2u) << ::testing::PrintToString(ResumeFiles());
  const std::string kept = ReadFile(PartPath());
  ASSERT_GE(kept.size(), FastPart);
  // One second at 32 KiB/s adds about 32 KiB to the fast 128, so some 160 of the 200 KiB arrive.
  ASSERT_LT(kept.size(), content.size());
  EXPECT_EQ(kept, content.substr(0, kept.size()));

  EXPECT_EQ(Run("r\\big.bin", CheckOf(content), false), (V{"startfiles", "start:big.bin", "done:big.bin", "alldone"}));
  // The body must be exactly the missing tail; a transfer that started over would show status 200
  // and all 204800 bytes.
  EXPECT_EQ(LastRequest(2),
            "206 " + std::to_string(content.size() - kept.size()) + " \"bytes=" + std::to_string(kept.size()) + "-\"");
  EXPECT_TRUE(rel.Local("r/big.bin") == content);
  EXPECT_TRUE(ResumeFiles().empty()) << ::testing::PrintToString(ResumeFiles());
}

// Each row breaks a transfer off and then gives a reason not to continue it. The second run must
// still end with the server's current content, after a range answered in full, a range refused and
// asked again without one, or no range at all.
TEST_F(Resume, WhatCannotContinueTheKeptBytesStartsOver) {
  const std::string content = Pattern(200 * 1024);
  const std::string changed = Pattern(200 * 1024, 2);
  struct Case {
    std::string what;
    std::string name;
    TVxFileCheck firstCheck, secondCheck;
    std::function<void()> between;  // after the first run
    std::string serverFile;         // what the server has for the second run
    std::string request;            // of the second run: "<status> \"<Range>\""
  };
  // Without a digest, the changed file of equal length still passes its check. In the last row,
  // the difference from the first check is what voids the kept data.
  const TVxFileCheck sizeOnly{"", std::to_string(content.size())};
  // In the 416 row the kept part grows to 204801 bytes, so the range starts past the end of the
  // 204800-byte file. The functions look up PartPath when called, once the first run has made the
  // file.
  const Case cases[] = {
      {"the server ignores the range", "n\\a.bin", CheckOf(content), CheckOf(content), {}, content, "200 \"bytes="},
      {"the file changed on the server: If-Range fails", "r\\b.bin", sizeOnly, sizeOnly,
       [&] {
         rel.Put("r/b.bin", changed);
         // A new ETag, even within the same second.
         fs::last_write_time(rel.www / "update/r/b.bin",
                             fs::last_write_time(rel.www / "update/r/b.bin") + std::chrono::hours(1));
       },
       changed, "200 \"bytes="},
      {"kept bytes past the end: 416",
       "r\\c.bin",
       {Sha256Hex(content), ""},
       {Sha256Hex(content), ""},
       [&] { WriteFile(PartPath(), content + "x"); },
       content,
       "416 \"bytes="},
      {"another check: resume data discarded unasked",
       "r\\d.bin",
       CheckOf(content),
       sizeOnly,
       {},
       content,
       "200 \"-\""},
  };
  // Runs on over all rows, because they share one server and its log.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    const std::string path = ToURLPath(c.name);
    rel.Put(path, content);
    ASSERT_EQ(Run(c.name, c.firstCheck, true).back().rfind("failure:", 0), 0u) << c.what;
    ++requests;
    ASSERT_FALSE(PartPath().empty()) << c.what;
    // Rows without a step in between hold an empty function, and calling that would throw.
    if (c.between) c.between();
    const V ev = Run(c.name, c.secondCheck, false);
    EXPECT_EQ(ev.back(), "alldone") << c.what << ": " << lastError;
    // A refused range costs two requests: the one answered with 416 and the one for the whole
    // file.
    requests += c.request.rfind("416", 0) == 0 ? 2 : 1;
    const auto lines = nginx.WaitAccessLogLines(requests);
    ASSERT_EQ(lines.size(), requests) << c.what;
    // The request that carried the resume data, and the whole file after it.
    const std::string& asked = c.request.rfind("416", 0) == 0 ? lines[requests - 2] : lines.back();
    // The status is the first three characters and the range starts after the blank. "bytes= is
    // left open at its end because the number of kept bytes varies.
    const std::string status = c.request.substr(0, 3), range = c.request.substr(4);
    EXPECT_NE(asked.find("\" " + status + " "), std::string::npos) << c.what << ": " << asked;
    EXPECT_NE(asked.find(range), std::string::npos) << c.what << ": " << asked;
    // Both references point into `lines`, so different addresses mean that a second request
    // followed.
    if (&asked != &lines.back()) {
      EXPECT_NE(lines.back().find("\" 200 "), std::string::npos) << c.what << ": " << lines.back();
      EXPECT_NE(lines.back().find("\"-\""), std::string::npos) << c.what << ": " << lines.back();
    }
    EXPECT_TRUE(rel.Local(path) == c.serverFile) << c.what;
    EXPECT_TRUE(ResumeFiles().empty()) << c.what << ::testing::PrintToString(ResumeFiles());
  }
}

TEST_F(Resume, KeptBytesThatSpoilTheDigestFailTheFileAndAreDiscarded) {
  const std::string content = Pattern(200 * 1024);
  rel.Put("r/big.bin", content);
  WriteFile(rel.local / "r/big.bin", "earlier");
  ASSERT_EQ(Run("r\\big.bin", CheckOf(content), true).back(), "failure:big.bin");
  std::string kept = ReadFile(PartPath());
  // Flips one bit and keeps the length, so the range request still fits and only a digest that
  // covers the kept bytes as well as the new ones can notice.
  kept[100] = static_cast<char>(kept[100] ^ 1);
  WriteFile(PartPath(), kept);

  EXPECT_EQ(Run("r\\big.bin", CheckOf(content), false), (V{"startfiles", "start:big.bin", "failure:big.bin"}));
  EXPECT_EQ(lastError.rfind("Checksum mismatch: \"r\\big.bin\"", 0), 0u) << lastError;
  // Status 206 proves that the damaged bytes were really continued and not dropped beforehand.
  EXPECT_EQ(LastRequest(2).substr(0, 4), "206 ");
  EXPECT_EQ(rel.Local("r/big.bin"), "earlier");
  // If they were kept, each later run would continue the same damaged bytes and fail again.
  EXPECT_TRUE(ResumeFiles().empty()) << ::testing::PrintToString(ResumeFiles());
  // The next run fetches it whole.
  EXPECT_EQ(Run("r\\big.bin", CheckOf(content), false).back(), "alldone");
  EXPECT_NE(LastRequest(3).find("\"-\""), std::string::npos);
}

TEST_F(Resume, OnlyABrokenBodyWithAValidatorIsKeptAndNeverThroughALink) {
  struct Case {
    std::string what;
    std::string validatorHeader;
    bool linkedResumeDir;
    bool kept;
  };
  // Continuing needs a validator for If-Range, so that a changed file is not joined to old bytes.
  // HTTP does not allow a weak ETag there.
  const Case cases[] = {
      {"strong ETag", "ETag: \"5f-1\"\r\n", false, true},
      {"Last-Modified", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n", false, true},
      {"weak ETag only", "ETag: W/\"5f-1\"\r\n", false, false},
      {"no validator", "", false, false},
      {"resume directory is a link", "ETag: \"5f-1\"\r\n", true, false},
  };
  for (const Case& c : cases) {
    testutil::TempDir local, elsewhere;
    // Stands in place before the run, so any resume file written through the link would land in
    // `elsewhere`, which must stay empty.
    if (c.linkedResumeDir) fs::create_directory_symlink(elsewhere.Path(), local / ResumeDir);
    // Announces 1000 bytes but drops the connection after 500, so the headers are complete and
    // only the body is broken.
    peers::RawHttpServer dropping("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" + c.validatorHeader + "\r\n",
                                  std::string(500, 'h'), peers::RawHttpServer::kDrop);
    EventLog ev;
    // No digest or size is given: a validator alone is enough for the bytes to be kept.
    auto d = Make({"cut.bin"}, {}, ev);
    d->SetRemoteURLPath(dropping.BaseURL());
    d->SetLocalDir(local.Path());
    d->SetResumeDir(ResumeDir);
    d->Start();
    EXPECT_EQ(ev.Events(), (V{"startfiles", "start:cut.bin", "failure:cut.bin"})) << c.what;
    // Listing through the link would show the other directory, so that row counts as no names here
    // and is judged by the check on `elsewhere`.
    const V names = c.linkedResumeDir || !fs::exists(local / ResumeDir) ? V{} : dltest::DirNames(local / ResumeDir);
    EXPECT_EQ(names.size(), c.kept ? 2u : 0u) << c.what << ::testing::PrintToString(names);
    EXPECT_TRUE(dltest::DirNames(elsewhere.Path()).empty()) << c.what;
    if (c.kept) {
      for (const auto& n : names) {
        // The companion file is passed over; the .part must hold exactly the 500 bytes that
        // arrived.
        if (n.find(".part") != std::string::npos) {
          EXPECT_EQ(ReadFile(local / (std::string(ResumeDir) + "/" + n)), std::string(500, 'h'));
        }
      }
    }
  }
}

}  // namespace
