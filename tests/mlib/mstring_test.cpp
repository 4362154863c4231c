// The string family: fixed and growing buffers, ordering, ranges.
#include <string>

#include <gtest/gtest.h>

#include "mlib/mstring.h"
#include "mlib_test_support.h"

namespace {

std::string Text(const TConstString& s) { return std::string(s.GetBuffer(), s.Length()); }

class FixedStringTest : public mlibtest::DeviceRootTest {};

TEST_F(FixedStringTest, StaticStringRefusesWhatDoesNotFit) {
  StartLog(0x20);
  TStaticString<65> name;
  EXPECT_EQ(name.Capacity(), 65u);
  ASSERT_EQ(name.Append(std::string(64, 'x').c_str(), 64), MSUCCESS);
  EXPECT_EQ(name.AppendChar('y'), MERR_TOO_LARGE);
  EXPECT_EQ(name.Append("yz", 2), MERR_TOO_LARGE);
  EXPECT_EQ(Text(name), std::string(64, 'x'));
  EXPECT_EQ(name.CStr()[64], '\0');
  EXPECT_TRUE(Logged("TString::EnsureSize() Overflow size requested 66 max size was 65"));
  EXPECT_TRUE(Logged("TString::EnsureSize() Overflow size requested 67 max size was 65"));
}

TEST_F(FixedStringTest, CallerBufferStringStaysInItsBuffer) {
  char buffer[8] = "abcdefg";
  TString text(buffer, sizeof buffer, 3);
  EXPECT_EQ(Text(text), "abc");
  EXPECT_EQ(buffer[3], '\0');
  EXPECT_EQ(text.Append("defg", 4), MSUCCESS);
  EXPECT_EQ(text.AppendChar('h'), MERR_TOO_LARGE);
  EXPECT_EQ(text.GetBuffer(), buffer);
  text.SetLength(100);  // kept inside the buffer
  EXPECT_EQ(text.Length(), 7u);

  // A length that leaves no room for the terminator is cut to keep it inside the buffer.
  for (const uint32_t length : {8u, 9u, 1000u}) {
    char full[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    TString cut(full, sizeof full, length);
    EXPECT_EQ(Text(cut), "abcdefg") << length;
    EXPECT_EQ(full[7], '\0') << length;
    EXPECT_EQ(cut.AppendChar('x'), MERR_TOO_LARGE) << length;
  }
}

TEST_F(FixedStringTest, UnallocatableDynamicStringFailsAndStaysUsable) {
  StartLog(0x20);
  StatusCode status = MSUCCESS;
  TDynamicString huge(status, 0xFFFFFFFFu);  // with its terminator, past any 32-bit capacity
  EXPECT_EQ(status, MERR_NO_MEMORY);
  EXPECT_EQ(huge.Capacity(), 1u);
  EXPECT_EQ(huge.Length(), 0u);
  EXPECT_TRUE(Logged("TDynamicString Failed to allocate memory"));
  ASSERT_EQ(huge.Append("usable", 6), MSUCCESS);
  EXPECT_EQ(Text(huge), "usable");

  status = MSUCCESS;
  TZeroizingString secret(status, 0xFFFFFFFFu);
  EXPECT_EQ(status, MERR_NO_MEMORY);
  EXPECT_EQ(secret.Capacity(), 1u);
}

TEST(DynamicStringTest, GrowsBySixteenOrWhatIsNeeded) {
  TDynamicString small;
  EXPECT_EQ(small.Capacity(), 1u);
  ASSERT_EQ(small.Append("a", 1), MSUCCESS);
  EXPECT_EQ(small.Capacity(), 17u);

  TDynamicString large;
  ASSERT_EQ(large.Append(std::string(100, 'b').c_str(), 100), MSUCCESS);
  EXPECT_EQ(large.Capacity(), 101u);
  ASSERT_EQ(large.AppendChar('c'), MSUCCESS);
  EXPECT_EQ(large.Capacity(), 117u);

  const char* buffer = large.GetBuffer();
  large.Clear();
  EXPECT_EQ(large.Capacity(), 117u);
  ASSERT_EQ(large.Append(std::string(116, 'd').c_str(), 116), MSUCCESS);
  EXPECT_EQ(large.GetBuffer(), buffer);  // no allocation until the old capacity is used up
}

TEST(DynamicStringTest, ConstructionForms) {
  StatusCode status = MSUCCESS;
  TDynamicString sized(status, 40);
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(sized.Capacity(), 41u);
  EXPECT_EQ(sized.Length(), 0u);
  TDynamicString copy(status, TStringRef("policy"));
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(Text(copy), "policy");
  EXPECT_EQ(copy.Capacity(), 7u);

  StatusCode failed = MERR_NOT_FOUND;  // an earlier failure is kept and nothing is done
  TDynamicString untouched(failed, TStringRef("policy"));
  EXPECT_EQ(failed, MERR_NOT_FOUND);
  EXPECT_EQ(untouched.Length(), 0u);
}

TEST(StringOpsTest, CompareOrdersByLengthThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"b", "aa", -1}, {"aa", "b", 1}, {"ab", "aa", 1}, {"aa", "ab", -1},
      {"", "", 0},     {"abc", "abc", 0}, {"ABC", "abc", -1}, {"\xFF", "\x01", 1},
  };
  for (const Case& c : cases) {
    int result = TStringRef(c.a).Compare(TStringRef(c.b));
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(TStringRef(c.a).Equals(TStringRef(c.b)), c.sign == 0);
  }
}

