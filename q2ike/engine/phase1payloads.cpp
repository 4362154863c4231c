/*
 * Reads and writes the bodies of the phase-1 payloads and computes the hashes that authenticate
 * both sides. The free functions work on plain byte arrays; the session methods find a payload in
 * a received message, pass it to them and store the result in the session. The SA, key exchange
 * and ID readers leave behind the SA body, the public values and the peer's ID body, which
 * VerifyHash later feeds into HASH_I or HASH_R, so they must run before it. Failures return a
 * negative status, and the proposal steps also leave a notify type pending for the peer.
 */
#include "q2ike/engine/phase1payloads.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "mlib/log.h"

// Filters only what a peer asks for in a certificate request; ReadCertPayload hands on an encoding
// without consulting it.
bool IsSupportedCertificateType(std::uint32_t type) {
  return type == CERT_ENCODING_PKCS7 || type == CERT_ENCODING_X509_SIGNATURE || type == CERT_ENCODING_X509_KEY_EXCHANGE;
}

// Accepts the payload with or without its generic header, and the minimum shrinks by the header
// size to match. On failure rpIdentity is left empty, so an identity from an earlier call does not
// survive.
StatusCode ParseIDPayload(const ByteArray& view, TRefPointer<C_Identity>& rpIdentity, bool hasGenericHeader) {
  rpIdentity.Reset();
  const std::uint32_t minimum = hasGenericHeader ? kIDPayloadMinimum : kIDPayloadMinimum - kPayloadHeaderSize;
  if (view.Size() < minimum) {
    LogError(GetGlobalLog(), 0, "Size of ID payload is invalid %d minimum=%d", static_cast<int>(view.Size()),
             static_cast<int>(minimum));
    return MERR_MALFORMED;
  }
  const std::uint32_t offset = hasGenericHeader ? kPayloadHeaderSize : 0;
  // For a 12-byte payload with header, the body is 8 bytes, of which 4 are type, protocol and
  // port, leaving 4 bytes of data such as an IPv4 address. The size test must come first because
  // these subtractions are unsigned.
  ConstByteArray body(view.Data() + offset, view.Size() - offset);
  ByteArrayInputStream in(body);
  StatusCode status = MSUCCESS;
  // The identification data: what follows type, protocol and port.
  C_Identity::Unmarshal(status, rpIdentity, in, body.Size() - 4);
  if (status < 0) {
    rpIdentity.Reset();
    // Lack of memory keeps its own code, so the caller can tell a local shortage from bad input;
    // other parse errors become MERR_MALFORMED.
    return status == MERR_NO_MEMORY ? status : StatusCode(MERR_MALFORMED);
  }
  return MSUCCESS;
}

// Produces the ID payload without its generic header, which is the form the hashes cover.
// AppendIDPayload and the hash functions share it, so the same identity gives the same bytes in
// both places.
StatusCode BuildIDBody(const C_Identity& identity, DynamicByteArray& body) {
  body.SetSize(0, false);
  // The 16-bit payload length bounds the body.
  ExpandingByteArrayOutputStream out(body, 0xFFFF - kPayloadHeaderSize);
  StatusCode status = MSUCCESS;
  identity.MarshalIDPayload(status, out);
  if (status < 0) {
    LogError(GetGlobalLog(), 0, "ID payload of identity type %d cannot be written (%d)",
             static_cast<int>(identity.IdentityType()), static_cast<int>(status));
    return status == MERR_NO_MEMORY ? status : StatusCode(MERR_TOO_LARGE);
  }
  return MSUCCESS;
}

// The body is built in a local buffer first, so a failure there leaves message untouched.
StatusCode AppendIDPayload(std::uint8_t nextPayload, const C_Identity& identity, DynamicByteArray& message) {
  DynamicByteArray body;
  StatusCode status = BuildIDBody(identity, body);
  if (status < 0) return status;
  return AppendPayload(nextPayload, body, message);
}

