// The phase-2 session list: responder sessions by message ID, sharing by reason and selectors,
// deletion of finished sessions nobody holds, and the lookup by SPI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fakes.h"
#include "q2ike/engine/engine.h"

namespace {

using namespace enginetest;

class FakePhase2 : public C_Phase2Session {
 public:
  FakePhase2(std::uint32_t uid, const MessageID& id, const std::string& reason, std::string selectors)
      : m_uid(uid), m_id(id), m_selectors(std::move(selectors)) {
    m_reason.Assign(reason.data(), static_cast<std::uint32_t>(reason.size()));
  }
  std::uint32_t GetUID() const override { return m_uid; }
  MessageID GetMessageID() const override { return m_id; }
  bool IsComplete() const override { return complete; }
  const TConstString& GetReasonText() const override { return m_reason; }
  bool HasSameSelectors(C_NegotiationRequest* request) override;
  bool HasMadeNoProgress(std::uint64_t) override { return dead; }
  bool IsEstablished() override { return complete; }
  StatusCode OwnsSPI(bool& owns, std::uint8_t type, std::uint32_t value) override {
    owns = type == saType && value == spi;
    return MSUCCESS;
  }
  StatusCode Expire() override {
    dead = true;
    return MSUCCESS;
  }
  StatusCode DoTimedWork(std::uint64_t) override { return MSUCCESS; }

  bool complete = false;
  bool dead = false;
  std::uint8_t saType = 3;
  std::uint32_t spi = 0;

