// The phase-2 session: quick mode between two of our engines under a phase-1 session they
// negotiated (messages carried by the test), with and without PFS and for AH, ESP and IPComp
// bundles; the commit's record rules in a table; the commit-bit path; SPIs, CPIs and message IDs;
// expiry with and without a work item; the dead-peer check on the engine's clock.
#include "q2ike/engine/phase2/phase2session.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "session_pair.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "engine_fakes.h"
#include "engine_test_support.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "record_builders.h"

namespace {

using namespace sessionpair;
using Phase2SessionTest = SessionPairTest;

// SPIs and message IDs are held as wire bytes, while the committed records hold host-order
// numbers, so the two compare only after this conversion: 00 00 01 00 reads as 256.
std::uint32_t SPIOf(const std::uint8_t* bytes) { return ReadU32(bytes); }

// ---- whole exchanges ----

TEST_F(Phase2SessionTest, QuickModeCommitsMatchingSAsOnBothSides) {
  // The identities flag serves twice: it sets the policy of both peers, and it is the expected
  // answer to whether the identity pointers are non-null after the exchange.
  struct Case {
    const char* name;
    std::vector<C_SAParameters> proposal;
    bool identities;
  };
  C_SAParameters ah = Ipsec(SA_TYPE_AH, 3, 3, 1, 0, 0, 3600, 0);
  C_SAParameters ipcomp = Ipsec(SA_TYPE_IPCOMP, 2, 0, 1, 0, 0, 3600, 0);
  // The bundle is proposed in the order IPComp, ESP, AH, the reverse of the order expected in the
  // records, so the last case fails unless the commit sorts.
  const Case cases[] = {
      {"ESP AES-128 SHA-1, no PFS", {Esp(12, 3, 128, 0)}, true},
      {"ESP 3DES MD5, PFS group 2", {Esp(3, 2, 0, 2)}, true},
      {"ESP AES-256 SHA-1, PFS group 5, no identities", {Esp(12, 3, 256, 5)}, false},
      {"AH SHA-1 + ESP AES-128 + IPComp", {ipcomp, Esp(12, 3, 128, 0), ah}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The records belong to the fixture and outlive one pass of the loop. Without the reset the
    // second case would count 2 commits where 1 is expected.
    clientRecord.commits = gatewayRecord.commits = 0;
    Phase2Policy policy;
    policy.proposal = c.proposal;
    policy.identities = c.identities;
    // When Start returns, the client's QM1 is already waiting to be carried; other tests fetch it
    // right away with Sent. Run then carries messages until the exchange is over.
    Start(policy, policy);
    Run();
    // Message ID zero belongs to phase 1 in ISAKMP, so a quick mode must never use it.
    EXPECT_NE(SPIOf(client->GetMessageID().data()), 0u);
    // State 33 is the committed state on either side. The other values met in these tests are 30
    // for an initiator waiting for QM2, 31 for one waiting for CONNECTED, and 0 for an ended
    // session.
    EXPECT_EQ(client->State().GetState(), 33u);
    EXPECT_EQ(gateway->State().GetState(), 33u);
    // These are ASSERTs because the loop below indexes the inbound and outbound records, which are
    // there only after a commit.
    ASSERT_EQ(clientRecord.commits, 1);
    ASSERT_EQ(gatewayRecord.commits, 1);
    EXPECT_TRUE(rpClientPeer->HasLinkedName(client->GetReasonText())) << "the commit links the phase-2 name";
    ASSERT_EQ(clientRecord.inbound.size(), c.proposal.size());
    EXPECT_EQ(client->InitiatorIdentity() != nullptr, c.identities);
    EXPECT_EQ(gateway->ResponderIdentity() != nullptr, c.identities);
    for (std::size_t i = 0; i < c.proposal.size(); ++i) {
      SCOPED_TRACE(i);
      const SADescription& ci = clientRecord.inbound[i];
      const SADescription& co = clientRecord.outbound[i];
      const SADescription& gi = gatewayRecord.inbound[i];
      const SADescription& go = gatewayRecord.outbound[i];
      // Each side's inbound SA is the other side's outbound SA, key for key.
      EXPECT_EQ(ci.index.spi, go.index.spi);
      EXPECT_EQ(gi.index.spi, co.index.spi);
      EXPECT_EQ(ci.index.sa_type, go.index.sa_type);
      EXPECT_EQ(ci.mode, go.mode);
      EXPECT_EQ(co.idle_time, 0u);
      // A CPI has 16 bits and IPComp has no keys. The record keeps the CPI in the spi field,
      // carries no lifetime limit of its own, and skips the key comparisons below.
      if (ci.index.sa_type == SA_TYPE_IPCOMP) {
        EXPECT_EQ(ci.index.spi, std::uint32_t{ReadU16(client->OwnCPI())}) << "CPI in host order";
        EXPECT_GE(ci.index.spi, 256u);
        EXPECT_EQ(ci.hard_flags, 0u);
        continue;
      }
      EXPECT_EQ(ci.index.spi, SPIOf(client->OwnSPI())) << "our SPI, in host order";
      EXPECT_EQ(gi.index.spi, SPIOf(gateway->OwnSPI()));
      EXPECT_GE(ci.index.spi, 256u);
      // The whole structure is compared, not just the key bytes, so lengths, algorithms and unused
      // key space must also agree between the two engines.
      EXPECT_EQ(0, std::memcmp(&ci.ipsec, &go.ipsec, sizeof ci.ipsec));
      EXPECT_EQ(0, std::memcmp(&gi.ipsec, &co.ipsec, sizeof gi.ipsec));
      // Quick-mode key material is derived over the SPI, and each direction has its own SPI, so
      // equal keys here would mean that one SPI was used for both. With MD5 the key fills 16 of
      // the 20 bytes compared, and a difference in those is enough.
      EXPECT_NE(0, std::memcmp(ci.ipsec.authentication_key, co.ipsec.authentication_key, 20))
          << "the two directions have keys of their own";
      // Lifetimes are proposed in seconds and committed in milliseconds: 3600 * 1000 = 3600000.
      EXPECT_EQ(ci.hard_time, 3600000u);
    }
    // Bundle order AH, ESP, IPComp; all but the last in transport mode.
    if (c.proposal.size() == 3) {
      EXPECT_EQ(clientRecord.inbound[0].index.sa_type, SA_TYPE_AH);
      EXPECT_EQ(clientRecord.inbound[1].index.sa_type, SA_TYPE_ESP);
      EXPECT_EQ(clientRecord.inbound[2].index.sa_type, SA_TYPE_IPCOMP);
      // Mode 2 is transport and 1 is tunnel. Only the innermost transform of the bundle, the last
      // record, keeps the tunnel.
      EXPECT_EQ(clientRecord.inbound[0].mode, 2u);
      EXPECT_EQ(clientRecord.inbound[1].mode, 2u);
      EXPECT_EQ(clientRecord.inbound[2].mode, 1u);
    }
    EXPECT_FALSE(client->Outgoing().Waiting()) << "QM3 is not resent on a timer";
  }
}

TEST_F(Phase2SessionTest, CommitBitWaitsForTheConnectedNotify) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  Start(policy, policy);
  // QM2 with the commit bit: the initiator sends QM3 and waits, uncommitted, in state 31.
  ASSERT_EQ(gateway->ProcessMessage(View(Sent(*client))), MSUCCESS);
  Bytes qm2 = Sent(*gateway);
  // Byte 19 of the 28-byte ISAKMP header is the flags byte, after two 8-byte cookies, next
  // payload, version and exchange type. The header travels in clear and HASH(2) does not cover the
  // flags, so the test can set the bit without breaking decryption or the hash.
  qm2[19] |= ISAKMP_FLAG_COMMIT;
  ASSERT_EQ(client->ProcessMessage(View(qm2)), MSUCCESS);
  EXPECT_EQ(client->State().GetState(), 31u);
  // Committing now would let the initiator send on SAs the responder may not have installed yet,
  // which is what the commit bit is there to prevent.
  EXPECT_EQ(clientRecord.commits, 0);
  // QM3 with the commit bit: the responder commits and answers CONNECTED (16384) with its SPI.
  Bytes qm3 = Sent(*client);
  qm3[19] |= ISAKMP_FLAG_COMMIT;
  ASSERT_EQ(gateway->ProcessMessage(View(qm3)), MSUCCESS);
  EXPECT_EQ(gateway->State().GetState(), 33u);
  EXPECT_EQ(gatewayRecord.commits, 1);
  const Bytes connected = Sent(*gateway);
  // Byte 18 is the exchange type: the notify goes out as part of the quick mode, not as an
  // Informational exchange.
  EXPECT_EQ(connected[18], EXCHANGE_QUICK_MODE);
  ASSERT_EQ(client->ProcessMessage(View(connected)), MSUCCESS);
  EXPECT_EQ(client->State().GetState(), 33u);
  EXPECT_EQ(clientRecord.commits, 1);
  EXPECT_EQ(clientRecord.inbound[0].index.spi, gatewayRecord.outbound[0].index.spi);
}

TEST_F(Phase2SessionTest, BrokenHashesAndRepeatsAreRefused) {
  Phase2Policy policy;
  policy.proposal = {Esp(3, 3, 0, 0)};
  Start(policy, policy);
  Bytes qm1 = Sent(*client);
  // A flipped byte of the last cipher block changes the decrypted HASH(1)'s cover.
  Bytes broken = qm1;
  // One flipped cipher bit garbles a whole block when CBC decrypts it, so the payloads no longer
  // match the hash.
  broken[broken.size() - 9] ^= 0x40;
  EXPECT_EQ(gateway->ProcessMessage(View(broken)), MERR_MALFORMED);
  EXPECT_EQ(gateway->State().GetState(), 0u) << "a failed first message kills the responder";
  // A fresh responder takes the real message; the repeat is answered by a resend, not reprocessed.
  TAutoPointer<C_ManagerPhase2Session> apGateway(new Phase2Manager(policy, &gatewayRecord));
  StatusCode status = MSUCCESS;
  // The responder is built with the initiator's message ID. The first quick-mode IV is derived
  // from that ID, so with any other value QM1 would not decrypt.
  gateway = new C_QuickModeSession(status, p1Gateway.Get(), apGateway, client->GetMessageID());
  ASSERT_EQ(gateway->ProcessMessage(View(qm1)), MSUCCESS);
  ASSERT_EQ(gateway->ProcessMessage(View(qm1)), MSUCCESS);
  Phase2SessionStatistics statistics;
  ASSERT_EQ(gateway->GetStatistics(statistics), MSUCCESS);
  EXPECT_EQ(statistics.y1, 2u);
  EXPECT_EQ(statistics.y2, 1u);
  EXPECT_EQ(gateway->Outgoing().ForcedResends(), 1u);
  // QM2 with a broken byte leaves the initiator waiting with its IV unchanged.
  Bytes qm2 = Sent(*gateway);
  // The IV is saved because CBC chains from message to message. If a refused QM2 moved it, the
  // genuine QM2 further down would decrypt to garbage and the exchange could not recover.
  const Bytes ivBefore = ToBytes(client->m_iv);
  Bytes badQm2 = qm2;
  badQm2[badQm2.size() - 9] ^= 0x01;
  // Only a negative status is required, since the exact error depends on what the garbled block
  // happens to decrypt to.
  EXPECT_LT(client->ProcessMessage(View(badQm2)), 0);
  EXPECT_EQ(client->State().GetState(), 30u);
  EXPECT_EQ(ToBytes(client->m_iv), ivBefore);
  EXPECT_EQ(client->ProcessMessage(View(qm2)), MSUCCESS);
  EXPECT_EQ(client->State().GetState(), 33u);
  SADescription record{};
  // Valid indexes run from 0 to the count less one, so the count itself is the first index past
  // the end.
  EXPECT_EQ(client->GetInboundSA(record, client->GetSACount()), MERR_NOT_FOUND);
}

TEST_F(Phase2SessionTest, IdentitySlotsFromIDPayloads) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  Start(policy, policy);
  // ProcessIdentities is called directly on a parsed plain message, so there is no encryption or
  // hash to build, and of the 28 header bytes only the next-payload byte 16 is filled in.
  const Bytes header(28, 0);
  // An ID body is a type byte, a protocol byte, a two-byte port and the data. The first is a type
  // 1 host address, the second a type 4 subnet with address and mask; the differing types show
  // later which payload landed in which slot.
  const Bytes id1 = {1, 0, 0, 0, 10, 1, 0, 2};
  const Bytes id2 = {4, 0, 0, 0, 10, 2, 0, 0, 255, 255, 0, 0};
  auto message = [&](std::vector<Bytes> ids) {
    Bytes m = header;
    m[16] = ids.empty() ? 0 : NEXT_PAYLOAD_ID;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Each payload names the type of the one after it and the last names 0. For two IDs, header
      // byte 16 says ID, the first payload says ID and the second says 0.
      const Bytes p = Payload(i + 1 < ids.size() ? NEXT_PAYLOAD_ID : 0, ids[i]);
      m.insert(m.end(), p.begin(), p.end());
    }
    return m;
  };
  struct Case {
    std::vector<Bytes> ids;
    // Both slots are filled only from two or more ID payloads. In the third case the extra payload
    // is ignored, and the responder slot still holds the subnet from the second.
    bool both;
  } cases[] = {{{id1}, false}, {{id1, id2}, true}, {{id1, id2, id1}, true}, {{}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.size());
    // A session that already holds a pair keeps it, so the slots must be emptied or each case
    // would only see the identities of the one before.
    gateway->m_rpIDci.Reset();
    gateway->m_rpIDcr.Reset();
    const Bytes bytes = message(c.ids);
    StatusCode status = MSUCCESS;
    C_ReceivedMessage plain(status, View(bytes));
    ASSERT_EQ(plain.ParsePayloads(), MSUCCESS);
    ASSERT_EQ(gateway->ProcessIdentities(plain), MSUCCESS);
    // A single ID payload drops both identities, and the pair (none, none) is validated.
    EXPECT_EQ(gateway->InitiatorIdentity() != nullptr, c.both);
    EXPECT_EQ(gateway->ResponderIdentity() != nullptr, c.both);
    EXPECT_EQ(gatewayRecord.validatedCi, c.both);
    EXPECT_EQ(gatewayRecord.validatedCr, c.both);
    if (c.both) {
      EXPECT_EQ(gateway->ResponderIdentity()->IdentityType(), IDENTITY_IPV4_ADDR_SUBNET);
    }
  }
  // An initiator that sent its own pair keeps it; a refusal is -24.
  const Bytes first = message({id1, id2});
  StatusCode status = MSUCCESS;
  C_ReceivedMessage held(status, View(first));
  ASSERT_EQ(held.ParsePayloads(), MSUCCESS);
  // The last table case left both slots empty, so this pair is taken and becomes the one held for
  // the refusal test.
  ASSERT_EQ(gateway->ProcessIdentities(held), MSUCCESS);
  gatewayRecord.refuseIdentities = true;
  // The pair is swapped on purpose: had it been stored, the responder slot would hold the host
  // address instead of the subnet.
  const Bytes bytes = message({id2, id1});
  C_ReceivedMessage plain(status, View(bytes));
  ASSERT_EQ(plain.ParsePayloads(), MSUCCESS);
  EXPECT_EQ(gateway->ProcessIdentities(plain), -24);
  EXPECT_EQ(gateway->ResponderIdentity()->IdentityType(), IDENTITY_IPV4_ADDR_SUBNET) << "the held pair stays";
}

