/*
 * Carries the steps common to phase-1 and phase-2 exchanges: choosing a proposal, sizing cipher
 * and hash, deriving IVs, decrypting into one buffer and expiring when retransmissions run out.
 * Each way of choosing a proposal ends in SelectSA, which fills m_chosen, has it checked, clamps
 * the nonce size and calls OnSASelected. Encryption, decryption and IV derivation work with the
 * owning phase-1 session, so CryptoContainerSetup must have filled that session's container first.
 * Failures come back as negative status values, and a proposal that cannot be matched also records
 * a notify for the peer.
 */
#include "q2ike/engine/phase1/exchange.h"

#include <cstring>
#include <new>
#include <vector>

#include "mlib/log.h"
#include "mlib/bytearraystream.h"
#include "mlib/stream.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"

// Defined here because the header only forward-declares C_DiffieHellmanExchange. Deleting through
// an incomplete type is undefined, and the destructor that wipes the shared value could be missed.
void C_DiffieHellmanExchangeDeleter::operator()(C_DiffieHellmanExchange* exchange) const { delete exchange; }

// Works out the five values in locals and stores them only after the last check has passed, so a
// failed call leaves the container as it was. The key length counts only for AES: 256 bits with
// SHA-1 gives a 32-byte key, a 16-byte block and a 20-byte hash.
StatusCode CryptoContainerSetup(C_CryptoContainer& container, std::uint32_t encryption, std::uint32_t hash,
                                std::uint32_t keyLengthBits) {
  std::uint32_t cipherId = 0;
  std::uint32_t keyLength = 0;
  std::uint32_t blockLength = 0;
  switch (encryption) {
    case IKE_ENCRYPTION_DES:
      cipherId = mCrypto::kCipherDES;
      keyLength = 8;
      blockLength = 8;
      break;
    case IKE_ENCRYPTION_3DES:
      cipherId = mCrypto::kCipher3DES;
      keyLength = 24;
      blockLength = 8;
      break;
    case IKE_ENCRYPTION_AES:
      // AES takes only these three key sizes, so an unset or other length is refused, not rounded.
      // The log line shows bytes: 100 bits appears as 12.
      if (keyLengthBits != 128 && keyLengthBits != 192 && keyLengthBits != 256) {
        LogError(GetGlobalLog(), 0, "CryptoContainerSetup does not support AES with Key size %d",
                 static_cast<int>(keyLengthBits / 8));
        return MERR_INVALID_ARGUMENT;
      }
      cipherId = mCrypto::kCipherAES;
      keyLength = keyLengthBits / 8;
      blockLength = 16;
      break;
    default:
      LogError(GetGlobalLog(), 0, "CryptoContainerSetup does not support that encryption algorithm %d",
               static_cast<int>(encryption));
      return MERR_INVALID_ARGUMENT;
  }
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  if (!lib->IsEncryptionAlgorithmSupported(cipherId)) {
    LogError(GetGlobalLog(), 0, "Encr algorithm %d is not supported.", static_cast<int>(cipherId));
    return MERR_INVALID_ARGUMENT;
  }
  std::uint32_t hashId = 0;
  std::uint32_t hashLength = 0;
  switch (hash) {
    case IKE_HASH_MD5:
      hashId = mCrypto::kHashMD5;
      hashLength = 16;
      break;
    case IKE_HASH_SHA1:
      hashId = mCrypto::kHashSHA1;
      hashLength = 20;
      break;
    default:
      LogError(GetGlobalLog(), 0, "CryptoContainerSetup does not support that hash algorithm %d",
               static_cast<int>(hash));
      return MERR_INVALID_ARGUMENT;
  }
  if (!lib->IsHashAlgorithmSupported(hashId)) {
    LogError(GetGlobalLog(), 0, "Auth algorithm %d is not supported.", static_cast<int>(hashId));
    return MERR_INVALID_ARGUMENT;
  }
  container.m_cipherId = cipherId;
  container.m_keyLength = keyLength;
  container.m_blockLength = blockLength;
  container.m_hashId = hashId;
  container.m_hashLength = hashLength;
  return MSUCCESS;
}

