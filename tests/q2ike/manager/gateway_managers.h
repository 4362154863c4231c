// Test managers of a gateway of the negotiation engine's own on 127.0.0.3, for the manager's
// tests on the loopback of a network namespace: they take the first proposal offered (or the one
// the test picks), answer with a pre-shared key and keep what they committed.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "q2ike/engine/engine.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/manager/managerq2phase2session.h"
#include "q2ike/util/identity.h"

namespace gatewaymanagers {

// These classes play the far end of a negotiation and record its outcome. The engine asks
// GatewayApproval for a peer manager, that one for a phase-1 manager, and that one for a phase-2
// manager, and each passes on the same GatewayRecord pointer. A test sets its choices in the
// record and reads the offers and committed SAs back from it. None of the managers owns the
// record, so it must outlive them all. FirstMainModeMessage stands apart and builds a raw packet
// for tests that need no second engine.
inline const IPAddress kLoopbackGateway(127, 0, 0, 3);
// Both ends must hold the same bytes, or phase-1 authentication fails; change it together with the
// secret in the manager's policy.
inline constexpr const char* kLoopbackGatewaySecret = "correct horse battery staple";

// What the gateway's phase-2 managers saw and decide.
struct GatewayRecord {
  std::mutex lock;
  int commits = 0;
  int expiries = 0;
  std::vector<SADescription> inbound;   // of the last commit
  std::vector<SADescription> outbound;
  std::vector<std::vector<C_SAParameters>> offered;  // the proposals of the last offer
  // Counts from zero: with two proposals offered, 1 takes the second, and 2 matches none, so the
  // offer is refused.
  std::uint32_t pick = 0;                            // which offered proposal to take
  std::uint32_t forcedSPI = 0;                       // non-zero: the gateway's inbound SPI
  bool fixedCPI = false;
  std::vector<C_SAParameters> own;  // the proposal the gateway offers when it initiates
  C_SelectorAddress localEnd;       // its identities when it initiates
  C_SelectorAddress remoteEnd;

  // Takes the lock itself, so a test can poll it while the engine commits; calling it with the
  // lock already held would deadlock.
  int Commits() {
    std::lock_guard<std::mutex> hold(lock);
    return commits;
  }
};

class GatewayPhase2 : public C_ManagerPhase2Session {
 public:
  explicit GatewayPhase2(GatewayRecord* record) : m_record(record) {}
  // The cast gives null for any session that is not quick mode. CommitSA uses the pointer
  // unchecked, so a quick-mode session must be set before it is called.
  void SetPhase2Session(C_Phase2Session* session) override { m_session = dynamic_cast<C_QuickModeSession*>(session); }
  // All records in own go into a single list, so they are offered together as one proposal and not
  // as alternatives.
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    std::lock_guard<std::mutex> hold(m_record->lock);
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    for (const C_SAParameters& r : m_record->own) one.Append(status, r);
    proposals.Append(status, one);
    return status;
  }
  // Copies every proposal into the record, even after the pick is found, so a test sees the whole
  // offer and also sees it when the offer is refused.
  StatusCode ChooseProposal(const C_ProposalList& offered, C_SAParametersList& chosen, std::int32_t& notify) override {
    std::lock_guard<std::mutex> hold(m_record->lock);
    m_record->offered.clear();
    const C_SAParametersList* picked = nullptr;
    std::uint32_t i = 0;
    for (auto it = offered.Begin(); it; ++it, ++i) {
      std::vector<C_SAParameters> records;
      for (auto r = it->Begin(); r; ++r) records.push_back(*r);
      m_record->offered.push_back(records);
      if (i == m_record->pick) picked = &*it;
    }
    if (picked == nullptr) {
      notify = 14;
      return MERR_NOT_FOUND;
    }
    return chosen.Assign(*picked);
  }
  // Replaces the SAs of the previous commit, while the commit count keeps growing. Entry i of
  // inbound and entry i of outbound come from the same SA pair of the session.
  StatusCode CommitSA() override {
    std::lock_guard<std::mutex> hold(m_record->lock);
    ++m_record->commits;
    m_record->inbound.clear();
    m_record->outbound.clear();
    for (std::uint32_t i = 0; i < m_session->GetSACount(); ++i) {
      SADescription in{};
      SADescription out{};
      m_session->GetInboundSA(in, i);
      m_session->GetOutboundSA(out, i);
      m_record->inbound.push_back(in);
      m_record->outbound.push_back(out);
    }
    return MSUCCESS;
  }
  StatusCode SessionExpired() override {
    std::lock_guard<std::mutex> hold(m_record->lock);
    ++m_record->expiries;
    return MSUCCESS;
  }
  // Used to impose an SPI and not to detect a collision: success is returned in either case. The
  // value is written high byte first, so 0x11223344 becomes 11 22 33 44; zero leaves the engine's
  // SPI as it is.
  StatusCode CheckSPICollision(std::uint8_t (&spi)[4]) override {
    const std::uint32_t forced = m_record->forcedSPI;
    if (forced != 0) {
      for (int i = 0; i < 4; ++i) spi[i] = static_cast<std::uint8_t>(forced >> (24 - 8 * i));
    }
    return MSUCCESS;
  }
  bool UseFixedCPI() override { return m_record->fixedCPI; }
  StatusCode GetIdentities(TRefPointer<C_Identity>& idci, TRefPointer<C_Identity>& idcr) override {
    // As responder it accepts whatever identities the initiator proposed by handing them back. As
    // initiator, or with no session set, it builds them from the two ends in the record.
    if (m_session != nullptr && !m_session->m_initiator) {
      idci = m_session->InitiatorIdentity();
      idcr = m_session->ResponderIdentity();
      return MSUCCESS;
    }
    StatusCode status = IPAddressToIdentity(idci, m_record->localEnd, 0);
    if (status >= 0) status = IPAddressToIdentity(idcr, m_record->remoteEnd, 0);
    return status;
  }

