// The phase-1 session's payload readers: what each reads from a received message, the checks it
// makes and what it keeps in the session; HASH_I and HASH_R.
#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/engine/phase1/phase1payloads.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/sapayload.h"

namespace {

// The identity's log text ("PeerID = %s"), or "?" when it has none.
void LogPeerIdentity(const C_Identity& identity) {
  char buffer[256];
  TString text(buffer, sizeof buffer, 0);
  if (identity.ToString(text) < 0) {
    // Removes anything ToString may have written before it failed, so the log shows only the
    // question mark.
    text.Clear();
    text.Append("?", 1);
  }
  LogInfo(GetGlobalLog(), 0, "PeerID = %s", text.CStr());
}

// The SA payload parsed into the list; the parser's notify type becomes the pending one on failure.
StatusCode ParsePeerSA(C_Phase1Session& session, const ByteArray& payload, C_ProposalList& proposals) {
  std::int32_t notify = 0;
  // The member list may still hold proposals from an earlier message, which must not mix with the
  // new ones.
  proposals.RemoveAll();
  StatusCode status = ParseSAPayload(payload, proposals, notify);
  // A zero notify means the parser named no reason, so a notify that is already pending stays in
  // place.
  if (status < 0 && notify != 0) session.SetPendingNotify(notify);
  return status;
}

}  // namespace

// Keeps the peer's SA in two forms: the raw body, which both phase 1 hashes cover, and the parsed
// proposals, which ChoosePeerProposal picks from later. The method, cipher, hash and key length
// noted here come from the first transform alone and are what the peer put first, not what has
// been agreed.
StatusCode C_Phase1Session::ProcessPeerSAPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_SA, payload);
  if (status < 0) return status;
  // Copied as received, because the hash must run over the peer's exact bytes rather than a
  // re-encoding of the parsed list.
  status = m_saiBody.Assign(PayloadBody(payload), true);
  if (status < 0) return status;
  status = ParsePeerSA(*this, payload, m_peerProposals);
  if (status < 0) return status;
  if (m_peerProposals.IsEmpty()) {
    LogInfo(GetGlobalLog(), 0, "Peer's suggested proposal list is empty");
    SetPendingNotify(NOTIFY_NO_PROPOSAL_CHOSEN);
    return MERR_NOT_FOUND;
  }
  const C_SAParametersList& first = m_peerProposals.Head()->m_value;
  // A proposal without transforms has no head to read, so it must be refused before the
  // dereference below.
  if (first.IsEmpty()) {
    LogInfo(GetGlobalLog(), 0, "Peer's suggested proposal is invalid");
    SetPendingNotify(NOTIFY_NO_PROPOSAL_CHOSEN);
    return MERR_NOT_FOUND;
  }
  const C_SAParameters& transform = first.Head()->m_value;
  m_peerMethod = ISAKMPAuthenticationMethod(transform);
  m_peerEncryption = ISAKMPEncryptionAlgorithm(transform);
  m_peerHash = ISAKMPHashAlgorithm(transform);
  m_peerKeyLength = ISAKMPKeyLength(transform);
  return MSUCCESS;
}

// Uses the proposals ProcessPeerSAPayload has already parsed, and reads the message only when that
// list is empty. The manager makes the choice and SelectManagerChoice applies it to the session.
StatusCode C_Phase1Session::ChoosePeerProposal(const C_ReceivedMessage& message) {
  StatusCode status = MSUCCESS;
  if (m_peerProposals.IsEmpty()) {
    ConstByteArray payload;
    status = message.FindPayload(NEXT_PAYLOAD_SA, payload);
    if (status < 0) return status;
    status = m_saiBody.Assign(PayloadBody(payload), true);
    if (status < 0) return status;
    std::int32_t notify = 0;
    status = ParseSAPayload(payload, m_peerProposals, notify);
    // Unlike ParsePeerSA, this also resets the pending notify to 0 when parsing succeeds.
    SetPendingNotify(status < 0 ? notify : 0);
    if (status < 0) return status;
  }
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  C_SAParametersList chosen;
  std::int32_t notify = 0;
  status = m_apManager->ChooseProposal(m_peerProposals, chosen, notify);
  if (status < 0) {
    SetPendingNotify(notify);
    return status;
  }
  status = SelectManagerChoice(chosen, m_peerProposals);
  // The list is dropped only after the choice took effect. After a failure it stays, and another
  // call would choose from the same proposals without parsing again.
  if (status >= 0) m_peerProposals.RemoveAll();
  return status;
}

