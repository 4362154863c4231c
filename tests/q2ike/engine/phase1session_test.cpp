// The phase-1 session: two of our engines against each other in main and aggressive mode with
// pre-shared keys (messages carried by the test), the receive path's duplicates, dead sessions and
// failed first packets, the completion steps, lifetimes on the engine's clock, the IV chain, the
// move to the NAT-T port with MM5, and the refusal of methods outside the four classes.
#include "q2ike/engine/phase1/phase1session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine_fakes.h"
#include "engine_test_support.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/nattraversal.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "record_builders.h"
#include "session_pair.h"

namespace {

using namespace enginetest;

using sessionpair::g_now;
using sessionpair::Loopback;
using sessionpair::TestClock;

ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
Bytes ToBytes(const ByteArray& bytes) { return Bytes(bytes.Data(), bytes.Data() + bytes.Size()); }

using sessionpair::WaitUntil;

// The policy of one side: its proposals, its choice among the peer's, its key and identity.
struct Policy {
  std::vector<C_SAParameters> proposals;  // one record per proposal
  std::string key = "correct horse battery";
  std::uint32_t natMap = 0;
  std::uint32_t retries = 3;
  bool xauth = false;
};

class PskManager : public TestPhase1Manager {
 public:
  explicit PskManager(const Policy& policy) : m_policy(policy) {}
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    for (const C_SAParameters& record : m_policy.proposals) {
      C_SAParametersList one;
      StatusCode status = MSUCCESS;
      one.Append(status, record);
      proposals.Append(status, one);
      if (status < 0) return status;
    }
    return MSUCCESS;
  }
  // The first peer proposal that is one of ours.
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    for (auto proposal = peers.Begin(); proposal; ++proposal)
      for (const C_SAParameters& ours : m_policy.proposals)
        if (TransformsEqual(*proposal->Begin(), ours)) {
          StatusCode status = MSUCCESS;
          chosen.Append(status, ours);
          return status;
        }
    notify = 14;
    return MERR_NOT_FOUND;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : m_policy.retries; }
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override {
    StatusCode status = MSUCCESS;
    rpIdentity = new C_IdentityIPv4(status, Loopback(), 17, 500);
    return status;
  }
  StatusCode GetPreSharedKey(DynamicByteArray& key) override {
    return key.Assign(ConstByteArray(reinterpret_cast<const std::uint8_t*>(m_policy.key.data()),
                                     static_cast<std::uint32_t>(m_policy.key.size())),
                      true);
  }
  StatusCode SessionExpired() override {
    ++expired;
    return MSUCCESS;
  }
  std::uint32_t NATTraversalModeMap() override { return m_policy.natMap; }
  bool XAUTHEnabled() override { return m_policy.xauth; }
  int expired = 0;

 private:
  Policy m_policy;
};

// What the test reads and writes of a session beyond its public operations.
struct Pair {
  TRefPointer<C_Phase1Session> initiator;
  TRefPointer<C_Phase1Session> responder;
};

class Phase1SessionTest : public sessionpair::EnginePairTest<TestEventQueue> {
 protected:
  TRefPointer<C_Phase1Session> Initiator(const Policy& policy, std::uint32_t mode, StatusCode expected = MSUCCESS) {
    TAutoPointer<C_ManagerPhase1Session> apManager(new PskManager(policy));
    StatusCode status = MSUCCESS;
    TDynamicString reason;
    EXPECT_EQ(reason.Assign("gateway", 7), MSUCCESS);
    TRefPointer<C_Phase1Session> rp = new C_Phase1Session(status, rpClientPeer.Get(), apManager, reason, mode, nullptr);
    EXPECT_EQ(status, expected);
    return rp;
  }
  TRefPointer<C_Phase1Session> Responder(const Policy& policy, const C_Phase1Session& initiator) {
    TAutoPointer<C_ManagerPhase1Session> apManager(new PskManager(policy));
    StatusCode status = MSUCCESS;
    TRefPointer<C_Phase1Session> rp =
        new C_Phase1Session(status, rpGatewayPeer.Get(), apManager, initiator.GetInitiatorCookie());
    EXPECT_EQ(status, MSUCCESS);
    return rp;
  }

  // The last message the session sent.
  static Bytes Sent(C_Phase1Session& session) { return ToBytes(session.Outgoing().Message()); }
  // Hands the sender's last message to the receiver, as the peer's list would.
  static StatusCode Carry(C_Phase1Session& from, C_Phase1Session& to) {
    const Bytes message = Sent(from);
    Cookie responder;
    std::memcpy(responder.data(), message.data() + 8, 8);
    if (responder != Cookie{} && !to.AcceptResponderCookie(responder)) return MERR_NOT_FOUND;
    return to.ProcessPacket(View(message));
  }
  // Runs an exchange to its end (or its first failure); the number of messages carried.
  static int Run(Pair& pair) {
    int carried = 0;
    C_Phase1Session* from = pair.initiator.Get();
    C_Phase1Session* to = pair.responder.Get();
    while (carried < 8 && (!from->IsComplete() || !to->IsComplete())) {
      if (Carry(*from, *to) < 0) return -carried - 1;
      ++carried;
      std::swap(from, to);
      if (to->IsComplete() && from->IsComplete()) break;
    }
    return carried;
  }
  Pair Negotiate(const Policy& client, const Policy& gateway, std::uint32_t mode, int& carried) {
    EXPECT_TRUE(PoolIdle()) << "the earlier sessions' work still holds the pool";
    Pair pair;
    pair.initiator = Initiator(client, mode);
    pair.responder = Responder(gateway, *pair.initiator);
    carried = Run(pair);
    return pair;
  }

};

// IKE attribute values: encryption 5 3DES, 7 AES; hash 1 MD5, 2 SHA-1.
Policy PskPolicy(std::uint32_t encryption, std::uint32_t hash, std::uint32_t keyBits, std::uint32_t group,
                 std::uint64_t seconds = 28800, std::uint64_t kilobytes = 0) {
  Policy p;
  p.proposals.push_back(Isakmp(encryption, hash, 1, keyBits, group, seconds, kilobytes));
  return p;
}

