// The tunnel set-up object without an engine: the process's current set-up and its thread as the
// GUI and the control library drive them, the connection values read from the policy store, the
// virtual adapter's default mask, and the address the first datagram of phase 2 goes to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/util/modeconfigattribute.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/sarule.h"
#include "tunnel_fixture.h"
#include "support/eventually.h"

namespace {

using clienttest::CountedSleep;

using kvtest::Eventually;

// A run that shows a state, then returns the status it was given once told to stop (or at once).
std::atomic<std::int32_t> g_runStatus{0};
// While true, this holds Run() in its loop. It is atomic because the test writes it from its own
// thread while the set-up's thread reads it.
std::atomic<bool> g_runWaits{false};
// Counts the calls of the factory, which shows whether a second StartTunnel() made another set-up.
std::atomic<int> g_made{0};

// Replaces the real run with one steered by the globals above, so the life cycle can be tested
// without an engine.
class ScriptedSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override {
    // Set before the loop, so a test can wait for this state and then know that the run has begun
    // and is being held.
    m_eState = TUNNEL_IKE_PHASE1;
    while (g_runWaits.load() && KeepRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The final state is written before the return, so whoever has the run's result also sees the
    // matching state: 0 gives TUNNEL_CONNECTING, -58 gives TUNNEL_FAILED.
    m_eState = g_runStatus.load() == 0 ? TUNNEL_CONNECTING : TUNNEL_FAILED;
    return g_runStatus.load();
  }
};

Q2TunnelSetup* MakeScripted(bool vnic, q2control::Q2ControlRPCClientContext* client,
                            const TRefPointer<C_TunnelSystem>& rpSystem) {
  ++g_made;
  return new ScriptedSetup(vnic, client, rpSystem);
}

class TunnelLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTunnelSetupFactory(&MakeScripted);
    // The counter belongs to the process, not to the fixture, so each test has to start it from
    // zero.
    g_made = 0;
  }
  void TearDown() override {
    StatusCode status = -1;
    // Also ends a run left behind when an ASSERT leaves the test early; otherwise the next
    // StartTunnel() would find that set-up and keep it. With nothing started the stop is harmless
    // and gives 0.
    StopTunnel(status);
    SetTunnelSetupFactory(nullptr);
  }
};