TEST_F(Phase2SessionTest, OwnSPIBelow256IsReplaced) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  // These must be set before Start, because QM1 already carries the client's SPI by the time Start
  // returns.
  clientRecord.collisionSPI = 5;
  gatewayRecord.collisionSPI = 0;
  Start(policy, policy);
  Run();
  // SPI values 1 to 255 are reserved and 0 must not go on the wire, so 256 is the lowest usable
  // value.
  EXPECT_GE(SPIOf(client->OwnSPI()), 256u);
  EXPECT_GE(SPIOf(gateway->OwnSPI()), 256u);
  EXPECT_GE(clientRecord.collisionChecks.load(), 2) << "the replacement is checked again";
  EXPECT_EQ(client->State().GetState(), 33u);
}

TEST_F(Phase2SessionTest, WellKnownCPIWhenTheManagerAsks) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0), Ipsec(SA_TYPE_IPCOMP, 2, 0, 1, 0, 0, 3600, 0)};
  policy.fixedCPI = true;
  Start(policy, policy);
  Run();
  // The CPI is two bytes in network order, so 0, 2 is CPI 2, the well-known number of DEFLATE and
  // the same 2 that the proposal gives as its transform.
  EXPECT_EQ(client->OwnCPI()[0], 0);
  EXPECT_EQ(client->OwnCPI()[1], 2);
  // The responder answers the peer's well-known CPI with the same one.
  EXPECT_EQ(gateway->OwnCPI()[0], 0);
  EXPECT_EQ(gateway->OwnCPI()[1], 2);
  // Its delete leaves the well-known CPI out: only ESP is named.
  const std::uint32_t deletes = p1Client->m_deletesSent.load();
  EXPECT_EQ(client->ExpireNow(), MSUCCESS);
  EXPECT_EQ(p1Client->m_deletesSent.load(), deletes + 1);
}

