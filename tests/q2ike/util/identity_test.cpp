// Identity values: both written forms of every kind against bytes written by hand, the reader of
// both forms, the text kinds bounded by their data, the range swap, refused types, and the payload
// bodies decoded by tshark.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mlib/bytearraystream.h"
#include "policytest_support.h"
#include "policyvectors.h"
#include "q2ike/util/identity.h"
#include "support/isakmp_tshark.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;
using policytest::ToHex;

Bytes Written(const C_Identity& identity, bool idPayload, StatusCode& status) {
  ExpandingByteArrayOutputStream out;
  if (idPayload)
    identity.MarshalIDPayload(status, out);
  else
    identity.Marshal(status, out);
  ConstByteArray bytes = out.GetByteArray();
  return Bytes(bytes.Data(), bytes.Data() + bytes.Size());
}

StatusCode Read(const Bytes& bytes, TRefPointer<C_Identity>& identity, uint32_t length = 0,
                uint32_t* consumed = nullptr) {
  ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
  StatusCode status = 1;
  C_Identity::Unmarshal(status, identity, in, length);
  if (consumed != nullptr) *consumed = in.GetPosition();
  return status;
}

TRefPointer<C_Identity> Held(StatusCode status, C_Identity* identity) {
  TRefPointer<C_Identity> rp = identity;
  if (status < 0) rp.Reset();
  return rp;
}

struct IdentityVector {
  const char* name;
  std::function<TRefPointer<C_Identity>()> build;
  std::string marshalled;
  std::string idPayload;
  // The decoded fields, tab-separated: type, protocol, port, then the kind's data fields.
  std::string decoded;
};

// 30 0c 31 0a 30 08 06 03 55 04 03 13 01 61: Name { RDN { commonName PrintableString "a" } }.
const char* kDNa = "300c310a30080603550403130161";

std::vector<IdentityVector> IdentityVectors() {
  const std::string dn = kDNa;
  return {
      {"IPV4_ADDR",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityIPv4(s, IPAddress(192, 0, 2, 1), 17, 500));
       },
       "01 11 01f4 c0000201", "01 11 01f4 c0000201", "1\t17\t500\t192.0.2.1"},
      {"FQDN",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityFQDN(s, TStringRef("gw.example.net"), 0, 0));
       },
       "02 00 0000 67772e6578616d706c652e6e6574", "02 00 0000 67772e6578616d706c652e6e6574",
       "2\t0\t0\tgw.example.net"},
      {"USER_FQDN",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityUserFQDN(s, TStringRef("al@x.org"), 17, 4500));
       },
       "03 11 1194 616c40782e6f7267", "03 11 1194 616c40782e6f7267", "3\t17\t4500\tal@x.org"},
      {"IPV4_ADDR_SUBNET",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityIPv4Subnet(s, IPAddress(10, 1, 2, 3), IPAddress(255, 255, 0, 0), 0, 0));
       },
       "04 00 0000 0a010203 ffff0000", "04 00 0000 0a010203 ffff0000", "4\t0\t0\t10.1.2.3\t255.255.0.0"},
      {"IPV4_ADDR_RANGE",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityIPv4Range(s, IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 9), 6, 80));
       },
       "07 06 0050 0a000001 0a000009", "07 06 0050 0a000001 0a000009", "7\t6\t80\t10.0.0.1\t10.0.0.9"},
      {"DER_ASN1_DN",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityDERASN1DN(s, TStringRef("CN=a"), 0, 0));
       },
       "09 00 0000 0000000e " + dn, "09 00 0000 " + dn, "9\t0\t0\ta"},
      // A known general-name type is the constructed context element over the text: [2] "gw".
      {"DER_ASN1_GN",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityDERASN1GN(s, TStringRef("DNS=gw"), 0, 0));
       },
       "0a 00 0000 00000006 3004a2026777", "0a 00 0000 3004a2026777", "10\t0\t0"},
      {"KEY_ID",
       [] {
         StatusCode s = 0;
         return Held(s, new C_IdentityKeyID(s, TStringRef("\x01\x02\x03"), 0, 0));
       },
       "0b 00 0000 00000003 010203", "0b 00 0000 010203", "11\t0\t0\t010203"},
  };
}

class IdentityTest : public policytest::LoggedTest {};

