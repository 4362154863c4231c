// Mode-config attributes in their two encodings: the ISAKMP payload form (checked against tshark's
// decoder) and the marshalled form of IKE events; the value conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlib/bytearraystream.h"
#include "policytest_support.h"
#include "policyvectors.h"
#include "q2ike/util/modeconfigattribute.h"
#include "support/isakmp_tshark.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;
using policytest::ToHex;

class AttributeTest : public policytest::LoggedTest {};

ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())); }

std::string PayloadHex(const C_ModeConfigAttribute& attribute) {
  DynamicByteArray payload;
  StatusCode status = -1;
  attribute.AppendToPayload(status, payload);
  EXPECT_EQ(status, 0);
  return ToHex(Bytes(payload.Data(), payload.Data() + payload.Size()));
}

std::string MarshalledHex(const C_ModeConfigAttribute& attribute, StatusCode& status) {
  ExpandingByteArrayOutputStream out;
  attribute.Marshal(status, out);
  ConstByteArray bytes = out.GetByteArray();
  return ToHex(Bytes(bytes.Data(), bytes.Data() + bytes.Size()));
}

StatusCode FromPayload(const std::string& hex, TRefPointer<C_ModeConfigAttribute>& attribute) {
  Bytes bytes = FromHex(hex);
  StatusCode status = 0;
  C_ModeConfigAttribute::CreateFromPayload(status, attribute, View(bytes));
  return status;
}

StatusCode FromMarshalled(const Bytes& bytes, TRefPointer<C_ModeConfigAttribute>& attribute) {
  ByteArrayInputStream in(View(bytes));
  StatusCode status = 0;
  C_ModeConfigAttribute::Unmarshal(status, attribute, in);
  return status;
}

TRefPointer<C_ModeConfigAttribute> Variable(uint16_t type, const std::string& hex) {
  Bytes value = FromHex(hex);
  StatusCode status = 0;
  TRefPointer<C_ModeConfigAttribute> rp = new C_ModeConfigVariableAttribute(status, type, View(value));
  EXPECT_EQ(status, 0);
  return rp;
}

