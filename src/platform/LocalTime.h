// The wall-clock time in the local time zone, for time stamps of the log.
// Each OS converts its own clock (localtime_r here, GetLocalTime on Windows).
#pragma once

namespace platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The wall-clock time now in the local time zone.
[[nodiscard]] LocalTime LocalTimeNow();

}  // namespace platform
