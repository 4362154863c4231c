// The manager's phase-2 sessions in real quick modes over UDP on the loopback of a network
// namespace of the test's own: the manager on 127.0.0.2 and a gateway of the negotiation engine's
// own on 127.0.0.3 (test managers that take the first proposal offered, or one the test picks),
// both on port 500. The
// SAs land in the real packet engine through the IPsec glue; the tests read them back through it
// and drive the packet engine's lifetimes on its manual clock.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "q2ike/engine/loopback_engines.h"
#include "support/network_namespace.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/manager/managerq2phase1session.h"
#include "q2ike/manager/managerq2phase2session.h"
#include "gateway_managers.h"
#include "managed_interface.h"
#include "support/tunnel_esp_sa.h"
#include "road_fixture.h"

// After the platform layer's headers, whose socket names these would hide.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace managertest;
using namespace policyfixture;
using namespace gatewaymanagers;

const IPAddress kManagerAddress(127, 0, 0, 2);
const IPAddress kGatewayAddress(127, 0, 0, 3);

// A phase-2 request of the gateway's own.
class GatewayRequest : public C_NegotiationRequest {
 public:
  // The second argument is the text's length without the terminator, so it has to change with the
  // literal: 7 for "gateway" here and 10 for "gateway-qm" below.
  StatusCode GetPhase1ReasonText(TDynamicString& reason) override { return reason.Assign("gateway", 7); }
  StatusCode GetPhase2ReasonText(TDynamicString& reason) override { return reason.Assign("gateway-qm", 10); }
};

// Walks the engine's tree from the top down: an interface hands the visitor to its peers, a peer
// to its phase-1 sessions, and those to their phase-2 sessions, where the walk ends and the
// session is stored. A walk may start at any of these levels; ManagerSessions starts at the peers.
class CollectPhase2 : public C_EngineVisitor {
 public:
  CollectPhase2() : C_EngineVisitor(0) {}
  StatusCode VisitPhase2Session(C_Phase2Session* session) override {
    // The cast is unchecked, so it relies on the phase-2 sessions here being quick-mode ones. The
    // stored reference keeps a session alive after the engine has let go of it, which lets a test
    // look at a session it has already expired.
    sessions.emplace_back(static_cast<C_QuickModeSession*>(session));
    return MSUCCESS;
  }
  StatusCode VisitPhase1Session(C_Phase1SessionBase* session) override { return session->VisitPhase2Sessions(*this); }
  StatusCode VisitPeer(C_Peer* peer) override { return peer->VisitPhase1Sessions(*this); }
  StatusCode VisitNetworkInterface(C_NetworkInterface* networkInterface) override {
    return networkInterface->VisitPeers(*this);
  }
  std::vector<TRefPointer<C_QuickModeSession>> sessions;
};

// A transform that expires by time alone: the zero after the seconds is the kilobyte lifetime and
// the next zero the fix-up flag, as ProposalBuildTest reads them back. Replay protection is on
// with a window of 64 and the AES key has 128 bits, the size SealESP works with.
Object ESPWith(const char* name, std::uint32_t seconds, std::int32_t integrity = IPSEC_AUTHENTICATION_HMAC_SHA1) {
  StatusCode s = 0;
  return Made(s, new C_ESPTransform(s, TStringRef(name), seconds, 0, 0, integrity, ESP_TRANSFORM_AES, true, 64, 128, 0, 0));
}

// A tunnel action to the gateway: the refresh at 80 %, idle seconds, granularity and fixed CPIs as asked.
Object GatewayTunnel(const char* name, Names proposals, std::uint32_t granularity = 1, bool fixedCPI = false,
                     std::uint32_t idleSeconds = 600) {
  StatusCode s = 0;
  MStringList p;
  AddNames(p, proposals);
  return Made(s, new C_IPSecTunnelNegotiationAction(s, TStringRef(name), false, false, 1, 1, 80, 0, idleSeconds, 3, 3000,
                                                    p, false, false, 2, granularity, 0, 16, true, fixedCPI, 0,
                                                    kGatewayAddress, 0, 0));
}

// Main mode with the FQDN identity of the fixture, or with Contivity interworking the KEY_ID one
// Contivity gateways take.
Object GatewayIKEAction(bool contivity, std::uint8_t refreshDerivedKeys = 0) {
  StatusCode s = 0;
  MStringList p;
  // The order matters: a gateway that takes the first proposal offered settles on AES. That is the
  // proposal KeysDerivedFromAPhase1SessionRekeyThenExpireIt replaces to set a key limit.
  AddNames(p, {kIKEProposalAES, kIKEProposal3DES});
  return Made(s, new C_IKENegotiationAction5(s, TStringRef(kIKEAction), false, false, 300, 1000, 80, 0, 600, 3, 3000, p,
                                             refreshDerivedKeys, ISAKMP_EXCHANGE_MAIN, contivity ? IDENTITY_KEY_ID : IDENTITY_FQDN, 0, false, false,
                                             false, contivity,
                                             false, 0, 0));
}

// Builds the acquire event as raw bytes: the traffic's destination at offset 0, the manager's
// address at 4 and the handle at 16, with the rest zero from the initialiser. The handle must be
// the engine's own one for an outbound SPD entry, as OutboundHandle returns it, and not the
// entry's UID.
q2::EngineEvent AcquireEvent(const IPAddress& destination, std::uint32_t handle) {
  q2::EngineEvent e{};
  e.type = 6;
  std::memcpy(e.data, destination.Data(), 4);
  std::memcpy(e.data + 4, kManagerAddress.Data(), 4);
  e.data[8] = 1;
  std::memcpy(e.data + 16, &handle, 4);
  return e;
}

