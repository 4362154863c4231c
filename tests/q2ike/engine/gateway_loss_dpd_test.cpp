// Our engine against the real gateway (strongSwan's charon, tests/support/strongswan_gateway.h)
// when the path or the gateway fails:
//   - cases whose initiators name "loss": nftables in the gateway's namespace drops every n-th IKE
//     datagram each way (loss.every; on its input, so our datagrams vanish on the way, and on
//     its output), and the whole negotiation (phase 1, XAUTH, mode config, quick mode) still ends
//     with the commit and the gateway's child SA;
//   - cases whose initiators name "deadpeer": once the tunnel is up the gateway is killed and
//     restarted (it lost every SA), the test manager's packet counters say that traffic goes out
//     and nothing comes back, and the dead-peer check ends the phase-2 session with a delete;
//     then the phase-1 session (its idle limit) and the peer (its 5 s idle limit) go.
// Root only; KV_GATEWAY_CASE picks cases by a part of their name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway_case_support.h"
#include "gateway_client.h"
#include "mlib/log.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "support/strongswan_gateway.h"

namespace {

using namespace gatewaytest;

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The case's policy with engine.ike_idle (seconds) as the idle limit of our phase-1 proposal.
CasePolicy LossPolicyOf(const GatewayCase& c, const std::string& clientAddress) {
  CasePolicy policy = PolicyOf(c, clientAddress);
  const auto idle = static_cast<std::uint32_t>(std::stoul(c.Get("engine.ike_idle", "0")));
  for (C_SAParameters& record : policy.proposals) record.Description.idle_time = idle;
  return policy;
}

// What the engine holds, read without keeping a reference (a visit removes only objects that
// nobody else holds).
struct EngineView {
  bool peer = false;
  std::vector<std::uint32_t> phase1;                            // UIDs on the peer's list
  std::vector<std::pair<std::uint32_t, std::uint32_t>> phase2;  // UID and state, on their lists