// Each payload form read, written back by AppendToPayload, marshalled, and read from the
// marshalled form to the same attribute.
TEST_F(AttributeTest, PayloadAndMarshalledForms) {
  struct Case {
    const char* payload;
    uint32_t kind;
    uint16_t type;
    const char* valueOrBytes;  // the basic value as 4 hex digits, or the variable value's bytes
    const char* marshalled;
  } cases[] = {
      {"80010005", 1, 1, "0005", "01 0001 0005"},
      {"00070003 414243", 2, 7, "414243", "02 0007 0003 414243"},
      {"00070000", 2, 7, "", "02 0007 0000"},
      {"c088ffff", 1, 0x4088, "ffff", "01 4088 ffff"},
      {"40890004 c0a80101", 2, 0x4089, "c0a80101", "02 4089 0004 c0a80101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TRefPointer<C_ModeConfigAttribute> attribute;
    ASSERT_EQ(FromPayload(c.payload, attribute), 0);
    ASSERT_TRUE(attribute);
    EXPECT_EQ(attribute->AttributeKind(), c.kind);
    EXPECT_EQ(attribute->AttributeType(), c.type);
    const Bytes payload = FromHex(c.payload);
    EXPECT_EQ(attribute->GetPayloadLength(), payload.size());
    if (c.kind == 1) {
      EXPECT_EQ(static_cast<C_ModeConfigBasicAttribute*>(attribute.Get())->Value(), std::stoul(c.valueOrBytes, nullptr, 16));
    } else {
      auto* variable = static_cast<C_ModeConfigVariableAttribute*>(attribute.Get());
      EXPECT_EQ(variable->Length(), FromHex(c.valueOrBytes).size());
      EXPECT_EQ(ToHex(Bytes(variable->Value().Data(), variable->Value().Data() + variable->Value().Size())),
                c.valueOrBytes);
      EXPECT_TRUE(variable->Value().Wipes());
    }
    EXPECT_EQ(PayloadHex(*attribute), ToHex(payload));

    StatusCode status = 0;
    const std::string marshalled = MarshalledHex(*attribute, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(marshalled, ToHex(FromHex(c.marshalled)));
    TRefPointer<C_ModeConfigAttribute> read;
    ASSERT_EQ(FromMarshalled(FromHex(c.marshalled), read), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(MarshalledHex(*read, status), marshalled);
    EXPECT_EQ(PayloadHex(*read), ToHex(payload));
    if (c.kind == 2) EXPECT_TRUE(static_cast<C_ModeConfigVariableAttribute*>(read.Get())->Value().Wipes());
  }

  // A basic type above 0x7FFF keeps it in the marshalled form and loses its top bit in a payload.
  C_ModeConfigBasicAttribute high(0x8005, 9);
  high.AddRef();
  StatusCode status = 0;
  EXPECT_EQ(MarshalledHex(high, status), "0180050009");
  TRefPointer<C_ModeConfigAttribute> read;
  ASSERT_EQ(FromPayload(PayloadHex(high), read), 0);
  EXPECT_EQ(read->AttributeType(), 5);

  // AppendToPayload adds to what the array already holds.
  DynamicByteArray payload;
  ASSERT_EQ(payload.AppendByte(0xee), 0);
  Variable(7, "4142")->AppendToPayload(status, payload);
  high.AppendToPayload(status, payload);
  EXPECT_EQ(ToHex(Bytes(payload.Data(), payload.Data() + payload.Size())), "ee000700024142" "80050009");
}

// The engine walks a payload by creating an attribute from the remaining bytes and advancing by
// its payload length.
TEST_F(AttributeTest, CreateFromPayloadWalksAPayload) {
  const Bytes payload = FromHex("800e0001 00010004 0a000001 4003000c 6e6f626f64794061 2e636f6d");
  std::vector<uint16_t> types;
  uint32_t offset = 0;
  while (offset < payload.size()) {
    TRefPointer<C_ModeConfigAttribute> attribute;
    StatusCode status = 0;
    C_ModeConfigAttribute::CreateFromPayload(status, attribute, ByteArrayTail(View(payload), offset));
    ASSERT_EQ(status, 0) << offset;
    types.push_back(attribute->AttributeType());
    offset += attribute->GetPayloadLength();
  }
  EXPECT_EQ(offset, payload.size());
  EXPECT_EQ(types, (std::vector<uint16_t>{14, 1, 0x4003}));
}

TEST_F(AttributeTest, ShortPayloadsAreRefused) {
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {"", "Invalid Attribute Payload Length was 0 min=4"},
      {"800100", "Invalid Attribute Payload Length was 3 min=4"},
      // A variable value that runs past the bytes at hand.
      {"00070004 414243", "Invalid Attribute Payload Length was 7 min=8"},
      {"0007ffff 41", "Invalid Attribute Payload Length was 5 min=65539"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Mark();
    TRefPointer<C_ModeConfigAttribute> attribute = Variable(1, "00");
    C_ModeConfigAttribute* held = attribute.Get();
    EXPECT_EQ(FromPayload(c.payload, attribute), MERR_MALFORMED);
    EXPECT_EQ(attribute.Get(), held);
    EXPECT_EQ(CountLogged(c.message), 1);
  }
}

TEST_F(AttributeTest, MarshalledFormRefusals) {
  for (uint8_t kind : {0, 3, 255}) {
    SCOPED_TRACE(kind);
    Mark();
    TRefPointer<C_ModeConfigAttribute> attribute = Variable(1, "00");
    C_ModeConfigAttribute* held = attribute.Get();
    EXPECT_EQ(FromMarshalled({kind, 0, 1, 0, 0}, attribute), MERR_MALFORMED);
    EXPECT_EQ(attribute.Get(), held);
    EXPECT_EQ(CountLogged("Unsupported ModeConfigAttribute Type " + std::to_string(kind)), 1);
  }
  // Every proper prefix fails; once the kind is read the pointer is emptied.
  for (const char* hex : {"01 0001 0005", "02 0007 0003 414243"}) {
    const Bytes bytes = FromHex(hex);
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(length);
      TRefPointer<C_ModeConfigAttribute> attribute = Variable(1, "00");
      C_ModeConfigAttribute* held = attribute.Get();
      EXPECT_EQ(FromMarshalled(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length)), attribute),
                MERR_END_OF_DATA);
      if (length == 0)
        EXPECT_EQ(attribute.Get(), held);
      else
        EXPECT_FALSE(attribute);
    }
  }
}