// Handles the peer's answer to our own offer, so the first proposal in it is the selected one. The
// list is local and m_saiBody is left alone, since the hashes cover the initiator's SA body and
// not this answer.
StatusCode C_Phase1Session::ProcessChosenSAPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_SA, payload);
  if (status < 0) return status;
  C_ProposalList answer;
  status = ParsePeerSA(*this, payload, answer);
  if (status < 0) return status;
  return SelectFirstProposal(answer);
}

StatusCode C_Phase1Session::ProcessIDPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_ID, payload);
  if (status < 0) return status;
  // FindPayload's view includes the generic header, hence true.
  return AcceptPeerIdentity(payload, true);
}

StatusCode C_Phase1Session::ProcessKEPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_KE, payload);
  if (status < 0) return status;
  // The exchange object must exist before the peer's public value can be stored in it.
  if (!m_apDiffieHellman) return MERR_WRONG_STATE;
  return m_apDiffieHellman->SetPeerPublicValue(PayloadBody(payload));
}

StatusCode C_Phase1Session::ProcessNoncePayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_NONCE, payload);
  if (status < 0) return status;
  // The peer's nonce: Nr at the initiator, Ni at the responder.
  if (State().IsInitiator()) return ReadNonce(PayloadBody(payload), m_nr, m_nrLength);
  return ReadNonce(PayloadBody(payload), m_ni, m_niLength);
}

StatusCode C_Phase1Session::ReadHashPayload(const C_ReceivedMessage& message, ConstByteArray& hash) {
  std::uint32_t pending = 0;
  const bool contivity = m_apManager.Get() != nullptr && m_apManager->ContivityInteropEnabled();
  // The leading :: selects the free function; without it the name would resolve to this member.
  // The Contivity setting counts as off while there is no manager.
  StatusCode status = ::ReadHashPayload(message, m_crypto.m_hashLength, contivity, hash, pending);
  // Recorded whatever the status is, as long as the reader named a notify.
  if (pending != 0) SetPendingNotify(static_cast<std::int32_t>(pending));
  return status;
}

// Each side checks the other's hash: the initiator expects HASH_R, the responder HASH_I. The SA,
// KE and ID payloads must have been processed and SKEYID derived first, because the expected value
// is computed here from that session state. A mismatch returns MERR_NOT_FOUND.
StatusCode C_Phase1Session::VerifyHash(const C_ReceivedMessage& message) {
  ConstByteArray received;
  StatusCode status = ReadHashPayload(message, received);
  if (status < 0) return status;
  if (State().IsInitiator()) {
    status = ComputeHashR(m_peerIDBody);
    if (status < 0) return status;
    if (!Phase1HashMatches(received, HashR(), m_crypto.m_hashLength)) {
      LogAlways(GetGlobalLog(), 0, "Wrong Group Password or Shared Secret");
      return MERR_NOT_FOUND;
    }
    return MSUCCESS;
  }
  status = ComputeHashI(m_peerIDBody);
  if (status < 0) return status;
  if (!Phase1HashMatches(received, HashI(), m_crypto.m_hashLength)) {
    LogWarning(GetGlobalLog(), 0, "Invalid HASH_I");
    return MERR_NOT_FOUND;
  }
  return MSUCCESS;
}

StatusCode C_Phase1Session::ProcessCertPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  // The certificate is optional: without one the call succeeds and any certificate stored before
  // remains.
  if (message.FindPayload(NEXT_PAYLOAD_CERT, payload) < 0) return MSUCCESS;
  std::uint32_t encoding = 0;
  ConstByteArray certificate;
  StatusCode status = ReadCertPayload(payload, encoding, certificate);
  if (status < 0) return status;
  status = m_peerCertificate.Assign(certificate, true);
  if (status < 0) return status;
  // Set only after the copy succeeded, so a failed Assign does not pair the old encoding with new
  // data or the reverse.
  m_peerCertificateEncoding = encoding;
  return MSUCCESS;
}