// The size is checked against the fixed buffer before anything is copied, and a nonce that is too
// long is refused rather than cut. In that case nonce and length keep their old values.
StatusCode ReadNonce(const ByteArray& body, std::uint8_t (&nonce)[kNonceBufferSize], std::uint32_t& length) {
  if (body.Size() > kNonceBufferSize) {
    LogInfo(GetGlobalLog(), 0, "Nonce array too large. nonceDataArray.Size()=%d. m_Nr size=%d.",
            static_cast<int>(body.Size()), static_cast<int>(kNonceBufferSize));
    return MERR_MALFORMED;
  }
  if (body.Size() > 0) std::memcpy(nonce, body.Data(), body.Size());
  length = body.Size();
  return MSUCCESS;
}

// Byte 4, the first after the generic header, is the encoding and the rest is the certificate: a
// 105-byte payload yields 100 certificate bytes. The minimum of 5 guarantees that the encoding
// byte exists.
StatusCode ReadCertPayload(const ByteArray& payload, std::uint32_t& encoding, ConstByteArray& certificate) {
  if (payload.Size() < kPayloadHeaderSize + 1) {
    LogError(GetGlobalLog(), 0, "Size of CERT payload is invalid %d minimum=%d", static_cast<int>(payload.Size()),
             static_cast<int>(kPayloadHeaderSize + 1));
    return MERR_MALFORMED;
  }
  encoding = payload.Data()[4];
  certificate = ConstByteArray(payload.Data() + 5, payload.Size() - 5);
  return MSUCCESS;
}

StatusCode ReadCertRequestPayload(const ByteArray& payload, std::uint32_t& type, bool& requested) {
  requested = false;
  if (payload.Size() < kPayloadHeaderSize + 1) {
    LogError(GetGlobalLog(), 0, "Size of CR payload is invalid %d minimum=%d", static_cast<int>(payload.Size()),
             static_cast<int>(kPayloadHeaderSize + 1));
    return MERR_MALFORMED;
  }
  const std::uint32_t asked = payload.Data()[4];
  if (!IsSupportedCertificateType(asked)) {
    LogWarning(GetGlobalLog(), 0, "Peer requests Cert of type %d. We do not support that cert type.",
               static_cast<int>(asked));
    // An unsupported type is not an error: the exchange goes on, with requested false and the
    // caller's type unchanged.
    return MSUCCESS;
  }
  type = asked;
  requested = true;
  return MSUCCESS;
}

// Lays out the encoding byte followed by the certificate, the order ReadCertPayload expects.
StatusCode BuildCertBody(std::uint8_t encoding, const ByteArray& certificate, DynamicByteArray& body) {
  StatusCode status = body.SetSize(0, false);
  if (status < 0) return status;
  status = body.AppendByte(encoding);
  if (status < 0) return status;
  return body.Append(certificate);
}

StatusCode AppendCertPayload(std::uint8_t nextPayload, std::uint8_t encoding, const ByteArray& certificate,
                             DynamicByteArray& message) {
  DynamicByteArray body;
  StatusCode status = BuildCertBody(encoding, certificate, body);
  if (status < 0) return status;
  return AppendPayload(nextPayload, body, message);
}

StatusCode AppendCertRequestPayload(std::uint8_t nextPayload, std::uint8_t type, DynamicByteArray& message) {
  // The body is the type byte alone, with no certificate authority named after it.
  return AppendPayload(nextPayload, ConstByteArray(&type, 1), message);
}

// Runs the keyed hash over the pieces in exactly the order given. The caller decides whose public
// value and cookie come first, and that is what separates HASH_I from HASH_R. Both cookie pointers
// must give 8 readable bytes.
StatusCode ComputePhase1Hash(const mCrypto::HMACKeySetup& skeyid, const ByteArray& first, const ByteArray& second,
                             const std::uint8_t* cookie1, const std::uint8_t* cookie2, const ByteArray& saib,
                             const ByteArray& idBody, std::uint8_t (&digest)[20], std::uint32_t& digestSize) {
  TAutoPointer<mCrypto::HashEngine> apPrf;
  StatusCode status = skeyid.CreateEngine(apPrf);
  if (status < 0) return status;
  if (apPrf.Get() == nullptr) return MERR_NO_MEMORY;
  const ConstByteArray pieces[] = {first, second, ConstByteArray(cookie1, 8), ConstByteArray(cookie2, 8), saib, idBody};
  for (const ConstByteArray& piece : pieces) {
    // Writing piece by piece equals hashing their concatenation, so leaving out an empty piece
    // does not change the result.
    if (piece.Size() == 0) continue;
    status = apPrf->Write(piece);
    if (status < 0) return status;
  }
  status = apPrf->Complete();
  if (status < 0) return status;
  const ByteArray& result = apPrf->GetDigest();
  // Guards the 20-byte buffer: a SHA-1 result of 20 bytes just fits and an MD5 result uses 16,
  // while a longer digest is refused before the copy.
  if (result.Size() > sizeof digest) return MERR_TOO_LARGE;
  std::memcpy(digest, result.Data(), result.Size());
  digestSize = result.Size();
  return MSUCCESS;
}

