// The VPN client's tunnel for real, in the namespaces of the bench (support/tunnel_bench.h):
// against strongSwan's charon with the "tunnel aggressive xauth mode config" case, the device
// host (kvdevhost) as a process in the client namespace with kvfl at profile 3 on the bare wire
// link, and in this test process, on a thread in the client namespace, the IKE service
// (Q2ServiceRun) with the client core's tunnel set-up in kvvpnctl's build, its XAUTH answers taken
// from that build's credentials. The tunnel comes up: the mode-config address on the virtual
// adapter's TAP through the device host's DHCP client, the virtual state 7, the connection's own
// subnet routed through the TAP; a ping to the network behind the gateway is answered through ESP
// in UDP (the gateway drops that network's traffic that does not come out of the tunnel); the
// resolv.conf files stay as they were; and after the end no route or address of the tunnel is
// left. The client's default route has metric 0 (as `ip route add default via` leaves it, the
// metric of the virtual adapter's connected route) or 100, and the host's table holds, or not,
// the routes a client killed with its tunnel up leaves. Root only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "q2control/client/control_client.h"
#include "q2control/client/engine_calls.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2vpnclient/policyguidata.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "q2vpnclient/tunnel/tunnelrun.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"
#include "q2control/client/client_fixture.h"
#include "support/control_rpc_client.h"
#include "support/temporary_device_root.h"
#include "bench/client_service.h"
#include "support/tunnel_bench.h"

