// The order of identity values and their log texts: each kind's comparison, protocol and port
// skipped or not, shorter values first, every kind's text, long texts cut at 200 characters, and
// names that cannot be read as text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mlib/bytearraystream.h"
#include "q2ike/util/identity.h"

namespace {

using Identity = TRefPointer<C_Identity>;

template <class T, class... Args>
Identity Make(Args&&... args) {
  StatusCode status = MSUCCESS;
  Identity rp = new T(status, std::forward<Args>(args)...);
  EXPECT_GE(status, 0);
  return rp;
}

Identity IPv4(IPAddress a, std::uint8_t protocol = 0, std::uint16_t port = 0) {
  return Make<C_IdentityIPv4>(a, protocol, port);
}
Identity FQDN(const char* text, std::uint8_t protocol = 0, std::uint16_t port = 0) {
  return Make<C_IdentityFQDN>(TStringRef(text), protocol, port);
}
Identity UserFQDN(const char* text) { return Make<C_IdentityUserFQDN>(TStringRef(text), std::uint8_t{0}, std::uint16_t{0}); }
Identity Subnet(IPAddress a, IPAddress m) { return Make<C_IdentityIPv4Subnet>(a, m, std::uint8_t{0}, std::uint16_t{0}); }
Identity Range(IPAddress l, IPAddress h) { return Make<C_IdentityIPv4Range>(l, h, std::uint8_t{0}, std::uint16_t{0}); }
Identity KeyID(const std::string& bytes) {
  return Make<C_IdentityKeyID>(TStringRef(bytes.data(), static_cast<uint32_t>(bytes.size())), std::uint8_t{0},
                               std::uint16_t{0});
}
Identity DN(const char* text, std::uint8_t protocol = 0, std::uint16_t port = 0) {
  return Make<C_IdentityDERASN1DN>(TStringRef(text), protocol, port);
}
Identity GN(const char* text) { return Make<C_IdentityDERASN1GN>(TStringRef(text), std::uint8_t{0}, std::uint16_t{0}); }

// An identity of a kind the service never builds.
class IPv6Identity : public C_Identity {
 public:
  IPv6Identity() : C_Identity(IDENTITY_IPV6_ADDR, 6, 80) {}
};

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(IdentityOrderTest, CompareTable) {
  const IPAddress a1(10, 0, 0, 1), a2(10, 0, 0, 2), m24(255, 255, 255, 0), m16(255, 255, 0, 0);
  struct Case {
    const char* name;
    Identity a, b;
    bool skip;
    int expected;  // the sign
  } cases[] = {
      {"port 500 before 4500", IPv4(a1, 17, 500), IPv4(a1, 17, 4500), false, -1},
      {"port skipped", IPv4(a1, 17, 500), IPv4(a1, 17, 4500), true, 0},
      {"protocol before port", IPv4(a1, 6, 4500), IPv4(a1, 17, 500), false, -1},
      {"protocol skipped, address decides", IPv4(a2, 6, 0), IPv4(a1, 17, 0), true, 1},
      {"equal addresses", IPv4(a1), IPv4(a1), false, 0},
      {"address bytes unsigned", IPv4(IPAddress(200, 0, 0, 1)), IPv4(IPAddress(10, 0, 0, 1)), false, 1},
      {"type first: IPv4 before FQDN", IPv4(IPAddress(255, 255, 255, 255), 255, 65535), FQDN("a"), false, -1},
      {"type is never skipped", FQDN("a"), IPv4(a1), true, 1},
      {"shorter FQDN first", FQDN("zz"), FQDN("aaa"), false, -1},
      {"FQDN by bytes", FQDN("abc"), FQDN("abd"), false, -1},
      {"FQDN case counts", FQDN("ABC"), FQDN("abc"), false, -1},
      {"equal FQDNs", FQDN("gw.example.net"), FQDN("gw.example.net"), false, 0},
      {"user FQDN by bytes", UserFQDN("bob@x"), UserFQDN("ann@x"), false, 1},
      {"subnet by address", Subnet(a1, m16), Subnet(a2, m24), false, -1},
      {"subnet then by mask", Subnet(a1, m24), Subnet(a1, m16), false, 1},
      {"equal subnets", Subnet(a1, m24), Subnet(a1, m24), false, 0},
      {"range by low end", Range(a1, IPAddress(10, 0, 0, 9)), Range(a2, IPAddress(10, 0, 0, 3)), false, -1},
      {"range then by high end", Range(a1, IPAddress(10, 0, 0, 9)), Range(a1, IPAddress(10, 0, 0, 3)), false, 1},
      {"key id: 3 bytes before 4 whatever the bytes", KeyID("\xff\xff\xff"), KeyID(std::string(4, '\0')), false, -1},
      {"key id by bytes", KeyID("abc"), KeyID("abd"), false, -1},
      {"DN by its DER bytes", DN("CN=a"), DN("CN=b"), false, -1},
      {"DN shorter first", DN("CN=zz"), DN("CN=aaa"), false, -1},
      {"equal DNs", DN("CN=gw, O=Acme"), DN("CN=gw, O=Acme"), false, 0},
      {"GN by its DER bytes", GN("DNS=b"), GN("DNS=a"), false, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.a && c.b) << c.name;
    EXPECT_EQ(Sign(c.a->Compare(*c.b, c.skip)), c.expected) << c.name;
    EXPECT_EQ(Sign(c.b->Compare(*c.a, c.skip)), -c.expected) << c.name << " (turned round)";
  }
}

std::string Text(const C_Identity& identity, StatusCode* status = nullptr) {
  TDynamicString text;
  StatusCode result = identity.ToString(text);
  if (status != nullptr) *status = result;
  return std::string(text.GetBuffer() != nullptr ? text.GetBuffer() : "", text.Length());
}

TEST(IdentityOrderTest, ToStringOfEveryKind) {
  struct Case {
    const char* name;
    std::function<Identity()> identity;
    std::string text;
  } cases[] = {
      {"IPv4", [] { return IPv4(IPAddress(192, 168, 0, 1), 17, 500); }, "IP:192.168.0.1:500:17"},
      {"FQDN", [] { return FQDN("gw.example.net", 0, 4500); }, "FQDN:'gw.example.net':4500:0"},
      {"user FQDN", [] { return UserFQDN("bob@example.net"); }, "UserFQDN:'bob@example.net':0:0"},
      {"subnet", [] { return Subnet(IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0)); },
       "Subnet:ip=10.1.0.0 mask=255.255.0.0:0:0"},
      {"range", [] { return Range(IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 200)); },
       "Range: 10.0.0.1 to 10.0.0.200:0:0"},
      {"DN", [] { return DN("CN=gw, O=Acme", 17, 500); }, "DER ASN1 DN: 'CN=gw;O=Acme':500:17"},
      {"GN", [] { return GN("DNS=gw.example.net; IP=10.1.2.3"); }, "DER ASN1 GN: 'DNS=gw.example.net;IP=10.1.2.3':0:0"},
      {"key id", [] { return KeyID("key-17"); }, "KeyID: 'key-17':0:0"},
      {"key id ends at a 0 byte", [] { return KeyID(std::string("ab\0cd", 5)); }, "KeyID: 'ab':0:0"},
      {"empty FQDN", [] { return FQDN(""); }, "FQDN:'':0:0"},
      {"unknown kind", [] { return Identity(new IPv6Identity); }, "<TypeUnknown>=5:80:6"},
      {"FQDN cut at 200 characters", [] { return FQDN(std::string(300, 'x').c_str()); },
       "FQDN:'" + std::string(200, 'x') + "':0:0"},
      {"key id cut at 200 characters", [] { return KeyID(std::string(250, 'k')); },
       "KeyID: '" + std::string(200, 'k') + "':0:0"},
  };
  for (const Case& c : cases) {
    Identity identity = c.identity();
    ASSERT_TRUE(identity) << c.name;
    StatusCode status = -1;
    EXPECT_EQ(Text(*identity, &status), c.text) << c.name;
    EXPECT_EQ(status, MSUCCESS) << c.name;
  }
}

