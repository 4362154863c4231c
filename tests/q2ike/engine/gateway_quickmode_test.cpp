// Quick mode against the real gateway (strongSwan's charon, tests/support/strongswan_gateway.h):
// every case of gateway_cases.txt whose initiators name "quickmode" runs phase 1 and then quick
// mode from our engine in the client namespace, with the case's engine.* settings as its
// manager's policy. The gateway must list the child SA with our SPIs and UDP encapsulation, and
// the test manager must have recorded a commit with the same SPIs, algorithms and lifetimes.
// Root only.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_case_support.h"
#include "gateway_client.h"
#include "mlib/log.h"
#include "support/strongswan_gateway.h"

namespace {

using namespace gatewaytest;

using GatewayQuickModeTest = gatewaycase::GatewaySuiteTest;

TEST_F(GatewayQuickModeTest, PhaseOneThenQuickModeCommitsWhatTheGatewayInstalls) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const std::vector<GatewayCase> cases = SelectCases("quickmode", error, gatewaycase::IsDirect);
  ASSERT_TRUE(error.empty()) << error;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  std::vector<std::pair<std::string, double>> times;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const std::size_t mark = harness.Gateway().LogMark();
    const CasePolicy policy = PolicyOf(c, harness.Addresses().client);
    const std::string expect = c.Get("expect", "established");
    std::string xauthOutcome;
    std::map<std::uint16_t, std::vector<std::string>> configuration;
    bool phase1Dead = false;
    bool gatewayDeleted = false;
    std::string sas;
    bool committed = false;
    std::string failure;
    double elapsed = 0;
    std::vector<SADescription> inbound;
    std::vector<SADescription> outbound;
    bool natDetected = false;
    std::uint32_t proposedMode = 0;
    EngineLogCapture engineLog;
    harness.Network().RunInClient([&] {
      GatewayClient client(harness, policy, c);
      ASSERT_TRUE(client.Start()) << client.Failure();
      const bool established = client.NegotiatePhase1();
      if (expect == "xauth-failed") {
        // The refusal may come before the walk above saw the session established.
        kvtest::WaitFor([&] { return client.XauthOutcome() == "failed"; }, 10000);
        xauthOutcome = client.XauthOutcome();
        phase1Dead = kvtest::WaitFor([&] { return client.Phase1Gone(); }, 5000);
        // charon ends its IKE SA on our ACK of the failed status, or on our delete when that
        // arrives first.
        gatewayDeleted = kvtest::WaitFor(
            [&] {
              const std::string gatewayLog = harness.Gateway().Log().substr(mark);
              return gatewayLog.find("destroying IKE_SA after failed XAuth authentication") != std::string::npos ||
                     gatewayLog.find("received DELETE for IKE_SA") != std::string::npos;
            },
            5000);
        return;
      }
      ASSERT_TRUE(established) << client.Failure();
      if (!policy.xauthUser.empty()) {
        // XAUTH (and mode config) before quick mode.
        client.WaitForTransaction();
        xauthOutcome = client.XauthOutcome();
        std::lock_guard<std::mutex> lock(client.User().mutex);
        configuration = client.User().configuration;
      }
      committed = client.NegotiateQuickMode();
      failure = client.Failure();
      elapsed = client.ElapsedMs();
      if (committed) {
        kvtest::WaitFor([&] { return harness.Gateway().ListSAs().find("INSTALLED") != std::string::npos; }, 5000);
        sas = harness.Gateway().ListSAs();
      }
      CommitLog& commits = client.Commits();
      std::lock_guard<std::mutex> lock(commits.mutex);
      inbound = commits.inbound;
      outbound = commits.outbound;
      natDetected = commits.natDetected;
      proposedMode = commits.proposedMode;
    });
    const std::string log = engineLog.Take();
    const std::string gatewayLog = harness.Gateway().Log().substr(mark);
    if (!policy.xauthUser.empty()) {
      EXPECT_EQ(xauthOutcome, expect == "xauth-failed" ? "failed" : "complete") << log << gatewayLog;
    }
    if (expect == "xauth-failed") {
      EXPECT_TRUE(phase1Dead) << log;
      // charon drops its IKE SA when our ACK of the failed status or our delete arrives.
      EXPECT_TRUE(gatewayDeleted) << gatewayLog;
      EXPECT_NE(log.find("XAuth Extended Authentication Failed"), std::string::npos) << log;
      EXPECT_NE(log.find("Send Phase 1 Delete Message"), std::string::npos) << "the ISAKMP delete\n" << log;
      EXPECT_EQ(log.find(policy.xauthPassword), std::string::npos) << "the password never reaches the log";
      continue;
    }
    if (policy.modeConfig) {
      // The configuration equals the gateway's settings.
      ASSERT_EQ(configuration[1].size(), 1u) << log;
      const std::string inner = AddressText(configuration[1][0]);
      EXPECT_EQ(inner.rfind(c.Get("gateway.pool").substr(0, c.Get("gateway.pool").rfind('.') + 1), 0), 0u) << inner;
      if (c.Has("gateway.dns")) {
        ASSERT_EQ(configuration[3].size(), 1u);
        EXPECT_EQ(AddressText(configuration[3][0]), c.Get("gateway.dns"));
      }
      if (c.Has("gateway.pool.nbns")) {
        ASSERT_EQ(configuration[4].size(), 1u);
        EXPECT_EQ(AddressText(configuration[4][0]), c.Get("gateway.pool.nbns"));
      }
      if (c.Has("expect.banner")) {
        ASSERT_EQ(configuration[0x7000].size(), 1u);
        EXPECT_EQ(configuration[0x7000][0], c.Get("expect.banner"));
      }
      if (c.Has("expect.domain")) {
        ASSERT_EQ(configuration[0x7002].size(), 1u);
        EXPECT_EQ(configuration[0x7002][0], c.Get("expect.domain"));
      }
      std::printf("%-40s mode config: address %s\n", c.name.c_str(), inner.c_str());
    }
    ASSERT_TRUE(committed) << failure << "\nengine log:\n" << log << "\ngateway log:\n" << gatewayLog;
    times.emplace_back(c.name, elapsed);
    ASSERT_EQ(inbound.size(), 1u);
    const SADescription& in = inbound[0];
    const SADescription& out = outbound[0];
    // charon's encap = yes fakes a NAT in its NAT-D payloads: our session saw it and proposed the
    // UDP-encapsulated tunnel, committed as tunnel with the UDP-encapsulation flag.
    EXPECT_TRUE(natDetected) << log;
    EXPECT_NE(log.find("NAT Detected"), std::string::npos) << log;
    EXPECT_EQ(proposedMode, ENCAPSULATION_UDP_TUNNEL);
    EXPECT_EQ(in.mode, 1u);
    EXPECT_EQ(in.flags & SA_FLAG_UDP_ENCAPSULATION, SA_FLAG_UDP_ENCAPSULATION);
    EXPECT_EQ(in.index.sa_type, SA_TYPE_ESP);
    EXPECT_EQ(in.ipsec.cipher, policy.esp.transform);
    EXPECT_EQ(in.ipsec.authentication_algorithm, policy.esp.authentication);
    EXPECT_EQ(out.ipsec.cipher_key_length, in.ipsec.cipher_key_length);
    EXPECT_EQ(in.hard_time, policy.lifetimeSeconds * 1000);
    // The gateway lists the child SA with our SPIs: its inbound SPI is our outbound one.
    EXPECT_NE(sas.find("INSTALLED, TUNNEL-in-UDP"), std::string::npos) << sas;
    EXPECT_NE(sas.find(policy.esp.listed), std::string::npos) << sas;
    EXPECT_NE(sas.find("in  " + Hex8(out.index.spi)), std::string::npos) << sas;
    EXPECT_NE(sas.find("out " + Hex8(in.index.spi)), std::string::npos) << sas;
    if (policy.esp.group != 0) {
      EXPECT_NE(sas.find("MODP_"), std::string::npos) << "PFS group listed\n" << sas;
    }
    std::printf("%-40s committed ESP in %s out %s, %s, %.1f ms from the first message\n", c.name.c_str(),
                Hex8(in.index.spi).c_str(), Hex8(out.index.spi).c_str(), (in.flags & 2) ? "UDP-encapsulated" : "plain",
                elapsed);
    if (HasFailure()) harness.Gateway().PrintLog();
  }
  if (AllCasesSelected()) {
    EXPECT_GE(cases.size(), 2u);
  }
}

}  // namespace
