// Running a program in this one's place: its end is told apart from a
// signal's, and termination requests to this process reach it instead.
#include "platform/Launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

TEST(RunRelayingTermination, TellsAnExitCodeFromASignal) {
  struct Case {
    const char* script;
    platform::ProcessEnd end;
  };
  const Case cases[] = {
      {"exit 0", {0, 0}},
      {"exit 7", {7, 0}},
      {"exit 137", {137, 0}},  // a code, not the signal it looks like
      {"kill -KILL $$", {0, SIGKILL}},
      {"kill -TERM $$", {0, SIGTERM}},
  };
  for (const auto& c : cases) {
    const auto end = platform::RunRelayingTermination("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(end.Ok()) << end.Error().Message();
    EXPECT_EQ(*end, c.end) << c.script;
  }
  const auto missing = platform::RunRelayingTermination("/nonexistent/program", {});
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Code(), ENOENT);
}

TEST(RunRelayingTermination, TerminationRequestsGoToTheChildAndAfterwardsAgainToUs) {
  TempDir dir;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
  for (const int sig : {SIGTERM, SIGINT}) {
    const std::string ready = dir / ("ready" + std::to_string(sig));
    // The child ends with 40 + the number of the signal it got.
    const std::string script =
        "trap 'exit $((40 + 15))' TERM; trap 'exit $((40 + 2))' INT; : > '" + ready + "'; while :; do sleep 0.05; done";
    std::thread requester([&] {
      // Sent to the process, the signal must meet the relay, not this thread.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      (void)testutil::WaitUntil([&] { return fs::exists(ready); });
      kill(getpid(), sig);
    });
    const auto end = platform::RunRelayingTermination("/bin/sh", {"-c", script});
    requester.join();
    ASSERT_TRUE(end.Ok()) << end.Error().Message();
    // This process is still here, and the child got the signal.
    EXPECT_EQ(*end, (platform::ProcessEnd{40 + sig, 0})) << sig;
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}