// ---- the keys, recomputed independently ----

TEST_F(Phase2SessionTest, KeymatMatchesAnIndependentReference) {
  // The script is looked up beside this source file through __FILE__, so the test needs the source
  // tree at run time, not just the binary.
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "quickmode_keymat_reference.py").string();
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed (scripts/setup.sh)";
  // Group 0 means no PFS, where the key material has no Diffie-Hellman input from phase 2; group 2
  // adds one. The two passes cover both forms of the derivation.
  for (std::uint32_t group : {0u, 2u}) {
    SCOPED_TRACE(group);
    clientRecord.commits = gatewayRecord.commits = 0;
    Phase2Policy policy;
    policy.proposal = {Esp(12, 3, 128, group)};
    Start(policy, policy);
    Run();
    ASSERT_EQ(clientRecord.commits, 1);
    const SADescription& in = clientRecord.inbound[0];
    // The script gets the raw inputs, not keys of ours: the phase-1 secret, nonces, shared value
    // and cookies, then protocol 3 (ESP), the SPI and the phase-2 nonces. The SPI is the client's
    // own because the keys compared are those of its inbound SA. The literal must equal the
    // fixture's pre-shared key.
    std::string command = "/usr/bin/python3 " + script + " hash=sha1 psk=" +
                          HexText(reinterpret_cast<const std::uint8_t*>("quick mode secret"), 17) +
                          " ni=" + HexText(p1Client->m_ni, p1Client->m_niLength) +
                          " nr=" + HexText(p1Client->m_nr, p1Client->m_nrLength) +
                          " gxy=" + HexText(p1Client->m_apDiffieHellman->SharedSecret()) +
                          " ckyi=" + HexText(p1Client->m_cookieI, 8) + " ckyr=" + HexText(p1Client->m_cookieR, 8) +
                          " protocol=03 spi=" + HexText(client->OwnSPI(), 4) + " ni2=" + HexText(client->m_ni, client->m_niLength) +
                          " nr2=" + HexText(client->m_nr, client->m_nrLength) +
                          " gqmxy=" + HexText(client->m_apDiffieHellman->SharedSecret()) + " length=36";
    std::string output;
    // If the pipe cannot be opened the output stays empty, and the comparison below fails instead
    // of passing unnoticed.
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char chunk[512];
      std::size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
      pclose(pipe);
    }
    // The inbound ESP SA: the 16-byte AES key first, then the 20-byte HMAC-SHA1 key.
    const std::string ours = HexText(in.ipsec.cipher_key, 16) + HexText(in.ipsec.authentication_key, 20);
    EXPECT_EQ(output, "keymat " + ours + "\n");
    // Group 2 is a 1024-bit prime, and 1024 / 8 = 128 bytes. The shared value is kept at full
    // length.
    EXPECT_EQ(client->m_apDiffieHellman->SharedSecret().Size(), group == 0 ? 0u : 128u);
  }
}