// ---- whole exchanges ----

TEST_F(Phase1SessionTest, MainAndAggressiveModeReachDoneForEveryAlgorithm) {
  struct Case {
    std::uint32_t encryption, hash, keyBits, group;
  } cases[] = {{5, 1, 0, 2}, {5, 2, 0, 1}, {7, 2, 128, 2}, {7, 1, 192, 5}, {7, 2, 256, 5}, {7, 1, 128, 1}};
  for (std::uint32_t mode : {2u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " encr " << c.encryption << "/" << c.keyBits << " hash "
                                      << c.hash << " group " << c.group);
      const Policy policy = PskPolicy(c.encryption, c.hash, c.keyBits, c.group);
      int carried = 0;
      Pair pair = Negotiate(policy, policy, mode, carried);
      EXPECT_EQ(carried, mode == 2 ? 6 : 3);
      EXPECT_EQ(pair.initiator->State().GetState(), 33u);
      EXPECT_EQ(pair.responder->State().GetState(), 33u);
      std::uint32_t step = 0;
      EXPECT_EQ(pair.initiator->GetStatus(step), 2u);
      // Both ends hold the same phase-1 IV afterwards: the last cipher block of the last message.
      const Bytes last = Sent(mode == 2 ? *pair.responder : *pair.initiator);
      const std::uint32_t block = c.encryption == 7 ? 16 : 8;
      const Bytes lastBlock(last.end() - block, last.end());
      EXPECT_EQ(Bytes(pair.initiator->m_iv.Data(), pair.initiator->m_iv.Data() + block), lastBlock);
      EXPECT_EQ(Bytes(pair.responder->m_iv.Data(), pair.responder->m_iv.Data() + block), lastBlock);
    }
  }
}

TEST_F(Phase1SessionTest, MainModeMessageShapes) {
  const Policy policy = PskPolicy(7, 2, 128, 2);
  Pair pair;
  pair.initiator = Initiator(policy, 2);
  // MM1 without XAUTH, CR or NAT-T carries the SA payload alone.
  const Bytes mm1 = Sent(*pair.initiator);
  EXPECT_EQ(mm1[16], NEXT_PAYLOAD_SA);
  EXPECT_EQ(mm1[18], 2);
  EXPECT_EQ(mm1[28], NEXT_PAYLOAD_NONE);
  EXPECT_EQ(pair.initiator->State().GetState(), 2u);
  pair.responder = Responder(policy, *pair.initiator);
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);
  const Bytes mm2 = Sent(*pair.responder);
  EXPECT_EQ(mm2[16], NEXT_PAYLOAD_SA);
  EXPECT_EQ(0, std::memcmp(mm2.data(), mm1.data(), 8)) << "CKY-I copied";
  EXPECT_EQ(pair.responder->State().GetState(), 15u);
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);
  const Bytes mm3 = Sent(*pair.initiator);
  EXPECT_EQ(mm3[16], NEXT_PAYLOAD_KE);
  EXPECT_EQ(mm3[19] & 1, 0) << "MM3 in the clear";
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);
  const Bytes mm5 = Sent(*pair.initiator);
  EXPECT_EQ(mm5[16], NEXT_PAYLOAD_ID);
  EXPECT_EQ(mm5[19] & 1, 1) << "MM5 encrypted";
  EXPECT_EQ((mm5.size() - 28) % 16, 0u);
}

TEST_F(Phase1SessionTest, CompletionPostsTheEventAndRecordsTheName) {
  const Policy policy = PskPolicy(5, 2, 0, 2);
  int carried = 0;
  Pair pair = Negotiate(policy, policy, 2, carried);
  ASSERT_TRUE(pair.initiator->IsComplete());
  EXPECT_TRUE(rpClientPeer->HasName(pair.initiator->GetReasonText()));
  EXPECT_FALSE(rpClientPeer->IsNameSetEmpty());
  EXPECT_EQ(rpQueue->Count(), 2u) << "one completion event from each side";
  EXPECT_FALSE(pair.initiator->Outgoing().Waiting()) << "the last message is no longer resent";
  // A later session with this peer sends no INITIAL-CONTACT.
  EXPECT_FALSE(pair.initiator->IsInitialContact());
}

TEST_F(Phase1SessionTest, WrongPreSharedKeyFails) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(mode);
    Policy client = PskPolicy(7, 2, 256, 2);
    Policy gateway = client;
    gateway.key = "another secret";
    const std::int32_t level = GetGlobalLog()->Level();
    GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
    testing::internal::CaptureStdout();
    int carried = 0;
    Pair pair = Negotiate(client, gateway, mode, carried);
    const std::string text = testing::internal::GetCapturedStdout();
    GetGlobalLog()->SetLevel(level);
    EXPECT_LT(carried, 0);
    EXPECT_NE(pair.initiator->State().GetState(), 33u);
    EXPECT_NE(pair.responder->State().GetState(), 33u);
    // In aggressive mode the initiator checks HASH_R first; in main mode the responder cannot
    // read MM5 under keys of another secret.
    if (mode == 4) {
      EXPECT_NE(text.find("Wrong Group Password or Shared Secret"), std::string::npos) << text;
    }
  }
}

TEST_F(Phase1SessionTest, PreSharedKeyLongerThanItsBufferIsRefused) {
  Policy client = PskPolicy(5, 1, 0, 2);
  client.key.assign(257, 'k');
  Pair pair;
  pair.initiator = Initiator(client, 2);
  pair.responder = Responder(client, *pair.initiator);
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);  // MM1
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);  // MM2
  EXPECT_EQ(Carry(*pair.initiator, *pair.responder), MERR_TOO_LARGE);
  EXPECT_EQ(pair.responder->State().GetState(), 15u) << "nothing sent, state kept";
  EXPECT_FALSE(pair.responder->m_keysDerived);
  // A key of exactly 256 bytes is taken.
  client.key.assign(256, 'k');
  int carried = 0;
  Pair full = Negotiate(client, client, 2, carried);
  EXPECT_TRUE(full.initiator->IsComplete());
}

