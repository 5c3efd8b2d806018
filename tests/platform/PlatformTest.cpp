#include "platform/Platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until `path` exists (a child started without waiting writes it).
bool WaitForFile(const std::string& path, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (fs::exists(path)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A shell script that writes its arguments, one per line, to `out`.
void WriteArgsScript(const std::string& script, const std::string& out) {
  WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".part'\nmv '" + out +
                        ".part' '" + out + "'\n");
  chmod(script.c_str(), 0755);
}

}  // namespace

TEST(ApplicationDir, OverrideGetsTrailingSlashAndResetGivesExecutableDirectory) {
  platform::SetApplicationDirOverride("/tmp/somewhere");
  EXPECT_EQ(platform::ApplicationDir(), "/tmp/somewhere/");
  platform::SetApplicationDirOverride("");
  const std::string exe = platform::ExecutablePath();
  EXPECT_EQ(platform::ApplicationDir(), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_TRUE(platform::FileExists(exe));
}

TEST(CopyFileReplace, NewTargetTakesSourceModeExistingTargetKeepsItsMode) {
  TempDir dir;
  WriteFile(dir / "src", "new content");
  chmod((dir / "src").c_str(), 0751);

  ASSERT_TRUE(platform::CopyFileReplace(dir / "src", dir / "fresh"));
  EXPECT_EQ(ReadFile(dir / "fresh"), "new content");
  EXPECT_EQ(ModeOf(dir / "fresh"), 0751u);

  WriteFile(dir / "old", "old content that is longer");
  chmod((dir / "old").c_str(), 0640);
  ASSERT_TRUE(platform::CopyFileReplace(dir / "src", dir / "old"));
  EXPECT_EQ(ReadFile(dir / "old"), "new content");
  EXPECT_EQ(ModeOf(dir / "old"), 0640u);

  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"fresh", "old", "src"}));  // no temporary left
}

TEST(CopyFileReplace, ReplacesByRenameSoOpenReadersKeepTheOldFile) {
  TempDir dir;
  WriteFile(dir / "src", "NEW");
  WriteFile(dir / "target", "OLD");
  const int fd = open((dir / "target").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::CopyFileReplace(dir / "src", dir / "target"));
  char buf[8] = {};
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 3);
  close(fd);
  EXPECT_STREQ(buf, "OLD");  // a running executable is never torn
  EXPECT_EQ(ReadFile(dir / "target"), "NEW");
}

TEST(CopyFileReplace, FailuresLeaveNothingBehind) {
  TempDir dir;
  WriteFile(dir / "src", "x");
  fs::create_directory(dir / "target");  // a directory where the file should go
  WriteFile(dir / "target/keep", "k");
  EXPECT_FALSE(platform::CopyFileReplace(dir / "src", dir / "target"));
  EXPECT_EQ(ReadFile(dir / "target/keep"), "k");
  EXPECT_FALSE(platform::CopyFileReplace(dir / "missing", dir / "other"));
  EXPECT_FALSE(platform::CopyFileReplace(dir / "src", dir / "no/such/dir/file"));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"src", "target"}));
}

TEST(WriteFileAtomic, WritesKeepsModeAndReportsTheErrorText) {
  TempDir dir;
  EXPECT_EQ(platform::WriteFileAtomic(dir / "a.ini", "one"), "");
  EXPECT_EQ(ReadFile(dir / "a.ini"), "one");
  chmod((dir / "a.ini").c_str(), 0600);
  EXPECT_EQ(platform::WriteFileAtomic(dir / "a.ini", "two"), "");
  EXPECT_EQ(ReadFile(dir / "a.ini"), "two");
  EXPECT_EQ(ModeOf(dir / "a.ini"), 0600u);

  EXPECT_EQ(platform::WriteFileAtomic(dir / "missing/a.ini", "x"), "No such file or directory");
  fs::create_directory(dir / "isdir");
  EXPECT_EQ(platform::WriteFileAtomic(dir / "isdir", "x"), "Is a directory");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a.ini", "isdir"}));

  // A bare file name lies in the current directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  EXPECT_EQ(platform::WriteFileAtomic("b", "three"), "");
  fs::current_path(before);
  EXPECT_EQ(ReadFile(dir / "b"), "three");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a.ini", "b", "isdir"}));
}

TEST(ReadFileBytes, CapsAndMissing) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  EXPECT_EQ(platform::ReadFileBytes(dir / "f"), "0123456789");
  EXPECT_EQ(platform::ReadFileBytes(dir / "f", 4), "0123");
  EXPECT_EQ(platform::ReadFileBytes(dir / "none"), std::nullopt);
}