// ---- expiry ----

TEST_F(Phase2SessionTest, ExpireFromAWorkItemAndExpireNow) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  Start(policy, policy);
  Run();
  const std::uint32_t before = p1Client->m_deletesSent.load();
  EXPECT_EQ(client->ExpireNow(), MSUCCESS);
  EXPECT_EQ(p1Client->m_deletesSent.load(), before + 1) << "sent on the calling thread";
  EXPECT_EQ(client->State().GetState(), 0u);
  EXPECT_EQ(clientRecord.expiries, 1);
  // A repeated expiry still reports success but gives the manager no second notice, so callers
  // need not check the state first.
  EXPECT_EQ(client->Expire(), MSUCCESS);
  EXPECT_EQ(clientRecord.expiries, 1) << "state 0 ignores a later expiry";
  const std::uint32_t gatewayBefore = p1Gateway->m_deletesSent.load();
  EXPECT_EQ(gateway->Expire(), MSUCCESS);
  EXPECT_EQ(gateway->State().GetState(), 0u);
  // Expire sets state 0 before it returns but leaves the delete to a pool thread, so the counter
  // has to be polled; reading it once would be a race.
  EXPECT_TRUE(WaitUntil([&] { return p1Gateway->m_deletesSent.load() == gatewayBefore + 1; }))
      << "the delete leaves from a work item";
}

