// The port tail of IP protocol endpoints and the value bytes of other info.
#include <gtest/gtest.h>

#include "filtervectors.h"
#include "mlib/bytearraystream.h"
#include "policytest_support.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;
using policytest::Marshalled;
using policytest::ToHex;

class EndpointTest : public policytest::LoggedTest {};

TRefPointer<C_IPProtocolEndpoint> ReadEndpoint(const std::string& hex, StatusCode& status) {
  Bytes bytes = FromHex(hex);
  ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
  TRefPointer<C_IPProtocolEndpoint> endpoint;
  C_IPProtocolEndpoint::Unmarshal(status, endpoint, in, true);
  return endpoint;
}

// The endpoint's tail with and without the NAT-traversal port: whatever ThirdPort was written, it
// reads as 4502; a missing IKENATTPort reads as 4500.
TEST_F(EndpointTest, PortTail) {
  const std::string head = "08 01 45 00 00000000 1f40 00000000 00000001 4200";
  struct Case {
    const char* tail;
    uint16_t ikeNATTPort;
  } cases[] = {
      {" 11f8 04d2", 4600},  // ThirdPort 1234
      {" 11f8", 4600},
      {" 11", 4500},
      {"", 4500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    StatusCode status = -1;
    TRefPointer<C_IPProtocolEndpoint> endpoint = ReadEndpoint(head + c.tail, status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->IKEPort(), 8000);
    EXPECT_EQ(endpoint->IKENATTPort(), c.ikeNATTPort);
    EXPECT_EQ(endpoint->ThirdPort(), 4502);
    EXPECT_EQ(endpoint->IPSecPolicyGroupList().Count(), 0u);
    ASSERT_EQ(endpoint->IKE_IdentityList().Count(), 1u);
    EXPECT_STREQ((*endpoint->IKE_IdentityList().Begin()).CStr(), "B");
  }

  // Built with another ThirdPort, the endpoint writes it.
  StatusCode status = 0;
  MStringList none;
  TRefPointer<C_NamedObject> built =
      policytest::Built(status, new C_IPProtocolEndpoint(status, TStringRef("E"), 500, 4500, 1234, none, none, 0));
  ASSERT_TRUE(built);
  EXPECT_EQ(ToHex(Marshalled(*built, status)), ToHex(FromHex("08 01 45 00 00000000 01f4 00000000 00000000 1194 04d2")));

  // A list cut short is not a missing tail.
  ReadEndpoint("08 01 45 00 00000000 01f4 00000002 4100", status);
  EXPECT_EQ(status, MERR_END_OF_DATA);
}

TEST_F(EndpointTest, OtherInfoValue) {
  const uint8_t info[] = {0, 0xff, 0x10};
  StatusCode status = 0;
  C_OtherInfo other(status, TStringRef("x"), ConstByteArray(info, 3), 0);
  other.AddRef();
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(other.Info() == ConstByteArray(info, 3));
  EXPECT_EQ(other.OtherInfoType(), 1u);

  // A length above the bytes that follow fails before anything is sized from it.
  Bytes bytes = FromHex("0b 01 78 00 00000000 ffffffff 01");
  ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
  TRefPointer<C_OtherInfo> read;
  C_OtherInfo::Unmarshal(status, read, in, true);
  EXPECT_EQ(status, MERR_END_OF_DATA);
  EXPECT_FALSE(read);
}

}  // namespace
