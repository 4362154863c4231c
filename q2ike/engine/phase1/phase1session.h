// q2ike/engine/phase1/: phase 1: the session (here), the exchange state machine, the exchange's
// crypto container and Diffie-Hellman values, key derivation, main and aggressive mode, the
// phase-1 payload readers and writers, NAT traversal and vendor IDs, notify, delete and the
// informational exchange.
//
// One ISAKMP security association with one peer, from its first message until it is expired and
// removed: the phase-1 exchange (main or aggressive mode, as initiator or responder), its cookies,
// identities, keys, lifetimes and keep-alives, the transaction exchange of XAUTH and mode config,
// the phase-2 sessions negotiated under it, its delete and notify messages and its statistics.
//
// The receive path (ProcessPacket) routes each datagram by exchange type and state to the state's
// handler, answers a repeated datagram by resending our last message, and runs the completion
// steps once phase 1 is done. The session's lock (the exchange's) is held by every handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "mlib/bytearray.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "mlib/thread.h"
#include "mlib/threadpool.h"
#include "q2ike/engine/engine.h"
#include "q2ike/engine/phase1/exchange.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/engine/messagecipher.h"
#include "q2ike/engine/phase2/modeconfigtransaction.h"
#include "q2ike/engine/phase1/sessionstate.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/statusrecords.h"

class PayloadChain;

class C_Phase2SessionList;
class C_PublicKeyContainer;

// Expires the peer's surplus completed phase-1 sessions of one reason text: while the peer keeps
// its keep count or more of them, the oldest goes once it is older than the minimum age.
class ExpireOldPhase1SessionsWorkItem : public Runnable {
 public:
  ExpireOldPhase1SessionsWorkItem(StatusCode& status, C_Peer* peer, const TConstString& reason);
  StatusCode Run() override;

 private:
  TRefPointer<C_Peer> m_rpPeer;
  TDynamicString m_reason;
};

// Starts a new phase-1 session with the peer (a rekey), on an engine thread.
class StartPhase1WorkItem : public Runnable {
 public:
  StartPhase1WorkItem(C_Peer* peer, std::uint32_t exchangeType);
  StatusCode Run() override;

 private:
  TRefPointer<C_Peer> m_rpPeer;
  std::uint32_t m_exchangeType;
};

// The statistics of a phase-1 session.
struct Phase1SessionStatistics {
  std::uint32_t ReceivedMessages = 0;
  std::uint32_t DuplicateMessages = 0;
  std::uint32_t InformationalMessages = 0;
  std::uint32_t TransactionMessages = 0;
  std::uint32_t NotificationsSent = 0;
  std::uint32_t DeletesSent = 0;
  std::uint64_t SAStartTime = 0;
  std::uint64_t ProtectedBytes = 0;
  std::uint64_t ProtectedMessages = 0;
  std::uint32_t Phase2KeysDerived = 0;
  std::uint8_t CryptoLibraryFlag = 0;
};

// Notify message types the session itself sends.
inline constexpr std::int32_t NOTIFY_INITIAL_CONTACT = 24578;
inline constexpr std::int32_t NOTIFY_CONTIVITY_KEEPALIVE_ACK = 0xA000;

class C_Phase1Session : public C_Phase1SessionBase, public C_Exchange, public C_SessionCipher {
 public:
  static constexpr std::uint32_t kHashCapacity = 20;
  static constexpr std::uint32_t kPreSharedKeyCapacity = 256;

  // Initiator: builds the session, makes CKY-I and sends MM1 (exchange type 2) or AM1 (4) under
  // the lock; a failed or empty first send leaves the session dead (state 0).
  C_Phase1Session(StatusCode& status, C_Peer* peer, TAutoPointer<C_ManagerPhase1Session>& apManager,
                  const TConstString& reason, std::uint32_t exchangeType, C_NegotiationRequest* request);
  // Responder: state 11 with the peer's CKY-I and our CKY-R; nothing is sent.
  C_Phase1Session(StatusCode& status, C_Peer* peer, TAutoPointer<C_ManagerPhase1Session>& apManager,
                  const Cookie& initiatorCookie);
  ~C_Phase1Session() override;