// ---- the receive path ----

TEST_F(Phase1SessionTest, DuplicateIsAnsweredByResendingTheLastMessage) {
  const Policy policy = PskPolicy(5, 2, 0, 2);
  Pair pair;
  pair.initiator = Initiator(policy, 2);
  pair.responder = Responder(policy, *pair.initiator);
  const Bytes mm1 = Sent(*pair.initiator);
  ASSERT_EQ(pair.responder->ProcessPacket(View(mm1)), MSUCCESS);
  const Bytes mm2 = Sent(*pair.responder);
  EXPECT_EQ(pair.responder->Outgoing().ForcedResends(), 0u);
  ASSERT_EQ(pair.responder->ProcessPacket(View(mm1)), MSUCCESS);
  EXPECT_EQ(pair.responder->Outgoing().ForcedResends(), 1u);
  EXPECT_EQ(Sent(*pair.responder), mm2);
  EXPECT_EQ(pair.responder->State().GetState(), 15u);
  Phase1SessionStatistics statistics;
  ASSERT_EQ(pair.responder->GetStatistics(statistics), MSUCCESS);
  EXPECT_EQ(statistics.ReceivedMessages, 2u);
  EXPECT_EQ(statistics.DuplicateMessages, 1u);
}

// The last message of phase 1 (the responder's MM6, the initiator's AM3) waits for nothing; when
// it is lost the other side repeats the message it answered, and the same message goes again.
TEST_F(Phase1SessionTest, LostLastMessageGoesAgainWhenThePeerRepeats) {
  for (std::uint32_t mode : {2u, 4u}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const Policy policy = PskPolicy(7, 2, 128, 2);
    Pair pair;
    pair.initiator = Initiator(policy, mode);
    pair.responder = Responder(policy, *pair.initiator);
    C_Phase1Session* from = pair.initiator.Get();
    C_Phase1Session* to = pair.responder.Get();
    const int messages = mode == 2 ? 6 : 3;
    Bytes answered;
    for (int i = 0; i + 1 < messages; ++i) {
      answered = Sent(*from);
      ASSERT_EQ(Carry(*from, *to), MSUCCESS) << "message " << i + 1;
      std::swap(from, to);
    }
    // `from` is done and holds its last message, which never arrived.
    ASSERT_EQ(from->State().GetState(), 33u);
    EXPECT_FALSE(from->Outgoing().Waiting());
    const Bytes last = Sent(*from);
    C_Peer* peer = from == pair.initiator.Get() ? rpClientPeer.Get() : rpGatewayPeer.Get();
    const std::uint32_t sent = peer->m_statistics.Get(13);
    ASSERT_EQ(from->ProcessPacket(View(answered)), MSUCCESS);
    EXPECT_EQ(peer->m_statistics.Get(13), sent + 1);
    EXPECT_EQ(from->Outgoing().AnswerResends(), 1u);
    EXPECT_EQ(Sent(*from), last);
    ASSERT_EQ(Carry(*from, *to), MSUCCESS);
    EXPECT_EQ(to->State().GetState(), 33u);
  }
}

TEST_F(Phase1SessionTest, DeadSessionIgnoresDatagrams) {
  const Policy policy = PskPolicy(5, 2, 0, 2);
  Pair pair;
  pair.initiator = Initiator(policy, 2);
  pair.responder = Responder(policy, *pair.initiator);
  pair.responder->State().SetState(STATE_DEAD);
  EXPECT_EQ(pair.responder->ProcessPacket(View(Sent(*pair.initiator))), MSUCCESS);
  Phase1SessionStatistics statistics;
  ASSERT_EQ(pair.responder->GetStatistics(statistics), MSUCCESS);
  EXPECT_EQ(statistics.ReceivedMessages, 0u);
}

TEST_F(Phase1SessionTest, ExchangeTypesRoutedByState) {
  const Policy policy = PskPolicy(5, 2, 0, 2);
  TRefPointer<C_Phase1Session> initiator = Initiator(policy, 2);
  struct Case {
    std::uint8_t type;
    StatusCode expected;
  } cases[] = {{1, MERR_MALFORMED}, {3, MERR_MALFORMED}, {33, MERR_MALFORMED}, {32, MERR_MALFORMED}, {6, MSUCCESS}};
  for (const Case& c : cases) {
    Bytes m = IsakmpMessage(1, 2);
    m[18] = c.type;
    m[20] = c.type;  // a distinct message each time
    EXPECT_EQ(initiator->ProcessPacket(View(m)), c.expected) << "exchange type " << int(c.type);
  }
  EXPECT_EQ(initiator->State().GetState(), 2u);
}