// Each kind in both forms; each form reads back (the payload form with its data length) to an
// identity that writes the same bytes again.
TEST_F(IdentityTest, EveryKindWritesBothFormsAndReadsThemBack) {
  for (const auto& vector : IdentityVectors()) {
    SCOPED_TRACE(vector.name);
    TRefPointer<C_Identity> built = vector.build();
    ASSERT_TRUE(built);
    const Bytes marshalled = FromHex(vector.marshalled);
    const Bytes idPayload = FromHex(vector.idPayload);
    StatusCode status = 0;
    EXPECT_EQ(ToHex(Written(*built, false, status)), ToHex(marshalled));
    EXPECT_EQ(ToHex(Written(*built, true, status)), ToHex(idPayload));
    EXPECT_EQ(status, 0);

    const bool byteKind = built->IdentityType() >= IDENTITY_DER_ASN1_DN;
    struct Form {
      const Bytes& bytes;
      uint32_t length;
    } forms[] = {{marshalled, 0}, {idPayload, byteKind ? static_cast<uint32_t>(idPayload.size() - 4) : 0}};
    for (const Form& form : forms) {
      TRefPointer<C_Identity> read;
      uint32_t consumed = 0;
      ASSERT_EQ(Read(form.bytes, read, form.length, &consumed), 0);
      ASSERT_TRUE(read);
      EXPECT_EQ(consumed, form.bytes.size());
      EXPECT_EQ(read->RefCount(), 1);
      EXPECT_EQ(read->IdentityType(), built->IdentityType());
      EXPECT_EQ(read->Protocol(), built->Protocol());
      EXPECT_EQ(read->Port(), built->Port());
      EXPECT_EQ(ToHex(Written(*read, false, status)), ToHex(marshalled));
    }
  }
}

// The fixed-size kinds and the byte kinds fail when cut short, leaving no identity; a text kind
// cut short is a shorter text.
TEST_F(IdentityTest, TruncatedIdentitiesFail) {
  for (const auto& vector : IdentityVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes bytes = FromHex(vector.marshalled);
    const bool text = bytes[0] == IDENTITY_FQDN || bytes[0] == IDENTITY_USER_FQDN;
    for (size_t length = 0; length < (text ? 4 : bytes.size()); ++length) {
      SCOPED_TRACE(length);
      TRefPointer<C_Identity> read = vector.build();
      EXPECT_EQ(Read(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length)), read), MERR_END_OF_DATA);
      EXPECT_FALSE(read);
    }
  }
  // A payload-form length beyond the data, and a marshalled length beyond it, before any
  // allocation for it.
  TRefPointer<C_Identity> read;
  EXPECT_EQ(Read(FromHex("0b 00 0000 0102"), read, 3), MERR_END_OF_DATA);
  EXPECT_EQ(Read(FromHex("09 00 0000 ffffffff 30"), read), MERR_END_OF_DATA);
  EXPECT_FALSE(read);
}

TEST_F(IdentityTest, ReadingTheValues) {
  TRefPointer<C_Identity> read;

  // A range written high first is held low first.
  ASSERT_EQ(Read(FromHex("07 00 0000 0a000009 0a000001"), read), 0);
  auto* range = static_cast<C_IdentityIPv4Range*>(read.Get());
  EXPECT_EQ(ToHex(Bytes(range->Low().Data(), range->Low().Data() + 4)), "0a000001");
  EXPECT_EQ(ToHex(Bytes(range->High().Data(), range->High().Data() + 4)), "0a000009");
  // The order is that of network-order numbers, not of the first byte alone.
  ASSERT_EQ(Read(FromHex("07 00 0000 0a0000ff 0a000100"), read), 0);
  EXPECT_EQ(static_cast<C_IdentityIPv4Range*>(read.Get())->Low().Data()[3], 0xff);

  // A subnet's address is not masked.
  ASSERT_EQ(Read(FromHex("04 00 0000 0a010203 ffff0000"), read), 0);
  EXPECT_EQ(static_cast<C_IdentityIPv4Subnet*>(read.Get())->Address().Data()[3], 3);

  // A text ends at a 0 byte, which is consumed, and leaves what follows unread.
  uint32_t consumed = 0;
  ASSERT_EQ(Read(FromHex("02 00 0000 6777 00 4142"), read, 0, &consumed), 0);
  EXPECT_STREQ(static_cast<C_IdentityFQDN*>(read.Get())->FQDN().CStr(), "gw");
  EXPECT_EQ(consumed, 7u);

  // An empty text is written as the header alone and reads back as the empty text.
  for (uint8_t type : {IDENTITY_FQDN, IDENTITY_USER_FQDN}) {
    StatusCode s = 0;
    TRefPointer<C_Identity> empty = type == IDENTITY_FQDN
                                        ? Held(s, new C_IdentityFQDN(s, TStringRef(""), 0, 0))
                                        : Held(s, new C_IdentityUserFQDN(s, TStringRef(""), 0, 0));
    ASSERT_TRUE(empty);
    const Bytes bytes = Written(*empty, false, s);
    ASSERT_EQ(bytes.size(), 4u);
    ASSERT_EQ(Read(bytes, read), 0);
    EXPECT_EQ(static_cast<C_IdentityString*>(read.Get())->Text().Length(), 0u);
  }

  // A text longer than the reader's pieces keeps every character.
  {
    std::string name;
    for (int i = 0; i < 600; ++i) name += static_cast<char>('a' + i % 26);
    StatusCode s = 0;
    TRefPointer<C_Identity> longName = Held(s, new C_IdentityFQDN(s, TStringRef(name.c_str()), 0, 0));
    ASSERT_EQ(Read(Written(*longName, false, s), read), 0);
    EXPECT_EQ(std::string(static_cast<C_IdentityFQDN*>(read.Get())->FQDN().CStr()), name);
  }

  // The payload form's length: exactly that many value bytes, and no length field.
  ASSERT_EQ(Read(FromHex("0b 00 0000 0000000501"), read, 5, &consumed), 0);
  EXPECT_EQ(ToHex(Bytes(static_cast<C_IdentityKeyID*>(read.Get())->Value().Data(),
                        static_cast<C_IdentityKeyID*>(read.Get())->Value().Data() + 5)),
            "0000000501");
  EXPECT_EQ(consumed, 9u);
}

