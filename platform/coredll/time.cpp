// Sleep, the tick counter, the performance counter and the calendar clock.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "coredll/clockseam.h"
#include "coredll/coredll.h"

namespace {

std::atomic<bool> g_timeFixed{false};
std::atomic<std::int64_t> g_fixedSeconds{0};

timespec Now(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now;
}

std::int64_t MonotonicMicroseconds() {
  const timespec now = Now(CLOCK_MONOTONIC);
  return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1'000;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void ToSystemTime(const tm& calendar, long nanoseconds, SYSTEMTIME* time) {
  time->wYear = static_cast<WORD>(calendar.tm_year + 1900);
  time->wMonth = static_cast<WORD>(calendar.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(calendar.tm_wday);
  time->wDay = static_cast<WORD>(calendar.tm_mday);
  time->wHour = static_cast<WORD>(calendar.tm_hour);
  time->wMinute = static_cast<WORD>(calendar.tm_min);
  time->wSecond = static_cast<WORD>(calendar.tm_sec == 60 ? 59 : calendar.tm_sec);  // leap second
  time->wMilliseconds = static_cast<WORD>(nanoseconds / 1'000'000);
}

}  // namespace

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

DWORD GetTickCount() {
  // Wraps after 49.7 days, as on the device.
  return static_cast<DWORD>(MonotonicMicroseconds() / 1000);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  count->QuadPart = MonotonicMicroseconds();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = 1'000'000;
  return TRUE;
}

void coredll::FixSystemTime(std::int64_t unixSeconds) {
  g_fixedSeconds.store(unixSeconds);
  g_timeFixed.store(true);
}

void coredll::ResetSystemTime() { g_timeFixed.store(false); }

void GetSystemTime(SYSTEMTIME* time) {
  timespec now = Now(CLOCK_REALTIME);
  if (g_timeFixed.load()) {
    now.tv_sec = static_cast<time_t>(g_fixedSeconds.load());
    now.tv_nsec = 0;
  }
  tm calendar{};
  gmtime_r(&now.tv_sec, &calendar);
  ToSystemTime(calendar, now.tv_nsec, time);
}

void GetLocalTime(SYSTEMTIME* time) {
  const timespec now = Now(CLOCK_REALTIME);
  tm calendar{};
  localtime_r(&now.tv_sec, &calendar);
  ToSystemTime(calendar, now.tv_nsec, time);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (systemTime == nullptr || fileTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& t = *systemTime;
  // The file time's range: 1601 to 30827. The day of the week is not checked, as on the device.
  const bool valid = t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 &&
                     t.wDay >= 1 && t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 &&
                     t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100 ns units
  const std::int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) - DaysFromCivil(1601, 1, 1);
  const std::int64_t seconds = days * 86'400 + t.wHour * 3'600 + t.wMinute * 60 + t.wSecond;
  const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + t.wMilliseconds * 10'000);
  fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}