TEST(StringOpsTest, RangesAreClippedToTheSource) {
  TStringRef source("abcdef");
  struct Case {
    uint32_t offset, count;
    const char* appended;
  };
  const Case cases[] = {
      {2, TConstString::npos, "cdef"}, {2, 3, "cde"}, {6, TConstString::npos, ""}, {0, 0, ""},
      {9, 2, ""},  // an offset past the end takes nothing
  };
  for (const Case& c : cases) {
    TStaticString<16> text;
    ASSERT_EQ(text.Assign("x", 1), MSUCCESS);
    ASSERT_EQ(text.AppendRange(source, c.offset, c.count), MSUCCESS);
    EXPECT_EQ(Text(text), std::string("x") + c.appended) << c.offset << "," << c.count;
    ASSERT_EQ(text.AssignRange(source, c.offset, c.count), MSUCCESS);
    EXPECT_EQ(Text(text), c.appended);
  }
}

TEST(StringOpsTest, OwnCharactersAsSourceKeepTheData) {
  TStaticString<16> fixed;
  ASSERT_EQ(fixed.Assign("abcdef", 6), MSUCCESS);
  ASSERT_EQ(fixed.AssignRange(fixed, 2, 3), MSUCCESS);
  EXPECT_EQ(Text(fixed), "cde");
  ASSERT_EQ(fixed.AssignRange(fixed, 0, TConstString::npos), MSUCCESS);
  EXPECT_EQ(Text(fixed), "cde");

  // The growing string moves while it appends itself.
  TDynamicString grown;
  ASSERT_EQ(grown.Assign("0123456789abcdef", 16), MSUCCESS);
  ASSERT_EQ(grown.Capacity(), 17u);
  ASSERT_EQ(grown.Append(grown), MSUCCESS);
  EXPECT_EQ(Text(grown), "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(grown.AppendRange(grown, 30, 2), MSUCCESS);
  EXPECT_EQ(Text(grown), "0123456789abcdef0123456789abcdefef");
}

TEST(StringOpsTest, AppendBytesTakesEachByteAsACharacter) {
  const uint8_t bytes[] = {'k', 0x00, 0xE9};
  TDynamicString text;
  ASSERT_EQ(text.AppendBytes(ByteArray()), MSUCCESS);
  EXPECT_EQ(text.Length(), 0u);
  ASSERT_EQ(text.AppendBytes(ByteArray(bytes, 3)), MSUCCESS);
  EXPECT_EQ(Text(text), std::string("k\0\xE9", 3));

  TStaticString<3> tiny;
  EXPECT_EQ(tiny.AppendBytes(ByteArray(bytes, 3)), MERR_TOO_LARGE);
  EXPECT_EQ(Text(tiny), std::string("k\0", 2));  // the bytes before the failure stay
}

TEST(StringOpsTest, StringRefViewsWithoutCopying) {
  const char* text = "gateway";
  TStringRef ref(text);
  EXPECT_EQ(ref.Length(), 7u);
  EXPECT_EQ(ref.GetBuffer(), text);
  TStringRef part(text, 4);
  EXPECT_EQ(part.Length(), 4u);
  EXPECT_EQ(TStringRef(nullptr).Length(), 0u);
}

TEST(StringOpsTest, CopyStringStaysInsideTheBuffer) {
  char name[8];
  CopyString(name, "adapter");
  EXPECT_STREQ(name, "adapter");
  CopyString(name, "much-too-long-name");
  EXPECT_STREQ(name, "much-to");
  char one[1];
  CopyString(one, "x");
  EXPECT_EQ(one[0], '\0');
}

}  // namespace
