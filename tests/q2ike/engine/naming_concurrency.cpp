// A session renamed (SetName, as the manager does from its own threads) while the phase-2 list
// compares reason texts to share a session with a request: both take the session's lock, so under
// ThreadSanitizer the rename and the comparison are ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "session_pair.h"

namespace {

using namespace sessionpair;
using NamingConcurrencyTest = SessionPairTest;

TEST_F(NamingConcurrencyTest, RenamedWhileTheListComparesReasons) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  factory.initiatorPhase2 = [&](TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase*,
                                TAutoPointer<C_ManagerPhase2Session>&, C_NegotiationRequest* request) {
    TAutoPointer<C_ManagerPhase2Session> apManager(new Phase2Manager(policy, &clientRecord));
    TDynamicString reason;
    StatusCode status = request->GetPhase2ReasonText(reason);
    if (status < 0) return status;
    rpSession = new C_QuickModeSession(status, p1Client.Get(), apManager, reason, C_FiveTupleSelector());
    return status;
  };
  C_Phase2SessionList& list = *p1Client->m_apPhase2Sessions;
  TRefPointer<C_NegotiationRequest> tunnel = new TestRequest("tunnel");
  TRefPointer<C_Phase2Session> rpListed;
  ASSERT_EQ(list.CreateInitiatorSession(rpListed, tunnel.Get()), MSUCCESS);
  client = static_cast<C_QuickModeSession*>(rpListed.Get());
  TAutoPointer<C_ManagerPhase2Session> apGateway(new Phase2Manager(policy, &gatewayRecord));
  StatusCode status = MSUCCESS;
  gateway = new C_QuickModeSession(status, p1Gateway.Get(), apGateway, client->GetMessageID());
  ASSERT_EQ(status, MSUCCESS);
  Run();
  ASSERT_EQ(client->State().GetState(), 33u);
  // From here on a request that shares nothing makes no session either.
  factory.initiatorPhase2 = [](TRefPointer<C_Phase2Session>&, C_Phase1SessionBase*,
                               TAutoPointer<C_ManagerPhase2Session>&, C_NegotiationRequest*) {
    return StatusCode(MERR_UNSUPPORTED);
  };

  const std::string longName(300, 'n');
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (int i = 0; !stop.load(); ++i) {
      TDynamicString name;
      const std::string& text = i % 2 ? longName : std::string("tunnel");
      ASSERT_EQ(name.Assign(text.data(), static_cast<std::uint32_t>(text.size())), MSUCCESS);
      ASSERT_EQ(client->SetName(name), MSUCCESS);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    TRefPointer<C_Phase2Session> rp;
    list.CreateInitiatorSession(rp, tunnel.Get());  // shares the session while it is named "tunnel"
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(list.GetSessionCount(), 1u);
}

}  // namespace