// QM3 ends the exchange and waits for nothing; when it is lost the responder repeats QM2, and
// the committed initiator sends the same QM3 again.
TEST_F(Phase2SessionTest, LostThirdMessageGoesAgainWhenTheResponderRepeats) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  Start(policy, policy);
  ASSERT_EQ(gateway->ProcessMessage(View(Sent(*client))), MSUCCESS);
  const Bytes qm2 = Sent(*gateway);
  ASSERT_EQ(client->ProcessMessage(View(qm2)), MSUCCESS);
  ASSERT_EQ(client->State().GetState(), 33u);
  const Bytes qm3 = Sent(*client);
  // No timer guards QM3, so answering the repeated QM2 is the only way this exchange recovers from
  // the loss.
  EXPECT_FALSE(client->Outgoing().Waiting());
  const std::uint32_t sent = rpClientPeer->m_statistics.Get(13);
  ASSERT_EQ(client->ProcessMessage(View(qm2)), MSUCCESS);
  EXPECT_EQ(rpClientPeer->m_statistics.Get(13), sent + 1) << "QM3 went again";
  EXPECT_EQ(client->Outgoing().AnswerResends(), 1u);
  EXPECT_EQ(clientRecord.commits, 1) << "the repeat is not processed again";
  // The resend must be the stored bytes. QM3 encrypted afresh under an IV that has moved on would
  // not decrypt at the responder.
  EXPECT_EQ(Sent(*client), qm3);
  ASSERT_EQ(gateway->ProcessMessage(View(qm3)), MSUCCESS);
  EXPECT_EQ(gateway->State().GetState(), 33u);
  EXPECT_EQ(gatewayRecord.commits, 1);
}

TEST_F(Phase2SessionTest, UnansweredInitiatorSupersedesItsPhase1) {
  // With no resends at all the peer is as silent once the first wait is over.
  for (std::uint32_t retries : {3u, 0u}) {
    SCOPED_TRACE(retries);
    clientRecord.expiries = 0;
    // The previous pass cleared this flag, so it is set again; otherwise the second pass would
    // succeed without the session doing anything.
    p1Client->m_current = true;
    Phase2Policy policy;
    policy.proposal = {Esp(12, 3, 128, 0)};
    policy.retries = retries;
    Start(policy, policy);
    const std::uint32_t before = p1Client->m_deletesSent.load();
    // Each step moves the engine clock by 1000000 ms, and the cap of ten steps turns a session
    // that never gives up into a failed check, not an endless loop.
    for (int i = 0; i < 10 && client->State().GetState() != 0; ++i) {
      g_now += 1000000;
      client->DoTimedWork(g_now.load());
    }
    EXPECT_EQ(client->State().GetState(), 0u);
    EXPECT_EQ(client->Outgoing().Retries(), retries);
    EXPECT_EQ(clientRecord.expiries, 1);
    EXPECT_EQ(p1Client->m_deletesSent.load(), before) << "no delete for an SA never made";
    SessionInfo info;
    // Being superseded is not the same as being expired: the phase-1 session still answers queries
    // and merely stops being the current one.
    EXPECT_EQ(p1Client->GetInfo(info), MSUCCESS);
    EXPECT_FALSE(p1Client->m_current) << "the phase-1 session is superseded";
  }
}

