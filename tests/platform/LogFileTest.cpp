// The user's state directory and the log file that several processes append
// to and rotate.
#include "platform/LogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using testutil::ModeOf;

platform::SharedLogFile OpenLog(const std::string& path) {
  auto log = platform::SharedLogFile::Open(path);
  EXPECT_TRUE(log.Ok()) << log.Error().Message();
  return log.Ok() ? std::move(log).Value() : platform::SharedLogFile();
}

}  // namespace

TEST(UserStateDir, FromXdgStateHomeWhenAbsoluteElseUnderHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    const char* dir;
  };
  const Case cases[] = {
      {"/x/state", "/h", "/x/state"},
      {"/x/state//", "/h", "/x/state"},
      {"relative/state", "/h", "/h/.local/state"},  // a relative value counts as unset
      {"", "/h/", "/h/.local/state"},
      {std::nullopt, "/h", "/h/.local/state"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform::UserStateDir(), c.dir) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
  // Without HOME the user database tells the home directory.
  ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_TRUE(platform::UserStateDir().ends_with("/.local/state")) << platform::UserStateDir();
}

TEST(SharedLogFile, CreatesPrivateDirectoriesAndFileAndAppends) {
  TempDir dir;
  const std::string path = dir / "state/KivraUpdate/KivraUpdate.log";
  {
    auto log = OpenLog(path);
    ASSERT_TRUE(log.Append("one\n", 1000).Ok());
  }
  auto again = OpenLog(path);
  ASSERT_TRUE(again.Append("two\n", 1000).Ok());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  EXPECT_EQ(ModeOf(dir / "state"), 0700u);
  EXPECT_EQ(ModeOf(dir / "state/KivraUpdate"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // A file where a directory must be: the reason is the system's.
  WriteFile(dir / "file", "x");
  const auto blocked = platform::SharedLogFile::Open(dir / "file/KivraUpdate/KivraUpdate.log");
  ASSERT_FALSE(blocked.Ok());
  EXPECT_EQ(blocked.Error().Code(), ENOTDIR) << blocked.Error().Message();
}

TEST(SharedLogFile, AFullFileBecomesTheOlderOneAndAWriterOfTheRenamedFileFollows) {
  TempDir dir;
  const std::string path = dir / "KivraUpdate.log";
  WriteFile(path + ".1", "oldest\n");
  // Two writers, as two processes: each has its own open file.
  auto a = OpenLog(path);
  auto b = OpenLog(path);
  ASSERT_TRUE(a.Append("a1 is ten\n", 10).Ok());  // under the cap when it began
  ASSERT_TRUE(b.Append("b1\n", 10).Ok());         // the file is full: b rotates
  EXPECT_EQ(ReadFile(path + ".1"), "a1 is ten\n");
  EXPECT_EQ(ReadFile(path), "b1\n");
  // a still holds the file renamed away; it moves to the new one and must
  // not rotate a second time, which would throw away a1.
  ASSERT_TRUE(a.Append("a2\n", 10).Ok());
  EXPECT_EQ(ReadFile(path + ".1"), "a1 is ten\n");
  EXPECT_EQ(ReadFile(path), "b1\na2\n");
}

TEST(SharedLogFile, LinesOfProcessesWritingAndRotatingAtOnceStayWhole) {
  TempDir dir;
  const std::string path = dir / "KivraUpdate.log";
  constexpr int Processes = 4, Lines = 3000;
  constexpr std::uint64_t Cap = 64 * 1024;
  std::vector<pid_t> children;
  for (int p = 0; p < Processes; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto log = platform::SharedLogFile::Open(path);
      if (!log) _exit(2);
      for (int i = 0; i < Lines; ++i) {
        // Long enough that a torn write would show; the line tells its own length.
        const std::string body(100 + (i * 7 + p) % 300, static_cast<char>('a' + p));
        const std::string line =
            std::to_string(p) + " " + std::to_string(i) + " " + std::to_string(body.size()) + " " + body + "\n";
        if (!log->Append(line, Cap)) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::size_t seen = 0;
  for (const std::string& file : {path + ".1", path}) {
    const std::string text = ReadFile(file);
    // Each rotation happens before a write past the cap: one full round of
    // lines at most lies beyond it.
    EXPECT_LT(text.size(), Cap + Processes * 500u) << file;
    std::istringstream in(text);
    const std::regex whole(R"((\d) (\d+) (\d+) ([a-d]+))");
    for (std::string line; std::getline(in, line); ++seen) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << file << ": " << line.substr(0, 80);
      EXPECT_EQ(std::stoul(m[3]), m[4].length()) << line.substr(0, 80);
      EXPECT_EQ(m[4].str()[0], static_cast<char>('a' + std::stoi(m[1])));
    }
  }
  EXPECT_GT(seen, 0u);
}