// The value bytes as a big-endian number, so the keep-alive interval 00 3C is 60 seconds.
TEST_F(AttributeTest, AttributeAsUint32) {
  struct Case {
    const char* value;
    StatusCode status;
    uint32_t number;
  } cases[] = {
      {"", 0, 0},
      {"05", 0, 5},
      {"003c", 0, 60},
      {"0102", 0, 258},
      {"010203", 0, 0x010203},
      {"ffffffff", 0, 0xffffffff},
      {"0000000001", MERR_MALFORMED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Mark();
    TRefPointer<C_ModeConfigAttribute> attribute = Variable(0x4010, c.value);
    uint32_t number = 77;
    EXPECT_EQ(AttributeAsUint32(*static_cast<C_ModeConfigVariableAttribute*>(attribute.Get()), number), c.status);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(CountLogged("AttributeAsUint32 cannot convert array of 5 bytes to uint32"), c.status < 0 ? 1 : 0);
  }
}

TEST_F(AttributeTest, ValueConversions) {
  struct Case {
    const char* value;
    StatusCode status;
  } cases[] = {{"c0a80101", 0}, {"00000000000000000000ffffc0a80101", MERR_INVALID_ARGUMENT}, {"", MERR_INVALID_ARGUMENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Mark();
    TRefPointer<C_ModeConfigAttribute> attribute = Variable(1, c.value);
    IPAddress address(10, 9, 8, 7);
    EXPECT_EQ(static_cast<C_ModeConfigVariableAttribute*>(attribute.Get())->GetValueAsIPAddress(address), c.status);
    EXPECT_TRUE(address == (c.status == 0 ? IPAddress(192, 168, 1, 1) : IPAddress(10, 9, 8, 7)));
    if (c.status < 0) {
      EXPECT_EQ(CountLogged("Wrong attribute value size for IPAddress value. Attribute value size = " +
                            std::to_string(FromHex(c.value).size())),
                1);
    }
  }

  StatusCode status = 0;
  C_ModeConfigVariableAttribute name(status, 16521, ConstByteArray());
  name.AddRef();
  ASSERT_EQ(name.SetValueFromString(TStringRef("alice")), 0);
  EXPECT_EQ(name.Length(), 5);
  EXPECT_EQ(PayloadHex(name), "4089000561" "6c696365");
  TStaticString<8> text;
  ASSERT_EQ(text.Assign("junk", 4), 0);
  ASSERT_EQ(name.GetValueAsString(text), 0);
  EXPECT_STREQ(text.CStr(), "alice");
  EXPECT_TRUE(name.Value().Wipes());

  DynamicByteArray copy;
  ASSERT_EQ(name.GetValueAsByteArray(copy), 0);
  EXPECT_TRUE(copy == name.Value());

  // A value the 16-bit length cannot describe is refused and the old value stays.
  Bytes big(65536, 0x41);
  EXPECT_EQ(name.SetValue(View(big)), MERR_TOO_LARGE);
  EXPECT_EQ(name.Length(), 5);
  EXPECT_EQ(name.Value().Size(), 5u);
  Bytes most(65535, 0x41);
  ASSERT_EQ(name.SetValue(View(most)), 0);
  EXPECT_EQ(name.GetPayloadLength(), 65539u);

  // Assignment copies the value, the kind and the type.
  C_ModeConfigVariableAttribute other(status, 7, ConstByteArray("xy", 2));
  other.AddRef();
  other = name;
  EXPECT_EQ(other.AttributeType(), 16521);
  EXPECT_EQ(other.Length(), 65535);
  C_ModeConfigBasicAttribute a(1, 2), b(3, 4);
  a.AddRef();
  b.AddRef();
  a = b;
  EXPECT_EQ(a.AttributeType(), 3);
  EXPECT_EQ(a.Value(), 4);
}

// Attributes appended to a payload, wrapped in an ISAKMP transaction message and decoded by
// tshark: the decoder sees the types, formats, lengths and values that were written.
TEST_F(AttributeTest, PayloadDecodedByTshark) {
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark or text2pcap is not installed";
  DynamicByteArray attributes;
  StatusCode status = 0;
  C_ModeConfigBasicAttribute xauthType(16520, 0);  // XAUTH-TYPE generic
  xauthType.AddRef();
  xauthType.AppendToPayload(status, attributes);
  Variable(16521, "616c696365")->AppendToPayload(status, attributes);  // XAUTH-USER-NAME
  Variable(1, "0a000005")->AppendToPayload(status, attributes);        // INTERNAL_IP4_ADDRESS
  Variable(7, "")->AppendToPayload(status, attributes);                // APPLICATION_VERSION
  ASSERT_EQ(status, 0);
  // The attribute payload body: type CFG_REQUEST, reserved, identifier 0x1234, the attributes.
  Bytes body = {1, 0, 0x12, 0x34};
  body.insert(body.end(), attributes.Data(), attributes.Data() + attributes.Size());
  auto lines = kvtest::TsharkFields({kvtest::WrapInISAKMP(14, 6, body)},
                                    {"isakmp.cfg.type", "isakmp.cfg.identifier", "isakmp.cfg.attr.type",
                                     "isakmp.cfg.attr.format", "isakmp.cfg.attr.length", "isakmp.cfg.attr.value"});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], "1\t4660\t16520,16521,1,7\t1,0,0,0\t5,4,0\t0000,616c696365,0a000005");
}

}  // namespace
