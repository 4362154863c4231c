// Time from the first message to the committed SAs against the real gateway, for our engine beside
// two other road-warrior clients of the same gateway configuration in the same run: strongSwan's
// charon as initiator (its own namespace) and vpnc. Every case of gateway_cases.txt whose
// initiators name "timing" runs a few times with each client, interleaved; the figures are printed
// as a table, never checked against a limit (only that each client got its SAs).
//
// The yardstick common to all three is the wire: a capture in the gateway's namespace, from the
// client's first message to its last quick-mode message (QM3), split into the time spent in the
// client's turns (the gap before each message the client sends) and in the gateway's turns. Each
// client's own figure is printed beside it: our engine from NegotiatePhase1SA to the manager's
// CommitSA, charon from its first packet to its "CHILD_SA ... established" line, vpnc from its
// start to the call of its connect script (which comes after mode config, before quick mode).
// For the middle run of each client the exchange is printed message by message. Our engine runs
// twice a round: once with phase 1 started 600 ms after its interface was made (the row "engine",
// which so leaves out the listen loop's first 500 ms wait for sockets), once right after the
// interface was made ("engine, at once", that wait included); the table says so.
//
// KV_TIMING_RUNS sets the repetitions (default 5); KV_GATEWAY_CASE picks cases by name. Root only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_case_support.h"
#include "gateway_client.h"
#include "support/strongswan_gateway.h"
#include "support/vpnc_client.h"

