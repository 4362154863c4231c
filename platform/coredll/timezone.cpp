// GetTimeZoneInformation from the local zone of the C library: the standard and daylight offsets
// and the two transitions of the current year, turned into the device's recurring rules.
#include <time.h>

#include <cstring>

#include "coredll/coredll.h"

namespace {

struct Sample {
  bool dst;
  long offset;  // seconds east of UTC
};

Sample At(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  return {local.tm_isdst > 0, local.tm_gmtoff};
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The first second at or after `from` (within `to`) whose daylight flag differs from from's.
time_t NextChange(time_t from, time_t to) {
  const bool dst = At(from).dst;
  time_t t = from;
  while (t < to && At(t).dst == dst) t += 3600;
  if (t >= to) return to;
  time_t low = t - 3600;  // still `dst`
  while (t - low > 1) {
    const time_t middle = low + (t - low) / 2;
    (At(middle).dst == dst ? low : t) = middle;
  }
  return t;
}

// The recurring rule of a transition at UTC second `t`, told in the wall clock of `offset`.
SYSTEMTIME Rule(time_t t, long offset) {
  const time_t wall = t + offset;
  tm clock{};
  gmtime_r(&wall, &clock);
  SYSTEMTIME rule{};
  rule.wMonth = static_cast<WORD>(clock.tm_mon + 1);
  rule.wDayOfWeek = static_cast<WORD>(clock.tm_wday);
  const int week = (clock.tm_mday - 1) / 7 + 1;
  rule.wDay = static_cast<WORD>(clock.tm_mday + 7 > DaysInMonth(clock.tm_year + 1900, clock.tm_mon + 1) ? 5 : week);
  rule.wHour = static_cast<WORD>(clock.tm_hour);
  rule.wMinute = static_cast<WORD>(clock.tm_min);
  rule.wSecond = static_cast<WORD>(clock.tm_sec);
  return rule;
}

void Name(WCHAR* to, const char* from) {
  for (int i = 0; i < 31 && from != nullptr && from[i] != 0; ++i) to[i] = static_cast<WCHAR>(from[i]);
}

}  // namespace

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* information) {
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(information, 0, sizeof *information);
  tzset();
  const time_t now = time(nullptr);
  tm today{};
  localtime_r(&now, &today);
  tm first{};
  first.tm_year = today.tm_year;
  first.tm_mday = 1;
  const time_t start = timegm(&first) - 14 * 3600;
  first.tm_year += 1;
  const time_t end = timegm(&first) + 14 * 3600;
  Name(information->StandardName, tzname[0]);
  Name(information->DaylightName, tzname[1]);
  const time_t one = NextChange(start, end);
  const time_t two = one < end ? NextChange(one, end) : end;
  // No transition, or one only (a zone that changed its rules that year): no daylight rule.
  if (two >= end) {
    information->Bias = static_cast<LONG>(-At(now).offset / 60);
    return TIME_ZONE_ID_UNKNOWN;
  }
  const time_t into_dst = At(one).dst ? one : two;
  const time_t into_standard = At(one).dst ? two : one;
  const long standard = At(into_standard).offset;
  const long summer = At(into_dst).offset;
  information->Bias = static_cast<LONG>(-standard / 60);
  information->DaylightBias = static_cast<LONG>(-(summer - standard) / 60);
  information->DaylightDate = Rule(into_dst, standard);
  information->StandardDate = Rule(into_standard, summer);
  return At(now).dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
