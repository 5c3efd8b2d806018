// Waiting while serving the main thread's queue, for the tests of code that
// hands its events to the main thread (Synchronize): the base layer and the
// layers above it.
#pragma once

#include <chrono>

#include "base/Thread.h"

namespace testutil {

// Serves the synchronized calls queued for the main thread until `done`
// holds, for at most `timeoutMs`, then serves what is queued by then; returns
// whether `done` held.
template <class Pred>
bool PumpUntil(Pred done, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done() && std::chrono::steady_clock::now() < deadline) (void)CheckSynchronize(10);
  (void)CheckSynchronize(0);
  return done();
}

}  // namespace testutil