std::uint8_t NATDPayloadType(std::int32_t version) {
  switch (version) {
    case 0:
    case 1:
    case 2:
    case 3:
      return 130;
    case 4:
    case 5:
    case 6:  // draft 06 kept the private type of 04 and 05, as 07 and 08 do
    case 7:
    case 8:
      return 15;
    case 11:
      return 20;
    // Versions 9 and 10 and negative values end here too; 0 means that there is no NAT-D payload
    // type to send or expect.
    default:
      return 0;
  }
}

// A nonzero exchange type makes us the initiator in the Diffie-Hellman values, which decides whose
// public value is g^xi. In the body a step's status is stored only while no earlier failure
// stands. The caller must check the status, as m_apDiffieHellman may be null after a failure.
C_Exchange::C_Exchange(StatusCode& status, C_Peer* peer, C_Phase1Session* owner, std::uint32_t noProgressTimeout,
                       const TConstString& reason, std::uint32_t exchangeType)
    : m_lock(status),
      m_state(status, noProgressTimeout, exchangeType),
      m_rpPeer(peer),
      m_owner(owner),
      m_outgoing(this, &EngineNow) {
  m_apDiffieHellman.reset(new (std::nothrow) C_DiffieHellmanExchange(exchangeType != 0));
  if (!m_apDiffieHellman && status >= 0) {
    LogAllocationFailure("m_apDiffieHellman", __FILE__, __LINE__);
    status = MERR_NO_MEMORY;
  }
  // Room for the longest block in use, the 16 bytes of AES.
  if (status >= 0) status = m_iv.EnsureCapacity(kIVCapacity, false);
  if (status >= 0) status = m_reason.Assign(reason);
  if (status >= 0) status = m_plaintext.EnsureCapacity(1472, false);
}

C_Exchange::~C_Exchange() {
  std::memset(m_ni, 0, sizeof(m_ni));
  std::memset(m_nr, 0, sizeof(m_nr));
}

StatusCode C_Exchange::Send(const ByteArray& wire, std::int32_t natTraversalVersion) {
  if (m_rpPeer.Get() == nullptr) return MERR_WRONG_STATE;
  return m_rpPeer->Send(wire, natTraversalVersion);
}

const C_SAParameters* C_Exchange::ChosenRecord() const {
  return m_chosen.IsEmpty() ? nullptr : &*m_chosen.Begin();
}

// The pointer leads into m_chosen, so it must not be kept across another selection, which refills
// the list.
C_SAParameters* C_Exchange::ChosenRecord() { return m_chosen.IsEmpty() ? nullptr : &*m_chosen.Begin(); }

namespace {

// A stable insertion sort by SA type of a copy of the list.
StatusCode SortedCopy(const C_SAParametersList& source, C_SAParametersList& out) {
  // Emptied before the source is read, so out must not be the source list itself.
  out.RemoveAll();
  // Only pointers are ordered; the records are copied once, in the append loop, so the source must
  // not change before that.
  std::vector<const C_SAParameters*> records;
  for (auto it = source.Begin(); it; ++it) records.push_back(&*it);
  std::vector<const C_SAParameters*> sorted;
  for (const C_SAParameters* record : records) {
    // Walks past the records of a lower SA type: types 3, 1, 2 come out as 1, 2, 3.
    auto at = sorted.begin();
    while (at != sorted.end() && SAType(**at) < SAType(*record)) ++at;
    sorted.insert(at, record);
  }
  for (const C_SAParameters* record : sorted) {
    StatusCode status = MSUCCESS;
    out.Append(status, *record);
    // Earlier records stay in out after a failure, so the caller must not use the list then.
    if (status < 0) return status;
  }
  return MSUCCESS;
}

}  // namespace

