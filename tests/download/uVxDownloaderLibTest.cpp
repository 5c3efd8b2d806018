/*
 * Checks the downloader's helper functions: proxy type names, relative paths, slash conversion,
 * running a staged program, and comparing a file with its manifest entry. The pure functions are
 * fed tables of inputs and expected results. RunStagedProgram instead works on real shell scripts
 * in a temporary application directory, where marker files show whether a script ran. It reports
 * through the debug log shared by the whole process, so the fixture clears that log around each
 * test.
 */
#include "download/uVxDownloaderLib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "support/uVxDbg.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

TEST(ProxyTypeName, NamesAndNumbers) {
  EXPECT_EQ(ProxyTypeName(ptDirect), "ptDirect");
  EXPECT_EQ(ProxyTypeName(ptHttp), "ptHttp");
  EXPECT_EQ(ProxyTypeName(ptSocket4), "ptSocket4");
  EXPECT_EQ(ProxyTypeName(ptSocket5), "ptSocket5");
  // A value without an enumerator comes back as its decimal number.
  EXPECT_EQ(ProxyTypeName(static_cast<TVxProxyType>(7)), "7");
}

TEST(IsValidRelativePath, StaysInsideTheApplicationDirectory) {
  struct Case {
    const char* path;
    bool valid;
  };
  // A ".." segment is refused outright, not resolved: "a/../b" fails although it would end inside
  // the directory.
  const Case cases[] = {
      {"Dorvane.exe", true},
      {"plugins\\x.dll", true},
      {"plugins/x.dll", true},
      {"a\\b/c\\d.txt", true},
      {"..a\\b..", true},  // ".." only as a whole segment
      {"a\\...\\b", true},
      {".\\a", true},
      {"", false},
      {"\\Windows\\x.dll", false},
      {"/etc/passwd", false},
      {"C:\\x.dll", false},
      {"a:b", false},
      {"..", false},
      {"..\\x.dll", false},
      {"../x.dll", false},
      {"a\\..\\..\\x", false},
      {"a/../b", false},
      {"a\\..", false},
      {"a\tb.txt", false},
      {"a\x1B[2Jb", false},
      {"a\x7F", false},
      {"日本\\ü.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidRelativePath(c.path), c.valid) << '"' << c.path << '"';
  // A NUL inside the name would cut it at the OS.
  EXPECT_FALSE(IsValidRelativePath(std::string("a\0b.txt", 7)));
}

TEST(ToURLPath, TurnsBackSlashesOnly) {
  EXPECT_EQ(ToURLPath("plugins\\sub\\x y.dll"), "plugins/sub/x y.dll");
  EXPECT_EQ(ToURLPath("http://h/a/b"), "http://h/a/b");
  EXPECT_EQ(ToURLPath(""), "");
}

class RunStagedProgramTest : public testing::Test {
 protected:
  void SetUp() override { ResetDebugLogForTests(); }
  void TearDown() override { ResetDebugLogForTests(); }
  testutil::TempAppDir FApp;
};

TEST_F(RunStagedProgramTest, WaitsForTheProgramAndLogsItsEnd) {
  // Staged as downloaded: without the executable bit.
  WriteFile(FApp / "~Update/tools/before.sh", "#!/bin/sh\nsleep 0.3\necho \"$#\" > '" + FApp / "done" + "'\n");
  chmod((FApp / "~Update/tools/before.sh").c_str(), 0644);

  // The name is relative to ~Update. The script sleeps 0.3 s before writing, so a call that did
  // not wait would return before "done" exists.
  RunStagedProgram("tools\\before.sh");
  // Written at the program's end: there on return.
  EXPECT_EQ(ReadFile(FApp / "done"), "0\n");  // no arguments

  const auto& lines = DbgLineStore().Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The stamp is 23 characters of digits, '-', ':', '.' and blanks; the process number has no
  // leading zero.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[-0-9: .]{23}\] 进程 [1-9][0-9]* 已关闭)"))) << lines[0];
}

TEST_F(RunStagedProgramTest, InvalidOrMissingNamesStartNothingAndLogNothing) {
  // A program outside the staging directory that must never run.
  WriteFile(FApp / "outside.sh", "#!/bin/sh\ntouch '" + FApp / "ran" + "'\n");
  chmod((FApp / "outside.sh").c_str(), 0755);
  // "..\\outside.sh" seen from ~Update is the executable script above, so a missing "ran" means
  // refusal, not a failed start.
  for (const char* name : {"", "..\\outside.sh", "../outside.sh", "\\outside.sh", "C:outside.sh", "missing.exe"})
    RunStagedProgram(name);
  RunStagedProgram(FApp / "outside.sh");  // absolute
  EXPECT_FALSE(fs::exists(FApp / "ran"));
  EXPECT_TRUE(DbgLineStore().Lines().empty());
}

namespace {

TEST(CheckFileDigest, PassesOnlyTheContentTheManifestNames) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    // Both fields are text as the manifest gives them. An empty one is not checked; a digest may
    // be padded or in upper case.
    TVxFileCheck check;
    std::int64_t size;
    std::string error;  // a part of the message; "" when the file passes
  } cases[] = {
      {{"", ""}, 3, ""},
      {{abc, "3"}, 3, ""},
      {{" BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD ", ""}, 3, ""},
      {{"", "3"}, 3, ""},
      {{abc, "4"}, 3, "Size mismatch: \"a\\b.txt\" has 3 bytes, the manifest says 4"},
      {{"", "2"}, 3, "Size mismatch"},
      {{std::string(64, '0'), "3"}, 3, "Checksum mismatch: \"a\\b.txt\" has SHA-256 " + abc.substr(0, 8)},
      {{abc.substr(1), ""}, 3, "Invalid SHA-256"},
      {{abc, "3 bytes"}, 3, "Invalid size \"3 bytes\""},
      {{abc, "-3"}, 3, "Invalid size"},
  };
  for (const Case& c : cases) {
    const std::string error = CheckFileDigest(c.check, "a\\b.txt", abc, c.size);
    // An empty expectation needs an exact comparison, since find("") succeeds at position 0 of any
    // message.
    if (c.error.empty())
      EXPECT_EQ(error, "") << c.check.Sha256 << "|" << c.check.Size;
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
