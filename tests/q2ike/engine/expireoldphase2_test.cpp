// The retirement of surplus phase-2 bundles: over every phase-1 session of a peer, the oldest
// (smallest UID) established phase-2 session of the same identities goes while the peer keeps three or more of
// them and it completed at least the minimum age (30 s) ago; so two are left unless the oldest
// remaining one is younger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fakes.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "q2ike/engine/phase2/phase2session.h"

namespace {

using namespace enginetest;

// Milliseconds, fixed for the whole test so that ages are exact. The start value must exceed the
// largest age used: 400 s is 400000, which leaves a completion time of 600000 and no unsigned
// wrap.
std::atomic<std::uint64_t> g_clock{1000000};
std::uint64_t Clock() { return g_clock.load(); }

// A phase-2 session with a fixed UID, identities and completion time; expired is its one changing
// state. It holds references to both identities, so several bundles can share the same objects.
class Bundle : public C_Phase2Session {
 public:
  Bundle(std::uint32_t uid, C_Identity* idci, C_Identity* idcr, std::uint64_t completed)
      : m_uid(uid), m_idci(idci), m_idcr(idcr), m_completed(completed) {}
  std::uint32_t GetUID() const override { return m_uid; }
  MessageID GetMessageID() const override { return MessageID{0, 0, 0, static_cast<std::uint8_t>(m_uid)}; }
  // Completeness and establishment both follow from expired, so a bundle that has been retired at
  // once stops reporting itself as established.
  bool IsComplete() const override { return !expired; }
  const TConstString& GetReasonText() const override { return m_reason; }
  bool HasSameSelectors(C_NegotiationRequest*) override { return false; }
  bool HasMadeNoProgress(std::uint64_t) override { return expired; }
  bool IsEstablished() override { return !expired; }
  StatusCode OwnsSPI(bool& owns, std::uint8_t, std::uint32_t) override {
    owns = false;
    return MSUCCESS;
  }
  // Only sets the flag and leaves the bundle in its parent's list, so the test can read the
  // outcome afterwards.
  StatusCode Expire() override {
    expired = true;
    return MSUCCESS;
  }
  StatusCode DoTimedWork(std::uint64_t) override { return MSUCCESS; }
  C_Identity* InitiatorIdentity() override { return m_idci.Get(); }
  C_Identity* ResponderIdentity() override { return m_idcr.Get(); }
  std::uint64_t GetCompletionTime() override { return m_completed; }

  bool expired = false;

 private:
  std::uint32_t m_uid;
  TRefPointer<C_Identity> m_idci;
  TRefPointer<C_Identity> m_idcr;
  std::uint64_t m_completed;
  TDynamicString m_reason;
};

// A phase-1 session that walks its bundles.
class Parent : public FakePhase1 {
 public:
  using FakePhase1::FakePhase1;
  // Expired bundles are visited too, so the visitor has to tell them apart by their state.
  StatusCode VisitPhase2Sessions(C_EngineVisitor& visitor) override {
    for (auto& b : bundles) visitor.VisitPhase2Session(b.Get());
    return MSUCCESS;
  }
  std::vector<TRefPointer<Bundle>> bundles;
};

// Keeps a reference to each session it makes, which lets the test empty their bundle lists between
// cases. The count is raised before use, so the first session gets number 1 and a cookie that
// starts with 01.
class ParentFactory : public FakeFactory {
 public:
  StatusCode CreateInitiatorPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer*,
                                   TAutoPointer<C_ManagerPhase1Session>&, const TConstString&, std::uint32_t,
                                   C_NegotiationRequest*) override {
    Cookie cookie{};
    cookie[0] = static_cast<std::uint8_t>(++count);
    TRefPointer<Parent> parent = new Parent(count, cookie, "gateway");
    parents.push_back(parent);
    rpSession = parent.Get();
    return MSUCCESS;
  }
  std::vector<TRefPointer<Parent>> parents;
  std::uint32_t count = 0;
};

