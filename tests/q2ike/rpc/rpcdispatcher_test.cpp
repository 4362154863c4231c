// The dispatcher's calls on the engine's sessions that a test can build without a negotiation:
// phase-1 and phase-2 sessions of the test's own handed out as the session's references, the
// phase-2 walk, the client identities of a phase-2 session, expiry, and the look-up rules.
#include "q2ike/rpc/server/rpcdispatcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mlib/bytearraystream.h"
#include "mlib/socket/msocket.h"
#include "q2ike/engine/engine_fakes.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/statusrecords.h"
#include "support/store_system.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using q2ikerpc::RefKind;

// A phase-2 session that only knows its UID and its client identities.
class Phase2 : public C_Phase2Session {
 public:
  // Either identity may be null, meaning that the session has no such client identity. The others
  // are held by reference for as long as the session lives.
  Phase2(std::uint32_t uid, C_Identity* idci, C_Identity* idcr) : m_uid(uid), m_idci(idci), m_idcr(idcr) {}
  std::uint32_t GetUID() const override { return m_uid; }
  MessageID GetMessageID() const override { return {}; }
  bool IsComplete() const override { return true; }
  const TConstString& GetReasonText() const override { return m_reason; }
  bool HasSameSelectors(C_NegotiationRequest*) override { return false; }
  bool HasMadeNoProgress(std::uint64_t) override { return false; }
  bool IsEstablished() override { return true; }
  StatusCode OwnsSPI(bool& owns, std::uint8_t, std::uint32_t) override {
    owns = false;
    return MSUCCESS;
  }
  // Counts instead of ending anything, so a test can see which session an expiry call reached and
  // how often.
  StatusCode Expire() override {
    ++expired;
    return MSUCCESS;
  }
  StatusCode DoTimedWork(std::uint64_t) override { return MSUCCESS; }
  C_Identity* InitiatorIdentity() override { return m_idci.Get(); }
  C_Identity* ResponderIdentity() override { return m_idcr.Get(); }
  int expired = 0;

 private:
  std::uint32_t m_uid;
  TRefPointer<C_Identity> m_idci;
  TRefPointer<C_Identity> m_idcr;
  TStaticString<8> m_reason;
};

// A phase-1 session whose phase-2 sessions the test lists.
class Phase1 : public enginetest::FakePhase1 {
 public:
  Phase1() : FakePhase1(31, Cookie{}, "") {}
  // Visits in list order and stops at the first negative status, which it returns; this lets a
  // visitor end the walk early.
  StatusCode VisitPhase2Sessions(C_EngineVisitor& visitor) override {
    for (const TRefPointer<Phase2>& session : phase2) {
      const StatusCode status = visitor.VisitPhase2Session(session.Get());
      if (status < 0) return status;
    }
    return MSUCCESS;
  }
  std::vector<TRefPointer<Phase2>> phase2;
};

// A network interface on loopback (no engine) whose eight counters are 1 to 8 and whose
// negotiations are only recorded.
class Interface : public C_NetworkInterface {
 public:
  explicit Interface(StatusCode& status) : C_NetworkInterface(status, nullptr, none_, IPAddress(127, 0, 0, 1), 0, 0, 0) {}
  // Writes the words in host byte order at offsets 0, 4, up to 28. Since word i holds i + 1, a
  // field that reads 5 must have come from the fifth word.
  StatusCode GetStatistics(std::uint8_t (&out)[32]) override {
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t word = i + 1;
      std::memcpy(out + 4 * i, &word, 4);
    }
    return MSUCCESS;
  }
  StatusCode NegotiatePhase1SA(const IPAddress& address, std::uint16_t port, std::uint32_t mode) override {
    const std::uint8_t* a = address.Data();
    negotiated.push_back(Bytes{a[0], a[1], a[2], a[3], static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(mode)});
    return MSUCCESS;
  }
  std::vector<Bytes> negotiated;

 private:
  // Static because the base constructor is given it before any ordinary member of this class would
  // exist.
  static inline TAutoPointer<C_ManagerInterface> none_;
};

// Integers in requests and replies go high byte first: 0x40000001 becomes 0x40, 0, 0, 1.
Bytes Be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Marshalled(const C_Identity& identity) {
  // Declared before the stream that writes into it, so that it is destroyed after it.
  DynamicByteArray bytes(false);
  ExpandingByteArrayOutputStream out(bytes);
  StatusCode status = MSUCCESS;
  identity.Marshal(status, out);
  const ByteArray& written = out.GetByteArray();
  return Bytes(written.Data(), written.Data() + written.Size());
}

