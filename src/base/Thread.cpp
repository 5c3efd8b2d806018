#include "base/Thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// The thread that runs static initialisation is the main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

// A hand-over usually completes within microseconds while both threads are
// awake; waiting that long before sleeping spares each call two wake-ups of
// a sleeping thread, which dominate the cost of many short events.
constexpr auto SpinTime = std::chrono::microseconds(50);

// Polls `ready` until it holds or SpinTime has passed; its last answer.
template <class Pred>
bool SpinFor(Pred ready) {
  const auto until = std::chrono::steady_clock::now() + SpinTime;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct SyncCall {
  const std::function<void()>* fn = nullptr;
  std::exception_ptr error;
  std::atomic<bool> done{false};  // set last: the caller may return as soon as it reads true
};

struct SyncQueue {
  std::mutex mutex;
  std::condition_variable queued;    // the main thread waits here for calls (or a finished worker)
  std::condition_variable finished;  // workers wait here for their call to be run
  std::deque<SyncCall*> calls;
  std::atomic<std::size_t> pending{0};  // calls.size(), readable without the lock
  std::function<void()> wakeHook;
};

SyncQueue& Queue() {
  static SyncQueue q;
  return q;
}

// Runs every queued call; the lock is held on entry and on return.
bool DrainLocked(std::unique_lock<std::mutex>& lock) {
  SyncQueue& q = Queue();
  bool ran = false;
  while (!q.calls.empty()) {
    SyncCall* call = q.calls.front();
    q.calls.pop_front();
    q.pending = q.calls.size();
    lock.unlock();
    try {
      (*call->fn)();
    } catch (...) {
      call->error = std::current_exception();
    }
    lock.lock();
    call->done.store(true, std::memory_order_release);
    q.finished.notify_all();
    ran = true;
  }
  return ran;
}

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == gMainThreadId; }

void Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  SyncQueue& q = Queue();
  SyncCall call;
  call.fn = &fn;
  std::function<void()> hook;
  {
    std::lock_guard lock(q.mutex);
    q.calls.push_back(&call);
    q.pending = q.calls.size();
    hook = q.wakeHook;
  }
  q.queued.notify_all();
  if (hook) hook();
  auto done = [&] { return call.done.load(std::memory_order_acquire); };
  if (!SpinFor(done)) {
    std::unique_lock lock(q.mutex);
    q.finished.wait(lock, done);
  }
  if (call.error) std::rethrow_exception(call.error);
}

bool CheckSynchronize(int timeoutMs) {
  SyncQueue& q = Queue();
  std::unique_lock lock(q.mutex);
  if (q.calls.empty() && timeoutMs > 0)
    q.queued.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !q.calls.empty(); });
  return DrainLocked(lock);
}

void SetWakeMainThreadHook(std::function<void()> hook) {
  std::lock_guard lock(Queue().mutex);
  Queue().wakeHook = std::move(hook);
}

TThread::TThread() = default;

TThread::~TThread() { WaitFor(); }

void TThread::Start() {
  bool expected = false;
  if (!FStarted.compare_exchange_strong(expected, true)) return;
  // A thread the system cannot create leaves the object unstarted, so that
  // WaitFor and the destructor do not wait for a run that never began.
  try {
    FThread = std::thread([this] {
      try {
        Execute();
      } catch (...) {
        FFatalException = std::current_exception();
      }
      {
        // Under the queue's lock, so a main thread deciding to sleep in WaitFor
        // cannot miss the end of the run.
        std::lock_guard lock(Queue().mutex);
        FFinished = true;
      }
      Queue().queued.notify_all();
    });
  } catch (...) {
    FStarted = false;
    throw;
  }
}

void TThread::WaitFor() {
  if (!FStarted) return;
  if (IsMainThread()) {
    SyncQueue& q = Queue();
    std::unique_lock lock(q.mutex);
    auto ready = [&] { return FFinished.load() || q.pending.load() > 0; };
    for (;;) {
      DrainLocked(lock);
      if (FFinished) break;
      lock.unlock();
      SpinFor(ready);
      lock.lock();
      q.queued.wait(lock, ready);
    }
  }
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();  // a thread cannot wait for itself
    else
      FThread.join();
  }
}