// The phase-1 session's kilobyte limit reached by a quick-mode message, and the manager's expiry
// notice failing: the handler stops there and commits nothing under the dead session.
TEST_F(Phase2SessionTest, FailedKilobyteExpiryStopsTheHandler) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  Start(policy, policy);
  ASSERT_EQ(gateway->ProcessMessage(View(Sent(*client))), MSUCCESS);
  ASSERT_EQ(client->ProcessMessage(View(Sent(*gateway))), MSUCCESS);
  // The limit is set only after QM1 and QM2 have passed, so that QM3, the message that would make
  // the responder commit, is the one that meets it. The count already equals the limit of 1000,
  // and the next protected message triggers the expiry.
  SADescription& limits = p1Gateway->ChosenRecord()->Description;
  limits.hard_flags |= SA_LIFETIME_KILOBYTES;
  limits.hard_bytes = 1000;
  p1Gateway->m_protectedBytes = 1000;
  gatewayFlags.expiryNotice = MERR_FAILED;
  // The status of the failed notice comes back from the handler unchanged.
  EXPECT_EQ(gateway->ProcessMessage(View(Sent(*client))), MERR_FAILED);
  EXPECT_EQ(p1Gateway->State().GetState(), 0u) << "the phase-1 session expired";
  EXPECT_EQ(gatewayRecord.commits, 0);
  EXPECT_NE(gateway->State().GetState(), 33u);
}

// A message-ID source that gives the same four bytes twice, then others.
std::atomic<int> g_idDraws{0};
StatusCode RepeatingMessageID(std::uint8_t (&id)[4]) {
  const int draw = g_idDraws++;
  // Draws 0 and 1 both give 0x11; draw 2 gives 0x20 + 2 = 0x22. The first session takes draw 0,
  // the second meets the clash on draw 1 and settles on draw 2, which makes the 3 draws checked
  // below.
  const std::uint8_t value = draw < 2 ? 0x11 : static_cast<std::uint8_t>(0x20 + draw);
  std::memset(id, value, 4);
  return MSUCCESS;
}

TEST_F(Phase2SessionTest, AMessageIDTheListHoldsIsDrawnAgain) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  // The hook captures the local policy by reference, so it has to be cleared before this test
  // returns.
  factory.initiatorPhase2 = [&](TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase*,
                                TAutoPointer<C_ManagerPhase2Session>&, C_NegotiationRequest* request) {
    TAutoPointer<C_ManagerPhase2Session> apManager(new Phase2Manager(policy, &clientRecord));
    TDynamicString reason;
    StatusCode status = request->GetPhase2ReasonText(reason);
    if (status < 0) return status;
    rpSession = new C_QuickModeSession(status, p1Client.Get(), apManager, reason, C_FiveTupleSelector());
    return status;
  };
  g_idDraws = 0;
  const MessageIDSource old = SetMessageIDSource(&RepeatingMessageID);
  TRefPointer<C_NegotiationRequest> first = new TestRequest("first");
  TRefPointer<C_NegotiationRequest> second = new TestRequest("second");
  TRefPointer<C_Phase2Session> a, b;
  C_Phase2SessionList& list = *p1Client->m_apPhase2Sessions;
  EXPECT_EQ(list.CreateInitiatorSession(a, first.Get()), MSUCCESS);
  EXPECT_EQ(list.CreateInitiatorSession(b, second.Get()), MSUCCESS);
  // The message-ID source is global. It is put back before the ASSERT, which would leave the
  // function early and let the repeating source leak into later tests.
  SetMessageIDSource(old);
  factory.initiatorPhase2 = nullptr;
  ASSERT_TRUE(a && b);
  EXPECT_EQ(g_idDraws.load(), 3);
  EXPECT_EQ(a->GetMessageID(), (MessageID{0x11, 0x11, 0x11, 0x11}));
  EXPECT_EQ(b->GetMessageID(), (MessageID{0x22, 0x22, 0x22, 0x22}));
  EXPECT_EQ(list.GetSessionCount(), 2u) << "both sessions are listed";
  // QM1 left with the new ID.
  const Bytes qm1 = Sent(*static_cast<C_QuickModeSession*>(b.Get()));
  // The message ID occupies bytes 20 to 23 of the header. It has to be the redrawn one, as the
  // peer tells exchanges apart by it.
  EXPECT_EQ(ReadU32(qm1.data() + 20), 0x22222222u);
  // Both sessions still wait for QM2 and sit in the list of the fixture's phase-1 session, so they
  // are ended here.
  list.ExpireAll();
}

TEST_F(Phase2SessionTest, AnEndedSessionResendsNothing) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  // Expired while it waits for QM2: the peer would take a resent QM1 for a new negotiation.
  Start(policy, policy);
  ASSERT_TRUE(client->Outgoing().Waiting());
  EXPECT_EQ(client->Expire(), MSUCCESS);
  EXPECT_FALSE(client->Outgoing().Waiting());
  std::uint32_t sent = rpClientPeer->m_statistics.Get(13);
  g_now += 1000000;
  EXPECT_EQ(client->DoTimedWork(g_now.load()), MSUCCESS);
  EXPECT_EQ(rpClientPeer->m_statistics.Get(13), sent) << "QM1 is not resent after the expiry";
  // Dead by the no-progress time-out (300000 ms).
  Start(policy, policy);
  ASSERT_TRUE(client->Outgoing().Waiting());
  // 400000 ms is past the 300000 ms limit, and a resend is pending as well. The timed work has to
  // test for the dead session first, or QM1 would go out once more.
  g_now += 400000;
  EXPECT_TRUE(client->HasMadeNoProgress(g_now.load()));
  sent = rpClientPeer->m_statistics.Get(13);
  EXPECT_EQ(client->DoTimedWork(g_now.load()), MSUCCESS);
  EXPECT_EQ(rpClientPeer->m_statistics.Get(13), sent);
  EXPECT_FALSE(client->Outgoing().Waiting());
}

