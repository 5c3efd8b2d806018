// Termination requests: a logout, kill or Ctrl+C turned from the immediate
// end of the process into input that the program serves. POSIX catches
// SIGTERM and SIGINT; Windows would take console control events there.
#pragma once

#include <functional>
#include <memory>

#include "platform/Status.h"

namespace platform {

// From the installation on, each termination request is kept pending until
// ConsumeTerminationRequests reads it. Installs once per process; later
// calls succeed without doing anything. Errors read
// `Cannot watch "termination signals": <reason>`.
[[nodiscard]] Status InstallTerminationRequests();
// Reads the pending requests away; true when there was at least one.
bool ConsumeTerminationRequests();

// Wakes the thread that serves termination requests, for an event loop that
// cannot poll for them: runs `wake` on a thread of the watch's own (never
// the caller's) each time requests arrive, the first time at once when some
// are pending already. `wake` only hands the news on (posts to an event
// loop); the serving thread then calls ConsumeTerminationRequests.
class TerminationWatch {
 public:
  // Needs InstallTerminationRequests to have succeeded. Errors read
  // `Cannot watch "termination signals": <reason>`.
  [[nodiscard]] static Result<std::unique_ptr<TerminationWatch>> Start(std::function<void()> wake);
  // Stops the watch; a `wake` that is running is waited for.
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  struct State;  // the OS's thread and handles; each OS defines it
  explicit TerminationWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> FState;
};

}  // namespace platform
