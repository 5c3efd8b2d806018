#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"

namespace {

TEST(Synchronize, RunsOnTheMainThreadInOrderAndWaits) {
  std::vector<int> seen;
  std::atomic<int> returned{0};
  TThread t([&] {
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

TEST(Post, RunsOnTheMainThreadInOrderWithSynchronizedCallsAndDoesNotWait) {
  std::vector<std::string> seen;
  std::atomic<bool> posted{false};
  TThread t([&] {
    for (int i = 0; i < 20; ++i)
      Post([&, i] {
        EXPECT_TRUE(IsMainThread());
        seen.push_back("post " + std::to_string(i));
      });
    // The main thread serves nothing until this is set: a Post that waited
    // would never let it come.
    posted = true;
    Synchronize([&] { seen.push_back("sync"); });
    Post([&] { throw std::runtime_error("dropped"); });
    Post([&] { seen.push_back("after a throwing call"); });
  });
  t.Start();
  while (!posted) std::this_thread::yield();
  t.WaitFor();
  // Posted calls the run left behind are served like any other.
  while (CheckSynchronize(0)) {
  }
  ASSERT_EQ(seen.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "post " + std::to_string(i));
  EXPECT_EQ(seen[20], "sync");
  EXPECT_EQ(seen[21], "after a throwing call");
}

TEST(Synchronize, ReThrowsOnTheWorkerAndRunsAtOnceOnMain) {
  bool ranAtOnce = false;
  Synchronize([&] { ranAtOnce = true; });
  EXPECT_TRUE(ranAtOnce);

  std::string caught;
  TThread t([&] {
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
  // The log service reports the escaping exception through a queued call of
  // its own; only the run's call is counted here.
  const TThreadErrorHook errorHook = SetThreadErrorHook(nullptr);
  SetWakeMainThreadHook([&] { ++wakes; });
  {
    TThread t([&] {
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
  SetThreadErrorHook(errorHook);
  EXPECT_EQ(wakes, 1);

  TThread never([] {});
  never.WaitFor();  // never started: returns at once
  EXPECT_FALSE(never.Started());
}

TEST(TThread, AnEscapingExceptionReachesTheErrorHookBeforeTheRunEnds) {
  std::vector<std::string> reported;
  bool finishedWhenReported = true;
  TThread* self = nullptr;
  const TThreadErrorHook previous = SetThreadErrorHook([&](const std::exception_ptr& e) {
    finishedWhenReported = self->Finished();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.push_back(ex.what());
    }
  });
  {
    TThread ok([] {});
    ok.Start();
    ok.WaitFor();
    TThread t([] { throw std::runtime_error("lost file"); });
    self = &t;
    t.Start();
    t.WaitFor();
    EXPECT_EQ(t.FatalException() != nullptr, true);
  }
  SetThreadErrorHook(previous);
  EXPECT_EQ(reported, std::vector<std::string>{"lost file"});
  EXPECT_FALSE(finishedWhenReported);
}

TEST(TThread, DestroyingARunningThreadServesItsCalls) {
  std::atomic<int> served{0};
  {
    TThread t([&] {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Synchronize([&] { ++served; });
      }
    });
    t.Start();
  }  // the destructor waits and serves every call
  EXPECT_EQ(served, 5);
}

// An owner holding its thread after the members the run uses: destroying the
// owner waits for the run before those members go.
struct TOwner {
  struct TProbe {
    std::atomic<bool>& runEnded;
    bool& endedBeforeProbe;
    ~TProbe() { endedBeforeProbe = runEnded.load(); }
  };
  TOwner(std::atomic<bool>& ended, bool& seen) : probe{ended, seen} {}

  TProbe probe;
  std::vector<int> data;
  TThread thread{[this] {
    for (int i = 0; i < 20; ++i) Synchronize([this, i] { data.push_back(i); });
    data.push_back(-1);
    probe.runEnded = true;
  }};
};

TEST(TThread, AnOwnersMembersOutliveItsRun) {
  std::atomic<bool> ended{false};
  bool endedBeforeProbe = false;
  {
    TOwner owner(ended, endedBeforeProbe);
    owner.thread.Start();
    ASSERT_TRUE(CheckSynchronize(5000));  // the run is under way
  }
  EXPECT_TRUE(endedBeforeProbe);
}

TEST(TThread, ARunCannotWaitForItselfAndMayDestroyItsOwner) {
  std::atomic<TThread*> self{nullptr};
  std::atomic<bool> synchronizedAfterDelete{false};
  std::string waitError;
  auto* t = new TThread([&] {
    TThread* me = nullptr;
    while (!(me = self.load())) std::this_thread::yield();
    try {
      me->WaitFor();
    } catch (const std::logic_error& e) {
      waitError = e.what();
    }
    // The run outlives its object; what follows must not touch the object.
    delete me;
    Synchronize([&] { synchronizedAfterDelete = true; });
  });
  t->Start();
  self = t;
  while (!synchronizedAfterDelete) CheckSynchronize(100);
  EXPECT_EQ(waitError, "A thread cannot wait for its own run");
}

}  // namespace