// An ESP SA of someone else's for the destination.
q2::SADescription ForeignESP(std::uint32_t spi, const IPAddress& destination) {
  const UCHAR cipher[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const UCHAR authentication[20] = {};
  ::SADescription engine = kvtest::TunnelEspSa(spi, destination.Data(), cipher, authentication);
  q2::SADescription d;
  // The packet engine's description and the glue's are separate types for the same bytes. The copy
  // takes the size of the glue's type, so it holds only as long as the two layouts agree; a field
  // added to one has to be added to the other.
  std::memcpy(&d, &engine, sizeof d);
  return d;
}

// The context at offset 12 is how the manager finds the session an SA event belongs to: SAs carry
// the UID of their bundle there, so callers pass a GetBundleUID value and not an SPI.
q2::EngineEvent SAEvent(std::uint32_t type, std::uint32_t context) {
  q2::EngineEvent e{};
  e.type = type;
  std::memcpy(e.data + 12, &context, 4);
  return e;
}

// Fixture for a real negotiation between two interfaces of one engine. A test first adjusts
// policy_, then enters InNamespace, calls Start, lets Acquire drive a quick mode to its commit,
// and reads the result back through SAs and Bundles. Policy changes belong before Start; a test
// that changes a rule later has to write it to the store and rebuild the SPD itself.
class QuickModeTest : public ManagerObjectTest {
 protected:
  void SetUp() override {
    ManagerObjectTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // policy would be filled for a fixture that was never fully set up.
    if (HasFatalFailure()) return;
    StatusCode s = 0;
    MStringList groups, identities;
    AddNames(groups, {kGroup});
    AddNames(identities, {kIdentity});
    policy_.Put(Made(s, new C_IPProtocolEndpoint(s, TStringRef(kEndpoint), 500, 4500, 0, groups, identities, 0)));
    policy_.Put(Condition(kGatewayCondition, {"loopback-peers"}));
    policy_.Put(Subnet("loopback-peers", IPAddress(127, 0, 0, 0), IPAddress(255, 0, 0, 0), true));
    policy_.Put(Made(s, new C_IKEProposal(s, TStringRef(kIKEProposalAES), 28800, 0, 0, ISAKMP_ENCRYPTION_AES, 128,
                                          ISAKMP_HASH_SHA1, DH_GROUP_2, 1, 0, 16, 0)));
    policy_.Put(GatewayIKEAction(false));
    policy_.Put(ESPWith(kESPAES, 3600));
    policy_.Put(IPSecProposal("esp-ipcomp", {kESPAES, kIPComp}));
    policy_.Put(GatewayTunnel(kTunnelAction, {kESPProposal, "esp-ipcomp"}));
    // This is a global, not a member. A test that sets it to 1 and then stops at a failed ASSERT
    // would otherwise pass its limit on to the next test. With 0, several quick modes can share
    // one phase-1 session, which many of these tests need.
    MaxPhase2Sessions = 0;
  }
  void TearDown() override {
    // The gateway goes before the base class tears down, because it is an interface of the base's
    // engine and its approval object points at record_ in this fixture. It is null when a test
    // ended before Start or never called it.
    if (gateway_) gateway_->Remove();
    gateway_.Reset();
    ManagerObjectTest::TearDown();
  }
  // The body runs in a network namespace of its own, where both sides have port 500.
  void InNamespace(const std::function<void()>& body) { kvtest::InNetworkNamespace("kvmgrqm", body); }
  // Create brings up the manager with the policy as it stands now, and the gateway then joins the
  // same engine_ as a second interface. Ports 500 and 4500 are those of the manager's endpoint in
  // SetUp. GatewayApproval gets the address of record_, through which a test steers the gateway
  // and sees what it negotiated.
  void Start() {
    Create();
    ASSERT_TRUE(local_->GetEngineNetworkInterface());
    TAutoPointer<C_ManagerInterface> apApproval(new GatewayApproval(&record_));
    ASSERT_EQ(engine_->CreateNetworkInterface(gateway_, apApproval, kGatewayAddress, 500, 4500, 0), 0);
  }
  // Translates an SPD entry's UID, which the engine keeps as the entry's context, into the handle
  // an acquire event carries. The walk passes the last entry back in as its cursor and stops at
  // the first nonzero status. The result is 0 when no outbound entry has the UID.
  std::uint32_t OutboundHandle(std::uint32_t uid) {
    for (const SPDRow& row : Rows(q2::kSPDOutbound)) (void)row;
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry, rpPrevious;
    while (spd_->Enumerate(rpEntry, q2::kSPDOutbound, rpPrevious) == 0) {
      if (rpEntry->GetInfo()->context == uid) return rpEntry->GetInfo()->handle;
      rpPrevious = rpEntry;
    }
    return 0;
  }
  // An SA acquire for the traffic of entry 1 to the destination, and again once phase 1 is up (as
  // the packet engine raises it again with the next packet); waits for the gateway's commit.
  void Acquire(const IPAddress& destination = IPAddress(10, 1, 2, 3), int commits = 1) {
    RaiseAcquire(destination);
    // commits is the total since the test began, not the number of new ones. The second Acquire of
    // the IPComp test therefore passes 2; with the default of 1 the first session's commit would
    // satisfy the wait at once.
    ASSERT_TRUE(q2test::Eventually([&] { return record_.Commits() >= commits; })) << ServiceLog();
  }
  void RaiseAcquire(const IPAddress& destination) {
    // Read before the event is raised, because the event itself may bring phase 1 up. Read
    // afterwards, it could already be true and the second event would be skipped, although the
    // first one had served only to start phase 1.
    const bool up = Phase1Up();
    local_->SABundleNeeded(AcquireEvent(destination, OutboundHandle(1)));
    if (up) return;
    ASSERT_TRUE(q2test::Eventually([&] { return Phase1Up(); })) << "phase 1";
    local_->SABundleNeeded(AcquireEvent(destination, OutboundHandle(1)));
  }
  bool Phase1Up() {
    TRefPointer<C_NetworkInterface> rp = local_->GetEngineNetworkInterface();
    if (!rp) return false;
    for (const TRefPointer<C_Phase1Session>& s : enginetest::EveryPhase1Session(rp.Get()))
      if (s->IsComplete()) return true;
    return false;
  }
  std::vector<TRefPointer<C_QuickModeSession>> ManagerSessions() {
    CollectPhase2 visitor;
    // With no engine interface the visitor never runs and the list is empty, so callers see no
    // sessions instead of a crash. VisitPeers enters the walk one level below
    // VisitNetworkInterface.
    if (TRefPointer<C_NetworkInterface> rp = local_->GetEngineNetworkInterface()) rp->VisitPeers(visitor);
    return visitor.sessions;
  }
  // The manager's counterpart of the established session with this index among the established ones.
  C_ManagerQ2Phase2Session* Counterpart(const TRefPointer<C_QuickModeSession>& session) {
    // Gives null when the session has no manager or one of another class, which callers check with
    // ASSERT_NE. The pointer is a plain one to an object the session holds, so the caller has to
    // keep its session reference for as long as it uses the result.
    return dynamic_cast<C_ManagerQ2Phase2Session*>(session->m_apManager.Get());
  }
  // Only established sessions advance the index, so an expired one drops out of the numbering:
  // once the first session has expired, Established() gives the second. The result is an empty
  // pointer when there are not enough of them.
  TRefPointer<C_QuickModeSession> Established(std::size_t index = 0) {
    std::size_t seen = 0;
    for (const TRefPointer<C_QuickModeSession>& s : ManagerSessions()) {
      if (!s->IsEstablished()) continue;
      if (seen++ == index) return s;
    }
    return {};
  }
  // A plain copy of the fields the tests compare, so that no reference to a SAD entry outlives the
  // enumeration. The context is the UID of the bundle the SA was installed for.
  struct SA {
    std::uint32_t spi;
    IPAddress destination;
    std::uint32_t type;
    std::uint32_t context;
  };
  std::vector<SA> SAs() {
    std::vector<SA> out;
    TRefPointer<C_Q2IPSecSADEntry> rpEntry, rpPrevious;
    while (sad_->Enumerate(rpEntry, rpPrevious) == 0) {
      const q2::SAEntryInfo* info = rpEntry->GetInfo();
      out.push_back({info->description.sa_index.spi, IPAddress(info->description.sa_index.destination),
                     info->description.sa_index.sa_type, info->context});
      rpPrevious = rpEntry;
    }
    return out;
  }
  // The SA keys of the bundles on the engine entry of this UID and direction, bundle by bundle.
  std::vector<std::vector<q2::SAIndex>> Bundles(std::uint32_t uid, std::uint32_t direction) {
    std::vector<std::vector<q2::SAIndex>> out;
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry, rpPrevious;
    while (spd_->Enumerate(rpEntry, direction, rpPrevious) == 0) {
      if (rpEntry->GetInfo()->context == uid) {
        TRefPointer<C_Q2IPSecSABundleEntry> rpBundle, rpBefore;
        while (rpEntry->EnumerateSABundles(rpBundle, rpBefore.Get()) == 0) {
          const q2::SABundleInfo* info = rpBundle->GetInfo();
          // The inner list keeps the engine's order, which is the order of processing: an inbound
          // bundle names ESP before IPComp, an outbound one IPComp before ESP. The outer list
          // starts at the head of the entry, where the newest bundle sits.
          out.emplace_back(info->sa_list, info->sa_list + info->sa_count);
          rpBefore = rpBundle;
        }
      }
      rpPrevious = rpEntry;
    }
    return out;
  }
  void AdvanceEngineClock(std::uint64_t ms) {
    // The clock moves in steps of 250 ms, so timers come due along the way and not all in one
    // jump. 8250 makes 33 steps; a value that is not a multiple is rounded up, so 300 moves the
    // clock by 500.
    for (std::uint64_t step = 0; step < ms; step += 250) clock_.Advance(250);
  }

  // Shared between the test and the gateway's managers, which fill it while the engine negotiates.
  // Its vectors and the gateway's own proposal are used under record_.lock. forcedSPI and fixedCPI
  // steer the gateway's answers and have to be set before the negotiation they are meant for.
  GatewayRecord record_;
  TRefPointer<C_NetworkInterface> gateway_;
};

std::uint32_t TypeOf(const q2::SAIndex& key) { return key.sa_type; }

// An ESP payload (RFC 4303, tunnel mode) of the SA's: AES-128-CBC under a fixed IV, then
// HMAC-SHA1-96 over the header, IV and ciphertext.
roadtest::Bytes SealESP(const SADescription& sa, std::uint32_t sequence, const roadtest::Bytes& inner) {
  roadtest::Bytes plain = inner;
  // The padding counts up from 1, as RFC 4303 has it, and leaves room for the two trailer bytes.
  // For 60 inner bytes, 60 + 2 leaves 14 modulo 16, so bytes 1 and 2 are added, pad ends at 3, and
  // the trailer is a length of 2 and a 4: 64 bytes, four cipher blocks.
  std::uint8_t pad = 1;
  while ((plain.size() + 2) % 16 != 0) plain.push_back(pad++);
  plain.push_back(static_cast<std::uint8_t>(pad - 1));
  plain.push_back(4);  // IPv4 inside
  roadtest::Bytes out(8);
  const std::uint32_t spi = sa.index.spi;
  // SPI and sequence number go out most significant byte first, whatever the host's byte order. An
  // SPI of 0x4242 becomes 00 00 42 42.
  for (int k = 0; k < 4; ++k) {
    out[k] = static_cast<std::uint8_t>(spi >> (24 - 8 * k));
    out[4 + k] = static_cast<std::uint8_t>(sequence >> (24 - 8 * k));
  }
  std::uint8_t iv[16];
  // The sequence number shifts the IV, so each packet has a different one: it starts at 0x31 for
  // the first packet and 0x32 for the second. It travels in clear before the ciphertext, where the
  // receiver picks it up.
  for (int k = 0; k < 16; ++k) iv[k] = static_cast<std::uint8_t>(0x30 + k + sequence);
  out.insert(out.end(), iv, iv + 16);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, sa.ipsec.cipher_key, iv);
  // ESP brings its own padding, and the plaintext is already a whole number of blocks. With
  // OpenSSL's padding off, the update call below yields all of the ciphertext and no final call is
  // needed; left on, a further block would be due that the receiver does not expect.
  EVP_CIPHER_CTX_set_padding(cipher, 0);
  roadtest::Bytes sealed(plain.size());
  int n = 0;
  EVP_EncryptUpdate(cipher, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(cipher);
  out.insert(out.end(), sealed.begin(), sealed.end());
  unsigned char mac[20];
  unsigned int macLength = 0;
  // The digest covers what out holds at this moment: 8 header bytes, 16 IV bytes and the
  // ciphertext. It has to be computed before anything more is appended. Of its 20 bytes the first
  // 12 are sent, the 96 bits in the algorithm's name.
  HMAC(EVP_sha1(), sa.ipsec.authentication_key, 20, out.data(), out.size(), mac, &macLength);
  out.insert(out.end(), mac, mac + 12);
  return out;
}

TEST_F(QuickModeTest, AnSAAcquireCommitsOneESPBundleWhoseSPIsAreTheGatewaysAndExpiryRemovesIt) {
  InNamespace([&] {
    Start();
    Acquire();
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 2; }));
    TRefPointer<C_QuickModeSession> session = Established();
    ASSERT_TRUE(session);
    C_ManagerQ2Phase2Session* manager = Counterpart(session);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->IsCommitted());
    ASSERT_EQ(manager->GetBundleUIDCount(), 1u);
    const std::uint32_t bundle = manager->GetBundleUID(0);
    // The reason text is the UID of the SPD entry in hexadecimal. Entry 1 is the one whose handle
    // RaiseAcquire put into the event.
    EXPECT_STREQ(session->GetReasonText().CStr(), "0x1");

    // The manager's inbound SA is the gateway's outbound one and the other way round.
    std::vector<SA> sas = SAs();
    SADescription gatewayIn, gatewayOut;
    {
      // The gateway's managers write the record from the engine's threads. The descriptions are
      // copied out under the lock, and the block ends it before the manager is asked anything.
      std::lock_guard<std::mutex> hold(record_.lock);
      ASSERT_EQ(record_.inbound.size(), 1u);
      gatewayIn = record_.inbound[0];
      gatewayOut = record_.outbound[0];
    }
    for (const SA& sa : sas) {
      EXPECT_EQ(sa.type, q2::kSATypeESP);
      EXPECT_EQ(sa.context, bundle) << "every SA carries its bundle's UID";
      // The destination tells the direction: an SA that ends at the manager is its inbound one and
      // must carry the SPI of the gateway's outbound SA.
      if (sa.destination == kManagerAddress) {
        EXPECT_EQ(sa.spi, gatewayOut.index.spi);
      } else {
        EXPECT_EQ(sa.destination, kGatewayAddress);
        EXPECT_EQ(sa.spi, gatewayIn.index.spi);
      }
    }
    EXPECT_EQ(manager->GetInboundSAIndex().spi, gatewayOut.index.spi);
    EXPECT_EQ(manager->GetOutboundSAIndex().spi, gatewayIn.index.spi);
    const auto in = Bundles(1, q2::kSPDInbound);
    const auto out = Bundles(1, q2::kSPDOutbound);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(in[0].size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_EQ(in[0][0].spi, gatewayOut.index.spi);
    EXPECT_EQ(out[0][0].spi, gatewayIn.index.spi);
    EXPECT_EQ(Counter(57), 1u) << "the answer's identities matched the rule";

    // The counters: the ages from the SAs' creation on the engine's clock.
    Phase2SessionCounters counters;
    // The engine's clock moves only when a test advances it, so nothing has passed since the SAs
    // were made and four steps of 250 ms give ages of exactly 1000. No tolerance is needed,
    // however slow the machine is.
    AdvanceEngineClock(1000);
    ASSERT_EQ(manager->RefreshCounters(counters), 0);
    EXPECT_EQ(counters.x3, 1000u);
    EXPECT_EQ(counters.x6, 1000u);
    EXPECT_EQ(counters.x1, 0u);
    EXPECT_EQ(counters.x4, 0u);

    // Expiry removes the SAs and the bundles.
    const std::uint32_t expired = Counter(56);
    // With ESP SAs alone the removal is finished when Expire returns, so the checks that follow do
    // not wait. The manager pointer stays usable afterwards because session still holds a
    // reference.
    ASSERT_EQ(session->Expire(), 0);
    EXPECT_EQ(Counter(56), expired + 1);
    EXPECT_TRUE(SAs().empty());
    EXPECT_TRUE(Bundles(1, q2::kSPDInbound).empty());
    EXPECT_TRUE(Bundles(1, q2::kSPDOutbound).empty());
    EXPECT_FALSE(manager->IsCommitted());
    counters = Phase2SessionCounters();
    // An arbitrary marker that tells a field left alone from one reset to 0. With its SAs gone the
    // refresh still reports success, so a caller cannot learn from the status that nothing was
    // read.
    counters.x3 = 77;
    ASSERT_EQ(manager->RefreshCounters(counters), 0);
    EXPECT_EQ(counters.x3, 77u) << "no SA: the field is kept";
  });
}

