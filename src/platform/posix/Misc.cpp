// Debugger-output channel, computer name, system language and local time on
// POSIX.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <string_view>

#include "platform/Platform.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

void OutputDebugString(const std::string& text) {
  // One write, so that lines of several threads never interleave.
  const std::string line = text + "\n";
  (void)posix::WriteAll(STDERR_FILENO, line.data(), line.size());
}

std::string ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string OsDescription() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  std::string text = u.sysname;
  if (u.machine[0]) text.append(" ").append(u.machine);
  return text;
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

LocalTime LocalTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);  // localtime() would share one buffer among threads
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

}  // namespace platform