// One dispatcher and one reference table serve all the calls of a test, so a reference handed out
// by one call can be used in the next.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusCode status = MSUCCESS;
    idcr_ = new C_IdentityIPv4(status, IPAddress(10, 1, 2, 3), 17, 500);
    ASSERT_EQ(status, 0);
    phase1_ = new Phase1();
    // In the order of the walk: 41 has no identities, 42 only the responder's.
    phase1_->phase2 = {new Phase2(41, nullptr, nullptr), new Phase2(42, nullptr, idcr_)};
    // This takes the table's first count, 0, which is why the first phase-2 reference in the walk
    // test carries count 1.
    ASSERT_EQ(refs_.HandOut(RefKind::kPhase1Session, phase1_.Get(), phase1Ref_), 0);
  }

  // Runs one call: its status (false when the dispatcher does not know it) and its reply.
  bool Call(std::uint32_t call, const Bytes& request, StatusCode& status, Bytes& reply) {
    ByteArrayInputStream in;
    ConstByteArray view(request.data(), static_cast<std::uint32_t>(request.size()));
    in.SetByteArray(view);
    DynamicByteArray bytes(false);
    ExpandingByteArrayOutputStream out(bytes);
    C_RPCCall context(in, out, refs_);
    const bool known = dispatcher_.Dispatch(call, context, status);
    const ByteArray& written = out.GetByteArray();
    // Replaces the previous reply, so a call that writes nothing leaves it empty.
    reply.assign(written.Data(), written.Data() + written.Size());
    return known;
  }
  // The reference of the walk's record (the first four bytes).
  static std::uint32_t RefOf(const Bytes& reply) {
    // A reply too short for a reference gives 0, which the walk takes as its start. The bytes are
    // widened before the shift because a promoted signed int could overflow at 24 bits.
    return reply.size() < 4 ? 0
                            : (std::uint32_t{reply[0]} << 24) | (std::uint32_t{reply[1]} << 16) |
                                  (std::uint32_t{reply[2]} << 8) | reply[3];
  }

  // Declared before the dispatcher, which is built from its plain pointer and is therefore
  // destroyed first.
  TRefPointer<kvtest::StoreSystem> system_{new kvtest::StoreSystem()};
  C_IKERPCDispatcher dispatcher_{system_.Get()};
  q2ikerpc::RemoteReferences refs_;
  TRefPointer<C_Identity> idcr_;
  TRefPointer<Phase1> phase1_;
  std::uint32_t phase1Ref_ = 0;
};

TEST_F(DispatcherTest, Phase2WalkHandsOutEachSessionOnceThenMinus5) {
  StatusCode status = 0;
  Bytes reply;
  // The request is the phase-1 reference and then that of the previous session; 0 asks for the
  // first.
  ASSERT_TRUE(Call(0x500, Be32(phase1Ref_) + Be32(0), status, reply));
  ASSERT_EQ(status, 0);
  // Reference (kind 4, counter 1: one counter for all kinds), initiator flag 0, UID.
  EXPECT_EQ(reply, Be32(0x40000001) + Bytes{0} + Be32(41));
  // Saved now because the next call overwrites the reply.
  const std::uint32_t first = RefOf(reply);
  ASSERT_TRUE(Call(0x500, Be32(phase1Ref_) + Be32(first), status, reply));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(reply, Be32(0x40000002) + Bytes{0} + Be32(42));
  ASSERT_TRUE(Call(0x500, Be32(phase1Ref_) + Be32(RefOf(reply)), status, reply));
  EXPECT_EQ(status, -5) << "after the last";
  EXPECT_TRUE(reply.empty());
  // The kind is right but the count was never given out. The walk must end here, not start again
  // from the front.
  ASSERT_TRUE(Call(0x500, Be32(phase1Ref_) + Be32(0x40000077), status, reply));
  EXPECT_EQ(status, -5) << "a previous session never handed out";
}

TEST_F(DispatcherTest, ClientIdentitiesOfAPhase2Session) {
  StatusCode status = 0;
  Bytes reply;
  ASSERT_TRUE(Call(0x500, Be32(phase1Ref_) + Be32(0), status, reply));
  const std::uint32_t without = RefOf(reply);
  ASSERT_TRUE(Call(0x500, Be32(phase1Ref_) + Be32(without), status, reply));
  const std::uint32_t with = RefOf(reply);

  // A leading 1 means no identity, and a leading 0 is followed by the marshalled one. Session 42
  // has only a responder, so its two differing replies would show 0x606 and 0x607 being swapped.
  const struct {
    std::uint32_t call;
    std::uint32_t ref;
    Bytes reply;
  } cases[] = {
      {0x606, without, {1}},
      {0x607, without, {1}},
      {0x606, with, {1}},
      {0x607, with, Bytes{0} + Marshalled(*idcr_)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(c.call, Be32(c.ref), status, reply));
    EXPECT_EQ(status, 0) << std::hex << c.call;
    EXPECT_EQ(reply, c.reply) << std::hex << c.call << " " << c.ref;
  }
  EXPECT_EQ(Marshalled(*idcr_)[0], 1) << "an IPv4 identity";
}