TEST_F(Phase1SessionTest, ResponderFirstPacketFailureKillsTheSession) {
  // The initiator offers DSS signatures only, a method outside the four classes: the responder
  // refuses it and sends nothing.
  Policy rsa;
  rsa.proposals.push_back(Isakmp(5, 2, 2, 0, 2, 28800, 0));
  for (std::uint32_t mode : {2u, 4u}) {
    Pair pair;
    pair.initiator = Initiator(rsa, 2);  // MM1 carries any method
    if (mode == 4) {
      // Aggressive mode refuses the method itself before sending AM1.
      StatusCode status = MSUCCESS;
      TAutoPointer<C_ManagerPhase1Session> apManager(new PskManager(rsa));
      TDynamicString reason;
      TRefPointer<C_Phase1Session> am = new C_Phase1Session(status, rpClientPeer.Get(), apManager, reason, 4, nullptr);
      EXPECT_EQ(am->State().GetState(), 0u);
      EXPECT_EQ(am->Outgoing().Message().Size(), 0u);
      continue;
    }
    pair.responder = Responder(rsa, *pair.initiator);
    EXPECT_EQ(Carry(*pair.initiator, *pair.responder), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(pair.responder->State().GetState(), 0u);
    EXPECT_EQ(pair.responder->Outgoing().Message().Size(), 0u) << "no MM2";
  }
}

TEST_F(Phase1SessionTest, EmptyProposalListSendsNothing) {
  Policy none;
  TRefPointer<C_Phase1Session> initiator = Initiator(none, 2);
  EXPECT_EQ(initiator->State().GetState(), 0u);
  EXPECT_EQ(initiator->Outgoing().Message().Size(), 0u);
}

TEST_F(Phase1SessionTest, AggressiveResponderFollowsTheChosenTransformsMethod) {
  // The peer's first transform is RSA signature, its second pre-shared key.
  Policy client;
  client.proposals.push_back(Isakmp(5, 2, 3, 0, 2, 28800, 0));
  client.proposals.push_back(Isakmp(5, 2, 1, 0, 2, 28800, 0));
  struct Case {
    const char* what;
    Policy gateway;
    StatusCode result;
    std::uint32_t state;
  } cases[] = {{"gateway takes the pre-shared key", PskPolicy(5, 2, 0, 2), MSUCCESS, 28},
               // The signature reply stops where it would sign: this manager holds no key.
               {"gateway takes the signature", Policy{{Isakmp(5, 2, 3, 0, 2, 28800, 0)}}, MERR_NOT_FOUND, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // AM1 of the first proposal's method is refused by our initiator, so AM1 is built by hand:
    // our initiator with the PSK proposal first, its SA payload then rewritten with both.
    Policy order = client;
    std::swap(order.proposals[0], order.proposals[1]);
    TRefPointer<C_Phase1Session> initiator = Initiator(order, 4);
    ASSERT_EQ(initiator->State().GetState(), 24u);
    Bytes am1 = Sent(*initiator);
    // Swap the two proposal payloads' transform attributes' method values (type 3, 0x8003).
    std::vector<std::size_t> at;
    const std::size_t saEnd = 28 + ((am1[30] << 8) | am1[31]);
    for (std::size_t i = 28; i + 3 < saEnd; ++i)
      if (am1[i] == 0x80 && am1[i + 1] == 0x03) at.push_back(i);
    ASSERT_EQ(at.size(), 2u);
    std::swap(am1[at[0] + 3], am1[at[1] + 3]);
    TRefPointer<C_Phase1Session> responder = Responder(c.gateway, *initiator);
    EXPECT_EQ(responder->ProcessPacket(View(am1)), c.result);
    EXPECT_EQ(responder->State().GetState(), c.state);
    if (c.result < 0) {
      EXPECT_EQ(responder->Outgoing().WireCopy().Size(), 0u) << "nothing sent";
    }
  }
}

// ---- NAT traversal in main mode ----

TEST_F(Phase1SessionTest, MainModeMovesToTheNATTPortWithMM5) {
  Policy client = PskPolicy(7, 2, 128, 2);
  client.natMap = 1u << 11;
  const Policy gateway = PskPolicy(7, 2, 128, 2);
  Pair pair;
  pair.initiator = Initiator(client, 2);
  pair.responder = Responder(gateway, *pair.initiator);
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);
  // Our responder sends no NAT-T VID in MM2; add RFC 3947's as a gateway would.
  Bytes mm2 = Sent(*pair.responder);
  ASSERT_EQ(mm2[28], NEXT_PAYLOAD_NONE);
  mm2[28] = NEXT_PAYLOAD_VENDOR_ID;
  const Bytes vid = Payload(NEXT_PAYLOAD_NONE, ToBytes(kVendorIDRFC3947));
  mm2.insert(mm2.end(), vid.begin(), vid.end());
  for (int i = 0; i < 4; ++i) mm2[24 + i] = static_cast<std::uint8_t>(mm2.size() >> (24 - 8 * i));
  Cookie r;
  std::memcpy(r.data(), mm2.data() + 8, 8);
  ASSERT_TRUE(pair.initiator->AcceptResponderCookie(r));
  ASSERT_EQ(pair.initiator->ProcessPacket(View(mm2)), MSUCCESS);
  EXPECT_EQ(pair.initiator->m_natTraversalVersion, 11);
  // MM3: on port 500, with NAT-D payloads of type 20.
  const Bytes mm3 = Sent(*pair.initiator);
  EXPECT_EQ(pair.initiator->Outgoing().NATTraversalVersion(), 32);
  EXPECT_EQ(pair.initiator->NATTraversalVersion(), 32);
  std::size_t natd = 0;
  for (std::size_t at = 28, next = mm3[16]; at + 4 <= mm3.size(); ) {
    if (next == 20) ++natd;
    next = mm3[at];
    at += (mm3[at + 2] << 8) | mm3[at + 3];
  }
  EXPECT_EQ(natd, 2u);
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);
  // MM5 leaves on the NAT-T port with the non-ESP marker.
  EXPECT_EQ(pair.initiator->Outgoing().NATTraversalVersion(), 11);
  const DynamicByteArray& wire = pair.initiator->Outgoing().WireCopy();
  ASSERT_GE(wire.Size(), 4u);
  EXPECT_EQ(ReadU32(wire.Data()), 0u);
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete());
}