 private:
  std::uint32_t m_uid;
  MessageID m_id;
  TDynamicString m_reason;
  std::string m_selectors;
};

class Phase2Request : public TestRequest {
 public:
  Phase2Request(std::string reason, std::string traffic) : TestRequest(reason), selectors(std::move(traffic)) {}
  std::string selectors;
};

bool FakePhase2::HasSameSelectors(C_NegotiationRequest* request) {
  return static_cast<Phase2Request*>(request)->selectors == m_selectors;
}

class Phase2Factory : public FakeFactory {
 public:
  StatusCode CreateResponderPhase2(TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase*,
                                   TAutoPointer<C_ManagerPhase2Session>&, const MessageID& messageId) override {
    TRefPointer<FakePhase2> session = new FakePhase2(++uid, messageId, "", "");
    made.push_back(session);
    rpSession = session.Get();
    return MSUCCESS;
  }
  StatusCode CreateInitiatorPhase2(TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase*,
                                   TAutoPointer<C_ManagerPhase2Session>&, C_NegotiationRequest* request) override {
    auto* p2 = static_cast<Phase2Request*>(request);
    TDynamicString reason;
    p2->GetPhase2ReasonText(reason);
    MessageID id{0x10, 0, 0, static_cast<std::uint8_t>(++uid)};
    TRefPointer<FakePhase2> session =
        new FakePhase2(uid, id, std::string(reason.GetBuffer(), reason.Length()), p2->selectors);
    made.push_back(session);
    rpSession = session.Get();
    return MSUCCESS;
  }
  std::vector<TRefPointer<FakePhase2>> made;
  std::uint32_t uid = 0;
};

TEST(Phase2SessionListTest, ResponderSharingDeletionAndSPILookup) {
  Phase2Factory factory;
  TestPhase1Manager manager;
  TRefPointer<FakePhase1> rpOwner = new FakePhase1(77, Cookie{1}, "p1");
  StatusCode status = MSUCCESS;
  C_Phase2SessionList list(status, rpOwner.Get(), &manager, &factory);
  ASSERT_EQ(status, MSUCCESS);

  // Two messages with one new message ID make one responder session.
  TRefPointer<C_Phase2Session> rpFirst;
  TRefPointer<C_Phase2Session> rpAgain;
  const MessageID id{0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(list.FindOrCreateResponderSession(rpFirst, id), MSUCCESS);
  ASSERT_EQ(list.FindOrCreateResponderSession(rpAgain, id), MSUCCESS);
  EXPECT_EQ(rpFirst.Get(), rpAgain.Get());
  EXPECT_EQ(factory.made.size(), 1u);
  EXPECT_EQ(list.m_statistics.Get(1), 2u);
  EXPECT_EQ(list.m_statistics.Get(2), 1u);

  // A request for the same reason and selectors shares an established session; other selectors,
  // another reason, or a session not yet established make a new one.
  TRefPointer<Phase2Request> rpRequest = new Phase2Request("lan", "10.0.0.0/8");
  TRefPointer<C_Phase2Session> rpInitiator;
  ASSERT_EQ(list.CreateInitiatorSession(rpInitiator, rpRequest.Get()), MSUCCESS);
  EXPECT_EQ(factory.made.size(), 2u);
  TRefPointer<C_Phase2Session> rpShared;
  ASSERT_EQ(list.CreateInitiatorSession(rpShared, rpRequest.Get()), MSUCCESS);
  EXPECT_EQ(factory.made.size(), 3u);  // the first was not established yet
  factory.made[1]->complete = true;
  struct Row {
    const char* reason;
    const char* selectors;
    bool shares;
  };
  const Row rows[] = {{"lan", "10.0.0.0/8", true}, {"lan", "192.168.0.0/16", false}, {"lab", "10.0.0.0/8", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.reason) + " " + row.selectors);
    const std::size_t before = factory.made.size();
    TRefPointer<Phase2Request> rpOther = new Phase2Request(row.reason, row.selectors);
    TRefPointer<C_Phase2Session> rpGot;
    ASSERT_EQ(list.CreateInitiatorSession(rpGot, rpOther.Get()), MSUCCESS);
    EXPECT_EQ(rpGot.Get() == factory.made[1].Get(), row.shares);
    EXPECT_EQ(factory.made.size(), before + (row.shares ? 0 : 1));
  }
  EXPECT_EQ(list.m_statistics.Get(5), 4u);

  // By SPI: an ESP SPI that only an AH SA has is not found.
  factory.made[2]->saType = 2;
  factory.made[2]->spi = 0x01020304;
  TRefPointer<C_Phase2Session> rpBySPI;
  const std::uint8_t spi[4] = {1, 2, 3, 4};
  EXPECT_EQ(list.FindSessionBySPI(rpBySPI, 3, ConstByteArray(spi, 4)), MERR_NOT_FOUND);
  EXPECT_EQ(list.FindSessionBySPI(rpBySPI, 2, ConstByteArray(spi, 4)), MSUCCESS);
  EXPECT_EQ(rpBySPI.Get(), factory.made[2].Get());
  rpBySPI.Reset();

  // A finished session that someone still holds stays until it is released.
  const std::uint32_t count = list.GetSessionCount();
  TRefPointer<C_Phase2Session> rpHeld = factory.made[0].Get();
  factory.made[0]->dead = true;
  rpFirst.Reset();
  rpAgain.Reset();
  factory.made[0].Reset();
  TimedWorkVisitor visitor(0);
  EXPECT_EQ(list.Visit(visitor), MSUCCESS);
  EXPECT_EQ(list.GetSessionCount(), count);
  rpHeld.Reset();
  EXPECT_EQ(list.Visit(visitor), MSUCCESS);
  EXPECT_EQ(list.GetSessionCount(), count - 1);
  EXPECT_EQ(list.m_statistics.Get(3), 1u);
}

// The oldest established session is the one of the smallest UID, and looking for it deletes
// nothing: a finished session nobody else holds stays until a visit.
TEST(Phase2SessionListTest, OldestEstablishedBySmallestUIDDeletesNothing) {
  Phase2Factory factory;
  TestPhase1Manager manager;
  TRefPointer<FakePhase1> rpOwner = new FakePhase1(77, Cookie{1}, "p1");
  StatusCode status = MSUCCESS;
  C_Phase2SessionList list(status, rpOwner.Get(), &manager, &factory);
  ASSERT_EQ(status, MSUCCESS);
  for (std::uint8_t i = 1; i <= 4; ++i) {
    TRefPointer<C_Phase2Session> rp;
    // Message IDs in the reverse order of the UIDs, so that map order is not UID order.
    ASSERT_EQ(list.FindOrCreateResponderSession(rp, MessageID{0, 0, 0, static_cast<std::uint8_t>(10 - i)}), MSUCCESS);
  }
  // UID 1 finished (nobody else holds it), 2 not yet established, 3 and 4 established.
  factory.made[0]->dead = true;
  factory.made[2]->complete = true;
  factory.made[3]->complete = true;
  factory.made[0].Reset();
  TRefPointer<C_Phase2Session> rpOldest;
  std::uint32_t count = 1;  // in-out: counted on from what the caller has
  EXPECT_EQ(list.FindOldestEstablished(rpOldest, nullptr, nullptr, count), MSUCCESS);
  ASSERT_TRUE(rpOldest);
  EXPECT_EQ(rpOldest->GetUID(), 3u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list.GetSessionCount(), 4u);
  EXPECT_EQ(list.m_statistics.Get(3), 0u);
}

}  // namespace
