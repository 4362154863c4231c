// The framework's wide string: formatting and the multibyte conversion.
#include <gtest/gtest.h>

#include "mfc/cstring.h"

namespace {

TEST(CStringTest, FormatTakesTheFrameworksConversions) {
  CString dotted, mixed, padded;
  dotted.Format(u"%d.%d.%d.%d", 192, 168, 0, 1);
  mixed.Format(u"(Status: %d) %s / %S %u%% %X", -61, u"wide", "narrow", 7u, 0xBEEFu);
  padded.Format(u"[%5d][%-3d][%02x]", 42, 7, 10);
  EXPECT_EQ(dotted, u"192.168.0.1");
  EXPECT_EQ(mixed, u"(Status: -61) wide / narrow 7% BEEF");
  EXPECT_EQ(padded, u"[   42][7  ][0a]");
}

TEST(CStringTest, MultibyteConversionKeepsEveryCharacter) {
  const char* cases[] = {"", "plain", "Grüße", "€ 5", "\xF0\x9F\x94\x92 lock"};
  for (const char* text : cases) EXPECT_EQ(CString(text).ToMultiByte(), text) << text;
  EXPECT_EQ(CString("\xF0\x9F\x94\x92").GetLength(), 2);  // a surrogate pair
  EXPECT_EQ(CString("a\xFF" "b").str(), std::u16string(u"a\uFFFDb"));  // a broken byte is replaced
}

TEST(CStringTest, ComparesIgnoringCaseAndTrims) {
  EXPECT_EQ(CString(u"New Connection...").CompareNoCase(u"new connection..."), 0);
  EXPECT_NE(CString(u"Device IP Address").CompareNoCase(u"Device IP"), 0);
  CString text(u" \r\n banner \t");
  EXPECT_EQ(text.TrimLeft(), u"banner \t");
  EXPECT_EQ(text.TrimRight(), u"banner");
}

}  // namespace
