// The life of a child SA after quick mode, against the real gateway (strongSwan's charon,
// tests/support/strongswan_gateway.h): every case of gateway_cases.txt whose initiators name
// "rekey" runs phase 1 and quick mode from our engine, then its steps in order:
//
//   gateway-rekey   swanctl --rekey --child: charon starts quick mode, our responder answers, the
//                   manager records a further commit, and charon lists the child with its SPIs
//   wait-rekey      the same, started by charon's own short rekey_time
//   refused-rekey   the gateway's rekey is refused by our responder (NO-PROPOSAL-CHOSEN), and
//                   charon keeps the child it has
//   gateway-delete  swanctl --terminate --child: our engine ends the session of the latest
//                   commit, tells its manager and removes it from the phase-2 list
//   expire          our engine ends that session (Expire: the delete from a work item);
//   expire-now      (ExpireNow: the delete at once): charon's log and list show the child gone
//   both-rekey      our quick mode and the gateway's rekey at the same time: one commit each
//   gateway-terminate-ike, expire-phase1   the whole IKE SA ends from charon's side or ours
//                   (the last step): every phase-2 session and the phase-1 session end once
//
// and checks the lifetimes each commit carries (the manager settles them as responder). Root only.
// KV_GATEWAY_CASE=<part of a name> runs only the cases it names; KV_GATEWAY_VERBOSE=1 prints the
// engine's and charon's logs of passing cases too.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_case_support.h"
#include "gateway_client.h"
#include "mlib/log.h"
#include "support/strongswan_gateway.h"

namespace {

using namespace gatewaytest;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The child SAs charon lists, one text per child (from its "net: #n" line up to the next).
std::vector<std::string> ListedChildren(const std::string& sas) {
  std::vector<std::string> children;
  std::istringstream lines(sas);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(std::string(kvtest::kGatewayChild) + ": #") != std::string::npos) children.emplace_back();
    if (!children.empty()) children.back() += line + "\n";
  }
  return children;
}

// The listed child that carries the commit's SPIs (charon's inbound SPI is our outbound one).
std::string ChildOf(const std::string& sas, const CommitRecord& commit) {
  if (commit.inbound.empty()) return {};
  for (const std::string& child : ListedChildren(sas))
    if (child.find("in  " + Hex8(commit.outbound[0].index.spi)) != std::string::npos &&
        child.find("out " + Hex8(commit.inbound[0].index.spi)) != std::string::npos)
      return child;
  return {};
}

// The unique ID of a listed child ("net: #2, ..." gives "2").
std::string ChildId(const std::string& child) {
  const auto at = child.find('#');
  if (at == std::string::npos) return {};
  return child.substr(at + 1, child.find(',', at) - at - 1);
}

using GatewayRekeyTest = gatewaycase::GatewaySuiteTest;

