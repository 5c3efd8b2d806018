#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "base/Thread.h"

namespace {

class LambdaThread : public TThread {
 public:
  explicit LambdaThread(std::function<void()> body) : FBody(std::move(body)) {}
  ~LambdaThread() override { WaitFor(); }

 protected:
  void Execute() override { FBody(); }

 private:
  std::function<void()> FBody;
};

TEST(Synchronize, RunsOnTheMainThreadInOrderAndWaits) {
  std::vector<int> seen;
  std::atomic<int> returned{0};
  LambdaThread t([&] {
    for (int i = 0; i < 50; ++i) {
      Synchronize([&, i] {
        EXPECT_TRUE(IsMainThread());
        seen.push_back(i);
      });
      returned = i + 1;
      // The call has run by the time Synchronize returns.
      EXPECT_EQ(static_cast<int>(seen.size()), i + 1);
    }
  });
  EXPECT_FALSE(CheckSynchronize(0));  // nothing queued before the start
  t.Start();
  t.WaitFor();  // serves the queued calls while it waits
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(t.Finished());
}

TEST(Synchronize, ReThrowsOnTheWorkerAndRunsAtOnceOnMain) {
  bool ranAtOnce = false;
  Synchronize([&] { ranAtOnce = true; });
  EXPECT_TRUE(ranAtOnce);

  std::string caught;
  LambdaThread t([&] {
    try {
      Synchronize([] { throw std::runtime_error("handler failed"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  t.Start();
  while (!t.Finished()) CheckSynchronize(10);
  t.WaitFor();
  EXPECT_EQ(caught, "handler failed");
}

TEST(TThread, StartsOnceKeepsFatalErrorAndWakesTheHook) {
  std::atomic<int> runs{0}, wakes{0};
  SetWakeMainThreadHook([&] { ++wakes; });
  {
    LambdaThread t([&] {
      ++runs;
      Synchronize([] {});
      throw std::runtime_error("escaped");
    });
    t.Start();
    t.WaitFor();
    t.Start();  // after the run: nothing
    t.WaitFor();
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(t.FatalException());
    EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
  }
  SetWakeMainThreadHook(nullptr);
  EXPECT_EQ(wakes, 1);

  LambdaThread never([] {});
  never.WaitFor();  // never started: returns at once
  EXPECT_FALSE(never.Started());
}

TEST(TThread, DestroyingARunningThreadServesItsCalls) {
  std::atomic<int> served{0};
  {
    LambdaThread t([&] {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Synchronize([&] { ++served; });
      }
    });
    t.Start();
  }  // the destructor waits and serves every call
  EXPECT_EQ(served, 5);
}

}  // namespace