TEST_F(QuickModeTest, ESPWithIPCompOrdersTheBundlesAndASharedIPCompSAOutlivesItsFirstSession) {
  InNamespace([&] {
    // Put again under the name SetUp used, this action takes the place of the first one. It offers
    // ESP with IPComp alone, gives each destination address its own bundle and asks for the fixed
    // CPI. It has to be in place before Start.
    policy_.Put(GatewayTunnel(kTunnelAction, {"esp-ipcomp"}, 2, true));
    // The gateway must use the fixed CPI as well. Only then do the IPComp SAs of both directions
    // have the same CPI, destination and type in each session, which makes two sessions share
    // them.
    record_.fixedCPI = true;
    Start();
    Acquire(IPAddress(10, 1, 2, 3));
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 4; }));
    auto in = Bundles(1, q2::kSPDInbound);
    auto out = Bundles(1, q2::kSPDOutbound);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(in[0].size(), 2u);
    ASSERT_EQ(out[0].size(), 2u);
    // A packet is compressed before it is encrypted, since ciphertext does not compress. The
    // outbound bundle therefore runs IPComp and then ESP, and the inbound one undoes them in
    // reverse.
    EXPECT_EQ(TypeOf(in[0][0]), q2::kSATypeESP);
    EXPECT_EQ(TypeOf(in[0][1]), q2::kSATypeIPComp);
    EXPECT_EQ(TypeOf(out[0][0]), q2::kSATypeIPComp);
    EXPECT_EQ(TypeOf(out[0][1]), q2::kSATypeESP);
    EXPECT_EQ(in[0][1].spi, 2u) << "the well-known DEFLATE CPI";
    TRefPointer<C_QuickModeSession> first = Established();
    ASSERT_TRUE(first);

    // A second destination (granularity 2) negotiates a second bundle; its IPComp SAs, the same
    // CPI on the same addresses, are in the SAD already: tolerated.
    Acquire(IPAddress(10, 1, 2, 4), 2);
    // The first session put in four SAs, ESP and IPComp in each direction. The second adds just
    // its two ESP SAs, since its IPComp keys exist already, hence 6 and not 8. When the first
    // session expires, its two ESP SAs go and 4 remain.
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 6; }));
    EXPECT_EQ(Bundles(1, q2::kSPDInbound).size(), 2u);
    ASSERT_EQ(first->Expire(), 0);
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 4; }));
    // The job ran on the pool and kept both IPComp SAs, which the second session lists.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t ipcomp = 0;
    for (const SA& sa : SAs()) ipcomp += sa.type == q2::kSATypeIPComp ? 1 : 0;
    EXPECT_EQ(ipcomp, 2u);
    // The first session has expired and no longer counts, so index 0 now names the second one.
    TRefPointer<C_QuickModeSession> second = Established();
    ASSERT_TRUE(second);
    ASSERT_NE(second.Get(), first.Get());
    ASSERT_EQ(second->Expire(), 0);
    EXPECT_TRUE(q2test::Eventually([this] { return SAs().empty(); })) << "the last user gone, the IPComp SAs go";
  });
}

TEST_F(QuickModeTest, AFailedESPInsertionFailsTheCommitAndLeavesNothingOfIt) {
  InNamespace([&] {
    Start();
    // The gateway's inbound SPI is taken already by an SA of someone else's for the gateway.
    record_.forcedSPI = 0x4242;
    const q2::SADescription taken = ForeignESP(0x4242, kGatewayAddress);
    TRefPointer<C_Q2IPSecSADEntry> rpTaken;
    // The context 999 marks this SA, so that the check at the end can tell that the one SA left is
    // this one and not a leftover of the failed commit.
    ASSERT_EQ(sad_->InsertSA(rpTaken, taken, 999), 0);
    // RaiseAcquire and not Acquire: the latter waits for a commit of the gateway's, which does not
    // come in this test.
    RaiseAcquire(IPAddress(10, 1, 2, 3));
    ASSERT_TRUE(q2test::Eventually(
        [this] { return ServiceLog().find("CommitSA Failed Stopping Negotiation") != std::string::npos; }));
    EXPECT_NE(ServiceLog().find("Failed to insert Outbound SA index = 00004242 127.0.0.3 3"), std::string::npos);
    std::vector<SA> sas = SAs();
    ASSERT_EQ(sas.size(), 1u) << "the inbound SA this commit inserted is gone again";
    EXPECT_EQ(sas[0].context, 999u);
    EXPECT_TRUE(Bundles(1, q2::kSPDInbound).empty());
    EXPECT_TRUE(Bundles(1, q2::kSPDOutbound).empty());
    EXPECT_EQ(record_.Commits(), 0) << "the gateway never got QM3";
  });
}

TEST_F(QuickModeTest, TheGatewaysQuickModeFindsTheRuleAndEntryAndIsNeverRekeyedByUs) {
  InNamespace([&] {
    Start();
    Acquire();
    {
      std::lock_guard<std::mutex> hold(record_.lock);
      ASSERT_FALSE(record_.offered.empty());
      record_.own = record_.offered[0];
      record_.localEnd.SelectorType = SELECTOR_ADDRESS_SUBNET;
      record_.localEnd.FirstAddress = IPAddress(10, 1, 0, 0);
      record_.localEnd.SecondAddress = IPAddress(255, 255, 0, 0);
      record_.remoteEnd.SelectorType = SELECTOR_ADDRESS_SINGLE;
      record_.remoteEnd.FirstAddress = kManagerAddress;
    }
    std::vector<TRefPointer<C_Phase1Session>> phase1 = enginetest::EveryPhase1Session(gateway_.Get());
    ASSERT_EQ(phase1.size(), 1u);
    TRefPointer<GatewayRequest> request = new GatewayRequest();
    const std::uint32_t validated = Counter(57);
    ASSERT_EQ(phase1[0]->NegotiatePhase2SA(request.Get()), 0);
    // Two SAs from the manager's own quick mode and two from the gateway's.
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 4; })) << ServiceLog();
    EXPECT_EQ(Counter(57), validated + 1);
    TRefPointer<C_QuickModeSession> responder;
    // Both sessions are established by now, so Established() could give either of them. The role
    // singles out the one the gateway started.
    for (const TRefPointer<C_QuickModeSession>& s : ManagerSessions())
      if (!s->m_initiator && s->IsEstablished()) responder = s;
    ASSERT_TRUE(responder);
    EXPECT_STREQ(responder->GetReasonText().CStr(), "0x1") << "named by the SPD entry it found";
    C_ManagerQ2Phase2Session* manager = Counterpart(responder);
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(manager->GetRule(), nullptr);
    EXPECT_STREQ(manager->GetRule()->ObjectName().CStr(), kTunnelRule);
    EXPECT_EQ(manager->GetSPDEntryUID(), 1u);
    const C_FiveTupleSelector selector = manager->GetSelector();
    EXPECT_EQ(selector.Source.FirstAddress, kManagerAddress);
    EXPECT_EQ(selector.Destination.SelectorType, static_cast<std::uint32_t>(SELECTOR_ADDRESS_SUBNET));
    EXPECT_EQ(Bundles(1, q2::kSPDInbound).size(), 2u);

    // The soft lifetime of what the gateway started: no rekey.
    const std::uint32_t soft = Counter(5);
    const std::uint32_t rekeys = Counter(6);
    // Handed to the manager directly, so both counters can be read at once. Counter 5 shows that
    // the event arrived and counter 6 that it led to no rekey; without the first check a lost
    // event would pass for a correct refusal.
    local_->SASoftLifetimeExceeded(SAEvent(10, manager->GetBundleUID(0)));
    EXPECT_EQ(Counter(5), soft + 1);
    EXPECT_EQ(Counter(6), rekeys);
  });
}

