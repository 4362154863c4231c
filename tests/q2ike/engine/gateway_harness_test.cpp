// The gateway harness proved without our engine: the cases file parses (matrix rows expand), the
// gateway of every case answers ike-scan's main- and aggressive-mode first messages, and a second
// charon running each case's phase 1 towards the gateway reaches the outcome the case expects,
// with the gateway listing the IKE SA's algorithms. The charon-to-charon times are the baseline
// for our engine's time from the first message to the established state. Root only.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_case_support.h"
#include "support/strongswan_gateway.h"

namespace {

using kvtest::GatewayCase;
using kvtest::GatewayHarness;
using kvtest::GatewayNetwork;

using gatewaycase::kCasesFile;

std::vector<GatewayCase> CasesFor(const std::string& initiator, bool nat) {
  std::string error;
  std::vector<GatewayCase> all = kvtest::LoadGatewayCases(kCasesFile, &error);
  EXPECT_TRUE(error.empty()) << error;
  const std::string selection = gatewaycase::SelectionError(all);
  EXPECT_TRUE(selection.empty()) << selection;
  // KV_GATEWAY_CASE=<text> runs only the cases whose name holds the text.
  const char* only = std::getenv("KV_GATEWAY_CASE");
  std::vector<GatewayCase> chosen;
  for (const auto& c : all)
    if (c.RunsWith(initiator) && c.Nat() == nat && (only == nullptr || c.name.find(only) != std::string::npos))
      chosen.push_back(c);
  return chosen;
}

TEST(GatewayCasesTest, MatrixRowsExpandAndBadLinesAreNamed) {
  std::string error;
  auto cases = kvtest::ParseGatewayCases(
      "# comment\n"
      "[m ${c}-${h}]\n"
      "matrix.c = 3des aes128\n"
      "matrix.h = md5 sha1\n"
      "gateway.proposals = ${c}-${h}-modp1024\n"
      "initiators = engine charon\n"
      "\n"
      "[plain]\n"
      "  gateway.psk  =  a = b  \n",
      &error);
  EXPECT_TRUE(error.empty()) << error;
  ASSERT_EQ(cases.size(), 5u);
  EXPECT_EQ(cases[0].name, "m 3des-md5");
  EXPECT_EQ(cases[3].name, "m aes128-sha1");
  EXPECT_EQ(cases[3].Get("gateway.proposals"), "aes128-sha1-modp1024");
  EXPECT_EQ(cases[3].Get("var.c"), "aes128");
  EXPECT_FALSE(cases[3].Has("matrix.c"));
  EXPECT_TRUE(cases[1].RunsWith("charon"));
  EXPECT_FALSE(cases[1].RunsWith("ike-scan"));
  EXPECT_EQ(cases[4].Get("gateway.psk"), "a = b");
  EXPECT_TRUE(cases[4].RunsWith("engine"));  // the default

  kvtest::ParseGatewayCases("[a]\nno equals sign here\n", &error);
  EXPECT_EQ(error, "line 2: no equals sign here");

  // The project's own file parses and names the table the gateway must list.
  auto file = kvtest::LoadGatewayCases(kCasesFile, &error);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_GE(file.size(), 48u);
  const auto p = kvtest::ParseIkeProposal("aes192-md5-modp1536");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->listed, "AES_CBC-192/HMAC_MD5_96/PRF_HMAC_MD5/MODP_1536");
  EXPECT_EQ(kvtest::IkeScanTransform("3des-sha1-modp768"), "(1=5,2=2,3=1,4=1)");
}