StatusCode C_Exchange::SelectSA(const C_SAParametersList& list) {
  if (list.IsEmpty()) {
    LogError(GetGlobalLog(), 0, "SelectSA() has no transforms");
    SetPendingNotify(NOTIFY_NO_PROPOSAL_CHOSEN);
    return MERR_NOT_FOUND;
  }
  const std::uint32_t state = m_state.GetState();
  StatusCode status = MSUCCESS;
  // An initiator past its start state is looking at the peer's answer, which has to match one of
  // our own proposals. At the start, or as responder, the list is taken as it stands.
  if (m_state.IsInitiator() && state != STATE_AM_I_START && state != STATE_QM_I_START) {
    const C_SAParametersList* ours = FindMatchingProposal(m_proposals, list);
    if (ours == nullptr) {
      LogError(GetGlobalLog(), 0, "Invalid proposal chosen from peer");
      SetPendingNotify(NOTIFY_NO_PROPOSAL_CHOSEN);
      return MERR_NOT_FOUND;
    }
    C_SAParametersList peers;
    // Our own records are kept and only the SPIs come from the peer, so other values in the answer
    // cannot slip into the chosen proposal.
    status = SortedCopy(*ours, m_chosen);
    if (status >= 0) status = SortedCopy(list, peers);
    if (status < 0) return status;
    auto peer = peers.Begin();
    // Both lists are ordered by SA type, so walking them in step pairs, for example, our ESP
    // record with the peer's ESP record.
    for (auto it = m_chosen.Begin(); it && peer; ++it, ++peer) it->Description.index.spi = peer->Description.index.spi;
  } else {
    status = m_chosen.Assign(list);
    if (status < 0) return status;
  }
  status = CheckChosenProposal(m_chosen);
  if (status < 0) return status;
  C_SAParameters* chosen = ChosenRecord();
  // Keeps the size within 8 to 256 bytes: 4 becomes 8 and 300 becomes 256, the capacity of m_ni
  // and m_nr. The manager's check has already run and saw the size before the clamp.
  const std::uint32_t nonce = static_cast<std::uint32_t>(chosen->NonceSize);
  if (nonce < 8) chosen->NonceSize = 8;
  if (nonce > kNonceCapacity) chosen->NonceSize = kNonceCapacity;
  return OnSASelected();
}

StatusCode C_Exchange::SelectFirstProposal(const C_ProposalList& proposals) {
  if (proposals.IsEmpty()) {
    LogError(GetGlobalLog(), 0, "No proposal on proposal list - No Proposal choosen");
    SetPendingNotify(NOTIFY_NO_PROPOSAL_CHOSEN);
    return MERR_NOT_FOUND;
  }
  return SelectSA(*proposals.Begin());
}

// Looks for the manager's choice among the peer's proposals, then answers with the manager's
// records carrying the peer's numbering and SPIs. The matched proposal stays in m_picked.
StatusCode C_Exchange::SelectManagerChoice(const C_SAParametersList& choice, const C_ProposalList& peers) {
  const C_SAParametersList* found = FindMatchingProposal(peers, choice);
  if (found == nullptr) {
    LogError(GetGlobalLog(), 0, "Manager did not select correct proposal");
    SetPendingNotify(NOTIFY_NO_PROPOSAL_CHOSEN);
    return MERR_NOT_FOUND;
  }
  StatusCode status = SortedCopy(*found, m_picked);
  if (status < 0) return status;
  // The loop below stops at the end of the shorter list, so without this check surplus records
  // would go out without the peer's SPI and numbers.
  if (choice.Count() != m_picked.Count()) {
    LogError(GetGlobalLog(), 0, "Manager did not select correct proposal");
    SetPendingNotify(NOTIFY_NO_PROPOSAL_CHOSEN);
    return MERR_NOT_FOUND;
  }
  C_SAParametersList copy;
  status = SortedCopy(choice, copy);
  if (status < 0) return status;
  auto picked = m_picked.Begin();
  for (auto it = copy.Begin(); it && picked; ++it, ++picked) {
    // The answer must carry the proposal and transform numbers of the offer, or the initiator
    // could not tell which one was accepted.
    it->Description.index.spi = picked->Description.index.spi;
    it->ProposalNumber = picked->ProposalNumber;
    it->TransformNumber = picked->TransformNumber;
    it->SPISize = picked->SPISize;
  }
  return SelectSA(copy);
}

