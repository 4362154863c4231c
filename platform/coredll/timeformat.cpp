#include "coredll/timeformat.h"

#include <cstdio>

int GetTimeFormatW(LCID /*locale*/, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer,
                   int size) {
  if (format != nullptr || size < 0 || (size > 0 && buffer == nullptr)) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
  }
  SYSTEMTIME now;
  if (time == nullptr) {
    GetLocalTime(&now);
    time = &now;
  }
  if (time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
  }

  const bool force24 = (flags & TIME_FORCE24HOURFORMAT) != 0;
  const bool marker = !force24 && (flags & TIME_NOTIMEMARKER) == 0;
  unsigned hour = time->wHour;
  if (!force24) hour = (hour % 12 == 0) ? 12 : hour % 12;

  char text[32];
  int n = std::snprintf(text, sizeof text, force24 ? "%02u" : "%u", hour);
  if ((flags & TIME_NOMINUTESORSECONDS) == 0) {
    n += std::snprintf(text + n, sizeof text - static_cast<unsigned>(n), ":%02u", time->wMinute);
    if ((flags & TIME_NOSECONDS) == 0)
      n += std::snprintf(text + n, sizeof text - static_cast<unsigned>(n), ":%02u", time->wSecond);
  }
  if (marker) n += std::snprintf(text + n, sizeof text - static_cast<unsigned>(n), " %s", time->wHour < 12 ? "AM" : "PM");

  const int needed = n + 1;
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  for (int i = 0; i < n; ++i) buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  buffer[n] = 0;
  return needed;
}