  bool HasPhase1(std::uint32_t uid) const { return std::find(phase1.begin(), phase1.end(), uid) != phase1.end(); }
  std::optional<std::uint32_t> Phase2State(std::uint32_t uid) const {
    for (const auto& [u, state] : phase2)
      if (u == uid) return state;
    return std::nullopt;
  }
};

EngineView Look(C_NetworkInterface* networkInterface) {
  EngineView view;
  TRefPointer<C_Peer> rpPeer = gatewayclient::FirstPeer(networkInterface);
  if (rpPeer.Get() == nullptr) return view;
  view.peer = true;
  gatewayclient::VisitPhase1Sessions(rpPeer.Get(), [&](C_Phase1SessionBase* session) {
    view.phase1.push_back(session->GetUID());
    gatewayclient::Phase2Collector collector;
    session->VisitPhase2Sessions(collector);
    for (const auto& rpPhase2 : collector.sessions) {
      const auto* quick = dynamic_cast<const C_QuickModeSession*>(rpPhase2.Get());
      view.phase2.emplace_back(rpPhase2->GetUID(), quick != nullptr ? quick->State().GetState() : 99u);
    }
    return true;
  });
  return view;
}

using GatewayLossDpdTest = gatewaycase::GatewaySuiteTest;

// ---- loss ----

TEST_F(GatewayLossDpdTest, DatagramsLostEachWayAndTheWholeNegotiationStillCommits) {
  const std::string missing = kvtest::GatewayHarnessMissing(false, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const std::vector<GatewayCase> cases = SelectCases("loss", error);
  ASSERT_TRUE(error.empty()) << error;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const std::size_t mark = harness.Gateway().LogMark();
    const CasePolicy policy = LossPolicyOf(c, harness.Addresses().client);
    kvtest::IkeDatagramLoss loss(harness.Network().GatewayNamespace(), std::stoi(c.Get("loss.every", "5")));
    ASSERT_TRUE(loss.Ok()) << loss.Error();
    bool committed = false;
    std::string failure;
    std::string xauth;
    std::size_t addresses = 0;
    double elapsed = 0;
    std::vector<SADescription> inbound, outbound;
    std::string sas;
    EngineLogCapture engineLog;
    harness.Network().RunInClient([&] {
      GatewayClient client(harness, policy, c);
      committed = client.NegotiatePhase1(30000) && client.WaitForTransaction(30000) && client.NegotiateQuickMode(30000);
      failure = client.Failure();
      xauth = client.XauthOutcome();
      elapsed = client.ElapsedMs();
      {
        std::lock_guard<std::mutex> lock(client.User().mutex);
        addresses = client.User().configuration[1].size();
      }
      {
        std::lock_guard<std::mutex> lock(client.Commits().mutex);
        inbound = client.Commits().inbound;
        outbound = client.Commits().outbound;
      }
      // The gateway installs the child SA once our third quick-mode message got through.
      if (committed && !outbound.empty()) {
        const std::string in = "in  " + Hex8(outbound[0].index.spi);
        kvtest::WaitFor([&] { return harness.Gateway().ListSAs().find(in) != std::string::npos; }, 15000);
        sas = harness.Gateway().ListSAs();
      }
    });
    const std::string log = engineLog.Take();
    const kvtest::IkeDatagramLoss::Counts counts = loss.Read();
    const std::string gatewayLog = harness.Gateway().Log().substr(mark);
    ASSERT_TRUE(committed) << failure << "\n" << loss.Listing() << "\nengine log:\n" << log << "\ngateway log:\n"
                           << gatewayLog;
    if (!policy.xauthUser.empty()) {
      EXPECT_EQ(xauth, "complete");
    }
    if (policy.modeConfig) {
      EXPECT_EQ(addresses, 1u) << "the mode-config address";
    }
    // Datagrams were really lost, both ways (input: ours, output: the gateway's), and the rest
    // got through.
    EXPECT_GE(counts.outputDropped, 1u) << loss.Listing();
    EXPECT_GE(counts.inputDropped, 1u) << loss.Listing();
    EXPECT_GT(counts.outputSeen, counts.outputDropped);
    EXPECT_GT(counts.inputSeen, counts.inputDropped);
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_NE(sas.find("INSTALLED, TUNNEL-in-UDP"), std::string::npos) << sas << "\ngateway log:\n" << gatewayLog;
    EXPECT_NE(sas.find("in  " + Hex8(outbound[0].index.spi)), std::string::npos) << sas;
    EXPECT_NE(sas.find("out " + Hex8(inbound[0].index.spi)), std::string::npos) << sas;
    std::printf("%-44s %.1f ms from the first message to the commit; lost: ours %llu of %llu, the gateway's "
                "%llu of %llu\n",
                c.name.c_str(), elapsed, static_cast<unsigned long long>(counts.inputDropped),
                static_cast<unsigned long long>(counts.inputSeen), static_cast<unsigned long long>(counts.outputDropped),
                static_cast<unsigned long long>(counts.outputSeen));
    if (HasFailure()) {
      std::printf("%s\n", log.c_str());
      harness.Gateway().PrintLog();
    }
  }
  if (AllCasesSelected()) {
    EXPECT_GE(cases.size(), 1u);
  }
}

// ---- dead peer ----

// The packet counters the test manager hands the dead-peer check: outbound packets always rise;
// inbound ones only while the gateway answers.
struct FedCounters {
  std::atomic<bool> gatewayAnswers{true};
  std::atomic<std::uint32_t> outbound{0};
  std::atomic<std::uint32_t> inbound{0};
  std::atomic<int> reads{0};

