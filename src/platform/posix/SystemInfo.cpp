// Computer name, system description and language on POSIX.
#include "platform/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace platform {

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

}  // namespace platform
