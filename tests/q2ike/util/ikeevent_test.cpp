// The marshalled form of the seven IKE events: hand-written bytes for each, round trips, truncated
// records, the attribute list's one-byte count.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mlib/bytearraystream.h"
#include "policytest_support.h"
#include "policyvectors.h"
#include "q2ike/util/ikeevent.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;
using policytest::ToHex;

class IKEEventTest : public policytest::LoggedTest {
 protected:
  TRefPointer<C_IKEEvent> Sentinel() { return new C_XAuthFailedEvent(9, 9, 9, 9, 9); }
};

ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())); }

std::string MarshalledHex(const C_IKEEvent& event, StatusCode& status) {
  ExpandingByteArrayOutputStream out;
  event.Marshal(status, out);
  ConstByteArray bytes = out.GetByteArray();
  return ToHex(Bytes(bytes.Data(), bytes.Data() + bytes.Size()));
}

StatusCode Unmarshal(const Bytes& bytes, TRefPointer<C_IKEEvent>& event, uint32_t* consumed = nullptr) {
  ByteArrayInputStream in(View(bytes));
  StatusCode status = 0;
  C_IKEEvent::Unmarshal(status, event, in);
  if (consumed != nullptr) *consumed = in.GetPosition();
  return status;
}

const uint8_t kInitiatorCookie[] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kResponderCookie[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const uint8_t kMessageId[] = {0xa1, 0xa2, 0xa3, 0xa4};

TRefPointer<C_AttributeListEvent> AttributeList(bool isRepeatedRequest, bool isXAuthRequest) {
  return new C_AttributeListEvent(5, 6, IPAddress(192, 168, 0, 2), IPAddress(192, 0, 2, 1), 4500,
                                  ConstByteArray(kInitiatorCookie, 8), ConstByteArray(kResponderCookie, 8),
                                  ConstByteArray(kMessageId, 4), 0x1234, isRepeatedRequest, isXAuthRequest);
}

struct EventVector {
  const char* name;
  std::function<TRefPointer<C_IKEEvent>()> build;
  std::string hex;
};

// The header: type, SequenceNumber, TimeStamp (high half first).
std::vector<EventVector> EventVectors() {
  return {
      {"Audit",
       [] {
         StatusCode s = 0;
         TRefPointer<C_IKEEvent> rp = new C_AuditEvent(s, 1, 0x0000000100000002ull, 10, IPAddress(10, 0, 0, 1),
                                                       IPAddress(10, 0, 0, 2), 0x1122334455667788ull, 0xdeadbeef, 5,
                                                       6, TStringRef("hi"));
         EXPECT_EQ(s, 0);
         return rp;
       },
       // AuditId, AuditTime, SPI, SeqNum, Data, Msg, then the two addresses.
       "01 00000001 00000001 00000002 0000000a 1122334455667788 deadbeef 00000005 00000006 686900 0a000001 0a000002"},
      {"Phase1SessionComplete", [] { return TRefPointer<C_IKEEvent>(new C_Phase1SessionCompleteEvent(2, 3, 0x11, 0x22, 0x33)); },
       "02 00000002 0000000000000003 00000011 00000022 00000033"},
      {"Phase2SessionComplete",
       [] { return TRefPointer<C_IKEEvent>(new C_Phase2SessionCompleteEvent(3, 4, 0x11, 0x22, 0x33, 0x44)); },
       "03 00000003 0000000000000004 00000011 00000022 00000033 00000044"},
      // ErrorCode is one byte.
      {"InvalidPolicyStore",
       [] {
         StatusCode s = 0;
         TRefPointer<C_IKEEvent> rp =
             new C_InvalidPolicyStoreEvent(s, 4, 5, 7, TStringRef("Obj"), TStringRef("Par"));
         EXPECT_EQ(s, 0);
         return rp;
       },
       "04 00000004 0000000000000005 07 4f626a00 50617200"},
      {"AttributeList",
       [] {
         TRefPointer<C_AttributeListEvent> rp = AttributeList(false, true);
         StatusCode s = 0;
         EXPECT_EQ(rp->Attributes().Append(new C_ModeConfigBasicAttribute(16520, 0)), 0);
         EXPECT_EQ(rp->Attributes().Append(new C_ModeConfigVariableAttribute(s, 16521, ConstByteArray("abc", 3))), 0);
         return TRefPointer<C_IKEEvent>(rp.Get());
       },
       "05 00000005 0000000000000006 c0a80002 c0000201 1194 0102030405060708 1112131415161718 a1a2a3a4 1234 02"
       " 01 4088 0000 02 4089 0003 616263 00 01"},
      {"XAuthComplete", [] { return TRefPointer<C_IKEEvent>(new C_XAuthCompleteEvent(6, 7, 1, 2, 3)); },
       "06 00000006 0000000000000007 00000001 00000002 00000003"},
      {"XAuthFailed", [] { return TRefPointer<C_IKEEvent>(new C_XAuthFailedEvent(7, 8, 1, 2, 3)); },
       "07 00000007 0000000000000008 00000001 00000002 00000003"},
  };
}

TEST_F(IKEEventTest, EveryEventMarshalsToItsBytesAndReadsBack) {
  for (const EventVector& vector : EventVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes expected = FromHex(vector.hex);
    TRefPointer<C_IKEEvent> built = vector.build();
    StatusCode status = 0;
    EXPECT_EQ(MarshalledHex(*built, status), ToHex(expected));
    EXPECT_EQ(status, 0);

    TRefPointer<C_IKEEvent> read;
    uint32_t consumed = 0;
    ASSERT_EQ(Unmarshal(expected, read, &consumed), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(consumed, expected.size());
    EXPECT_EQ(read->RefCount(), 1);
    EXPECT_EQ(read->GetType(), expected[0]);
    EXPECT_EQ(MarshalledHex(*read, status), ToHex(expected));
  }
}

// The fields read back where they belong.
TEST_F(IKEEventTest, FieldsReadBack) {
  std::vector<EventVector> vectors = EventVectors();
  TRefPointer<C_IKEEvent> read;
  ASSERT_EQ(Unmarshal(FromHex(vectors[0].hex), read), 0);
  auto* audit = dynamic_cast<C_AuditEvent*>(read.Get());
  ASSERT_NE(audit, nullptr);
  EXPECT_EQ(audit->TimeStamp(), 0x0000000100000002ull);
  EXPECT_EQ(audit->AuditTime(), 0x1122334455667788ull);
  EXPECT_TRUE(audit->SrcIP() == IPAddress(10, 0, 0, 1));
  EXPECT_TRUE(audit->DstIP() == IPAddress(10, 0, 0, 2));
  EXPECT_EQ(audit->SPI(), 0xdeadbeefu);
  EXPECT_STREQ(audit->Msg().CStr(), "hi");

  ASSERT_EQ(Unmarshal(FromHex(vectors[2].hex), read), 0);
  auto* phase2 = dynamic_cast<C_Phase2SessionCompleteEvent*>(read.Get());
  ASSERT_NE(phase2, nullptr);
  EXPECT_EQ(phase2->NetworkInterfaceUID(), 0x11u);
  EXPECT_EQ(phase2->Phase1SessionUID(), 0x33u);
  EXPECT_EQ(phase2->Phase2SessionUID(), 0x44u);

  ASSERT_EQ(Unmarshal(FromHex(vectors[4].hex), read), 0);
  auto* list = dynamic_cast<C_AttributeListEvent*>(read.Get());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->IsXAuthRequest());
  EXPECT_FALSE(list->IsRepeatedRequest());
  EXPECT_EQ(list->PeerPort(), 4500);
  EXPECT_TRUE(list->PeerAddress() == IPAddress(192, 0, 2, 1));
  EXPECT_TRUE(list->ResponderCookie() == ConstByteArray(kResponderCookie, 8));
  EXPECT_TRUE(list->MessageId() == ConstByteArray(kMessageId, 4));
  EXPECT_EQ(list->Identifier(), 0x1234);
  auto it = list->Attributes().Begin();
  ASSERT_TRUE(it);
  EXPECT_EQ((*it)->AttributeType(), 16520);
  ++it;
  ASSERT_TRUE(it);
  EXPECT_TRUE(static_cast<C_ModeConfigVariableAttribute*>(it->Get())->Value().Wipes());
  ++it;
  EXPECT_FALSE(it);

  // An ErrorCode above 255 is written as its low byte, which is what reads back.
  StatusCode status = 0;
  C_InvalidPolicyStoreEvent invalid(status, 1, 2, 300, TStringRef(""), TStringRef("P"));
  invalid.AddRef();
  const std::string hex = MarshalledHex(invalid, status);
  EXPECT_EQ(hex, "0400000001000000000000000" "22c005000");
  ASSERT_EQ(Unmarshal(FromHex(hex), read), 0);
  EXPECT_EQ(static_cast<C_InvalidPolicyStoreEvent*>(read.Get())->ErrorCode(), 44u);

  // Flag bytes other than 0 and 1 read as set and are written back as 1.
  const std::string flags = "05 00000005 0000000000000006 c0a80002 c0000201 1194 0102030405060708 "
                            "1112131415161718 a1a2a3a4 1234 00 07 ff";
  ASSERT_EQ(Unmarshal(FromHex(flags), read), 0);
  list = static_cast<C_AttributeListEvent*>(read.Get());
  EXPECT_TRUE(list->IsRepeatedRequest());
  EXPECT_TRUE(list->IsXAuthRequest());
  EXPECT_TRUE(list->Attributes().IsEmpty());
  EXPECT_EQ(MarshalledHex(*read, status).substr(2 * 45), "000101");
}

// A record cut anywhere fails and leaves no event; the caller's pointer is kept only when not even
// the type byte was there.
TEST_F(IKEEventTest, EveryProperPrefixFails) {
  for (const EventVector& vector : EventVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes bytes = FromHex(vector.hex);
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(length);
      TRefPointer<C_IKEEvent> event = Sentinel();
      C_IKEEvent* held = event.Get();
      EXPECT_EQ(Unmarshal(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length)), event), MERR_END_OF_DATA);
      if (length == 0)
        EXPECT_EQ(event.Get(), held);
      else
        EXPECT_FALSE(event);
    }
  }
}