// The received size is tested before the view is built, so the view cannot reach past the peer's
// data. EqualInConstantTime is used instead of memcmp, which may stop at the first difference and
// reveal through timing how much matched.
bool Phase1HashMatches(const ByteArray& received, const ByteArray& computed, std::uint32_t hashSize) {
  if (received.Size() < hashSize || computed.Size() != hashSize) return false;
  return mCrypto::CryptoLib::EqualInConstantTime(ConstByteArray(received.Data(), hashSize), computed);
}

// ---- the phase-1 session's payload readers ----

#include "q2ike/engine/diffiehellmanexchange.h"
#include "q2ike/engine/informational.h"
#include "q2ike/engine/keyderivation.h"
#include "q2ike/engine/phase1session.h"
#include "q2ike/engine/sapayload.h"

namespace {

// The identity's log text ("PeerID = %s"), or "?" when it has none.
void LogPeerIdentity(const C_Identity& identity) {
  char buffer[256];
  TString text(buffer, sizeof buffer, 0);
  if (identity.ToString(text) < 0) {
    // A failed conversion may have left part of the text behind, so it is cleared before the
    // placeholder is written.
    text.Clear();
    text.Append("?", 1);
  }
  LogInfo(GetGlobalLog(), 0, "PeerID = %s", text.CStr());
}

// The SA payload parsed into the list; the parser's notify type becomes the pending one on failure.
StatusCode ParsePeerSA(C_Phase1Session& session, const ByteArray& payload, C_ProposalList& proposals) {
  std::int32_t notify = 0;
  // Emptied first so that proposals from an earlier message cannot mix with these.
  proposals.RemoveAll();
  StatusCode status = ParseSAPayload(payload, proposals, notify);
  // A notify of 0 is not stored, so a notify type already pending is not wiped out.
  if (status < 0 && notify != 0) session.SetPendingNotify(notify);
  return status;
}

}  // namespace

// Handles the initiator's offer at the responder. It keeps the parsed list for ChoosePeerProposal
// and records the method, cipher, hash and key length of the first transform only, before any
// choice is made.
StatusCode C_Phase1Session::ProcessPeerSAPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_SA, payload);
  if (status < 0) return status;
  // This body is the SAi_b term of both hashes, so the bytes are kept as received rather than
  // rebuilt from the parsed list.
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
  // This test must come before first.Head() is dereferenced below, since a proposal can be present
  // and yet hold no transform.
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

StatusCode C_Phase1Session::ChoosePeerProposal(const C_ReceivedMessage& message) {
  StatusCode status = MSUCCESS;
  // A list left by ProcessPeerSAPayload is reused, so the SA payload is parsed here only when that
  // step has not filled it.
  if (m_peerProposals.IsEmpty()) {
    ConstByteArray payload;
    status = message.FindPayload(NEXT_PAYLOAD_SA, payload);
    if (status < 0) return status;
    status = m_saiBody.Assign(PayloadBody(payload), true);
    if (status < 0) return status;
    std::int32_t notify = 0;
    status = ParseSAPayload(payload, m_peerProposals, notify);
    // Unlike ParsePeerSA, this stores 0 after a good parse and so clears a notify type left
    // pending earlier.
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
  // The offers are dropped only once a choice is in place. After a failure they stay, and another
  // call would choose from them without parsing again.
  if (status >= 0) m_peerProposals.RemoveAll();
  return status;
}

StatusCode C_Phase1Session::ProcessChosenSAPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_SA, payload);
  if (status < 0) return status;
  // The answer goes into a local list and m_saiBody is not touched, because both hashes cover the
  // initiator's SA body and not the responder's reply.
  C_ProposalList answer;
  status = ParsePeerSA(*this, payload, answer);
  if (status < 0) return status;
  return SelectFirstProposal(answer);
}

