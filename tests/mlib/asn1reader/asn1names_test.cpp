// Name operations over DER: containment of distinguished and general names, well-formedness,
// text forms, the one-entry list, and the wildcard match.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/asn1reader/asn1names.h"
#include "mlib/distinguishedname.h"
#include "mlib/generalname.h"
#include "mlib/socket/msocket.h"
#include "reader_test_support.h"
#include "winsock/winsock.h"

namespace {

using readertest::Bytes;
using readertest::Hex;
using readertest::Text;
using readertest::View;

int g_lookups = 0;

// Every host name resolves to 10.1.2.3: an address-against-host-name match would show.
int CountingLookup(const char*, std::uint8_t address[4]) {
  ++g_lookups;
  const std::uint8_t resolved[4] = {10, 1, 2, 3};
  std::memcpy(address, resolved, 4);
  return 0;
}

class NamesTest : public readertest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    winsock::SetHostLookup(CountingLookup);
    g_lookups = 0;
  }
  void TearDown() override {
    winsock::SetHostLookup(nullptr);
    SocketsCleanup();
    LoggedTest::TearDown();
  }

  static std::vector<uint8_t> DN(const char* text) {
    DynamicByteArray der;
    EXPECT_EQ(EncodeDistinguishedName(der, TStringRef(text)), MSUCCESS) << text;
    return std::vector<uint8_t>(der.Data(), der.Data() + der.Size());
  }
  static std::vector<uint8_t> GN(const char* text) {
    DynamicByteArray der;
    EXPECT_EQ(EncodeGeneralNames(der, TStringRef(text)), MSUCCESS) << text;
    return std::vector<uint8_t>(der.Data(), der.Data() + der.Size());
  }
};

TEST_F(NamesTest, DistinguishedNameContainment) {
  struct Row {
    const char* a;
    const char* b;
    bool aInB;
    bool bInA;
  } rows[] = {
      {"C=US, O=Acme, CN=gw", "CN=GW, O=ACME, C=US", true, true},
      {"C=US, O=Acme", "C=US, O=Acme, CN=gw", true, false},
      {"CN=gw", "CN=gw2", false, false},
      {"CN=gw", "O=gw", false, false},
      {"2.5.4.99=x", "2.5.4.99=X, CN=y", true, false},
      {"2.5.4.99=x", "2.5.4.98=x", false, false},
      {"CN=gw, CN=gw", "CN=gw", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " | " + row.b);
    std::vector<uint8_t> a = DN(row.a);
    std::vector<uint8_t> b = DN(row.b);
    for (bool empty : {false, true}) {
      EXPECT_EQ(X500Name::Compare(View(a), View(b), empty), row.aInB);
      EXPECT_EQ(X500Name::Compare(View(b), View(a), empty), row.bInA);
    }
  }
  std::vector<uint8_t> name = DN("CN=gw");
  std::vector<uint8_t> emptySequence = Bytes("30 00");
  std::vector<uint8_t> truncated = Bytes("30 05 31 03 30 01 06");
  for (bool empty : {false, true}) {
    EXPECT_EQ(X500Name::Compare(View(name), ConstByteArray(), empty), empty);
    EXPECT_EQ(X500Name::Compare(View(name), View(emptySequence), empty), empty);
    EXPECT_FALSE(X500Name::Compare(ConstByteArray(), View(name), empty));
    EXPECT_FALSE(X500Name::Compare(View(emptySequence), View(name), empty));
    EXPECT_FALSE(X500Name::Compare(View(name), View(truncated), empty));
    EXPECT_FALSE(X500Name::Compare(View(truncated), View(name), empty));
  }
}

TEST_F(NamesTest, GeneralNameContainment) {
  // An address written as the writer does ([7] constructed) and as certificates do ([7] primitive).
  std::vector<uint8_t> constructedIP = GN("IP=10.1.2.3");
  std::vector<uint8_t> primitiveIP = Bytes("30 06 87 04 0A 01 02 03");
  std::vector<uint8_t> ipv6 = Bytes("30 12 87 10 0A 01 02 03 00 00 00 00 00 00 00 00 00 00 00 00");
  std::vector<uint8_t> dns = GN("DNS=gw.example.net");
  std::vector<uint8_t> both = GN("Email=a@b.c; DNS=GW.Example.Net; IP=10.1.2.4");
  std::vector<uint8_t> other = GN("1.3.6.1.4.1.311.20.2.3=x@y");
  std::vector<uint8_t> otherOid = GN("1.3.6.1.4.1.311.20.2.4=x@y");
  struct Row {
    const std::vector<uint8_t>* a;
    const std::vector<uint8_t>* b;
    bool match;
  } rows[] = {
      {&constructedIP, &primitiveIP, true},
      {&primitiveIP, &constructedIP, true},
      {&constructedIP, &ipv6, false},
      {&constructedIP, &dns, false},  // never through the name service
      {&dns, &both, true},
      {&both, &dns, false},
      {&constructedIP, &both, false},
      {&other, &other, true},
      {&other, &otherOid, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Hex(View(*row.a)) + " | " + Hex(View(*row.b)));
    EXPECT_EQ(GeneralName::Compare(View(*row.a), View(*row.b), true), row.match);
  }
  EXPECT_EQ(g_lookups, 0);
  EXPECT_TRUE(GeneralName::Compare(View(dns), ConstByteArray(), true));
  EXPECT_FALSE(GeneralName::Compare(View(dns), ConstByteArray(), false));
  EXPECT_FALSE(GeneralName::Compare(ConstByteArray(), View(dns), true));
}