namespace {

using namespace gatewaytest;

using Clock = std::chrono::steady_clock;

// Waits with a fine step, so that the wait adds almost nothing to what is measured.
bool WaitClosely(const std::function<bool()>& condition, int milliseconds) {
  return kvtest::WaitFor(condition, milliseconds, std::chrono::microseconds(200));
}

double EpochSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// One run of one client: its window on the wall clock (to find its packets), its own figure.
struct TimedRun {
  std::string client;   // the client's address as the gateway sees it
  double from = 0;      // epoch seconds
  double to = 0;
  std::optional<double> ownMs;
  std::string failure;  // empty when the client got its SAs
};

// How long the "engine" row waits after making the interface before phase 1 starts.
constexpr int kSettleMs = 600;

// Our engine: phase 1, XAUTH and mode config, quick mode. Phase 2 starts as soon as the mode-config
// answer has made the transactions complete, as the manager does on that event. With settled, the
// engine's listen loop has taken up the new interface's sockets before the first message; without,
// phase 1 starts right after the interface was made.
TimedRun RunEngine(GatewayHarness& harness, const GatewayCase& c, const CasePolicy& policy, bool settled) {
  TimedRun run;
  run.client = harness.Addresses().client;
  harness.Network().RunInClient([&] {
    GatewayClient client(harness, policy, c);
    if (!client.Start(settled ? kSettleMs : 0)) {
      run.failure = client.Failure();
      return;
    }
    const std::uint32_t mode = gatewayclient::ModeOf(c);
    run.from = EpochSeconds(std::chrono::system_clock::now());
    const auto start = Clock::now();
    if (client.Interface()->NegotiatePhase1SA(ParseAddress(harness.Addresses().gateway), 500, mode) < 0) {
      run.failure = "NegotiatePhase1SA failed";
      return;
    }
    if (!WaitClosely([&] { return client.FindEstablishedPhase1(); }, 10000)) {
      run.failure = "phase 1 not established";
      return;
    }
    if (!policy.xauthUser.empty()) {
      WaitClosely([&] { return client.TransactionSettled(); }, 10000);
      if (client.XauthOutcome() != "complete") {
        run.failure = "XAUTH " + client.XauthOutcome();
        return;
      }
    }
    TRefPointer<enginetest::TestRequest> rpRequest = new enginetest::TestRequest("tunnel");
    if (client.Phase1Ref()->NegotiatePhase2SA(rpRequest.Get()) < 0) {
      run.failure = "NegotiatePhase2SA failed";
      return;
    }
    if (!WaitClosely([&] { return client.Commits().Commits() > 0; }, 10000)) {
      run.failure = "no commit";
      return;
    }
    {
      std::lock_guard<std::mutex> lock(client.Commits().mutex);
      run.ownMs = std::chrono::duration<double, std::milli>(client.Commits().history.front().at - start).count();
    }
    run.to = EpochSeconds(std::chrono::system_clock::now());
  });
  return run;
}

// charon as initiator in its own namespace, until its child SA is installed.
TimedRun RunCharon(GatewayHarness& harness, const GatewayCase& c) {
  TimedRun run;
  run.client = harness.Addresses().initiator;
  run.from = EpochSeconds(std::chrono::system_clock::now());
  run.ownMs = harness.RunSecondInitiatorChild(c);
  run.to = EpochSeconds(std::chrono::system_clock::now());
  if (!run.ownMs)
    run.failure = "charon initiator: " + harness.SecondInitiator().Error() + harness.LastInitiate().output;
  harness.SecondInitiator().TerminateAll();
  return run;
}

// vpnc in the client namespace, until the gateway has installed its child SA.
TimedRun RunVpnc(GatewayHarness& harness, const GatewayCase& c, const CasePolicy& policy) {
  TimedRun run;
  run.client = harness.Addresses().client;
  kvtest::VpncClient::Settings s;
  s.gateway = harness.Addresses().gateway;
  const std::string identity = c.Get("engine.identity");
  s.groupId = identity.rfind("keyid:", 0) == 0 ? identity.substr(6) : identity;
  s.groupSecret = c.Get("engine.psk");
  s.user = policy.xauthUser;
  s.password = policy.xauthPassword;
  // vpnc's names of the groups 1, 2 and 5.
  auto group = [](std::uint32_t number, const char* none) {
    return number == 0 ? std::string(none) : "dh" + std::to_string(number);
  };
  const auto proposal = kvtest::ParseIkeProposal(c.Get("engine.proposals"));
  s.dhGroup = group(proposal ? proposal->group : 2, "dh2");
  s.pfs = group(policy.esp.group, "nopfs");
  const std::size_t mark = harness.Gateway().LogMark();
  kvtest::VpncClient vpnc;
  run.from = EpochSeconds(std::chrono::system_clock::now());
  if (!vpnc.Start(harness.Network().ClientNamespace(), s)) {
    run.failure = "vpnc did not start";
    return run;
  }
  run.ownMs = vpnc.WaitForConnect(10000);
  // Not measured (the capture has the times): a coarse wait, which leaves the gateway the CPU.
  const bool installed = kvtest::WaitFor(
      [&] { return harness.Gateway().Log().find(kvtest::kChildEstablished, mark) != std::string::npos; }, 10000);
  run.to = EpochSeconds(std::chrono::system_clock::now());
  const auto configuration = vpnc.Configuration();
  vpnc.Stop();
  if (!run.ownMs || !installed) {
    run.failure = "vpnc: no connect call or no child SA at the gateway\n" + vpnc.Output();
  } else if (const std::string pool = c.Get("gateway.pool");
             configuration.count("INTERNAL_IP4_ADDRESS") == 0 ||
             configuration.at("INTERNAL_IP4_ADDRESS").rfind(pool.substr(0, pool.rfind('.') + 1), 0) != 0) {
    run.failure = "vpnc: no address of the gateway's pool in its configuration\n" + vpnc.Output();
  }
  harness.Gateway().TerminateAll();
  return run;
}

// One ISAKMP datagram of the capture.
struct Packet {
  double at = 0;  // epoch seconds
  std::string source;
  std::string destination;
  int exchange = 0;
  std::string messageId;
};

std::vector<Packet> ParsePackets(const std::vector<std::string>& lines) {
  std::vector<Packet> packets;
  for (const std::string& line : lines) {
    const std::vector<std::string> fields = kvtest::Split(line, '\t');
    if (fields.size() < 5 || fields[3].empty()) continue;
    Packet p;
    p.at = std::strtod(fields[0].c_str(), nullptr);
    p.source = fields[1];
    p.destination = fields[2];
    p.exchange = std::atoi(fields[3].c_str());
    p.messageId = fields[4];
    packets.push_back(p);
  }
  return packets;
}

// A run on the wire: the client's first message to its last message of its first quick mode.
struct Wire {
  bool found = false;
  double totalMs = 0;
  double clientMs = 0;   // the gaps before the messages the client sent
  double gatewayMs = 0;  // the gaps before the messages the gateway sent
  std::string timeline;
};

std::string ExchangeName(int exchange) {
  switch (exchange) {
    case 2: return "MM";
    case 4: return "AM";
    case 5: return "INFO";
    case 6: return "TX";
    case 32: return "QM";
    default: return std::to_string(exchange);
  }
}

Wire WireOf(const TimedRun& run, const std::vector<Packet>& all) {
  Wire wire;
  std::vector<Packet> packets;
  for (const Packet& p : all)
    if (p.at >= run.from && p.at <= run.to + 0.001 && (p.source == run.client || p.destination == run.client))
      packets.push_back(p);
  std::size_t first = packets.size();
  std::string quickId;
  std::size_t last = packets.size();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].source != run.client) continue;
    if (first == packets.size()) first = i;
    if (packets[i].exchange != 32) continue;
    if (quickId.empty()) quickId = packets[i].messageId;
    if (packets[i].messageId == quickId) last = i;
  }
  if (first == packets.size() || last == packets.size()) return wire;
  wire.found = true;
  wire.totalMs = (packets[last].at - packets[first].at) * 1000;
  std::ostringstream timeline;
  for (std::size_t i = first; i <= last; ++i) {
    const bool fromClient = packets[i].source == run.client;
    const double gap = i == first ? 0 : (packets[i].at - packets[i - 1].at) * 1000;
    (fromClient ? wire.clientMs : wire.gatewayMs) += gap;
    char step[64];
    std::snprintf(step, sizeof step, "%s%s +%.1f", fromClient ? "> " : "< ", ExchangeName(packets[i].exchange).c_str(),
                  gap);
    timeline << (i == first ? "" : ", ") << step;
  }
  wire.timeline = timeline.str();
  return wire;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using GatewayTimingTest = gatewaycase::GatewaySuiteTest;

