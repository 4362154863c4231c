// q2ike/engine/phase2/: phase 2 and the transaction exchange: quick mode with its commit, expiry
// and dead-peer check (here), proposal matching and lifetimes, the SA payload codec, and the
// XAUTH and mode-config transaction with its attribute processors.
//
// One phase-2 negotiation under an established phase-1 session: quick mode (RFC 2409 section 5.5)
// as initiator or responder, with or without PFS and phase-2 identities, the commit of the chosen
// SA bundle through the manager, the retirement of older bundles of the same identities, the
// dead-peer check on the bundle's packet counters and the expiry with its phase-2 delete.
//
// The session's lock is its exchange's; every handler, the commit, the timed work and the expiry
// hold it.
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "mlib/threadpool.h"
#include "q2ike/engine/engine.h"
#include "q2ike/engine/phase1/exchange.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ike/fivetupleselector.h"
#include "q2ike/util/ike/saparameters.h"

class C_Phase1Session;

inline constexpr std::uint16_t ISAKMP_NOTIFY_CONNECTED_TYPE = 16384;
inline constexpr std::uint8_t ISAKMP_FLAG_COMMIT = 0x02;

// Encapsulation modes of the IPsec DOI with NAT traversal.
inline constexpr std::uint32_t ENCAPSULATION_TUNNEL = 1;
inline constexpr std::uint32_t ENCAPSULATION_TRANSPORT = 2;
inline constexpr std::uint32_t ENCAPSULATION_UDP_TUNNEL = 3;
inline constexpr std::uint32_t ENCAPSULATION_UDP_TRANSPORT = 4;
inline constexpr std::uint32_t ENCAPSULATION_UDP_TUNNEL_DRAFT = 61443;
inline constexpr std::uint32_t ENCAPSULATION_UDP_TRANSPORT_DRAFT = 61444;

// The statistics of a phase-2 session: y1 received messages, y2 repeated messages, y3 the
// completion time (ms), then the counters of the outbound SA (x1 bytes, x2 packets, x3 age) and
// of the inbound SA (x4, x5, x6).
using Phase2SessionStatistics = Phase2SessionInfo;

// Completes the inbound records of a chosen bundle for the packet engine (by SA type: key
// lengths, IV, alignment, padding, anti-replay, compression parameters), then orders them AH,
// ESP, IPComp and sets the modes (every record but the last in transport; the last one's
// UDP-encapsulated mode becomes tunnel or transport with the UDP-encapsulation flag). A value the
// engine cannot install is logged and gives -10.
StatusCode CompleteSARecords(SADescription* records, std::uint32_t count, const std::uint8_t* peerPortGiven);

// Where an initiator's quick-mode message ID comes from: the crypto library's generator unless a
// test puts its own in. Gives the previous source.
using MessageIDSource = StatusCode (*)(std::uint8_t (&id)[4]);
MessageIDSource SetMessageIDSource(MessageIDSource source);

class C_QuickModeSession : public C_Phase2Session, public C_Exchange {
 public:
  static constexpr std::uint32_t kMaximumRecords = 3;

  // Initiator: draws the message ID, derives the IV and sends the first message under the lock;
  // a failed or empty first send leaves the session dead (state 0).
  C_QuickModeSession(StatusCode& status, C_Phase1Session* phase1, TAutoPointer<C_ManagerPhase2Session>& apManager,
                     const TConstString& reason, const C_FiveTupleSelector& selector);
  // Responder: state 11 for the message ID of the peer's first message.
  C_QuickModeSession(StatusCode& status, C_Phase1Session* phase1, TAutoPointer<C_ManagerPhase2Session>& apManager,
                     const MessageID& messageId);
  ~C_QuickModeSession() override;