namespace kvtest {
namespace {

constexpr std::uint32_t kMediumWan = 0x444;
constexpr int kTunnelUpMs = 60000;

void CopyWide(char16_t* to, const std::string& text) {
  std::memset(to, 0, kXAuthCredentialLength * sizeof(char16_t));
  for (std::size_t i = 0; i < text.size() && i + 1 < kXAuthCredentialLength; ++i) to[i] = text[i];
}

// The prefix "a.b.c." of a pool "a.b.c.0/24".
std::string PoolStart(const std::string& pool) { return pool.substr(0, pool.rfind('.') + 1); }

// Every engine context: medium and address (for a failure's message).
std::string EngineContexts() {
  q2control::Q2ControlRPCClientContext* client = nullptr;
  q2control::Q2ControlRPCVersion server{};
  if (q2control::Q2ControlRPCClient_initialize(&client, q2control::kModeLocal, nullptr, &server, 14, 0, 1, nullptr,
                                               nullptr, 0) != 0)
    return "no control client";
  std::string text;
  q2control::Q2EngineHandle* walk = nullptr;
  std::uint8_t information[212];
  std::uint8_t address[64];
  while (q2control::IPSecEngine_enumerate_contexts(client, &walk, address, information, walk) == 0) {
    std::uint32_t medium = 0;
    std::memcpy(&medium, information, 4);
    char line[96];
    std::snprintf(line, sizeof line, "medium %#x address %u.%u.%u.%u\n", medium, address[0], address[1], address[2],
                  address[3]);
    text += line;
  }
  q2control::Q2ControlRPCClient_terminate(client);
  return text;
}

// The outbound SPD of every engine context, for a failure's message: per entry the destination,
// the source (kind, address, second address) and the action.
std::string EngineOutboundSPD() {
  ControlRpcClient client;
  if (!client.Connect(9876) || !client.Handshake()) return "no control connection";
  std::string text;
  std::uint32_t previousContext = 0;
  for (int n = 0; n < 8; ++n) {
    const std::size_t size = client.big_endian() ? 226 : 228;
    auto reply = client.Call(69, ControlRpcClient::Le32s({previousContext}), static_cast<std::uint32_t>(size));
    if (!reply || reply->size() != size || ControlRpcClient::Le32(*reply, 0) != 0) break;
    const std::uint32_t context = ControlRpcClient::Le32(*reply, 4);
    previousContext = context;
    auto sub = client.Call(64, ControlRpcClient::Le32s({context}), 24);
    if (!sub || sub->size() != 24) continue;
    const std::uint32_t spd = ControlRpcClient::Le32(*sub, 8);
    text += "context " + std::to_string(context) + ":\n";
    std::uint32_t previous = 0;
    for (int i = 0; i < 128; ++i) {
      const std::uint32_t direction = i < 64 ? 1 : 2;
      if (i == 64) previous = 0;
      auto entry = client.Call(49, ControlRpcClient::Le32s({spd, previous, direction}), 80);
      if (!entry || entry->size() != 80) {
        if (i < 64) i = 63;
        else break;
        continue;
      }
      const std::uint8_t* e = entry->data() + 8;
      char line[160];
      std::snprintf(line, sizeof line, "  %u dst %u %u.%u.%u.%u/%u.%u.%u.%u src %u %u.%u.%u.%u/%u.%u.%u.%u action %u\n",
                    direction, e[0], e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11], e[12], e[16], e[17], e[18], e[19], e[20],
                    e[21], e[22], e[23], ControlRpcClient::Le32(*entry, 8 + 36));
      text += line;
      previous = ControlRpcClient::Le32(*entry, 72);
      client.Call(51, ControlRpcClient::Le32s({spd, previous}), 4);
    }
  }
  return text;
}

// The engine's virtual adapter state, read over a control client of its own; -1 when unread.
long VirtualAdapterState() {
  q2control::Q2ControlRPCClientContext* client = nullptr;
  q2control::Q2ControlRPCVersion server{};
  if (q2control::Q2ControlRPCClient_initialize(&client, q2control::kModeLocal, nullptr, &server, 14, 0, 1, nullptr,
                                               nullptr, 0) != 0)
    return -1;
  long state = -1;
  q2control::Q2EngineHandle* walk = nullptr;
  std::uint8_t information[212];
  while (q2control::IPSecEngine_enumerate_contexts(client, &walk, nullptr, information, walk) == 0) {
    std::uint32_t medium = 0;
    std::memcpy(&medium, information, 4);
    if (medium != kMediumWan) continue;
    std::uint32_t value = 0;
    if (q2control::IPSecEngine_get_sub_contexts(walk, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
        q2control::VirtualAdapter_get_state(walk, &value) == 0)
      state = value;
    break;
  }
  q2control::Q2ControlRPCClient_terminate(client);
  return state;
}

// The host the tunnel comes up on: its default route's metric, and whether the routes of a run
// killed with its tunnel up are in its table.
struct HostShape {
  int metric;
  bool killedRunLeftovers;
};

std::string ShapeName(const ::testing::TestParamInfo<HostShape>& info) {
  return "DefaultRouteMetric" + std::to_string(info.param.metric) +
         (info.param.killedRunLeftovers ? "WithTheRoutesOfAKilledRun" : "");
}

class RealTunnelTest : public TunnelBench, public ::testing::WithParamInterface<HostShape> {
 protected:
  void SetUp() override {
    m_engineLogLevel = 255;
    m_defaultRouteMetric = GetParam().metric;
    TunnelBench::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists(KV_DEFAULT_POLICY)) GTEST_SKIP() << "no " << KV_DEFAULT_POLICY;
  }
};

// What a client killed with its tunnel up leaves in the table: the host route to the gateway (on
// the link) and, unless the adapter's connected route held its place, the copy of the default
// route for the adapter's network (the pool's address under its class mask).
void LeaveTheRoutesOfAKilledRun(const std::string& ns, const GatewayAddresses& a, const std::string& linkTap,
                                int metric) {
  const CommandResult host =
      RunShell("ip -n " + ns + " route add " + a.gateway + "/32 dev " + linkTap + " proto static scope link metric 0");
  ASSERT_TRUE(host.ok()) << host.output;
  if (metric == 0) return;
  const CommandResult network = RunShell("ip -n " + ns + " route add 10.0.0.0/8 via " + a.gateway + " dev " + linkTap +
                                         " proto static metric " + std::to_string(metric));
  ASSERT_TRUE(network.ok()) << network.output;
}

TEST_P(RealTunnelTest, TheTunnelComesUpCarriesAPingThroughEspInUdpAndLeavesNothingBehind) {
  if (GetParam().killedRunLeftovers) {
    ASSERT_NO_FATAL_FAILURE(LeaveTheRoutesOfAKilledRun(ClientNs(), Addresses(), FilterTap(), GetParam().metric));
  }
  const std::string hostResolv = ReadTextFile("/etc/resolv.conf");
  const std::string clientResolvPath = "/etc/netns/" + ClientNs() + "/resolv.conf";
  const std::string clientResolv = ReadTextFile(clientResolvPath);
  const std::string routesBefore = InClient("ip -4 route show").output;
  const std::string tap = VirtualTap();
  const std::string pool = m_case.Get("gateway.pool");
  PacketCapture capture(GatewayNs(), "gw0");
  ASSERT_TRUE(capture.Ok());

  // The client process's device root: the service's registry and store, the default policy.
  TemporaryDeviceRoot root;
  FillClientRoot(root.path());

  // The logs a failure prints say what each part did.
  q2test::SetModuleDword("mLib/LogLevel", 0x40);
  q2test::SetModuleDword("IPSec/LogLevel", 0x40);
  {
    HKEY key = nullptr;
    const DWORD level = 0x40;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvvpn", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
    RegCloseKey(key);
  }
  RunInClient([&] {
    ClientService client;
    ASSERT_NO_FATAL_FAILURE(client.Start(m_case, Addresses()));
    PolicyManager* manager = &client.Manager();
    StatusCode status = MSUCCESS;
    ASSERT_EQ(manager->ActivateConnection(status, TStringRef(kConnection)), MSUCCESS);
    ASSERT_EQ(manager->RescanPolicy(status), MSUCCESS);

    // The service lists the engine's physical context (kvfl's adapter, with the client's address).
    TRefPointer<C_RPCManager> rpManager;
    (*manager->GetSystemInterface())->GetManager(rpManager);
    ASSERT_TRUE(rpManager);
    EXPECT_TRUE(WaitFor(
        [&] {
          TRefPointer<C_RPCNetworkInterface> rpInterface;
          return rpManager->GetNextNetworkInterface(rpInterface, nullptr) == MSUCCESS && rpInterface;
        },
        20000, std::chrono::milliseconds(200)))
        << "the IKE service lists no network interface; the engine's contexts:\n" << EngineContexts();
    rpManager.Reset();

    // kvvpnctl's build: the caller's XAUTH credentials, no prompt.
    CopyWide(g_szApiXAuthUserName, m_case.Get("engine.xauth_user"));
    CopyWide(g_szApiXAuthPassword, m_case.Get("engine.xauth_password"));
    SetTunnelSetupFactory(&CreateApiTunnelSetup);
    StartTunnel(status, manager->IsVirtualAdapterEnabled(TStringRef(kConnection)), *manager->GetSystemInterface());
    ASSERT_GE(status, 0);
    std::string spdDuringPhase2;
    const bool up = WaitFor(
        [&] {
          // What the engine enforces while phase 2 is awaited, for a failure's message.
          if (spdDuringPhase2.empty() && GetTunnelState() == TUNNEL_IKE_PHASE2) spdDuringPhase2 = EngineOutboundSPD();
          StatusCode result = MSUCCESS;
          return GetTunnelState() == TUNNEL_CONNECTED || (GetTunnelState() == TUNNEL_FAILED && GetTunnelResult(result));
        },
        kTunnelUpMs, std::chrono::milliseconds(100));
    StatusCode result = MSUCCESS;
    GetTunnelResult(result);
    if (!(up && GetTunnelState() == TUNNEL_CONNECTED)) std::cerr << "SPD during phase 2:\n" << spdDuringPhase2;
    ASSERT_TRUE(up && GetTunnelState() == TUNNEL_CONNECTED)
        << "tunnel state " << GetTunnelState() << ", result " << static_cast<int>(result) << "\n"
        << m_host->Output();
    std::string error;
    ASSERT_TRUE(RoutePoolOnceTheChildIsUp(10000, &error)) << error;

    // The mode-config address on the TAP, given by the engine's DHCP server to the device host's client.
    const std::string addresses = Shell("ip -4 -o addr show dev " + tap);
    EXPECT_NE(addresses.find("inet " + PoolStart(pool)), std::string::npos) << addresses;
    EXPECT_NE(m_host->Output().find("kvdevhost-dhcp: " + tap + " has " + PoolStart(pool)), std::string::npos)
        << m_host->Output();
    EXPECT_EQ(VirtualAdapterState(), 7);
    const std::string routes = Shell("ip -4 route show");
    EXPECT_NE(routes.find(Addresses().behindNetwork), std::string::npos) << routes;
    const std::string behindRoute = routes.substr(routes.find(Addresses().behindNetwork));
    EXPECT_NE(behindRoute.substr(0, behindRoute.find('\n')).find("dev " + tap), std::string::npos) << routes;
    const std::string chosen = Shell("ip route get " + Addresses().behind);
    EXPECT_NE(chosen.find("dev " + tap), std::string::npos) << chosen;

    const CommandResult ping = RunShell("ping -c 3 -W 3 " + Addresses().behind);
    EXPECT_TRUE(ping.ok()) << ping.output << "\n" << m_gateway->ListSAs();
    EXPECT_TRUE(capture.HasCaptured("udp.port == 4500 && esp && ip.src == " + Addresses().client))
        << "no ESP in UDP from the client on the gateway's link";
    EXPECT_TRUE(capture.HasCaptured("udp.port == 4500 && esp && ip.dst == " + Addresses().client))
        << "no ESP in UDP towards the client on the gateway's link";
    EXPECT_FALSE(capture.HasCaptured("icmp && ip.dst == " + Addresses().behind)) << "a ping in the clear";

    StopTunnel(status);
    EXPECT_TRUE(WaitFor([] { return GetTunnelState() != TUNNEL_CONNECTED; }, 20000));
    EXPECT_TRUE(WaitFor([&] { return Shell("ip -4 -o addr show dev " + tap).empty(); }, 10000))
        << Shell("ip -4 -o addr show dev " + tap);
    EXPECT_TRUE(WaitFor([&] { return Shell("ip -4 route show") == routesBefore; }, 10000))
        << "before:\n" << routesBefore << "after:\n" << Shell("ip -4 route show");
  });

  if (HasFailure()) std::cerr << LogsBelow(root.path());
  EXPECT_EQ(ReadTextFile("/etc/resolv.conf"), hostResolv);
  EXPECT_EQ(ReadTextFile(clientResolvPath), clientResolv);
}

INSTANTIATE_TEST_SUITE_P(HostShapes, RealTunnelTest,
                         ::testing::Values(HostShape{0, false}, HostShape{100, false}, HostShape{0, true},
                                           HostShape{100, true}),
                         ShapeName);

}  // namespace
}  // namespace kvtest