TEST_F(IKEEventTest, UnknownTypesAreRefused) {
  for (uint8_t type : {0, 8, 255}) {
    SCOPED_TRACE(type);
    Mark();
    TRefPointer<C_IKEEvent> event = Sentinel();
    C_IKEEvent* held = event.Get();
    EXPECT_EQ(Unmarshal({type, 0, 0, 0, 1}, event), MERR_MALFORMED);
    EXPECT_EQ(event.Get(), held);
    EXPECT_EQ(CountLogged("Unknown type of event in unmarshaling, " + std::to_string(type)), 1);
  }
  // An attribute of an unknown kind inside an attribute list ends the event too.
  TRefPointer<C_IKEEvent> event = Sentinel();
  EXPECT_EQ(Unmarshal(FromHex("05 00000005 0000000000000006 c0a80002 c0000201 1194 0102030405060708 "
                              "1112131415161718 a1a2a3a4 1234 01 03 0001 0000 00 00"),
                      event),
            MERR_MALFORMED);
  EXPECT_FALSE(event);
}

// The attribute count is one byte: 255 attributes travel, 256 are refused before any byte is
// written, and a count above the attributes that follow fails the read.
TEST_F(IKEEventTest, AttributeCount) {
  for (uint32_t count : {0u, 255u, 256u}) {
    SCOPED_TRACE(count);
    TRefPointer<C_AttributeListEvent> list = AttributeList(false, false);
    for (uint32_t i = 0; i < count; ++i)
      ASSERT_EQ(list->Attributes().Append(new C_ModeConfigBasicAttribute(static_cast<uint16_t>(i), 1)), 0);
    ExpandingByteArrayOutputStream out;
    StatusCode status = 0;
    list->Marshal(status, out);
    if (count > 255) {
      EXPECT_EQ(status, MERR_MALFORMED);
      EXPECT_EQ(out.GetPosition(), 0u);
      continue;
    }
    ASSERT_EQ(status, 0);
    ConstByteArray written = out.GetByteArray();
    EXPECT_EQ(written.Size(), 45u + 1 + 5 * count + 2);
    EXPECT_EQ(written.Data()[45], count);
    TRefPointer<C_IKEEvent> read;
    ASSERT_EQ(Unmarshal(Bytes(written.Data(), written.Data() + written.Size()), read), 0);
    uint32_t readCount = 0;
    for (auto it = static_cast<C_AttributeListEvent*>(read.Get())->Attributes().Begin(); it; ++it) ++readCount;
    EXPECT_EQ(readCount, count);
  }

  // The count says 2 and one attribute follows.
  TRefPointer<C_IKEEvent> event = Sentinel();
  EXPECT_EQ(Unmarshal(FromHex("05 00000005 0000000000000006 c0a80002 c0000201 1194 0102030405060708 "
                              "1112131415161718 a1a2a3a4 1234 02 01 4088 0000"),
                      event),
            MERR_END_OF_DATA);
  EXPECT_FALSE(event);

  // An empty node in a list given to the writer is refused before any byte is written.
  TRefPointer<C_AttributeListEvent> list = AttributeList(false, false);
  ASSERT_EQ(list->Attributes().Append(TRefPointer<C_ModeConfigAttribute>()), 0);
  ExpandingByteArrayOutputStream out;
  StatusCode status = 0;
  list->Marshal(status, out);
  EXPECT_EQ(status, MERR_INVALID_ARGUMENT);
  EXPECT_EQ(out.GetPosition(), 0u);
}

}  // namespace