// The engine counts each direction on its own SA: three pings out through the outbound SA, five
// ESP packets of the gateway's (sealed here with OpenSSL under the inbound SA's keys) in through
// the inbound one. The counters name each direction, which the dead-peer check reads.
TEST_F(QuickModeTest, TheCountersReadEachDirectionFromItsOwnSA) {
  InNamespace([&] {
    Start();
    Acquire();
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 2; }));
    TRefPointer<C_QuickModeSession> session = Established();
    ASSERT_TRUE(session);
    C_ManagerQ2Phase2Session* manager = Counterpart(session);
    ASSERT_NE(manager, nullptr);
    // The gateway's outbound SA, keys and all, is the manager's inbound one.
    SADescription inbound;
    {
      std::lock_guard<std::mutex> hold(record_.lock);
      ASSERT_EQ(record_.outbound.size(), 1u);
      inbound = record_.outbound[0];
    }
    ASSERT_EQ(manager->GetInboundSAIndex().spi, inbound.index.spi);
    // SealESP is written for these sizes: it calls AES-128 and passes an HMAC key length of 20.
    // With another proposal its packets would fail to open, and these checks show the cause
    // earlier.
    ASSERT_EQ(inbound.ipsec.cipher_key_length, 16u);
    ASSERT_EQ(inbound.ipsec.authentication_key_length, 20u);

    const roadtest::Address manager4 = {127, 0, 0, 2}, gateway4 = {127, 0, 0, 3}, remote = {10, 1, 2, 3};
    const UCHAR gatewayMac[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
    IPSecEngineContext* engine = EngineOf(eth0_->context);
    // The manager's ESP packets go to the gateway's address, and this static entry supplies the
    // MAC for it, since nobody on the fake driver answers an ARP request.
    ASSERT_EQ(addARPEntry(engine->arp, gateway4.data(), gatewayMac), 0u);
    // Each packet the engine hands on is completed at once, so the driver's small pools last.
    std::vector<PNDIS_PACKET> given;
    std::size_t sent = 0, indicated = 0;
    // sent and indicated live outside the lambda and act as cursors into the driver's growing
    // lists, so each packet is completed exactly once over the repeated calls. At the end they are
    // also the totals that the test compares with 3 and 5.
    auto finish = [&] {
      const std::vector<FakeDriver::Handed> down = driver_.Sent(), up = driver_.Indicated();
      for (; sent < down.size(); ++sent)
        driver_.Table()->driver_send_down_complete(driver_.Handle(), eth0_->context, down[sent].packet, NDIS_STATUS_SUCCESS);
      for (; indicated < up.size(); ++indicated)
        driver_.Table()->driver_indicate_receive_complete(driver_.Handle(), eth0_->context, up[indicated].packet);
    };
    for (std::uint16_t i = 1; i <= 3; ++i) {
      PNDIS_PACKET packet = driver_.MakeFrame(roadtest::Frame(gatewayMac, kMac, roadtest::Ping(manager4, remote, i)));
      given.push_back(packet);
      ASSERT_EQ(driver_.Table()->driver_send_from_stack(driver_.Handle(), eth0_->context, packet, nullptr), 0u);
      finish();
    }
    // The sequence numbers run from 1 to 5 without repeats, as the SA has replay protection and
    // would drop a number seen before. The ping payloads grow from 56 to 120 bytes in steps of 16,
    // one cipher block each.
    for (std::uint32_t i = 1; i <= 5; ++i) {
      const roadtest::Bytes inner = roadtest::Ping(remote, manager4, static_cast<std::uint16_t>(i), 40 + 16 * i);
      const roadtest::Bytes esp = SealESP(inbound, i, inner);
      PNDIS_PACKET packet = driver_.MakeFrame(roadtest::Frame(kMac, gatewayMac, roadtest::Ip(gateway4, manager4, 50, esp)));
      given.push_back(packet);
      ASSERT_EQ(driver_.Table()->driver_receive_from_adapter(driver_.Handle(), eth0_->context, packet, nullptr), 0u);
      finish();
    }
    // Freed only after both loops, when finish has completed what the engine handed on. Freeing a
    // frame earlier would take it away while the engine might still hold it.
    for (PNDIS_PACKET packet : given) driver_.Free(packet);
    EXPECT_EQ(sent, 3u) << "the pings left as ESP";
    EXPECT_EQ(indicated, 5u) << "the gateway's packets were opened and handed up";

    Phase2SessionCounters counters;
    ASSERT_EQ(manager->RefreshCounters(counters), 0);
    EXPECT_EQ(counters.x2, 3u) << "outbound packets";
    EXPECT_EQ(counters.x5, 5u) << "inbound packets";
    EXPECT_GT(counters.x1, 0u);
    EXPECT_GT(counters.x4, counters.x1) << "five larger packets in against three out";

  });
}

TEST_F(QuickModeTest, TheEnginesLifetimesRekeyThenExpireAndIdleExpires) {
  InNamespace([&] {
    // Hard 10 s, soft at 80 %: 8 s.
    policy_.Put(ESPWith(kESPAES, 10));
    Start();
    Acquire();
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 2; }));
    TRefPointer<C_QuickModeSession> first = Established();
    ASSERT_TRUE(first);
    // 33 steps of 250 ms take the clock just past the soft lifetime of 8 s and leave it short of
    // the hard one at 10 s, so a rekey is due but no expiry yet.
    AdvanceEngineClock(8250);
    ASSERT_TRUE(q2test::Eventually([this] { return Counter(6) == 1u; })) << "the soft lifetime rekeyed";
    ASSERT_TRUE(q2test::Eventually([this] { return record_.Commits() == 2; }));
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 4; }));
    // Leaves time for a second rekey to show itself. Both SAs of the bundle report their soft
    // lifetime, and the exact counts below would prove little if read the moment the first rekey
    // was seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Counter(5), 2u) << "both SAs of the bundle reached their soft lifetime";
    EXPECT_EQ(Counter(6), 1u) << "one rekey for the bundle";
    EXPECT_EQ(record_.Commits(), 2);
    EXPECT_FALSE(first->IsCurrent()) << "superseded";
    // The clock now stands at 10.25 s. The first SAs are past their 10 s, while the rekeyed ones,
    // made at 8.25 s, are 2 s old and reach neither lifetime.
    AdvanceEngineClock(2000);
    ASSERT_TRUE(q2test::Eventually([this] { return Counter(7) >= 1u; })) << "the hard lifetime";
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 2; })) << "the first session's SAs are gone";
    // The packet engine drops the SAs at their hard lifetime; the session ends when the event arrives.
    EXPECT_TRUE(q2test::Eventually([&] { return !first->IsEstablished(); }));
    for (const SA& sa : SAs()) EXPECT_NE(sa.context, 1u) << "what is left is the rekeyed bundle's";
  });
}

// The IKE proposal allows 10 phase-2 keys from its SA and the action refreshes it at 50 %: the
// fifth key rekeys the phase-1 session, the tenth expires it.
TEST_F(QuickModeTest, KeysDerivedFromAPhase1SessionRekeyThenExpireIt) {
  StatusCode s = 0;
  // Takes the place of the AES proposal from SetUp, with 10 as its limit of derived keys. It
  // differs in nothing else, so the key count is what ends the session here.
  policy_.Put(Made(s, new C_IKEProposal(s, TStringRef(kIKEProposalAES), 28800, 0, 10, ISAKMP_ENCRYPTION_AES, 128,
                                        ISAKMP_HASH_SHA1, DH_GROUP_2, 1, 0, 16, 0)));
  policy_.Put(GatewayIKEAction(false, 50));
  InNamespace([&] {
    Start();
    TRefPointer<C_NetworkInterface> rpEngineInterface = local_->GetEngineNetworkInterface();
    // Phase 1 is negotiated alone, with no quick mode after it, so no key has been derived yet and
    // the calls below are the whole count. An Acquire would use up keys of its own and shift the
    // threshold.
    ASSERT_EQ(rpEngineInterface->NegotiatePhase1SA(::kGatewayAddress, 500, ISAKMP_EXCHANGE_MAIN), 0);
    ASSERT_TRUE(q2test::Eventually([&] { return Phase1Up(); }, 10000)) << ServiceLog();
    // Collects the finished sessions alone, so a rekey still under way does not count as the
    // second one.
    auto complete = [&] {
      std::vector<TRefPointer<C_Phase1Session>> out;
      for (const TRefPointer<C_Phase1Session>& session : enginetest::EveryPhase1Session(rpEngineInterface.Get()))
        if (session->IsComplete()) out.push_back(session);
      return out;
    };
    ASSERT_EQ(complete().size(), 1u);
    TRefPointer<C_Phase1Session> first = complete()[0];
    // 50 % of 10 keys puts the threshold at 5. Four calls stay below it, and the fifth, checked
    // apart, has to start the rekey.
    for (int key = 1; key <= 4; ++key) ASSERT_EQ(first->DerivedPhase2Key(), 0);
    EXPECT_EQ(ServiceLog().find("Phase 1 Session Rekey"), std::string::npos) << "below the refresh threshold";
    ASSERT_EQ(first->DerivedPhase2Key(), 0);
    EXPECT_NE(ServiceLog().find("Phase 1 Session Rekey because 5 of 10 keys were derived from this session"),
              std::string::npos);
    ASSERT_TRUE(q2test::Eventually([&] { return complete().size() == 2; }, 10000)) << "the rekeyed session";
    EXPECT_TRUE(first->IsEstablished());
    // Keys 6 to 9 are past the refresh threshold but within the lifetime: the old session goes on
    // and must not rekey again, which the last check of the test confirms from the log.
    for (int key = 6; key <= 9; ++key) ASSERT_EQ(first->DerivedPhase2Key(), 0);
    EXPECT_TRUE(first->IsEstablished()) << "below the lifetime";
    ASSERT_EQ(first->DerivedPhase2Key(), 0);
    EXPECT_NE(ServiceLog().find("Phase 1 Session expired because 10 keys were derived from this session"),
              std::string::npos);
    EXPECT_FALSE(first->IsEstablished());
    EXPECT_EQ(ServiceLog().find("Phase 1 Session Rekey because 6"), std::string::npos) << "one rekey";
  });
}

TEST_F(QuickModeTest, AnIdleSAExpiresItsSession) {
  InNamespace([&] {
    policy_.Put(GatewayTunnel(kTunnelAction, {kESPProposal}, 1, false, 5));
    Start();
    Acquire();
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 2; }));
    // 28 steps of 250 ms, 2 s more than the idle time of 5 s the action sets. No traffic passes,
    // so the SAs are idle from the start.
    AdvanceEngineClock(7000);
    ASSERT_TRUE(q2test::Eventually([this] { return Counter(8) >= 1u; }));
    EXPECT_TRUE(q2test::Eventually([this] { return SAs().empty(); }));
    EXPECT_NE(ServiceLog().find("MgrNetInt: SAIdleTimeExceeded - expire P1 UID=UID="), std::string::npos);
  });
}