// Both ends ours and both configured for RFC 3947: the responder agrees from MM1, names the
// version in MM2, reads MM3's NAT-D payloads and sends its own in MM4. (Whether a NAT is found
// depends on the test's ports, which are not 500 on both ends; the gateway cases show that.)
TEST_F(Phase1SessionTest, MainModeResponderTakesPartInNATTraversal) {
  Policy policy = PskPolicy(7, 2, 128, 2);
  policy.natMap = 1u << 11;
  Pair pair;
  pair.initiator = Initiator(policy, 2);
  pair.responder = Responder(policy, *pair.initiator);
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);
  EXPECT_EQ(pair.responder->m_natTraversalVersion, 11);
  // MM2 left on port 500 although the version is agreed.
  EXPECT_EQ(pair.responder->Outgoing().NATTraversalVersion(), 32);
  const auto countOf = [](const Bytes& message, std::uint8_t type) {
    std::size_t n = 0;
    for (std::size_t at = 28, next = message[16]; at + 4 <= message.size();) {
      if (next == type) ++n;
      next = message[at];
      at += (message[at + 2] << 8) | message[at + 3];
    }
    return n;
  };
  EXPECT_EQ(countOf(Sent(*pair.responder), NEXT_PAYLOAD_VENDOR_ID), 1u);
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);
  EXPECT_EQ(pair.initiator->m_natTraversalVersion, 11);
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);  // MM3 with NAT-D
  EXPECT_EQ(countOf(Sent(*pair.responder), 20), 2u) << "MM4 carries the responder's NAT-D payloads";
  EXPECT_EQ(pair.responder->Outgoing().NATTraversalVersion(), 32);
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);  // MM4
  ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);  // MM5 on the NAT-T port
  ASSERT_EQ(Carry(*pair.responder, *pair.initiator), MSUCCESS);  // MM6
  EXPECT_TRUE(pair.initiator->IsComplete());
  EXPECT_TRUE(pair.responder->IsComplete());
  EXPECT_TRUE(pair.responder->m_natdComputed);
  EXPECT_TRUE(pair.initiator->m_natdComputed);
  EXPECT_EQ(pair.responder->Outgoing().NATTraversalVersion(), 11);
}

// A Nortel gateway answers our NT CES VID with "NaT-SI" (or "NaT-SI-NPS"): MM2 sets the version,
// the NAT and keep-alive flags; no NAT-D follows, and MM3 already leaves on the variant's socket
// without the marker.
TEST_F(Phase1SessionTest, MainModeWithANortelGateway) {
  const std::pair<ConstByteArray, std::int32_t> variants[] = {{kVendorIDNortelCES, 9}, {kVendorIDNortelCESNPS, 10}};
  for (const auto& [answer, version] : variants) {
    Policy client = PskPolicy(7, 2, 128, 2);
    client.natMap = 1u << 9;
    Pair pair;
    pair.initiator = Initiator(client, 2);
    const Bytes mm1 = Sent(*pair.initiator);
    ASSERT_GT(mm1.size(), 30u);
    EXPECT_EQ(Bytes(mm1.end() - 30, mm1.end() - 20), Cat({Hex("00 00 00 1e"), ToBytes(kVendorIDNortelCES)}))
        << "MM1 ends with the 26-byte NT CES VID";
    pair.responder = Responder(PskPolicy(7, 2, 128, 2), *pair.initiator);
    ASSERT_EQ(Carry(*pair.initiator, *pair.responder), MSUCCESS);
    Bytes mm2 = Sent(*pair.responder);
    ASSERT_EQ(mm2[28], NEXT_PAYLOAD_NONE);
    mm2[28] = NEXT_PAYLOAD_VENDOR_ID;
    const Bytes vid = Payload(NEXT_PAYLOAD_NONE, ToBytes(answer));
    mm2.insert(mm2.end(), vid.begin(), vid.end());
    for (int i = 0; i < 4; ++i) mm2[24 + i] = static_cast<std::uint8_t>(mm2.size() >> (24 - 8 * i));
    Cookie r;
    std::memcpy(r.data(), mm2.data() + 8, 8);
    ASSERT_TRUE(pair.initiator->AcceptResponderCookie(r));
    ASSERT_EQ(pair.initiator->ProcessPacket(View(mm2)), MSUCCESS);
    EXPECT_EQ(pair.initiator->m_natTraversalVersion, version);
    EXPECT_TRUE(pair.initiator->m_natDetected);
    EXPECT_TRUE(pair.initiator->m_natKeepAlive);
    EXPECT_NE(pair.initiator->m_natLastKeepAlive, 0u);
    // MM3: KE, Nr and nothing after.
    const Bytes mm3 = Sent(*pair.initiator);
    std::uint8_t last = mm3[16];
    for (std::size_t at = 28; at + 4 <= mm3.size(); at += (mm3[at + 2] << 8) | mm3[at + 3]) {
      EXPECT_NE(last, 20);
      EXPECT_NE(last, 130);
      EXPECT_NE(last, 15);
      last = mm3[at];
    }
    EXPECT_EQ(pair.initiator->NATTraversalVersion(), version);
    EXPECT_EQ(pair.initiator->Outgoing().NATTraversalVersion(), version);
    EXPECT_EQ(pair.initiator->Outgoing().WireCopy().Size(), mm3.size()) << "no zero marker";
    EXPECT_FALSE(pair.initiator->m_natdComputed);
  }
}

