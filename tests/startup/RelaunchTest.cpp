#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/Platform.h"
#include "startup/uRelaunch.h"
#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using testutil::ProcessesRunningFrom;

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Runs the built updater from `exe` with `args`; its exit status.
int RunUpdater(const std::string& exe, const std::vector<std::string>& args) {
  auto child = platform::SpawnProcess(exe, args);
  if (!child) {
    ADD_FAILURE() << child.Error().Message();
    return -1;
  }
  return child->Wait().ValueOr(-1);
}

// A stand-in for the updater: a script that records the arguments it got.
void WriteRecorder(const std::string& path, const std::string& out) {
  WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out + ".part'\nmv '" + out +
                      ".part' '" + out + "'\n");
  chmod(path.c_str(), 0755);
}

// The debug log of exactly one working instance: its first line is the
// start, its last the end, each once (the wizard's lines lie between).
void ExpectOneWorkingInstanceLog(const std::string& log) {
  const std::string first = "启动升级程序\n", last = "退出升级程序\n";
  EXPECT_TRUE(log.starts_with(first)) << log;
  EXPECT_TRUE(log.ends_with(last)) << log;
  EXPECT_EQ(log.find(first, 1), std::string::npos) << log;
  EXPECT_EQ(log.find(last), log.size() - last.size()) << log;
}

}  // namespace

TEST(NeedsRelaunch, InstalledNameAnywhereInThePathButNeverTheCopyItself) {
  struct Case {
    const char* path;
    bool relaunch;
  };
  const Case cases[] = {
      {"/opt/app/KivraUpdate.exe", true},
      {"/opt/app/kivraupdate.exe", false},
      {"/opt/app/KIVRAUPDATE.EXE", false},
      {"/opt/app/KivraUpdate_.exe", false},
      {"/opt/app/Other", false},
      {"/opt/KivraUpdate.exe.d/Other", true},
      {"/opt/KivraUpdate.exe.d/KivraUpdate.exe", true},
      {"/opt/KivraUpdate.exe.d/KivraUpdate_.exe", false},  // would start itself for ever
      {"/opt/app/KivraUpdate.exe.old", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsRelaunch(c.path), c.relaunch) << c.path;
}

TEST(Relaunch, StartsTheCopyWithTheSameParametersUnquoted) {
  struct Case {
    std::vector<const char*> params;
    const char* seen;
  };
  const Case cases[] = {
      {{"/q"}, "[/q]"},
      {{}, ""},
      {{"/s", "a b", "-debug"}, "[/s][a][b][-debug]"},  // quoted blanks split in the copy
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteRecorder(dir / "KivraUpdate.exe", dir / "args");
    std::vector<const char*> argv{"KivraUpdate.exe"};
    argv.insert(argv.end(), c.params.begin(), c.params.end());
    Relaunch(dir / "KivraUpdate.exe", static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(CopyExeName, dir / "KivraUpdate_.exe");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "args"); })) << c.seen;
    EXPECT_EQ(ReadFile(dir / "args"), c.seen);
    EXPECT_EQ(ReadFile(dir / "KivraUpdate_.exe"), ReadFile(dir / "KivraUpdate.exe"));
  }
  CopyExeName.clear();
}

TEST(Relaunch, AFailedCopyStillStartsAnEarlierCopy) {
  TempDir dir;
  WriteRecorder(dir / "KivraUpdate_.exe", dir / "args");
  // The source cannot be read: the earlier copy is started all the same.
  const char* argv[] = {"KivraUpdate.exe", "/q"};
  Relaunch(dir / "KivraUpdate.exe", 2, argv);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "args"); }));
  EXPECT_EQ(ReadFile(dir / "args"), "[/q]");
  CopyExeName.clear();
}

class RelaunchProgramTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testutil::IsolateSharedMemory(), ""); }
  void TearDown() override {
    // The copies end at once; let them go before their directory does.
    EXPECT_TRUE(WaitFor([&] { return ProcessesRunningFrom(FDir.Path()) == 0; }));
  }
  std::string Install(const std::string& rel) {
    const std::string path = FDir / rel;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(KIVRA_EXE_PATH, path);
    // The working instance checks quietly for "/q": an installed manifest that
    // points at a closed port on this machine ends that check at once.
    WriteFile(fs::path(path).parent_path().string() + "/KivraUpdate.ini",
              "[RemoteServer]\r\nRemoteURLPath=http://127.0.0.1:9/\r\nRemoteIPPath=http://127.0.0.1:9/\r\n");
    return path;
  }
  TempDir FDir;
};

TEST_F(RelaunchProgramTest, InstalledNameWritesAnExecutableCopyAndEndsSilently) {
  const std::string exe = Install("KivraUpdate.exe");
  // A stale copy without the x bit is overwritten.
  WriteFile(FDir / "KivraUpdate_.exe", "stale");
  chmod((FDir / "KivraUpdate_.exe").c_str(), 0644);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunUpdater(exe, {"/q"}), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessesRunningFrom(FDir.Path()) == 0; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_TRUE(IsExecutable(FDir / "KivraUpdate_.exe"));
  EXPECT_TRUE(ReadFile(FDir / "KivraUpdate_.exe") == ReadFile(exe));
}

TEST_F(RelaunchProgramTest, TheCopyRunsWithTheSameSwitches) {
  const std::string exe = Install("KivraUpdate.exe");
  // The copy inherits standard error; in debug mode its log lines go there,
  // which shows that "/debug" reached it. The first process logs nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunUpdater(exe, {"/q", "/debug"}), 0);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(FDir / "KivraUpdate_.exe") && ProcessesRunningFrom(FDir.Path()) == 0; }));
  ExpectOneWorkingInstanceLog(testing::internal::GetCapturedStderr());
}

TEST_F(RelaunchProgramTest, OtherNamesWorkDirectly) {
  for (const char* name : {"kivraupdate.exe", "KivraUpdate_.exe", "Updater"}) {
    const std::string exe = Install(std::string("n/") + name);
    EXPECT_EQ(RunUpdater(exe, {"/q"}), 0) << name;
    EXPECT_EQ(fs::exists(FDir / "n/KivraUpdate_.exe"), std::string(name) == "KivraUpdate_.exe") << name;
    fs::remove_all(FDir / "n");
  }
}

TEST_F(RelaunchProgramTest, ADirectoryNamedLikeTheProgramRelaunchesOnce) {
  const std::string exe = Install("Old KivraUpdate.exe.d/Updater");
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunUpdater(exe, {"/q", "/debug"}), 0);
  EXPECT_TRUE(WaitFor([&] {
    return fs::exists(FDir / "Old KivraUpdate.exe.d/KivraUpdate_.exe") && ProcessesRunningFrom(FDir.Path()) == 0;
  }));
  // The copy, whose path holds the installed name too, must not start itself
  // again: it ran as the working instance, which logs its start and end.
  ExpectOneWorkingInstanceLog(testing::internal::GetCapturedStderr());
  EXPECT_EQ(ProcessesRunningFrom(FDir.Path()), 0);
}
