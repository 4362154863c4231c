// Traffic selectors: the match table of sources, destinations, ports and protocols, the address
// range of each kind of selector address, and Contains against a naive reference that works on
// sets of addresses.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "q2ike/util/ike/fivetupleselector.h"

namespace {

std::string Dotted(const IPAddress& a) {
  const uint8_t* b = a.Data();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

IPAddress Parse(const char* text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  return IPAddress(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d));
}

C_SelectorAddress Any(std::uint16_t port = 0) {
  C_SelectorAddress s;
  s.Port = port;
  return s;
}
C_SelectorAddress One(const char* address, std::uint16_t port = 0) {
  C_SelectorAddress s;
  s.SelectorType = SELECTOR_ADDRESS_SINGLE;
  s.FirstAddress = Parse(address);
  s.Port = port;
  return s;
}
C_SelectorAddress Two(std::uint32_t type, const char* first, const char* second, std::uint16_t port = 0) {
  C_SelectorAddress s;
  s.SelectorType = type;
  s.FirstAddress = Parse(first);
  s.SecondAddress = Parse(second);
  s.Port = port;
  return s;
}
C_SelectorAddress Range(const char* low, const char* high, std::uint16_t port = 0) {
  return Two(SELECTOR_ADDRESS_RANGE, low, high, port);
}
C_SelectorAddress Subnet(const char* network, const char* mask, std::uint16_t port = 0) {
  return Two(SELECTOR_ADDRESS_SUBNET, network, mask, port);
}

C_FiveTupleSelector Tuple(const C_SelectorAddress& source, const C_SelectorAddress& destination,
                          std::uint8_t protocol) {
  C_FiveTupleSelector t;
  t.Source = source;
  t.Destination = destination;
  t.Protocol = protocol;
  return t;
}

TEST(SelectorTest, DefaultAddressIsAnyWithUnsetAddresses) {
  C_SelectorAddress s;
  EXPECT_EQ(s.SelectorType, SELECTOR_ADDRESS_ANY);
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.FirstAddress.Size(), 4u);
  EXPECT_EQ(Dotted(s.FirstAddress), "0.0.0.0");
  EXPECT_EQ(Dotted(s.SecondAddress), "0.0.0.0");
}

TEST(SelectorTest, RangeOfEachKind) {
  struct Case {
    const char* name;
    C_SelectorAddress address;
    const char* start;
    const char* end;
  } cases[] = {
      {"any", Any(), "0.0.0.0", "255.255.255.255"},
      {"any ignores its addresses", Two(SELECTOR_ADDRESS_ANY, "1.2.3.4", "5.6.7.8"), "0.0.0.0", "255.255.255.255"},
      {"one address ignores the second", Two(SELECTOR_ADDRESS_SINGLE, "10.1.2.3", "10.9.9.9"), "10.1.2.3", "10.1.2.3"},
      {"range", Range("10.0.0.1", "10.0.0.9"), "10.0.0.1", "10.0.0.9"},
      {"subnet /24", Subnet("192.168.1.0", "255.255.255.0"), "192.168.1.0", "192.168.1.255"},
      {"subnet /12", Subnet("172.16.0.0", "255.240.0.0"), "172.16.0.0", "172.31.255.255"},
      {"subnet kept unmasked", Subnet("10.0.0.77", "255.255.255.0"), "10.0.0.77", "10.0.0.255"},
      {"subnet /0", Subnet("0.0.0.0", "0.0.0.0"), "0.0.0.0", "255.255.255.255"},
      {"unknown type", Two(4, "10.0.0.1", "10.0.0.2"), "10.0.0.1", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dotted(c.address.RangeStart()), c.start) << c.name;
    EXPECT_EQ(Dotted(c.address.RangeEnd()), c.end) << c.name;
  }
}