// HASH_I and HASH_R of a negotiated session, from what the exchange holds (its nonces, public
// values, cookies, SAi_b), against the independent reference: both sides agreeing is not enough,
// since a fault both share (cookies swapped, say) still agrees.
TEST_F(Phase1SessionTest, AuthenticationHashesOfARealSessionMatchTheReference) {
  const std::string reference =
      (std::filesystem::path(__FILE__).parent_path() / "keyderivation_reference.py").string();
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  for (std::uint32_t hash : {1u, 2u}) {
    SCOPED_TRACE(hash);
    const Policy policy = PskPolicy(7, hash, 128, 2);
    int carried = 0;
    Pair pair = Negotiate(policy, policy, 2, carried);
    ASSERT_TRUE(pair.initiator->IsComplete());
    ASSERT_TRUE(pair.responder->IsComplete());
    C_Phase1Session& s = *pair.initiator;
    ASSERT_TRUE(s.m_apDiffieHellman);
    // Both identities are 127.0.0.1, UDP, port 500 (ID type 1).
    const std::string id = "011101f47f000001";
    const std::string command =
        "python3 " + reference + " kind=authhash hash=" + (hash == 1 ? "md5" : "sha1") +
        " psk=" + HexText(Bytes(policy.key.begin(), policy.key.end())) + " ni=" + HexText(Bytes(s.m_ni, s.m_ni + s.m_niLength)) +
        " nr=" + HexText(Bytes(s.m_nr, s.m_nr + s.m_nrLength)) +
        " gxi=" + HexText(ToBytes(s.m_apDiffieHellman->InitiatorPublicValue())) +
        " gxr=" + HexText(ToBytes(s.m_apDiffieHellman->ResponderPublicValue())) +
        " ckyi=" + HexText(Bytes(s.m_cookieI, s.m_cookieI + 8)) + " ckyr=" + HexText(Bytes(s.m_cookieR, s.m_cookieR + 8)) +
        " sai=" + HexText(ToBytes(s.m_saiBody)) + " idii=" + id + " idir=" + id;
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      pclose(pipe);
    }
    const std::string expected = "hash_i " + HexText(ToBytes(s.HashI())) + "\nhash_r " + HexText(ToBytes(s.HashR())) + "\n";
    EXPECT_EQ(output, expected);
    EXPECT_EQ(ToBytes(pair.responder->HashI()), ToBytes(s.HashI()));
    EXPECT_EQ(ToBytes(pair.responder->HashR()), ToBytes(s.HashR()));
  }
}

// ---- lifetimes on the engine's clock ----

class Phase1LifetimeTest : public Phase1SessionTest {
 protected:
  // A completed main-mode pair whose SA started at the clock's current time.
  Pair Done(std::uint64_t seconds, std::uint64_t kilobytes = 0) {
    const Policy policy = PskPolicy(5, 2, 0, 2, seconds, kilobytes);
    int carried = 0;
    Pair pair = Negotiate(policy, policy, 2, carried);
    EXPECT_TRUE(pair.initiator->IsComplete());
    return pair;
  }
  StatusCode Tick(C_Phase1Session& session, std::uint64_t now) {
    g_now = now;
    TimedWorkVisitor visitor(now);
    return session.DoTimedWork(now, visitor);
  }
};

TEST_F(Phase1LifetimeTest, HardLifetimeExpiresOnlyWhenStrictlyGreater) {
  Pair pair = Done(100);
  const std::uint64_t start = pair.initiator->GetSAStartTime();
  ASSERT_NE(start, 0u);
  EXPECT_EQ(Tick(*pair.initiator, start + 100000), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete());
  EXPECT_EQ(Tick(*pair.initiator, start + 100001), MSUCCESS);
  EXPECT_EQ(pair.initiator->State().GetState(), 0u);
  EXPECT_EQ(pair.initiator->GetSAStartTime(), 0u);
  Phase1SessionStatistics statistics;
  ASSERT_EQ(pair.initiator->GetStatistics(statistics), MSUCCESS);
  EXPECT_EQ(statistics.DeletesSent, 1u) << "a done session sends its delete";
  // The delete is an encrypted informational message with the cookies as its SPI.
  const Bytes d = Sent(*pair.initiator);
  EXPECT_EQ(d[18], 5);
  EXPECT_EQ(d[19] & 1, 1);
}

TEST_F(Phase1LifetimeTest, ContivityKeepAlivesStopWithTheSession) {
  Pair pair = Done(100);
  ASSERT_EQ(pair.initiator->SetContivityKeepAlive(10, 0), MSUCCESS);
  const std::uint64_t start = pair.initiator->GetSAStartTime();
  EXPECT_EQ(Tick(*pair.initiator, start + 10001), MSUCCESS);
  EXPECT_EQ(Sent(*pair.initiator)[17], 0x99) << "a keep-alive while the SA lives";
  EXPECT_EQ(pair.initiator->m_contivityUnanswered, 1u);
  EXPECT_EQ(Tick(*pair.initiator, start + 100001), MSUCCESS);
  EXPECT_EQ(pair.initiator->State().GetState(), 0u);
  EXPECT_EQ(Sent(*pair.initiator)[18], 5) << "the delete is the last message, no keep-alive after it";
  EXPECT_EQ(pair.initiator->m_contivityUnanswered, 1u);
}

TEST_F(Phase1LifetimeTest, SoftLifetimeRekeysOnce) {
  Pair pair = Done(1000);
  C_SAParameters* chosen = pair.initiator->ChosenRecord();
  ASSERT_NE(chosen, nullptr);
  chosen->Description.soft_time = 800000;
  const std::uint64_t start = pair.initiator->GetSAStartTime();
  EXPECT_EQ(Tick(*pair.initiator, start + 800000), MSUCCESS);
  EXPECT_EQ(factory.initiators.size(), 0u);
  EXPECT_EQ(Tick(*pair.initiator, start + 800001), MSUCCESS);
  EXPECT_EQ(factory.initiators.size(), 1u);
  EXPECT_TRUE(pair.initiator->m_current == false) << "superseded";
  EXPECT_EQ(Tick(*pair.initiator, start + 900000), MSUCCESS);
  EXPECT_EQ(factory.initiators.size(), 1u) << "once only";
  EXPECT_TRUE(pair.initiator->IsComplete());
  // The responder never rekeys.
  C_SAParameters* responderChosen = pair.responder->ChosenRecord();
  responderChosen->Description.soft_time = 800000;
  EXPECT_EQ(Tick(*pair.responder, start + 800001), MSUCCESS);
  EXPECT_EQ(factory.initiators.size(), 1u);
}