TEST(IdentityOrderTest, ToStringReplacesTheOldText) {
  TDynamicString text;
  ASSERT_GE(text.Assign(TStringRef("an older and much longer text than the new one")), 0);
  ASSERT_EQ(IPv4(IPAddress(1, 2, 3, 4))->ToString(text), MSUCCESS);
  EXPECT_EQ(std::string(text.GetBuffer(), text.Length()), "IP:1.2.3.4:0:0");
}

TEST(IdentityOrderTest, NamesThatAreNotDERKeepTheOldText) {
  // The payload form of a DN identity and of a GN identity whose three value bytes are no DER.
  for (std::uint8_t type : {std::uint8_t{IDENTITY_DER_ASN1_DN}, std::uint8_t{IDENTITY_DER_ASN1_GN}}) {
    const std::uint8_t bytes[] = {type, 0, 0, 0, 0x01, 0x02, 0x03};
    ByteArrayInputStream in(ConstByteArray(bytes, sizeof(bytes)));
    StatusCode status = MSUCCESS;
    Identity identity;
    C_Identity::Unmarshal(status, identity, in, 3);
    ASSERT_GE(status, 0);
    TDynamicString text;
    ASSERT_GE(text.Assign(TStringRef("before")), 0);
    EXPECT_LT(identity->ToString(text), 0) << int(type);
    EXPECT_EQ(std::string(text.GetBuffer(), text.Length()), "before") << int(type);
  }
}

}  // namespace