TEST(ListDirectory, TellsRealDirectoriesFromSymbolicLinks) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  WriteFile(dir / "file", "x");
  fs::create_directory_symlink(dir / "sub", dir / "linkdir");
  fs::create_symlink(dir / "file", dir / "linkfile");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  auto entries = platform::ListDirectory(dir.Path());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  struct Want {
    const char* name;
    bool isDirectory, isSymlink;
  };
  const Want want[] = {{"dangling", false, true},
                       {"file", false, false},
                       {"linkdir", false, true},
                       {"linkfile", false, true},
                       {"sub", true, false}};
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].isDirectory, want[i].isDirectory) << want[i].name;
    EXPECT_EQ(entries[i].isSymlink, want[i].isSymlink) << want[i].name;
  }
  EXPECT_TRUE(platform::ListDirectory(dir / "none").empty());
  EXPECT_TRUE(platform::IsSymlink(dir / "linkdir"));
  EXPECT_FALSE(platform::IsSymlink(dir / "sub"));
}

TEST(SpawnProcess, PassesArgumentsExactlyAndReportsTheExitStatus) {
  TempDir dir;
  WriteArgsScript(dir / "args.sh", dir / "out");
  const int64_t pid = platform::SpawnProcess(dir / "args.sh", {"a b", "", "\"q\"", "-debug"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(platform::WaitProcess(pid), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "a b\n\n\"q\"\n-debug\n");

  // A descriptor left inheritable by its opener stays with us.
  const int fd = open((dir / "out").c_str(), O_RDONLY);
  ASSERT_GT(fd, 2);
  const int64_t probe = platform::SpawnProcess("/bin/sh", {"-c", "test -e /dev/fd/" + std::to_string(fd)});
  EXPECT_EQ(platform::WaitProcess(probe), 1);
  close(fd);

  const int64_t seven = platform::SpawnProcess("/bin/sh", {"-c", "exit 7"});
  EXPECT_EQ(platform::WaitProcess(seven), 7);
  EXPECT_EQ(platform::SpawnProcess(dir / "missing", {}), -1);
  EXPECT_EQ(platform::WaitProcess(-1), -1);
}

TEST(SplitParameters, RuntimeRules) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {" /q", {"/q"}},
      {" -debug", {"-debug"}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\"", {""}},
      {"\"a \"\"q\"\" b\"", {"a \"q\" b"}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"\"unterminated arg", {"unterminated arg"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(platform::SplitParameters(cases[i].text), cases[i].args) << "case " << i << ": " << cases[i].text;
}

TEST(ShellOpen, StartsAnExecutableWithSplitParametersWithoutWaiting) {
  TempDir dir;
  WriteArgsScript(dir / "prog", dir / "out");
  ASSERT_TRUE(platform::ShellOpen(dir / "prog", " /q \"x y\" -debug"));
  ASSERT_TRUE(WaitForFile(dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out"), "/q\nx y\n-debug\n");
  EXPECT_FALSE(platform::ShellOpen(dir / "missing", ""));
  EXPECT_FALSE(platform::ShellOpen("", ""));
}

TEST(ShellOpen, HandsADocumentToTheDesktopOpener) {
  // A stand-in opener first on PATH records what it was asked to open.
  TempDir dir;
  WriteArgsScript(dir / "bin/xdg-open", dir / "out");
  WriteFile(dir / "notes.txt", "not a program");
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir / "bin:" + oldPath).c_str(), 1);
  const bool opened = platform::ShellOpen(dir / "notes.txt", "ignored params");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(WaitForFile(dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out"), dir / "notes.txt\n");
}

TEST(ProcessSnapshot, AscendingNamesWithoutDirectoryAndDeletedMarkerNoZombies) {
  TempDir dir;
  fs::copy_file("/bin/sleep", dir / "Snapshot Probe.exe");
  chmod((dir / "Snapshot Probe.exe").c_str(), 0755);
  const int64_t sleeper = platform::SpawnProcess(dir / "Snapshot Probe.exe", {"30"});
  ASSERT_GT(sleeper, 0);
  const int64_t quick = platform::SpawnProcess("/bin/true", {});
  ASSERT_GT(quick, 0);
  // Until the quick one has ended: a zombie, as nobody reaps it here.
  const auto quickIsZombie = [quick] {
    const std::string stat = testutil::ReadFile("/proc/" + std::to_string(quick) + "/stat");
    const auto p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
  };
  for (int i = 0; i < 500 && !quickIsZombie(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(quickIsZombie());
  fs::remove(dir / "Snapshot Probe.exe");                        // its exe link reads "... (deleted)"

  const auto snap = platform::ProcessSnapshot();
  EXPECT_TRUE(std::is_sorted(snap.begin(), snap.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  auto find = [&](int64_t pid) {
    return std::find_if(snap.begin(), snap.end(), [pid](auto& e) { return e.pid == pid; });
  };
  const std::string self = platform::ExecutablePath();
  ASSERT_NE(find(getpid()), snap.end());
  EXPECT_EQ(find(getpid())->exeName, self.substr(self.rfind('/') + 1));
  ASSERT_NE(find(sleeper), snap.end());
  EXPECT_EQ(find(sleeper)->exeName, "Snapshot Probe.exe");
  EXPECT_EQ(find(quick), snap.end());
  EXPECT_EQ(find(1) == snap.end(), false);

  EXPECT_TRUE(platform::TerminateProcess(static_cast<uint32_t>(sleeper)));
  EXPECT_EQ(platform::WaitProcess(sleeper), 128 + 9);
  EXPECT_EQ(platform::WaitProcess(quick), 0);
  EXPECT_FALSE(platform::TerminateProcess(0));
  EXPECT_FALSE(platform::TerminateProcess(0xFFFFFFFFu));  // never kill(-1)
}

TEST(OutputDebugString, TextUnchangedPlusLineEnd) {
  testing::internal::CaptureStderr();
  platform::OutputDebugString("  漢字 line ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "  漢字 line \n");
}

TEST(SystemDefaultLanguageId, FromTheLocale) {
  struct Case {
    const char *lcAll, *lcMessages, *lang;
    int id;
  };
  const Case cases[] = {
      {"", "", "zh_CN.UTF-8", 2052}, {"", "", "zh_TW.UTF-8", 1028}, {"", "", "zh_HK", 1028},
      {"", "", "en_US.UTF-8", 1033}, {"", "", "", 1033},            {"", "zh_CN", "en_US", 2052},
      {"zh_TW", "zh_CN", "", 1028},  {"C", "zh_CN", "zh_CN", 1033},  {"", "", "zh", 1033},
  };
  const auto save = [](const char* n) { const char* v = getenv(n); return v ? std::optional<std::string>(v) : std::nullopt; };
  const auto all = save("LC_ALL"), msg = save("LC_MESSAGES"), lang = save("LANG");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    setenv("LC_ALL", cases[i].lcAll, 1);
    setenv("LC_MESSAGES", cases[i].lcMessages, 1);
    setenv("LANG", cases[i].lang, 1);
    EXPECT_EQ(platform::SystemDefaultLanguageId(), cases[i].id) << "case " << i;
  }
  const auto restore = [](const char* n, const std::optional<std::string>& v) {
    if (v) setenv(n, v->c_str(), 1); else unsetenv(n);
  };
  restore("LC_ALL", all);
  restore("LC_MESSAGES", msg);
  restore("LANG", lang);
}

TEST(ComputerName, IsTheHostName) {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(platform::ComputerName(), buf);
}

class SecretTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetSecretKeyFileOverride(FDir / "cfg/kivra/secret.key"); }
  void TearDown() override { platform::SetSecretKeyFileOverride(""); }
  std::string KeyFile() const { return FDir / "cfg/kivra/secret.key"; }
  TempDir FDir;
};

TEST_F(SecretTest, RoundTripWithAPrivateKeyFileCreatedOnFirstProtect) {
  EXPECT_EQ(platform::UnprotectSecret(std::string(60, 'x')), std::nullopt);
  EXPECT_FALSE(fs::exists(KeyFile())) << "opening never creates a key";

  const std::string sealed = platform::ProtectSecret("s3cret pässword");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(platform::UnprotectSecret(sealed), "s3cret pässword");
  EXPECT_NE(platform::ProtectSecret("s3cret pässword"), sealed);  // fresh nonce each time
  EXPECT_EQ(platform::UnprotectSecret(platform::ProtectSecret("")), "");

  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(ModeOf(FDir / "cfg/kivra"), 0700u);
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
}

TEST_F(SecretTest, AnotherKeyOrDamagedDataGivesNothing) {
  const std::string sealed = platform::ProtectSecret("pw");
  std::string damaged = sealed;
  damaged.back() ^= 1;
  EXPECT_EQ(platform::UnprotectSecret(damaged), std::nullopt);
  EXPECT_EQ(platform::UnprotectSecret(sealed.substr(0, 10)), std::nullopt);
  EXPECT_EQ(platform::UnprotectSecret(""), std::nullopt);

  platform::SetSecretKeyFileOverride(FDir / "other/secret.key");
  ASSERT_FALSE(platform::ProtectSecret("makes another key").empty());
  EXPECT_EQ(platform::UnprotectSecret(sealed), std::nullopt);

  WriteFile(FDir / "short.key", "tooshort");
  platform::SetSecretKeyFileOverride(FDir / "short.key");
  EXPECT_EQ(platform::UnprotectSecret(sealed), std::nullopt);
}
