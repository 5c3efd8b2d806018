#include "download/uVxEventBatch.h"

TEventBatch::TEventBatch(TPoster post) : FPost(std::move(post)) {}

TEventBatch::~TEventBatch() { WaitAll(); }

std::size_t TEventBatch::Add(TStep step) {
  ++FAdded;
  bool post = false;
  {
    std::lock_guard lock(FShared->Lock);
    // Only a step into an empty batch asks for a drain: while steps wait, a
    // drain is asked for already or runs, and it runs until none is left.
    post = FShared->Pending.empty();
    FShared->Pending.push_back(std::move(step));
  }
  if (!post) return FAdded;
  if (FPost)
    FPost([shared = FShared] { Drain(shared); });
  else
    Drain(FShared);
  return FAdded;
}

void TEventBatch::Drain(const std::shared_ptr<TShared>& shared) {
  std::unique_lock lock(shared->Lock);
  // A handler that runs an event loop of its own (a modal dialog) may meet
  // a later drain there: the steps stay with the drain that runs, in order.
  if (shared->Draining) return;
  shared->Draining = true;
  std::vector<TStep> steps;
  while (!shared->Pending.empty()) {
    steps.swap(shared->Pending);
    lock.unlock();
    for (const TStep& step : steps) {
      try {
        step();
      } catch (...) {
      }
    }
    const std::size_t ran = steps.size();
    steps.clear();
    lock.lock();
    shared->Served += ran;
    if (shared->Waiting) shared->Ran.notify_all();
  }
  shared->Draining = false;
}

std::size_t TEventBatch::Served() const {
  std::lock_guard lock(FShared->Lock);
  return FShared->Served;
}

void TEventBatch::WaitServed(std::size_t n) {
  std::unique_lock lock(FShared->Lock);
  FShared->Waiting = true;
  FShared->Ran.wait(lock, [&] { return FShared->Served >= n; });
  FShared->Waiting = false;
}
