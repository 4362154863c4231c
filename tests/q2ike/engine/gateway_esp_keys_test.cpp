// The committed keys against the real gateway's ESP (strongSwan's charon,
// tests/support/strongswan_gateway.h): every case of gateway_cases.txt whose initiators name
// "espkeys" runs aggressive mode, XAUTH and the mode-config pull, then quick mode with the
// mode-config address as our phase-2 identity, so that the gateway's traffic selector for us is
// that address. The gateway pings the address through its ipsec0 (kernel-libipsec: ESP in UDP
// towards our port 4500), a capture on the client's link takes the packets, and tshark, given only
// the inbound SA of our commit (SPI, cipher key, authentication key), must find their ICVs good and
// the echo requests to the address inside, numbered 1, 2, 3. Root only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_case_support.h"
#include "gateway_client.h"
#include "mlib/log.h"
#include "support/esp_keys.h"
#include "support/isakmp_tshark.h"
#include "support/strongswan_gateway.h"

namespace {

using namespace gatewaytest;

// The mode-config address as text ("10.78.0.1"); empty when the configuration holds not exactly one.
std::string ModeConfigAddress(const std::map<std::uint16_t, std::vector<std::string>>& configuration) {
  const auto found = configuration.find(1);
  if (found == configuration.end() || found->second.size() != 1) return {};
  return AddressText(found->second[0]);
}

using kvtest::EspKeysOf;

using GatewayEspKeysTest = gatewaycase::GatewaySuiteTest;

TEST_F(GatewayEspKeysTest, TsharkDecryptsTheGatewaysPingWithOurCommittedInboundKeys) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh)";
  if (kvtest::RunShell("command -v ping").status != 0) GTEST_SKIP() << "ping is not installed (scripts/setup.sh)";
  std::string error;
  const std::vector<GatewayCase> cases = SelectCases("espkeys", error);
  ASSERT_TRUE(error.empty()) << error;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  const std::string clientAddress = harness.Addresses().client;
  const std::string gatewayAddress = harness.Addresses().gateway;
  const std::string gatewayNamespace = harness.Network().GatewayNamespace();
  bool withPfs = false;
  bool withoutPfs = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const std::size_t mark = harness.Gateway().LogMark();
    const CasePolicy policy = PolicyOf(c, clientAddress);
    (policy.esp.group != 0 ? withPfs : withoutPfs) = true;
    std::string failure;
    std::string inner;
    std::vector<SADescription> inbound;
    std::string sas;
    std::string ping;
    bool probed = false;
    bool alive = false;
    bool secondQuickMode = false;
    std::vector<std::string> decrypted;
    std::vector<std::string> undecrypted;
    EngineLogCapture engineLog;
    harness.Network().RunInClient([&] {
      GatewayClient client(harness, policy, c);
      if (!client.NegotiatePhase1() || !client.WaitForTransaction()) {
        failure = client.Failure();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(client.User().mutex);
        inner = ModeConfigAddress(client.User().configuration);
      }
      if (inner.empty()) {
        failure = "no mode-config address";
        return;
      }
      // The gateway's traffic selector for us is the address it handed us.
      client.SetPhase2Address(ParseAddress(inner));
      if (!client.NegotiateQuickMode()) {
        failure = client.Failure();
        return;
      }
      if (!kvtest::WaitFor([&] { return harness.Gateway().ListSAs().find("INSTALLED") != std::string::npos; },
                           5000)) {
        failure = "the gateway installed no child SA";
        return;
      }
      sas = harness.Gateway().ListSAs();
      {
        std::lock_guard<std::mutex> lock(client.Commits().mutex);
        inbound = client.Commits().inbound;
      }
      kvtest::PacketCapture capture(harness.Network().ClientNamespace(), "cli0");
      // Plain echoes on the link until the capture shows one: from then on it takes every packet.
      probed = kvtest::WaitFor(
          [&] {
            GatewayNetwork::Exec(gatewayNamespace, "ping -n -c 1 -W 1 " + clientAddress);
            return capture.HasCaptured("icmp.type == 8 && ip.dst == " + clientAddress);
          },
          10000);
      // charon here installs no routes: the address goes to its TUN device, into the tunnel.
      GatewayNetwork::Exec(gatewayNamespace, "ip route replace " + inner + "/32 dev ipsec0");
      ping = GatewayNetwork::Exec(gatewayNamespace, "ping -n -c 3 -i 0.2 -W 1 " + inner).output;
      // tshark writes a packet to its file a moment after it arrives.
      kvtest::WaitFor([&] { return capture.HasCaptured("udp.dstport == 4500 && esp.sequence == 3"); }, 3000);
      // The ESP in UDP on our port 4500 took nothing down: the interface and phase 1 stand, and
      // a further quick mode runs over the same socket.
      alive = !client.Interface()->IsDisabled() && client.Phase1()->IsEstablished();
      secondQuickMode = client.NegotiateQuickMode();
      if (inbound.size() != 1) return;
      const std::string esp = "udp.srcport == 4500 && udp.dstport == 4500 && esp.spi == " +
                              std::string("0x") + Hex8(inbound[0].index.spi);
      decrypted = capture.Fields(esp, {"esp.sequence", "esp.icv_good", "ip.dst", "icmp.type"},
                                 kvtest::TsharkEspOptions(EspKeysOf(inbound[0], gatewayAddress, clientAddress)));
      // Without the keys tshark sees only the encrypted bytes.
      undecrypted = capture.Fields(esp, {"esp.sequence", "icmp.type"});
    });
    const std::string log = engineLog.Take();
    const std::string gatewayLog = harness.Gateway().Log().substr(mark);
    ASSERT_TRUE(failure.empty()) << failure << "\nengine log:\n" << log << "\ngateway log:\n" << gatewayLog;
    ASSERT_EQ(inbound.size(), 1u);
    const SADescription& in = inbound[0];
    // The gateway's outbound SA is our inbound one, carried in UDP.
    EXPECT_NE(sas.find("INSTALLED, TUNNEL-in-UDP"), std::string::npos) << sas;
    EXPECT_NE(sas.find("out " + Hex8(in.index.spi)), std::string::npos) << sas;
    EXPECT_NE(sas.find(inner + "/32"), std::string::npos) << "the traffic selector is our address\n" << sas;
    EXPECT_TRUE(probed) << "the capture never showed the probes";
    EXPECT_TRUE(alive) << log;
    EXPECT_TRUE(secondQuickMode) << "quick mode after the ESP\n" << log << gatewayLog;
    ASSERT_EQ(decrypted.size(), 3u) << "ping:\n" << ping << "\ncharon:\n" << gatewayLog;
    for (std::size_t i = 0; i < decrypted.size(); ++i) {
      SCOPED_TRACE(decrypted[i]);
      const std::vector<std::string> fields = kvtest::Split(decrypted[i], '\t');
      ASSERT_EQ(fields.size(), 4u);
      EXPECT_EQ(fields[0], std::to_string(i + 1)) << "ESP sequence number";
      EXPECT_EQ(fields[1], "1") << "ICV checked good with our authentication key";
      // The outer header towards us, the decrypted inner one towards the mode-config address.
      EXPECT_EQ(fields[2], clientAddress + "," + inner);
      EXPECT_EQ(fields[3], "8") << "an ICMP echo request inside";
    }
    ASSERT_EQ(undecrypted.size(), 3u);
    for (const auto& line : undecrypted) EXPECT_EQ(kvtest::Split(line, '\t').size(), 1u) << line;
    std::printf("%-44s ESP %s from the gateway: %zu echoes to %s decrypted, ICVs good\n", c.name.c_str(),
                Hex8(in.index.spi).c_str(), decrypted.size(), inner.c_str());
    if (HasFailure()) harness.Gateway().PrintLog();
  }
  if (AllCasesSelected()) {
    EXPECT_TRUE(withPfs && withoutPfs) << "cases with and without PFS";
  }
}

}  // namespace
