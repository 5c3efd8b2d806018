// Worker threads and synchronized calls onto the main thread.
//
// The main thread is the one that ran static initialisation. On the main
// thread Synchronize runs its function at once; on a worker it queues the
// function, wakes the main thread and blocks until the main thread has run it
// (an exception thrown by the function is re-thrown on the worker). The main
// thread runs queued calls in CheckSynchronize; a GUI installs a wake hook so
// its event loop calls CheckSynchronize.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "base/Classes.h"

bool IsMainThread();

// Runs `fn` on the main thread and waits for it.
void Synchronize(const std::function<void()>& fn);

// Runs every queued call; when none is queued, waits up to timeoutMs for one.
// Call on the main thread only. Returns true when at least one call ran.
bool CheckSynchronize(int timeoutMs = 0);

// Called (from any thread) whenever a call is queued; the GUI posts a
// CheckSynchronize into its event loop here. Pass nullptr to remove.
void SetWakeMainThreadHook(std::function<void()> hook);

class TThread : public TObject {
 public:
  // Created suspended: nothing runs until Start.
  TThread();
  // Waits for a running Execute (serving queued calls on the main thread).
  // A derived class whose Execute uses its own members must call WaitFor()
  // first in its own destructor.
  ~TThread() override;

  // Begins the run; a second Start (also after the run ended) does nothing.
  void Start();
  // Blocks until Execute has returned; on the main thread it keeps serving
  // queued calls meanwhile. Returns at once when never started.
  void WaitFor();
  [[nodiscard]] bool Started() const { return FStarted.load(); }
  [[nodiscard]] bool Finished() const { return FFinished.load(); }
  // An exception that escaped Execute, kept as the thread's fatal error.
  [[nodiscard]] std::exception_ptr FatalException() const { return FFatalException; }

 protected:
  virtual void Execute() = 0;

 private:
  std::thread FThread;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::exception_ptr FFatalException;
};
