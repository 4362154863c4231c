// The real tunnel's bench for a test: the gateway network with the client's wire link bare, the
// gateway's charon loaded with a case of tests/q2ike/engine/gateway_cases.txt (default: the
// "tunnel aggressive xauth mode config" block), a fresh device root with kvfl's profile 3, the
// device host as a process in the client namespace (engine, kvfl on cli0, its DHCP client on the
// virtual TAP), and the client's address with its default route (metric 100 unless the test sets
// another) on kvfl's TAP.
// Everything goes when the test ends (the device host, charon, the root, the namespaces);
// leftovers of killed runs are swept on start. Root only; skipped with the reason otherwise.
//
// The paths of kvdevhost, the engine and kvfl come from the test's compile definitions
// KVDEVHOST_PATH, KVTP_PATH and KVFL_PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "support/client_bench.h"
#include "support/strongswan_gateway.h"

namespace kvtest {

inline const std::string kTunnelCasesFile =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "q2ike/engine/gateway_cases.txt").string();
inline constexpr const char* kTunnelCase = "tunnel aggressive xauth mode config";

// Why the real tunnel cannot run here, or empty.
inline std::string TunnelBenchMissing() {
  std::string missing = GatewayHarnessMissing();
  if (!missing.empty()) return missing;
  if (!std::filesystem::exists("/dev/net/tun")) return "needs /dev/net/tun for the TAP devices";
  if (RunShell("command -v udhcpc || command -v busybox").status != 0)
    return "udhcpc is not installed (scripts/setup.sh)";
  if (RunShell("command -v nft").status != 0) return "nft (nftables) is not installed";
  return {};
}

// The case of that name from the cases file; false with the reason.
inline bool FindGatewayCase(const std::string& name, GatewayCase* found, std::string* error) {
  const std::vector<GatewayCase> cases = LoadGatewayCases(kTunnelCasesFile, error);
  if (!error->empty()) return false;
  for (const GatewayCase& c : cases)
    if (c.name == name) {
      *found = c;
      return true;
    }
  *error = "no case [" + name + "] in " + kTunnelCasesFile;
  return false;
}

class TunnelBench : public ::testing::Test {
 protected:
  // A test may change these before calling SetUp of its own, or use the defaults.
  std::string m_caseName = kTunnelCase;
  std::uint8_t m_profile = kFilterProfileIke;
  bool m_dhcp = true;
  // The engine's log level in the device host's registry (0 leaves the default).
  DWORD m_engineLogLevel = 0;
  // The metric of the client's default route.
  int m_defaultRouteMetric = kClientDefaultRouteMetric;

  void SetUp() override {
    const std::string missing = TunnelBenchMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string error;
    ASSERT_TRUE(FindGatewayCase(m_caseName, &m_case, &error)) << error;
    m_network = std::make_unique<GatewayNetwork>(GatewayNetwork::Topology::Direct, false, false);
    ASSERT_TRUE(m_network->Ok()) << m_network->Error();
    // Only what comes out of the tunnel reaches the network behind the gateway: a ping that is
    // answered went through ESP.
    const std::string rules = "add table ip kvbench\n"
                              "add chain ip kvbench input { type filter hook input priority 0 ; }\n"
                              "add rule ip kvbench input iifname \"gw0\" ip daddr " +
                              m_network->Addresses().behindNetwork + " drop\n";
    const CommandResult nft =
        RunShell("printf %s " + ShellQuote(rules) + " | ip netns exec " + GatewayNs() + " nft -f -");
    ASSERT_TRUE(nft.ok()) << nft.output;
    m_gateway = std::make_unique<Charon>(GatewayNs(), "gateway");
    ASSERT_TRUE(m_gateway->Start({}, m_case.Libipsec())) << m_gateway->Error();
    ASSERT_TRUE(m_gateway->Load(SwanctlConf(m_case, CaseSide::Gateway, false, Addresses().gateway,
                                            Addresses().clientSeenByGateway)))
        << m_gateway->Error();
    m_root = std::make_unique<DeviceRootFolder>();
    ASSERT_TRUE(m_root->Ok());
    ASSERT_TRUE(WriteFilterProfile(m_root->Path(), m_profile, &error)) << error;
    if (m_engineLogLevel != 0) SetEngineLogLevel();
    ASSERT_TRUE(StartDeviceHost(&error)) << error;
  }

