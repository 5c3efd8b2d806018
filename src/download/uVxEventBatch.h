// The events of a run, handed to the thread of the events in batches:
// whatever has happened since that thread last looked, in order, without
// the run waiting for each. Internal to the download layer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TEventBatch {
 public:
  using TStep = std::function<void()>;
  // Queues a function for the thread of the events and returns at once.
  using TPoster = std::function<void(std::function<void()>)>;

  // Unset `post`: each step runs at once on the thread that adds it.
  explicit TEventBatch(TPoster post);
  // Waits until every step added has run.
  ~TEventBatch();
  TEventBatch(const TEventBatch&) = delete;
  TEventBatch& operator=(const TEventBatch&) = delete;

  // Adds a step after those added before; returns how many were added so
  // far (the step's number). A step reports its own failures: what it throws
  // is dropped.
  std::size_t Add(TStep step);
  [[nodiscard]] std::size_t Added() const { return FAdded; }
  // How many steps have run.
  [[nodiscard]] std::size_t Served() const;
  // Blocks until the first `n` steps have run.
  void WaitServed(std::size_t n);
  void WaitAll() { WaitServed(FAdded); }

 private:
  struct TShared {
    std::mutex Lock;
    std::condition_variable Ran;
    std::vector<TStep> Pending;
    std::size_t Served = 0;
    bool Draining = false;  // a drain runs steps (a nested one leaves them to it)
    bool Waiting = false;   // the run waits in WaitServed
  };
  // Runs the pending steps on the thread of the events, until none is left.
  static void Drain(const std::shared_ptr<TShared>& shared);

  std::shared_ptr<TShared> FShared = std::make_shared<TShared>();
  TPoster FPost;
  std::size_t FAdded = 0;
};