TEST(SelectorTest, MatchesTable) {
  // The selector of a DNS-like flow from 10.0.0.5 to 192.168.1.1 port 500 over UDP.
  const C_FiveTupleSelector flow = Tuple(One("10.0.0.5"), One("192.168.1.1", 500), 17);
  struct Case {
    const char* name;
    C_FiveTupleSelector selector;
    C_FiveTupleSelector pattern;
    bool matches;
  } cases[] = {
      {"subnet source, any destination, any protocol", flow,
       Tuple(Subnet("10.0.0.0", "255.255.255.0"), Any(), 0), true},
      {"destination port 4500 in the pattern", flow, Tuple(Subnet("10.0.0.0", "255.255.255.0"), Any(4500), 0), false},
      {"destination port 500 in the pattern", flow, Tuple(Subnet("10.0.0.0", "255.255.255.0"), Any(500), 0), true},
      {"protocol 6 in the pattern", flow, Tuple(Subnet("10.0.0.0", "255.255.255.0"), Any(), 6), false},
      {"protocol 17 in the pattern", flow, Tuple(Any(), Any(), 17), true},
      {"any protocol in the selector against 17", Tuple(One("10.0.0.5"), One("192.168.1.1", 500), 0),
       Tuple(Any(), Any(), 17), false},
      {"source outside the subnet", flow, Tuple(Subnet("10.0.1.0", "255.255.255.0"), Any(), 0), false},
      {"source and destination swapped", flow, Tuple(Any(), Subnet("10.0.0.0", "255.255.255.0"), 0), false},
      {"pattern source is that one address", flow, Tuple(One("10.0.0.5"), Any(), 0), true},
      {"pattern source is the next address", flow, Tuple(One("10.0.0.6"), Any(), 0), false},
      {"pattern source is the address before", flow, Tuple(One("10.0.0.4"), Any(), 0), false},
      {"source port in the pattern, selector any port", flow, Tuple(One("10.0.0.5", 53), Any(), 0), false},
      {"any against any", Tuple(Any(), Any(), 0), Tuple(Any(), Any(), 0), true},
      {"any selector against a subnet pattern", Tuple(Any(), Any(), 0),
       Tuple(Subnet("0.0.0.0", "128.0.0.0"), Any(), 0), false},
      {"range within a wider range", Tuple(Range("10.0.0.1", "10.0.0.9"), Any(), 0),
       Tuple(Range("10.0.0.0", "10.0.0.255"), Any(), 0), true},
      {"range reaching below the pattern", Tuple(Range("10.0.0.1", "10.0.0.9"), Any(), 0),
       Tuple(Range("10.0.0.2", "10.0.0.255"), Any(), 0), false},
      {"range reaching above the pattern", Tuple(Range("10.0.0.1", "10.0.0.9"), Any(), 0),
       Tuple(Range("10.0.0.0", "10.0.0.8"), Any(), 0), false},
      {"range equal to the pattern", Tuple(Range("10.0.0.1", "10.0.0.9"), Any(), 0),
       Tuple(Range("10.0.0.1", "10.0.0.9"), Any(), 0), true},
      {"subnet within a range, ends compared as numbers", Tuple(Subnet("10.0.0.0", "255.255.255.128"), Any(), 0),
       Tuple(Range("9.255.255.255", "10.0.0.127"), Any(), 0), true},
      {"high byte decides before low bytes", Tuple(One("10.0.1.0"), Any(), 0),
       Tuple(Range("10.0.0.0", "10.0.0.255"), Any(), 0), false},
      {"range across a byte boundary", Tuple(One("10.0.1.0"), Any(), 0),
       Tuple(Range("10.0.0.200", "10.0.1.5"), Any(), 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.selector.Matches(c.pattern), c.matches) << c.name;
}

TEST(SelectorTest, CopiesAreIndependent) {
  C_FiveTupleSelector a = Tuple(Range("10.0.0.1", "10.0.0.9", 80), Subnet("192.168.0.0", "255.255.0.0", 443), 6);
  C_FiveTupleSelector b = a;
  a.Source.FirstAddress = Parse("1.1.1.1");
  a.Destination.SecondAddress = Parse("255.255.255.255");
  EXPECT_EQ(Dotted(b.Source.FirstAddress), "10.0.0.1");
  EXPECT_EQ(Dotted(b.Destination.SecondAddress), "255.255.0.0");
  C_SelectorAddress c;
  c = b.Destination;
  EXPECT_EQ(c.SelectorType, SELECTOR_ADDRESS_SUBNET);
  EXPECT_EQ(Dotted(c.FirstAddress), "192.168.0.0");
  EXPECT_EQ(c.Port, 443);
}

// The naive reference: a selector address as the set of addresses it holds, in a small universe
// (10.0.0.0 to 10.0.0.255, and one address outside it that only "any" holds), and the set of
// ports it allows.
constexpr int kOutside = 256;

std::set<int> Addresses(const C_SelectorAddress& s) {
  std::set<int> set;
  const int first = s.FirstAddress.Data()[3];
  const int second = s.SecondAddress.Data()[3];
  for (int a = 0; a <= kOutside; ++a) {
    bool in = false;
    switch (s.SelectorType) {
      case SELECTOR_ADDRESS_ANY: in = true; break;
      case SELECTOR_ADDRESS_SINGLE: in = a == first; break;
      case SELECTOR_ADDRESS_RANGE: in = a != kOutside && first <= a && a <= second; break;
      case SELECTOR_ADDRESS_SUBNET: in = a != kOutside && (a & second) == first; break;
    }
    if (in) set.insert(a);
  }
  return set;
}

bool NaiveWithin(const C_SelectorAddress& a, const C_SelectorAddress& b) {
  std::set<int> inner = Addresses(a), outer = Addresses(b);
  for (int address : inner)
    if (outer.count(address) == 0) return false;
  return b.Port == 0 || b.Port == a.Port;
}

C_SelectorAddress RandomAddress(std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 3), port(0, 2);
  C_SelectorAddress s;
  s.SelectorType = static_cast<std::uint32_t>(kind(random));
  s.Port = static_cast<std::uint16_t>(port(random));
  int first = byte(random), second = byte(random);
  if (s.SelectorType == SELECTOR_ADDRESS_RANGE && first > second) std::swap(first, second);
  if (s.SelectorType == SELECTOR_ADDRESS_SUBNET) {
    int prefix = std::uniform_int_distribution<int>(0, 8)(random);
    second = (0xFF << (8 - prefix)) & 0xFF;  // a contiguous mask over the last byte
    first &= second;                          // and its network address
    s.FirstAddress = IPAddress(10, 0, 0, static_cast<uint8_t>(first));
    s.SecondAddress = IPAddress(255, 255, 255, static_cast<uint8_t>(second));
    return s;
  }
  s.FirstAddress = IPAddress(10, 0, 0, static_cast<uint8_t>(first));
  s.SecondAddress = IPAddress(10, 0, 0, static_cast<uint8_t>(second));
  return s;
}

std::string Describe(const C_SelectorAddress& s) {
  return "type " + std::to_string(s.SelectorType) + " " + Dotted(s.FirstAddress) + " " + Dotted(s.SecondAddress) +
         " port " + std::to_string(s.Port);
}

TEST(SelectorTest, ContainsAgreesWithSetsOfAddresses) {
  std::mt19937 random(2006);
  for (int i = 0; i < 20000; ++i) {
    C_SelectorAddress a = RandomAddress(random), b = RandomAddress(random);
    ASSERT_EQ(C_SelectorAddress::Contains(a, b), NaiveWithin(a, b)) << Describe(a) << " within " << Describe(b);
  }
}

}  // namespace