StatusCode C_Phase1Session::ProcessIDPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_ID, payload);
  if (status < 0) return status;
  TRefPointer<C_Identity> rpIdentity;
  status = ParseIDPayload(payload, rpIdentity, true);
  if (status < 0) return status;
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  // The manager must accept the identity before anything is stored, so a refused one leaves
  // m_rpPeerIdentity and m_peerIDBody as they were.
  if (m_apManager->ValidatePeerIdentity(rpIdentity.Get()) < 0) {
    LogInfo(GetGlobalLog(), 0, "Manager did not validate Identity");
    return MERR_NOT_FOUND;
  }
  LogPeerIdentity(*rpIdentity);
  m_rpPeerIdentity = rpIdentity;
  // The raw body is kept because VerifyHash must hash the very bytes the peer sent; writing the
  // parsed identity out again might not reproduce them.
  return m_peerIDBody.Assign(PayloadBody(payload), true);
}

StatusCode C_Phase1Session::ProcessKEPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_KE, payload);
  if (status < 0) return status;
  // The Diffie-Hellman exchange has to exist before the peer's public value can be given to it;
  // otherwise the call came too early.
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
  // The leading :: is needed because the member of the same name hides the free function. A
  // nonzero pending value is stored whatever the status is.
  StatusCode status = ::ReadHashPayload(message, m_crypto.m_hashLength, contivity, hash, pending);
  if (pending != 0) SetPendingNotify(static_cast<std::int32_t>(pending));
  return status;
}