// The commit of a session with Contivity interworking (its phase-1 action's switch, taken at
// creation): a session of ours on the established phase 1, its negotiated SAs put in by hand.
TEST_F(QuickModeTest, ContivityInterworkingInstallsOnceAndBundlesEveryOutgoingTunnelEntry) {
  InNamespace([&] {
    // The order of the rules gives the SPD entries the UIDs used below: 1 for the fixture's tunnel
    // rule, 2 for second-tunnel and 3 for inbound-tunnel.
    policy_.Put(Group(kGroup, {kIKERule}, {kTunnelRule, "second-tunnel", "inbound-tunnel", kBypassRule}));
    policy_.Put(IPSecRule("second-tunnel", {"second-traffic"}, {kTunnelAction}));
    policy_.Put(IPSecRule("inbound-tunnel", {"inbound-traffic"}, {kTunnelAction}));
    policy_.Put(Condition("second-traffic", {"second-subnet"}));
    policy_.Put(Condition("inbound-traffic", {"third-subnet"}, {}, SA_CONDITION_INCOMING));
    policy_.Put(Subnet("second-subnet", IPAddress(10, 2, 0, 0), IPAddress(255, 255, 0, 0), true));
    policy_.Put(Subnet("third-subnet", IPAddress(10, 3, 0, 0), IPAddress(255, 255, 0, 0), true));
    Start();
    Acquire();
    ASSERT_TRUE(q2test::Eventually([this] { return SAs().size() == 2; }));
    TRefPointer<C_QuickModeSession> established = Established();
    ASSERT_TRUE(established);

    TRefPointer<C_CondSPDEntry> rpEntry;
    ASSERT_EQ(local_->GetConditionSPD().FindEntryByUID(rpEntry, 1), 0);
    // Filled by hand from SPD entry 1 with what the manager would otherwise gather when an acquire
    // arrives: the rule, action, condition, UID and selector. The commit takes its entry from
    // here.
    TRefPointer<C_IPInfo> info = new C_IPInfo();
    info->m_rpRule = rpEntry->m_rpRule;
    info->m_rpAction = rpEntry->m_rpAction;
    info->m_rpCondition = rpEntry->m_rpCondition;
    info->m_uid = 1;
    info->m_selector = rpEntry->m_selector;
    StatusCode status = 0;
    TAutoPointer<C_ManagerPhase2Session> apManager(
        new C_ManagerQ2Phase2Session(status, local_.Get(), nullptr, info.Get(), true));
    ASSERT_EQ(status, 0);
    // Taken before apManager is passed to the session's constructor. From then on the session
    // holds the manager and has to outlive this pointer.
    auto* manager = static_cast<C_ManagerQ2Phase2Session*>(apManager.Get());
    TRefPointer<C_QuickModeSession> session =
        new C_QuickModeSession(status, established->m_rpPhase1, apManager, MessageID{0x51, 0x52, 0x53, 0x54});
    ASSERT_EQ(status, 0);
    C_SAParameters record;
    SetSAType(record, SA_TYPE_ESP);
    session->m_chosen.Append(status, record);
    const UCHAR cipher[16] = {7};
    const UCHAR authentication[20] = {9};
    session->m_inbound[0] = kvtest::TunnelEspSa(0x7001, kManagerAddress.Data(), cipher, authentication);
    session->m_outbound[0] = kvtest::TunnelEspSa(0x7002, kGatewayAddress.Data(), cipher, authentication);
    // The count has to agree with what was put in by hand: one chosen ESP record, with its inbound
    // and outbound SA at index 0. No messages are exchanged, so nothing else would set it before
    // CommitSA reads the session.
    session->m_recordCount = 1;

    ASSERT_EQ(manager->CommitSA(), 0);
    // The ordinary session's two SAs plus 0x7001 and 0x7002. The new pair is listed by bundles on
    // two SPD entries, hence two bundle UIDs, but stands in the SAD once.
    ASSERT_EQ(SAs().size(), 4u) << "installed once";
    ASSERT_EQ(manager->GetBundleUIDCount(), 2u);
    const auto first = Bundles(1, q2::kSPDOutbound);
    const auto second = Bundles(2, q2::kSPDOutbound);
    ASSERT_EQ(first.size(), 2u) << "the ordinary session's bundle and this one";
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0][0].spi, 0x7002u) << "the newest bundle at the head";
    EXPECT_EQ(second[0][0].spi, 0x7002u) << "the same SA";
    EXPECT_EQ(Bundles(2, q2::kSPDInbound)[0][0].spi, 0x7001u);
    EXPECT_TRUE(Bundles(3, q2::kSPDInbound).empty()) << "an incoming-only condition gets none";
    for (const SA& sa : SAs()) {
      if (sa.spi == 0x7001 || sa.spi == 0x7002) {
        EXPECT_EQ(sa.context, manager->GetBundleUID(0)) << "the first bundle's UID";
      }
    }
    EXPECT_EQ(manager->GetInboundSAIndex().spi, 0x7001u);
    EXPECT_EQ(manager->GetOutboundSAIndex().spi, 0x7002u);

    // One call takes back both bundles and the pair of SAs they share, which leaves the ordinary
    // session's two SAs.
    ASSERT_EQ(manager->SessionExpired(), 0);
    EXPECT_EQ(SAs().size(), 2u);
    EXPECT_TRUE(Bundles(2, q2::kSPDOutbound).empty());
    EXPECT_EQ(Bundles(1, q2::kSPDOutbound).size(), 1u) << "the ordinary session's bundle stays";
  });
}

TEST_F(QuickModeTest, SPICollisionsPhase2LimitAndTheResponderIdentityRules) {
  InNamespace([&] {
    policy_.Put(GatewayTunnel(kTunnelAction, {kESPProposal}, 2));
    Start();
    Acquire();
    TRefPointer<C_QuickModeSession> session = Established();
    ASSERT_TRUE(session);
    C_ManagerQ2Phase2Session* manager = Counterpart(session);

    // An inbound ESP SA with SPI 1 on our address: 01 00 00 00 becomes 02 00 00 00.
    const q2::SADescription one = ForeignESP(1, kManagerAddress);
    TRefPointer<C_Q2IPSecSADEntry> rpOne;
    ASSERT_EQ(sad_->InsertSA(rpOne, one, 0), 0);
    // These bytes match the SA inserted above under the number 1, so the first byte is the lowest
    // one. SPI 1 is taken and 2 is free, so one step resolves the collision; the argument is
    // changed in place and the caller goes on with the new SPI.
    std::uint8_t spi[4] = {1, 0, 0, 0};
    const std::uint32_t collisions = Counter(64);
    ASSERT_EQ(manager->CheckSPICollision(spi), 0);
    EXPECT_EQ(spi[0], 2);
    EXPECT_EQ(Counter(64), collisions + 1);
    // The other side of the rule: an SPI nobody uses comes back as it was.
    std::uint8_t free[4] = {9, 0, 0, 0};
    ASSERT_EQ(manager->CheckSPICollision(free), 0);
    EXPECT_EQ(free[0], 9);

    // MaxPhase2Sessions 1: the phase-1 session already has one.
    MaxPhase2Sessions = 1;
    const std::uint32_t refused = Counter(28);
    // A destination without a bundle of its own, because the action has granularity 2. The acquire
    // therefore asks for a new quick mode, which the limit refuses and counter 28 records.
    local_->SABundleNeeded(AcquireEvent(IPAddress(10, 1, 2, 9), OutboundHandle(1)));
    EXPECT_TRUE(q2test::Eventually([&] { return Counter(28) == refused + 1; }));
    // Lifted before the responders below are made on the same phase-1 session, which would
    // otherwise run into the limit themselves.
    MaxPhase2Sessions = 0;

    // A responder of our own on the established phase-1 session, asked directly.
    auto* phase1Manager = dynamic_cast<C_ManagerQ2Phase1Session*>(session->m_rpPhase1->m_apManager.Get());
    ASSERT_NE(phase1Manager, nullptr);
    struct Case {
      const char* name;
      std::function<void(TRefPointer<C_Identity>&, TRefPointer<C_Identity>&)> identities;
      StatusCode status;
      std::uint32_t remoteType;
      IPAddress remote;
    };
    auto subnet = [](TRefPointer<C_Identity>& id) {
      StatusCode st = 0;
      id = new C_IdentityIPv4Subnet(st, IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0), 0, 0);
    };
    const Case cases[] = {
        {"no identities: host to host", [](auto&, auto&) {}, MERR_NOT_FOUND, 0, IPAddress()},
        {"the corporate subnet to us",
         [&](TRefPointer<C_Identity>& ci, TRefPointer<C_Identity>& cr) {
           subnet(ci);
           StatusCode st = 0;
           cr = new C_IdentityIPv4(st, kManagerAddress, 0, 0);
         },
         0, SELECTOR_ADDRESS_SUBNET, IPAddress(10, 1, 0, 0)},
        {"an FQDN peer: its address, which no rule protects",
         [&](TRefPointer<C_Identity>& ci, TRefPointer<C_Identity>& cr) {
           StatusCode st = 0;
           ci = new C_IdentityFQDN(st, TStringRef("gw.example.com"), 0, 0);
           cr = new C_IdentityIPv4(st, kManagerAddress, 0, 0);
         },
         MERR_NOT_FOUND, 0, IPAddress()},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TAutoPointer<C_ManagerPhase2Session> apManager;
      ASSERT_EQ(phase1Manager->AllowCreationOfNewPhase2Session(nullptr, apManager), 0);
      auto* ours = static_cast<C_ManagerQ2Phase2Session*>(apManager.Get());
      StatusCode status = 0;
      // The row's index in the last byte gives each responder a message ID of its own on the
      // shared phase-1 session.
      MessageID id = {0x11, 0x22, 0x33, static_cast<std::uint8_t>(&c - cases)};
      TRefPointer<C_QuickModeSession> responder = new C_QuickModeSession(status, session->m_rpPhase1, apManager, id);
      ASSERT_EQ(status, 0);
      TRefPointer<C_Identity> ci, cr;
      c.identities(ci, cr);
      const std::uint32_t noRule = Counter(58);
      EXPECT_EQ(ours->ValidateIdentities(ci.Get(), cr.Get()), c.status);
      // A refused row ends here: counter 58 has gone up by one and no rule is set, so there is no
      // selector to compare.
      if (c.status < 0) {
        EXPECT_EQ(Counter(58), noRule + 1);
        EXPECT_EQ(ours->GetRule(), nullptr) << "a refusal leaves the session as it was";
        continue;
      }
      const C_FiveTupleSelector selector = ours->GetSelector();
      EXPECT_EQ(selector.Destination.SelectorType, c.remoteType);
      EXPECT_EQ(selector.Destination.FirstAddress, c.remote);
      EXPECT_STREQ(responder->GetReasonText().CStr(), "0x1");
      TRefPointer<C_Identity> gi, gr;
      ASSERT_EQ(ours->GetIdentities(gi, gr), 0);
    }
  });
}

