// The common part of every ISAKMP exchange (the phase-1 session's, and each phase-2 session's):
// its lock, state, peer, proposal lists and chosen proposal, Diffie-Hellman values, nonces, CBC IV,
// outgoing message with its retransmission and the plaintext of the last decrypted message; the
// choice of a proposal; the phase-1 crypto container with the ciphers and keyed prfs the keys
// live in; the IV chain and the encryption hooks of phase-1, informational and transaction
// messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "mcrypto/ike/thmachashengine.h"
#include "mlib/bytearray.h"
#include "mlib/mstring.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/engine/engine.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/engine/messagecipher.h"
#include "q2ike/engine/retransmitbuffer.h"
#include "q2ike/engine/phase1/sessionstate.h"
#include "q2ike/util/ike/saparameters.h"

class C_Phase1Session;
class C_DiffieHellmanExchange;

// Releases the Diffie-Hellman values of an exchange.
struct C_DiffieHellmanExchangeDeleter {
  void operator()(C_DiffieHellmanExchange* exchange) const;
};

// The phase-1 keys of one session: the negotiated cipher and hash with their sizes, the cipher
// objects keyed with the expanded SKEYID_e (and the revised-mode keys), and the keyed prfs of
// SKEYID, SKEYID_a and SKEYID_d. No raw key bytes are kept.
class C_CryptoContainer {
 public:
  std::uint32_t m_cipherId = 0;    // 1 DES-CBC, 2 3DES-EDE-CBC, 3 AES-CBC
  std::uint32_t m_hashId = 0;      // 3 MD5, 4 SHA-1
  std::uint32_t m_keyLength = 0;   // bytes
  std::uint32_t m_hashLength = 0;  // 16 or 20
  std::uint32_t m_blockLength = 0; // 8 or 16
  TRefPointer<mCrypto::CipherKey> m_rpPhase1Cipher;
  TRefPointer<mCrypto::CipherKey> m_rpOwnRevisedCipher;
  TRefPointer<mCrypto::CipherKey> m_rpPeerRevisedCipher;
  TRefPointer<mCrypto::HMACKeySetup> m_rpSKEYID;
  TRefPointer<mCrypto::HMACKeySetup> m_rpSKEYID_a;
  TRefPointer<mCrypto::HMACKeySetup> m_rpSKEYID_d;
};

// IKE attribute values (RFC 2409) of the phase-1 algorithms.
inline constexpr std::uint32_t IKE_ENCRYPTION_DES = 1;
inline constexpr std::uint32_t IKE_ENCRYPTION_3DES = 5;
inline constexpr std::uint32_t IKE_ENCRYPTION_AES = 7;
inline constexpr std::uint32_t IKE_HASH_MD5 = 1;
inline constexpr std::uint32_t IKE_HASH_SHA1 = 2;

// Fills the container's algorithm fields from the chosen encryption algorithm, hash algorithm
// and key length (bits); -12 (logged) for what the engine or the crypto library cannot do.
StatusCode CryptoContainerSetup(C_CryptoContainer& container, std::uint32_t encryption, std::uint32_t hash,
                                std::uint32_t keyLengthBits);

// The payload type of the NAT-D payloads of a NAT traversal version: 130 for drafts 0 to 3, 15
// for 4 to 8, 20 for RFC 3947, else 0 (the Nortel variants and none carry no NAT-D).
std::uint8_t NATDPayloadType(std::int32_t version);

// While a received message is handled: the first message the exchange sends is kept as its
// answer when the handling accepts it (its digest becomes the last accepted one), so that a
// repeat of it gets that answer again (C_RetransmitBuffer::ResendAnswer).
class C_AnswerScope {
 public:
  C_AnswerScope(C_RetransmitBuffer& outgoing, const std::uint8_t* lastDigest, const C_ReceivedMessage& received)
      : m_outgoing(outgoing), m_lastDigest(lastDigest), m_received(received) {
    m_outgoing.BeginAnswer();
  }
  ~C_AnswerScope() { m_outgoing.EndAnswer(m_received.SameDigest(m_lastDigest)); }
  C_AnswerScope(const C_AnswerScope&) = delete;
  C_AnswerScope& operator=(const C_AnswerScope&) = delete;

 private:
  C_RetransmitBuffer& m_outgoing;
  const std::uint8_t* m_lastDigest;
  const C_ReceivedMessage& m_received;
};

// The part every exchange embeds. Its lock is the whole session's lock.
class C_Exchange : public C_ISAKMPExchange, public C_MessageSink {
 public:
  static constexpr std::uint32_t kNonceCapacity = 256;
  static constexpr std::uint32_t kIVCapacity = 16;

