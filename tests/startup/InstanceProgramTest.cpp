// The built program as the one working instance: a second start says so,
// ends at once with its own exit code and brings the first forward, a killed first instance keeps no later start
// out, and termination signals end a run through its close path.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include "base/Failure.h"
#include "platform/Processes.h"
#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InstanceProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testutil::IsolateSharedMemory(), "");
    // The runs log here, never in the home directory.
    FStateHome.emplace("XDG_STATE_HOME", FState.Path());
    // Started under the copy's name: the process is the working instance
    // itself, not a relaunch.
    fs::copy_file(KIVRA_EXE_PATH, FDir / "KivraUpdate_.exe");
  }
  void TearDown() override {
    for (auto& child : FChildren) (void)platform::TerminateProcess(child.Pid());
    for (auto& child : FChildren) (void)child.Wait();
  }

  // Starts the working instance in debug mode with its window drawn into
  // memory (no display of the machine is used), its
  // standard error going to `log` in the application directory; its index.
  std::size_t Start(const std::string& log, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"-c",
                                 "unset DISPLAY WAYLAND_DISPLAY; export QT_QPA_PLATFORM=offscreen; log=\"$1\"; shift; "
                                 "exec \"$0\" /debug \"$@\" 2>\"$log\"",
                                 FDir / "KivraUpdate_.exe", FDir / log};
    all.insert(all.end(), args.begin(), args.end());
    auto child = platform::SpawnProcess("/bin/sh", all);
    EXPECT_TRUE(child.Ok()) << child.Error().Message();
    FChildren.push_back(std::move(child).Value());
    return FChildren.size() - 1;
  }
  // The working instance's exit status.
  int Wait(std::size_t index) { return FChildren[index].Wait().ValueOr(-1); }
  void Signal(std::size_t index, int sig) { ASSERT_EQ(kill(static_cast<pid_t>(FChildren[index].Pid()), sig), 0); }
  std::string Log(const std::string& log) { return ReadFile(FDir / log); }
  // Starts a first instance and waits until it holds the guard.
  std::size_t StartFirst(const std::string& log) {
    const std::size_t index = Start(log);
    EXPECT_TRUE(testutil::WaitUntil([&] { return Contains(Log(log), "启动升级程序\n"); })) << Log(log);
    return index;
  }

  testutil::TempDir FDir;
  testutil::TempDir FState;
  std::optional<testutil::ScopedEnv> FStateHome;
  std::vector<platform::ChildProcess> FChildren;
};

// A window closed by a termination request before anything was checked: the
// run ends as when the user closes it.
constexpr int Declined = static_cast<int>(TExitCode::Declined);

}  // namespace

TEST_F(InstanceProgramTest, ASecondStartSaysSoEndsWithAnotherInstanceAndBringsTheFirstForward) {
  const std::size_t first = StartFirst("first.log");

  // Also a quiet check that comes while the window is open.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"/q"}}) {
    const std::size_t second = Start("second.log", args);
    EXPECT_EQ(Wait(second), 3);
    // Its one line, and no log line, so no window either.
    EXPECT_EQ(Log("second.log"),
              "KivraUpdate: The updater is already running: use its window, or wait until it has finished. Its window "
              "was brought forward.\n");
  }
  // Handled on the first instance's main thread, once its loop runs.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Contains(Log("first.log"), "另一个升级程序启动：恢复并前置窗口\n"); }))
      << Log("first.log");

  // A termination request closes the window as its close box does.
  Signal(first, SIGTERM);
  EXPECT_EQ(Wait(first), Declined);
  const std::string log = Log("first.log");
  EXPECT_TRUE(log.starts_with("启动升级程序\n")) << log;
  EXPECT_TRUE(Contains(log, "删除临时文件夹！\n")) << log;  // the window's close handler ran
  EXPECT_TRUE(log.ends_with("退出升级程序\n")) << log;

  // The guard went with it: the next start is a first instance again.
  const std::size_t next = StartFirst("next.log");
  Signal(next, SIGINT);
  EXPECT_EQ(Wait(next), Declined);
  EXPECT_TRUE(Log("next.log").ends_with("退出升级程序\n")) << Log("next.log");
}

TEST_F(InstanceProgramTest, AKilledFirstInstanceKeepsNoLaterStartOut) {
  const std::size_t first = StartFirst("first.log");
  Signal(first, SIGKILL);
  EXPECT_EQ(Wait(first), 128 + SIGKILL);

  const std::size_t next = StartFirst("next.log");
  // It also answers a later start, so it holds the guard.
  const std::size_t later = Start("later.log");
  EXPECT_EQ(Wait(later), 3);
  EXPECT_EQ(Log("later.log"),
            "KivraUpdate: The updater is already running: use its window, or wait until it has finished. Its window "
            "was brought forward.\n");
  Signal(next, SIGTERM);
  EXPECT_EQ(Wait(next), Declined);
  const std::string log = Log("next.log");
  EXPECT_TRUE(log.starts_with("启动升级程序\n")) << log;
  EXPECT_TRUE(Contains(log, "另一个升级程序启动：恢复并前置窗口\n")) << log;
  EXPECT_TRUE(log.ends_with("退出升级程序\n")) << log;
}
