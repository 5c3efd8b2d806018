#include "base/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// The thread that runs static initialisation is the main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

// One queued call, owned by the worker that waits for it and by the queue
// until the main thread has served it: the main thread wakes the worker after
// releasing the call's lock (so the worker does not wake only to wait for
// that lock), and its share keeps the call alive while it does, even if the
// worker has already returned.
struct SyncCall {
  const std::function<void()>* fn = nullptr;
  std::function<void()> posted;  // a call nobody waits for (Post) owns its function
  std::exception_ptr error;
  std::mutex lock;
  std::condition_variable served;
  bool done = false;  // guarded by lock
};

struct SyncQueue {
  std::mutex mutex;
  std::condition_variable queued;  // the main thread waits here for calls (or a finished worker)
  std::deque<std::shared_ptr<SyncCall>> calls;
  std::function<void()> wakeHook;
};

// Never destroyed: a run that destroyed its own owner may still be finishing
// while the process exits.
SyncQueue& Queue() {
  static SyncQueue* const q = new SyncQueue;
  return *q;
}

// Runs every queued call; the lock is held on entry and on return.
bool DrainLocked(std::unique_lock<std::mutex>& lock) {
  SyncQueue& q = Queue();
  bool ran = false;
  while (!q.calls.empty()) {
    const std::shared_ptr<SyncCall> call = std::move(q.calls.front());
    q.calls.pop_front();
    // A call that runs a nested event loop (a modal dialog) would hold up the
    // calls behind it, which woke nobody: the hook lets that loop serve them.
    std::function<void()> hook;
    if (!q.calls.empty()) hook = q.wakeHook;
    lock.unlock();
    if (hook) hook();
    if (call->posted) {
      try {
        call->posted();
      } catch (...) {
      }
      lock.lock();
      ran = true;
      continue;
    }
    try {
      (*call->fn)();
    } catch (...) {
      call->error = std::current_exception();
    }
    {
      std::lock_guard served(call->lock);
      call->done = true;
    }
    call->served.notify_one();
    lock.lock();
    ran = true;
  }
  return ran;
}

// The state of the run executing on this thread, if any.
thread_local const void* tCurrentRun = nullptr;

struct ErrorHookSlot {
  std::mutex mutex;
  TThreadErrorHook hook;
};

ErrorHookSlot& ErrorHook() {
  static ErrorHookSlot* const slot = new ErrorHookSlot;  // never destroyed, as the queue
  return *slot;
}

void ReportThreadError(const std::exception_ptr& error) {
  TThreadErrorHook hook;
  {
    std::lock_guard lock(ErrorHook().mutex);
    hook = ErrorHook().hook;
  }
  if (!hook) return;
  try {
    hook(error);
  } catch (...) {
  }
}

}  // namespace

TThreadErrorHook SetThreadErrorHook(TThreadErrorHook hook) {
  std::lock_guard lock(ErrorHook().mutex);
  std::swap(ErrorHook().hook, hook);
  return hook;
}

bool IsMainThread() { return std::this_thread::get_id() == gMainThreadId; }

namespace {

// Queues `call` and wakes the main thread. Only a call into an empty queue
// wakes it: while calls wait, a wake-up is under way or the main thread is
// draining, and it drains until the queue is empty.
void Enqueue(std::shared_ptr<SyncCall> call) {
  SyncQueue& q = Queue();
  bool wake = false;
  std::function<void()> hook;
  {
    std::lock_guard lock(q.mutex);
    wake = q.calls.empty();
    q.calls.push_back(call);
    if (wake) hook = q.wakeHook;
  }
  if (wake) {
    q.queued.notify_all();
    if (hook) hook();
  }
}

}  // namespace

void Post(std::function<void()> fn) {
  if (IsMainThread()) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  const auto call = std::make_shared<SyncCall>();
  call->posted = std::move(fn);
  Enqueue(call);
}

void Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  const auto call = std::make_shared<SyncCall>();
  call->fn = &fn;
  Enqueue(call);
  {
    std::unique_lock lock(call->lock);
    call->served.wait(lock, [&] { return call->done; });
  }
  if (call->error) std::rethrow_exception(call->error);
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

struct TThread::TState {
  explicit TState(std::function<void()> r) : run(std::move(r)) {}
  const std::function<void()> run;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};  // set under the queue's lock, see Run
  mutable std::mutex errorLock;
  std::exception_ptr fatal;

  void Run() {
    tCurrentRun = this;
    try {
      run();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      {
        std::lock_guard lock(errorLock);
        fatal = error;
      }
      ReportThreadError(error);
    }
    {
      // Under the queue's lock, so a main thread deciding to sleep in WaitFor
      // cannot miss the end of the run.
      std::lock_guard lock(Queue().mutex);
      finished = true;
    }
    Queue().queued.notify_all();
  }
};

TThread::TThread(std::function<void()> run) : FState(std::make_shared<TState>(std::move(run))) {}

TThread::~TThread() {
  if (tCurrentRun == FState.get()) {
    // The run destroys its own owner: nobody is left to join it, and the
    // rest of the run writes only into the state it shares.
    std::lock_guard lock(FThreadLock);
    if (FThread.joinable()) FThread.detach();
    return;
  }
  try {
    WaitFor();
  } catch (...) {
    // Only a failing join lands here; a destructor must not throw.
  }
}

bool TThread::Started() const { return FState->started.load(); }

bool TThread::Finished() const { return FState->finished.load(); }

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(FState->errorLock);
  return FState->fatal;
}

void TThread::Start() {
  std::lock_guard lock(FThreadLock);
  bool expected = false;
  if (!FState->started.compare_exchange_strong(expected, true)) return;
  // A thread the system cannot create leaves the object unstarted, so that
  // WaitFor and the destructor do not wait for a run that never began.
  try {
    FThread = std::thread([state = FState] { state->Run(); });
  } catch (...) {
    FState->started = false;
    throw;
  }
}

void TThread::WaitFor() {
  if (!FState->started) return;
  if (tCurrentRun == FState.get()) throw std::logic_error("A thread cannot wait for its own run");
  SyncQueue& q = Queue();
  {
    std::unique_lock lock(q.mutex);
    if (IsMainThread()) {
      for (;;) {
        DrainLocked(lock);
        if (FState->finished) break;
        // The queue is empty here, so the next call wakes this wait.
        q.queued.wait(lock, [&] { return FState->finished.load() || !q.calls.empty(); });
      }
    } else {
      q.queued.wait(lock, [&] { return FState->finished.load(); });
    }
  }
  // The run has ended; whichever waiter comes first joins it.
  std::thread ended;
  {
    std::lock_guard lock(FThreadLock);
    ended = std::move(FThread);
  }
  if (ended.joinable()) ended.join();
}