// The tunnel rule's negotiation limit on a phase-1 session whose policy name the peer does not
// carry (renamed after it was agreed): Initiator-Only lets our own quick mode offer its proposals
// and refuses the gateway's; Responder-Only takes the gateway's.
TEST_F(QuickModeTest, TheRulesNegotiationLimitByRole) {
  // Builds the tunnel rule anew under its usual name, changing just the negotiation limit, so that
  // storing it replaces the rule the policy already has.
  auto rule = [](std::uint32_t limit) {
    StatusCode st = 0;
    MStringList conditions, actions;
    AddNames(conditions, {kTrafficCondition});
    AddNames(actions, {kTunnelAction});
    return Made(st, new C_IPSecSARule(st, TStringRef(kTunnelRule), limit, conditions, actions, 0));
  };
  policy_.Put(rule(0));
  InNamespace([&] {
    Start();
    Acquire();
    TRefPointer<C_QuickModeSession> session = Established();
    ASSERT_TRUE(session);
    // Renaming the session makes its policy name differ from the one the peer agreed to. That has
    // to happen after Acquire, which needs the negotiation to go through undisturbed.
    ASSERT_EQ(session->m_rpPhase1->SetName(TStringRef("not-agreed")), 0);

    std::int32_t notify = 0;
    C_ProposalList proposals;
    EXPECT_EQ(Counterpart(session)->GetProposalList(notify, proposals), 0) << "Initiator-Only, and we initiate";

    auto* phase1Manager = dynamic_cast<C_ManagerQ2Phase1Session*>(session->m_rpPhase1->m_apManager.Get());
    ASSERT_NE(phase1Manager, nullptr);
    struct Case {
      std::uint32_t limit;
      StatusCode status;
      std::uint32_t counter;  // 60 refused by the limit, 57 validated
    };
    // The same identities are tried under each limit, so the limit alone decides. Limit 0 refuses
    // the gateway's quick mode and moves counter 60; limits 1 and 2 accept it and move counter 57.
    const Case cases[] = {{0, MERR_NOT_FOUND, 60}, {1, 0, 57}, {2, 0, 57}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.limit);
      // Storing the rule is not enough, because the SPD entries hold a reference to the rule
      // object they were built from. The rebuild that follows makes them refer to the new one;
      // without it each row would test the first limit again.
      ASSERT_EQ(StoreNamedObject(*store_, rule(c.limit)), 0);
      ASSERT_EQ(local_->RebuildSPD(), 0) << "the SPD's entries refer to the rule stored now";
      TAutoPointer<C_ManagerPhase2Session> apManager;
      ASSERT_EQ(phase1Manager->AllowCreationOfNewPhase2Session(nullptr, apManager), 0);
      auto* ours = static_cast<C_ManagerQ2Phase2Session*>(apManager.Get());
      StatusCode st = 0;
      MessageID id = {0x11, 0x22, 0x33, static_cast<std::uint8_t>(&c - cases)};
      TRefPointer<C_QuickModeSession> responder = new C_QuickModeSession(st, session->m_rpPhase1, apManager, id);
      ASSERT_EQ(st, 0);
      TRefPointer<C_Identity> ci = new C_IdentityIPv4Subnet(st, IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0), 0, 0);
      TRefPointer<C_Identity> cr = new C_IdentityIPv4(st, kManagerAddress, 0, 0);
      const std::uint32_t before = Counter(c.counter);
      EXPECT_EQ(ours->ValidateIdentities(ci.Get(), cr.Get()), c.status) << "the gateway's quick mode";
      EXPECT_EQ(Counter(c.counter), before + 1);
    }
  });
}

// A range entry as the rule condition's destination that requires a single destination (action
// 1): as responder, the peer's end becomes the peer's own address, with the port and protocol of
// its identity; another action leaves the range.
class SingleDestinationTest : public QuickModeTest {
 protected:
  void ExpectPeersEnd(std::uint32_t action, std::uint32_t type, const IPAddress& first) {
    StatusCode st = 0;
    policy_.Put(Made(st, new C_FilterEntryIPv4RangeV2(st, TStringRef("single-destination"), false, true,
                                                      IPAddress(10, 1, 0, 0), IPAddress(10, 1, 255, 255), true,
                                                      action, 0)));
    policy_.Put(Condition(kTrafficCondition, {"single-destination", kLocalAddress}));
    InNamespace([&] {
      Start();
      Acquire();
      TRefPointer<C_QuickModeSession> session = Established();
      ASSERT_TRUE(session);
      auto* phase1Manager = dynamic_cast<C_ManagerQ2Phase1Session*>(session->m_rpPhase1->m_apManager.Get());
      ASSERT_NE(phase1Manager, nullptr);
      TAutoPointer<C_ManagerPhase2Session> apManager;
      ASSERT_EQ(phase1Manager->AllowCreationOfNewPhase2Session(nullptr, apManager), 0);
      auto* ours = static_cast<C_ManagerQ2Phase2Session*>(apManager.Get());
      MessageID id = {0x11, 0x22, 0x44, 0x55};
      TRefPointer<C_QuickModeSession> responder = new C_QuickModeSession(st, session->m_rpPhase1, apManager, id);
      ASSERT_EQ(st, 0);
      TRefPointer<C_Identity> ci = new C_IdentityIPv4Range(st, IPAddress(10, 1, 0, 1), IPAddress(10, 1, 0, 9), 17, 0);
      TRefPointer<C_Identity> cr = new C_IdentityIPv4(st, kManagerAddress, 0, 0);
      ASSERT_EQ(ours->ValidateIdentities(ci.Get(), cr.Get()), 0) << ServiceLog();
      const C_FiveTupleSelector selector = ours->GetSelector();
      EXPECT_EQ(selector.Destination.SelectorType, type);
      EXPECT_EQ(selector.Destination.FirstAddress, first);
      EXPECT_EQ(selector.Protocol, 17);
    });
  }
};

TEST_F(SingleDestinationTest, ActionOneNarrowsThePeersEndToItsAddress) {
  ExpectPeersEnd(1, SELECTOR_ADDRESS_SINGLE, ::kGatewayAddress);
}

TEST_F(SingleDestinationTest, AnotherActionLeavesThePeersRange) {
  ExpectPeersEnd(2, SELECTOR_ADDRESS_RANGE, IPAddress(10, 1, 0, 1));
}

// ---- the tables of identities, selectors, encapsulation and transforms ----

TEST(Phase2TablesTest, IdentitiesAndSelectorEndsBothWays) {
  StatusCode s = 0;
  TRefPointer<C_Identity> single = new C_IdentityIPv4(s, IPAddress(10, 0, 0, 1), 6, 80);
  TRefPointer<C_Identity> net = new C_IdentityIPv4Subnet(s, IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0), 17, 0);
  TRefPointer<C_Identity> range = new C_IdentityIPv4Range(s, IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 9), 0, 0);
  TRefPointer<C_Identity> fqdn = new C_IdentityFQDN(s, TStringRef("host.example.com"), 0, 0);
  ASSERT_EQ(s, 0);
  // end and protocol are reused from call to call, so each successful conversion has to overwrite
  // what the one before left behind.
  C_SelectorAddress end;
  std::uint8_t protocol = 0;
  ASSERT_TRUE(IdentityToSelectorAddress(single.Get(), end, protocol));
  EXPECT_EQ(end.SelectorType, static_cast<std::uint32_t>(SELECTOR_ADDRESS_SINGLE));
  EXPECT_EQ(end.Port, 80);
  EXPECT_EQ(protocol, 6);
  ASSERT_TRUE(IdentityToSelectorAddress(net.Get(), end, protocol));
  EXPECT_EQ(end.SelectorType, static_cast<std::uint32_t>(SELECTOR_ADDRESS_SUBNET));
  EXPECT_EQ(end.SecondAddress, IPAddress(255, 255, 0, 0));
  ASSERT_TRUE(IdentityToSelectorAddress(range.Get(), end, protocol));
  EXPECT_EQ(end.SelectorType, static_cast<std::uint32_t>(SELECTOR_ADDRESS_RANGE));
  EXPECT_EQ(end.SecondAddress, IPAddress(10, 0, 0, 9));
  // An FQDN names no address and a null identity names nothing, so both are refused through the
  // return value. Callers must look at it before they use end.
  EXPECT_FALSE(IdentityToSelectorAddress(fqdn.Get(), end, protocol));
  EXPECT_FALSE(IdentityToSelectorAddress(nullptr, end, protocol));

  struct Case {
    std::uint32_t type;
    IPAddress first, second;
    StatusCode status;
    E_IdentityType identity;
  };
  const Case cases[] = {
      {SELECTOR_ADDRESS_ANY, IPAddress(), IPAddress(), 0, IDENTITY_IPV4_ADDR_SUBNET},
      {SELECTOR_ADDRESS_SINGLE, IPAddress(10, 0, 0, 1), IPAddress(), 0, IDENTITY_IPV4_ADDR},
      {SELECTOR_ADDRESS_RANGE, IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 9), 0, IDENTITY_IPV4_ADDR_RANGE},
      {SELECTOR_ADDRESS_RANGE, IPAddress(10, 0, 0, 9), IPAddress(10, 0, 0, 1), MERR_INVALID_ARGUMENT, IDENTITY_IPV4_ADDR_RANGE},
      {SELECTOR_ADDRESS_SUBNET, IPAddress(10, 1, 0, 0), IPAddress(255, 255, 0, 0), 0, IDENTITY_IPV4_ADDR_SUBNET},
      {7, IPAddress(), IPAddress(), MERR_INVALID_ARGUMENT, IDENTITY_IPV4_ADDR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    C_SelectorAddress e;
    e.SelectorType = c.type;
    e.FirstAddress = c.first;
    e.SecondAddress = c.second;
    e.Port = 500;
    TRefPointer<C_Identity> id;
    EXPECT_EQ(IPAddressToIdentity(id, e, 17), c.status);
    // A refused conversion must leave the output pointer empty, so a caller cannot mistake it for
    // an identity.
    if (c.status < 0) {
      EXPECT_FALSE(id);
      continue;
    }
    ASSERT_TRUE(id);
    EXPECT_EQ(id->IdentityType(), c.identity);
    EXPECT_EQ(id->Protocol(), 17);
    EXPECT_EQ(id->Port(), 500);
  }
}

