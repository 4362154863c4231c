// The status texts and the conversions between addresses, strings, wide texts and byte spans.
#include <gtest/gtest.h>

#include <string>

#include <cstring>

#include "mlib_test_support.h"
#include "q2vpnclient/clientutil.h"

namespace {

std::u16string Text(std::int32_t status) { return GetStatusText(status); }

const std::u16string kInternal =
    u"An internal error has occurred while processing your request.  Please contact the system administrator.";
const std::u16string kFallback = u"A critical error has occurred.  Please contact the system administrator.";

TEST(StatusTextTest, TableRowsAndFallback) {
  struct Row {
    std::int32_t status;
    std::u16string text;
  } rows[] = {
      {0, u"The operation has completed successfully."},
      {-2, u"The system is running low on memory.  Please close some applications and try again"},
      {-3, u"An error occurred while allocating a resource to the application."},
      {-11, u"Timed out while processing the request.  Please try again."},
      {-23, kInternal},
      {-24, u"Invalid user name/password.  Please verify the user name and the password and try again."},
      {-57, u"Failed to negotiate Phase 1 with the Tunnel Gateway server. Please verify the IKE setup parameters, IP "
            u"Address, and Group information, and then try again."},
      {-62, u"Extended Authentication canceled by the user."},
      {-88, u"RSA SecurID Library or one of its components is not installed properly."},
      {-90, u"The installed version of RSA SecurID Library is not supported. Please install RSA SecurID Library v1.0 "
            u"or later."},
      {-18, kFallback},
      {-25, kFallback},
      {-49, kFallback},
      {-68, kFallback},
      {-79, kFallback},
      {1, kFallback},
  };
  for (const Row& row : rows) EXPECT_EQ(Text(row.status), row.text) << row.status;
  for (std::int32_t status : {-1, -5, -6, -7, -8, -9, -10, -12, -13, -14, -15, -16, -17})
    EXPECT_EQ(Text(status), kInternal) << status;
  // Every status of the table has its own row, the fallback only what the table lacks.
  int rowsFound = 0;
  for (std::int32_t status = -100; status <= 10; ++status) rowsFound += Text(status) != kFallback ? 1 : 0;
  EXPECT_EQ(rowsFound, 49);
}

TEST(StatusTextTest, CorruptStoreTextHasFiveLinesBrokenByLineFeedCarriageReturn) {
  const std::u16string text = Text(-59);
  EXPECT_EQ(text.rfind(u"The secure store is corrupt.  \n\r1. Select \"Tools->Export Secure Connections\"", 0), 0u);
  std::size_t breaks = 0;
  for (std::size_t at = text.find(u"\n\r"); at != std::u16string::npos; at = text.find(u"\n\r", at + 2)) ++breaks;
  EXPECT_EQ(breaks, 4u);
  EXPECT_EQ(text.find(u'\n', text.rfind(u"\n\r") + 2), std::u16string::npos);
  EXPECT_NE(text.find(u"login as a new user account. \n\r3. Run"), std::u16string::npos);
}

TEST(StatusTextTest, StoreWriteThatCannotPersistShowsTheResourceText) {
  EXPECT_EQ(StoreStatusForUser(-24), -3);
  EXPECT_EQ(Text(StoreStatusForUser(-24)), Text(-3));
  for (std::int32_t status : {0, -3, -5, -12, -59}) EXPECT_EQ(StoreStatusForUser(status), status);
  // The table itself keeps its log-on text for -24.
  EXPECT_NE(Text(-24), Text(-3));
}

TEST(ClientUtilTest, AddressesAndStrings) {
  TDynamicString text;
  EXPECT_STREQ(IPAddressToTString(IPAddress(10, 0, 0, 254), text).CStr(), "10.0.0.254");
  EXPECT_STREQ(IPAddressToTString(IPAddress(), text).CStr(), "0.0.0.0");

  IPAddress address(1, 2, 3, 4);
  EXPECT_EQ(ResolveIPAddress(TStringRef("192.168.7.9"), address), IPAddress(192, 168, 7, 9));
  ResolveIPAddress(TStringRef("no-such-host.invalid"), address);
  EXPECT_EQ(address, IPAddress(192, 168, 7, 9));

  text.Assign(TStringRef("old"));
  EXPECT_EQ(WideToTString(u"", text).Length(), 0u);
  EXPECT_STREQ(WideToTString(u"Gr\u00fc\u00dfe", text).CStr(), "Gr\xc3\xbc\xc3\x9f" "e");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_STREQ(WideToTString(lone, text).CStr(), "Gr\xc3\xbc\xc3\x9f" "e");

  const std::uint8_t bytes[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(BytesToTString(ConstByteArray(bytes, 4), text).Length(), 4u);
  EXPECT_EQ(std::string(text.CStr(), 4), std::string("ab\0c", 4));
  ByteArray view;
  TStringToBytes(text, view);
  EXPECT_EQ(view.Data(), reinterpret_cast<const std::uint8_t*>(text.CStr()));
  EXPECT_EQ(view.Size(), 4u);
}

class ProgramPathTest : public mlibtest::DeviceRootTest {};

TEST_F(ProgramPathTest, ReadsTheProgramsPathAndStopsAtTheBufferSize) {
  char full[512];
  EXPECT_EQ(GetProgramPath(full, sizeof full), 0);
  const std::string path = full;
  const std::string program = "q2vpnclient_test";
  ASSERT_GT(path.size(), program.size());
  EXPECT_EQ(path.substr(path.size() - program.size()), program);
  char shortBuffer[8];
  std::memset(shortBuffer, 'x', sizeof shortBuffer);
  EXPECT_EQ(GetProgramPath(shortBuffer, sizeof shortBuffer), 0);
  EXPECT_EQ(std::string(shortBuffer), path.substr(0, 7));
}

}  // namespace