TEST_F(Phase2SessionTest, DeadPeerCheckOnTheEngineClock) {
  Phase2Policy policy;
  policy.proposal = {Esp(12, 3, 128, 0)};
  policy.deadPeerSeconds = 60;
  Start(policy, policy);
  Run();
  std::uint64_t t = 5000000;
  // Sets the traffic counters the client's manager will report, then runs the timed work at the
  // given number of seconds after t, which is in milliseconds.
  auto at = [&](std::uint64_t seconds, std::uint32_t in, std::uint32_t out) {
    clientRecord.counters.x5 = in;
    clientRecord.counters.x2 = out;
    return client->DoTimedWork(t + seconds * 1000);
  };
  at(0, 10, 10);  // the first check starts the clock
  at(30, 10, 20);
  // Half of 60 s is 30 s and the comparison is strict, so 30 s is not yet half idle and 31 s is.
  EXPECT_FALSE(client->m_halfIdle) << "not yet at exactly half the time";
  at(31, 10, 20);
  EXPECT_TRUE(client->m_halfIdle);
  at(40, 11, 25);  // an inbound packet restarts the clock
  EXPECT_FALSE(client->m_halfIdle);
  // The inbound packet was seen 40 s after the old base, so the base moves by the same 40000 ms.
  // From here the seconds passed to at() count from that packet: 31 is past half the time, 60 is
  // exactly the limit and 61 is beyond it.
  t += 40000;
  at(31, 11, 30);
  EXPECT_TRUE(client->m_halfIdle);
  const std::uint32_t before = p1Client->m_deletesSent.load();
  at(60, 11, 35);
  EXPECT_EQ(client->State().GetState(), 33u) << "not yet at exactly the time";
  at(61, 11, 35);
  EXPECT_EQ(client->State().GetState(), 0u);
  EXPECT_EQ(p1Client->m_deletesSent.load(), before + 1);
  EXPECT_EQ(clientRecord.expiries, 1);
  // Without outbound traffic the gateway's session never idles out.
  gatewayRecord.counters.x5 = 3;
  gatewayRecord.counters.x2 = 3;
  // Twenty checks cover 0 to 570 s, over nine times the 60 s limit. The counters stay equal and
  // unchanged: silence from the peer counts against it only while we are sending.
  for (std::uint64_t s = 0; s < 600; s += 30) gateway->DoTimedWork(t + s * 1000);
  EXPECT_EQ(gateway->State().GetState(), 33u);
}

// ---- the commit's record rules ----

TEST(CompleteSARecordsTest, ValuesByAlgorithm) {
  // Cipher key lengths are in bits, authentication key lengths in bytes: AES-128 with SHA-1 gives
  // 128 and 20. Fixed-length ciphers are proposed with 0 bits and get their length filled in, for
  // 3DES 192. AES takes 128, 192 or 256 here, and 100 is refused.
  struct Case {
    std::uint32_t type, transform, authentication, keyBits;
    StatusCode status;
    std::uint32_t ivLength, cipherBits, alignment, authKey, antiReplay;
  } cases[] = {
      {SA_TYPE_ESP, 2, 2, 0, MSUCCESS, 8, 64, 8, 16, 1},
      {SA_TYPE_ESP, 3, 3, 0, MSUCCESS, 8, 192, 8, 20, 1},
      {SA_TYPE_ESP, 11, 4, 0, MSUCCESS, 8, 0, 1, 8, 1},
      {SA_TYPE_ESP, 12, 3, 128, MSUCCESS, 16, 128, 16, 20, 1},
      {SA_TYPE_ESP, 12, 3, 192, MSUCCESS, 16, 192, 16, 20, 1},
      {SA_TYPE_ESP, 12, 1000, 256, MSUCCESS, 16, 256, 16, 0, 0},
      {SA_TYPE_ESP, 12, 3, 100, MERR_WRONG_STATE, 0, 0, 0, 0, 0},
      {SA_TYPE_ESP, 99, 3, 0, MERR_WRONG_STATE, 0, 0, 0, 0, 0},
      {SA_TYPE_ESP, 3, 7, 0, MERR_WRONG_STATE, 0, 0, 0, 0, 0},
      {SA_TYPE_AH, 0, 3, 0, MSUCCESS, 0, 0, 0, 20, 1},
      {SA_TYPE_AH, 0, 1000, 0, MERR_WRONG_STATE, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " transform " << c.transform << " auth "
                                    << c.authentication << " bits " << c.keyBits);
    SADescription d{};
    d.index.sa_type = c.type;
    d.ipsec.cipher = c.transform;
    d.ipsec.authentication_algorithm = c.authentication;
    d.ipsec.cipher_key_length = c.keyBits;
    // Replay checking starts switched on so that the authentication value 1000 can be seen to
    // clear it. That value means no key, and sequence numbers without authentication prove
    // nothing. ESP may go without, while AH, which does nothing else, is refused.
    d.ipsec.anti_replay = 1;
    d.mode = 1;
    ASSERT_EQ(CompleteSARecords(&d, 1, nullptr), c.status);
    if (c.status < 0) continue;
    EXPECT_EQ(d.ipsec.authentication_key_length, c.authKey);
    EXPECT_EQ(d.ipsec.anti_replay, c.antiReplay);
    if (c.type == SA_TYPE_ESP) {
      EXPECT_EQ(d.ipsec.iv_length, c.ivLength);
      EXPECT_EQ(d.ipsec.cipher_key_length, c.cipherBits);
      EXPECT_EQ(d.ipsec.alignment, c.alignment);
      EXPECT_EQ(d.ipsec.iv_mode, 0u);
      EXPECT_EQ(d.ipsec.padding_kind, 2u);
    }
  }
  struct Compression {
    std::uint32_t algorithm;
    StatusCode status;
    std::uint8_t p0, p1;
  } compressions[] = {{2, MSUCCESS, 6, 0}, {3, MSUCCESS, 3, 0}, {1, MERR_WRONG_STATE, 0, 0}};
  for (const Compression& c : compressions) {
    SADescription d{};
    d.index.sa_type = SA_TYPE_IPCOMP;
    d.compression_info.algorithm = c.algorithm;
    // A leftover 9 is planted in the second parameter. Algorithm 3 has to overwrite it with 0; for
    // algorithm 2 the test makes no demand on it.
    d.compression_info.parameter[1] = 9;
    ASSERT_EQ(CompleteSARecords(&d, 1, nullptr), c.status) << c.algorithm;
    if (c.status < 0) continue;
    EXPECT_EQ(d.compression_info.parameter[0], c.p0);
    if (c.algorithm == 3) {
      EXPECT_EQ(d.compression_info.parameter[1], c.p1);
    }
  }
}

