// Debugger-output channel, computer name and system language on POSIX.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/Platform.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

void OutputDebugString(const std::string& text) {
  // One write, so that lines of several threads never interleave.
  const std::string line = text + "\n";
  posix::WriteAll(STDERR_FILENO, line.data(), line.size());
}

std::string ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int SystemDefaultLanguageId() {
  // The first of these that is set decides, as for the C library's messages.
  std::string_view locale;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  if (locale.starts_with("zh_CN")) return 2052;
  if (locale.starts_with("zh_TW") || locale.starts_with("zh_HK")) return 1028;
  return 1033;
}

}  // namespace platform