  void TearDown() override {
    if (HasFailure() && m_root != nullptr) std::cerr << DeviceRootLogs();
    if (m_host != nullptr && m_host->Running()) {
      EXPECT_EQ(m_host->Stop(), 0) << m_host->Output();
    }
    m_host.reset();
    m_gateway.reset();
    m_root.reset();
    m_network.reset();
  }

  // (Re)starts the device host with the bench's settings and places the client on kvfl's TAP.
  bool StartDeviceHost(std::string* error) {
    if (m_host != nullptr) m_host->Stop();
    m_host = std::make_unique<DeviceHostProcess>();
    DeviceHostProcess::Settings settings;
    settings.kvdevhost = KVDEVHOST_PATH;
    settings.kvtp = KVTP_PATH;
    settings.kvfl = KVFL_PATH;
    settings.root = m_root->Path();
    settings.ns = ClientNs();
    settings.tap = VirtualTap();
    settings.link = "cli0";
    settings.linkTap = FilterTap();
    settings.dhcp = m_dhcp;
    if (!m_host->Start(settings)) {
      *error = m_host->Error();
      return false;
    }
    return PlaceClientOnFilterTap(ClientNs(), FilterTap(), Addresses(), error, m_defaultRouteMetric);
  }

  // Once the gateway lists the child SA: the pool's route through its ipsec0.
  bool RoutePoolOnceTheChildIsUp(int milliseconds, std::string* error) {
    if (!WaitFor([&] { return m_gateway->ListSAs().find("INSTALLED") != std::string::npos; }, milliseconds)) {
      *error = "the gateway lists no installed child SA:\n" + m_gateway->ListSAs();
      return false;
    }
    return RoutePoolThroughIpsec0(GatewayNs(), m_case.Get("gateway.pool"), error);
  }

  // Written into the device host's registry file before it starts; this process's registry then
  // starts afresh from whatever root it is given next.
  void SetEngineLogLevel() {
    coredll::SetDeviceRoot(m_root->Path());
    coredll::UseFileRegistry();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvfl", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&m_engineLogLevel),
                   sizeof m_engineLogLevel);
    RegCloseKey(key);
    coredll::UseFileRegistry();
  }

  // The device host's output and the logs below its device root.
  std::string DeviceRootLogs() const {
    std::string text = "---- kvdevhost output ----\n" + (m_host != nullptr ? m_host->Output() : std::string());
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root->Path() + "/Windows", error))
      if (entry.is_regular_file() && entry.path().extension() == ".txt")
        text += "---- " + entry.path().string() + " ----\n" + ReadTextFile(entry.path().string());
    return text;
  }

  std::string ClientNs() const { return m_network->ClientNamespace(); }
  std::string GatewayNs() const { return m_network->GatewayNamespace(); }
  const GatewayAddresses& Addresses() const { return m_network->Addresses(); }
  static std::string VirtualTap() { return "kvtap0"; }
  static std::string FilterTap() { return "kvlan0"; }
  CommandResult InClient(const std::string& command) const { return GatewayNetwork::Exec(ClientNs(), command); }
  void RunInClient(const std::function<void()>& body) const { m_network->RunInClient(body); }

  GatewayCase m_case;
  std::unique_ptr<GatewayNetwork> m_network;
  std::unique_ptr<Charon> m_gateway;
  std::unique_ptr<DeviceRootFolder> m_root;
  std::unique_ptr<DeviceHostProcess> m_host;
};

}  // namespace kvtest