TEST_F(TunnelLifecycleTest, StartPollStopWithoutASecondSetUp) {
  StatusCode status = -1;
  EXPECT_EQ(GetTunnelState(), TUNNEL_FAILED) << "nothing started";
  // With no set-up the two queries differ: the tunnel counts as failed, while the set-up state
  // reads as connecting.
  EXPECT_EQ(GetTunnelSetupState(), TUNNEL_CONNECTING) << "no set-up";
  EXPECT_FALSE(GetTunnelResult(status)) << "no thread";
  StopTunnel(status);
  EXPECT_EQ(status, 0);

  // Both globals must be set before StartTunnel(), since the new thread may read them at once.
  g_runWaits = true;
  g_runStatus = -44;
  StartTunnel(status, true, TRefPointer<C_TunnelSystem>());
  ASSERT_EQ(status, 0);
  ASSERT_NE(g_pTunnelSetup, nullptr);
  EXPECT_TRUE(g_pTunnelSetup->IsVNICEnabled());
  Q2TunnelSetup* first = g_pTunnelSetup;
  // Reset to -1 so that the 0 checked below must come from the second start. That start asks for
  // no virtual adapter, yet the first set-up stays.
  status = -1;
  StartTunnel(status, false, TRefPointer<C_TunnelSystem>());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(g_pTunnelSetup, first) << "the running set-up is left alone";
  EXPECT_EQ(g_made.load(), 1);
  // Polled, because StartTunnel() can return before the new thread has reached Run().
  ASSERT_TRUE(Eventually([] { return GetTunnelState() == TUNNEL_IKE_PHASE1; }));

  {
    // Still working: twenty waits of 100 ms, then no result.
    CountedSleep sleep;
    // An arbitrary marker: a call without a result must leave the caller's value as it was.
    StatusCode result = 7;
    EXPECT_FALSE(GetTunnelResult(result));
    EXPECT_EQ(result, 7);
    // The whole list of waits is compared, so both the number and the length count: 20 times 100
    // ms, 2000 ms in all.
    EXPECT_EQ(CountedSleep::Take(), std::vector<DWORD>(20, 100));
  }

  // g_runWaits is still true here, so the run can leave its loop only through KeepRunning()
  // turning false.
  StopTunnel(status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(g_pTunnelSetup, nullptr);
  EXPECT_EQ(GetTunnelState(), TUNNEL_FAILED);
  EXPECT_EQ(GetTunnelSetupState(), TUNNEL_CONNECTING);
  EXPECT_FALSE(GetTunnelResult(status)) << "released with the stop";
}

TEST_F(TunnelLifecycleTest, FinishedRunGivesItsStatusAndFinalState) {
  // One pass for success and one for failure. The stop at the end of each pass is needed: a start
  // while a set-up exists keeps the old one, and the second pass would then see 0 instead of -58.
  for (const std::int32_t wanted : {0, -58}) {
    g_runWaits = false;
    g_runStatus = wanted;
    StatusCode status = -1;
    StartTunnel(status, false, TRefPointer<C_TunnelSystem>());
    ASSERT_EQ(status, 0);
    // Neither of the wanted values, so a match below proves that the result was written.
    StatusCode result = 1;
    ASSERT_TRUE(Eventually([&] { return GetTunnelResult(result); }));
    EXPECT_EQ(result, wanted);
    // Must be read before StopTunnel(), after which the state is TUNNEL_FAILED whatever the run
    // returned.
    EXPECT_EQ(GetTunnelState(), wanted == 0 ? TUNNEL_CONNECTING : TUNNEL_FAILED);
    StopTunnel(status);
  }
}

TEST_F(TunnelLifecycleTest, NoSetUpMadeLeavesNoThread) {
  // Takes away the factory that SetUp() installed, so StartTunnel() gets no set-up object.
  SetTunnelSetupFactory(nullptr);
  // Starts at 0 so that the negative status must have been written by the failed start.
  StatusCode status = 0;
  StartTunnel(status, true, TRefPointer<C_TunnelSystem>());
  EXPECT_LT(status, 0);
  EXPECT_EQ(g_pTunnelSetup, nullptr);
  EXPECT_EQ(GetTunnelState(), TUNNEL_FAILED) << "the started flag stays clear";
  EXPECT_FALSE(GetTunnelResult(status));
}

TEST(TunnelStatisticsTest, NullRecordIsRefused) { EXPECT_EQ(GetEngineStatistics(nullptr), -1); }

TEST(DefaultSubnetMaskTest, ClassOfTheFirstByte) {
  struct Case {
    std::uint8_t first;
    std::uint8_t mask[4];
    std::uint8_t expected[4];
  } cases[] = {
      {10, {0, 0, 0, 0}, {255, 0, 0, 0}},        {127, {0, 0, 0, 0}, {255, 0, 0, 0}},
      {128, {0, 0, 0, 0}, {255, 255, 0, 0}},     {191, {0, 0, 0, 0}, {255, 255, 0, 0}},
      {192, {0, 0, 0, 0}, {255, 255, 255, 0}},   {223, {0, 0, 0, 0}, {255, 255, 255, 0}},
      {224, {0, 0, 0, 0}, {0, 0, 0, 0}},         {230, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {172, {255, 255, 255, 255}, {255, 255, 255, 255}}, {10, {255, 255, 128, 0}, {255, 255, 128, 0}},
  };
  for (const Case& c : cases) {
    q2control::VirtualAdapterConfiguration configuration{};
    configuration.address[0] = c.first;
    std::memcpy(configuration.mask, c.mask, 4);
    // The result is 0 even where no class applies, so a caller can't tell from it that the mask is
    // still zero.
    EXPECT_EQ(Q2TunnelSetup::DefaultSubnetMaskForClass(configuration), 0);
    EXPECT_EQ(std::memcmp(configuration.mask, c.expected, 4), 0) << int(c.first);
  }
}

class TunnelPolicyTest : public clienttest::TunnelStoreTest {
 protected:
  // Puts a failure and an address into one text form, so a single comparison covers both and a
  // mismatch prints readably.
  std::string Target() {
    IPAddress target;
    const StatusCode status = setup_->FindPhase2PingTarget(target);
    if (status != 0) return "status " + std::to_string(static_cast<int>(status));
    const std::uint8_t* t = target.Data();
    return std::to_string(t[0]) + "." + std::to_string(t[1]) + "." + std::to_string(t[2]) + "." + std::to_string(t[3]);
  }
};

TEST_F(TunnelPolicyTest, ConnectionAttributeNameIsPrefixConnectionAndSuffix) {
  Global("Office/XAuth User Name", {'a', 'l', 'i', 'c', 'e'});
  TRefPointer<C_NamedObject> rpObject;
  StatusCode status = -1;
  // A length of -1 takes the whole suffix; a positive one takes that many characters of it.
  ReadConnectionAttribute(*setup_, status, store_->GetOtherInfoContainer(), rpObject, "/XAuth User Name", -1);
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_TRUE(rpObject);
  EXPECT_STREQ(rpObject->ObjectName().CStr(), "Kestrova/KestrovaVPN/VPNClient/Office/XAuth User Name");
  // Emptied first, so that the check for an empty reference after the failed read isn't upset by
  // the object found before.
  rpObject.Reset();
  // Six characters leave "/XAuth", so the name looked up ends in "Office/XAuth", which the store
  // doesn't hold.
  ReadConnectionAttribute(*setup_, status, store_->GetOtherInfoContainer(), rpObject, "/XAuth User Name", 6);
  EXPECT_EQ(status, -5) << "only \"/XAuth\" of the suffix";
  EXPECT_FALSE(rpObject);
}

TEST_F(TunnelPolicyTest, PingTargetOfEachKindOfFirstEntry) {
  EXPECT_EQ(Target(), "status -58") << "no entry";
  EXPECT_TRUE(AppLogged("Could not find Office_IPSec Split Tunnel Filter Entry1 object in Policy Store"));

  SplitSubnet(1, IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0));
  EXPECT_EQ(Target(), "10.1.0.1");

  // A single host is its own target, with nothing added.
  SplitHost(1, IPAddress(192, 168, 5, 7));
  EXPECT_EQ(Target(), "192.168.5.7");

  SplitSubnet(1, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0));
  EXPECT_EQ(Target(), "status -58") << "all traffic needs the tunnel source";
  SourceAddress(IPAddress(192, 168, 1, 77));
  EXPECT_EQ(Target(), "192.168.1.1");

  // A range is neither a host nor a subnet, so it is refused and logged although an entry is
  // present.
  SplitRange(1, "IPSec Split Tunnel Filter Entry", IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 9));
  EXPECT_EQ(Target(), "status -58");
  EXPECT_TRUE(AppLogged("Invalid filter type for filter entry: Office_IPSec Split Tunnel Filter Entry1"));

  // With both flags set the target comes from the Nortel entry. The range entry stored above
  // remains under its own name and plays no part.
  setup_->m_bContivityInterop = true;
  setup_->m_bNortelSplitTunnel = true;
  EXPECT_EQ(Target(), "status -58") << "no Nortel entry";
  NortelSubnet(1, IPAddress(172, 16, 0, 0), IPAddress(255, 255, 255, 255));
  EXPECT_EQ(Target(), "172.16.0.0");
  NortelSubnet(1, IPAddress(172, 16, 4, 0), IPAddress(255, 255, 255, 0));
  EXPECT_EQ(Target(), "172.16.4.1");
  EXPECT_TRUE(AppLogged("Determined ping target as: 172.16.4.1"));
}