TEST(Phase2TablesTest, EncapsulationModeByActionAndNATTraversalVersion) {
  // The action picks the family of modes: 5 leads to 1, 3 or 61443 and 4 leads to 2, 4 or 61444.
  // Most NAT traversal versions listed for both actions pick matching members, but version 9 gives
  // 1 for action 5 and 4 for action 4, so the two cannot be folded into one rule. Combinations
  // with no mode give 0.
  struct Case {
    std::uint32_t action;
    std::int32_t version;
    std::uint32_t mode;
  };
  const Case cases[] = {{5, 11, 3}, {5, 2, 61443}, {5, 32, 1}, {5, 9, 1},  {5, 10, 1}, {5, 4, 3},  {5, 12, 0},
                        {4, 11, 4}, {4, 2, 61444}, {4, 32, 2}, {4, 9, 4},  {4, 0, 61444}, {4, 31, 0}, {1, 32, 0}};
  for (const Case& c : cases) EXPECT_EQ(EncapsulationMode(c.action, c.version), c.mode) << c.action << "/" << c.version;
}

class ProposalBuildTest : public ManagerTest {};

TEST_F(ProposalBuildTest, TransformsBecomeEngineRecords) {
  StatusCode s = 0;
  // The first three fields go into the stored transform, the rest is what the engine record must
  // show. Without integrity the replay check is off and the window is 64 although 32 was asked
  // for; a window of 1024 is cut to 256; with replay off it is 64 again; and the unknown integrity
  // 7 fails the whole proposal.
  struct Case {
    std::int32_t integrity;
    bool replay;
    std::uint32_t window;
    StatusCode status;
    std::uint32_t authentication;
    std::uint32_t antiReplay;
    std::uint32_t engineWindow;
  };
  const Case cases[] = {
      {IPSEC_AUTHENTICATION_NONE, true, 32, 0, 1000, 0, 64},  {IPSEC_AUTHENTICATION_HMAC_MD5, true, 32, 0, 2, 1, 32},
      {IPSEC_AUTHENTICATION_HMAC_SHA1, true, 1024, 0, 3, 1, 256}, {IPSEC_AUTHENTICATION_DES_MAC, false, 32, 0, 4, 0, 64},
      {7, true, 32, MERR_INVALID_ARGUMENT, 0, 0, 0},
  };
  MStringList proposals;
  AddNames(proposals, {"p"});
  TRefPointer<C_IPSecTunnelNegotiationAction> action = new C_IPSecTunnelNegotiationAction(
      s, TStringRef("a"), false, false, 1, 1, 80, 50, 30, 3, 3000, proposals, true, false, 5, 1, 0, 16, true, false, 0,
      kGateway, 2, 0);
  ASSERT_EQ(s, 0);
  // The order of the names is the order of the records, which the iterator below relies on: ESP,
  // then AH, then IPComp.
  policy_.Put(IPSecProposal("p", {"esp", "ah", kIPComp}));
  policy_.Put(ESP("esp"));
  policy_.Put(AH("ah"));
  OpenStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.integrity);
    // Stored again under the same name for each row. The proposal refers to its transforms by
    // name, so the build picks up the new one without any change to the proposal.
    ASSERT_EQ(StoreNamedObject(*store_, Made(s, new C_ESPTransform(s, TStringRef("esp"), 10, 20, 1, c.integrity,
                                                                   ESP_TRANSFORM_AES, c.replay, c.window, 256, 0, 0))),
              0);
    ASSERT_EQ(StoreNamedObject(*store_, Made(s, new C_AHTransform(s, TStringRef("ah"), 10, 0, 0, 3, c.replay, c.window, 0))),
              0);
    TRefPointer<C_NamedObject> rpProposal;
    ASSERT_EQ(store_->GetSAProposalContainer().Find(rpProposal, TStringRef("p")), 0);
    C_SAParametersList out;
    // The last three arguments return in the records: 3 as the mode, 2 as the don't-fragment mode
    // and 5 as the PFS group.
    ASSERT_EQ(BuildIPSecProposal(out, *store_, static_cast<C_SAProposal*>(rpProposal.Get()), *action, 3, 2, 5), c.status);
    if (c.status < 0) continue;
    ASSERT_EQ(out.Count(), 3u);
    auto it = out.Begin();
    const C_SAParameters& esp = *it;
    EXPECT_EQ(SAType(esp), SA_TYPE_ESP);
    EXPECT_EQ(esp.Description.ipsec.authentication_algorithm, c.authentication);
    EXPECT_EQ(esp.Description.ipsec.anti_replay, c.antiReplay);
    EXPECT_EQ(esp.Description.ipsec.replay_window, c.engineWindow);
    EXPECT_EQ(esp.Description.ipsec.cipher, static_cast<std::uint32_t>(ESP_TRANSFORM_AES));
    EXPECT_EQ(esp.Description.ipsec.cipher_key_length, 256u);
    // The transform says 10 seconds and 20 kilobytes; the engine counts in milliseconds and bytes,
    // with 1000 bytes to the kilobyte and not 1024.
    EXPECT_EQ(esp.Description.hard_time, 10000u);
    EXPECT_EQ(esp.Description.hard_bytes, 20000u);
    EXPECT_EQ(esp.Description.mode, 3u);
    EXPECT_EQ(esp.Description.dont_fragment_mode, 2u);
    EXPECT_EQ(esp.Description.idle_time, 30u);
    EXPECT_EQ(esp.Description.flags, 1u) << "the transform's fix-up flag";
    EXPECT_EQ(esp.HasGroupDescription, 1) << "PFS";
    EXPECT_EQ(esp.GroupDescription, 5u);
    EXPECT_EQ(esp.NonceSize, 16);
    ++it;
    EXPECT_EQ(SAType(*it), SA_TYPE_AH);
    EXPECT_EQ(it->Description.ipsec.authentication_algorithm, 3u) << "the AH transform ID as it is";
    // AH has no variant without integrity, so the first row gives a window of 32 here where ESP
    // gives 64. The cap of 256 and the 64 for replay switched off are the same as for ESP.
    EXPECT_EQ(it->Description.ipsec.replay_window, c.replay ? (c.window > 256 ? 256u : c.window) : 64u);
    ++it;
    EXPECT_EQ(SAType(*it), SA_TYPE_IPCOMP);
    EXPECT_EQ(it->Description.compression_info.algorithm, static_cast<std::uint32_t>(IPCOMP_TRANSFORM_DEFLATE));
  }
  // Seconds and kilobytes times 1000 in 64 bits.
  ASSERT_EQ(StoreNamedObject(*store_, Made(s, new C_ESPTransform(s, TStringRef("esp"), 0xFFFFFFFFu, 0xFFFFFFFFu, 0,
                                                                 IPSEC_AUTHENTICATION_HMAC_SHA1, ESP_TRANSFORM_AES,
                                                                 true, 64, 256, 0, 0))),
            0);
  TRefPointer<C_NamedObject> rpProposal;
  ASSERT_EQ(store_->GetSAProposalContainer().Find(rpProposal, TStringRef("p")), 0);
  C_SAParametersList out;
  ASSERT_EQ(BuildIPSecProposal(out, *store_, static_cast<C_SAProposal*>(rpProposal.Get()), *action, 3, 2, 5), 0);
  // The largest 32-bit value times 1000. Multiplied in 32 bits it would wrap to 4294966296, about
  // 50 days in place of 136 years.
  EXPECT_EQ(out.Begin()->Description.hard_time, 4294967295000ull);
  EXPECT_EQ(out.Begin()->Description.hard_bytes, 4294967295000ull);
}

}  // namespace

