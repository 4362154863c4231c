// The marshalled form of filter entries, IP protocol endpoints and other info: hand-written bytes
// for every class, round trips through UnmarshalNamedObject and the kind factories, truncated
// records, the construction rules of filter entries and the factories' refusals.
#include <gtest/gtest.h>

#include <string>

#include "filtervectors.h"
#include "mlib/bytearraystream.h"
#include "mlib/distinguishedname.h"
#include "policytest_support.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;
using policytest::Marshalled;
using policytest::ToHex;
using policytest::Unmarshal;

class FilterEntryTest : public policytest::LoggedTest {
 protected:
  TRefPointer<C_NamedObject> Sentinel() {
    StatusCode s = 0;
    return policytest::Built(s, new C_OtherInfo(s, TStringRef("sentinel"), ConstByteArray(), 0));
  }
};

// Reads through the kind's own factory, with or without the type byte.
StatusCode UnmarshalKind(const Bytes& bytes, bool checkType, TRefPointer<C_NamedObject>& read) {
  const uint32_t skip = checkType ? 0 : 1;
  ByteArrayInputStream in(ConstByteArray(bytes.data() + skip, static_cast<uint32_t>(bytes.size() - skip)));
  StatusCode status = -1;
  switch (bytes[0]) {
    case NAMED_OBJECT_FILTER_ENTRY: {
      TRefPointer<C_FilterEntry> rp;
      C_FilterEntry::Unmarshal(status, rp, in, checkType);
      read = rp.Get();
      break;
    }
    case NAMED_OBJECT_IP_PROTOCOL_ENDPOINT: {
      TRefPointer<C_IPProtocolEndpoint> rp;
      C_IPProtocolEndpoint::Unmarshal(status, rp, in, checkType);
      read = rp.Get();
      break;
    }
    case NAMED_OBJECT_OTHER_INFO: {
      TRefPointer<C_OtherInfo> rp;
      C_OtherInfo::Unmarshal(status, rp, in, checkType);
      read = rp.Get();
      break;
    }
    default: ADD_FAILURE() << "no factory for type " << int{bytes[0]};
  }
  return status;
}

TEST_F(FilterEntryTest, EveryClassMarshalsToItsBytesAndReadsBack) {
  for (const auto& vector : policytest::FilterEndpointVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes expected = FromHex(vector.hex);
    TRefPointer<C_NamedObject> built = vector.build();
    ASSERT_TRUE(built);
    StatusCode status = 0;
    EXPECT_EQ(ToHex(Marshalled(*built, status)), ToHex(expected));
    EXPECT_EQ(status, 0);

    TRefPointer<C_NamedObject> read;
    uint32_t consumed = 0;
    ASSERT_EQ(Unmarshal(expected, read, &consumed), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->RefCount(), 1);
    // The endpoint's last word (ThirdPort) is left unread.
    EXPECT_EQ(consumed, expected.size() - (expected[0] == NAMED_OBJECT_IP_PROTOCOL_ENDPOINT ? 2 : 0));
    EXPECT_EQ(ToHex(Marshalled(*read, status)), ToHex(expected));

    for (bool checkType : {true, false}) {
      SCOPED_TRACE(checkType);
      TRefPointer<C_NamedObject> again;
      ASSERT_EQ(UnmarshalKind(expected, checkType, again), 0);
      ASSERT_TRUE(again);
      EXPECT_EQ(ToHex(Marshalled(*again, status)), ToHex(expected));
    }
  }
}

// A record cut anywhere fails; before the object exists the caller's pointer is kept, afterwards
// it is empty. Only the endpoint's port tail may be missing.
TEST_F(FilterEntryTest, EveryProperPrefixFails) {
  policytest::ExpectEveryProperPrefixFails(
      policytest::FilterEndpointVectors(), [this] { return Sentinel(); },
      [](C_NamedObject* object) {
        auto* endpoint = dynamic_cast<C_IPProtocolEndpoint*>(object);
        ASSERT_NE(endpoint, nullptr);
        EXPECT_EQ(endpoint->IKENATTPort(), 4500);
        EXPECT_EQ(endpoint->ThirdPort(), 4502);
      });
}