TEST_F(Phase1LifetimeTest, IdleTimeout) {
  Pair pair = Done(1000);
  pair.initiator->ChosenRecord()->Description.idle_time = 60;
  const std::uint64_t start = pair.initiator->GetSAStartTime();
  EXPECT_EQ(Tick(*pair.initiator, start + 60000), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete());
  // Protected traffic is activity.
  g_now = start + 50000;
  EXPECT_EQ(pair.initiator->CountProtectedTraffic(10, true), MSUCCESS);
  EXPECT_EQ(Tick(*pair.initiator, start + 110000), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete());
  EXPECT_EQ(Tick(*pair.initiator, start + 110001), MSUCCESS);
  EXPECT_EQ(pair.initiator->State().GetState(), 0u);
}

// A pool thread may stamp activity (or an answered keep-alive) after the listen thread read
// `now`: a stamp later than `now` is no time passed, not an age of nearly 2^64 ms.
TEST_F(Phase1LifetimeTest, StampsLaterThanNowAreNoTimePassed) {
  Pair pair = Done(1000);
  C_Phase1Session& session = *pair.initiator;
  session.ChosenRecord()->Description.idle_time = 60;
  ASSERT_EQ(session.SetContivityKeepAlive(10, 0), MSUCCESS);
  const std::uint64_t start = session.GetSAStartTime();
  g_now = start + 10001;
  ASSERT_EQ(session.CountProtectedTraffic(10, true), MSUCCESS);
  session.m_contivityLastKeepAlive = start + 10001;
  session.m_natKeepAlive = true;
  session.m_natKeepAliveInterval = 20000;
  session.m_natLastKeepAlive = start + 10001;
  EXPECT_EQ(Tick(session, start + 10000), MSUCCESS);
  EXPECT_TRUE(session.IsComplete()) << "idle time is not expired";
  EXPECT_EQ(session.m_contivityUnanswered, 0u) << "no Contivity keep-alive is due";
  EXPECT_EQ(session.m_natLastKeepAlive, start + 10001) << "no NAT-T keep-alive is due";
}

TEST_F(Phase1LifetimeTest, KilobyteLimit) {
  Pair pair = Done(1000, 1);
  // What the exchange itself protected (MM5, MM6) counts too; start from a clean count.
  pair.initiator->m_protectedBytes = 0;
  EXPECT_EQ(pair.initiator->CountProtectedTraffic(1000, true), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete());
  EXPECT_EQ(pair.initiator->CountProtectedTraffic(1, false), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete()) << "without the check nothing expires";
  pair.initiator->m_protectedBytes = 1000;
  EXPECT_EQ(pair.initiator->CountProtectedTraffic(1, true), MSUCCESS);
  EXPECT_EQ(pair.initiator->State().GetState(), 0u);
}

TEST_F(Phase1LifetimeTest, WithoutASecondsLifetimeNoCheckRuns) {
  Pair pair = Done(0);
  EXPECT_EQ(pair.initiator->GetSAStartTime(), 0u);
  pair.initiator->ChosenRecord()->Description.idle_time = 1;
  EXPECT_EQ(Tick(*pair.initiator, 99999999), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete());
}

TEST_F(Phase1LifetimeTest, RetriesUsedUpExpireANegotiatingSession) {
  Policy policy = PskPolicy(5, 2, 0, 2);
  policy.retries = 2;
  TRefPointer<C_Phase1Session> initiator = Initiator(policy, 2);
  const std::uint64_t start = g_now.load();
  // 5 s, then 10 s, then the retries are used up.
  EXPECT_EQ(Tick(*initiator, start + 5001), MSUCCESS);
  EXPECT_EQ(initiator->Outgoing().Retries(), 1u);
  EXPECT_EQ(Tick(*initiator, start + 15002), MSUCCESS);
  EXPECT_EQ(initiator->Outgoing().Retries(), 2u);
  EXPECT_EQ(initiator->State().GetState(), 2u);
  EXPECT_EQ(Tick(*initiator, start + 40000), MSUCCESS);
  EXPECT_EQ(initiator->State().GetState(), 0u);
}

TEST_F(Phase1LifetimeTest, DerivedKeyRekeyRunsOutsideTheSessionsLock) {
  Pair pair = Done(1000);
  pair.initiator->ChosenRecord()->Description.soft_packets = 2;
  EXPECT_EQ(pair.initiator->DerivedPhase2Key(), MSUCCESS);
  // Another thread holds the peer's session-list lock, as the timed walk does before it takes
  // a session's lock: the rekey must not wait for it while this session's lock is held.
  std::atomic<bool> returned{false};
  std::atomic<bool> held{false};
  std::thread holder([&] {
    SyncLock lock(rpClientPeer->Sessions().Lock());
    held = true;
    WaitUntil([&] { return returned.load(); }, 3000);
  });
  WaitUntil([&] { return held.load(); });
  {
    SyncLock sessionLock(pair.initiator->Lock());
    EXPECT_EQ(pair.initiator->DerivedPhase2Key(), MSUCCESS);
  }
  returned = true;
  holder.join();
  EXPECT_FALSE(pair.initiator->m_current);
  EXPECT_TRUE(WaitUntil([&] { return factory.initiators.size() == 1; }));
}

TEST_F(Phase1LifetimeTest, DerivedKeyMaximumExpires) {
  Pair pair = Done(1000);
  pair.initiator->ChosenRecord()->Description.hard_packets = 2;
  EXPECT_EQ(pair.initiator->DerivedPhase2Key(), MSUCCESS);
  EXPECT_TRUE(pair.initiator->IsComplete());
  EXPECT_EQ(pair.initiator->DerivedPhase2Key(), MSUCCESS);
  EXPECT_EQ(pair.initiator->State().GetState(), 0u);
}

// ---- surplus sessions ----

class EstablishedFake : public FakePhase1 {
 public:
  EstablishedFake(std::uint32_t uid, std::uint64_t start) : FakePhase1(uid, Cookie{static_cast<std::uint8_t>(uid)}, "r") {
    complete = true;
    m_start = start;
  }
  bool IsEstablished() override { return complete && !dead; }
  std::uint64_t GetSAStartTime() override { return m_start; }
  std::uint64_t m_start;
};