TEST_F(NamesTest, Validation) {
  EXPECT_EQ(X500Name::Validate(View(DN("C=US, O=Acme, CN=gw"))), MSUCCESS);
  EXPECT_EQ(GeneralName::Validate(View(GN("DNS=gw; IP=10.1.2.3; RID=1.2.3; 1.2.3.4=v"))), MSUCCESS);
  struct Row {
    const char* der;
    bool distinguished;
  } bad[] = {
      {"30 05 31 03 30 01 06", true},                 // truncated attribute
      {"30 07 31 05 30 03 06 01 55", true},           // no value
      {"30 09 31 07 30 05 06 01 55 04 00", true},     // value of a non-string type
      {"31 00", true},                                 // not a SEQUENCE
      {"30 03 82 05 67", false},                       // entry longer than its list
      {"30 02 02 00", false},                          // universal entry
      {"30 04 A0 02 30 00", false},                    // other-name without OID
  };
  for (const Row& row : bad) {
    SCOPED_TRACE(row.der);
    std::vector<uint8_t> der = Bytes(row.der);
    StatusCode status = row.distinguished ? X500Name::Validate(View(der)) : GeneralName::Validate(View(der));
    EXPECT_EQ(status, MERR_MALFORMED);
  }
}

TEST_F(NamesTest, TextForms) {
  struct Row {
    const char* source;
    bool distinguished;
    const char* text;
  } rows[] = {
      {"C=US, O=A;B, CN=x", true, "C=US;O=A;B/CN=x"},
      {"C=US, O=A/B;C, CN=x", true, "C=US;O=A/B;C;CN=x"},
      {"ST=Bavaria, L=Munich, OU=R&D, E=a@b.c", true, "ST=Bavaria;L=Munich;OU=R&D;E=a@b.c"},
      {"0.9.2342.19200300.100.1.3=x, CN=y", true, "0.9.2342.19200300.100.1.3=x;CN=y"},
      {"DNS=gw, IP=10.1.2.3", false, "DNS=gw;IP=10.1.2.3"},
      {"Email=a@b.c; URI=http://x/; RID=1.2.3.4", false, "Email=a@b.c;URI=http://x/;OID=1.2.3.4"},
      {"1.3.6.1.4.1.311.20.2.3=x@y", false, "1.3.6.1.4.1.311.20.2.3=x@y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    std::vector<uint8_t> der = row.distinguished ? DN(row.source) : GN(row.source);
    TDynamicString text;
    StatusCode status = row.distinguished ? DistinguishedNameToString(text, View(der)) : GeneralNamesToString(text, View(der));
    EXPECT_EQ(status, MSUCCESS);
    EXPECT_EQ(Text(text), row.text);
  }
  // Addresses of other lengths never show as a dotted IPv4 address.
  std::vector<uint8_t> addresses = Bytes("30 16 87 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 87 02 0A 01");
  TDynamicString text;
  EXPECT_EQ(GeneralNamesToString(text, View(addresses)), MSUCCESS);
  EXPECT_EQ(Text(text), "IP=2001:0db8:0000:0000:0000:0000:0000:0001;IP=#0a01");
  // An x400Address (tag 3) has no label.
  std::vector<uint8_t> x400 = Bytes("30 02 A3 00");
  text.Clear();
  EXPECT_EQ(GeneralNamesToString(text, View(x400)), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid oid size. oid.Size() = 0."));
}

TEST_F(NamesTest, OneEntryGeneralNames) {
  DynamicByteArray target;
  const uint8_t host[] = {'g', 'w'};
  ASSERT_EQ(BuildGeneralNames(target, 2, ConstByteArray(host, 2)), MSUCCESS);
  EXPECT_EQ(Hex(target), "30 04 A2 02 67 77");
  const uint8_t address[] = {10, 1, 2, 3};
  ASSERT_EQ(BuildGeneralNames(target, 7, ConstByteArray(address, 4)), MSUCCESS);
  EXPECT_EQ(Hex(target), "30 06 A7 04 0A 01 02 03");
  TDynamicString text;
  EXPECT_EQ(GeneralNamesToString(text, target), MSUCCESS);
  EXPECT_EQ(Text(text), "IP=10.1.2.3");
}

TEST(WildcardMatch, Table) {
  struct Row {
    const char* name;
    const char* pattern;
    bool match;
  } rows[] = {
      {"alpha-gw", "*-gw", true},     {"alpha-gw", "alpha*", true}, {"alpha-gw", "al*gw", true},
      {"alpha-gw", "*", true},        {"alpha-gw", "ALPHA*", false}, {"alpha-gw", "alpha-gw", true},
      {"alpha-gw", "beta*", false},   {"ab", "ab*b", false},        {"abb", "ab*b", true},
      {"aXb", "a*b", true},           {"ab", "a*b", true},          {"a", "a*a", false},
      {"", "*", true},                {"", "", true},               {"a", "", false},
      {"alpha-gw", "alpha-g", false}, {"a*b", "a**b", true},        {"axb", "a**b", false},
      {"gw", "*gw", true},            {"w", "*gw", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " ~ " + row.pattern);
    EXPECT_EQ(MatchNameWithWildcard(row.name, static_cast<uint32_t>(std::strlen(row.name)), row.pattern,
                                    static_cast<uint32_t>(std::strlen(row.pattern))),
              row.match);
  }
}

}  // namespace
