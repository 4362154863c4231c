// Filter entries as selectors and as matches: AddFilterEntry's narrowing and its conflicts, the
// packet engine's 36-byte selector record byte for byte (and read back by the engine's own
// matcher), and the identity and flow matches of single entries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvtp/db/spd.h"
#include "mlib/ipaddress.h"
#include "q2ike/database/filterlist.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/policytest_support.h"
#include "../hex_text.h"

namespace {

IPAddress Ip(const char* text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  return IPAddress(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d));
}

std::string Dotted(const IPAddress& a) {
  const uint8_t* b = a.Data();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

using policytest::Hex;

// Entry makers; every one must build.
template <class T>
TRefPointer<C_FilterEntry> Made(T* entry, StatusCode status) {
  EXPECT_EQ(status, 0);
  return TRefPointer<C_FilterEntry>(entry);
}
constexpr bool kDst = true;
constexpr bool kSrc = false;
TRefPointer<C_FilterEntry> Address(bool dst, const char* address, bool negated = false) {
  StatusCode s = 0;
  return Made(new C_FilterEntryIPv4Address(s, TStringRef("a"), negated, dst, Ip(address), 0), s);
}
TRefPointer<C_FilterEntry> Range(bool dst, const char* low, const char* high, bool negated = false) {
  StatusCode s = 0;
  return Made(new C_FilterEntryIPv4Range(s, TStringRef("r"), negated, dst, Ip(low), Ip(high), 0), s);
}
TRefPointer<C_FilterEntry> RangeV2(bool dst, const char* low, const char* high, bool single, std::uint32_t action) {
  StatusCode s = 0;
  return Made(new C_FilterEntryIPv4RangeV2(s, TStringRef("r2"), false, dst, Ip(low), Ip(high), single, action, 0), s);
}
TRefPointer<C_FilterEntry> Subnet(bool dst, const char* address, const char* mask, bool negated = false) {
  StatusCode s = 0;
  return Made(new C_FilterEntryIPv4Subnet(s, TStringRef("n"), negated, dst, Ip(address), Ip(mask), 0), s);
}
TRefPointer<C_FilterEntry> SubnetV2(bool dst, const char* address, const char* mask, bool matchAll) {
  StatusCode s = 0;
  return Made(new C_FilterEntryIPv4SubnetV2(s, TStringRef("n2"), false, dst, Ip(address), Ip(mask), matchAll, 0), s);
}
TRefPointer<C_FilterEntry> Protocol(std::uint8_t protocol, bool negated = false) {
  StatusCode s = 0;
  return Made(new C_FilterEntryProtocol(s, TStringRef("p"), negated, protocol, 0), s);
}
TRefPointer<C_FilterEntry> Udp(bool dst, std::uint16_t start, std::uint16_t end) {
  StatusCode s = 0;
  return Made(new C_FilterEntryUDP(s, TStringRef("u"), false, dst, start, end, 0), s);
}
TRefPointer<C_FilterEntry> Tcp(bool dst, std::uint16_t start, std::uint16_t end) {
  StatusCode s = 0;
  return Made(new C_FilterEntryTCP(s, TStringRef("t"), false, dst, start, end, 0), s);
}
TRefPointer<C_FilterEntry> PeerID(std::uint32_t type, const char* value, bool negated = false) {
  StatusCode s = 0;
  return Made(new C_FilterEntryPeerIDPayload(s, TStringRef("id"), negated, type, TStringRef(value), 0), s);
}
TRefPointer<C_FilterEntry> Credential() {
  StatusCode s = 0;
  return Made(new C_FilterEntryCredential(s, TStringRef("c"), false, TStringRef("CN"), TStringRef("gw"), 1, 0), s);
}

// A side as text: "any", "one 10.0.0.1", "range a-b", "subnet a/m", with ":port" when set.
std::string Side(const C_SelectorAddress& side) {
  std::string text;
  switch (side.SelectorType) {
    case SELECTOR_ADDRESS_ANY: text = "any"; break;
    case SELECTOR_ADDRESS_SINGLE: text = "one " + Dotted(side.FirstAddress); break;
    case SELECTOR_ADDRESS_RANGE: text = "range " + Dotted(side.FirstAddress) + "-" + Dotted(side.SecondAddress); break;
    case SELECTOR_ADDRESS_SUBNET: text = "subnet " + Dotted(side.FirstAddress) + "/" + Dotted(side.SecondAddress); break;
    default: text = "type " + std::to_string(side.SelectorType);
  }
  if (side.Port != 0) text += ":" + std::to_string(side.Port);
  return text;
}

class FilterListTest : public policytest::LoggedTest {};

TEST_F(FilterListTest, AddFilterEntryNarrowsOnceAndRefusesConflicts) {
  const IPAddress local = Ip("192.168.5.7");
  struct Case {
    const char* name;
    std::vector<TRefPointer<C_FilterEntry>> entries;
    int status;  // of the last entry; the ones before succeed
    const char* source;
    const char* destination;
    int protocol;
    const char* logged;  // the failure's line
  } cases[] = {
      {"destination address", {Address(kDst, "10.1.2.3")}, 0, "any", "one 10.1.2.3", 0, nullptr},
      {"127.0.0.1 is the local address", {Address(kSrc, "127.0.0.1")}, 0, "one 192.168.5.7", "any", 0, nullptr},
      {"127.0.0.2 is kept", {Address(kDst, "127.0.0.2")}, 0, "any", "one 127.0.0.2", 0, nullptr},
      {"range", {Range(kDst, "10.0.0.1", "10.0.0.9")}, 0, "any", "range 10.0.0.1-10.0.0.9", 0, nullptr},
      {"range V2", {RangeV2(kSrc, "10.0.0.1", "10.0.0.9", true, 0)}, 0, "range 10.0.0.1-10.0.0.9", "any", 0, nullptr},
      {"subnet", {Subnet(kSrc, "10.1.0.0", "255.255.0.0")}, 0, "subnet 10.1.0.0/255.255.0.0", "any", 0, nullptr},
      {"subnet V2", {SubnetV2(kDst, "10.2.0.0", "255.254.0.0", false)}, 0, "any", "subnet 10.2.0.0/255.254.0.0", 0,
       nullptr},
      {"wildcard range and mask twice on one side",
       {Range(kSrc, "0.0.0.0", "255.255.255.255"), Subnet(kSrc, "0.0.0.0", "0.0.0.0"),
        Range(kSrc, "0.0.0.0", "255.255.255.255")},
       0, "any", "any", 0, nullptr},
      {"wildcards beside a real address on the same side",
       {Address(kSrc, "10.0.0.1"), Range(kSrc, "0.0.0.0", "255.255.255.255"), SubnetV2(kSrc, "0.0.0.0", "0.0.0.0", false)},
       0, "one 10.0.0.1", "any", 0, nullptr},
      {"a range short of the whole space is not a wildcard",
       {Address(kSrc, "10.0.0.1"), Range(kSrc, "0.0.0.0", "255.255.255.254")}, -12, "one 10.0.0.1", "any", 0,
       "Source IP adddr is not wildcard"},
      {"two source addresses", {Address(kSrc, "10.0.0.1"), Address(kSrc, "10.0.0.2")}, -12, "one 10.0.0.1", "any", 0,
       "Source IP adddr is not wildcard"},
      {"subnet after a destination range", {Range(kDst, "10.0.0.1", "10.0.0.2"), Subnet(kDst, "10.0.0.0", "255.0.0.0")},
       -12, "any", "range 10.0.0.1-10.0.0.2", 0, "Destination IP adddr is not wildcard"},
      {"one of each side", {Address(kSrc, "10.0.0.1"), Subnet(kDst, "10.9.0.0", "255.255.0.0")}, 0, "one 10.0.0.1",
       "subnet 10.9.0.0/255.255.0.0", 0, nullptr},
      {"protocol twice the same", {Protocol(50), Protocol(50)}, 0, "any", "any", 50, nullptr},
      {"two protocols", {Protocol(6), Protocol(17)}, -12, "any", "any", 6, "Protocol is not wildcard"},
      {"UDP destination port 500", {Udp(kDst, 500, 500)}, 0, "any", "any:500", 17, nullptr},
      {"TCP source port after protocol 6", {Protocol(6), Tcp(kSrc, 1234, 1234)}, 0, "any:1234", "any", 6, nullptr},
      {"UDP on both sides", {Udp(kSrc, 4500, 4500), Udp(kDst, 500, 500)}, 0, "any:4500", "any:500", 17, nullptr},
      {"UDP port range", {Udp(kDst, 500, 501)}, -12, "any", "any", 0, "Illegal port range. StartPort=500, EndPort=501"},
      {"TCP port range", {Tcp(kDst, 80, 81)}, -12, "any", "any", 0, "Illegal port range. StartPort=80, EndPort=81."},
      {"two UDP source ports", {Udp(kSrc, 1, 1), Udp(kSrc, 2, 2)}, -12, "any:1", "any", 17,
       "Source port is not wildcard."},
      {"two TCP destination ports", {Tcp(kDst, 1, 1), Tcp(kDst, 2, 2)}, -12, "any", "any:1", 6,
       "Destination port is not wildcard."},
      {"UDP after protocol 6", {Protocol(6), Udp(kDst, 53, 53)}, -12, "any", "any:53", 6,
       "Illegal protocol. Protocol = 6."},
      {"TCP after UDP", {Udp(kSrc, 53, 53), Tcp(kDst, 80, 80)}, -12, "any:53", "any:80", 17, "Illegal protocol: 17."},
      {"peer ID payload", {PeerID(IDENTITY_FQDN, "gw")}, -12, "any", "any", 0, "Unsupported IPSec Filter Entry type 9"},
      {"credential", {Credential()}, -12, "any", "any", 0, "Unsupported IPSec Filter Entry type 10"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    C_FiveTupleSelector selector;
    StatusCode last = 0;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      last = selector.AddFilterEntry(c.entries[i], local);
      if (i + 1 < c.entries.size()) {
        ASSERT_EQ(last, 0) << "entry " << i;
      }
    }
    EXPECT_EQ(last, c.status);
    EXPECT_EQ(Side(selector.Source), c.source);
    EXPECT_EQ(Side(selector.Destination), c.destination);
    EXPECT_EQ(selector.Protocol, c.protocol);
    if (c.logged != nullptr) {
      EXPECT_EQ(CountLogged(c.logged), 1) << c.logged;
    }
    // AddFilterEntry keeps no reference of its own.
    for (auto& entry : c.entries) EXPECT_EQ(entry->RefCount(), 1);
  }
}

TEST_F(FilterListTest, BuildFromFilterEntryStartsFromAnyAndKeepsAFailure) {
  C_FiveTupleSelector selector;
  selector.Protocol = 6;
  selector.Source.SelectorType = SELECTOR_ADDRESS_SINGLE;
  StatusCode status = 0;
  selector.BuildFromFilterEntry(status, Udp(kDst, 500, 500), Ip("10.0.0.1"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Side(selector.Source), "any");
  EXPECT_EQ(Side(selector.Destination), "any:500");
  EXPECT_EQ(selector.Protocol, 17);

  status = -5;
  selector.BuildFromFilterEntry(status, Address(kDst, "10.0.0.1"), Ip("10.0.0.1"));
  EXPECT_EQ(status, -5);
  EXPECT_EQ(Side(selector.Destination), "any");
  EXPECT_EQ(selector.Protocol, 0);
}

C_FiveTupleSelector Built(std::vector<TRefPointer<C_FilterEntry>> entries, const char* local = "192.168.1.2") {
  C_FiveTupleSelector selector;
  for (auto& entry : entries) EXPECT_EQ(selector.AddFilterEntry(entry, Ip(local)), 0);
  return selector;
}

TEST_F(FilterListTest, EngineRecordByteForByte) {
  struct Case {
    const char* name;
    C_FiveTupleSelector selector;
    const char* bytes;  // 36 bytes in words of four, as the engine lays them out
  } cases[] = {
      {"any traffic", Built({}),
       "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"},
      {"UDP 500 to one address from a subnet",
       Built({Address(kDst, "10.1.2.3"), Udp(kDst, 500, 500), Subnet(kSrc, "192.168.0.0", "255.255.255.0")}),
       "00000000 0a010203 00000000 02000000 c0a80000 ffffff00 11000000 000001f4 17000000"},
      {"UDP 500 to one address", Built({Address(kDst, "10.1.2.3"), Udp(kDst, 500, 500)}),
       "00000000 0a010203 00000000 00000000 00000000 00000000 11000000 000001f4 15000000"},
      {"TCP from port 1234 of a source range to the local address",
       Built({Range(kSrc, "172.16.0.10", "172.16.0.20"), Tcp(kSrc, 1234, 1234), Address(kDst, "127.0.0.1")},
             "192.168.1.2"),
       "00000000 c0a80102 00000000 01000000 ac10000a ac100014 06000000 04d20000 0f000000"},
      {"ESP to a subnet", Built({Protocol(50), SubnetV2(kDst, "10.0.0.0", "255.0.0.0", false)}),
       "02000000 0a000000 ff000000 00000000 00000000 00000000 32000000 00000000 05000000"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SPDSelector record;
    std::memset(&record, 0xAA, sizeof(record));
    c.selector.ToIPSecSelector(record);
    static_assert(sizeof(record) == 36);
    EXPECT_EQ(Hex(&record, sizeof(record)), c.bytes);
  }
}

TEST_F(FilterListTest, EngineRecordOfAnInvalidSideType) {
  C_FiveTupleSelector selector = Built({Address(kDst, "10.1.2.3"), Udp(kDst, 500, 500), Address(kSrc, "10.0.0.1")});
  selector.Source.SelectorType = 7;
  SPDSelector record;
  Mark();
  selector.ToIPSecSelector(record);
  // A bad source gives up at once: nothing but the source bit.
  EXPECT_EQ(Hex(&record, sizeof(record)),
            "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 02000000");
  EXPECT_EQ(CountLogged("Invalid Src IP Type 7"), 1);

  selector.Source.SelectorType = SELECTOR_ADDRESS_SINGLE;
  selector.Destination.SelectorType = 9;
  selector.ToIPSecSelector(record);
  // A bad destination stays zero with its bit set; the rest is converted.
  EXPECT_EQ(Hex(&record, sizeof(record)),
            "00000000 00000000 00000000 00000000 0a000001 00000000 11000000 000001f4 17000000");
  EXPECT_EQ(CountLogged("Invalid Dst IP Type 9"), 1);
}

// The engine's own matcher reads the record: a flow that the selector holds (Matches) is a packet
// the engine's policy entry of the converted record takes, over random flows and policies.
TEST_F(FilterListTest, EngineMatcherAgreesWithTheSelector) {
  std::mt19937 random(20261227);
  auto address = [&]() { return IPAddress(10, 0, static_cast<uint8_t>(random() % 3), static_cast<uint8_t>(random() % 8)); };
  auto side = [&](bool dst, std::vector<TRefPointer<C_FilterEntry>>& entries) {
    IPAddress a = address(), b = address();
    switch (random() % 4) {
      case 0: break;
      case 1: entries.push_back(Address(dst, Dotted(a).c_str())); break;
      case 2:
        if (std::memcmp(a.Data(), b.Data(), 4) > 0) std::swap(a, b);
        entries.push_back(Range(dst, Dotted(a).c_str(), Dotted(b).c_str()));
        break;
      default: entries.push_back(Subnet(dst, Dotted(a).c_str(), (random() % 2) ? "255.255.255.252" : "255.255.0.0"));
    }
  };
  int matched = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<TRefPointer<C_FilterEntry>> entries;
    side(kSrc, entries);
    side(kDst, entries);
    switch (random() % 3) {
      case 0: break;
      case 1: entries.push_back(Protocol(random() % 2 ? 6 : 17)); break;
      default:
        if (random() % 2)
          entries.push_back(Udp(kDst, 500, 500));
        else
          entries.push_back(Udp(kSrc, 1000, 1000));
    }
    C_FiveTupleSelector policy = Built(entries);
    C_FiveTupleSelector flow;
    flow.Source.SelectorType = flow.Destination.SelectorType = SELECTOR_ADDRESS_SINGLE;
    flow.Source.FirstAddress = address();
    flow.Destination.FirstAddress = address();
    flow.Protocol = random() % 2 ? 6 : 17;
    flow.Source.Port = static_cast<std::uint16_t>(1000 + random() % 2);
    flow.Destination.Port = static_cast<std::uint16_t>(499 + random() % 3);
    SPDSelector stored, packet;
    policy.ToIPSecSelector(stored);
    flow.ToIPSecSelector(packet);
    bool expected = flow.Matches(policy);
    matched += expected ? 1 : 0;
    ASSERT_EQ(SPD_selector_matches(&stored, &packet), expected)
        << "policy " << Side(policy.Source) << " -> " << Side(policy.Destination) << " proto " << int(policy.Protocol)
        << "; flow " << Side(flow.Source) << " -> " << Side(flow.Destination) << " proto " << int(flow.Protocol);
  }
  EXPECT_GT(matched, 50);
}

TRefPointer<C_Identity> IPv4Id(const char* address) {
  StatusCode s = 0;
  return TRefPointer<C_Identity>(new C_IdentityIPv4(s, Ip(address), 0, 0));
}
TRefPointer<C_Identity> FqdnId(const char* name) {
  StatusCode s = 0;
  return TRefPointer<C_Identity>(new C_IdentityFQDN(s, TStringRef(name), 0, 0));
}
TRefPointer<C_Identity> UserFqdnId(const char* name) {
  StatusCode s = 0;
  return TRefPointer<C_Identity>(new C_IdentityUserFQDN(s, TStringRef(name), 0, 0));
}
TRefPointer<C_Identity> DnId(const char* name) {
  StatusCode s = 0;
  auto* id = new C_IdentityDERASN1DN(s, TStringRef(name), 0, 0);
  EXPECT_EQ(s, 0);
  return TRefPointer<C_Identity>(id);
}
TRefPointer<C_Identity> GnId(const char* name) {
  StatusCode s = 0;
  auto* id = new C_IdentityDERASN1GN(s, TStringRef(name), 0, 0);
  EXPECT_EQ(s, 0);
  return TRefPointer<C_Identity>(id);
}
TRefPointer<C_Identity> SubnetId() {
  StatusCode s = 0;
  return TRefPointer<C_Identity>(new C_IdentityIPv4Subnet(s, Ip("10.0.0.0"), Ip("255.0.0.0"), 0, 0));
}
TRefPointer<C_Identity> KeyId() {
  StatusCode s = 0;
  return TRefPointer<C_Identity>(new C_IdentityKeyID(s, TStringRef("key"), 0, 0));
}

TEST_F(FilterListTest, EntryAgainstPeerIdentity) {
  struct Case {
    const char* name;
    TRefPointer<C_FilterEntry> entry;
    TRefPointer<C_Identity> identity;
    bool match;
    const char* logged;
  } cases[] = {
      {"address equal", Address(kDst, "10.0.0.1"), IPv4Id("10.0.0.1"), true, nullptr},
      {"address differs", Address(kDst, "10.0.0.1"), IPv4Id("10.0.0.2"), false, nullptr},
      {"negated address, other address", Address(kDst, "10.0.0.1", true), IPv4Id("10.0.0.2"), true, nullptr},
      {"negated address, FQDN", Address(kDst, "10.0.0.1", true), FqdnId("gw.example.net"), true, nullptr},
      {"address against FQDN", Address(kDst, "10.0.0.1"), FqdnId("gw.example.net"), false, nullptr},
      {"range low end", Range(kDst, "10.0.0.5", "10.0.1.5"), IPv4Id("10.0.0.5"), true, nullptr},
      {"range high end", Range(kDst, "10.0.0.5", "10.0.1.5"), IPv4Id("10.0.1.5"), true, nullptr},
      {"range above", Range(kDst, "10.0.0.5", "10.0.1.5"), IPv4Id("10.0.1.6"), false, nullptr},
      {"range V2 inside", RangeV2(kDst, "10.0.0.5", "10.0.1.5", true, 0), IPv4Id("10.0.0.200"), true, nullptr},
      {"subnet inside", Subnet(kDst, "10.1.0.0", "255.255.0.0"), IPv4Id("10.1.200.3"), true, nullptr},
      {"subnet outside", Subnet(kDst, "10.1.0.0", "255.255.0.0"), IPv4Id("10.2.0.3"), false, nullptr},
      {"negated subnet outside", Subnet(kDst, "10.1.0.0", "255.255.0.0", true), IPv4Id("10.2.0.3"), true, nullptr},
      {"subnet V2 is no identity match", SubnetV2(kDst, "10.1.0.0", "255.255.0.0", true), IPv4Id("10.1.0.1"), false,
       "Unsupported Filter Entry Type Direction 12"},
      {"protocol never", Protocol(17), IPv4Id("10.0.0.1"), false, "Unsupported Filter Entry Type Direction 4"},
      {"negated protocol never", Protocol(17, true), IPv4Id("10.0.0.1"), false,
       "Unsupported Filter Entry Type Direction 4"},
      {"UDP never", Udp(kDst, 500, 500), FqdnId("gw"), false, "Unsupported Filter Entry Type Direction 5"},
      {"identity of type 4", Address(kDst, "10.0.0.1", true), SubnetId(), false, "Unsupported Identity Type 4"},
      {"key ID identity", PeerID(IDENTITY_MATCH_ANY, ""), KeyId(), false, "Unsupported Identity Type 11"},
      {"match any: address", PeerID(IDENTITY_MATCH_ANY, ""), IPv4Id("10.0.0.1"), true, nullptr},
      {"match any: DN", PeerID(IDENTITY_MATCH_ANY, ""), DnId("CN=gw"), true, nullptr},
      {"negated match any", PeerID(IDENTITY_MATCH_ANY, "", true), FqdnId("gw"), false, nullptr},
      {"FQDN exact", PeerID(IDENTITY_FQDN, "gw.example.net"), FqdnId("gw.example.net"), true, nullptr},
      {"FQDN wildcard", PeerID(IDENTITY_FQDN, "*.example.net"), FqdnId("gw.example.net"), true, nullptr},
      {"FQDN wildcard, other domain", PeerID(IDENTITY_FQDN, "*.example.net"), FqdnId("gw.example.org"), false, nullptr},
      {"FQDN case counts", PeerID(IDENTITY_FQDN, "GW.example.net"), FqdnId("gw.example.net"), false, nullptr},
      {"FQDN entry, user FQDN identity", PeerID(IDENTITY_FQDN, "*"), UserFqdnId("a@b"), false, nullptr},
      {"negated FQDN entry, user FQDN identity", PeerID(IDENTITY_FQDN, "*", true), UserFqdnId("a@b"), true, nullptr},
      {"user FQDN wildcard", PeerID(IDENTITY_USER_FQDN, "*@example.net"), UserFqdnId("joe@example.net"), true, nullptr},
      {"DN subset", PeerID(IDENTITY_DER_ASN1_DN, "O=Acme"), DnId("C=US, O=Acme, CN=gw"), true, nullptr},
      {"DN case of values", PeerID(IDENTITY_DER_ASN1_DN, "O=ACME"), DnId("C=US, O=Acme, CN=gw"), true, nullptr},
      {"DN other value", PeerID(IDENTITY_DER_ASN1_DN, "O=Other"), DnId("C=US, O=Acme, CN=gw"), false, nullptr},
      {"DN empty matches every DN", PeerID(IDENTITY_DER_ASN1_DN, ""), DnId("CN=gw"), true, nullptr},
      {"negated empty DN", PeerID(IDENTITY_DER_ASN1_DN, "", true), DnId("CN=gw"), false, nullptr},
      {"DN entry, FQDN identity", PeerID(IDENTITY_DER_ASN1_DN, ""), FqdnId("gw"), false, nullptr},
      {"GN equal", PeerID(IDENTITY_DER_ASN1_GN, "DNS=gw.example.net"), GnId("DNS=gw.example.net"), true, nullptr},
      {"GN other", PeerID(IDENTITY_DER_ASN1_GN, "DNS=gw.example.net"), GnId("DNS=other.example.net"), false, nullptr},
      {"GN empty", PeerID(IDENTITY_DER_ASN1_GN, ""), GnId("DNS=gw"), true, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    EXPECT_EQ(FilterList::FilterEntryMatchesIdentity(*c.entry, *c.identity), c.match);
    if (c.logged != nullptr) {
      EXPECT_EQ(CountLogged(c.logged), 1) << c.logged;
    }
  }
}

C_FiveTupleSelector Flow(const char* source, const char* destination, std::uint8_t protocol = 17,
                         std::uint16_t dstPort = 500) {
  C_FiveTupleSelector flow;
  flow.Source.SelectorType = flow.Destination.SelectorType = SELECTOR_ADDRESS_SINGLE;
  flow.Source.FirstAddress = Ip(source);
  flow.Destination.FirstAddress = Ip(destination);
  flow.Protocol = protocol;
  flow.Destination.Port = dstPort;
  return flow;
}

TEST_F(FilterListTest, EntryAgainstFlow) {
  C_FiveTupleSelector toSubnet = Flow("10.0.0.1", "10.9.0.0");
  toSubnet.Destination.SelectorType = SELECTOR_ADDRESS_SUBNET;
  toSubnet.Destination.SecondAddress = Ip("255.255.0.0");
  struct Case {
    const char* name;
    TRefPointer<C_FilterEntry> entry;
    C_FiveTupleSelector flow;
    bool match;
  } cases[] = {
      {"destination address", Address(kDst, "10.9.0.1"), Flow("10.0.0.1", "10.9.0.1"), true},
      {"destination address, other", Address(kDst, "10.9.0.1"), Flow("10.0.0.1", "10.9.0.2"), false},
      {"local address", Address(kSrc, "127.0.0.1"), Flow("192.168.1.2", "10.9.0.2"), true},
      {"local address, other source", Address(kSrc, "127.0.0.1"), Flow("127.0.0.1", "10.9.0.2"), false},
      {"negated address (refused in IPsec rules, inverted here)", Address(kDst, "10.9.0.1", true),
       Flow("10.0.0.1", "10.9.0.2"), true},
      {"subnet holds a smaller subnet", Subnet(kDst, "10.9.0.0", "255.255.0.0"), toSubnet, true},
      {"address does not hold a subnet", Address(kDst, "10.9.0.0"), toSubnet, false},
      {"UDP port", Udp(kDst, 500, 500), Flow("10.0.0.1", "10.9.0.1", 17, 500), true},
      {"UDP port, TCP flow", Udp(kDst, 500, 500), Flow("10.0.0.1", "10.9.0.1", 6, 500), false},
      {"UDP port, other port", Udp(kDst, 500, 500), Flow("10.0.0.1", "10.9.0.1", 17, 4500), false},
      {"a port range cannot be a selector", Udp(kDst, 500, 501), Flow("10.0.0.1", "10.9.0.1", 17, 500), false},
      {"peer ID cannot be a selector", PeerID(IDENTITY_MATCH_ANY, ""), Flow("10.0.0.1", "10.9.0.1"), false},
      {"subnet V2 match-all on the destination", SubnetV2(kDst, "10.1.0.0", "255.255.0.0", true),
       Flow("10.0.0.1", "10.9.0.1"), true},
      {"subnet V2 match-all on the source", SubnetV2(kSrc, "10.1.0.0", "255.255.0.0", true),
       Flow("10.0.0.1", "10.9.0.1"), false},
      {"range V2 single destination required, single given", RangeV2(kSrc, "10.0.0.0", "10.0.0.9", true, 0),
       Flow("10.0.0.1", "10.9.0.1"), true},
      {"range V2 single destination required, subnet given", RangeV2(kSrc, "10.0.0.0", "10.0.0.9", true, 0), toSubnet,
       false},
      {"range V2 with another action", RangeV2(kSrc, "10.0.0.0", "10.0.0.9", true, 1), toSubnet, true},
      {"range V2 without the requirement", RangeV2(kSrc, "10.0.0.0", "10.0.0.9", false, 0), toSubnet, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilterList::FilterEntryMatchesSelector(c.entry, c.flow, Ip("192.168.1.2")), c.match);
  }
}

}  // namespace
