/*
 * Checks calendar conversion and the clocks against fixed tick counts and the C library's time.
 * FILETIME results are joined into one 64-bit number so they can be compared and subtracted. The
 * clock tests read live time, so they allow a margin where two readings may differ.
 */
#include <cstdint>
#include <ctime>

#include <gtest/gtest.h>

#include "coredll/coredll.h"

namespace {

std::uint64_t Ticks(const FILETIME& time) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

SYSTEMTIME Date(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                WORD milliseconds = 0) {
  // The third field is the day of the week, left at 0 even where that is the wrong weekday; the
  // conversions are expected to succeed regardless.
  return SYSTEMTIME{year, month, 0, day, hour, minute, second, milliseconds};
}

TEST(SystemTimeToFileTime, CountsHundredNanosecondsSince1601) {
  struct Case {
    SYSTEMTIME time;
    std::uint64_t ticks;
  };
  // The 1970 row is 134774 days of 86400 seconds, times 10000000 ticks a second. The first and
  // last rows are the ends of the range tested.
  const Case cases[] = {
      {Date(1601, 1, 1), 0},
      {Date(1970, 1, 1), 116444736000000000},
      {Date(2000, 2, 29, 12, 34, 56, 789), 125963012967890000},
      {Date(9999, 12, 31, 23, 59, 59, 999), 2650467743999990000},
  };
  for (const Case& c : cases) {
    FILETIME time{};
    EXPECT_EQ(SystemTimeToFileTime(&c.time, &time), TRUE) << c.time.wYear;
    EXPECT_EQ(Ticks(time), c.ticks) << c.time.wYear;
  }
}

TEST(SystemTimeToFileTime, RefusesImpossibleDates) {
  // Each date breaks one limit by the smallest step. 1900 is divisible by 100 but not by 400, so
  // it has no 29 February.
  const SYSTEMTIME invalid[] = {
      Date(1600, 12, 31),      Date(2001, 0, 1),           Date(2001, 13, 1),
      Date(2001, 1, 0),        Date(1900, 2, 29),          Date(2000, 2, 30),
      Date(2001, 4, 31),       Date(2001, 1, 1, 24),       Date(2001, 1, 1, 0, 60),
      Date(2001, 1, 1, 0, 0, 60), Date(2001, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME& t : invalid) {
    FILETIME time{};
    // Clears the code left by the previous case, so each refusal must set its own.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(SystemTimeToFileTime(&t, &time), FALSE) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(DeviceClock, SystemTimeIsUtcNow) {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  FILETIME time{};
  ASSERT_EQ(SystemTimeToFileTime(&now, &time), TRUE);
  // Taking off the ticks at 1970 and dividing by 10000000 gives Unix seconds, comparable with
  // std::time.
  const auto seconds = static_cast<std::int64_t>((Ticks(time) - 116444736000000000) / 10000000);
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 2.0);

  const std::time_t unix = std::time(nullptr);
  tm local{};
  localtime_r(&unix, &local);
  SYSTEMTIME localNow{};
  GetLocalTime(&localNow);
  EXPECT_EQ(localNow.wYear, local.tm_year + 1900);
  EXPECT_EQ(localNow.wDayOfWeek, local.tm_wday);
}

TEST(DeviceClock, CountersAdvanceWithSleep) {
  LARGE_INTEGER frequency{};
  ASSERT_EQ(QueryPerformanceFrequency(&frequency), TRUE);
  EXPECT_EQ(frequency.QuadPart, 1000000);

  LARGE_INTEGER before{};
  LARGE_INTEGER after{};
  const DWORD ticksBefore = GetTickCount();
  QueryPerformanceCounter(&before);
  Sleep(25);
  QueryPerformanceCounter(&after);
  const DWORD ticksAfter = GetTickCount();
  // At 1000000 counts a second, 25 ms is 25000 counts; the upper bound of 5 seconds leaves room
  // for a busy machine.
  EXPECT_GE(after.QuadPart - before.QuadPart, 25000);
  EXPECT_LT(after.QuadPart - before.QuadPart, 5000000);
  // Unsigned subtraction gives the right difference even if the counter wraps to zero between the
  // readings.
  EXPECT_GE(ticksAfter - ticksBefore, 24u);  // the tick counter is truncated to whole ms
}

}  // namespace
