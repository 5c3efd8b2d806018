// Worker threads and synchronized calls onto the main thread.
//
// The main thread is the one that ran static initialisation. On the main
// thread Synchronize runs its function at once; on a worker it queues the
// function, wakes the main thread and blocks until the main thread has run it
// (an exception thrown by the function is re-thrown on the worker). The main
// thread runs queued calls in CheckSynchronize; a GUI installs a wake hook so
// its event loop calls CheckSynchronize.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

bool IsMainThread();

// Runs `fn` on the main thread and waits for it, asleep (the main thread
// wakes it when `fn` has returned).
void Synchronize(const std::function<void()>& fn);

// Queues `fn` to run on the main thread after every call queued before it,
// and returns at once; on the main thread runs it at once. What `fn` throws
// is dropped: it reports its own failures.
void Post(std::function<void()> fn);

// Runs every queued call; when none is queued, waits up to timeoutMs for one.
// Call on the main thread only. Returns true when at least one call ran.
bool CheckSynchronize(int timeoutMs = 0);

// Called (from any thread) when a call is queued into an empty queue, and on
// the main thread before it runs a call that others wait behind (the call may
// run an event loop of its own); the GUI posts a CheckSynchronize into its
// event loop here. Pass nullptr to remove.
void SetWakeMainThreadHook(std::function<void()> hook);

// Called on a worker with the exception that escaped its run, before the
// run counts as finished (so whoever waits for the run also finds the report).
// The log service installs one; nullptr removes it. The hook must not throw.
using TThreadErrorHook = std::function<void(const std::exception_ptr&)>;
// Returns the hook it replaces.
TThreadErrorHook SetThreadErrorHook(TThreadErrorHook hook);

// A worker thread that runs one function once. Its owner holds it by value,
// declared after every member the run uses: members are destroyed in reverse
// order, so destroying the owner waits for the run (serving queued calls on
// the main thread) before anything the run touches is gone. (The owner's own
// destructor body still runs before that wait: it must not free what the run
// uses.) The run is waited for, never interrupted; asking it to end is the
// owner's business. Start, WaitFor and the queries may be called from any
// thread.
class TThread final {
 public:
  // Created suspended: nothing runs until Start.
  explicit TThread(std::function<void()> run);
  // Waits for a running run (serving queued calls on the main thread). On
  // the thread's own run (the run destroyed its owner) it cannot wait: the
  // run goes on alone, touching nothing of the destroyed object.
  ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Begins the run; a second Start (also after the run ended) does nothing.
  // Throws std::system_error, leaving the object unstarted, when no thread can
  // be created.
  void Start();
  // Blocks until the run has returned; on the main thread it keeps serving
  // queued calls meanwhile. Returns at once when never started. Throws
  // std::logic_error when called from the run itself, which would wait for
  // ever.
  void WaitFor();
  [[nodiscard]] bool Started() const;
  [[nodiscard]] bool Finished() const;
  // The exception that escaped the run (null while it runs and when none did).
  [[nodiscard]] std::exception_ptr FatalException() const;

 private:
  struct TState;  // shared with the run, so the run never writes into a destroyed object
  std::shared_ptr<TState> FState;
  std::mutex FThreadLock;  // guards FThread: Start, WaitFor and the destructor may meet
  std::thread FThread;
};
