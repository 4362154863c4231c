#include "mlib/clock.h"

#include "coredll/coredll.h"

namespace {

std::int64_t FileTimeSeconds(const SYSTEMTIME& time) {
  FILETIME fileTime{};
  SystemTimeToFileTime(&time, &fileTime);
  std::uint64_t ticks = (std::uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10'000'000);
}

}  // namespace

std::uint64_t GetMillisecondCounter() {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER counter{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  if (frequency.QuadPart <= 0) return 0;
  return static_cast<std::uint64_t>(counter.QuadPart) * 1000 / static_cast<std::uint64_t>(frequency.QuadPart);
}

std::int64_t GetUnixTime() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  SYSTEMTIME epoch{};
  epoch.wYear = 1970;
  epoch.wMonth = 1;
  epoch.wDay = 1;
  epoch.wDayOfWeek = 4;
  return FileTimeSeconds(now) - FileTimeSeconds(epoch);
}