TEST_F(GatewayRekeyTest, TheGatewayRekeysAndDeletesAndWeDeleteWithTheLifetimesSettled) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const std::vector<GatewayCase> cases = SelectCases("rekey", error, gatewaycase::IsDirect);
  ASSERT_TRUE(error.empty()) << error;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const std::size_t mark = harness.Gateway().LogMark();
    auto gatewayLog = [&] { return harness.Gateway().Log().substr(mark); };
    const CasePolicy policy = PolicyOf(c, harness.Addresses().client);
    EngineLogCapture engineLog;
    // What the steps saw, checked after the engine's log is back.
    std::vector<std::string> failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures.push_back(what);
      return ok;
    };
    std::string summary;
    harness.Network().RunInClient([&] {
      GatewayClient client(harness, policy, c);
      if (!check(client.Run(), "first quick mode: " + client.Failure())) return;
      auto latest = [&] {
        std::lock_guard<std::mutex> lock(client.Commits().mutex);
        return client.Commits().history.back();
      };
      auto expiriesOf = [&](std::uint32_t uid) {
        std::lock_guard<std::mutex> lock(client.Commits().mutex);
        int n = 0;
        for (const ExpiryNotice& e : client.Commits().expiries)
          n += e.kind == ExpiryNotice::Kind::Phase2 && e.uid == uid ? 1 : 0;
        return n;
      };
      CommitRecord first = latest();
      // Our initiator commits its own proposal's lifetime; charon takes it for the child's.
      check(first.inbound[0].hard_time == policy.lifetimeSeconds * 1000,
            "first commit's lifetime " + std::to_string(first.inbound[0].hard_time));
      if (policy.softSecondsPercent != 0)
        check(first.inbound[0].soft_time == policy.lifetimeSeconds * 10 * policy.softSecondsPercent &&
                  (first.inbound[0].soft_flags & SA_LIFETIME_SECONDS) != 0,
              "first commit's soft lifetime " + std::to_string(first.inbound[0].soft_time));
      std::string child;
      kvtest::WaitFor([&] { return !(child = ChildOf(harness.Gateway().ListSAs(), first)).empty(); }, 5000);
      if (!check(!child.empty(), "charon lists no child with the first commit's SPIs\n" + harness.Gateway().ListSAs()))
        return;
      summary += "commit " + Hex8(first.inbound[0].index.spi) + "/" + Hex8(first.outbound[0].index.spi) + " " +
                 std::to_string(first.inbound[0].hard_time / 1000) + " s";
      for (const std::string& step : Words(c.Get("steps"))) {
        const CommitRecord before = latest();
        const int commits = client.Commits().Commits();
        if (step == "gateway-rekey" || step == "wait-rekey" || step == "refused-rekey") {
          if (step != "wait-rekey") harness.Gateway().Swanctl(std::string("--rekey --child ") + kvtest::kGatewayChild);
          if (step == "refused-rekey") {
            // Our responder's NO-PROPOSAL-CHOSEN ends charon's quick mode; nothing is committed.
            check(kvtest::WaitFor(
                      [&] { return gatewayLog().find("received NO_PROPOSAL_CHOSEN error notify") != std::string::npos; },
                      5000),
                  "charon saw no NO-PROPOSAL-CHOSEN");
            check(client.Commits().Commits() == commits, "the refused rekey was committed");
            check(!ChildOf(harness.Gateway().ListSAs(), before).empty(), "charon dropped the child it had");
            summary += ", rekey refused";
            continue;
          }
          const int wait = step == "wait-rekey" ? 15000 : 5000;
          if (!check(client.WaitForCommits(commits + 1, wait), step + ": no further commit")) return;
          const CommitRecord rekeyed = latest();
          check(!rekeyed.initiator, step + ": the commit is not our responder's");
          check(rekeyed.inbound[0].index.spi != before.inbound[0].index.spi, step + ": the same inbound SPI");
          // The transform of our policy, in the UDP-encapsulated tunnel charon's encap = yes asks for.
          check(rekeyed.inbound[0].ipsec.cipher == policy.esp.transform &&
                    rekeyed.inbound[0].ipsec.authentication_algorithm == policy.esp.authentication &&
                    rekeyed.inbound[0].mode == 1 && (rekeyed.inbound[0].flags & SA_FLAG_UDP_ENCAPSULATION) != 0,
                step + ": committed transform " + std::to_string(rekeyed.inbound[0].ipsec.cipher) + "/" +
                    std::to_string(rekeyed.inbound[0].ipsec.authentication_algorithm) + " mode " +
                    std::to_string(rekeyed.inbound[0].mode));
          check(kvtest::WaitFor([&] { return !ChildOf(harness.Gateway().ListSAs(), rekeyed).empty(); }, 5000),
                step + ": charon lists no child with SPIs in " + Hex8(rekeyed.outbound[0].index.spi) + " out " +
                    Hex8(rekeyed.inbound[0].index.spi) + "\n" + harness.Gateway().ListSAs());
          if (c.Has("expect.rekey_seconds"))
            check(rekeyed.inbound[0].hard_time == std::stoull(c.Get("expect.rekey_seconds")) * 1000 &&
                      rekeyed.outbound[0].hard_time == rekeyed.inbound[0].hard_time,
                  step + ": committed lifetime " + std::to_string(rekeyed.inbound[0].hard_time) + " ms");
          if (c.Has("expect.rekey_soft_seconds"))
            check(rekeyed.inbound[0].soft_time == std::stoull(c.Get("expect.rekey_soft_seconds")) * 1000,
                  step + ": committed soft lifetime " + std::to_string(rekeyed.inbound[0].soft_time) + " ms");
          if (c.Has("expect.rekey_kilobytes"))
            check(rekeyed.inbound[0].hard_bytes == std::stoull(c.Get("expect.rekey_kilobytes")) * 1000 &&
                      (rekeyed.inbound[0].hard_flags & SA_LIFETIME_KILOBYTES) != 0,
                  step + ": committed kilobytes lifetime " + std::to_string(rekeyed.inbound[0].hard_bytes));
          if (c.Flag("gateway.charon.delete_rekeyed")) {
            // charon deletes the rekeyed child at once: our engine ends the older session.
            check(kvtest::WaitFor([&] { return expiriesOf(before.phase2Uid) == 1; }, 5000),
                  step + ": no expiry notice for the rekeyed session");
            check(kvtest::WaitFor([&] { return client.Phase2Session(before.phase2Uid).Get() == nullptr; }, 5000),
                  step + ": the rekeyed session stays on the phase-2 list");
            check(client.Phase2Session(rekeyed.phase2Uid).Get() != nullptr, step + ": the new session left the list");
          }
          summary += ", " + step + " " + Hex8(rekeyed.inbound[0].index.spi) + "/" +
                     Hex8(rekeyed.outbound[0].index.spi) + " " + std::to_string(rekeyed.inbound[0].hard_time / 1000) +
                     " s";
          continue;
        }
        if (step == "both-rekey") {
          // Our quick mode and the gateway's at the same time: both commit, with SPIs of their own.
          std::thread gateway([&] { harness.Gateway().Swanctl(std::string("--rekey --child ") + kvtest::kGatewayChild); });
          const bool ours = client.NegotiateQuickMode();
          gateway.join();
          check(ours, step + ": our quick mode: " + client.Failure());
          if (!check(client.WaitForCommits(commits + 2, 5000), step + ": not two further commits")) return;
          std::vector<CommitRecord> two;
          {
            std::lock_guard<std::mutex> lock(client.Commits().mutex);
            two.assign(client.Commits().history.end() - 2, client.Commits().history.end());
          }
          check(two[0].initiator != two[1].initiator, step + ": not one commit of each side");
          for (const CommitRecord& r : two)
            check(kvtest::WaitFor([&] { return !ChildOf(harness.Gateway().ListSAs(), r).empty(); }, 5000),
                  step + ": charon lists no child with SPIs in " + Hex8(r.outbound[0].index.spi));
          summary += ", " + step;
          continue;
        }
        if (step == "gateway-terminate-ike" || step == "expire-phase1") {
          // The whole IKE SA ends: every phase-2 session of it, then the phase-1 session, and the
          // managers hear of each once.
          const std::uint32_t phase1Uid = client.Phase1()->GetUID();
          const std::vector<TRefPointer<C_Phase2Session>> sessions = client.Phase2Sessions();
          if (step == "expire-phase1") {
            // As the manager ends an IKE SA: its phase-2 sessions first (their deletes go out from
            // work items while the phase-1 session can still send them), then the session itself.
            client.Phase1()->ExpirePhase2Sessions();
            for (const auto& rpSession : sessions) {
              CommitRecord committed;
              {
                std::lock_guard<std::mutex> lock(client.Commits().mutex);
                for (const CommitRecord& r : client.Commits().history)
                  if (r.phase2Uid == rpSession->GetUID()) committed = r;
              }
              check(kvtest::WaitFor([&] { return ChildOf(harness.Gateway().ListSAs(), committed).empty(); }, 5000),
                    step + ": charon still lists the child of phase-2 session " + std::to_string(rpSession->GetUID()));
            }
            client.Phase1()->Expire();
          } else {
            harness.Gateway().Swanctl(std::string("--terminate --ike ") + kvtest::kGatewayConnection + " --timeout 2");
          }
          check(kvtest::WaitFor([&] { return client.Commits().Expiries(ExpiryNotice::Kind::Phase1) == 1; }, 5000),
                step + ": no phase-1 expiry notice");
          for (const auto& rpSession : sessions)
            check(kvtest::WaitFor([&] { return expiriesOf(rpSession->GetUID()) == 1; }, 5000),
                  step + ": no expiry notice for phase-2 session " + std::to_string(rpSession->GetUID()));
          check(kvtest::WaitFor([&] { return harness.Gateway().ListSAs().find("ESTABLISHED") == std::string::npos; },
                                5000),
                step + ": charon still lists the IKE SA\n" + harness.Gateway().ListSAs());
          client.Phase1Ref().Reset();
          check(kvtest::WaitFor([&] { return client.Phase1Gone(); }, 5000), step + ": phase 1 stays");
          if (step == "expire-phase1")
            check(gatewayLog().find("received DELETE for IKE_SA") != std::string::npos, step + ": charon got no delete");
          summary += ", " + step + " (phase 1 " + std::to_string(phase1Uid) + ", " + std::to_string(sessions.size()) +
                     " phase-2)";
          break;
        }
        if (step == "gateway-delete") {
          const std::string id = ChildId(ChildOf(harness.Gateway().ListSAs(), before));
          if (!check(!id.empty(), step + ": charon lists no child to delete")) return;
          harness.Gateway().Swanctl("--terminate --child-id " + id + " --timeout 2");
        } else if (step == "expire" || step == "expire-now") {
          TRefPointer<C_Phase2Session> rpSession = client.Phase2Session(before.phase2Uid);
          if (!check(rpSession.Get() != nullptr, step + ": the session is not on the list")) return;
          if (step == "expire") {
            rpSession->Expire();
          } else {
            static_cast<C_QuickModeSession*>(rpSession.Get())->ExpireNow();
          }
          check(kvtest::WaitFor(
                    [&] {
                      return gatewayLog().find("received DELETE for ESP CHILD_SA with SPI " +
                                               Hex8(before.inbound[0].index.spi)) != std::string::npos;
                    },
                    5000),
                step + ": charon received no delete for " + Hex8(before.inbound[0].index.spi));
        } else {
          check(false, "unknown step " + step);
          continue;
        }
        // Either way the session ends once, its manager hears of it, and it leaves the list.
        check(kvtest::WaitFor([&] { return expiriesOf(before.phase2Uid) >= 1; }, 5000),
              step + ": no expiry notice");
        check(kvtest::WaitFor([&] { return client.Phase2Session(before.phase2Uid).Get() == nullptr; }, 5000),
              step + ": the session stays on the phase-2 list");
        check(expiriesOf(before.phase2Uid) == 1, step + ": more than one expiry notice");
        check(kvtest::WaitFor([&] { return ChildOf(harness.Gateway().ListSAs(), before).empty(); }, 5000),
              step + ": charon still lists the child\n" + harness.Gateway().ListSAs());
        // The phase-1 session lives on.
        check(client.Phase1() != nullptr && client.Phase1()->IsEstablished(), step + ": phase 1 ended");
        summary += ", " + step;
      }
    });
    const std::string log = engineLog.Take();
    if (c.Has("expect.gateway_log") && gatewayLog().find(c.Get("expect.gateway_log")) == std::string::npos)
      failures.push_back("charon did not log \"" + c.Get("expect.gateway_log") + "\"");
    if (c.Has("expect.log") && log.find(c.Get("expect.log")) == std::string::npos)
      failures.push_back("the engine did not log \"" + c.Get("expect.log") + "\"");
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    std::printf("%-40s %s\n", c.name.c_str(), summary.c_str());
    if (!failures.empty() || std::getenv("KV_GATEWAY_VERBOSE") != nullptr) {
      std::printf("engine log:\n%s\ngateway log:\n%s\n", log.c_str(), gatewayLog().c_str());
    }
  }
  if (AllCasesSelected()) {
    EXPECT_GE(cases.size(), 3u);
  }
}

}  // namespace
