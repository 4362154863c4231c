// The manager object and its network interfaces against the real packet engine, glue, store and
// negotiation engine: the endpoint chosen for an interface (with the counters as observables),
// pass-through where there is none, the limits read from the store, peer admission, the rule and
// action for contacting a peer, IKE started on the endpoint's ports, and the policy rescan.
#include <cstring>

#include "kvtp/device/stream_interface.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/socket/msocket.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/manager/managerq2networkinterface.h"
#include "q2ike/manager/managerq2peer.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/manager/managerq2phase1session.h"
#include "q2ike/util/enumerationnames.h"
#include "managed_interface.h"

namespace {

using namespace managertest;
using namespace policyfixture;

// Stores the bytes exactly as given, so that a case can also supply a value of the wrong length,
// such as {0, 64}, where the readers want four bytes.
Object RawOtherInfo(const char* name, std::initializer_list<std::uint8_t> bytes) {
  StatusCode s = 0;
  std::vector<std::uint8_t> v(bytes);
  return Made(s, new C_OtherInfo(s, TStringRef(name), ConstByteArray(v.data(), static_cast<std::uint32_t>(v.size())), 0));
}

TEST_F(ManagerObjectTest, StartsIKEOnTheEndpointAndWritesItsSPD) {
  Create();
  TRefPointer<C_NetworkInterface> engineInterface = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(engineInterface) << "IKE started on the managed interface";
  IPAddress address;
  engineInterface->GetAddress(address);
  EXPECT_EQ(address, IPAddress(127, 0, 0, 2));
  // The list is compared whole: the two entries of the policy's rules in order, and no context 0,
  // so the match-everything bypass entry is gone from this direction.
  EXPECT_EQ(Contexts(q2::kSPDOutbound), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(Counter(15), 1u) << "no mac_ endpoint, so default was looked up";
  // The device reports no NT platform: the endpoint's own ports, no port mapper, no fix-up.
  EXPECT_FALSE(manager_->UDPPortMapper());
  EXPECT_FALSE(manager_->NT4DialupFixup());

  // An audit record of the context is logged with its ID's name and time text.
  q2::AuditRecord record{};
  // One day, one hour, one minute, one second and one millisecond, in milliseconds. Each part is
  // 1, so a part that is mixed up or dropped shows in the logged text 1:01:01:01.0001.
  record.time = 86400000ull + 3600000ull + 60000ull + 1000ull + 1ull;
  record.id = 4;
  record.spi = 0x1234;
  // Six bytes: the five letters and the terminating zero.
  std::memcpy(record.msg, "hello", 6);
  local_->AuditRecordReceived(record);
  EXPECT_EQ(Counter(10), 1u);
  EXPECT_NE(ServiceLog().find("Audit Time=1:01:01:01.0001 ID=Unknown ID Type(4) SrcIP=0.0.0.0 DstIP=0.0.0.0 "
                              "SPI=00001234 SeqNum=00000000 Data=00000000 Msg=hello"),
            std::string::npos);

  // Stopping leaves the two bypass entries and removes the engine interface.
  ASSERT_EQ(local_->StopIKELocked(), 0);
  EXPECT_FALSE(local_->GetEngineNetworkInterface());
  ExpectPassthroughOnly();
}

// Goes down the order of preference with one store: the endpoint named after the hardware address,
// then "default", then none. FindEndpoint is called directly with made-up addresses, and the
// counters tell which way it went.
TEST_F(ManagerObjectTest, EndpointChoiceByHardwareAddress) {
  const std::uint8_t lan[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::uint8_t virtualAdapter[6] = {0x00, 0x02, 0x00, 0x00, 0x00, 0x05};
  // The name is "mac_" and the twelve hex digits of lan, without separators.
  policy_.Put(EphemeralEndpoint("mac_001122334455", {kGroup}));
  Create();
  TRefPointer<C_IPProtocolEndpoint> found;

  // Create has already chosen an endpoint for the real interface and may have counted that, so
  // only the difference from here on says anything.
  const std::uint32_t before15 = Counter(15);
  ASSERT_EQ(Find(found, lan), 0);
  ASSERT_TRUE(found);
  EXPECT_STREQ(found->ObjectName().CStr(), "mac_001122334455");
  EXPECT_EQ(Counter(15), before15) << "the interface's own endpoint wins over default";

  // Erasing from the live store is enough to change the next answer, without a rescan: the lookup
  // goes to the store each time.
  ASSERT_EQ(store_->GetIPProtocolEndpointContainer().Erase(TStringRef("mac_001122334455")), 0);
  ASSERT_EQ(Find(found, lan), 0);
  ASSERT_TRUE(found);
  EXPECT_STREQ(found->ObjectName().CStr(), "default");
  EXPECT_EQ(Counter(15), before15 + 1);

  // The engine's virtual adapter: never managed, nothing written.
  InsertBypassMarker();
  // found still holds "default" from the lookup before, so the check after this one also shows
  // that a refused lookup clears its output.
  EXPECT_EQ(Find(found, virtualAdapter), MERR_NOT_FOUND);
  EXPECT_FALSE(found);
  EXPECT_EQ(Counter(18), 0u) << "no pass-through";
  // A flush would have taken the marker away. It was inserted with no successor, so it stands
  // last.
  EXPECT_EQ(Contexts(q2::kSPDOutbound).back(), 555u) << "the SPD is untouched";

  // No endpoint at all: flush and pass-through, status 0.
  ASSERT_EQ(store_->GetIPProtocolEndpointContainer().Erase(TStringRef("default")), 0);
  ASSERT_EQ(Find(found, lan), 0);
  // Status 0 with an empty pointer means pass-through, so a caller has to look at the pointer as
  // well as the status.
  EXPECT_FALSE(found);
  EXPECT_EQ(Counter(17), 1u);
  EXPECT_EQ(Counter(18), 1u);
  // The marker with context 555 is gone too: the flush clears entries that the manager did not
  // write.
  ExpectPassthroughOnly();
  EXPECT_NE(ServiceLog().find("MgrNetInt: Endpoint for MAC=00:11:22:33:44:55 not found in Policy Store"),
            std::string::npos);
}

// The endpoint is found but names a group the store does not have. The interface stays managed,
// since the fixture's Create asserts a count of 1. Only IKE stays off, and traffic passes by the
// two bypass entries.
TEST_F(ManagerObjectTest, AnEndpointThatFailsValidationGivesPassthroughAndNoIKE) {
  policy_.Put(EphemeralEndpoint(kEndpoint, {"missing-group"}));
  Create();
  EXPECT_FALSE(local_->GetEngineNetworkInterface());
  EXPECT_EQ(Counter(20), 1u);
  EXPECT_EQ(Counter(18), 1u);
  ExpectPassthroughOnly();
  EXPECT_NE(ServiceLog().find("MgrNetInt: Endpoint validation failed w/ result INVALID_NAMED_OBJECT"),
            std::string::npos);
}

TEST_F(ManagerObjectTest, LimitsFromFourByteBigEndianOtherInfo) {
  // One stored value and the limit it should give. The limits live outside the manager object, so
  // a value read in one case stays until ReadLimits writes it again.
  struct Case {
    const char* name;
    std::initializer_list<std::uint8_t> bytes;
    std::uint32_t* limit;
    std::uint32_t expected;
  };
  // {0, 0, 1, 2} is 1 * 256 + 2 = 258. The two-byte value follows it on purpose: MaxPeers is 258
  // by then, so the expected 0 shows that a wrong size resets the limit and does not just leave
  // it. The last row sets the top bit, which has to survive as an unsigned number.
  const Case cases[] = {
      {"Caldrix/Pellamor/ManagerQ2/MaxPeers", {0, 0, 1, 2}, &MaxPeers, 258},
      {"Caldrix/Pellamor/ManagerQ2/MaxPeers", {0, 64}, &MaxPeers, 0},
      {"Caldrix/Pellamor/ManagerQ2/MaxPhase1Sessions", {0, 0, 0, 4}, &MaxPhase1Sessions, 4},
      {"Caldrix/Pellamor/ManagerQ2/MaxPhase2Sessions", {0x80, 0, 0, 0}, &MaxPhase2Sessions, 0x80000000u},
  };
  Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(StoreNamedObject(*store_, RawOtherInfo(c.name, c.bytes)), 0);
    ASSERT_EQ(manager_->ReadLimits(), 0);
    EXPECT_EQ(*c.limit, c.expected);
  }
  EXPECT_NE(ServiceLog().find("Caldrix/Pellamor/ManagerQ2/MaxPeers found in Policy Store but size is incorrect"),
            std::string::npos);
  // Absent: no limit.
  ASSERT_EQ(store_->GetOtherInfoContainer().Clear(), 0);
  ASSERT_EQ(manager_->ReadLimits(), 0);
  // The value 0 stands for no limit. The cases left 4 and 0x80000000 in the two session limits, so
  // the zeros there come from this read.
  EXPECT_EQ(MaxPeers, 0u);
  EXPECT_EQ(MaxPhase1Sessions, 0u);
  EXPECT_EQ(MaxPhase2Sessions, 0u);
}

// Asks the manager's approval object the questions the engine asks before it creates a peer. A
// reject rule and a full peer list refuse with different statuses and counters. A peer that
// matches no rule is let in.
TEST_F(ManagerObjectTest, PeerAdmissionByLimitAndRule) {
  policy_.Put(OtherInfo("Caldrix/Pellamor/ManagerQ2/MaxPeers", 1));
  // Peers from 192.0.2.66 meet an IKE rule whose first action rejects them.
  policy_.Put(Group(kGroup, {"reject-rule", kIKERule}, {kTunnelRule, kBypassRule}));
  // This rule stands before the fixture's IKE rule in the group above, so it is the first to be
  // tried for 192.0.2.66.
  policy_.Put(IKERule("reject-rule", {"rejected-condition"}, {"reject"}));
  policy_.Put(Condition("rejected-condition", {"rejected-address"}));
  policy_.Put(Address("rejected-address", IPAddress(192, 0, 2, 66), true));
  policy_.Put(Reject("reject"));
  Create();
  TRefPointer<C_NetworkInterface> engineInterface = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(engineInterface);
  C_ManagerInterface* approval = engineInterface->GetManager();
  ASSERT_NE(approval, nullptr);

  TAutoPointer<C_ManagerPeer> apPeer;
  // A refusal gives no peer object, and counter 1 sets this reason apart from the limit, which
  // counter 0 counts.
  EXPECT_EQ(approval->AllowCreationOfNewPeer(IPAddress(192, 0, 2, 66), 500, apPeer), MERR_NOT_FOUND);
  EXPECT_FALSE(apPeer);
  EXPECT_EQ(Counter(1), 1u);
  ASSERT_EQ(approval->AllowCreationOfNewPeer(IPAddress(192, 0, 2, 1), 500, apPeer), 0);
  ASSERT_TRUE(apPeer) << "a peer whose rule is not a reject is admitted";
  // Having no rule is not held against a peer at this point. That is found out later, when
  // ValidatePeerIdentity looks for a rule by the peer's identity and counts at 31.
  EXPECT_EQ(approval->AllowCreationOfNewPeer(IPAddress(198, 51, 100, 9), 500, apPeer), 0)
      << "a peer no rule matches is admitted too";

  // One peer on the engine interface reaches MaxPeers 1.
  ASSERT_EQ(engineInterface->NegotiatePhase1SA(IPAddress(127, 0, 0, 9), 500, ISAKMP_EXCHANGE_MAIN), 0);
  // With MaxPeers at 1, the first peer gets in because the count was still 0. Now the count equals
  // the limit, and the next request is refused.
  ASSERT_EQ(engineInterface->GetPeerCount(), 1u);
  const std::uint32_t before = Counter(0);
  // The same address was admitted above, so only the limit can be the reason for this refusal.
  EXPECT_EQ(approval->AllowCreationOfNewPeer(IPAddress(192, 0, 2, 1), 500, apPeer), MERR_TOO_LARGE);
  EXPECT_EQ(Counter(0), before + 1);
}

// The manager is about to contact a peer itself: it needs a rule for the address, and the rule
// must allow it to start. The three calls below cover a usable rule, one that may only respond,
// and no rule at all.
TEST_F(ManagerObjectTest, PeerIKEInfoForContactingAPeer) {
  policy_.Put(Group(kGroup, {"responder-rule", kIKERule}, {kTunnelRule, kBypassRule}));
  {
    // Built by hand for the argument after the name: 1 keeps the manager from starting a
    // negotiation under this rule. In the phase-1 tests below, 0 limits a rule to the initiator
    // and 2 allows both sides.
    StatusCode s = 0;
    MStringList c, a;
    AddNames(c, {"responder-condition"});
    AddNames(a, {kIKEAction});
    policy_.Put(Made(s, new C_IKESARule(s, TStringRef("responder-rule"), 1, c, a, TStringRef(kIdentityContext), 0)));
  }
  policy_.Put(Condition("responder-condition", {"responder-address"}));
  policy_.Put(Address("responder-address", IPAddress(198, 51, 100, 1), true));
  Create();

  TRefPointer<C_IKEInfo> info;
  ASSERT_EQ(local_->GetPeerIKEInfo(info, kGateway, 500, nullptr), 0);
  EXPECT_STREQ(info->m_rpRule->ObjectName().CStr(), kIKERule);
  EXPECT_STREQ(info->m_rpPolicyGroup->ObjectName().CStr(), kGroup);
  EXPECT_EQ(info->m_rpAction->SAActionType(), static_cast<std::uint32_t>(SA_ACTION_IKE_V5));

  // info still holds the answer for kGateway here, so the refusals are judged by status and
  // counter alone.
  EXPECT_EQ(local_->GetPeerIKEInfo(info, IPAddress(198, 51, 100, 1), 500, nullptr), MERR_FAILED);
  EXPECT_EQ(Counter(12), 1u) << "Responder-Only";
  EXPECT_LT(local_->GetPeerIKEInfo(info, IPAddress(203, 0, 113, 1), 500, nullptr), 0);
  EXPECT_EQ(Counter(11), 1u) << "no rule";
}

TEST_F(ManagerObjectTest, KeepAliveIntervalFromTheStoreSaturates) {
  struct Case {
    std::initializer_list<std::uint8_t> bytes;
    std::uint32_t ms;
  };
  // Fifteen seconds become 15000 ms. Two bytes are the wrong size and give the same 20000 as an
  // absent value, while a stored 0 stays 0 and is not replaced by that default. 0x00418938 is
  // 4294968 seconds, and a thousand times that no longer fits 32 bits, so the largest value is
  // given.
  const Case cases[] = {{{0, 0, 0, 0x0F}, 15000}, {{0, 0x0F}, 20000}, {{0, 0, 0, 0}, 0},
                        {{0x00, 0x41, 0x89, 0x38}, 0xFFFFFFFFu}};
  Create();
  StatusCode status = 0;
  // The peer object is made directly, with no engine peer behind it. It reads the store on each
  // call, so one object serves all the cases.
  C_ManagerQ2Peer peer(status, local_.Get(), kGateway, 500);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(peer.GetNATTraversalKeepAliveTime(), 20000u) << "absent";
  for (const Case& c : cases) {
    ASSERT_EQ(StoreNamedObject(*store_, RawOtherInfo(kKeepAliveInfoName, c.bytes)), 0);
    EXPECT_EQ(peer.GetNATTraversalKeepAliveTime(), c.ms);
  }
  // The two sides of the edge: 4294967 * 1000 = 4294967000 is still below 4294967295, while one
  // second more would pass it and wrap to a very short interval if it were not held at the
  // maximum.
  EXPECT_EQ(SecondsToMilliseconds32(4294967u), 4294967000u);
  EXPECT_EQ(SecondsToMilliseconds32(4294968u), 0xFFFFFFFFu);
  EXPECT_EQ(SecondsToMilliseconds32(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(ManagerObjectTest, RescanStopsEveryInterfaceAndBringsThemBack) {
  Create();
  // Keeping this reference lets the test ask the engine interface whether it is disabled after the
  // manager has let go of it.
  TRefPointer<C_NetworkInterface> first = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(first);
  // Stored after Create has read the limits, so the 4 seen below can only come from the rescan.
  ASSERT_EQ(StoreNamedObject(*store_, OtherInfo("Caldrix/Pellamor/ManagerQ2/MaxPhase1Sessions", 4)), 0);
  ASSERT_EQ(manager_->RescanPolicy(), 0);
  bool disabled = false;
  EXPECT_EQ(first->IsDisabled(disabled), 0);
  EXPECT_TRUE(disabled) << "the old engine interface is gone";
  ASSERT_EQ(manager_->GetInterfaceCount(), 1u);
  TRefPointer<C_ManagerQ2LocalNetworkInterface> again = manager_->GetInterface(0);
  // local_ still holds the old object, so its memory cannot have been reused and different
  // pointers do mean different objects.
  EXPECT_NE(again.Get(), local_.Get());
  EXPECT_TRUE(again->GetEngineNetworkInterface());
  EXPECT_EQ(MaxPhase1Sessions, 4u) << "limits read again";
  EXPECT_EQ(Contexts(q2::kSPDOutbound), (std::vector<std::uint32_t>{1, 2})) << "a fresh SPD, the old entries gone";
}

// The glue reported the interface's engine context gone: a rescan drops it for good.
TEST_F(ManagerObjectTest, RescanDropsAnInterfaceWhoseEngineContextIsGone) {
  Create();
  TRefPointer<C_NetworkInterface> engineInterface = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(engineInterface);
  // Called by hand in place of the glue. The test then expects the next rescan to take the
  // interface off the list and stop IKE on it.
  local_->NetworkInterfaceRemoved();
  ASSERT_EQ(manager_->RescanPolicy(), 0);
  EXPECT_EQ(manager_->GetInterfaceCount(), 0u);
  bool disabled = false;
  engineInterface->IsDisabled(disabled);
  EXPECT_TRUE(disabled) << "IKE stopped on it";
  EXPECT_FALSE(local_->GetEngineNetworkInterface());
  // A second rescan shows that the interface was not just left out once.
  ASSERT_EQ(manager_->RescanPolicy(), 0);
  EXPECT_EQ(manager_->GetInterfaceCount(), 0u) << "and it does not come back";
}

// ---- the answers to the engine's events ----

Object LoopTunnel(const char* name, const IPAddress& gateway, std::uint32_t granularity) {
  StatusCode s = 0;
  MStringList p;
  AddNames(p, {kESPProposal});
  return Made(s, new C_IPSecTunnelNegotiationAction(s, TStringRef(name), false, false, 300, 1000, 80, 0, 600, 3, 3000,
                                                    p, true, true, 2, granularity, 0, 16, false, false, 0, gateway, 0,
                                                    0));
}

// Builds the packet engine's request for an SA. The data holds the destination at 0, the source at
// 4, the protocol at 8, the source port at 12, the destination port at 14 and the SPD entry's
// handle at 16. The ports are written high byte first (0x0401 is 1025), while the handle is copied
// in the host's own order.
q2::EngineEvent Acquire(const IPAddress& destination, std::uint32_t handle) {
  q2::EngineEvent e{};
  e.type = 6;
  std::memcpy(e.data, destination.Data(), 4);
  const std::uint8_t source[4] = {127, 0, 0, 2};
  std::memcpy(e.data + 4, source, 4);
  e.data[8] = 6;
  e.data[12] = 0x04;  // 1025
  e.data[13] = 0x01;
  e.data[14] = 0;  // 80
  e.data[15] = 80;
  std::memcpy(e.data + 16, &handle, 4);
  return e;
}

// Sends the manager the events that the packet engine would raise, then looks at the engine
// interface's peers and at the counters. It changes the policy before Create, because the store is
// filled only there.
class ManagerEventTest : public ManagerObjectTest {
 protected:
  void SetUp() override {
    ManagerObjectTest::SetUp();
    if (HasFatalFailure()) return;
    // The IKE rule meets every loopback peer, so no negotiation leaves the host.
    policy_.Put(Condition(kGatewayCondition, {"loopback-peers"}));
    policy_.Put(Subnet("loopback-peers", IPAddress(127, 0, 0, 0), IPAddress(255, 0, 0, 0), true));
  }
  // The handle of the first outbound entry, which Acquire has to name for the manager to find the
  // entry. It gives 0 after a recorded failure: a function that returns a value cannot use ASSERT.
  std::uint32_t OutboundHandle() {
    TRefPointer<C_Q2IPSecSPDEntry> rpEngine;
    EXPECT_EQ(spd_->Enumerate(rpEngine, q2::kSPDOutbound, nullptr), 0);
    return rpEngine ? rpEngine->GetInfo()->handle : 0;
  }
  // The peers of the engine interface as "address:port reason".
  std::vector<std::string> Peers() {
    std::vector<std::string> out;
    TRefPointer<C_NetworkInterface> engineInterface = local_->GetEngineNetworkInterface();
    if (!engineInterface) return out;
    TRefPointer<C_Peer> rpPeer;
    // The same pointer is the place to start from and the place for the result: empty at first,
    // which asks for the first peer, then the peer just seen. A negative status ends the walk.
    while (engineInterface->GetNextPeer(rpPeer, rpPeer.Get()) >= 0) {
      const std::uint8_t* a = rpPeer->GetAddress().Data();
      std::string text = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                         std::to_string(a[3]);
      TRefPointer<C_Phase1SessionBase> rpSession;
      if (rpPeer->GetNextPhase1Session(rpSession, nullptr) >= 0)
        text += " " + std::string(rpSession->GetReasonText().CStr(), rpSession->GetReasonText().Length());
      out.push_back(text);
    }
    return out;
  }
};

TEST_F(ManagerEventTest, SAAcquireNegotiatesWithThePeerGatewayOrTheDestination) {
  struct Case {
    IPAddress gateway;
    IPAddress destination;
    const char* peer;
  };
  const Case cases[] = {{IPAddress(127, 0, 0, 7), IPAddress(127, 0, 0, 9), "127.0.0.7"},
                        {IPAddress(0, 0, 0, 0), IPAddress(127, 0, 0, 8), "127.0.0.8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    policy_.Put(LoopTunnel(kTunnelAction, c.gateway, 1));
    Create();
    const std::uint32_t handle = OutboundHandle();
    local_->SABundleNeeded(Acquire(c.destination, handle));
    // Counter 2 counts a request on a running interface, and counter 4 moves only once the handle
    // has led to an entry. The next test separates the two.
    EXPECT_EQ(Counter(2), 1u);
    EXPECT_EQ(Counter(4), 1u);
    std::vector<std::string> peers = Peers();
    ASSERT_EQ(peers.size(), 1u);
    // A peer without a session has no space in its text. find then gives npos, and substr takes
    // the whole address.
    EXPECT_EQ(peers[0].substr(0, peers[0].find(' ')), c.peer);
    EXPECT_EQ(Counter(23), 1u) << "the peer asked the manager for the phase-1 session";
    // The next case needs a manager made from its own tunnel action and counters that start again
    // from 0, so the manager and the store go. Create makes new ones.
    local_.Reset();
    manager_.Reset();
    store_.Reset();
    queue_.Reset();
  }
}

TEST_F(ManagerEventTest, SAAcquireOnAnUnknownEntryOrAStoppedInterfaceNegotiatesNothing) {
  Create();
  // No entry has this handle, so the request is counted at 2 but goes no further.
  local_->SABundleNeeded(Acquire(IPAddress(127, 0, 0, 9), 0x7777));
  EXPECT_EQ(Counter(2), 1u);
  EXPECT_EQ(Counter(4), 0u);
  ASSERT_EQ(local_->StopIKELocked(), 0);
  local_->SABundleNeeded(Acquire(IPAddress(127, 0, 0, 9), 0x7777));
  // Still 1: on a stopped interface the request is turned away before it is counted, and only the
  // log line tells of it.
  EXPECT_EQ(Counter(2), 1u);
  EXPECT_NE(ServiceLog().find("MgrNetInt: SABundle requested on stopped interface"), std::string::npos);
}

// The granularity decides how much of the packet replaces the SPD entry's own selector: 1 takes
// nothing, 2 the addresses, 3 the protocol as well, 4 the ports too. No manager is needed, since
// the function works on the selector and the event's data alone.
TEST(NarrowSelectorTest, GranularityNarrowsTheEntrysSelector) {
  C_FiveTupleSelector entry;
  entry.Source.SelectorType = SELECTOR_ADDRESS_SUBNET;
  entry.Source.FirstAddress = IPAddress(192, 168, 0, 0);
  entry.Destination.SelectorType = SELECTOR_ADDRESS_SUBNET;
  entry.Destination.FirstAddress = IPAddress(10, 1, 0, 0);
  // A port that no packet here carries: where 7 is still there afterwards, the entry's own port
  // was kept.
  entry.Source.Port = 7;
  const q2::EngineEvent tcp = Acquire(IPAddress(10, 1, 2, 3), 0);
  q2::EngineEvent icmp = tcp;
  // Only the protocol changes. The bytes of ports 1025 and 80 are still in the event, so the case
  // shows that they are not taken as ports for ICMP.
  icmp.data[8] = 1;
  struct Case {
    std::uint32_t granularity;
    const q2::EngineEvent* event;
    std::uint32_t type;
    std::uint8_t protocol;
    std::uint16_t sourcePort;
    std::uint16_t destinationPort;
  };
  const Case cases[] = {{1, &tcp, SELECTOR_ADDRESS_SUBNET, 0, 7, 0},  {2, &tcp, SELECTOR_ADDRESS_SINGLE, 0, 7, 0},
                        {3, &tcp, SELECTOR_ADDRESS_SINGLE, 6, 7, 0},  {4, &tcp, SELECTOR_ADDRESS_SINGLE, 6, 1025, 80},
                        {4, &icmp, SELECTOR_ADDRESS_SINGLE, 1, 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granularity);
    // NarrowSelector changes its argument in place, so each case starts from a new copy of the
    // entry.
    C_FiveTupleSelector s = entry;
    NarrowSelector(s, c.granularity, c.event->data);
    EXPECT_EQ(s.Source.SelectorType, c.type);
    EXPECT_EQ(s.Destination.SelectorType, c.type);
    if (c.type == SELECTOR_ADDRESS_SINGLE) {
      EXPECT_EQ(s.Source.FirstAddress, IPAddress(127, 0, 0, 2));
      EXPECT_EQ(s.Destination.FirstAddress, IPAddress(10, 1, 2, 3));
    }
    EXPECT_EQ(s.Protocol, c.protocol);
    EXPECT_EQ(s.Source.Port, c.sourcePort);
    EXPECT_EQ(s.Destination.Port, c.destinationPort);
  }
}

TEST(NegotiationRequestTest, NamesSelectorAndAuditTexts) {
  StatusCode s = 0;
  TRefPointer<C_ManagerQ2NegotiationRequest> request = new C_ManagerQ2NegotiationRequest();
  request->m_rpIKEInfo = new C_IKEInfo();
  // The object that Group returns lives to the end of the statement, by which time the request
  // holds a reference of its own. The cast is unchecked and relies on Group making a policy group.
  request->m_rpIKEInfo->m_rpPolicyGroup = static_cast<C_IPSecPolicyGroup*>(Group("g", {}, {}).Get());
  request->m_rpIKEInfo->m_rpRule = static_cast<C_SARule*>(IKERule("r", {}, {}).Get());
  request->m_rpIPInfo = new C_IPInfo();
  request->m_rpIPInfo->m_uid = 0x2a;
  request->m_rpIPInfo->m_selector.Protocol = 17;
  // Starting with text in it shows that the name is replaced and not added to.
  TDynamicString name(s, TStringRef("stale"));
  ASSERT_EQ(request->GetPhase1ReasonText(name), 0);
  EXPECT_STREQ(name.CStr(), "g:r");
  TDynamicString id;
  ASSERT_EQ(request->GetPhase2ReasonText(id), 0);
  // The phase-2 text is the entry's m_uid in hexadecimal, so 42 reads as 0x2a.
  EXPECT_STREQ(id.CStr(), "0x2a");
  C_FiveTupleSelector selector;
  ASSERT_EQ(request->GetSelector(selector), 0);
  EXPECT_EQ(selector.Protocol, 17);

  char time[40];
  AuditTimeText(86400000ull + 3600000ull + 60000ull + 1000ull + 1ull, time);
  EXPECT_STREQ(time, "1:01:01:01.0001");
  // 16 has a name and its neighbour 17 does not, so both sides of that edge are tried, along with
  // the unnamed 4.
  EXPECT_STREQ(AuditIDName(4), "Unknown ID Type");
  EXPECT_STREQ(AuditIDName(17), "Unknown ID Type");
  EXPECT_STREQ(AuditIDName(16), "SPD Discard");
}

TEST_F(ManagerEventTest, AnAddressChangeRestartsIKEOnTheNewAddress) {
  Create();
  TRefPointer<C_NetworkInterface> before = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(before);
  // The event's data is all zeros, yet no change is expected. The handler therefore has to compare
  // the interface's current address and not one carried in the event.
  q2::EngineEvent e{};
  e.type = 4;
  local_->IPAddressChanged(e);
  EXPECT_EQ(Counter(9), 0u) << "the same address changes nothing";
  EXPECT_EQ(local_->GetEngineNetworkInterface().Get(), before.Get());

  adapter_.address = Dotted("127.0.0.3");
  iphlpapi::fake::SetAdapters({adapter_});
  address_watch_pass();
  // The engine is called without the interface's lock: the new address comes first, IKE on it
  // after that.
  ASSERT_TRUE(q2test::Eventually([this, &before] {
    // IKE is not running for a moment between the old and the new engine interface, so an empty
    // pointer means wait. Holding before keeps its memory from being reused, which makes the
    // pointer comparison reliable.
    TRefPointer<C_NetworkInterface> now = local_->GetEngineNetworkInterface();
    return local_->GetAddress() == IPAddress(127, 0, 0, 3) && now && now.Get() != before.Get();
  }));
  // Exactly one: the call above with the unchanged address added nothing, and the move is counted
  // once.
  EXPECT_EQ(Counter(9), 1u);
  TRefPointer<C_NetworkInterface> after = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(after);
  IPAddress address;
  after->GetAddress(address);
  EXPECT_EQ(address, IPAddress(127, 0, 0, 3));
}

// ---- phase-1 sessions ----

TRefPointer<C_Identity> PeerAt(const IPAddress& address) {
  // The identity a peer at this address would present, with port 500. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  TRefPointer<C_Identity> id;
  EXPECT_EQ(MakePeerIdentity(id, address, 500), 0);
  return id;
}

// An IKE rule with a chosen limit on who may start: 0 for the initiator only, 1 for the responder
// only, 2 for either side.
Object LimitedIKERule(const char* name, std::uint32_t limit, Names conditions, Names actions) {
  StatusCode s = 0;
  MStringList c, a;
  AddNames(c, conditions);
  AddNames(a, actions);
  return Made(s, new C_IKESARule(s, TStringRef(name), limit, c, a, TStringRef(kIdentityContext), 0));
}

// Works on the manager's half of a phase-1 session, made directly on the managed interface without
// an engine session, so that each answer can be asked for on its own.
class Phase1SessionTest : public ManagerObjectTest {
 protected:
  // Without info the session knows no rule yet, as for a responder before the peer's identity
  // arrives. With info it starts from the rule chosen for contacting the peer. The caller owns it
  // and has to let it go before the manager, through which it counts.
  std::unique_ptr<C_ManagerQ2Phase1Session> Session(C_IKEInfo* info = nullptr) {
    StatusCode status = 0;
    auto session = std::make_unique<C_ManagerQ2Phase1Session>(status, local_.Get(), info);
    EXPECT_EQ(status, 0);
    return session;
  }
};

// A responder learns its rule only from the peer's identity. The three refusals return the same
// status, so the counter and the log line are what tell their reasons apart.
TEST_F(Phase1SessionTest, TheResponderFindsItsRuleByThePeerIdentity) {
  policy_.Put(Group(kGroup, {"initiator-only", "rejecting", kIKERule}, {kTunnelRule, kBypassRule}));
  // The limit 0 means this side may only start such negotiations, so a peer that begins one is
  // refused even though the rule matches it.
  policy_.Put(LimitedIKERule("initiator-only", 0, {"c-initiator-only"}, {kIKEAction}));
  policy_.Put(Condition("c-initiator-only", {"a-initiator-only"}));
  policy_.Put(Address("a-initiator-only", IPAddress(198, 51, 100, 1), true));
  // The limit is 2, so the rule passes the check on who may start, and the refusal comes from its
  // reject action.
  policy_.Put(LimitedIKERule("rejecting", 2, {"c-rejecting"}, {"reject"}));
  policy_.Put(Condition("c-rejecting", {"a-rejecting"}));
  policy_.Put(Address("a-rejecting", IPAddress(198, 51, 100, 2), true));
  policy_.Put(Reject("reject"));
  Create();
  struct Case {
    IPAddress peer;
    StatusCode status;
    std::uint32_t counter;
    const char* log;
  };
  const Case cases[] = {
      {kGateway, 0, 34, nullptr},
      {IPAddress(198, 51, 100, 1), MERR_NOT_FOUND, 32, "Limits negotiation to initiator"},
      {IPAddress(198, 51, 100, 2), MERR_NOT_FOUND, 33, "IKE Rule Rejects ID="},
      {IPAddress(203, 0, 113, 5), MERR_NOT_FOUND, 31, "Can not find rule for ID="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    // A new session for each row, so that a rule found for one peer cannot influence the next.
    auto session = Session();
    const std::uint32_t before = Counter(c.counter);
    EXPECT_EQ(session->ValidatePeerIdentity(PeerAt(c.peer).Get()), c.status);
    EXPECT_EQ(Counter(c.counter), before + 1);
    if (c.log != nullptr) {
      EXPECT_NE(ServiceLog().find(c.log), std::string::npos);
    }
  }
  auto session = Session();
  ASSERT_EQ(session->ValidatePeerIdentity(PeerAt(kGateway).Get()), 0);
  ASSERT_NE(session->GetRule(), nullptr);
  EXPECT_STREQ(session->GetRule()->ObjectName().CStr(), kIKERule);
  EXPECT_EQ(session->GetRetransmitCount(2), 3u) << "the action's Q2RetryCount for main mode";
  // With a rule found, the count of 3 and the 3000 ms come from its action. A session without a
  // rule answers 0 and 5000, as a later test shows.
  EXPECT_EQ(session->GetRetransmitInterval(), 3000u);
}

// An initiator has chosen its rule before it knows who answers. An identity that belongs to a
// different rule is refused, even though that rule is valid and has the same action.
TEST_F(Phase1SessionTest, AnInitiatorRefusesAnIdentityOfAnotherRule) {
  policy_.Put(Group(kGroup, {kIKERule, "branch-rule"}, {kTunnelRule, kBypassRule}));
  policy_.Put(LimitedIKERule("branch-rule", 2, {"c-branch"}, {kIKEAction}));
  policy_.Put(Condition("c-branch", {"a-branch"}));
  policy_.Put(Address("a-branch", IPAddress(198, 51, 100, 7), true));
  Create();
  TRefPointer<C_IKEInfo> info;
  ASSERT_EQ(local_->GetPeerIKEInfo(info, kGateway, 500, nullptr), 0);
  auto session = Session(info.Get());
  // Set by hand, as there is no engine session here to say which side began.
  session->SetInitiatorForTests(true);
  EXPECT_EQ(session->ValidatePeerIdentity(PeerAt(IPAddress(198, 51, 100, 7)).Get()), MERR_NOT_FOUND);
  EXPECT_EQ(Counter(35), 1u);
  // The refusal leaves the session as it was: the same session still accepts the identity that
  // fits its rule.
  EXPECT_EQ(session->ValidatePeerIdentity(PeerAt(kGateway).Get()), 0);
  EXPECT_EQ(Counter(36), 1u);
}

TEST_F(Phase1SessionTest, RetriesVersionTextAndPhase2AfterExpiry) {
  Create();
  auto session = Session();
  EXPECT_EQ(Counter(23), 1u);
  // The argument is the exchange type. Types 5 and 6 have fixed answers that need no rule, while
  // main mode (2) takes its count from the rule's action and gives 0 as long as there is none.
  EXPECT_EQ(session->GetRetransmitCount(5), 0u) << "informational";
  EXPECT_EQ(session->GetRetransmitCount(6), 7u) << "transaction";
  EXPECT_EQ(session->GetRetransmitCount(2), 0u) << "no action known";
  EXPECT_EQ(session->GetRetransmitInterval(), 5000u);
  EXPECT_EQ(session->NATTraversalModeMap(), 0u);

  DynamicByteArray text;
  ASSERT_EQ(session->GetClientVersionText(text), 0);
  ASSERT_EQ(text.Size(), 50u);
  const std::string expected = "Kestrova VPN, Release v2.3.0, Build 193";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.Data()), expected.size()), expected);
  // The text has 39 characters in a field of 50 bytes, so the last 11 have to be zero.
  for (std::uint32_t i = static_cast<std::uint32_t>(expected.size()); i < 50; ++i) EXPECT_EQ(text.Data()[i], 0) << i;

  // Once expired, the session takes no new phase-2 work. The refusal is one of state and has a
  // counter of its own, 27.
  ASSERT_EQ(session->SessionExpired(), 0);
  TAutoPointer<C_ManagerPhase2Session> apPhase2;
  EXPECT_EQ(session->AllowCreationOfNewPhase2Session(nullptr, apPhase2), MERR_WRONG_STATE);
  EXPECT_EQ(Counter(27), 1u);
  // Making the session counted at 23 and destroying it counts at 24. The manager therefore has to
  // be alive still when a session goes.
  session.reset();
  EXPECT_EQ(Counter(24), 1u);
}

TEST_F(Phase1SessionTest, OwnIdentityAndSharedSecret) {
  Create();
  {
    auto session = Session();
    TRefPointer<C_Identity> own;
    ASSERT_EQ(session->GetOwnIdentity(own), 0);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->IdentityType(), IDENTITY_FQDN) << "the endpoint's first IKE identity";
    DynamicByteArray secret;
    ASSERT_EQ(session->GetPreSharedKey(secret), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.Data()), secret.Size()), "correct horse battery staple");
    EXPECT_EQ(Counter(38), 1u);
  }
  // 127.0.0.1 stands for the interface's own address.
  {
    StatusCode s = 0;
    // Port 4500 is chosen to differ from the 500 used when there is no identity. Finding it below
    // shows that only the address is replaced, while the protocol and port stay as stored.
    TRefPointer<C_Identity> loop = new C_IdentityIPv4(s, IPAddress(127, 0, 0, 1), 17, 4500);
    MStringList credentials;
    AddNames(credentials, {kSecret});
    ASSERT_EQ(StoreNamedObject(*store_, Made(s, new C_IKEIdentity(s, TStringRef(kIdentity), loop,
                                                                   TStringRef(kIdentityContext), credentials, 0))),
              0);
    auto session = Session();
    TRefPointer<C_Identity> own;
    ASSERT_EQ(session->GetOwnIdentity(own), 0);
    ASSERT_EQ(own->IdentityType(), IDENTITY_IPV4_ADDR);
    // The cast is sound only because the ASSERT above has checked the identity's type.
    EXPECT_EQ(static_cast<C_IdentityIPv4&>(*own).Address(), IPAddress(127, 0, 0, 2));
    EXPECT_EQ(own->Protocol(), 17);
    EXPECT_EQ(own->Port(), 4500);
  }
  // No IKE identity at all: the interface's address with UDP and 500, and no secret.
  {
    StatusCode s = 0;
    MStringList groups, none;
    AddNames(groups, {kGroup});
    // Stored under the same name, the new endpoint takes the old one's place. Its identity list is
    // empty.
    ASSERT_EQ(StoreNamedObject(*store_, Made(s, new C_IPProtocolEndpoint(s, TStringRef(kEndpoint), 0, 0, 0, groups,
                                                                          none, 0))),
              0);
    auto session = Session();
    TRefPointer<C_Identity> own;
    ASSERT_EQ(session->GetOwnIdentity(own), 0);
    ASSERT_EQ(own->IdentityType(), IDENTITY_IPV4_ADDR);
    EXPECT_EQ(static_cast<C_IdentityIPv4&>(*own).Address(), IPAddress(127, 0, 0, 2));
    EXPECT_EQ(own->Protocol(), 17);
    EXPECT_EQ(own->Port(), 500);
    DynamicByteArray secret;
    // The secret is a credential of the IKE identity, so without an identity there is none to
    // find. Counter 37 counts the miss, and 38 above counted the success.
    EXPECT_EQ(session->GetPreSharedKey(secret), MERR_NOT_FOUND);
    EXPECT_EQ(Counter(37), 1u);
    EXPECT_NE(ServiceLog().find("Failed To Find Shared Secret Credential when looking for it"), std::string::npos);
  }
}

TEST_F(Phase1SessionTest, TheResponderChoosesInThePeersOrderOrAnswersNoProposalChosen) {
  Create();
  auto session = Session();
  // Has to come first: the proposals are those of the rule's action, and a responder has no rule
  // before this call.
  ASSERT_EQ(session->ValidatePeerIdentity(PeerAt(kGateway).Get()), 0);
  C_ProposalList ours;
  std::int32_t notify = 0;
  ASSERT_EQ(session->GetProposalList(notify, ours), 0);
  ASSERT_EQ(ours.Count(), 2u) << "AES/SHA-1, then 3DES/MD5";

  // The peer offers 3DES/MD5 first, then AES/SHA-1: its order decides.
  C_ProposalList peers;
  StatusCode status = 0;
  // Copies all but our first proposal, then the line after the loop adds that one at the end. With
  // two proposals this turns the order around.
  for (auto it = ours.Begin(); it; ++it) {
    if (it == ours.Begin()) continue;
    peers.Append(status, *it);
  }
  peers.Append(status, *ours.Begin());
  ASSERT_EQ(status, 0);
  C_SAParametersList chosen;
  ASSERT_EQ(session->ChooseProposal(peers, chosen, notify), 0);
  ASSERT_EQ(chosen.Count(), 1u);
  // The first of the peer's list was chosen, which is 3DES/MD5. Had our own order decided,
  // AES/SHA-1 would be here.
  EXPECT_EQ(0, std::memcmp(&chosen.Begin()->Description, &peers.Begin()->Begin()->Description, sizeof(SADescription)));

  // Nothing of ours: notify 14.
  C_SAParameters other = *ours.Begin()->Begin();
  // A copy of our first proposal with nothing but the hash changed, so a single attribute that
  // does not fit is enough for a refusal.
  SetISAKMPHashAlgorithm(other, 99);
  C_SAParametersList one;
  one.Append(status, other);
  C_ProposalList unfit;
  unfit.Append(status, one);
  // Cleared so that the 14, ISAKMP's "no proposal chosen", can only come from the next call.
  notify = 0;
  EXPECT_EQ(session->ChooseProposal(unfit, chosen, notify), MERR_NOT_FOUND);
  EXPECT_EQ(notify, 14);
}

}  // namespace