// Stores the hash by which the peer names one of our certificates. GetOwnKeyContainer uses it to
// pick the private key, so this must run before the RSA-encrypted nonce and ID are read.
StatusCode C_Phase1Session::ProcessCertHashPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  if (message.FindPayload(NEXT_PAYLOAD_HASH, payload) < 0) {
    // Without the payload the flag is cleared, and GetOwnKeyContainer falls back to the default
    // key whatever bytes m_certHash still holds.
    m_certHashReceived = false;
    return MSUCCESS;
  }
  const ConstByteArray body = PayloadBody(payload);
  if (body.Size() > kHashCapacity) {
    // Longer than any hash we could have sent a certificate under: refused, not cut.
    LogError(GetGlobalLog(), 0, "Size of HASH payload is invalid %d maximum=%d", static_cast<int>(payload.Size()),
             static_cast<int>(kHashCapacity + kPayloadHeaderSize));
    return MERR_MALFORMED;
  }
  // Zeroed first so that a shorter hash is not followed by bytes of an earlier, longer one.
  std::memset(m_certHash, 0, sizeof m_certHash);
  if (body.Size() > 0) std::memcpy(m_certHash, body.Data(), body.Size());
  m_certHashLength = body.Size();
  m_certHashReceived = true;
  return MSUCCESS;
}

StatusCode C_Phase1Session::ProcessCertRequestPayload(const C_ReceivedMessage& message, bool& requested) {
  requested = false;
  ConstByteArray payload;
  if (message.FindPayload(NEXT_PAYLOAD_CR, payload) < 0) return MSUCCESS;
  // Starts from the current encoding, which is kept unless the peer asks for a supported type.
  std::uint32_t type = m_sendCertificateEncoding;
  StatusCode status = ReadCertRequestPayload(payload, type, requested);
  if (status < 0) return status;
  if (requested) {
    m_sendCertificateEncoding = type;
    m_certRequestReceived = true;
  }
  return MSUCCESS;
}

// Finds the key pair for decrypting what the peer encrypted to us. A certificate hash from the
// peer selects the container, looked up under the negotiated hash algorithm; otherwise the
// manager's default is used.
StatusCode C_Phase1Session::GetOwnKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer) {
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  rpContainer.Reset();
  StatusCode status =
      m_certHashReceived
          ? m_apManager->GetMyPublicKeyContainerForHash(ConstByteArray(m_certHash, m_certHashLength),
                                                        static_cast<int>(m_crypto.m_hashId), rpContainer)
          : m_apManager->GetMyPublicKeyContainer(rpContainer);
  if (status < 0) return status;
  // The manager can report success without a container, so this check lets callers dereference the
  // result.
  if (rpContainer.Get() == nullptr) {
    LogWarning(GetGlobalLog(), 0, "My PublicKeyContainer is not available");
    return MERR_NOT_FOUND;
  }
  return MSUCCESS;
}

// Common end of the plain, RSA-encrypted and session-encrypted ID paths. The identity must parse
// and pass the manager before anything is stored, so a refused one leaves the earlier identity and
// ID body in place.
StatusCode C_Phase1Session::AcceptPeerIdentity(const ByteArray& view, bool hasGenericHeader) {
  TRefPointer<C_Identity> rpIdentity;
  StatusCode status = ParseIDPayload(view, rpIdentity, hasGenericHeader);
  if (status < 0) return status;
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  if (m_apManager->ValidatePeerIdentity(rpIdentity.Get()) < 0) {
    LogInfo(GetGlobalLog(), 0, "Manager did not validate Identity");
    return MERR_NOT_FOUND;
  }
  LogPeerIdentity(*rpIdentity);
  m_rpPeerIdentity = rpIdentity;
  const std::uint32_t skip = hasGenericHeader ? kPayloadHeaderSize : 0;
  // Only the body enters HASH_I and HASH_R, so the header is cut off: a 12-byte payload leaves 8
  // bytes. Keeping the received bytes makes our hash cover what the peer sent.
  return m_peerIDBody.Assign(ConstByteArray(view.Data() + skip, view.Size() - skip), true);
}

