// The debugger-output channel on POSIX: standard error.
#include "platform/DebugOutput.h"

#include <unistd.h>

#include "platform/posix/PosixUtil.h"

namespace platform {

void OutputDebugString(const std::string& text) {
  // One write, so that lines of several threads never interleave.
  const std::string line = text + "\n";
  (void)posix::WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform
