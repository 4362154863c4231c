// Time text in the device locale's default picture.
#include <string>

#include <gtest/gtest.h>

#include "coredll/timeformat.h"

namespace {

// Checks GetTimeFormatW for the system default locale. Format turns one clock time and one set of
// flags into narrow text for the table test, while the other test calls the API directly for the
// size query, the refusals and the null time that stands for now.
std::string Format(WORD hour, WORD minute, WORD second, DWORD flags) {
  SYSTEMTIME time{};
  time.wYear = 2024;
  time.wMonth = 5;
  time.wDay = 17;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  WCHAR buffer[32];
  int written = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, flags, &time, nullptr, buffer, 32);
  if (written <= 0) return "<failed>";
  std::string text;
  // The returned count includes the terminating null, so the loop stops one short: "13:05:09"
  // reports 9 and yields 8 characters.
  for (int i = 0; i + 1 < written; ++i) text += static_cast<char>(buffer[i]);
  return text;
}

TEST(GetTimeFormatW, DefaultPictureAndFlags) {
  struct Case {
    WORD hour, minute, second;
    DWORD flags;
    const char* text;
  };
  const Case cases[] = {
      {13, 5, 9, TIME_FORCE24HOURFORMAT, "13:05:09"},
      {9, 5, 9, TIME_FORCE24HOURFORMAT, "09:05:09"},
      {0, 0, 0, TIME_FORCE24HOURFORMAT, "00:00:00"},
      {23, 59, 59, TIME_FORCE24HOURFORMAT, "23:59:59"},
      {13, 5, 9, 0, "1:05:09 PM"},
      {0, 0, 0, 0, "12:00:00 AM"},
      {12, 30, 0, 0, "12:30:00 PM"},
      {13, 5, 9, TIME_NOSECONDS, "1:05 PM"},
      {13, 5, 9, TIME_NOTIMEMARKER, "1:05:09"},
      {13, 5, 9, TIME_NOMINUTESORSECONDS | TIME_FORCE24HOURFORMAT, "13"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Format(c.hour, c.minute, c.second, c.flags), c.text) << c.hour << ":" << c.minute << " flags " << c.flags;
}

TEST(GetTimeFormatW, SizesAndRefusals) {
  SYSTEMTIME time{};
  time.wHour = 13;
  // A null buffer with size 0 asks only for the room needed: the eight characters of 13:00:00 and
  // the null.
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &time, nullptr, nullptr, 0), 9);
  WCHAR small[8];
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &time, nullptr, small, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  WCHAR buffer[32];
  // The flags are 0 here, so it is the caller's own picture that gets refused.
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &time, u"HH", buffer, 32), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Hours run from 0 to 23, which makes 24 the first value out of range.
  time.wHour = 24;
  EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &time, nullptr, buffer, 32), 0);
  EXPECT_GT(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, nullptr, nullptr, buffer, 32), 0);  // now
}

}  // namespace