TEST_F(IdentityTest, UnsupportedTypesAndBadValuesAreRefused) {
  for (int type : {0, 5, 6, 8, 12, 255}) {
    SCOPED_TRACE(type);
    TRefPointer<C_Identity> read = IdentityVectors()[0].build();
    Bytes bytes = FromHex("00 00 0000 0a000001 0a000002");
    bytes[0] = static_cast<uint8_t>(type);
    EXPECT_EQ(Read(bytes, read), MERR_MALFORMED);
    EXPECT_FALSE(read);
    EXPECT_EQ(CountLogged("Unsupported ID Type " + std::to_string(type)), 1);
  }

  StatusCode s = 0;
  C_IdentityIPv4Range reversed(s, IPAddress(10, 0, 0, 9), IPAddress(10, 0, 0, 1), 0, 0);
  EXPECT_EQ(s, MERR_INVALID_ARGUMENT);
  s = 0;
  C_IdentityIPv4Range single(s, IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 1), 0, 0);
  EXPECT_EQ(s, 0);
  // A text the name writers cannot encode fails the constructor with their status.
  s = 0;
  C_IdentityDERASN1DN noEquals(s, TStringRef("John Smith"), 0, 0);
  EXPECT_EQ(s, MERR_MALFORMED);
  s = 0;
  C_IdentityDERASN1GN badType(s, TStringRef("NOTATYPE=x"), 0, 0);
  EXPECT_LT(s, 0);
}

// The payload bodies as an identification payload of a main-mode message, decoded by tshark.
TEST_F(IdentityTest, TsharkDecodesThePayloadBodies) {
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark or text2pcap not installed; the decoder check is skipped";
  std::vector<Bytes> messages;
  std::vector<IdentityVector> vectors = IdentityVectors();
  for (const auto& vector : vectors) {
    StatusCode status = 0;
    messages.push_back(kvtest::WrapInISAKMP(5, 2, Written(*vector.build(), true, status)));
  }
  auto lines = kvtest::TsharkFields(
      messages, {"isakmp.id.type", "isakmp.id.protoid", "isakmp.id.port", "isakmp.id.data.ipv4_addr",
                 "isakmp.id.data.fqdn", "isakmp.id.data.user_fqdn", "isakmp.id.data.ipv4_subnet",
                 "isakmp.id.data.ipv4_range_start", "isakmp.id.data.ipv4_range_end", "x509sat.printableString",
                 "isakmp.id.data.key_id", "_ws.malformed"});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE(vectors[i].name);
    // The non-empty fields in order; a malformed packet would add its marker.
    std::string fields;
    std::string line = (*lines)[i] + "\t";
    for (size_t start = 0, tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      std::string field = line.substr(start, tab - start);
      if (!field.empty()) fields += (fields.empty() ? "" : "\t") + field;
    }
    EXPECT_EQ(fields, vectors[i].decoded);
  }
}

}  // namespace