TEST_F(TunnelPolicyTest, RouteStepsWithoutAVirtualAdapterHandle) {
  // These methods rely on the handle kept in the object and give -10 without it. The helpers
  // further down are passed null as their first argument and give -12 instead.
  EXPECT_EQ(setup_->FixUpRouteTable(), -10);
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0) << "the clean-up's result is always 0";
  EXPECT_EQ(setup_->BindToPhysicalAdapter(), -10);
  EXPECT_EQ(setup_->SetInfo(), -10);
  EXPECT_EQ(setup_->Start(), -10);
  EXPECT_TRUE(AppLogged("m_vnicEngineContext==0"));
  // Releasing without a handle counts as success, so clean-up can run after a start that failed.
  EXPECT_EQ(setup_->Release(), 0);
  EXPECT_TRUE(AppLogged("Q2TunnelSetup::Release m_vnicEngineContext = NULL"));
  q2control::RouteTableEntry entry{};
  EXPECT_EQ(setup_->AddRouteTableEntryWithRetry(nullptr, entry), -12);
  EXPECT_EQ(setup_->DeleteRouteTableEntryWithRetry(nullptr, entry), -12);
  EXPECT_EQ(setup_->UpdateRouteMetric(nullptr, IPAddress(), IPAddress(), IPAddress(), 1, 2), -12);
  EXPECT_EQ(setup_->ipExcludeNextHop(nullptr, IPAddress(), &entry), -12);
}

}  // namespace