TEST_F(GatewayTimingTest, FirstMessageToCommittedSAsBesideCharonAndVpnc) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string vpncMissing = kvtest::VpncMissing();
  std::string error;
  const std::vector<GatewayCase> cases = SelectCases("timing", error);
  ASSERT_TRUE(error.empty()) << error;
  if (cases.empty()) GTEST_SKIP() << "no timing case selected";
  const char* runsText = std::getenv("KV_TIMING_RUNS");
  const int runs = std::max(1, runsText != nullptr ? std::atoi(runsText) : 5);

  GatewayHarness harness(GatewayNetwork::Topology::Direct, true);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  const bool tshark = kvtest::RunShell("command -v tshark").ok();
  std::optional<kvtest::PacketCapture> capture;
  if (tshark) capture.emplace(harness.Network().GatewayNamespace(), "any");

  const std::vector<std::string> clients = {"engine", "engine, at once", "charon", "vpnc"};
  std::map<std::string, std::map<std::string, std::vector<TimedRun>>> results;  // case, client
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const CasePolicy policy = PolicyOf(c, harness.Addresses().client);
    for (int i = 0; i < runs; ++i) {
      // Interleaved, so that every client meets the machine in the same state.
      for (const bool settled : {true, false}) {
        TimedRun engine = RunEngine(harness, c, policy, settled);
        harness.Gateway().TerminateAll();
        EXPECT_EQ(engine.failure, "");
        results[c.name][settled ? "engine" : "engine, at once"].push_back(engine);
      }
      TimedRun charon = RunCharon(harness, c);
      harness.Gateway().TerminateAll();
      EXPECT_EQ(charon.failure, "");
      results[c.name]["charon"].push_back(charon);
      if (vpncMissing.empty()) {
        TimedRun vpnc = RunVpnc(harness, c, policy);
        EXPECT_EQ(vpnc.failure, "");
        results[c.name]["vpnc"].push_back(vpnc);
      }
    }
  }

  std::vector<Packet> packets;
  if (capture)
    packets = ParsePackets(capture->Fields(
        "isakmp", {"frame.time_epoch", "ip.src", "ip.dst", "isakmp.exchangetype", "isakmp.messageid"}));

  std::printf("\nTime from the first message to the committed SAs: median of %d runs (min-max), ms\n", runs);
  std::printf("  wire: the client's first message to its QM3 (capture at the gateway), split into the\n"
              "        client's and the gateway's turns; own: the client's own figure (engine: to CommitSA;\n"
              "        charon: to its CHILD_SA line; vpnc: to its connect script, before its quick mode)\n");
  std::printf("  engine: phase 1 starts %d ms after the interface is made, after the listen loop's first\n"
              "        500 ms wait (it found no socket when it started), which this row therefore hides;\n"
              "  engine, at once: phase 1 right after the interface is made, that wait included\n",
              kSettleMs);
  for (const auto& c : cases) {
    std::printf("\n%s\n", c.name.c_str());
    std::printf("  %-16s %-22s %-10s %-10s %-22s\n", "client", "wire", "client's", "gateway's", "own");
    std::vector<std::pair<std::string, std::string>> timelines;
    for (const std::string& name : clients) {
      const auto it = results[c.name].find(name);
      if (it == results[c.name].end()) {
        std::printf("  %-16s not run: %s\n", name.c_str(), vpncMissing.c_str());
        continue;
      }
      std::vector<double> total, client, gateway, own;
      std::vector<std::pair<double, std::string>> byTotal;
      for (const TimedRun& run : it->second) {
        if (!run.failure.empty()) continue;
        if (run.ownMs) own.push_back(*run.ownMs);
        const Wire wire = WireOf(run, packets);
        if (!wire.found) continue;
        total.push_back(wire.totalMs);
        client.push_back(wire.clientMs);
        gateway.push_back(wire.gatewayMs);
        byTotal.emplace_back(wire.totalMs, wire.timeline);
      }
      char wireText[64] = "-";
      if (!total.empty())
        std::snprintf(wireText, sizeof wireText, "%.1f (%.1f-%.1f)", Median(total),
                      *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()));
      char ownText[64] = "-";
      if (!own.empty())
        std::snprintf(ownText, sizeof ownText, "%.1f (%.1f-%.1f)", Median(own), *std::min_element(own.begin(), own.end()),
                      *std::max_element(own.begin(), own.end()));
      std::printf("  %-16s %-22s %-10.1f %-10.1f %-22s\n", name.c_str(), wireText, Median(client), Median(gateway), ownText);
      if (!byTotal.empty()) {
        std::sort(byTotal.begin(), byTotal.end());
        timelines.emplace_back(name + ", middle run", byTotal[byTotal.size() / 2].second);
        // A run far above the others shows where its wait was.
        if (byTotal.back().first > 2 * Median(total) + 50) timelines.emplace_back(name + ", slowest run", byTotal.back().second);
      }
    }
    for (const auto& [name, timeline] : timelines)
      std::printf("  %s (> sent by the client, < by the gateway, +ms since the message before):\n    %s\n",
                  name.c_str(), timeline.c_str());
  }
  if (!tshark) std::printf("(tshark is not installed: no wire figures)\n");
  if (HasFailure()) harness.Gateway().PrintLog();
}

}  // namespace