TEST(CompleteSARecordsTest, OrderModesAndUDPEncapsulation) {
  // Cipher 3 with authentication 3 is a pair the commit accepts, as the table above shows, so any
  // failure here comes from order, mode or encapsulation.
  auto record = [](std::uint32_t type, std::uint32_t mode) {
    SADescription d{};
    d.index.sa_type = type;
    d.mode = mode;
    d.ipsec.cipher = 3;
    d.ipsec.authentication_algorithm = 3;
    if (type == SA_TYPE_IPCOMP) d.compression_info.algorithm = 2;
    return d;
  };
  // Modes 3 and 61443 are UDP-encapsulated tunnel and become 1 with the UDP flag; 4 and 61444 are
  // the transport forms and become 2 with the flag. A nonzero port flag sets the UDP flag for
  // plain modes too and leaves the mode as it is.
  struct Case {
    std::vector<std::uint32_t> types;
    std::uint32_t lastMode;
    std::uint8_t portFlag;
    std::vector<std::uint32_t> order;
    std::uint32_t committedLastMode;
    bool udp;
  } cases[] = {
      {{SA_TYPE_IPCOMP, SA_TYPE_ESP, SA_TYPE_AH}, 1, 0, {SA_TYPE_AH, SA_TYPE_ESP, SA_TYPE_IPCOMP}, 1, false},
      {{SA_TYPE_ESP, SA_TYPE_IPCOMP}, 1, 0, {SA_TYPE_ESP, SA_TYPE_IPCOMP}, 1, false},
      {{SA_TYPE_IPCOMP}, 1, 0, {SA_TYPE_IPCOMP}, 1, false},
      {{SA_TYPE_ESP}, 3, 0, {SA_TYPE_ESP}, 1, true},
      {{SA_TYPE_ESP}, 61443, 0, {SA_TYPE_ESP}, 1, true},
      {{SA_TYPE_ESP}, 4, 0, {SA_TYPE_ESP}, 2, true},
      {{SA_TYPE_ESP}, 61444, 0, {SA_TYPE_ESP}, 2, true},
      {{SA_TYPE_ESP}, 1, 1, {SA_TYPE_ESP}, 1, true},
      {{SA_TYPE_ESP}, 2, 1, {SA_TYPE_ESP}, 2, true},
      {{SA_TYPE_ESP}, 2, 0, {SA_TYPE_ESP}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "records " << c.types.size() << " last mode " << c.lastMode);
    std::vector<SADescription> records;
    // Every record starts with the last record's mode, so in a bundle the earlier ones begin as
    // tunnel and the commit has to turn them into transport.
    for (std::uint32_t type : c.types) records.push_back(record(type, c.lastMode));
    // The records are sorted in place, so the positions checked below are those after the commit,
    // not those of the types list.
    ASSERT_EQ(CompleteSARecords(records.data(), static_cast<std::uint32_t>(records.size()), &c.portFlag), MSUCCESS);
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].index.sa_type, c.order[i]);
      if (i + 1 < records.size()) {
        EXPECT_EQ(records[i].mode, 2u) << "all but the last in transport";
        EXPECT_EQ(records[i].flags & SA_FLAG_UDP_ENCAPSULATION, 0u);
      }
    }
    EXPECT_EQ(records.back().mode, c.committedLastMode);
    // The whole flags word is compared, so a stray flag fails the test as surely as a missing one.
    EXPECT_EQ(records.back().flags, c.udp ? 2u : 0u) << "the UDP-encapsulation value 2";
  }
}

}  // namespace
