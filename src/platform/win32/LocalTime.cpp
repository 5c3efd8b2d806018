// Local time on Windows.
#include "platform/LocalTime.h"

#include "platform/win32/WinUtil.h"

namespace platform {

LocalTime LocalTimeNow() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace platform