namespace {

using Bytes = std::vector<std::uint8_t>;

// The IKE service as the mode-config handling sees it: the events handed back.
class PostedEvents : public C_TunnelSystem {
 public:
  StatusCode GetNextEvent(TRefPointer<C_IKEEvent>&) override { return -5; }
  StatusCode PostEvent(const TRefPointer<C_IKEEvent>& event) override {
    // Keeps a counted reference, so the event can still be examined after the handler has
    // returned.
    posted.push_back(event);
    return 0;
  }
  void GetManager(TRefPointer<C_RPCManager>&) override {}
  void GetPolicyStore(TRefPointer<C_PolicyStoreBase>&) override {}
  std::vector<TRefPointer<C_IKEEvent>> posted;
};

// The network interface the phase-1 session runs on: its phase-2 sessions expired on request.
class ExpiringInterface : public C_RPCNetworkInterface {
 public:
  ExpiringInterface() : C_RPCNetworkInterface(C_RPCRemoteRef(), TRefPointer<C_RPCManager>(), IPAddress(), 500, 1) {}
  // Takes the place of the real expiry and counts the requests, so a test can tell how many lists
  // led to one.
  StatusCode ExpireAllPhase2Sessions() override {
    ++expired;
    return 0;
  }
  int expired = 0;
};

// Seeds the policy store with the objects the handler rewrites. A test builds a list with Event(),
// passes it through Handle(), then reads the rule, the group and the source entry back from the
// store.
class ModeConfigTest : public clienttest::TunnelStoreTest {
 protected:
  void SetUp() override {
    TunnelStoreTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function alone, so without this check
    // the lines below could use members that were never set.
    if (HasFatalFailure()) return;
    system_ = new PostedEvents;
    // The set-up and the fixture share one object: the handler posts through the base type, and
    // the tests read the events through system_.
    setup_->m_rpSystem = TRefPointer<C_TunnelSystem>(system_.Get());
    // Tests compare against this address: an inner address equal to it turns the virtual adapter
    // off.
    setup_->m_ipPhysicalAdapter = IPAddress(192, 168, 79, 10);
    StatusCode s = MSUCCESS;
    // The rule starts with a condition of its own, which shows later whether the handler replaced
    // the list or left it alone.
    Store(new C_IPSecSARule(s, TStringRef("Office_IPSec Tunnel Rule"), 2, List({"Office_IPSec Tunnel Condition"}),
                            List({"Office_IPSec Action"}), 0),
          s);
    Store(new C_IPSecPolicyGroup(s, TStringRef("Office_IPSec Policy Group"), List({"Office_IKE Rule"}),
                                 List({"Office_IPSec Tunnel Rule"}), 0),
          s);
    // The condition the rule falls back to when a Contivity list names no networks.
    Store(new C_SACondition(s, TStringRef("Office_IPSec Split Tunnel Condition1"), 3,
                            List({"Office_IPSec Split Tunnel Filter Entry1"}), List({}), 0),
          s);
  }
  static MStringList& List(std::initializer_list<const char*> texts) {
    // Keeps every list until the process ends, so the returned references stay valid. The pointers
    // matter: several lists are made within one constructor call, and growing a vector of plain
    // lists would move the earlier ones.
    static std::vector<std::unique_ptr<MStringList>> kept;
    kept.push_back(std::make_unique<MStringList>());
    for (const char* t : texts) EXPECT_EQ(kept.back()->Add(TStringRef(t)), MSUCCESS);
    return *kept.back();
  }
  // A mode-config list with the inner address and the split networks (address, mask pairs).
  TRefPointer<C_AttributeListEvent> Event(const Bytes& inner, const std::vector<Bytes>& networks) {
    const std::uint8_t zero[8] = {};
    TRefPointer<C_AttributeListEvent> event =
        new C_AttributeListEvent(1, 0, IPAddress(10, 0, 0, 2), IPAddress(10, 0, 0, 1), 500, ConstByteArray(zero, 8),
                                 ConstByteArray(zero, 8), ConstByteArray(zero, 4), 1, false, true);
    Bytes split;
    // Networks are packed back to back, 8 bytes each, so two networks make a value of 16 bytes.
    for (const Bytes& n : networks) split.insert(split.end(), n.begin(), n.end());
    const Bytes mask = {255, 255, 255, 0};
    for (const auto& [type, value] : {std::pair<std::uint16_t, const Bytes*>{1, &inner}, {2, &mask}, {16384, &split}}) {
      // An empty value adds no attribute at all, so a list without networks lacks type 16384
      // instead of carrying it with zero length.
      if (value->empty()) continue;
      StatusCode status = MSUCCESS;
      TRefPointer<C_ModeConfigAttribute> rp = new C_ModeConfigVariableAttribute(
          status, type, ConstByteArray(value->data(), static_cast<std::uint32_t>(value->size())));
      EXPECT_EQ(event->Attributes().Append(rp), MSUCCESS);
    }
    return event;
  }
  StatusCode Handle(const TRefPointer<C_AttributeListEvent>& event) {
    StatusCode status = -1;
    HandleModeConfigEvent(*setup_, status, &interface_, event);
    return status;
  }
  std::vector<std::string> RuleConditions() {
    // The base class's List() has to be named in full, because the List() of this fixture hides
    // it.
    return PolicyStoreTest::List(Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IPSec Tunnel Rule").SAConditionList());
  }
  std::vector<std::string> GroupRules() {
    return PolicyStoreTest::List(
        Get<C_IPSecPolicyGroup>(NAMED_OBJECT_IPSEC_POLICY_GROUP, "Office_IPSec Policy Group").IPSec_SARule_List());
  }
  Bytes Source() {
    return Bytes(Get<C_FilterEntryIPv4Address>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Tunnel Source Filter Entry")
                     .Address()
                     .Data(),
                 Get<C_FilterEntryIPv4Address>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Tunnel Source Filter Entry")
                         .Address()
                         .Data() +
                     4);
  }

  TRefPointer<PostedEvents> system_;
  ExpiringInterface interface_;
};

TEST_F(ModeConfigTest, ContivitySplitNetworksThenNoneOnTheNextList) {
  setup_->m_bContivityInterop = true;
  // The list below has two networks, so entry 3 and its condition are leftovers that the handler
  // must remove.
  NortelSubnet(3, IPAddress(172, 31, 0, 0), IPAddress(255, 255, 0, 0));  // left by a longer list
  {
    StatusCode s = MSUCCESS;
    Store(new C_SACondition(s, TStringRef("Office_IPSec Nortel Split Tunnel Condition3"), 3, List({"x"}), List({}), 0),
          s);
  }
  ASSERT_EQ(Handle(Event({10, 8, 0, 7}, {{10, 1, 2, 3, 255, 255, 0, 0}, {192, 168, 7, 0, 255, 255, 255, 0}})), 0);
  EXPECT_TRUE(setup_->m_bNortelSplitTunnel);
  EXPECT_TRUE(setup_->m_bVNICEnabled);
  EXPECT_EQ(Source(), (Bytes{10, 8, 0, 7}));
  // This reference and the condition's below are used before the next Handle(), which takes the
  // Nortel objects out of the store.
  const auto& first =
      Get<C_FilterEntryIPv4SubnetV2>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Nortel Split Tunnel Filter Entry1");
  EXPECT_EQ(first.FilterEntryType(), 12u);
  EXPECT_EQ(Bytes(first.Address().Data(), first.Address().Data() + 4), (Bytes{10, 1, 0, 0})) << "masked";
  EXPECT_TRUE(first.ContivityMatchAll());
  EXPECT_TRUE(first.ApplyToDestination());
  const auto& condition = Get<C_SACondition>(NAMED_OBJECT_SA_CONDITION, "Office_IPSec Nortel Split Tunnel Condition2");
  // Each network gets its own condition, pairing the entry of the same number with the shared
  // source entry.
  EXPECT_EQ(PolicyStoreTest::List(condition.SAFilterEntryList()),
            (std::vector<std::string>{"Office_IPSec Nortel Split Tunnel Filter Entry2",
                                      "Office_IPSec Tunnel Source Filter Entry"}));
  EXPECT_EQ(condition.SAConditionDirection(), 3u);
  EXPECT_EQ(RuleConditions(), (std::vector<std::string>{"Office_IPSec Nortel Split Tunnel Condition1",
                                                        "Office_IPSec Nortel Split Tunnel Condition2"}));
  // Replacing the rule's conditions must not lose its action.
  EXPECT_EQ(PolicyStoreTest::List(Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IPSec Tunnel Rule").SAActionList()),
            (std::vector<std::string>{"Office_IPSec Action"}));
  // The order is part of the check: the bypass rule comes after the tunnel rule.
  EXPECT_EQ(GroupRules(), (std::vector<std::string>{"Office_IPSec Tunnel Rule", "IPSec Bypass Rule"}));
  EXPECT_FALSE(Find(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Nortel Split Tunnel Filter Entry3")) << "stale";
  EXPECT_FALSE(Find(NAMED_OBJECT_SA_CONDITION, "Office_IPSec Nortel Split Tunnel Condition3")) << "stale";
  EXPECT_EQ(interface_.expired, 1);
  ASSERT_EQ(system_->posted.size(), 1u) << "the list is answered";

  // The next list names no network: the connection's own conditions, no bypass, no Nortel objects.
  ASSERT_EQ(Handle(Event({10, 8, 0, 7}, {})), 0);
  EXPECT_FALSE(setup_->m_bNortelSplitTunnel);
  EXPECT_EQ(RuleConditions(), (std::vector<std::string>{"Office_IPSec Split Tunnel Condition1"}));
  EXPECT_EQ(GroupRules(), (std::vector<std::string>{"Office_IPSec Tunnel Rule"}));
  EXPECT_TRUE(NamesHolding("Nortel").empty());
  // The events add up over both lists, one answer each.
  EXPECT_EQ(system_->posted.size(), 2u);
}

TEST_F(ModeConfigTest, AtMostSixtyFourSplitNetworks) {
  setup_->m_bContivityInterop = true;
  std::vector<Bytes> networks;
  for (int i = 1; i <= 70; ++i) networks.push_back({10, static_cast<std::uint8_t>(i), 0, 0, 255, 255, 0, 0});
  ASSERT_EQ(Handle(Event({10, 8, 0, 7}, networks)), 0);
  EXPECT_TRUE(Find(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Nortel Split Tunnel Filter Entry64"));
  EXPECT_FALSE(Find(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Nortel Split Tunnel Filter Entry65"));
  EXPECT_EQ(RuleConditions().size(), 64u);
  EXPECT_TRUE(AppLogged("Split tunnel list holds more than 64 networks, the rest are ignored"));
}

TEST_F(ModeConfigTest, OtherGatewaysAndTheInnerAddressOfThePhysicalAdapter) {
  // The Contivity flag isn't set here, so the networks are ignored, while the source entry still
  // takes the inner address.
  ASSERT_EQ(Handle(Event({10, 8, 0, 7}, {{10, 1, 0, 0, 255, 255, 0, 0}})), 0);
  EXPECT_TRUE(NamesHolding("Nortel").empty()) << "not a Contivity gateway";
  EXPECT_EQ(RuleConditions(), (std::vector<std::string>{"Office_IPSec Tunnel Condition"})) << "rule untouched";
  EXPECT_EQ(Source(), (Bytes{10, 8, 0, 7}));

  ASSERT_EQ(Handle(Event({192, 168, 79, 10}, {})), 0);
  EXPECT_FALSE(setup_->m_bVNICEnabled);
  EXPECT_EQ(Source(), (Bytes{127, 0, 0, 1}));
  // Both lists expired the phase-2 sessions, so this doesn't depend on the Contivity flag or the
  // virtual adapter.
  EXPECT_EQ(interface_.expired, 2);
}

// The acknowledgement sent back to the gateway answers its keep-alive question with the
// connection's setting: 0 when keep-alives are on, 1 when they are off.
TEST_F(ModeConfigTest, TheAcknowledgementCarriesTheKeepAliveAnswer) {
  setup_->m_bContivityInterop = true;
  for (const bool keepalives : {true, false}) {
    SCOPED_TRACE(keepalives ? "keep-alives" : "no keep-alives");
    setup_->m_bContivityKeepalives = keepalives;
    TRefPointer<C_AttributeListEvent> event = Event({10, 8, 0, 7}, {});
    // The question carries 7, which is neither valid answer, so an attribute echoed back unchanged
    // would fail.
    ASSERT_EQ(event->Attributes().Append(TRefPointer<C_ModeConfigAttribute>(
                  new C_ModeConfigBasicAttribute(MODE_CONFIG_ATTR_CONTIVITY_NO_KEEPALIVES, 7))),
              MSUCCESS);
    // Each pass looks at the first posted event, so the one from the pass before must go.
    system_->posted.clear();
    ASSERT_EQ(Handle(event), 0);
    ASSERT_EQ(system_->posted.size(), 1u);
    const auto& sent = static_cast<const C_AttributeListEvent&>(*system_->posted[0]);
    // Counted because the loop alone would pass if the attribute were absent; exactly one answer
    // is wanted, not a second beside the question.
    int answers = 0;
    for (auto it = sent.Attributes().Begin(); it; ++it) {
      if ((**it).AttributeType() != MODE_CONFIG_ATTR_CONTIVITY_NO_KEEPALIVES) continue;
      ++answers;
      // The sense is inverted, since the attribute says "no keep-alives": on gives 0, off gives 1.
      EXPECT_EQ(static_cast<const C_ModeConfigBasicAttribute&>(**it).Value(), keepalives ? 0 : 1);
    }
    EXPECT_EQ(answers, 1);
  }
}

TEST_F(ModeConfigTest, MissingPolicyGroupStopsTheContivityWork) {
  setup_->m_bContivityInterop = true;
  // Removes the group that SetUp() stored, so the handler can't find it when it comes to the
  // rules.
  ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_IPSEC_POLICY_GROUP, TStringRef("Office_IPSec Policy Group")),
            MSUCCESS);
  // The failed lookup ends the handling with -5, and neither the answer nor the expiry of the
  // phase-2 sessions takes place.
  EXPECT_EQ(Handle(Event({10, 8, 0, 7}, {{10, 1, 0, 0, 255, 255, 0, 0}})), -5);
  EXPECT_TRUE(system_->posted.empty()) << "not answered";
  EXPECT_EQ(interface_.expired, 0);
}

}  // namespace