TEST_F(Phase1SessionTest, ExpireOldPhase1SessionsKeepsByCountAndAge) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> ages;  // ms since each SA started, oldest UID first
    std::vector<int> expired;         // which of them end expired
  } cases[] = {
      {"two are below the keep count", {40000, 40000}, {0, 0}},
      {"three: the oldest goes", {40000, 40000, 40000}, {1, 0, 0}},
      {"four: the two oldest go", {40000, 40000, 40000, 40000}, {1, 1, 0, 0}},
      {"the oldest is not 30 s old yet", {30000, 40000, 40000}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TRefPointer<EstablishedFake>> sessions;
    // The peer's list is filled through the factory's initiator path with fakes of our own.
    g_now = 1000000;
    for (std::size_t i = 0; i < c.ages.size(); ++i) {
      TRefPointer<EstablishedFake> s = new EstablishedFake(static_cast<std::uint32_t>(i + 1), g_now - c.ages[i]);
      sessions.push_back(s);
    }
    struct ListFactory : FakeFactory {
      std::vector<TRefPointer<EstablishedFake>>* sessions;
      std::size_t next = 0;
      StatusCode CreateInitiatorPhase1(TRefPointer<C_Phase1SessionBase>& rp, C_Peer*,
                                       TAutoPointer<C_ManagerPhase1Session>&, const TConstString&, std::uint32_t,
                                       C_NegotiationRequest*) override {
        rp = (*sessions)[next++].Get();
        return MSUCCESS;
      }
    };
    ListFactory listFactory;
    listFactory.sessions = &sessions;
    TRefPointer<C_Engine> rpOwnEngine;
    ASSERT_EQ(C_Engine::Create(rpOwnEngine, rpPool.Get(), rpQueue.Get(), &listFactory), MSUCCESS);
    TRefPointer<C_NetworkInterface> rpInterface;
    {
      StatusCode status = MSUCCESS;
      TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
      rpInterface = new C_NetworkInterface(status, rpOwnEngine.Get(), apManager, Loopback(), 0, 0, 0);
      ASSERT_EQ(status, MSUCCESS);
    }
    TRefPointer<C_Peer> rpListPeer = PeerOn(rpInterface.Get());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      TRefPointer<C_Phase1SessionBase> rp;
      ASSERT_EQ(rpListPeer->StartPhase1(rp, 2, nullptr), MSUCCESS);
    }
    StatusCode status = MSUCCESS;
    TDynamicString reason;
    ASSERT_EQ(reason.Assign("r", 1), MSUCCESS);
    ExpireOldPhase1SessionsWorkItem item(status, rpListPeer.Get(), reason);
    ASSERT_EQ(status, MSUCCESS);
    EXPECT_EQ(item.Run(), MSUCCESS);
    for (std::size_t i = 0; i < sessions.size(); ++i) EXPECT_EQ(sessions[i]->expired, c.expired[i]) << "session " << i;
    rpListPeer->ExpireAll(false);
    rpListPeer.Reset();
    rpInterface->Remove();
    rpInterface.Reset();
    rpOwnEngine->Shutdown();
  }
}

// ---- the IV of informational exchanges ----

TEST_F(Phase1SessionTest, DeriveMessageIVIsTheHashOfThePhase1IVAndTheMessageID) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  for (std::uint32_t hash : {1u, 2u}) {
    const Policy policy = PskPolicy(7, hash, 128, 2);
    int carried = 0;
    Pair pair = Negotiate(policy, policy, 2, carried);
    ASSERT_TRUE(pair.initiator->IsComplete());
    const std::uint8_t id[4] = {0x01, 0x02, 0xA0, 0xFF};
    DynamicByteArray iv;
    ASSERT_EQ(pair.initiator->DeriveMessageIV(id, iv), MSUCCESS);
    ASSERT_EQ(iv.Size(), 16u);
    std::string ivHex;
    char digits[3];
    for (std::uint32_t i = 0; i < 16; ++i) {
      std::snprintf(digits, sizeof digits, "%02x", pair.initiator->m_iv.Data()[i]);
      ivHex += digits;
    }
    const std::string command = std::string("python3 -c \"import hashlib;print(hashlib.") +
                                (hash == 1 ? "md5" : "sha1") + "(bytes.fromhex('" + ivHex + "0102a0ff')).hexdigest()[:32])\"";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(Hex(line), ToBytes(iv)) << "hash " << hash;
    // The phase-1 IV itself is not changed.
    EXPECT_EQ(pair.initiator->m_iv.Size(), 16u);
  }
}

// ---- cookies ----

TEST_F(Phase1SessionTest, CookiesAreRandom) {
  const Policy policy = PskPolicy(5, 2, 0, 2);
  TRefPointer<C_Phase1Session> a = Initiator(policy, 2);
  TRefPointer<C_Phase1Session> b = Initiator(policy, 2);  // same peer, same clock
  EXPECT_NE(a->GetInitiatorCookie(), b->GetInitiatorCookie());
  EXPECT_NE(a->GetInitiatorCookie(), Cookie{});
  TRefPointer<C_Phase1Session> r1 = Responder(policy, *a);
  TRefPointer<C_Phase1Session> r2 = Responder(policy, *a);
  EXPECT_NE(r1->GetResponderCookie(), r2->GetResponderCookie());
  EXPECT_EQ(r1->GetInitiatorCookie(), a->GetInitiatorCookie());
  // A responder knows its own cookie from the start; the initiator takes the first it is shown.
  Cookie other{};
  other[0] = 9;
  EXPECT_FALSE(r1->AcceptResponderCookie(other));
  EXPECT_TRUE(a->AcceptResponderCookie(other));
  EXPECT_FALSE(a->AcceptResponderCookie(r1->GetResponderCookie()));
}

}  // namespace