// Built entries are normalised; the values in the table are what each entry holds afterwards.
TEST_F(FilterEntryTest, ConstructionRules) {
  struct Case {
    const char* name;
    std::function<C_FilterEntry*(StatusCode&)> build;
    const char* fields;  // the marshalled bytes after the name, VendorPrivateData and IsNegated
  } cases[] = {
      {"range swapped",
       [](StatusCode& s) {
         return new C_FilterEntryIPv4Range(s, TStringRef("x"), false, false, IPAddress(10, 0, 0, 9),
                                           IPAddress(10, 0, 0, 1), 0);
       },
       "00 0a000001 0a000009"},
      {"range compared by the first byte first",
       [](StatusCode& s) {
         return new C_FilterEntryIPv4Range(s, TStringRef("x"), false, true, IPAddress(11, 0, 0, 0),
                                           IPAddress(10, 255, 255, 255), 0);
       },
       "01 0affffff 0b000000"},
      {"range kept",
       [](StatusCode& s) {
         return new C_FilterEntryIPv4Range(s, TStringRef("x"), false, false, IPAddress(10, 0, 0, 1),
                                           IPAddress(10, 0, 0, 1), 0);
       },
       "00 0a000001 0a000001"},
      {"range v2 swapped",
       [](StatusCode& s) {
         return new C_FilterEntryIPv4RangeV2(s, TStringRef("x"), false, false, IPAddress(192, 168, 1, 200),
                                             IPAddress(192, 168, 1, 10), false, 3, 0);
       },
       "00 c0a8010a c0a801c8 00 00000003"},
      {"subnet masked",
       [](StatusCode& s) {
         return new C_FilterEntryIPv4Subnet(s, TStringRef("x"), false, false, IPAddress(172, 16, 5, 77),
                                            IPAddress(255, 255, 255, 0), 0);
       },
       "00 ac100500 ffffff00"},
      {"subnet with a mask that is not contiguous",
       [](StatusCode& s) {
         return new C_FilterEntryIPv4Subnet(s, TStringRef("x"), false, false, IPAddress(255, 255, 255, 255),
                                            IPAddress(0, 255, 0, 15), 0);
       },
       "00 00ff000f 00ff000f"},
      {"subnet v2 masked",
       [](StatusCode& s) {
         return new C_FilterEntryIPv4SubnetV2(s, TStringRef("x"), false, true, IPAddress(172, 16, 5, 77),
                                              IPAddress(255, 255, 255, 0), false, 0);
       },
       "01 ac100500 ffffff00 00"},
      {"udp ports ordered",
       [](StatusCode& s) { return new C_FilterEntryUDP(s, TStringRef("x"), false, false, 4500, 500, 0); },
       "11 00 01f4 1194"},
      {"tcp ports ordered",
       [](StatusCode& s) { return new C_FilterEntryTCP(s, TStringRef("x"), false, true, 65535, 0, 0); },
       "06 01 0000 ffff"},
      {"tcp ports kept",
       [](StatusCode& s) { return new C_FilterEntryTCP(s, TStringRef("x"), false, true, 20, 21, 0); },
       "06 01 0014 0015"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = 0;
    TRefPointer<C_NamedObject> entry = policytest::Built(status, c.build(status));
    ASSERT_TRUE(entry);
    const std::string hex = ToHex(Marshalled(*entry, status));
    // Type, kind, "x", 0 byte, VendorPrivateData, IsNegated: 9 bytes.
    EXPECT_EQ(hex.substr(18), ToHex(FromHex(c.fields)));
  }
}

// Reading takes the fields as written: no swapping, masking or port ordering; a boolean byte 2 is
// true and written back as 1.
TEST_F(FilterEntryTest, FieldsReadBackAsWritten) {
  struct Case {
    const char* hex;
    const char* rewritten;
  } cases[] = {
      {"01 02 78 00 00000000 00 00 0a000009 0a000001", nullptr},
      {"01 03 78 00 00000000 00 00 0a010203 ffff0000", nullptr},
      {"01 05 78 00 00000000 00 11 00 1194 01f4", nullptr},
      // A UDP entry read with another protocol number keeps it.
      {"01 05 78 00 00000000 00 06 00 0001 0002", nullptr},
      {"01 01 78 00 00000000 02 07 0a000001", "01 01 78 00 00000000 01 01 0a000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    TRefPointer<C_NamedObject> object;
    ASSERT_EQ(Unmarshal(FromHex(c.hex), object), 0);
    StatusCode status = 0;
    EXPECT_EQ(ToHex(Marshalled(*object, status)), ToHex(FromHex(c.rewritten ? c.rewritten : c.hex)));
  }
  TRefPointer<C_NamedObject> object;
  ASSERT_EQ(Unmarshal(FromHex("01 01 78 00 00000000 02 07 0a000001"), object), 0);
  auto* address = dynamic_cast<C_FilterEntryIPv4Address*>(object.Get());
  ASSERT_NE(address, nullptr);
  EXPECT_TRUE(address->IsNegated());
  EXPECT_TRUE(address->ApplyToDestination());
}

TEST_F(FilterEntryTest, PeerIdentityValues) {
  // The DN text is held as the DER Name the distinguished-name writer makes of it.
  StatusCode status = 0;
  C_FilterEntryPeerIDPayload dn(status, TStringRef("D"), false, IDENTITY_DER_ASN1_DN,
                                TStringRef("CN=John Smith, O=Acme"), 0);
  dn.AddRef();
  ASSERT_EQ(status, 0);
  DynamicByteArray der;
  ASSERT_EQ(EncodeDistinguishedName(der, TStringRef("CN=John Smith, O=Acme")), 0);
  EXPECT_TRUE(dn.MatchIdentityDER() == der);
  EXPECT_EQ(dn.MatchIdentityText().Length(), 0u);

  // A DN the writer refuses fails the construction with its status.
  status = 0;
  C_FilterEntryPeerIDPayload bad(status, TStringRef("D"), false, IDENTITY_DER_ASN1_DN, TStringRef("NoSuchName=x"),
                                 0);
  bad.AddRef();
  EXPECT_LT(status, 0);

  // Identity types that hold neither a text nor a DER name; the reader's refusal is a warning.
  GetGlobalLog()->SetLevel(LOG_LEVEL_WARNING);
  for (uint32_t type : {0u, 1u, 4u, 5u, 7u, 11u, 12u}) {
    SCOPED_TRACE(type);
    Mark();
    status = 0;
    C_FilterEntryPeerIDPayload entry(status, TStringRef("x"), false, type, TStringRef("10.0.0.1"), 0);
    entry.AddRef();
    EXPECT_EQ(status, MERR_INVALID_ARGUMENT);
    EXPECT_EQ(CountLogged("Invalid identity type. E_IdentityType = " + std::to_string(type) + "."), 1);

    char hex[80];
    std::snprintf(hex, sizeof hex, "01 09 78 00 00000000 00 %08x 0a000001", type);
    TRefPointer<C_NamedObject> object = Sentinel();
    EXPECT_EQ(Unmarshal(FromHex(hex), object), MERR_MALFORMED);
    EXPECT_FALSE(object);
    EXPECT_EQ(CountLogged("Unsupported FilterEntry type to match with: " + std::to_string(type) + "."), 1);
  }

  // A DER length above the bytes that follow is refused before anything is sized from it.
  TRefPointer<C_NamedObject> object;
  EXPECT_EQ(Unmarshal(FromHex("01 09 78 00 00000000 00 00000009 7fffffff 30"), object), MERR_END_OF_DATA);
  // A text type reads up to its 0 byte, which must come before the end.
  EXPECT_EQ(Unmarshal(FromHex("01 09 78 00 00000000 00 00000003 616263"), object), MERR_END_OF_DATA);
}

TEST_F(FilterEntryTest, FactoryRefusals) {
  struct Case {
    const char* hex;
    const char* message;
  } cases[] = {
      {"01 00", "Unsupported Filter Entry Type 0"},
      {"01 07 78 00 00000000 00", "Unsupported Filter Entry Type 7"},
      {"01 08", "Unsupported Filter Entry Type 8"},
      {"01 0d", "Unsupported Filter Entry Type 13"},
      {"08 02", "Unsupported IP ProtocolEndpoint Type 2"},
      {"0b 00", "Unsupported OtherInfo Type 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Mark();
    TRefPointer<C_NamedObject> object = Sentinel();
    C_NamedObject* held = object.Get();
    EXPECT_EQ(Unmarshal(FromHex(c.hex), object), MERR_MALFORMED);
    EXPECT_EQ(object.Get(), held);
    EXPECT_EQ(CountLogged(c.message), 1) << c.message;
  }

  // With checkType, a type byte of another kind is refused; without it, the first byte is the kind.
  struct Mismatch {
    const char* hex;
    const char* message;
  } mismatches[] = {
      {"09 01", "Unmarshal Filter Entry Types dont match 9!=1"},
      {"01 01", "Unmarshal IPProtocol Endpoint Types dont match 1!=8"},
      {"08 01", "Unmarshal OtherInfo Types don't match 8!=11"},
  };
  const uint8_t kinds[] = {NAMED_OBJECT_FILTER_ENTRY, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT, NAMED_OBJECT_OTHER_INFO};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(mismatches[i].hex);
    Mark();
    Bytes bytes = FromHex(mismatches[i].hex);
    ByteArrayInputStream in(ConstByteArray(bytes.data(), 2));
    StatusCode status = 0;
    TRefPointer<C_NamedObject> read;
    if (kinds[i] == NAMED_OBJECT_FILTER_ENTRY) {
      TRefPointer<C_FilterEntry> rp;
      C_FilterEntry::Unmarshal(status, rp, in, true);
      EXPECT_FALSE(rp);
    } else if (kinds[i] == NAMED_OBJECT_IP_PROTOCOL_ENDPOINT) {
      TRefPointer<C_IPProtocolEndpoint> rp;
      C_IPProtocolEndpoint::Unmarshal(status, rp, in, true);
      EXPECT_FALSE(rp);
    } else {
      TRefPointer<C_OtherInfo> rp;
      C_OtherInfo::Unmarshal(status, rp, in, true);
      EXPECT_FALSE(rp);
    }
    EXPECT_EQ(status, MERR_MALFORMED);
    EXPECT_EQ(in.GetPosition(), 1u);
    EXPECT_EQ(CountLogged(mismatches[i].message), 1);
  }
  // The filter factory without checkType takes the byte 9 as the kind (a peer-identity entry).
  Bytes peer = FromHex("09 78 00 00000000 00 00000002 6100");
  ByteArrayInputStream in(ConstByteArray(peer.data(), static_cast<uint32_t>(peer.size())));
  StatusCode status = 0;
  TRefPointer<C_FilterEntry> entry;
  C_FilterEntry::Unmarshal(status, entry, in, false);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(entry->FilterEntryType(), 9u);
}

}  // namespace