StatusCode C_Exchange::EncryptOutgoing() {
  if (m_owner == nullptr) return MERR_WRONG_STATE;
  return EncryptMessage(*m_owner, m_outgoing.Message(), m_iv, true);
}

// Reads m_iv but does not advance it; the caller gets the next IV separately and decides when to
// store it.
StatusCode C_Exchange::DecryptIncoming(const C_ReceivedMessage& received, DynamicByteArray& nextIV) {
  return DecryptIncomingWithIV(received, m_iv, nextIV);
}

// Each call overwrites m_plaintext, so views into an earlier message's plaintext must no longer be
// in use.
StatusCode C_Exchange::DecryptIncomingWithIV(const C_ReceivedMessage& received, const ByteArray& iv,
                                             DynamicByteArray& nextIV) {
  if (m_owner == nullptr) return MERR_WRONG_STATE;
  const ByteArray& bytes = received.Bytes();
  if (bytes.Size() < kISAKMPHeaderSize) return MERR_MALFORMED;
  StatusCode status = m_plaintext.SetSize(0, false);
  if (status < 0) return status;
  // The header travels unencrypted and is copied in front, so the buffer reads as a whole ISAKMP
  // message and the unpadded size below counts the header too.
  status = m_plaintext.Append(ConstByteArray(bytes.Data(), kISAKMPHeaderSize));
  if (status < 0) return status;
  ExpandingByteArrayOutputStream out(m_plaintext);
  status = DecryptMessage(*m_owner, out, bytes, iv, nextIV);
  if (status < 0) return status;
  std::uint32_t size = 0;
  status = DetermineUnpaddedSize(m_plaintext, size);
  if (status < 0) return status;
  return m_plaintext.SetSize(size, true);
}

StatusCode C_Exchange::DeriveMessageIV(const std::uint8_t messageId[4], DynamicByteArray& iv) {
  if (m_owner == nullptr) return MERR_WRONG_STATE;
  const C_CryptoContainer& crypto = m_owner->m_crypto;
  const std::uint32_t block = crypto.m_blockLength;
  const DynamicByteArray& phase1IV = m_owner->m_iv;
  // A block length of 0 means that the container has not been set up; a shorter phase-1 IV would
  // be read past its end by the hash below.
  if (block == 0 || phase1IV.Size() < block) return MERR_WRONG_STATE;
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  TAutoPointer<mCrypto::HashEngine> apHash;
  StatusCode status = lib->CreateHash(apHash, static_cast<int>(crypto.m_hashId));
  if (status < 0) return status;
  // IV = HASH(phase-1 IV | M-ID), cut to the block length.
  status = apHash->Write(ConstByteArray(phase1IV.Data(), block));
  if (status >= 0) status = apHash->Write(ConstByteArray(messageId, 4));
  if (status >= 0) status = apHash->Complete();
  if (status < 0) return status;
  // The digest is long enough in each case, as MD5 gives 16 bytes and SHA-1 20 while a block is 8
  // or 16. AES with SHA-1 uses the first 16 of 20 bytes.
  return iv.Assign(ConstByteArray(apHash->GetDigest().Data(), block), true);
}

StatusCode C_Exchange::RetransmitTick(std::uint64_t now) {
  if (!m_outgoing.Waiting()) return MSUCCESS;
  bool waiting = true;
  StatusCode status = m_outgoing.CheckRetransmit(now, waiting);
  if (status < 0) return status;
  const std::uint32_t state = m_state.GetState();
  // Waiting was true on entry, so false now means that the retries are used up. An exchange
  // already done or dead is not expired again.
  if (!waiting && state != STATE_DEAD && state != STATE_DONE) {
    LogInfo(GetGlobalLog(), 0, "Session Expired Because Number of Retries exceeded");
    return Expire();
  }
  return MSUCCESS;
}