// Recomputes the hash the peer should have signed, recovers the signed value with the peer's
// public key and compares the two. As in VerifyHash, the peer's ID payload must have been accepted
// first, since m_peerIDBody is part of the hash.
StatusCode C_Phase1Session::VerifySignature(const C_ReceivedMessage& message) {
  // With no chosen record the method falls back to 0 instead of dereferencing a null pointer.
  const std::uint32_t method = ChosenRecord() != nullptr ? ISAKMPAuthenticationMethod(*ChosenRecord()) : 0;
  if (MethodClass(method) != E_MethodClass::Signature) {
    LogWarning(GetGlobalLog(), 0, "E_ISAKMPAuthenticationMethod %d is not a supported signature method.",
               static_cast<int>(method));
    return MERR_NOT_FOUND;
  }
  ConstByteArray signature;
  StatusCode status = ReadSignaturePayload(message, signature);
  if (status < 0) return status;
  const bool initiator = State().IsInitiator();
  status = initiator ? ComputeHashR(m_peerIDBody) : ComputeHashI(m_peerIDBody);
  if (status < 0) return status;
  TRefPointer<C_PublicKeyContainer> rpKey;
  status = GetPeerPublicKey(rpKey);
  if (status < 0) return status;
  if (rpKey.Get() == nullptr) return MERR_NOT_FOUND;
  DynamicByteArray recovered(true);
  status = recovered.EnsureCapacity(2048, false);
  if (status < 0) return status;
  status = rpKey->DecryptWithPublicKey(recovered, signature);
  if (status < 0) return status;
  const ConstByteArray expected = initiator ? HashR() : HashI();
  // The signature carries the bare hash, so the recovered data must equal it in length as well as
  // content; extra bytes around a correct hash are refused.
  if (recovered.Size() != expected.Size() || !HashesEqual(recovered, expected)) {
    if (initiator)
      LogWarning(GetGlobalLog(), 0, "Initiator: Invalid RSA signature over HASH_R");
    else
      LogWarning(GetGlobalLog(), 0, "Responder: Invalid RSA signature over HASH_I");
    return MERR_NOT_FOUND;
  }
  return MSUCCESS;
}

// Only the payload body is encrypted to our public key, so the generic header is stripped before
// decryption. The result goes to m_nr at the initiator and to m_ni at the responder.
StatusCode C_Phase1Session::ProcessRSAEncryptedNonce(const C_ReceivedMessage& message) {
  TRefPointer<C_PublicKeyContainer> rpOwn;
  StatusCode status = GetOwnKeyContainer(rpOwn);
  if (status < 0) return status;
  ConstByteArray payload;
  status = message.FindPayload(NEXT_PAYLOAD_NONCE, payload);
  if (status < 0) return status;
  DynamicByteArray nonce(true);
  status = nonce.EnsureCapacity(2048, false);
  if (status >= 0) status = rpOwn->DecryptWithPrivateKey(nonce, PayloadBody(payload));
  if (status < 0) return status;
  // The decrypted nonce keeps the bounds of a plain one (8 to 256 bytes).
  if (State().IsInitiator()) return ReadDecryptedNonce(nonce, m_nr, m_nrLength);
  return ReadDecryptedNonce(nonce, m_ni, m_niLength);
}

StatusCode C_Phase1Session::ProcessRSAEncryptedID(const C_ReceivedMessage& message) {
  TRefPointer<C_PublicKeyContainer> rpOwn;
  StatusCode status = GetOwnKeyContainer(rpOwn);
  if (status < 0) return status;
  ConstByteArray payload;
  status = message.FindPayload(NEXT_PAYLOAD_ID, payload);
  if (status < 0) return status;
  DynamicByteArray body(true);
  status = body.EnsureCapacity(2048, false);
  if (status >= 0) status = rpOwn->DecryptWithPrivateKey(body, PayloadBody(payload));
  if (status < 0) return status;
  // The header was stripped before decryption, so the plaintext begins directly with the ID body.
  return AcceptPeerIdentity(body, false);
}

StatusCode C_Phase1Session::ProcessEncryptedKE(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_KE, payload);
  if (status < 0) return status;
  DynamicByteArray decrypted(true);
  ConstByteArray value;
  // The session itself acts as the cipher here, in contrast to the RSA variants, which use our
  // private key.
  status = DecryptKEPayload(*this, payload, decrypted, value);
  if (status < 0) return status;
  if (!m_apDiffieHellman) return MERR_WRONG_STATE;
  return m_apDiffieHellman->SetPeerPublicValue(value);
}