namespace {

// A WAN adapter (medium 0x444, as the packet engine describes a dial-up link) takes the endpoint
// "dialup", whatever its hardware address, and counts it (counter 16).
TEST_F(ManagerObjectTest, AWANAdapterTakesTheDialupEndpoint) {
  const UCHAR wanMac[6] = {0x00, 0x53, 0x00, 0x00, 0x00, 0x07};
  // The driver needs both the adapter and a context on it, each with the WAN medium, before the
  // packet engine has a second interface to report.
  FakeAdapter* wan = driver_.AddAdapter(KVIPSEC_MEDIUM_WAN, wanMac);
  ASSERT_EQ(driver_.CreateContext(wan, KVIPSEC_MEDIUM_WAN, u"ppp0"), 0u);
  iphlpapi::AdapterRecord ppp0;
  ppp0.name = "ppp0";
  ppp0.mac.assign(wanMac, wanMac + 6);
  ppp0.index = 4;
  ppp0.address = Dotted("127.0.0.6");
  ppp0.mask = Dotted("255.0.0.0");
  // The list is given whole, so eth0 has to be in it again for its interface to stay.
  iphlpapi::fake::SetAdapters({adapter_, ppp0});
  address_watch_pass();
  // The second interface arrives through the address watch, not at once. The manager must not be
  // made before it is there, as both are expected right after its creation.
  ASSERT_TRUE(q2test::Eventually([this] { return m_grpIPSecSystem->GetInterfaceCount() == 2; }))
      << m_grpIPSecSystem->GetInterfaceCount();
  policy_.Put(EphemeralEndpoint("dialup", {kGroup}));
  // Named after the WAN adapter's own hardware address. It would win under the usual order, so
  // finding "dialup" shows that the medium is looked at first.
  policy_.Put(EphemeralEndpoint("mac_005300000007", {kGroup}));
  // The store and the manager are made by hand because the fixture's Create insists on a single
  // interface.
  OpenStore();
  ASSERT_EQ(C_ManagerQ2::Create(manager_, m_grpIPSecSystem.Get(), engine_.Get(), store_.Get(), queue_.Get()), 0);
  ASSERT_EQ(manager_->GetInterfaceCount(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    TRefPointer<C_ManagerQ2LocalNetworkInterface> rpInterface = manager_->GetInterface(i);
    ASSERT_TRUE(rpInterface);
    const std::uint8_t* mac = rpInterface->GetIPSecNetworkInterface()->GetMACAddress();
    // The order in which the manager lists its interfaces is not assumed: the hardware address
    // tells which one this is.
    const bool isWan = std::memcmp(mac, wanMac, 6) == 0;
    SCOPED_TRACE(isWan ? "ppp0" : "eth0");
    // Creating the manager has already looked up an endpoint for both interfaces, so the count is
    // taken anew before each lookup.
    const std::uint32_t dialups = Counter(16);
    TRefPointer<C_IPProtocolEndpoint> found;
    {
      // FindEndpoint is called with the interface's mutex held, as in the fixture's own Find.
      SyncLock lock(rpInterface->GetMutex());
      ASSERT_EQ(rpInterface->FindEndpoint(found, mac), 0);
    }
    ASSERT_TRUE(found);
    EXPECT_STREQ(found->ObjectName().CStr(), isWan ? "dialup" : "default") << "never its mac_ endpoint";
    // One more for the WAN adapter and none for eth0, whose lookup ends at "default".
    EXPECT_EQ(Counter(16), dialups + (isWan ? 1u : 0u));
  }
}

}  // namespace