  // ---- C_Phase2Session: what the lists and the phase-1 session call ----
  std::uint32_t GetUID() const override { return m_uid; }
  MessageID GetMessageID() const override { return m_messageId; }
  bool IsComplete() const override { return m_state.GetState() == STATE_DONE; }
  const TConstString& GetReasonText() const override { return m_reason; }
  bool HasSameSelectors(C_NegotiationRequest* request) override;
  bool HasMadeNoProgress(std::uint64_t time) override;
  bool IsEstablished() override { return m_state.GetState() == STATE_DONE; }
  StatusCode OwnsSPI(bool& owns, std::uint8_t saType, std::uint32_t spi) override;
  // Expiry with the delete sent from a work item.
  StatusCode Expire() override;
  StatusCode DoTimedWork(std::uint64_t now) override;
  StatusCode ProcessMessage(const ByteArray& datagram) override;
  C_Identity* InitiatorIdentity() override { return m_rpIDci.Get(); }
  C_Identity* ResponderIdentity() override { return m_rpIDcr.Get(); }
  std::uint64_t GetCompletionTime() override { return m_statistics.y3; }

  // ---- main interface ----
  std::uint32_t GetExchangeType() const { return m_state.GetExchangeType(); }
  std::uint32_t GetState(std::uint32_t& step) const { return m_state.GetProgress(step); }
  StatusCode GetSessionInfo(SessionInfo& info);
  StatusCode GetInboundSA(SADescription& record, std::uint32_t index);
  StatusCode GetOutboundSA(SADescription& record, std::uint32_t index);
  StatusCode GetStatistics(Phase2SessionStatistics& out);
  std::uint32_t GetSACount() const;
  StatusCode SetSelector(const C_FiveTupleSelector& selector);
  // Expiry with the delete sent at once.
  StatusCode ExpireNow();
  std::int32_t GetNATTraversalVersion() const;
  // Whether the phase-1 session found a NAT between us and the peer (its NAT-D payloads).
  bool IsNATDetected() const;
  std::uint16_t GetUDPEncapsulationPort() const;
  // The session's own 4-byte SPI (network order) and CPI.
  const std::uint8_t* OwnSPI() const { return m_spi; }
  const std::uint8_t* OwnCPI() const { return m_cpi; }

  // ---- naming interface ----
  StatusCode SetName(const TConstString& name) {
    SyncLock lock(m_lock);
    return m_reason.Assign(name);
  }
  bool HasReasonText(const TConstString& reason) override {
    SyncLock lock(m_lock);
    return m_reason.Equals(reason);
  }
  void Supersede() { m_current = false; }
  bool IsCurrent() const override { return m_current.load(); }
  // The flag the statistics report inverted: cleared, the session is no longer shared.
  StatusCode ClearStatusFlag() {
    Supersede();
    return MSUCCESS;
  }
  bool IsNameRegistered();

  // ---- the exchange's operations ----
  StatusCode OnSASelected() override;
  bool IsTransactionComplete() override { return true; }
  void SetPendingNotify(std::int32_t notifyType) override { m_pendingNotify = notifyType; }
  StatusCode CheckChosenProposal(const C_SAParametersList& chosen) override;
  void RetryPolicy(std::int32_t kind, std::uint32_t& count, std::uint32_t& interval) override;
  std::int32_t NATTraversalVersion() const override;

  // ---- quick mode ----
  StatusCode SendFirstMessage();
  StatusCode OnFirstMessage(const C_ReceivedMessage& received);
  StatusCode OnSecondMessage(const C_ReceivedMessage& received);
  StatusCode OnThirdMessage(const C_ReceivedMessage& received);
  StatusCode OnConnectedNotify(const C_ReceivedMessage& received);
  // The ID payloads of a decrypted message into the empty identity slots, then the manager's check.
  StatusCode ProcessIdentities(const C_ReceivedMessage& plain);

  // ---- commit, expiry and dead-peer detection ----
  StatusCode CommitSA();
  StatusCode ExpireLocked(bool now);

