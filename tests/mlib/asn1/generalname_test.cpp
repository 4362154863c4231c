// Text to DER GeneralNames in the stored forms: constructed context elements over the text bytes
// (and over the four address bytes of an IP name), the primitive registered id, other-names.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../mlib_test_support.h"
#include "asn1_test_support.h"
#include "mlib/generalname.h"
#include "mlib/socket/msocket.h"
#include "winsock/winsock.h"

namespace {

using asn1test::Hex;

// The name service of the tests: one host name, no real name server.
int FakeLookup(const char* name, std::uint8_t address[4]) {
  if (std::string(name) != "gw.test") return winsock::WSAHOST_NOT_FOUND;
  const std::uint8_t gw[4] = {10, 9, 8, 7};
  std::memcpy(address, gw, 4);
  return 0;
}

class GeneralNameTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    winsock::SetHostLookup(FakeLookup);
  }
  void TearDown() override {
    winsock::SetHostLookup(nullptr);
    SocketsCleanup();
    DeviceRootTest::TearDown();
  }

  static std::string Encode(const std::string& text) {
    DynamicByteArray target;
    StatusCode status = EncodeGeneralNames(target, TStringRef(text.data(), static_cast<uint32_t>(text.size())));
    if (status < 0) return "status " + std::to_string(static_cast<int>(status));
    return Hex(target);
  }
};

TEST_F(GeneralNameTest, EncodesTheStoredForms) {
  struct Case {
    const char* text;
    const char* der;  // or "status N"
  };
  const Case cases[] = {
      {"DNS=gw", "30 04 A2 02 67 77"},
      {"IP=10.1.2.3", "30 06 A7 04 0A 01 02 03"},
      {"IP=gw.test", "30 06 A7 04 0A 09 08 07"},  // through the name service
      {"RID=1.2.3", "30 04 88 02 2A 03"},
      {"1.3.6.1.4.1.311.20.2.3=abc", "30 15 A0 13 30 11 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 03 61 62 63"},
      {"Email=a@b", "30 05 A1 03 61 40 62"},
      {"uri=http://x/", "30 0B A6 09 68 74 74 70 3A 2F 2F 78 2F"},
      {"DN=Acme", "30 06 A4 04 41 63 6D 65"},  // the text of the name, not a DER Name
      {"E=\xE9", "30 03 A1 01 E9"},              // bytes unchanged
      {"dnsname = gw.example.net; ipaddress=10.1.2.3; registeredid=2.5",
       "30 19 A2 0E 67 77 2E 65 78 61 6D 70 6C 65 2E 6E 65 74 A7 04 0A 01 02 03 88 01 55"},
      {"", "30 00"},
      {"DNS=", "30 02 A2 00"},
      {"DN=CN=x", "status -13"},  // a value holds no "="
      {"RID=1", "status -13"},
      {"RID=3.1", "status -13"},
      {"XY=x", "status -13"},
      {"DNS=a, 1.40=x", "status -13"},
      {"DNS=a b", "30 05 A2 03 61 20 62"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.text), c.der) << "'" << c.text << "'";
}

TEST_F(GeneralNameTest, KnowsTheTypeNamesInAnyCase) {
  struct Case {
    const char* name;
    unsigned char identifier;
  };
  const Case cases[] = {
      {"email", 0xA1},    {"E", 0xA1},       {"EmailAddress", 0xA1}, {"rfc822name", 0xA1},
      {"DNS", 0xA2},      {"DNSName", 0xA2}, {"dn", 0xA4},           {"DirectoryName", 0xA4},
      {"URI", 0xA6},      {"UniversalResourceIdentifier", 0xA6},
      {"IP", 0xA7},       {"IPADDRESS", 0xA7},
      {"OID", 0x88},      {"RID", 0x88},     {"RegisteredID", 0x88},
  };
  for (const Case& c : cases) {
    DynamicByteArray target;
    ASSERT_EQ(EncodeGeneralNames(target, TStringRef((std::string(c.name) + "=1.2.3.4").c_str())), MSUCCESS) << c.name;
    ASSERT_GE(target.Size(), 3u);
    EXPECT_EQ(target.Data()[2], c.identifier) << c.name;
  }
}

TEST_F(GeneralNameTest, UnresolvableAddressEndsTheEncoding) {
  StatusCode status = MSUCCESS;
  DynamicByteArray target(status, ConstByteArray("\x30\x00", 2));
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(EncodeGeneralNames(target, TStringRef("DNS=gw; IP=nowhere.test")), MERR_NOT_FOUND);
  EXPECT_EQ(Hex(target), "30 00");
  EXPECT_TRUE(Logged("IPAddress::ResolveName Failed for nowhere.test"));
}

TEST_F(GeneralNameTest, OpensslReadsTheRegisteredIdList) {
  if (!asn1test::HaveOpenssl()) GTEST_SKIP() << "openssl is not installed: the cross-check with openssl asn1parse is skipped";
  // The text types and the IP address keep their constructed stored forms, which are no standard
  // DER; the registered id is the standard primitive form.
  DynamicByteArray target;
  ASSERT_EQ(EncodeGeneralNames(target, TStringRef("RID=1.2.840.113549; OID=2.5.29.17")), MSUCCESS);
  asn1test::Parsed parsed = asn1test::OpensslParse(target);
  ASSERT_TRUE(parsed.ran);
  EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
  EXPECT_NE(parsed.output.find("hl=2 l=   6 prim: cont [ 8 ]"), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("hl=2 l=   3 prim: cont [ 8 ]"), std::string::npos) << parsed.output;
}

}  // namespace
