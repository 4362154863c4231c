#include "mlib/logtime.h"

#include "coredll/timeformat.h"

void GetLogTimeText(char* text, std::size_t size) {
  if (size == 0) return;
  SYSTEMTIME now;
  GetSystemTime(&now);
  WCHAR wide[kLogTimeTextSize];
  int written = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &now, nullptr, wide,
                               static_cast<int>(kLogTimeTextSize));
  if (written <= 0) wide[0] = 0;
  std::size_t i = 0;
  for (; i + 1 < size && wide[i] != 0; ++i) text[i] = static_cast<char>(wide[i] & 0xFF);
  text[i] = '\0';
}