// KV_GATEWAY_CASE must name some case: a text that names none fails the selection with a message
// naming it, instead of passing with nothing run.
TEST(GatewayCasesTest, ASelectionThatNamesNoCaseIsAnError) {
  const char* before = std::getenv("KV_GATEWAY_CASE");
  const std::string saved = before != nullptr ? before : "";
  struct Row {
    const char* text;
    bool error;
  } rows[] = {{"aggressive psk", false}, {"main psk behind nat", false}, {"aggresive psk", true}, {"zz-none", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    setenv("KV_GATEWAY_CASE", row.text, 1);
    std::string error;
    const auto cases = gatewaycase::SelectCases("engine", error);
    if (row.error) {
      EXPECT_NE(error.find(std::string("\"") + row.text + "\""), std::string::npos) << error;
      EXPECT_TRUE(cases.empty());
    } else {
      EXPECT_EQ(error, "");
      EXPECT_FALSE(cases.empty());
    }
  }
  if (before != nullptr) {
    setenv("KV_GATEWAY_CASE", saved.c_str(), 1);
  } else {
    unsetenv("KV_GATEWAY_CASE");
  }
}

TEST(GatewayHarnessTest, IkeScanHandshakesInMainAndAggressiveMode) {
  const std::string missing = kvtest::GatewayHarnessMissing(true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  const auto cases = CasesFor("ike-scan", false);
  if (cases.empty() && !gatewaycase::AllCasesSelected()) GTEST_SKIP() << "KV_GATEWAY_CASE selects no ike-scan case";
  ASSERT_FALSE(cases.empty());
  // The modes the selection holds (both, with every case) are the ones that must answer.
  bool wantMain = gatewaycase::AllCasesSelected(), wantAggressive = gatewaycase::AllCasesSelected();
  for (const auto& c : cases) {
    if (c.Get("expect") == "no-proposal") continue;
    (c.Aggressive() ? wantAggressive : wantMain) = true;
  }
  // tshark on the client's link sees the exchanges of both modes.
  const bool tshark = kvtest::RunShell("command -v tshark").ok();
  std::unique_ptr<kvtest::PacketCapture> capture;
  if (tshark) {
    capture = std::make_unique<kvtest::PacketCapture>(harness.Network().ClientNamespace(), "cli0");
    // From the first echo it shows on, the capture takes every packet.
    ASSERT_TRUE(capture->Mark(harness.Addresses().gateway)) << "the capture never started";
  }
  int main = 0, aggressive = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const auto scan = kvtest::RunIkeScan(harness.Network().ClientNamespace(), harness.Addresses().gateway, c);
    if (c.Get("expect") == "no-proposal") {
      EXPECT_NE(scan.output.find("NO-PROPOSAL-CHOSEN"), std::string::npos) << scan.output;
      continue;
    }
    const char* answer = c.Aggressive() ? "Aggressive Mode Handshake returned" : "Main Mode Handshake returned";
    EXPECT_NE(scan.output.find(answer), std::string::npos) << scan.output;
    (c.Aggressive() ? aggressive : main)++;
  }
  EXPECT_EQ(main > 0, wantMain) << main << " main-mode handshakes";
  EXPECT_EQ(aggressive > 0, wantAggressive) << aggressive << " aggressive-mode handshakes";
  if (capture) {
    ASSERT_TRUE(capture->Ok());
    // The last scan's answers are in the file once a later echo is.
    ASSERT_TRUE(capture->Mark(harness.Addresses().gateway)) << "the capture stopped taking packets";
    const auto exchanges = capture->Fields("isakmp && udp.srcport == 500", {"ip.src", "isakmp.exchangetype"});
    const auto seen = [&](const std::string& line) {
      return std::find(exchanges.begin(), exchanges.end(), line) != exchanges.end();
    };
    EXPECT_EQ(seen(harness.Addresses().gateway + "\t2"), wantMain) << exchanges.size() << " ISAKMP packets";
    EXPECT_EQ(seen(harness.Addresses().gateway + "\t4"), wantAggressive) << exchanges.size() << " ISAKMP packets";
  }
}

// Runs every charon case of one topology; returns the phase-1 times of the established ones.
void RunCharonCases(GatewayNetwork::Topology topology, std::vector<std::pair<std::string, double>>& times) {
  const bool nat = topology == GatewayNetwork::Topology::Nat;
  GatewayHarness harness(topology, !nat);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  for (const auto& c : CasesFor("charon", nat)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const std::string expect = c.Get("expect", "established");
    const auto proposal = kvtest::ParseIkeProposal(c.Get("gateway.proposals"));
    const std::size_t gatewayMark = harness.Gateway().LogMark();
    if (c.GatewayInitiates()) {
      ASSERT_TRUE(harness.LoadClientResponder(c)) << harness.ClientCharon().Error();
      const auto initiated = harness.Gateway().Initiate();
      EXPECT_TRUE(initiated.ok()) << initiated.output;
      EXPECT_TRUE(harness.ClientCharon().WaitForEstablished(proposal ? proposal->listed : ""));
      continue;
    }
    const auto ms = harness.RunSecondInitiator(c, 10, nat);
    const std::string gatewayLog = harness.Gateway().Log().substr(gatewayMark);
    if (expect == "established") {
      ASSERT_TRUE(ms.has_value()) << harness.LastInitiate().output;
      times.emplace_back(c.name, *ms);
      // The gateway times the same exchange from its own log.
      EXPECT_TRUE(harness.GatewayPhase1Milliseconds(gatewayMark).has_value());
      EXPECT_TRUE(harness.Gateway().WaitForEstablished(proposal ? proposal->listed : ""))
          << harness.Gateway().ListSAs();
      if (c.Has("expect.nat")) {
        EXPECT_EQ(gatewayLog.find("remote host is behind NAT") != std::string::npos, c.Flag("expect.nat"));
      }
    } else if (expect == "auth-failed") {
      EXPECT_FALSE(ms.has_value());
      EXPECT_FALSE(harness.Gateway().HasEstablishedSA());
    } else if (expect == "no-proposal") {
      EXPECT_FALSE(ms.has_value());
      EXPECT_NE(gatewayLog.find("no proposal found"), std::string::npos);
    } else {
      ADD_FAILURE() << "unknown expectation " << expect;
    }
  }
}

void PrintTimes(const char* title, std::vector<std::pair<std::string, double>> times) {
  if (times.empty()) return;
  for (const auto& [name, ms] : times) std::printf("charon phase 1 %-45s %7.1f ms\n", name.c_str(), ms);
  std::vector<double> values;
  for (const auto& t : times) values.push_back(t.second);
  std::sort(values.begin(), values.end());
  std::printf("%s: %zu phase 1 exchanges from first message to established: median %.1f ms, min %.1f ms, "
              "max %.1f ms\n",
              title, values.size(), values[values.size() / 2], values.front(), values.back());
}

std::string NamespacesOfThisProcess() {
  std::string mine;
  std::istringstream list(kvtest::RunShell("ip netns list").output);
  const std::string prefix = "kvgw" + std::to_string(getpid()) + "-";
  for (std::string line; std::getline(list, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) mine += line + "\n";
  return mine;
}

TEST(GatewayHarnessTest, CharonInitiatorReachesEachCasesOutcome) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<std::pair<std::string, double>> times;
  RunCharonCases(GatewayNetwork::Topology::Direct, times);
  // The harness took its namespaces with it.
  EXPECT_EQ(NamespacesOfThisProcess(), "");
  PrintTimes("charon to charon", times);
  if (std::getenv("KV_GATEWAY_CASE") == nullptr) {
    EXPECT_GE(times.size(), 48u);
  }
}

TEST(GatewayHarnessTest, CharonBehindTheMasqueradingNamespaceIsSeenBehindNat) {
  const std::string missing = kvtest::GatewayHarnessMissing(false, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<std::pair<std::string, double>> times;
  RunCharonCases(GatewayNetwork::Topology::Nat, times);
  PrintTimes("charon to charon through NAT", times);
  if (std::getenv("KV_GATEWAY_CASE") == nullptr) {
    EXPECT_GE(times.size(), 1u);
  }
}

}  // namespace