StatusCode C_Phase1Session::ProcessEncryptedID(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_ID, payload);
  if (status < 0) return status;
  DynamicByteArray decrypted(true);
  TRefPointer<C_Identity> rpIdentity;
  // This parse only confirms that the plaintext is a well-formed ID; AcceptPeerIdentity parses it
  // again and keeps its own result. The plaintext includes the header, hence true below.
  status = DecryptIDPayload(*this, payload, decrypted, rpIdentity);
  if (status < 0) return status;
  return AcceptPeerIdentity(decrypted, true);
}

StatusCode C_Phase1Session::ProcessEncryptedCertPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  // As with the unencrypted form, a missing certificate is not an error.
  if (message.FindPayload(NEXT_PAYLOAD_CERT, payload) < 0) return MSUCCESS;
  DynamicByteArray decrypted(true);
  // An empty decrypted body has no encoding byte: refused as a short CERT payload.
  std::uint32_t encoding = 0;
  ConstByteArray certificate;
  StatusCode status = DecryptCertPayload(*this, payload, decrypted, encoding, certificate);
  if (status < 0) return status;
  status = m_peerCertificate.Assign(certificate, true);
  if (status < 0) return status;
  m_peerCertificateEncoding = encoding;
  return MSUCCESS;
}

StatusCode C_Phase1Session::ComputeHashI(const ByteArray& idiiBody) {
  // Both hashes need SKEYID as the key and the two public values as input, so key derivation has
  // to come first.
  if (m_crypto.m_rpSKEYID.Get() == nullptr || !m_apDiffieHellman) return MERR_WRONG_STATE;
  // Computed into a local array, so a failure leaves the previous m_hashI intact.
  std::uint8_t digest[20];
  std::uint32_t size = 0;
  // HASH_I = prf(SKEYID, g^xi | g^xr | CKY-I | CKY-R | SAi_b | IDii_b)
  StatusCode status = ComputePhase1Hash(*m_crypto.m_rpSKEYID, m_apDiffieHellman->InitiatorPublicValue(),
                                        m_apDiffieHellman->ResponderPublicValue(), m_cookieI, m_cookieR, m_saiBody,
                                        idiiBody, digest, size);
  if (status < 0) return status;
  std::memcpy(m_hashI, digest, size);
  return MSUCCESS;
}

// Mirrors ComputeHashI with the public values and the cookies swapped, while the SA body stays the
// initiator's. The swap makes the two hashes differ even when both sides send the same ID.
StatusCode C_Phase1Session::ComputeHashR(const ByteArray& idirBody) {
  if (m_crypto.m_rpSKEYID.Get() == nullptr || !m_apDiffieHellman) return MERR_WRONG_STATE;
  std::uint8_t digest[20];
  std::uint32_t size = 0;
  // HASH_R = prf(SKEYID, g^xr | g^xi | CKY-R | CKY-I | SAi_b | IDir_b)
  StatusCode status = ComputePhase1Hash(*m_crypto.m_rpSKEYID, m_apDiffieHellman->ResponderPublicValue(),
                                        m_apDiffieHellman->InitiatorPublicValue(), m_cookieR, m_cookieI, m_saiBody,
                                        idirBody, digest, size);
  if (status < 0) return status;
  std::memcpy(m_hashR, digest, size);
  return MSUCCESS;
}

// Hashes the identity as it will appear on the wire. With Contivity interop enabled that is a key
// ID built from the identity rather than the identity itself.
StatusCode C_Phase1Session::ComputeHashIForIdentity(const C_Identity& identity) {
  const C_Identity* hashed = &identity;
  // Declared outside the block because hashed may point at its object, which must live until
  // BuildIDBody has run.
  TRefPointer<C_Identity> rpContivity;
  if (m_apManager.Get() != nullptr && m_apManager->ContivityInteropEnabled()) {
    TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
    if (lib.Get() == nullptr) return MERR_WRONG_STATE;
    StatusCode status = ::BuildContivityKeyID(*lib, rpContivity, identity, m_apManager->XAUTHEnabled());
    if (status < 0) return status;
    hashed = rpContivity.Get();
  }
  DynamicByteArray body;
  StatusCode status = BuildIDBody(*hashed, body);
  if (status < 0) return status;
  return ComputeHashI(body);
}

// The responder's hash takes the identity as given, with no Contivity substitution.
StatusCode C_Phase1Session::ComputeHashRForIdentity(const C_Identity& identity) {
  DynamicByteArray body;
  StatusCode status = BuildIDBody(identity, body);
  if (status < 0) return status;
  return ComputeHashR(body);
}