TEST(ExpireOldPhase2Sessions, TwoAreLeftUnlessTheOldestIsYoung) {
  ASSERT_EQ(SocketsStartup(), MSUCCESS);
  // Installed before the engine is created; the previous clock is kept and put back at the end, so
  // later tests don't run on the frozen one.
  const EngineClock old = SetEngineClock(&Clock);
  ManagerLog log;
  ParentFactory factory;
  TRefPointer<ThreadPool> rpPool;
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 2, 1, 1000), MSUCCESS);
  TRefPointer<TestEventQueue> rpQueue = new TestEventQueue();
  TRefPointer<C_Engine> rpEngine;
  ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
  StatusCode status = MSUCCESS;
  TAutoPointer<C_ManagerInterface> apInterface(new TestInterfaceManager(&log));
  TRefPointer<C_NetworkInterface> rpInterface =
      new C_NetworkInterface(status, rpEngine.Get(), apInterface, IPAddress(127, 0, 0, 1), 0, 0, 0);
  TAutoPointer<C_ManagerPeer> apPeer(new TestPeerManager(&log));
  TRefPointer<C_Peer> rpPeer = new C_Peer(status, rpInterface.Get(), apPeer, IPAddress(127, 0, 0, 1), 500);
  ASSERT_EQ(status, MSUCCESS);
  TRefPointer<C_Identity> idci = new C_IdentityIPv4(status, IPAddress(10, 1, 0, 2), 0, 0);
  TRefPointer<C_Identity> idcr = new C_IdentityIPv4Subnet(status, IPAddress(10, 2, 0, 0), IPAddress(255, 255, 0, 0), 0, 0);
  TRefPointer<C_Identity> other = new C_IdentityIPv4(status, IPAddress(10, 1, 0, 3), 0, 0);
  TRefPointer<C_Identity> idcrCopy =
      new C_IdentityIPv4Subnet(status, IPAddress(10, 2, 0, 0), IPAddress(255, 255, 0, 0), 0, 0);

  // Bundle i gets UID i + 1, so the order of the ages is the order of creation. For ages 400, 300,
  // 200, 100: four remain and UID 1 is old enough, so it goes; three remain and UID 2 goes; two
  // remain and it stops. For 100, 20, 10, 5, UID 1 goes, then UID 2 at 20 s is too young, so three
  // stay.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ages;  // seconds before now at which each bundle completed
    std::vector<bool> expired;
  } cases[] = {
      {"four old bundles: two go, oldest first", {400, 300, 200, 100}, {true, true, false, false}},
      {"three bundles, the oldest 31 s old", {31, 20, 10}, {true, false, false}},
      {"three bundles, the oldest 29 s old", {29, 20, 10}, {false, false, false}},
      {"two bundles", {400, 300}, {false, false}},
      {"four bundles, the second oldest young", {100, 20, 10, 5}, {true, false, false, false}},
      // The oldest is the one of the smallest UID (made first), whenever it completed.
      {"made first, completed last: it goes first", {100, 400, 300, 200}, {true, true, false, false}},
      {"made first and young: nothing goes", {10, 400, 300}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory still holds the sessions of earlier cases; emptying them keeps their bundles out
    // of this case's count.
    for (auto& parent : factory.parents) parent->bundles.clear();
    TRefPointer<C_Phase1SessionBase> rp1;
    TRefPointer<C_Phase1SessionBase> rp2;
    ASSERT_EQ(rpPeer->StartPhase1(rp1, 2, nullptr), MSUCCESS);
    ASSERT_EQ(rpPeer->StartPhase1(rp2, 2, nullptr), MSUCCESS);
    // The casts hold because the factory creates no other kind of session than Parent.
    Parent* p1 = static_cast<Parent*>(rp1.Get());
    Parent* p2 = static_cast<Parent*>(rp2.Get());
    std::vector<TRefPointer<Bundle>> bundles;
    // Even indexes go to p1 and odd ones to p2, so four bundles are split two and two. Neither
    // session alone reaches three, and a count made per session would retire nothing.
    for (std::size_t i = 0; i < c.ages.size(); ++i) {
      // Alternating phase-1 sessions; the identities equal by value, not by object.
      TRefPointer<Bundle> b = new Bundle(static_cast<std::uint32_t>(i + 1), idci.Get(), i % 2 ? idcrCopy.Get() : idcr.Get(),
                                         g_clock.load() - c.ages[i] * 1000);
      (i % 2 ? p2 : p1)->bundles.push_back(b);
      // A second reference, so that the flags can be read after the call whatever becomes of the
      // parents' lists.
      bundles.push_back(b);
    }
    // A bundle of other identities is never counted nor expired.
    TRefPointer<Bundle> stranger = new Bundle(99, other.Get(), idcr.Get(), 1);
    // It completed almost 1000 s ago, so its age would not spare it. Were it counted, the case of
    // two bundles would reach three and UID 1, 400 s old, would go.
    p1->bundles.push_back(stranger);
    EXPECT_EQ(ExpireOldPhase2Sessions(rpPeer.Get(), idci.Get(), idcr.Get()), MSUCCESS);
    for (std::size_t i = 0; i < bundles.size(); ++i) EXPECT_EQ(bundles[i]->expired, c.expired[i]) << "bundle " << i;
    EXPECT_FALSE(stranger->expired);
    // Each case starts two new sessions on the same peer, so this case's pair is marked dead and
    // expired before the next begins.
    p1->dead = true;
    p2->dead = true;
    rpPeer->ExpireAll(false);
  }
  // Taken down in reverse of construction: the peer and the interface built on the engine are
  // released first, then the engine is shut down, and then the pool it was given. The clock and
  // the sockets come last.
  rpPeer.Reset();
  rpInterface.Reset();
  rpEngine->Shutdown();
  rpEngine.Reset();
  rpPool->Shutdown();
  factory.parents.clear();
  SetEngineClock(old);
  SocketsCleanup();
}

}  // namespace