namespace {

using gatewaymanagers::FirstMainModeMessage;

sockaddr_in LoopbackAddress(std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const std::uint8_t bytes[4] = {127, b, c, d};
  std::memcpy(&a.sin_addr, bytes, 4);
  // The port goes in high byte first, as the socket address needs it: 500 becomes 01 F4.
  const std::uint8_t portBytes[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  std::memcpy(&a.sin_port, portBytes, 2);
  return a;
}

// A UDP socket bound to 127.b.c.d; -1 when it cannot be had.
int BoundSocket(std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose a free one, since the tests care about the source address alone.
  // The caller owns the descriptor that is returned; when bind fails it is closed here.
  const sockaddr_in self = LoopbackAddress(b, c, d, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The UDP datagrams of the calling thread's network namespace dropped for a full receive buffer.
std::uint64_t UDPReceiveBufferErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  // The file comes in pairs of lines, the names and then the values, so both are read in each
  // round. The prefix with its colon and space keeps UdpLite out. Both lines begin with that
  // prefix, so names and numbers stay in step from the first word. The result is 0 when the
  // counter is not found.
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp: ", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "RcvbufErrors") return std::stoull(number);
  }
  return 0;
}

// The bytes waiting in the receive queues of the calling thread's network namespace's UDP sockets
// bound to the port.
std::uint64_t UDPQueuedBytes(std::uint16_t port) {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // the header
  std::uint64_t queued = 0;
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const std::size_t colon = local.find(':');
    const std::size_t split = queues.find(':');
    if (colon == std::string::npos || split == std::string::npos) continue;
    // The address column reads like 0200007F:01F4, with the port in hexadecimal after the colon,
    // so it is parsed in base 16: 01F4 is 500.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    // The queue column holds the transmit and the receive queue, divided by a colon and both in
    // hexadecimal; only the receive part tells what the engine has yet to read.
    queued += std::stoull(queues.substr(split + 1), nullptr, 16);
  }
  return queued;
}

// The heap the process holds: the sanitizer's live allocations under AddressSanitizer (its
// quarantine keeps freed blocks resident), else the resident set from /proc.
std::uint64_t HeldMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The first two numbers are the total and the resident size, both counted in pages, hence the
  // page size in the result.
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

// The limits bound a flood of first messages, which the engine alone does not: about 3,100 MM1 a
// second with distinct cookies from one source for 10 s, then one MM1 each from 5,000 sources,
// leave at most 4 phase-1 sessions per peer and 64 peers, the refusals counted (counters 22 and
// 0), the memory held grows by at most 20 MB (the live heap under AddressSanitizer, else the
// resident set); once the flood's sessions have timed out, the
// gateway still negotiates.
TEST_F(QuickModeTest, AFloodOfFirstMessagesIsBoundedByTheLimitsAndAClientStillNegotiates) {
  policy_.Put(OtherInfo("Caldrix/Pellamor/ManagerQ2/MaxPhase1Sessions", 4));
  policy_.Put(OtherInfo("Caldrix/Pellamor/ManagerQ2/MaxPeers", 64));
  // The sessions made are counted from the log's lines over the whole flood, more than the log
  // file's usual bound keeps.
  static_cast<FileLog*>(GetGlobalLog())->SetFileLimit(UINT32_MAX);
  InNamespace([&] {
    // Create and not Start: the gateway joins only after the flood, so the peers counted until
    // then are the flood's own.
    Create();
    ASSERT_TRUE(local_->GetEngineNetworkInterface());
    TRefPointer<C_NetworkInterface> rpEngineInterface = local_->GetEngineNetworkInterface();
    // Shows that the two settings in the policy have reached the globals. Without that the flood
    // would run unlimited and the later failures would be hard to read.
    ASSERT_EQ(MaxPhase1Sessions, 4u);
    ASSERT_EQ(MaxPeers, 64u);
    const sockaddr_in manager = LoopbackAddress(0, 0, 2, 500);
    auto bounded = [&] {
      std::uint32_t most = 0;
      TRefPointer<C_Peer> rpPeer, rpNext;
      // rpPeer holds a reference to the peer the walk has reached, so the cursor stays valid while
      // sessions time out and peers go on other threads. The walk ends at the first negative
      // status.
      while (rpEngineInterface->GetNextPeer(rpNext, rpPeer.Get()) >= 0) {
        rpPeer = rpNext;
        most = std::max(most, rpPeer->GetPhase1SessionCount());
      }
      return most <= 4 && rpEngineInterface->GetPeerCount() <= 64;
    };
    auto Logged = [&](const char* line) {
      std::size_t count = 0;
      const std::string log = ServiceLog();
      for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
      return count;
    };
    auto EngineDropped = [&] { return static_cast<std::size_t>(engine_->GetDroppedDatagramCount()); };
    // The engine's counters: 5 the datagrams it took from its sockets, 7 its pool's threads (its
    // own loops, and one for each datagram taken in and not yet done).
    auto EngineCounter = [&](int counter) {
      // Eight counters of four bytes each; counter 7 is the last, at offset 28.
      std::uint8_t statistics[32];
      engine_->GetStatistics(statistics);
      std::uint32_t value = 0;
      std::memcpy(&value, statistics + 4 * counter, 4);
      return value;
    };
    auto PoolActive = [&] { return EngineCounter(7); };
    // The engine's own loops count as active threads even at rest. This value from before the
    // flood is what settled compares with, since the count does not go down to zero.
    const std::uint32_t idleActive = PoolActive();
    const std::uint64_t memoryBefore = HeldMemory();
    // Starts at the value from before and is only ever raised, so the unsigned difference taken at
    // the end cannot wrap.
    std::uint64_t memoryPeak = memoryBefore;
    const std::uint32_t refusedSessions = Counter(22);
    const std::uint32_t refusedPeers = Counter(0);

    // About 3,100 a second: 31 every 10 ms, sampling the bounds and the memory every 0.5 s.
    std::uint32_t mostPeers = 0;
    bool alwaysBounded = true;
    auto paced = [&](int count, const std::function<bool(int)>& sendOne) {
      int sent = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        if (sendOne(i)) ++sent;
        if (i % 31 != 30) continue;
        const int tick = i / 31;
        if (tick % 50 == 0) {
          memoryPeak = std::max(memoryPeak, HeldMemory());
          alwaysBounded = alwaysBounded && bounded();
          mostPeers = std::max(mostPeers, rpEngineInterface->GetPeerCount());
        }
        // The deadline is counted from the start and not from the last wake-up, so a late tick is
        // made up for and the rate holds. 31000 messages make 1000 ticks of 10 ms, which is 10 s;
        // a sample is taken on every fiftieth tick.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
      }
      return sent;
    };
    // Shared by both floods and raised before each message, so no cookie occurs twice and each
    // message looks like the start of a new negotiation.
    std::uint64_t cookie = 0x4B56000000000000ull;
    const std::uint64_t droppedBefore = UDPReceiveBufferErrors();
    const std::uint32_t receivedBefore = EngineCounter(5);
    const int flooder = BoundSocket(0, 0, 9);
    ASSERT_GE(flooder, 0);
    const int flood = paced(31000, [&](int) {
      const std::vector<std::uint8_t> mm1 = FirstMainModeMessage(++cookie);
      return sendto(flooder, mm1.data(), mm1.size(), 0, reinterpret_cast<const sockaddr*>(&manager), sizeof manager) ==
             static_cast<ssize_t>(mm1.size());
    });
    close(flooder);
    // What the socket took in (a datagram that finds the socket's buffer full is dropped and counted).
    // The engine's pool works through what the socket holds: settled once the socket is empty,
    // the pool has nothing left of it and the counter stays.
    auto settled = [&](std::uint32_t counter, std::uint32_t before) {
      std::uint32_t last = Counter(counter) - before;
      EXPECT_TRUE(q2test::Eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::uint32_t now = Counter(counter) - before;
        const bool still = now == last && UDPQueuedBytes(500) == 0 && PoolActive() <= idleActive;
        last = now;
        return still;
      })) << "the engine still works through the datagrams";
    };
    settled(22, refusedSessions);
    // Taken between the two floods, because these counts only grow. The second flood's shares are
    // found by subtracting what is noted here.
    const std::uint64_t floodDropped = UDPReceiveBufferErrors() - droppedBefore;
    const std::uint32_t floodReceived = EngineCounter(5) - receivedBefore;
    const std::uint32_t floodRefused = Counter(22) - refusedSessions;
    const std::size_t floodEngineDropped = EngineDropped();
    const std::size_t floodSessions = Logged("New Phase 1 Session (R) Created");
    const int sources = paced(5000, [&](int i) {
      const int fd = BoundSocket(1, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250));
      if (fd < 0) return false;
      const std::vector<std::uint8_t> mm1 = FirstMainModeMessage(++cookie);
      const bool sentOne =
          sendto(fd, mm1.data(), mm1.size(), 0, reinterpret_cast<const sockaddr*>(&manager), sizeof manager) ==
          static_cast<ssize_t>(mm1.size());
      // Closed straight after sending, so 5000 descriptors are never open together. The datagram
      // already waits in the manager's socket and does not need its sender any more.
      close(fd);
      return sentOne;
    });
    settled(0, refusedPeers);
    const std::uint64_t sourcesDropped = UDPReceiveBufferErrors() - droppedBefore - floodDropped;
    const std::uint32_t sourcesReceived = EngineCounter(5) - receivedBefore - floodReceived;
    memoryPeak = std::max(memoryPeak, HeldMemory());
    mostPeers = std::max(mostPeers, rpEngineInterface->GetPeerCount());
    std::printf("flood: %d MM1 from one source (%llu dropped by the socket), %u sessions refused; %d sources "
                "(%llu dropped), %u peers refused, at most %u peers; %llu KiB more held\n",
                flood, static_cast<unsigned long long>(floodDropped), floodRefused, sources,
                static_cast<unsigned long long>(sourcesDropped), Counter(0) - refusedPeers, mostPeers,
                static_cast<unsigned long long>((memoryPeak - memoryBefore) / 1024));
    EXPECT_EQ(flood, 31000);
    EXPECT_EQ(sources, 5000);
    EXPECT_TRUE(alwaysBounded && bounded()) << "at most 4 phase-1 sessions per peer and 64 peers";
    EXPECT_EQ(mostPeers, 64u);
    // The messages the engine took in beyond the fourth session of their peer are refused and
    // counted (sessions that end let later messages in: a tenth at most here), and every source
    // beyond the 64th peer (peers whose sessions ended let a few more in).
    // The rest the engine's processing queue had no room for (it drops them, its own defence;
    // how many depends on the machine's load), or let in once a session of the peer had ended.
    // What the kernel dropped on the way (a full socket buffer, or the loopback's backlog on a
    // loaded machine) never reached the engine.
    const std::uint64_t reachedTheManager = floodReceived - std::min<std::uint64_t>(floodEngineDropped, floodReceived);
    EXPECT_GE(floodRefused, reachedTheManager * 3 / 4)
        << floodReceived << " taken in, " << floodEngineDropped << " dropped by the engine's full processing queue, "
        << floodSessions << " sessions made";
    // With all 5000 messages taken in, 4936 are beyond the 64th peer and at least 4442 of them
    // must be refused. The inner minimum keeps the unsigned subtraction at 0 when fewer than 64
    // arrived.
    EXPECT_GE(Counter(0) - refusedPeers, (sourcesReceived - std::min<std::uint32_t>(64, sourcesReceived)) * 9 / 10)
        << sourcesReceived << " sources' messages taken in";
    EXPECT_LE(memoryPeak - memoryBefore, 20u * 1024 * 1024)
        << (memoryPeak - memoryBefore) / 1024 << " KiB more held during the flood";

    const auto waited = std::chrono::steady_clock::now();
    // The flood's sessions end by themselves (no third message comes); then a gateway negotiates.
    ASSERT_TRUE(q2test::Eventually([&] { return rpEngineInterface->GetPeerCount() < 64; }, 90000))
        << "the flood's peers never went";
    TAutoPointer<C_ManagerInterface> apApproval(new GatewayApproval(&record_));
    ASSERT_EQ(engine_->CreateNetworkInterface(gateway_, apApproval, ::kGatewayAddress, 500, 4500, 0), 0);
    std::printf("flood: the peers went below 64 after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - waited).count()));
    // Carries a negotiation through both phases up to the gateway's commit, which shows that the
    // refusals have left the manager able to work.
    Acquire();
  });
}