  // ---- what the lists, the peer and the engine call (C_Phase1SessionBase) ----
  std::uint32_t GetUID() const override { return m_uid; }
  Cookie GetInitiatorCookie() const override;
  Cookie GetResponderCookie() const override;
  // CheckResponderCookie under the lock.
  bool AcceptResponderCookie(const Cookie& responder) override;
  bool IsComplete() const override;
  const TConstString& GetReasonText() const override { return m_reason; }
  bool HasReasonText(const TConstString& reason) override;
  bool HasMadeNoProgress(std::uint64_t time) override;
  bool IsEstablished() override;
  bool HasPhase2Sessions() override;
  StatusCode NegotiatePhase2SA(C_NegotiationRequest* request) override;
  // Takes the lock and runs the exchange's expiry.
  StatusCode Expire() override;
  StatusCode ExpirePhase2Sessions() override;
  StatusCode VisitPhase2Sessions(C_EngineVisitor& visitor) override;
  StatusCode FindOldestPhase2Session(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci, C_Identity* idcr,
                                     std::uint32_t& count) override;
  StatusCode DoTimedWork(std::uint64_t now, C_EngineVisitor& visitor) override;
  StatusCode ProcessPacket(const ByteArray& datagram) override;
  StatusCode XAUTHAttributeListEventFromUser(C_AttributeListEvent* event) override;
  std::uint64_t GetSAStartTime() override;

  // ---- main interface ----
  // For the manager: this side's role and the session's peer.
  bool IsInitiator() const { return m_initiator; }
  C_Peer* GetPeer() const { return m_rpPeer.Get(); }
  std::uint32_t GetExchangeType() const { return m_state.GetExchangeType(); }
  // 0 dead, 1 negotiating, 2 done, and the step.
  std::uint32_t GetStatus(std::uint32_t& step) const { return m_state.GetProgress(step); }
  StatusCode GetInfo(SessionInfo& info);
  // The 216-byte engine part of the first chosen record; -5 when none is chosen.
  StatusCode GetSAParameters(SADescription& out);
  StatusCode GetStatistics(Phase1SessionStatistics& out);
  TRefPointer<C_Identity> GetInitiatorIdentity();
  TRefPointer<C_Identity> GetResponderIdentity();
  // The peer's certificate (found as for RSA encryption) in encoding 4; the encoding is reported.
  StatusCode GetPeerCertificate(DynamicByteArray& certificate, std::uint32_t& encoding);
  std::uint32_t GetPhase2SessionCount();
  // The phase-2 list's counters: lookups, created, deleted, rejected by the manager, initiator
  // sessions created.
  void GetPhase2ListCounters(std::uint32_t (&counters)[5]);
  StatusCode LinkPhase2Name(const TConstString& name);
  bool HasLinkedPhase2Name(const TConstString& name);

  // ---- naming interface ----
  StatusCode SetName(const TConstString& name);
  // No new phase-2 request shares this session any more.
  void Supersede();
  bool IsNameRegistered();

  // ---- the session's own operations ----
  bool IsRemovable(std::uint64_t now);
  bool CheckResponderCookie(const std::uint8_t cookie[8]);
  // The peer's public key: from its certificate when it sent one (validated by the manager), else
  // the manager's key for the peer's identity, or for its address identity before its ID payload.
  StatusCode GetPeerPublicKey(TRefPointer<C_PublicKeyContainer>& rpContainer);
  // The IPv4 identity of the peer's address with protocol 17 and the peer's port.
  StatusCode PeerAddressIdentity(TRefPointer<C_Identity>& rpIdentity);
  // Counts bytes protected with the phase-1 keys; with the check, a kilobyte lifetime passed
  // expires the session.
  StatusCode CountProtectedTraffic(std::uint32_t bytes, bool check);
  // A phase-2 session derived keys without its own Diffie-Hellman exchange.
  StatusCode DerivedPhase2Key();
  StatusCode SendPhase1Delete(const std::uint8_t spi[16]);
  StatusCode SendPhase2Delete(std::uint32_t protocols, std::uint32_t espSpi, std::uint32_t ahSpi,
                              std::uint16_t ipcompCpi);
  StatusCode SendPendingNotify(std::int32_t notifyType);
  StatusCode SetContivityKeepAlive(std::uint32_t seconds, std::uint64_t maximum);
  // The Contivity form of a KEY_ID identity: the hash context over the lower-cased value.
  static StatusCode ConvertKEYIDIdentityContivity(DynamicByteArray& result, const C_Identity& identity,
                                                  mCrypto::HashEngine& hash, bool appendZeros);
  static StatusCode BuildContivityKeyID(TRefPointer<C_Identity>& result, const C_Identity& identity, bool appendZeros);
  // Whether no phase-1 session with this peer has completed yet.
  bool IsInitialContact();
  // Peer hashes are compared in constant time.
  static bool HashesEqual(const ByteArray& a, const ByteArray& b);

