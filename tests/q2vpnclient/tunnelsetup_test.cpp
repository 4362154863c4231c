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

#include "tunnel_fixture.h"

namespace {

using clienttest::CountedSleep;

template <typename Predicate>
bool Eventually(Predicate done) {
  for (int i = 0; i < 2500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// A run that shows a state, then returns the status it was given once told to stop (or at once).
std::atomic<std::int32_t> g_runStatus{0};
std::atomic<bool> g_runWaits{false};
std::atomic<int> g_made{0};

class ScriptedSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override {
    m_eState = TUNNEL_IKE_PHASE1;
    while (g_runWaits.load() && KeepRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_eState = g_runStatus.load() == 0 ? TUNNEL_CONNECTING : TUNNEL_FAILED;
    return g_runStatus.load();
  }
};

Q2TunnelSetup* MakeScripted(bool vnic, q2control::Q2ControlRPCClientContext* client,
                            const TRefPointer<C_IKESystemBase>& rpSystem) {
  ++g_made;
  return new ScriptedSetup(vnic, client, rpSystem);
}

class TunnelLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTunnelSetupFactory(&MakeScripted);
    g_made = 0;
  }
  void TearDown() override {
    StatusCode status = -1;
    StopTunnel(status);
    SetTunnelSetupFactory(nullptr);
  }
};

TEST_F(TunnelLifecycleTest, StartPollStopWithoutASecondSetUp) {
  StatusCode status = -1;
  EXPECT_EQ(GetTunnelState(), TUNNEL_FAILED) << "nothing started";
  EXPECT_EQ(GetTunnelSetupState(), TUNNEL_CONNECTING) << "no set-up";
  EXPECT_FALSE(GetTunnelResult(status)) << "no thread";
  StopTunnel(status);
  EXPECT_EQ(status, 0);

  g_runWaits = true;
  g_runStatus = -44;
  StartTunnel(status, true, TRefPointer<C_IKESystemBase>());
  ASSERT_EQ(status, 0);
  ASSERT_NE(g_pTunnelSetup, nullptr);
  EXPECT_TRUE(g_pTunnelSetup->IsVNICEnabled());
  Q2TunnelSetup* first = g_pTunnelSetup;
  status = -1;
  StartTunnel(status, false, TRefPointer<C_IKESystemBase>());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(g_pTunnelSetup, first) << "the running set-up is left alone";
  EXPECT_EQ(g_made.load(), 1);
  ASSERT_TRUE(Eventually([] { return GetTunnelState() == TUNNEL_IKE_PHASE1; }));

  {
    // Still working: twenty waits of 100 ms, then no result.
    CountedSleep sleep;
    StatusCode result = 7;
    EXPECT_FALSE(GetTunnelResult(result));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(CountedSleep::Take(), std::vector<DWORD>(20, 100));
  }

  StopTunnel(status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(g_pTunnelSetup, nullptr);
  EXPECT_EQ(GetTunnelState(), TUNNEL_FAILED);
  EXPECT_EQ(GetTunnelSetupState(), TUNNEL_CONNECTING);
  EXPECT_FALSE(GetTunnelResult(status)) << "released with the stop";
}

TEST_F(TunnelLifecycleTest, FinishedRunGivesItsStatusAndFinalState) {
  for (const std::int32_t wanted : {0, -58}) {
    g_runWaits = false;
    g_runStatus = wanted;
    StatusCode status = -1;
    StartTunnel(status, false, TRefPointer<C_IKESystemBase>());
    ASSERT_EQ(status, 0);
    StatusCode result = 1;
    ASSERT_TRUE(Eventually([&] { return GetTunnelResult(result); }));
    EXPECT_EQ(result, wanted);
    EXPECT_EQ(GetTunnelState(), wanted == 0 ? TUNNEL_CONNECTING : TUNNEL_FAILED);
    StopTunnel(status);
  }
}

TEST_F(TunnelLifecycleTest, NoSetUpMadeLeavesNoThread) {
  SetTunnelSetupFactory(nullptr);
  StatusCode status = 0;
  StartTunnel(status, true, TRefPointer<C_IKESystemBase>());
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
    EXPECT_EQ(Q2TunnelSetup::DefaultSubnetMaskForClass(configuration), 0);
    EXPECT_EQ(std::memcmp(configuration.mask, c.expected, 4), 0) << int(c.first);
  }
}

class TunnelPolicyTest : public clienttest::TunnelStoreTest {
 protected:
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
  ReadConnectionAttribute(*setup_, status, store_->GetOtherInfoContainer(), rpObject, "/XAuth User Name", -1);
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_TRUE(rpObject);
  EXPECT_STREQ(rpObject->ObjectName().CStr(), "Kestrova/KestrovaVPN/VPNClient/Office/XAuth User Name");
  rpObject.Reset();
  ReadConnectionAttribute(*setup_, status, store_->GetOtherInfoContainer(), rpObject, "/XAuth User Name", 6);
  EXPECT_EQ(status, -5) << "only \"/XAuth\" of the suffix";
  EXPECT_FALSE(rpObject);
}

TEST_F(TunnelPolicyTest, PingTargetOfEachKindOfFirstEntry) {
  EXPECT_EQ(Target(), "status -58") << "no entry";
  EXPECT_TRUE(AppLogged("Could not find Office_IPSec Split Tunnel Filter Entry1 object in Policy Store"));

  SplitSubnet(1, IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0));
  EXPECT_EQ(Target(), "10.1.0.1");

  SplitHost(1, IPAddress(192, 168, 5, 7));
  EXPECT_EQ(Target(), "192.168.5.7");

  SplitSubnet(1, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0));
  EXPECT_EQ(Target(), "status -58") << "all traffic needs the tunnel source";
  SourceAddress(IPAddress(192, 168, 1, 77));
  EXPECT_EQ(Target(), "192.168.1.1");

  SplitRange(1, "IPSec Split Tunnel Filter Entry", IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 9));
  EXPECT_EQ(Target(), "status -58");
  EXPECT_TRUE(AppLogged("Invalid filter type for filter entry: Office_IPSec Split Tunnel Filter Entry1"));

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
  EXPECT_EQ(setup_->FixUpRouteTable(), -10);
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0) << "the clean-up's result is always 0";
  EXPECT_EQ(setup_->BindToPhysicalAdapter(), -10);
  EXPECT_EQ(setup_->SetInfo(), -10);
  EXPECT_EQ(setup_->Start(), -10);
  EXPECT_TRUE(AppLogged("m_vnicEngineContext==0"));
  EXPECT_EQ(setup_->Release(), 0);
  EXPECT_TRUE(AppLogged("Q2TunnelSetup::Release m_vnicEngineContext = NULL"));
  q2control::RouteTableEntry entry{};
  EXPECT_EQ(setup_->AddRouteTableEntryWithRetry(nullptr, entry), -12);
  EXPECT_EQ(setup_->DeleteRouteTableEntryWithRetry(nullptr, entry), -12);
  EXPECT_EQ(setup_->UpdateRouteMetric(nullptr, IPAddress(), IPAddress(), IPAddress(), 1, 2), -12);
  EXPECT_EQ(setup_->ipExcludeNextHop(nullptr, IPAddress(), &entry), -12);
}

}  // namespace
