// The real tunnel's bench without the VPN client: the device host runs in the client namespace
// with kvfl on the bare wire link; the client's address and default route sit on kvfl's TAP; the
// gateway answers IKE through kvfl at profile 3 (not at the default profile 0); the network
// behind the gateway is reached only through the tunnel; and nothing of it outlives the test.
#include <gtest/gtest.h>

#include <string>

#include "support/tunnel_bench.h"

namespace kvtest {
namespace {

std::string LeftoversOfThisProcess() {
  const std::string prefix = std::string(GatewayNetwork::kPrefix) + std::to_string(getpid()) + "-";
  return Shell("ip netns list | grep '^" + prefix + "'; ls /etc/netns 2>/dev/null | grep '^" + prefix + "'");
}

// Whether the gateway's answer (a handshake, or the notify it gives ike-scan's plain PSK offer for
// a connection that wants XAUTH) reached the client.
bool IkeScanAnswered(const CommandResult& scan) {
  return scan.output.find("Ending ike-scan") != std::string::npos &&
         scan.output.find("0 returned handshake; 0 returned notify") == std::string::npos;
}

using TunnelBenchTest = TunnelBench;

TEST_F(TunnelBenchTest, TheClientSitsOnKvflsTapAndIkePassesAtProfile3) {
  EXPECT_EQ(InClient("ip -4 -o addr show dev cli0").output, "") << "the wire link keeps no address";
  EXPECT_NE(InClient("ip -4 -o addr show dev " + FilterTap()).output.find("inet 10.18.1.2/24"), std::string::npos);
  const std::string routes = InClient("ip -4 route show").output;
  EXPECT_NE(routes.find("default via 10.18.1.1 dev " + FilterTap() + " metric 100"), std::string::npos) << routes;
  EXPECT_NE(InClient("ip link show " + VirtualTap()).output.find(VirtualTap()), std::string::npos);

  const CommandResult ping = InClient("ping -c 2 -W 2 " + Addresses().gateway);
  EXPECT_TRUE(ping.ok()) << ping.output << m_host->Output();
  if (std::filesystem::exists(kIkeScan)) {
    const CommandResult scan = RunIkeScan(ClientNs(), Addresses().gateway, m_case);
    EXPECT_TRUE(IkeScanAnswered(scan)) << scan.output;
  }
  // Outside the tunnel the network behind the gateway stays out of reach.
  EXPECT_FALSE(InClient("ping -c 1 -W 1 " + Addresses().behind).ok());

  const pid_t host = m_host->Pid();
  TearDown();
  EXPECT_NE(kill(host, 0), 0) << "the device host outlived the bench";
  EXPECT_EQ(LeftoversOfThisProcess(), "");
}

class TunnelBenchAtProfile0Test : public TunnelBench {
 protected:
  void SetUp() override {
    m_profile = 0;
    TunnelBench::SetUp();
  }
};

TEST_F(TunnelBenchAtProfile0Test, KvflsDefaultProfileKeepsTheGatewaysAnswerOut) {
  if (!std::filesystem::exists(kIkeScan)) GTEST_SKIP() << "ike-scan is not installed (scripts/setup.sh)";
  const CommandResult scan = RunIkeScan(ClientNs(), Addresses().gateway, m_case);
  EXPECT_FALSE(IkeScanAnswered(scan)) << scan.output;
  EXPECT_TRUE(m_gateway->LogContains("received packet")) << "the request left, only the answer is blocked";
}

}  // namespace
}  // namespace kvtest
