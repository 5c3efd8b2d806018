// Running another program in this one's place: started, waited for, and
// receiving the termination requests that reach this process meanwhile.
// POSIX passes SIGTERM and SIGINT on to the child. On Windows the child shares
// the console, which gives it the control events itself (this process only
// keeps them from ending it), and a forced end of this process, which no
// handler sees, ends the child too (a job killed when its handle closes).
#pragma once

#include <string>
#include <vector>

#include "platform/Status.h"

namespace platform {

// How a process ended: by its own exit (signal 0) with exitCode, or by a
// signal (signal > 0; exitCode is then 0).
struct ProcessEnd {
  int exitCode = 0;
  int signal = 0;
  bool operator==(const ProcessEnd&) const = default;
};

// Starts `program` with `args` as SpawnProcess does and waits for its end.
// While it runs, SIGTERM and SIGINT that reach this process are passed on to
// it and do not end this process (also those that arrive while it is being
// started); afterwards the two signals have their earlier effect again (on
// Windows: the console's control events, the same way). Call
// it from the main thread while no other thread handles these signals.
// Errors read `Cannot start "<program>": <reason>` or
// `Cannot wait for "<program>": <reason>`.
[[nodiscard]] Result<ProcessEnd> RunRelayingTermination(const std::string& program,
                                                        const std::vector<std::string>& args);

}  // namespace platform