// Recomputes the hash the peer should have sent and compares the two. The initiator checks HASH_R
// and the responder HASH_I, in both cases over the peer's ID body, so the result also overwrites
// the stored m_hashR or m_hashI.
StatusCode C_Phase1Session::VerifyHash(const C_ReceivedMessage& message) {
  ConstByteArray received;
  StatusCode status = ReadHashPayload(message, received);
  if (status < 0) return status;
  if (State().IsInitiator()) {
    status = ComputeHashR(m_peerIDBody);
    if (status < 0) return status;
    if (!Phase1HashMatches(received, HashR(), m_crypto.m_hashLength)) {
      // With a pre-shared key, SKEYID is derived from that secret, so differing secrets first show
      // up here as a mismatch. Hence the log text.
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
  // The certificate is optional: without one the call succeeds and the stored certificate and
  // encoding stay as they are.
  if (message.FindPayload(NEXT_PAYLOAD_CERT, payload) < 0) return MSUCCESS;
  std::uint32_t encoding = 0;
  ConstByteArray certificate;
  StatusCode status = ReadCertPayload(payload, encoding, certificate);
  if (status < 0) return status;
  status = m_peerCertificate.Assign(certificate, true);
  if (status < 0) return status;
  // Set only after the bytes were stored, so a failed copy does not pair a new encoding with an
  // old certificate.
  m_peerCertificateEncoding = encoding;
  return MSUCCESS;
}

StatusCode C_Phase1Session::ProcessCertHashPayload(const C_ReceivedMessage& message) {
  ConstByteArray payload;
  if (message.FindPayload(NEXT_PAYLOAD_HASH, payload) < 0) {
    // An absent hash is normal too, but the flag is cleared so that a value from an earlier
    // message is not taken as current.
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
  // Cleared first so that a shorter hash, say 16 bytes, is followed by zeros and not by the tail
  // of an earlier one.
  std::memset(m_certHash, 0, sizeof m_certHash);
  if (body.Size() > 0) std::memcpy(m_certHash, body.Data(), body.Size());
  m_certHashReceived = true;
  return MSUCCESS;
}

StatusCode C_Phase1Session::ProcessCertRequestPayload(const C_ReceivedMessage& message, bool& requested) {
  requested = false;
  ConstByteArray payload;
  if (message.FindPayload(NEXT_PAYLOAD_CR, payload) < 0) return MSUCCESS;
  std::uint32_t type = m_sendCertificateEncoding;
  StatusCode status = ReadCertRequestPayload(payload, type, requested);
  if (status < 0) return status;
  // Only a supported request changes the encoding we send. With no request, or an unsupported
  // type, the previous choice stays and the call still succeeds.
  if (requested) {
    m_sendCertificateEncoding = type;
    m_certRequestReceived = true;
  }
  return MSUCCESS;
}

// The RSA-signature and RSA-encryption classes are not built yet.
static StatusCode RefuseRSAClass(const char* operation) {
  LogWarning(GetGlobalLog(), 0, "%s: RSA signature and RSA encryption authentication are not supported", operation);
  return MERR_INVALID_ARGUMENT;
}

StatusCode C_Phase1Session::VerifySignature(const C_ReceivedMessage&) { return RefuseRSAClass("VerifySignature"); }
StatusCode C_Phase1Session::ProcessRSAEncryptedNonce(const C_ReceivedMessage&) {
  return RefuseRSAClass("ProcessRSAEncryptedNonce");
}
StatusCode C_Phase1Session::ProcessRSAEncryptedID(const C_ReceivedMessage&) {
  return RefuseRSAClass("ProcessRSAEncryptedID");
}
StatusCode C_Phase1Session::ProcessEncryptedKE(const C_ReceivedMessage&) { return RefuseRSAClass("ProcessEncryptedKE"); }
StatusCode C_Phase1Session::ProcessEncryptedID(const C_ReceivedMessage&) { return RefuseRSAClass("ProcessEncryptedID"); }
StatusCode C_Phase1Session::ProcessEncryptedCertPayload(const C_ReceivedMessage&) {
  return RefuseRSAClass("ProcessEncryptedCertPayload");
}

// Needs SKEYID and both public values, so key derivation and the key exchange come first.
// VerifyHash passes the peer's ID body, while ComputeHashIForIdentity passes one built from an
// identity.
StatusCode C_Phase1Session::ComputeHashI(const ByteArray& idiiBody) {
  if (m_crypto.m_rpSKEYID.Get() == nullptr || !m_apDiffieHellman) return MERR_WRONG_STATE;
  std::uint8_t digest[20];
  std::uint32_t size = 0;
  // HASH_I = prf(SKEYID, g^xi | g^xr | CKY-I | CKY-R | SAi_b | IDii_b)
  StatusCode status = ComputePhase1Hash(*m_crypto.m_rpSKEYID, m_apDiffieHellman->InitiatorPublicValue(),
                                        m_apDiffieHellman->ResponderPublicValue(), m_cookieI, m_cookieR, m_saiBody,
                                        idiiBody, digest, size);
  if (status < 0) return status;
  // The digest is built in a local buffer, so a failed computation leaves the earlier m_hashI
  // intact.
  std::memcpy(m_hashI, digest, size);
  return MSUCCESS;
}

// Public values and cookies swap places compared with ComputeHashI, but the SA body remains the
// initiator's. The two hashes therefore differ even if both sides use the same ID body.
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

StatusCode C_Phase1Session::ComputeHashIForIdentity(const C_Identity& identity) {
  const C_Identity* hashed = &identity;
  // Declared outside the block because hashed points into it until BuildIDBody has run; inside,
  // the identity could be released too early.
  TRefPointer<C_Identity> rpContivity;
  if (m_apManager.Get() != nullptr && m_apManager->ContivityInteropEnabled()) {
    TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
    if (lib.Get() == nullptr) return MERR_WRONG_STATE;
    StatusCode status = ::BuildContivityKeyID(*lib, rpContivity, identity, m_apManager->XAUTHEnabled());
    if (status < 0) return status;
    // In this mode the hash covers the substitute key ID instead of the identity passed in. The
    // peer hashes the ID body it receives, so the ID payload sent must carry the same substitute.
    hashed = rpContivity.Get();
  }
  DynamicByteArray body;
  StatusCode status = BuildIDBody(*hashed, body);
  if (status < 0) return status;
  return ComputeHashI(body);
}

// Hashes the identity exactly as given, without the key ID substitution that
// ComputeHashIForIdentity makes for the initiator's hash.
StatusCode C_Phase1Session::ComputeHashRForIdentity(const C_Identity& identity) {
  DynamicByteArray body;
  StatusCode status = BuildIDBody(identity, body);
  if (status < 0) return status;
  return ComputeHashR(body);
}
