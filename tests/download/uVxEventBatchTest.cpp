// The events of a run handed to the main thread in batches: every step runs
// there, in the order added, the adding thread goes on without waiting, and
// a handler that serves the main thread's queue itself (as a modal dialog
// does) never runs later steps inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"
#include "download/uVxEventBatch.h"

namespace {

TEST(EventBatch, StepsRunOnTheMainThreadInOrderWithoutTheWorkerWaiting) {
  std::vector<int> seen;
  std::atomic<bool> added{false};
  TThread worker([&] {
    TEventBatch batch([](std::function<void()> fn) { Post(std::move(fn)); });
    for (int i = 0; i < 200; ++i)
      batch.Add([&seen, i] {
        EXPECT_TRUE(IsMainThread());
        seen.push_back(i);
      });
    EXPECT_EQ(batch.Added(), 200u);
    // The main thread serves nothing until this is set: a step that made
    // the worker wait would never let it come.
    added = true;
    batch.WaitAll();
    EXPECT_EQ(batch.Served(), 200u);
  });
  worker.Start();
  while (!added) std::this_thread::yield();
  worker.WaitFor();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(EventBatch, AHandlerThatServesTheQueueKeepsTheOrder) {
  std::vector<std::string> seen;
  std::atomic<bool> firstRuns{false}, addedMore{false};
  TThread worker([&] {
    TEventBatch batch([](std::function<void()> fn) { Post(std::move(fn)); });
    batch.Add([&] {
      seen.push_back("first begins");
      firstRuns = true;
      while (!addedMore) std::this_thread::yield();
      // As a modal dialog's event loop would: the later steps' drain is
      // queued, and must leave them to the drain that runs.
      while (CheckSynchronize(0)) {
      }
      seen.push_back("first ends");
    });
    while (!firstRuns) std::this_thread::yield();
    batch.Add([&] { seen.push_back("second"); });
    batch.Add([&] { seen.push_back("third"); });
    addedMore = true;
    batch.WaitAll();
  });
  worker.Start();
  worker.WaitFor();
  EXPECT_EQ(seen, (std::vector<std::string>{"first begins", "first ends", "second", "third"}));
}

TEST(EventBatch, WithoutAPosterStepsRunAtOnce) {
  std::vector<int> seen;
  TEventBatch batch({});
  batch.Add([&] { seen.push_back(1); });
  EXPECT_EQ(seen, (std::vector<int>{1}));
  batch.Add([] { throw std::runtime_error("reported by the step itself"); });
  batch.Add([&] { seen.push_back(3); });
  EXPECT_EQ(batch.Served(), 3u);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

}  // namespace