  StatusCode Refresh(Phase2SessionCounters& counters) {
    ++reads;
    counters.x2 = ++outbound;
    counters.x5 = gatewayAnswers ? ++inbound : inbound.load();
    return MSUCCESS;
  }
};

TEST_F(GatewayLossDpdTest, DeadGatewayEndsPhaseTwoThenPhaseOneThenThePeer) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const std::vector<GatewayCase> cases = SelectCases("deadpeer", error);
  ASSERT_TRUE(error.empty()) << error;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    FedCounters fed;
    CasePolicy policy = LossPolicyOf(c, harness.Addresses().client);
    ASSERT_GT(policy.deadPeerSeconds, 0u) << "the case needs engine.dpd_seconds";
    policy.refreshCounters = [&fed](Phase2SessionCounters& counters) { return fed.Refresh(counters); };
    const double dpdMs = policy.deadPeerSeconds * 1000.0;
    const double ikeIdleMs = std::stoul(c.Get("engine.ike_idle", "0")) * 1000.0;
    std::size_t restartMark = 0;
    bool restarted = false;
    bool gatewayForgot = false;
    bool committed = false;
    std::string failure;
    std::uint32_t phase1Uid = 0, phase2Uid = 0;
    bool aliveWhileAnswering = false;
    Clock::time_point committedAt{};
    bool phase2Left = false, phase1Left = false, peerLeft = false;
    Clock::time_point dead{}, phase2Gone{}, phase1Gone{}, peerGone{};
    std::vector<ExpiryNotice> expiries;
    EngineLogCapture engineLog;
    harness.Network().RunInClient([&] {
      GatewayClient client(harness, policy, c);
      committed = client.Run();
      failure = client.Failure();
      if (!committed) return;
      phase1Uid = client.Phase1()->GetUID();
      {
        std::lock_guard<std::mutex> lock(client.Commits().mutex);
        phase2Uid = client.Commits().history.back().phase2Uid;
        committedAt = client.Commits().history.back().at;
      }
      // From here on the test holds no engine object: the events the user's side keeps refer
      // to the sessions and the peer, so they are let go at every look.
      client.Phase1Ref().Reset();
      auto look = [&] {
        {
          std::lock_guard<std::mutex> lock(client.User().mutex);
          client.User().events.clear();
        }
        return Look(client.Interface());
      };
      // The gateway dies without a delete and comes back without our SAs.
      restartMark = harness.Gateway().LogMark();
      restarted = harness.RestartGatewayLosingItsSAs(c);
      gatewayForgot = harness.Gateway().ListSAs().find("ESTABLISHED") == std::string::npos;
      // While inbound packets keep coming the session stays, however long past the idle limit.
      kvtest::WaitFor(
          [&] { return fed.reads >= 3 && MsBetween(committedAt, Clock::now()) > dpdMs + 500; },
          static_cast<int>(dpdMs) + 5000);
      aliveWhileAnswering = look().Phase2State(phase2Uid) == std::optional<std::uint32_t>(33u);
      // From now on nothing comes back while our side keeps sending.
      fed.gatewayAnswers = false;
      dead = Clock::now();
      const int budget = static_cast<int>(3 * dpdMs + ikeIdleMs + 15000);
      kvtest::WaitFor(
          [&] {
            const EngineView view = look();
            const auto now = Clock::now();
            if (!phase2Left && !view.Phase2State(phase2Uid)) {
              phase2Left = true;
              phase2Gone = now;
            }
            if (!phase1Left && !view.HasPhase1(phase1Uid)) {
              phase1Left = true;
              phase1Gone = now;
            }
            if (!peerLeft && !view.peer) {
              peerLeft = true;
              peerGone = now;
            }
            return peerLeft;
          },
          budget);
      std::lock_guard<std::mutex> lock(client.Commits().mutex);
      expiries = client.Commits().expiries;
    });
    const std::string log = engineLog.Take();
    const std::string gatewayLog = harness.Gateway().Log().substr(restartMark);
    ASSERT_TRUE(committed) << failure << "\nengine log:\n" << log;
    ASSERT_TRUE(restarted) << harness.Gateway().Error();
    EXPECT_TRUE(gatewayForgot) << "the restarted gateway holds no SA";
    EXPECT_TRUE(aliveWhileAnswering) << "the session stays up while inbound packets come";
    // The phase-2 session: one expiry notice, from the dead-peer check, after the idle limit.
    int phase2Notices = 0, phase1Notices = 0;
    Clock::time_point phase2Expired{}, phase1Expired{};
    for (const ExpiryNotice& e : expiries) {
      if (e.kind == ExpiryNotice::Kind::Phase2) {
        ++phase2Notices;
        EXPECT_EQ(e.uid, phase2Uid);
        EXPECT_TRUE(e.committed);
        EXPECT_EQ(e.state, 0u) << "the session is dead when its manager hears of it";
        phase2Expired = e.at;
      } else {
        ++phase1Notices;
        EXPECT_EQ(e.uid, phase1Uid);
        phase1Expired = e.at;
      }
    }
    EXPECT_EQ(phase2Notices, 1) << log;
    EXPECT_EQ(phase1Notices, 1) << log;
    ASSERT_TRUE(phase2Left && phase1Left && peerLeft) << "phase 2 left " << phase2Left << ", phase 1 left "
                                                      << phase1Left << ", peer left " << peerLeft << "\n"
                                                      << log;
    EXPECT_NE(log.find("no inbound traffic"), std::string::npos) << log;
    EXPECT_NE(log.find("Send Phase 2 Delete Message Proto=ESP"), std::string::npos) << log;
    // Both deletes (phase 2, then phase 1) reached the new charon, which knows no such SAs.
    int received = 0;
    const std::string from = "received packet: from " + harness.Addresses().client;
    for (std::size_t at = gatewayLog.find(from); at != std::string::npos; at = gatewayLog.find(from, at + 1)) ++received;
    EXPECT_GE(received, 2) << gatewayLog;
    const double toExpiry = MsBetween(dead, phase2Expired);
    // Half the idle limit without inbound packets sets the half-idle flag, the whole limit
    // expires; each step waits for a visit (about a second apart).
    EXPECT_GT(toExpiry, dpdMs / 2) << "expired too early";
    EXPECT_LT(toExpiry, dpdMs + 2500) << "expired too late";
    // Each list drops its dead session at the visit that makes its expiry, or the next one when
    // a look of this test held a reference just then.
    EXPECT_LT(MsBetween(phase2Expired, phase2Gone), 2500);
    EXPECT_LT(MsBetween(phase1Expired, phase1Gone), 2500);
    // The phase-1 session goes on its idle limit, counted from its last protected message (our
    // delete); the peer 5 s after the first visit that found it without sessions.
    EXPECT_GT(MsBetween(phase2Expired, phase1Expired), ikeIdleMs - 1000);
    EXPECT_LT(MsBetween(phase2Expired, phase1Expired), ikeIdleMs + 2500);
    EXPECT_NE(log.find("Phase 1 Session Idle Timedout exceeded"), std::string::npos) << log;
    const double peerAfter = MsBetween(phase1Gone, peerGone);
    EXPECT_GT(peerAfter, 4500) << "the peer's idle limit is 5 s";
    EXPECT_LT(peerAfter, 7500);
    EXPECT_NE(log.find("Delete C_Peer UID="), std::string::npos) << log;
    std::printf("%-44s dead-peer expiry %.0f ms after the gateway fell silent; phase 1 gone %.0f ms later, the peer "
                "%.0f ms after that (%d counter reads)\n",
                c.name.c_str(), toExpiry, MsBetween(phase2Gone, phase1Gone), peerAfter, fed.reads.load());
    if (HasFailure()) {
      std::printf("%s\n", log.c_str());
      harness.Gateway().PrintLog();
    }
  }
  if (AllCasesSelected()) {
    EXPECT_GE(cases.size(), 1u);
  }
}

}  // namespace
