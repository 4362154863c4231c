// The IKE service's event builders: each kind with its type, the engine objects' UIDs, rising
// sequence numbers and the millisecond time stamp; the attribute-list event's copies and shared
// attributes; and each built event read back through the clients' reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "mlib/bytearraystream.h"
#include "mlib/clock.h"
#include "q2ike/util/ike/ikeeventbuilders.h"

namespace {

const uint8_t kInitiatorCookie[] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kResponderCookie[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const uint8_t kMessageId[] = {0xa1, 0xa2, 0xa3, 0xa4};

struct LiveObjects {
  TRefPointer<C_NetworkInterface> rpNetworkInterface = new C_NetworkInterface(0x0A000001);
  TRefPointer<C_Peer> rpPeer = new C_Peer(0x0B000002);
  TRefPointer<C_Phase1Session> rpPhase1Session = new C_Phase1Session(0x0C000003);
  TRefPointer<C_Phase2Session> rpPhase2Session = new C_Phase2Session(0x0D000004);
};

TRefPointer<C_IKEEvent> ReadBack(const C_IKEEvent& event) {
  ExpandingByteArrayOutputStream out;
  StatusCode status = -1;
  event.Marshal(status, out);
  EXPECT_EQ(status, MSUCCESS);
  ByteArrayInputStream in(out.GetByteArray());
  TRefPointer<C_IKEEvent> rpEvent;
  C_IKEEvent::Unmarshal(status, rpEvent, in);
  EXPECT_EQ(status, MSUCCESS);
  EXPECT_EQ(in.GetPosition(), out.GetByteArray().Size());
  return rpEvent;
}

TEST(IKEEventBuilderTest, SessionEventsCarryTheObjectsUIDs) {
  LiveObjects live;
  struct Case {
    const char* name;
    std::function<C_IKESessionEvent*()> build;
    std::uint32_t type;
  } cases[] = {
      {"phase 1 complete",
       [&] { return new C_Phase1SessionCompleteEvent(live.rpNetworkInterface, live.rpPeer, live.rpPhase1Session); },
       IKE_EVENT_PHASE1_COMPLETE},
      {"phase 2 complete",
       [&] {
         return new C_Phase2SessionCompleteEvent(live.rpNetworkInterface, live.rpPeer, live.rpPhase1Session,
                                                 live.rpPhase2Session);
       },
       IKE_EVENT_PHASE2_COMPLETE},
      {"XAUTH complete",
       [&] { return new C_XAuthCompleteEvent(live.rpNetworkInterface, live.rpPeer, live.rpPhase1Session); },
       IKE_EVENT_XAUTH_COMPLETE},
      {"XAUTH failed",
       [&] { return new C_XAuthFailedEvent(live.rpNetworkInterface, live.rpPeer, live.rpPhase1Session); },
       IKE_EVENT_XAUTH_FAILED},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = GetMillisecondCounter();
    C_IKESessionEvent* event = c.build();
    const std::uint64_t after = GetMillisecondCounter();
    EXPECT_EQ(event->RefCount(), 0) << c.name;  // for the caller's smart pointer to take
    TRefPointer<C_IKESessionEvent> rpEvent = event;
    EXPECT_EQ(rpEvent->GetType(), c.type) << c.name;
    EXPECT_EQ(rpEvent->NetworkInterfaceUID(), 0x0A000001u) << c.name;
    EXPECT_EQ(rpEvent->PeerUID(), 0x0B000002u) << c.name;
    EXPECT_EQ(rpEvent->Phase1SessionUID(), 0x0C000003u) << c.name;
    EXPECT_GE(rpEvent->TimeStamp(), before) << c.name;
    EXPECT_LE(rpEvent->TimeStamp(), after) << c.name;
    // The builders take no reference of their own.
    EXPECT_EQ(live.rpNetworkInterface->RefCount(), 1) << c.name;
    EXPECT_EQ(live.rpPhase1Session->RefCount(), 1) << c.name;

    TRefPointer<C_IKEEvent> rpRead = ReadBack(*rpEvent);
    ASSERT_TRUE(rpRead) << c.name;
    auto* read = dynamic_cast<C_IKESessionEvent*>(rpRead.Get());
    ASSERT_NE(read, nullptr) << c.name;
    EXPECT_EQ(read->GetType(), c.type) << c.name;
    EXPECT_EQ(read->SequenceNumber(), rpEvent->SequenceNumber()) << c.name;
    EXPECT_EQ(read->TimeStamp(), rpEvent->TimeStamp()) << c.name;
    EXPECT_EQ(read->NetworkInterfaceUID(), 0x0A000001u) << c.name;
    EXPECT_EQ(read->PeerUID(), 0x0B000002u) << c.name;
    EXPECT_EQ(read->Phase1SessionUID(), 0x0C000003u) << c.name;
    if (c.type == IKE_EVENT_PHASE2_COMPLETE) {
      EXPECT_EQ(static_cast<C_Phase2SessionCompleteEvent*>(rpEvent.Get())->Phase2SessionUID(), 0x0D000004u);
      EXPECT_EQ(static_cast<C_Phase2SessionCompleteEvent*>(read)->Phase2SessionUID(), 0x0D000004u);
    }
  }
}

TEST(IKEEventBuilderTest, SequenceNumbersRiseByOneInOrderOfConstruction) {
  LiveObjects live;
  std::vector<TRefPointer<C_IKEEvent>> events;
  events.push_back(new C_XAuthFailedEvent(live.rpNetworkInterface, live.rpPeer, live.rpPhase1Session));
  StatusCode status = MSUCCESS;
  mTList<C_ModeConfigAttribute> none;
  events.push_back(new C_AttributeListEvent(status, IPAddress(), IPAddress(), 0, ConstByteArray(kInitiatorCookie, 8),
                                            ConstByteArray(kResponderCookie, 8), ConstByteArray(kMessageId, 4), 0,
                                            none, false, false));
  events.push_back(new C_Phase2SessionCompleteEvent(live.rpNetworkInterface, live.rpPeer, live.rpPhase1Session,
                                                    live.rpPhase2Session));
  const std::uint32_t next = NextIKEEventSequenceNumber();
  EXPECT_EQ(events[1]->SequenceNumber(), events[0]->SequenceNumber() + 1);
  EXPECT_EQ(events[2]->SequenceNumber(), events[0]->SequenceNumber() + 2);
  EXPECT_EQ(next, events[0]->SequenceNumber() + 3);
}

TEST(IKEEventBuilderTest, MissingObjectReadsAsUIDZero) {
  LiveObjects live;
  TRefPointer<C_IKESessionEvent> rpEvent = new C_XAuthCompleteEvent(live.rpNetworkInterface, nullptr, live.rpPhase1Session);
  EXPECT_EQ(rpEvent->NetworkInterfaceUID(), 0x0A000001u);
  EXPECT_EQ(rpEvent->PeerUID(), 0u);
  EXPECT_EQ(rpEvent->Phase1SessionUID(), 0x0C000003u);
}

TEST(IKEEventBuilderTest, AttributeListEventCopiesTheExchangeAndSharesTheAttributes) {
  StatusCode status = MSUCCESS;
  mTList<C_ModeConfigAttribute> attributes;
  TRefPointer<C_ModeConfigAttribute> rpType = new C_ModeConfigBasicAttribute(16520, 0);  // XAUTH-TYPE generic
  const uint8_t prompt[] = {'P', 'I', 'N', '?'};
  TRefPointer<C_ModeConfigAttribute> rpMessage =
      new C_ModeConfigVariableAttribute(status, 16526, ConstByteArray(prompt, sizeof(prompt)));
  TRefPointer<C_ModeConfigAttribute> rpName = new C_ModeConfigVariableAttribute(status, 16521, ConstByteArray());
  ASSERT_EQ(status, MSUCCESS);
  for (const auto& rp : {rpType, rpMessage, rpName}) ASSERT_EQ(attributes.Append(rp), MSUCCESS);

  uint8_t cookie[8];
  std::memcpy(cookie, kInitiatorCookie, 8);
  status = MSUCCESS;
  TRefPointer<C_AttributeListEvent> rpEvent = new C_AttributeListEvent(
      status, IPAddress(192, 168, 0, 2), IPAddress(192, 0, 2, 1), 4500, ConstByteArray(cookie, 8),
      ConstByteArray(kResponderCookie, 8), ConstByteArray(kMessageId, 4), 0x1234, attributes, true, true);
  ASSERT_EQ(status, MSUCCESS);
  cookie[0] = 0xFF;  // the event holds its own copy

  EXPECT_EQ(rpEvent->GetType(), static_cast<std::uint32_t>(IKE_EVENT_XAUTH_ATTRIBUTE_LIST));
  EXPECT_EQ(rpEvent->InitiatorCookie(), ConstByteArray(kInitiatorCookie, 8));
  EXPECT_EQ(rpMessage->RefCount(), 3);  // ours, the caller's list's and the event's
  std::vector<C_ModeConfigAttribute*> held;
  for (auto it = rpEvent->Attributes().Begin(); it; ++it) held.push_back(it->Get());
  EXPECT_EQ(held, (std::vector<C_ModeConfigAttribute*>{rpType.Get(), rpMessage.Get(), rpName.Get()}));

  TRefPointer<C_IKEEvent> rpRead = ReadBack(*rpEvent);
  ASSERT_TRUE(rpRead);
  auto* read = dynamic_cast<C_AttributeListEvent*>(rpRead.Get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->SequenceNumber(), rpEvent->SequenceNumber());
  EXPECT_EQ(read->TimeStamp(), rpEvent->TimeStamp());
  EXPECT_EQ(read->LocalAddress(), IPAddress(192, 168, 0, 2));
  EXPECT_EQ(read->PeerAddress(), IPAddress(192, 0, 2, 1));
  EXPECT_EQ(read->PeerPort(), 4500);
  EXPECT_EQ(read->InitiatorCookie(), ConstByteArray(kInitiatorCookie, 8));
  EXPECT_EQ(read->ResponderCookie(), ConstByteArray(kResponderCookie, 8));
  EXPECT_EQ(read->MessageId(), ConstByteArray(kMessageId, 4));
  EXPECT_EQ(read->Identifier(), 0x1234);
  EXPECT_TRUE(read->IsRepeatedRequest());
  EXPECT_TRUE(read->IsXAuthRequest());
  std::vector<std::uint16_t> types;
  for (auto it = read->Attributes().Begin(); it; ++it) types.push_back((*it)->AttributeType());
  EXPECT_EQ(types, (std::vector<std::uint16_t>{16520, 16526, 16521}));
}

TEST(IKEEventBuilderTest, AttributeListEventWithAFailedStatusTakesNoAttributes) {
  mTList<C_ModeConfigAttribute> attributes;
  ASSERT_EQ(attributes.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigBasicAttribute(1, 2))), MSUCCESS);
  StatusCode status = MERR_MALFORMED;
  TRefPointer<C_AttributeListEvent> rpEvent = new C_AttributeListEvent(
      status, IPAddress(), IPAddress(), 500, ConstByteArray(kInitiatorCookie, 8), ConstByteArray(kResponderCookie, 8),
      ConstByteArray(kMessageId, 4), 1, attributes, false, false);
  EXPECT_EQ(status, MERR_MALFORMED);
  EXPECT_TRUE(rpEvent->Attributes().IsEmpty());
}

}  // namespace