TEST_F(DispatcherTest, LookUpsExpiryAndUnknownCalls) {
  StatusCode status = 0;
  Bytes reply;
  ASSERT_TRUE(Call(0x500, Be32(phase1Ref_) + Be32(0), status, reply));
  const std::uint32_t phase2Ref = RefOf(reply);

  ASSERT_TRUE(Call(0x602, Be32(phase2Ref), status, reply));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(phase1_->phase2[0]->expired, 1);
  // Expiring the session does not withdraw its reference: the next call, 0x504, still finds it.
  ASSERT_TRUE(Call(0x503, Be32(phase1Ref_), status, reply));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(phase1_->expired, 1);
  ASSERT_TRUE(Call(0x504, Be32(phase1Ref_), status, reply));
  EXPECT_EQ(phase1_->phase2Expired, 1);

  // A reference of another kind is not found; a short payload is -8.
  const struct {
    // Two bytes cannot hold a reference, and 0x500 with only the phase-1 reference lacks the
    // previous session, so both are -8. The -5 rows hold complete references of the wrong kind.
    std::uint32_t call;
    Bytes request;
    std::int32_t status;
  } cases[] = {
      {0x606, Be32(phase1Ref_), -5}, {0x503, Be32(phase2Ref), -5}, {0x606, {0x40, 0}, -8},
      {0x500, Be32(phase1Ref_), -8}, {0x602, {}, -8},              {0x401, Be32(phase2Ref) + Bytes{1}, -5},
  };
  // The dispatcher must still know these calls; the error belongs in the status, not in the
  // returned flag.
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(c.call, c.request, status, reply)) << std::hex << c.call;
    EXPECT_EQ(status, c.status) << std::hex << c.call;
  }
  // Numbers outside the tables are not the dispatcher's (the session answers them with -12).
  for (std::uint32_t call : {0x107u, 0x202u, 0x306u, 0x403u, 0x50Bu, 0x609u, 0x70Bu, 0x800u, 0x1u})
    EXPECT_FALSE(Call(call, Be32(phase2Ref), status, reply)) << std::hex << call;
  // The system's own calls.
  ASSERT_TRUE(Call(0x105, {}, status, reply));
  EXPECT_EQ(status, -5) << "no event waiting";
  ASSERT_TRUE(Call(0x104, {}, status, reply));
  EXPECT_EQ(reply, Be32(0));
}

// The interface's counters reach their own fields of the record, and a negotiation is asked for a
// gateway's address only: never the broadcast or the unspecified one.
TEST_F(DispatcherTest, InterfaceCountersAndTheNegotiationsAddress) {
  ASSERT_EQ(SocketsStartup(), MSUCCESS);
  StatusCode status = MSUCCESS;
  TRefPointer<Interface> rpInterface(new Interface(status));
  ASSERT_EQ(status, MSUCCESS);
  std::uint32_t ref = 0;
  ASSERT_EQ(refs_.HandOut(RefKind::kNetworkInterface, rpInterface.Get(), ref), 0);
  Bytes reply;
  ASSERT_TRUE(Call(0x305, Be32(ref), status, reply));
  ASSERT_EQ(status, MSUCCESS);
  // Decodes the reply with the record's own reader, so the check covers the field order on the
  // wire as well as the counters.
  ByteArrayInputStream in;
  ConstByteArray view(reply.data(), static_cast<std::uint32_t>(reply.size()));
  in.SetByteArray(view);
  NetworkInterfaceInfo info;
  ASSERT_EQ(ReadNetworkInterfaceInfo(info, in), MSUCCESS);
  EXPECT_EQ(std::vector<std::uint32_t>(info.Common.Counters, info.Common.Counters + 4),
            (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(info.SendFailures, 5u);
  EXPECT_EQ(info.NegotiateRequests, 6u);
  EXPECT_EQ(info.DatagramsReceived, 7u);
  EXPECT_EQ(info.DatagramsSent, 8u);

  // 500 is 0x01F4, high byte first.
  const Bytes port500 = {0x01, 0xF4};
  const struct {
    Bytes address;
    std::int32_t status;
  } cases[] = {{{192, 168, 1, 2}, 0}, {{255, 255, 255, 255}, -12}, {{0, 0, 0, 0}, -12}, {{255, 255, 255, 254}, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(0x301, Be32(ref) + c.address + port500 + Be32(2), status, reply));
    EXPECT_EQ(status, c.status) << int{c.address[0]} << "." << int{c.address[3]};
  }
  // Two of the four requests arrive: the refused addresses never reached the interface.
  EXPECT_EQ(rpInterface->negotiated, (std::vector<Bytes>{{192, 168, 1, 2, 0x01, 0xF4, 2}, {255, 255, 255, 254, 0x01, 0xF4, 2}}));
  // The table and the local pointer let go of the interface before the sockets are shut down. Left
  // to the fixture, the table would be cleared only after SocketsCleanup.
  refs_.Clear();
  rpInterface = nullptr;
  SocketsCleanup();
}

}  // namespace