  // The state from the manager session's no-progress time-out and the exchange type.
  C_Exchange(StatusCode& status, C_Peer* peer, C_Phase1Session* owner, std::uint32_t noProgressTimeout,
             const TConstString& reason, std::uint32_t exchangeType);
  ~C_Exchange() override;

  // The exchange's own operations; the owning session implements the last three.
  virtual StatusCode RetransmitTick(std::uint64_t now);
  virtual StatusCode Expire() = 0;
  virtual StatusCode OnSASelected() = 0;
  virtual bool IsTransactionComplete() = 0;
  // Records a notify type to be sent after the current message.
  virtual void SetPendingNotify(std::int32_t notifyType) = 0;
  // The manager's check of the chosen proposal.
  virtual StatusCode CheckChosenProposal(const C_SAParametersList& chosen) = 0;

  // C_ISAKMPExchange: the outgoing message and the state step of the send step.
  C_RetransmitBuffer& Outgoing() override { return m_outgoing; }
  StatusCode Advance(std::int32_t argument) override { return m_state.Advance(argument != 0); }
  StatusCode AcceptFirstPacket(std::int32_t kind) override {
    return m_state.AcceptFirstPacket(static_cast<std::uint32_t>(kind));
  }
  // C_MessageSink: every message leaves through the peer.
  StatusCode Send(const ByteArray& wire, std::int32_t natTraversalVersion) override;

  // The choice of a proposal (the chosen list, then the manager's check, the nonce clamp and
  // OnSASelected). An empty list, or a peer answer that is none of ours: notify 14 and -5.
  StatusCode SelectSA(const C_SAParametersList& list);
  // The first proposal of our own list (AM1, quick-mode initiator), or the peer's answer
  // matched against ours (responder's chosen SA seen by the initiator).
  StatusCode SelectFirstProposal(const C_ProposalList& proposals);
  // The responder: the manager's choice M found among the peer's proposals P.
  StatusCode SelectManagerChoice(const C_SAParametersList& choice, const C_ProposalList& peers);
  // The first chosen record, or null.
  const C_SAParameters* ChosenRecord() const;
  C_SAParameters* ChosenRecord();

  // The body of the outgoing message encrypted with the owner's phase-1 cipher from the current
  // IV, which then holds the last cipher block.
  StatusCode EncryptOutgoing();
  // The received message decrypted with the current IV into the plaintext buffer (header first,
  // padding cut); the next IV is its last cipher block.
  StatusCode DecryptIncoming(const C_ReceivedMessage& received, DynamicByteArray& nextIV);
  StatusCode DecryptIncomingWithIV(const C_ReceivedMessage& received, const ByteArray& iv, DynamicByteArray& nextIV);
  // HASH(phase-1 IV | message ID) cut to the block length: the IV of an informational,
  // transaction or quick-mode exchange.
  StatusCode DeriveMessageIV(const std::uint8_t messageId[4], DynamicByteArray& iv);

  Mutex& Lock() { return m_lock; }
  C_SessionState& State() { return m_state; }
  const C_SessionState& State() const { return m_state; }

  // ---- the exchange's data ----
  Mutex m_lock;
  C_SessionState m_state;
  std::uint8_t m_lastDigest[C_ReceivedMessage::kDigestSize] = {};
  TRefPointer<C_Peer> m_rpPeer;
  C_Phase1Session* m_owner;
  // Our public value, the peer's, g^xy, and which is the initiator's (made by the key exchange).
  std::unique_ptr<C_DiffieHellmanExchange, C_DiffieHellmanExchangeDeleter> m_apDiffieHellman;
  C_ProposalList m_proposals;       // ours, from the manager
  C_SAParametersList m_chosen;      // the chosen records; the first is the chosen record
  C_SAParametersList m_picked;      // the peer's proposal the manager picked (responder)
  C_SAParametersList m_phase2List;  // used by the phase-2 exchange
  DynamicByteArray m_iv;
  TDynamicString m_reason;
  // Cleared by a phase-2 session's expiry, which holds its own lock and not this exchange's.
  std::atomic<bool> m_current{true};
  std::uint8_t m_ni[kNonceCapacity] = {};
  std::uint32_t m_niLength = 0;
  std::uint8_t m_nr[kNonceCapacity] = {};
  std::uint32_t m_nrLength = 0;
  C_RetransmitBuffer m_outgoing;
  DynamicByteArray m_plaintext{true};
};