  // ---- the session's data ----
  bool m_initiator;
  std::uint32_t m_uid;
  // The phase-1 session owns this one through its list, which it outlives: a plain pointer, so
  // that the two never hold each other.
  C_Phase1Session* m_rpPhase1;
  TAutoPointer<C_ManagerPhase2Session> m_apManager;
  MessageID m_messageId{};
  std::uint8_t m_spi[4] = {};
  std::uint8_t m_cpi[2] = {};
  std::uint32_t m_cpiSize = 2;
  SADescription m_inbound[kMaximumRecords] = {};
  SADescription m_outbound[kMaximumRecords] = {};
  std::uint32_t m_recordCount = 0;
  TRefPointer<C_Identity> m_rpIDci;
  TRefPointer<C_Identity> m_rpIDcr;
  Phase2SessionStatistics m_statistics;
  std::atomic<std::uint32_t> m_receivedMessages{0};
  C_FiveTupleSelector m_selector;
  std::uint64_t m_deadPeerStart = 0;
  std::uint64_t m_inboundSnapshot = 0;
  std::uint64_t m_outboundSnapshot = 0;
  bool m_halfIdle = false;
  std::int32_t m_pendingNotify = 0;

 private:
  // Decrypts and parses a received message; the next IV is returned for the handler to take
  // once its checks have passed.
  StatusCode Open(const C_ReceivedMessage& received, TAutoPointer<C_ReceivedMessage>& apPlain,
                  DynamicByteArray& nextIV);
  // prf(SKEYID_a, [0 |] M-ID | [Ni_b |] [Nr_b |] rest) into out.
  StatusCode ComputeHash(bool zeroByte, bool withNi, bool withNr, const ByteArray& rest, DynamicByteArray& out);
  // The HASH payload must come first; its body is compared with the hash over the rest.
  StatusCode CheckHash(const C_ReceivedMessage& plain, bool withNi, const char* positionText, const char* valueText);
  StatusCode FillHash(bool withNi);
  // The identities and the SA payload's proposals of a decrypted message; a notify the SA
  // payload's parse asks for is kept for the failure's answer.
  StatusCode ReadIdentitiesAndSA(const C_ReceivedMessage& plain, C_ProposalList& proposals);
  // The reply's header, copied from the message it answers, with HASH as its first payload.
  StatusCode StartReply(const C_ReceivedMessage& plain);
  StatusCode ProcessNonceAndKE(const C_ReceivedMessage& plain);
  StatusCode ChooseOwnSPI(const std::uint8_t proposed[4]);
  StatusCode WriteNonceKEAndIDs(std::uint8_t firstNext);
  void SendNotifyOfFailure();
  bool UsesIdentities() const { return m_rpIDci.Get() != nullptr && m_rpIDcr.Get() != nullptr; }
};

// Retires the oldest established phase-2 sessions of one pair of identities under a peer.
class ExpireOldPhase2SessionsWorkItem : public Runnable {
 public:
  ExpireOldPhase2SessionsWorkItem(C_Peer* peer, C_Identity* idci, C_Identity* idcr);
  StatusCode Run() override;

 private:
  TRefPointer<C_Peer> m_rpPeer;
  TRefPointer<C_Identity> m_rpIDci;
  TRefPointer<C_Identity> m_rpIDcr;
};
StatusCode ExpireOldPhase2Sessions(C_Peer* peer, C_Identity* idci, C_Identity* idcr);

// Sends a phase-2 delete through the phase-1 session on a pool thread.
class C_Phase2DeleteWork : public Runnable {
 public:
  C_Phase2DeleteWork(C_Phase1Session* phase1, std::uint32_t protocols, std::uint32_t espSpi, std::uint32_t ahSpi,
                     std::uint16_t cpi);
  StatusCode Run() override;

 private:
  TRefPointer<C_Phase1Session> m_rpPhase1;
  std::uint32_t m_protocols;
  std::uint32_t m_espSpi;
  std::uint32_t m_ahSpi;
  std::uint16_t m_cpi;
};

// Whether two identities are both absent or equal.
bool SameIdentities(const C_Identity* a, const C_Identity* b);