 private:
  GatewayRecord* m_record;
  C_QuickModeSession* m_session = nullptr;
};

class GatewayPhase1 : public C_ManagerPhase1Session {
 public:
  explicit GatewayPhase1(GatewayRecord* record) : m_record(record) {}
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest*, TAutoPointer<C_ManagerPhase2Session>& apSession) override {
    apSession = new GatewayPhase2(m_record);
    return MSUCCESS;
  }
  // With no proposals of its own this manager can only answer in phase 1; an exchange begun from
  // this side would have nothing to offer.
  StatusCode GetProposalList(std::int32_t&, C_ProposalList&) override { return MERR_NOT_FOUND; }
  // The peer's first proposal.
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    // The check has to come first, because Begin() is dereferenced below.
    if (peers.IsEmpty()) {
      notify = 14;
      return MERR_NOT_FOUND;
    }
    return chosen.Assign(*peers.Begin());
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 3; }
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override {
    StatusCode status = MSUCCESS;
    rpIdentity = new C_IdentityIPv4(status, kLoopbackGateway, 17, 500);
    return status;
  }
  StatusCode GetPreSharedKey(DynamicByteArray& key) override {
    // strlen leaves out the terminating zero, which is not part of the shared secret.
    return key.Assign(ConstByteArray(reinterpret_cast<const std::uint8_t*>(kLoopbackGatewaySecret),
                                     static_cast<std::uint32_t>(std::strlen(kLoopbackGatewaySecret))),
                      true);
  }

 private:
  GatewayRecord* m_record;
};

class GatewayPeer : public C_ManagerPeer {
 public:
  explicit GatewayPeer(GatewayRecord* record) : m_record(record) {}
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*, TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    apSession = new GatewayPhase1(m_record);
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }

 private:
  GatewayRecord* m_record;
};

class GatewayApproval : public C_ManagerInterface {
 public:
  explicit GatewayApproval(GatewayRecord* record) : m_record(record) {}
  void SetNetworkInterface(C_NetworkInterface* networkInterface) override { m_interface = networkInterface; }
  // Address and port are ignored, so any sender gets a peer.
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerPeer>& apPeer) override {
    apPeer = new GatewayPeer(m_record);
    return MSUCCESS;
  }
  // Relies on SetNetworkInterface() having been called before.
  StatusCode InterfaceStopped() override { return m_interface->Remove(); }
  StatusCode Rebuild() override { return MSUCCESS; }

 private:
  GatewayRecord* m_record;
  C_NetworkInterface* m_interface = nullptr;
};

// A main-mode first message with a fresh initiator cookie and one proposal the manager's policy
// takes (AES-128, SHA-1, pre-shared key, group 2, 28800 s).
inline std::vector<std::uint8_t> FirstMainModeMessage(std::uint64_t cookie) {
  // The lengths nest: 7 attributes of 4 bytes and an 8-byte header make a transform of 36, another
  // 8 make the proposal 44, another 12 make the SA payload 56, and the 28-byte ISAKMP header
  // brings it to 84. Adding an attribute changes all four. Each fits in one byte, so only the low
  // byte of each length field is written.
  std::vector<std::uint8_t> m(84, 0);
  // The cookie goes in high byte first. Bytes 8 to 15, the responder's cookie, stay zero because
  // the responder has not chosen one yet.
  for (int i = 0; i < 8; ++i) m[i] = static_cast<std::uint8_t>(cookie >> (56 - 8 * i));
  m[16] = 1;     // SA
  m[17] = 0x10;  // version 1.0
  m[18] = 2;     // main mode
  m[27] = 84;
  std::uint8_t* sa = m.data() + 28;
  sa[3] = 56;
  sa[7] = 1;   // DOI IPsec
  sa[11] = 1;  // situation identity only
  std::uint8_t* proposal = sa + 12;
  proposal[3] = 44;
  proposal[4] = 1;  // proposal 1
  proposal[5] = 1;  // ISAKMP
  proposal[7] = 1;  // one transform
  std::uint8_t* transform = proposal + 8;
  transform[3] = 36;
  transform[4] = 1;  // transform 1
  transform[5] = 1;  // KEY_IKE
  const std::uint16_t attributes[7][2] = {{1, 7}, {14, 128}, {2, 2}, {3, 1}, {4, 2}, {11, 1}, {12, 28800}};
  for (int i = 0; i < 7; ++i) {
    std::uint8_t* a = transform + 8 + 4 * i;
    // The top bit marks the short form, in which the value itself takes the place of a length, so
    // values must fit in 16 bits. {12, 28800} becomes 80 0C 70 80.
    a[0] = static_cast<std::uint8_t>(0x80 | (attributes[i][0] >> 8));
    a[1] = static_cast<std::uint8_t>(attributes[i][0]);
    a[2] = static_cast<std::uint8_t>(attributes[i][1] >> 8);
    a[3] = static_cast<std::uint8_t>(attributes[i][1]);
  }
  return m;
}

}  // namespace gatewaymanagers
