// Time stamps of the record log: seconds since 1970 UTC from the local clock and the device's
// time-zone rules, daylight saving decided by the zone's recurring transition rules.
#include <mutex>

#include "coredll/coredll.h"
#include "kvfw/binlog/binlog.h"

namespace kvfw {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// The device's calendar: a year divisible by 4 is a leap year.
bool Leap(int year) { return year % 4 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

int DayOfYear(int year, int month, int day) {
  int days = day - 1;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days;
}

std::int64_t DaysFrom1970(int year, int month, int day) {
  // Proleptic Gregorian day count (the file time's calendar).
  const int y = month <= 2 ? year - 1 : year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

// 0 = Sunday.
int DayOfWeek(int year, int month, int day) {
  const std::int64_t days = DaysFrom1970(year, month, day);
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

std::int64_t DaylightDelta(const TIME_ZONE_INFORMATION& zone) {
  return zone.DaylightDate.wMonth != 0 && zone.DaylightBias != 0
             ? static_cast<std::int64_t>(zone.DaylightBias - zone.StandardBias) * 60
             : 0;
}

struct Transition {
  int day;  // of the year, 0-based
  std::int64_t ms;
};

Transition TransitionTime(const SYSTEMTIME& rule, int year, bool end, const TIME_ZONE_INFORMATION& zone) {
  const int first_dow = DayOfWeek(year, rule.wMonth, 1);
  int day = 1 + (rule.wDayOfWeek - first_dow + 7) % 7 + 7 * ((rule.wDay < 1 ? 1 : rule.wDay) - 1);
  while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
  std::int64_t ms = ((rule.wHour * 60 + rule.wMinute) * 60 + rule.wSecond) * std::int64_t{1000} + rule.wMilliseconds;
  if (end) ms += DaylightDelta(zone) * 1000;  // told in daylight time; compared in standard time
  if (ms < 0) ms += kMsPerDay;
  if (ms >= kMsPerDay) ms -= kMsPerDay;
  return {DayOfYear(year, rule.wMonth, day), ms};
}

bool IsDaylightTime(const BinLogLocalTime& t, const TIME_ZONE_INFORMATION& zone, bool use_dst) {
  if (!use_dst) return false;
  const SYSTEMTIME& start_rule = zone.DaylightDate;
  const SYSTEMTIME& end_rule = zone.StandardDate;
  if (start_rule.wMonth == 0 || start_rule.wYear != 0 || end_rule.wYear != 0) return false;
  if (start_rule.wMonth > 12 || end_rule.wMonth < 1 || end_rule.wMonth > 12) return false;
  const Transition start = TransitionTime(start_rule, t.year, false, zone);
  const Transition end = TransitionTime(end_rule, t.year, true, zone);
  const int day = DayOfYear(t.year, t.month, t.day);
  const std::int64_t ms = ((t.hour * 60 + t.minute) * 60 + t.second) * std::int64_t{1000};
  if (day == start.day && day == end.day) return ms >= start.ms && ms < end.ms;
  if (day == start.day) return ms >= start.ms;
  if (day == end.day) return ms < end.ms;
  if (start.day < end.day) return day > start.day && day < end.day;
  return day < end.day || day > start.day;
}

}  // namespace

std::uint32_t BinLog_TimestampOf(const BinLogLocalTime& local, const void* time_zone_information, bool use_dst) {
  const std::int64_t seconds = DaysFrom1970(local.year, local.month, local.day) * 86'400 + local.hour * 3'600 +
                               local.minute * 60 + local.second;
  if (time_zone_information == nullptr) return static_cast<std::uint32_t>(seconds);
  const auto& zone = *static_cast<const TIME_ZONE_INFORMATION*>(time_zone_information);
  std::int64_t offset = static_cast<std::int64_t>(zone.Bias) * 60;
  if (zone.StandardDate.wMonth != 0) offset += static_cast<std::int64_t>(zone.StandardBias) * 60;
  if (IsDaylightTime(local, zone, use_dst)) offset += DaylightDelta(zone);
  return static_cast<std::uint32_t>(seconds + offset);
}

std::uint32_t BinLog_Timestamp() {
  // The zone is read on first use and kept once read; while it cannot be had, each stamp tries
  // again (and is UTC meanwhile).
  static std::mutex lock;
  static TIME_ZONE_INFORMATION zone{};
  static bool known = false;
  TIME_ZONE_INFORMATION current{};
  bool have = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!known) known = GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
    have = known;
    current = zone;
  }
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const BinLogLocalTime local{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
  return BinLog_TimestampOf(local, have ? &current : nullptr, g_bUseDST != 0);
}

}  // namespace kvfw