  // ---- the exchange's operations ----
  StatusCode ExpireLocked();
  StatusCode OnSASelected() override;
  bool IsTransactionComplete() override;
  void SetPendingNotify(std::int32_t notifyType) override { m_pendingNotify = notifyType; }
  StatusCode CheckChosenProposal(const C_SAParametersList& chosen) override;
  void RetryPolicy(std::int32_t kind, std::uint32_t& count, std::uint32_t& interval) override;
  // The version that picks the socket: none before a main-mode initiator's MM5 (RFC 3947: MM3
  // and MM4 stay on port 500), the agreed one after it and in aggressive mode.
  std::int32_t NATTraversalVersion() const override;

  // ---- C_SessionCipher: the phase-1 cipher of the crypto container ----
  std::uint32_t BlockSize() const override { return m_crypto.m_blockLength; }
  StatusCode CreateEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv,
                             OutputStream& target) override;
  StatusCode CreateDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv,
                             OutputStream& target) override;
  StatusCode CreatePayloadEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) override;
  StatusCode CreatePayloadDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) override;
  StatusCode SetPayloadIV(const ByteArray& iv) override;
  StatusCode SetPeerPayloadIV(const ByteArray& iv) override;
  StatusCode ChargeBytes(std::uint32_t bytes, bool charge) override;

  // ---- keys ----
  // g^xy, SKEYID by the method's class and the keys derived from it, into the crypto container;
  // the initial phase-1 IV into the exchange.
  StatusCode DerivePhase1Keys(std::uint32_t method);
  // Revised RSA encryption: our payload cipher (own, from our nonce) or the peer's.
  StatusCode DeriveRevisedKey(bool own);

  C_CookiePair Cookies() const;
  // An informational message with the payloads written after its start, finished and sent.
  StatusCode SendInformational();

  // ---- the receive path ----
  StatusCode DispatchMessage(const ByteArray& datagram);
  StatusCode DispatchByExchangeType(C_ReceivedMessage& message, std::uint8_t exchangeType);
  StatusCode CompletePhase1();
  StatusCode SendInitialPacket();

  // ---- main mode ----
  // Each handler parses its message and shows it to the manager first.
  StatusCode ProcessMainFirstPacket(C_ReceivedMessage& message);
  StatusCode MainResponderPreSharedKey(C_ReceivedMessage& message);
  StatusCode MainResponderFinishPreSharedKey(C_ReceivedMessage& message);
  StatusCode MainInitiatorProcessSecondMessage(C_ReceivedMessage& message);
  StatusCode MainInitiatorSendThirdPreSharedKey();
  StatusCode MainInitiatorPreSharedKey(C_ReceivedMessage& message);
  StatusCode MainInitiatorFinishPreSharedKey(C_ReceivedMessage& message);
  // The certificate classes: RSA signature, RSA encryption and revised RSA encryption.
  StatusCode MainResponderSignature(C_ReceivedMessage& message);
  StatusCode MainResponderRSA(C_ReceivedMessage& message);
  StatusCode MainResponderRevisedRSA(C_ReceivedMessage& message);
  StatusCode MainResponderFinishSignature(C_ReceivedMessage& message);
  StatusCode MainResponderFinishRSA(C_ReceivedMessage& message);
  StatusCode MainResponderFinishRevisedRSA(C_ReceivedMessage& message);
  StatusCode MainInitiatorSendThirdSignature(C_ReceivedMessage& message);
  StatusCode MainInitiatorSendThirdRSA(C_ReceivedMessage& message);
  StatusCode MainInitiatorSendThirdRevisedRSA(C_ReceivedMessage& message);
  StatusCode MainInitiatorSignature(C_ReceivedMessage& message);
  StatusCode MainInitiatorRSA(C_ReceivedMessage& message);
  StatusCode MainInitiatorRevisedRSA(C_ReceivedMessage& message);
  StatusCode MainInitiatorFinishSignature(C_ReceivedMessage& message);
  StatusCode MainInitiatorFinishRSA(C_ReceivedMessage& message);
  StatusCode MainInitiatorFinishRevisedRSA(C_ReceivedMessage& message);
  // MM6 of both RSA-encryption classes: HASH_I checked, HASH_R sent.
  StatusCode MainResponderFinishEncryption(C_ReceivedMessage& message);
  // MM6 at the initiator of both RSA-encryption classes: HASH_R checked.
  StatusCode MainInitiatorFinishEncryption(C_ReceivedMessage& message);

  // ---- aggressive mode ----
  StatusCode ProcessAggressiveFirstPacket(C_ReceivedMessage& message);
  StatusCode AggressiveResponderPreSharedKey(C_ReceivedMessage& message);
  StatusCode AggressiveInitiatorPreSharedKey(C_ReceivedMessage& message);
  StatusCode AggressiveResponderFinishPreSharedKey(C_ReceivedMessage& message);
  StatusCode AggressiveResponderSignature(C_ReceivedMessage& message);
  StatusCode AggressiveResponderRSA(C_ReceivedMessage& message);
  StatusCode AggressiveResponderRevisedRSA(C_ReceivedMessage& message);
  StatusCode AggressiveInitiatorSignature(C_ReceivedMessage& message);
  StatusCode AggressiveInitiatorRSA(C_ReceivedMessage& message);
  StatusCode AggressiveInitiatorRevisedRSA(C_ReceivedMessage& message);
  StatusCode AggressiveResponderFinishSignature(C_ReceivedMessage& message);
  StatusCode AggressiveResponderFinishRSA(C_ReceivedMessage& message);
  StatusCode AggressiveResponderFinishRevisedRSA(C_ReceivedMessage& message);
  // AM3 at the responder: decrypted when it came encrypted, then HASH_I (or CERT and SIG_I).
  StatusCode AggressiveResponderFinish(C_ReceivedMessage& message, bool signature);
  // AM1 of the certificate classes: SA, [VID XAUTH], the class's payloads, [VID NAT-T ...].
  StatusCode SendAggressiveFirst(const std::function<void(PayloadChain&)>& addClassPayloads);
  StatusCode SendAggressiveFirstSignature();
  StatusCode SendAggressiveFirstRSA();
  StatusCode SendAggressiveFirstRevisedRSA();
  StatusCode SendAggressiveThirdMessage();
  // Parse and the manager's hook, for every received message.
  StatusCode ParseAndShow(C_ReceivedMessage& message);
  // An encrypted message decrypted with the phase-1 IV; the plaintext parsed and shown to the
  // manager. The next IV is returned, to become the phase-1 IV once the message is accepted.
  StatusCode DecryptAndParse(C_ReceivedMessage& message, TAutoPointer<C_ReceivedMessage>& apPlain,
                             DynamicByteArray& nextIV);

  // ---- payload processing, writers, NAT traversal and informational ----
  // Readers: each takes the received message; a missing payload is -5.
  StatusCode ProcessPeerSAPayload(const C_ReceivedMessage& message);
  StatusCode ChoosePeerProposal(const C_ReceivedMessage& message);
  StatusCode ProcessChosenSAPayload(const C_ReceivedMessage& message);
  StatusCode ProcessIDPayload(const C_ReceivedMessage& message);
  StatusCode ProcessKEPayload(const C_ReceivedMessage& message);
  StatusCode ProcessNoncePayload(const C_ReceivedMessage& message);
  // The HASH body (at least hash-size bytes; the Contivity 12-byte form leaves notify 0xA000).
  StatusCode ReadHashPayload(const C_ReceivedMessage& message, ConstByteArray& hash);
  // HASH_R at the initiator, HASH_I at the responder, over the peer's ID body.
  StatusCode VerifyHash(const C_ReceivedMessage& message);
  StatusCode ProcessCertPayload(const C_ReceivedMessage& message);
  StatusCode ProcessCertHashPayload(const C_ReceivedMessage& message);
  StatusCode ProcessCertRequestPayload(const C_ReceivedMessage& message, bool& requested);
  // SIG_R at the initiator, SIG_I at the responder, with the peer's public key.
  StatusCode VerifySignature(const C_ReceivedMessage& message);
  // RSA encryption: decrypted with our private key. Revised: with the peer's payload cipher.
  StatusCode ProcessRSAEncryptedNonce(const C_ReceivedMessage& message);
  StatusCode ProcessRSAEncryptedID(const C_ReceivedMessage& message);
  StatusCode ProcessEncryptedKE(const C_ReceivedMessage& message);
  StatusCode ProcessEncryptedID(const C_ReceivedMessage& message);
  StatusCode ProcessEncryptedCertPayload(const C_ReceivedMessage& message);
  // Our key container: the one of the certificate hash the peer sent, else our credential's.
  StatusCode GetOwnKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer);
  // The identity of an ID payload (with its generic header) or a bare ID body: validated by the
  // manager, logged and kept with the body.
  StatusCode AcceptPeerIdentity(const ByteArray& view, bool hasGenericHeader);

  // HASH_I and HASH_R (stored in m_hashI / m_hashR, hash-size bytes).
  StatusCode ComputeHashI(const ByteArray& idiiBody);
  StatusCode ComputeHashR(const ByteArray& idirBody);
  StatusCode ComputeHashIForIdentity(const C_Identity& identity);
  StatusCode ComputeHashRForIdentity(const C_Identity& identity);
  ConstByteArray HashI() const { return ConstByteArray(m_hashI, m_crypto.m_hashLength); }
  ConstByteArray HashR() const { return ConstByteArray(m_hashR, m_crypto.m_hashLength); }

  // Writers: each appends one payload to the outgoing message with the given next payload.
  StatusCode WriteNoncePayload(std::uint8_t nextPayload);
  StatusCode WriteKEPayload(std::uint8_t nextPayload);
  StatusCode WriteOurSAPayload(std::uint8_t nextPayload);
  StatusCode WriteChosenSAPayload(std::uint8_t nextPayload);
  StatusCode WriteIDPayload(std::uint8_t nextPayload);
  StatusCode WriteHashPayload(std::uint8_t nextPayload);
  StatusCode WriteCertPayload(std::uint8_t nextPayload);
  StatusCode WriteCertRequestPayload(std::uint8_t nextPayload);
  // The certificate classes.
  StatusCode WriteSignaturePayload(std::uint8_t nextPayload);
  StatusCode WriteCertHashPayload(std::uint8_t nextPayload);
  StatusCode WriteRSAEncryptedNonce(std::uint8_t nextPayload);
  StatusCode WriteRSAEncryptedID(std::uint8_t nextPayload);
  StatusCode WriteEncryptedKE(std::uint8_t nextPayload);
  StatusCode WriteEncryptedID(std::uint8_t nextPayload);
  StatusCode WriteEncryptedCertPayload(std::uint8_t nextPayload);

  // Vendor IDs and NAT traversal.
  StatusCode WriteXAUTHVendorID(std::uint8_t nextPayload);
  StatusCode WriteContivityVendorID(std::uint8_t nextPayload);
  StatusCode WriteNATTraversalVendorIDs(std::uint32_t vendorIDMap, std::uint8_t nextPayload);
  StatusCode AgreeNATTraversal(const C_ReceivedMessage& message);
  StatusCode ComputeNATDHashes();
  StatusCode WriteNATDPayloads(std::int32_t version, std::uint8_t nextPayload);
  StatusCode ProcessNATDPayloads(const C_ReceivedMessage& message, std::int32_t version);

  // Notify, delete and informational messages.
  StatusCode WriteISAKMPNotify(std::uint16_t notifyType, std::uint8_t nextPayload);
  // Header (and, with keys, the HASH(1) placeholder) of a new informational message.
  StatusCode StartInformationalMessage(std::uint8_t nextPayload);
  // With keys: HASH(1), then encryption with the IV of the message ID.
  StatusCode FinishInformationalMessage(bool charge);
  StatusCode ProcessInformational(const C_ReceivedMessage& message);
  StatusCode ProcessDelete(std::uint8_t protocol, const ByteArray& spi, bool encrypted);
  StatusCode ProcessInvalidSPI(const ByteArray& spi, const ByteArray& data, bool encrypted);
  // ---- end of payload operations ----

  // ---- the session's data ----
  bool m_initiator;
  std::uint32_t m_uid;
  TAutoPointer<C_ManagerPhase1Session> m_apManager;
  Phase1SessionStatistics m_statistics;
  std::uint8_t m_cookieI[8] = {};
  std::uint8_t m_cookieR[8] = {};
  bool m_cookieRKnown = false;
  DynamicByteArray m_saiBody;  // SAi_b: the SA payload body of the first message
  C_ProposalList m_peerProposals;
  // The peer's first transform (aggressive responder).
  std::uint32_t m_peerMethod = 0;
  std::uint32_t m_peerEncryption = 0;
  std::uint32_t m_peerHash = 0;
  std::uint32_t m_peerKeyLength = 0;
  TRefPointer<C_Identity> m_rpOwnIdentity;
  TRefPointer<C_Identity> m_rpPeerIdentity;
  DynamicByteArray m_peerIDBody;  // the body of the peer's ID payload as received
  DynamicByteArray m_peerCertificate;
  std::uint32_t m_peerCertificateEncoding = 0;
  std::uint32_t m_sendCertificateEncoding = 4;
  bool m_certRequestReceived = false;
  C_CryptoContainer m_crypto;
  std::uint8_t m_cryptoLibraryFlag = 0;
  std::uint8_t m_hashI[kHashCapacity] = {};
  std::uint8_t m_hashR[kHashCapacity] = {};
  std::uint8_t m_certHash[kHashCapacity] = {};
  std::uint32_t m_certHashLength = 0;
  bool m_certHashReceived = false;
  TRefPointer<ModeConfigTransaction> m_rpTransaction;
  std::unique_ptr<C_Phase2SessionList> m_apPhase2Sessions;
  std::uint64_t m_saStartTime = 0;
  std::uint64_t m_lastActivity = 0;
  std::uint64_t m_contivityLastKeepAlive = 0;
  std::uint64_t m_contivityInterval = 0;
  std::uint64_t m_contivityMaximum = 0;
  std::uint64_t m_contivityUnanswered = 0;
  std::uint64_t m_protectedBytes = 0;
  std::uint64_t m_protectedMessages = 0;
  bool m_keysDerived = false;
  std::uint32_t m_phase2KeysDerived = 0;
  std::uint8_t m_ownPayloadIV[16] = {};
  std::uint8_t m_peerPayloadIV[16] = {};
  std::int32_t m_pendingNotify = 0;
  std::atomic<std::uint32_t> m_deletesSent{0};
  std::int32_t m_natTraversalVersion = NAT_TRAVERSAL_NONE;
  bool m_natDetected = false;
  bool m_natKeepAlive = false;
  std::uint64_t m_natLastKeepAlive = 0;
  std::uint32_t m_natKeepAliveInterval = 20000;
  std::uint8_t m_ownNATDHash[kHashCapacity] = {};
  std::uint8_t m_peerNATDHash[kHashCapacity] = {};
  bool m_natdComputed = false;
  // Main-mode initiator: MM5 has left, so the session is on the NAT-T port from now on.
  bool m_natTraversalFloated = false;
  // Set while the expiry sends its delete message.
  bool m_expiring = false;

 private:
  void Construct(StatusCode& status, C_Peer* peer);
  StatusCode StartRekey();
};

// Makes the negotiating sessions; phase-2 sessions are refused until quick mode exists.
class C_Phase1SessionFactory : public C_SessionFactory {
 public:
  StatusCode CreateResponderPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer* peer,
                                   TAutoPointer<C_ManagerPhase1Session>& apManager,
                                   const Cookie& initiator) override;
  StatusCode CreateInitiatorPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer* peer,
                                   TAutoPointer<C_ManagerPhase1Session>& apManager, const TConstString& reason,
                                   std::uint32_t mode, C_NegotiationRequest* request) override;
  StatusCode CreateResponderPhase2(TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase* phase1,
                                   TAutoPointer<C_ManagerPhase2Session>& apManager,
                                   const MessageID& messageId) override;
  StatusCode CreateInitiatorPhase2(TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase* phase1,
                                   TAutoPointer<C_ManagerPhase2Session>& apManager,
                                   C_NegotiationRequest* request) override;
};
