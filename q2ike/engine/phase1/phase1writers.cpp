// The phase-1 session's payload writers: each appends one payload to the outgoing message.
#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase1/nattraversal.h"
#include "q2ike/engine/phase1/phase1payloads.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/sapayload.h"

namespace {

// The nonce size of the chosen record, within the nonce buffers.
std::uint32_t ChosenNonceSize(const C_SAParameters* record) {
  // A null record counts as size 0 and so gets the 8-byte minimum. For instance a record asking
  // for 4 gives 8, one asking for 16 gives 16, and one above kNonceBufferSize is cut to
  // kNonceBufferSize, so the result can index the nonce buffers directly.
  const std::uint32_t size = record == nullptr ? 0 : static_cast<std::uint32_t>(record->NonceSize);
  if (size < 8) return 8;
  if (size > kNonceBufferSize) return kNonceBufferSize;
  return size;
}

// Fills the caller's buffer in place through a view on it. Without a crypto library instance it
// returns MERR_WRONG_STATE and leaves the buffer untouched, so callers must check the status
// before sending the bytes.
StatusCode RandomFill(std::uint8_t* bytes, std::uint32_t length) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  return lib->GetRandomBytes(MutableByteArray(bytes, length));
}

// The text is built in a stack buffer. When the identity cannot be turned into text, whatever was
// written so far is dropped and "?" is logged instead, so a logging problem does not fail the
// caller.
void LogOwnIdentity(const C_Identity& identity) {
  char buffer[256];
  TString text(buffer, sizeof buffer, 0);
  if (identity.ToString(text) < 0) {
    text.Clear();
    text.Append("?", 1);
  }
  LogInfo(GetGlobalLog(), 0, "MyID = %s", text.CStr());
}

// A signature payload asked of a method that does not sign.
constexpr std::int32_t kNotASignatureMethod = -24;

// Our identity from the manager, kept in the session and logged.
StatusCode FetchOwnIdentity(C_ManagerPhase1Session* manager, TRefPointer<C_Identity>& rpOwn) {
  // rpOwn is assigned only after the manager has delivered a non-null identity. On each error
  // return the session therefore keeps the identity it had before, and on success the callers may
  // dereference rpOwn without a further check.
  if (manager == nullptr) return MERR_WRONG_STATE;
  TRefPointer<C_Identity> rpIdentity;
  StatusCode status = manager->GetOwnIdentity(rpIdentity);
  if (status < 0) return status;
  if (rpIdentity.Get() == nullptr) return MERR_NOT_FOUND;
  rpOwn = rpIdentity;
  LogOwnIdentity(*rpIdentity);
  return MSUCCESS;
}

}  // namespace

// Creates our nonce in the session's own buffer for our role, m_ni or m_nr, and sends a copy. The
// bytes and their length must stay there after sending, because IKEv1 derives its keys from both
// nonces.
StatusCode C_Phase1Session::WriteNoncePayload(std::uint8_t nextPayload) {
  const std::uint32_t size = ChosenNonceSize(ChosenRecord());
  std::uint8_t* nonce = nullptr;
  std::uint32_t length = 0;
  if (State().IsInitiator()) {
    nonce = m_ni;
    length = size;
    m_niLength = length;
  } else {
    // The responder's nonce is at least as long as the initiator's.
    nonce = m_nr;
    // With a chosen size of 16 and an initiator nonce of 20 bytes the responder sends 20; with an
    // initiator nonce of 8 it sends 16. m_niLength must already hold the length of the received
    // nonce here, and it must fit m_nr, since it is not clamped again.
    length = size > m_niLength ? size : m_niLength;
    m_nrLength = length;
  }
  StatusCode status = RandomFill(nonce, length);
  if (status < 0) return status;
  return AppendPayload(nextPayload, ConstByteArray(nonce, length), m_outgoing.Message());
}

// The key pair has to be created before OurPublicValue is read, and the private half stays in
// m_apDiffieHellman for the later shared secret. A record must have been chosen first, as it
// supplies both the group and the exponent size.
StatusCode C_Phase1Session::WriteKEPayload(std::uint8_t nextPayload) {
  const C_SAParameters* record = ChosenRecord();
  if (record == nullptr || !m_apDiffieHellman) return MERR_WRONG_STATE;
  // A record without a group description passes group 0 on to CreateKeyPair, which then decides by
  // its status whether the exchange can go on.
  const std::uint32_t group = record->HasGroupDescription ? record->GroupDescription : 0;
  StatusCode status =
      m_apDiffieHellman->CreateKeyPair(group, static_cast<std::uint32_t>(record->DHExponentBits));
  if (status < 0) return status;
  return AppendPayload(nextPayload, m_apDiffieHellman->OurPublicValue(), m_outgoing.Message());
}

// Writes our whole proposal list and keeps a copy of the payload's body in m_saiBody, because the
// IKEv1 authentication hashes cover the initiator's SA body byte for byte. Rebuilding it later
// from m_proposals would risk different bytes.
StatusCode C_Phase1Session::WriteOurSAPayload(std::uint8_t nextPayload) {
  DynamicByteArray& message = m_outgoing.Message();
  // The message usually holds earlier content such as the header, so the payload's position is
  // remembered as an offset. A pointer would not do, because appending can move the buffer; Data()
  // is read again after the write.
  const std::uint32_t start = message.Size();
  const bool contivity = m_apManager.Get() != nullptr && m_apManager->ContivityInteropEnabled();
  StatusCode status = WriteSAPayload(m_proposals, nextPayload, ConstByteArray(), ConstByteArray(), 2, message, contivity);
  if (status < 0) return status;
  // Keeps the unsigned subtraction below from wrapping. With start 28, a 4-byte generic header and
  // a final size of 84, the saved body begins at offset 32 and is 84 - 28 - 4 = 52 bytes long.
  if (message.Size() < start + kPayloadHeaderSize) return MERR_WRONG_STATE;
  // SAi_b: the payload just written without its generic header.
  return m_saiBody.Assign(ConstByteArray(message.Data() + start + kPayloadHeaderSize,
                                         message.Size() - start - kPayloadHeaderSize),
                          true);
}

// Answers with the single chosen proposal. Unlike WriteOurSAPayload it leaves m_saiBody alone: the
// hashes of both sides cover the initiator's SA body, not the responder's reply.
StatusCode C_Phase1Session::WriteChosenSAPayload(std::uint8_t nextPayload) {
  return WriteSAPayloadForProposal(m_chosen, nextPayload, ConstByteArray(), ConstByteArray(), m_outgoing.Message());
}

// Sends our identity and stores it in the session, where WriteHashPayload and
// WriteSignaturePayload pick it up. The manager is asked anew on each call, so a later call
// replaces the stored identity.
StatusCode C_Phase1Session::WriteIDPayload(std::uint8_t nextPayload) {
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  TRefPointer<C_Identity> rpIdentity;
  StatusCode status = m_apManager->GetOwnIdentity(rpIdentity);
  if (status < 0) return status;
  if (rpIdentity.Get() == nullptr) return MERR_NOT_FOUND;
  m_rpOwnIdentity = rpIdentity;
  LogOwnIdentity(*rpIdentity);
  // For Contivity interoperation a key ID built from the identity goes on the wire in its place.
  // m_rpOwnIdentity still holds the manager's identity, so the hash writers start from that one
  // and not from the key ID.
  if (m_apManager->ContivityInteropEnabled()) {
    TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
    if (lib.Get() == nullptr) return MERR_WRONG_STATE;
    TRefPointer<C_Identity> rpKeyID;
    status = ::BuildContivityKeyID(*lib, rpKeyID, *rpIdentity, m_apManager->XAUTHEnabled());
    if (status < 0) return status;
    return AppendIDPayload(nextPayload, *rpKeyID, m_outgoing.Message());
  }
  return AppendIDPayload(nextPayload, *rpIdentity, m_outgoing.Message());
}

StatusCode C_Phase1Session::WriteHashPayload(std::uint8_t nextPayload) {
  // Normally WriteIDPayload has already stored the identity, and reusing it keeps the hash tied to
  // the identity that was announced. The manager is asked only when nothing is stored yet.
  if (m_rpOwnIdentity.Get() == nullptr) {
    if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
    StatusCode status = m_apManager->GetOwnIdentity(m_rpOwnIdentity);
    if (status < 0) return status;
    if (m_rpOwnIdentity.Get() == nullptr) return MERR_NOT_FOUND;
  }
  // The role decides which hash proves us: the initiator sends HASH_I and the responder HASH_R.
  // The compute call must come first, since HashI() and HashR() only hand out the stored result.
  if (State().IsInitiator()) {
    StatusCode status = ComputeHashIForIdentity(*m_rpOwnIdentity);
    if (status < 0) return status;
    return AppendPayload(nextPayload, HashI(), m_outgoing.Message());
  }
  StatusCode status = ComputeHashRForIdentity(*m_rpOwnIdentity);
  if (status < 0) return status;
  return AppendPayload(nextPayload, HashR(), m_outgoing.Message());
}

StatusCode C_Phase1Session::WriteCertPayload(std::uint8_t nextPayload) {
  // Checked before the manager is asked for a certificate, so an unsupported encoding is reported
  // as an invalid argument and not as a missing certificate.
  if (!IsSupportedCertificateType(m_sendCertificateEncoding)) {
    LogWarning(GetGlobalLog(), 0, "Certificate type %d is not supported.", static_cast<int>(m_sendCertificateEncoding));
    return MERR_INVALID_ARGUMENT;
  }
  TRefPointer<C_PublicKeyContainer> rpOwn;
  // The order of the tests matters: the manager is checked before it is called, and rpOwn is
  // looked at only after the call succeeded. No manager, a failed lookup and an empty result all
  // end as MERR_NOT_FOUND.
  if (m_apManager.Get() == nullptr || m_apManager->GetMyPublicKeyContainer(rpOwn) < 0 || rpOwn.Get() == nullptr) {
    LogWarning(GetGlobalLog(), 0, "No PublicKeyContainer available");
    return MERR_NOT_FOUND;
  }
  DynamicByteArray certificate;
  StatusCode status = rpOwn->GetEncodedCertificate(certificate, static_cast<int>(m_sendCertificateEncoding));
  if (status < 0) return status;
  return AppendCertPayload(nextPayload, static_cast<std::uint8_t>(m_sendCertificateEncoding), certificate,
                           m_outgoing.Message());
}

StatusCode C_Phase1Session::WriteCertRequestPayload(std::uint8_t nextPayload) {
  // The request names the X.509 signature encoding regardless of m_sendCertificateEncoding, which
  // governs only the certificates we send ourselves.
  return AppendCertRequestPayload(nextPayload, CERT_ENCODING_X509_SIGNATURE, m_outgoing.Message());
}

// Takes the place of the hash payload when the negotiated method signs. It goes from method check
// to key container, then identity, then hash, then signature, and appends nothing to the message
// until all of them have succeeded.
StatusCode C_Phase1Session::WriteSignaturePayload(std::uint8_t nextPayload) {
  // Without a chosen record the method is 0, and the class test below then decides on that value
  // like on a negotiated one.
  const std::uint32_t method = ChosenRecord() != nullptr ? ISAKMPAuthenticationMethod(*ChosenRecord()) : 0;
  if (MethodClass(method) != E_MethodClass::Signature) {
    LogWarning(GetGlobalLog(), 0, "E_ISAKMPAuthenticationMethod %d is not a supported signature method.",
               static_cast<int>(method));
    return kNotASignatureMethod;
  }
  TRefPointer<C_PublicKeyContainer> rpOwn;
  if (m_apManager.Get() == nullptr || m_apManager->GetMyPublicKeyContainer(rpOwn) < 0 || rpOwn.Get() == nullptr) {
    LogWarning(GetGlobalLog(), 0, "No Certificate with Private Key available");
    return MERR_NOT_FOUND;
  }
  StatusCode status = MSUCCESS;
  // Fetches the identity only if no earlier payload writer stored one, so the signed hash covers
  // the same identity that WriteIDPayload used.
  if (m_rpOwnIdentity.Get() == nullptr) status = FetchOwnIdentity(m_apManager.Get(), m_rpOwnIdentity);
  if (status < 0) return status;
  const bool initiator = State().IsInitiator();
  // Must run before the signature is made, because HashI() or HashR() is read there as the input
  // of the private-key operation.
  status = initiator ? ComputeHashIForIdentity(*m_rpOwnIdentity) : ComputeHashRForIdentity(*m_rpOwnIdentity);
  if (status < 0) return status;
  // The signature of IKEv1 (RFC 2409 section 5.1): the private-key operation over the hash itself.
  DynamicByteArray signature;
  status = signature.EnsureCapacity(2048, false);
  // Room for 2048 bytes is reserved first, and the key operation is skipped if that fails, so one
  // check afterwards covers both steps.
  if (status >= 0) status = rpOwn->EncryptWithPrivateKey(signature, initiator ? HashI() : HashR());
  if (status < 0) return status;
  return AppendPayload(nextPayload, signature, m_outgoing.Message());
}

// Tells the responder which of its certificates, and so which public key, we are about to encrypt
// with. The certificate is looked up by the peer's address, not by an identity the peer has sent.
StatusCode C_Phase1Session::WriteCertHashPayload(std::uint8_t nextPayload) {
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  TRefPointer<C_Identity> rpAddress;
  StatusCode status = PeerAddressIdentity(rpAddress);
  if (status < 0) return status;
  TRefPointer<C_PublicKeyContainer> rpPeer;
  status = m_apManager->GetPeerPublicKey(*rpAddress, rpPeer);
  if (status < 0) return status;
  if (rpPeer.Get() == nullptr) {
    LogWarning(GetGlobalLog(), 0, "Responder's Certificate not available");
    return MERR_NOT_FOUND;
  }
  DynamicByteArray certificate;
  status = rpPeer->GetEncodedCertificate(certificate, CERT_ENCODING_X509_SIGNATURE);
  if (status < 0) return status;
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  // HASH(1) of RFC 2409 section 5.4: the hash of the responder's certificate.
  std::uint8_t digest[20] = {};
  MutableByteArray view(digest, sizeof digest);
  // The negotiated hash is used, so m_crypto must already be set up from the chosen proposal. The
  // certificate is hashed in its X.509 signature encoding; the peer has to hash the same bytes to
  // recognise it.
  status = lib->Hash(static_cast<int>(m_crypto.m_hashId), certificate, view);
  if (status < 0) return status;
  // Ensures that no more bytes are sent than the view covers. A 16-byte hash such as MD5 sends the
  // first 16 bytes of the buffer, and SHA-1 sends all 20.
  if (view.Size() < m_crypto.m_hashLength) return MERR_FAILED;
  return AppendPayload(nextPayload, ConstByteArray(digest, m_crypto.m_hashLength), m_outgoing.Message());
}

// Makes and stores the nonce like WriteNoncePayload, but sends it encrypted with the peer's public
// key. The plain bytes remain in m_ni or m_nr, since the key derivation needs them and not the
// ciphertext.
StatusCode C_Phase1Session::WriteRSAEncryptedNonce(std::uint8_t nextPayload) {
  // A new nonce exactly as the plain writer makes it, kept before it is encrypted.
  const std::uint32_t size = ChosenNonceSize(ChosenRecord());
  std::uint8_t* nonce = m_ni;
  std::uint32_t length = size;
  if (State().IsInitiator()) {
    m_niLength = length;
  } else {
    nonce = m_nr;
    // The responder again matches the longer of both lengths, so the initiator's nonce must have
    // been received and decrypted before this runs. m_nrLength is the plain length; the payload
    // has the length of the ciphertext.
    length = size > m_niLength ? size : m_niLength;
    m_nrLength = length;
  }
  StatusCode status = RandomFill(nonce, length);
  if (status < 0) return status;
  TRefPointer<C_PublicKeyContainer> rpPeer;
  status = GetPeerPublicKey(rpPeer);
  if (status < 0) return status;
  if (rpPeer.Get() == nullptr) return MERR_NOT_FOUND;
  DynamicByteArray encrypted;
  status = encrypted.EnsureCapacity(2048, false);
  if (status >= 0) status = rpPeer->EncryptWithPublicKey(encrypted, ConstByteArray(nonce, length));
  if (status < 0) return status;
  return AppendPayload(nextPayload, encrypted, m_outgoing.Message());
}

// Encrypts only the ID body with the peer's public key. AppendPayload puts the generic header in
// front in the clear, so the receiver can still walk the payload chain before decrypting.
StatusCode C_Phase1Session::WriteRSAEncryptedID(std::uint8_t nextPayload) {
  // Fetches the identity on each call and stores it in the session, so that the hash computed
  // later covers the identity sent here.
  StatusCode status = FetchOwnIdentity(m_apManager.Get(), m_rpOwnIdentity);
  if (status < 0) return status;
  DynamicByteArray body(true);
  status = BuildIDBody(*m_rpOwnIdentity, body);
  if (status < 0) return status;
  TRefPointer<C_PublicKeyContainer> rpPeer;
  status = GetPeerPublicKey(rpPeer);
  if (status < 0) return status;
  if (rpPeer.Get() == nullptr) return MERR_NOT_FOUND;
  DynamicByteArray encrypted;
  status = encrypted.EnsureCapacity(2048, false);
  if (status >= 0) status = rpPeer->EncryptWithPublicKey(encrypted, body);
  if (status < 0) return status;
  return AppendPayload(nextPayload, encrypted, m_outgoing.Message());
}

// Same ID body as in WriteRSAEncryptedID, but it is encrypted by EncryptPayloadBody with the
// session's state instead of the peer's public key, so no peer certificate is looked up.
StatusCode C_Phase1Session::WriteEncryptedID(std::uint8_t nextPayload) {
  StatusCode status = FetchOwnIdentity(m_apManager.Get(), m_rpOwnIdentity);
  if (status < 0) return status;
  DynamicByteArray body(true);
  status = BuildIDBody(*m_rpOwnIdentity, body);
  if (status < 0) return status;
  DynamicByteArray encrypted;
  status = EncryptPayloadBody(*this, encrypted, body);
  if (status < 0) return status;
  return AppendPayload(nextPayload, encrypted, m_outgoing.Message());
}

// Creates the key pair exactly as WriteKEPayload does and encrypts just the public value; the
// generic header stays readable. Only one of the two writers belongs in an exchange, as each asks
// for a new key pair.
StatusCode C_Phase1Session::WriteEncryptedKE(std::uint8_t nextPayload) {
  const C_SAParameters* record = ChosenRecord();
  if (record == nullptr || !m_apDiffieHellman) return MERR_WRONG_STATE;
  const std::uint32_t group = record->HasGroupDescription ? record->GroupDescription : 0;
  StatusCode status = m_apDiffieHellman->CreateKeyPair(group, static_cast<std::uint32_t>(record->DHExponentBits));
  if (status < 0) return status;
  DynamicByteArray encrypted;
  status = EncryptPayloadBody(*this, encrypted, m_apDiffieHellman->OurPublicValue());
  if (status < 0) return status;
  return AppendPayload(nextPayload, encrypted, m_outgoing.Message());
}

StatusCode C_Phase1Session::WriteEncryptedCertPayload(std::uint8_t nextPayload) {
  if (!IsSupportedCertificateType(m_sendCertificateEncoding)) {
    LogWarning(GetGlobalLog(), 0, "Certificate type %d is not supported.", static_cast<int>(m_sendCertificateEncoding));
    return MERR_INVALID_ARGUMENT;
  }
  TRefPointer<C_PublicKeyContainer> rpOwn;
  if (m_apManager.Get() == nullptr || m_apManager->GetMyPublicKeyContainer(rpOwn) < 0 || rpOwn.Get() == nullptr) {
    LogWarning(GetGlobalLog(), 0, "No PublicKeyContainer available");
    return MERR_NOT_FOUND;
  }
  DynamicByteArray certificate;
  StatusCode status = rpOwn->GetEncodedCertificate(certificate, static_cast<int>(m_sendCertificateEncoding));
  DynamicByteArray body;
  // From here each step runs only if the previous one succeeded, and a single check follows at the
  // end. The encoding byte is part of the body, so it is encrypted together with the certificate.
  if (status >= 0) status = BuildCertBody(static_cast<std::uint8_t>(m_sendCertificateEncoding), certificate, body);
  DynamicByteArray encrypted;
  if (status >= 0) status = EncryptPayloadBody(*this, encrypted, body);
  if (status < 0) return status;
  return AppendPayload(nextPayload, encrypted, m_outgoing.Message());
}

// ---- vendor IDs and NAT traversal ----

namespace {

// Copies the session's NAT fields into the plain structure that the free NAT functions work on.
// StoreNATState is its counterpart: a field added to one must be added to the other, or changes to
// it get lost between calls.
C_NATTraversalState LoadNATState(const C_Phase1Session& session) {
  C_NATTraversalState state;
  state.version = session.m_natTraversalVersion;
  state.natDetected = session.m_natDetected;
  state.keepAlive = session.m_natKeepAlive;
  state.lastKeepAlive = session.m_natLastKeepAlive;
  state.hashesComputed = session.m_natdComputed;
  std::memcpy(state.peerHash, session.m_peerNATDHash, sizeof state.peerHash);
  std::memcpy(state.ourHash, session.m_ownNATDHash, sizeof state.ourHash);
  // Loaded but not written back by StoreNATState, because it follows from the negotiated hash and
  // is not a result of the NAT processing.
  state.hashSize = session.m_crypto.m_hashLength;
  return state;
}

void StoreNATState(C_Phase1Session& session, const C_NATTraversalState& state) {
  session.m_natTraversalVersion = state.version;
  session.m_natDetected = state.natDetected;
  session.m_natKeepAlive = state.keepAlive;
  session.m_natLastKeepAlive = state.lastKeepAlive;
  session.m_natdComputed = state.hashesComputed;
  std::memcpy(session.m_peerNATDHash, state.peerHash, sizeof state.peerHash);
  std::memcpy(session.m_ownNATDHash, state.ourHash, sizeof state.ourHash);
}

}  // namespace

StatusCode C_Phase1Session::WriteXAUTHVendorID(std::uint8_t nextPayload) {
  Log::HexDump(GetGlobalLog(), 0, 0, kVendorIDXAUTH, "XAUTH VID");
  return AppendVendorIDPayload(nextPayload, kVendorIDXAUTH, m_outgoing.Message());
}

StatusCode C_Phase1Session::WriteContivityVendorID(std::uint8_t nextPayload) {
  return AppendVendorIDPayload(nextPayload, kVendorIDContivity, m_outgoing.Message());
}

StatusCode C_Phase1Session::WriteNATTraversalVendorIDs(std::uint32_t vendorIDMap, std::uint8_t nextPayload) {
  // Only the NT CES VID hashes the two ends.
  C_NATEndpoints endpoints;
  // One bit per NAT traversal version. Without the CES bit the endpoints stay at their defaults
  // and neither peer nor network interface is needed; with it, a missing interface fails the call
  // before anything is appended.
  if ((vendorIDMap & (1u << NAT_TRAVERSAL_CES)) != 0) {
    if (m_rpPeer.Get() == nullptr || m_rpPeer->GetNetworkInterface() == nullptr) return MERR_WRONG_STATE;
    C_NetworkInterface* networkInterface = m_rpPeer->GetNetworkInterface();
    StatusCode status = networkInterface->GetAddress(endpoints.ourAddress);
    if (status >= 0) status = networkInterface->GetIKEPort(endpoints.ourPort);
    if (status < 0) return status;
    endpoints.peerAddress = m_rpPeer->GetAddress();
    endpoints.peerPort = m_rpPeer->GetPort();
  }
  return ::WriteNATTraversalVendorIDs(vendorIDMap, nextPayload, &endpoints, m_outgoing.Message());
}

StatusCode C_Phase1Session::AgreeNATTraversal(const C_ReceivedMessage& message) {
  const std::uint32_t map = m_apManager.Get() == nullptr ? 0 : m_apManager->NATTraversalModeMap();
  C_NATTraversalState state = LoadNATState(*this);
  // The manager's mode map is masked down to the known vendor ID bits; without a manager it is 0,
  // which offers no version to agree on.
  StatusCode status = ::AgreeNATTraversal(message, map & kNATTraversalVendorIDMapMask, state, EngineNow());
  // The state is stored even when the call failed, so whatever was settled before the error is
  // kept. ComputeNATDHashes differs here and stores only after success.
  StoreNATState(*this, state);
  return status;
}

StatusCode C_Phase1Session::ComputeNATDHashes() {
  // The hashes are computed once per session and shared by the writing and the processing of NAT-D
  // payloads. Since they cover both cookies, the first call must not come before m_cookieR holds
  // the responder's cookie.
  if (m_natdComputed) return MSUCCESS;
  if (m_rpPeer.Get() == nullptr || m_rpPeer->GetNetworkInterface() == nullptr) return MERR_WRONG_STATE;
  C_NetworkInterface* networkInterface = m_rpPeer->GetNetworkInterface();
  IPAddress ourAddress;
  std::uint16_t ourPort = 0;
  StatusCode status = networkInterface->GetAddress(ourAddress);
  if (status < 0) return status;
  status = networkInterface->GetIKEPort(ourPort);
  if (status < 0) return status;
  const C_CookiePair cookies = [this] {
    C_CookiePair pair;
    std::memcpy(pair.initiator, m_cookieI, 8);
    std::memcpy(pair.responder, m_cookieR, 8);
    return pair;
  }();
  C_NATTraversalState state = LoadNATState(*this);
  // Both ends of the datagrams on the IKE port that carry the NAT-D payloads: the peer's address
  // and port, and our interface's.
  status = ::ComputeNATDHashes(static_cast<int>(m_crypto.m_hashId), cookies, m_rpPeer->GetAddress(),
                               m_rpPeer->GetPort(), ourAddress, ourPort, state);
  if (status < 0) return status;
  StoreNATState(*this, state);
  return MSUCCESS;
}

StatusCode C_Phase1Session::WriteNATDPayloads(std::int32_t version, std::uint8_t nextPayload) {
  StatusCode status = ComputeNATDHashes();
  if (status < 0) return status;
  // The state is loaded only now, after ComputeNATDHashes has put its results into the session; a
  // copy taken earlier would hold the old hashes.
  return ::WriteNATDPayloads(LoadNATState(*this), version, nextPayload, m_outgoing.Message());
}

StatusCode C_Phase1Session::ProcessNATDPayloads(const C_ReceivedMessage& message, std::int32_t version) {
  // A version without a NAT-D payload type has nothing to look for, so the call succeeds without
  // needing the peer or its interface.
  if (NATDPayloadType(version) == 0) return MSUCCESS;
  StatusCode status = ComputeNATDHashes();
  if (status < 0) return status;
  C_NATTraversalState state = LoadNATState(*this);
  ::ProcessNATDPayloads(message, version, EngineNow(), state);
  StoreNATState(*this, state);
  return MSUCCESS;
}

// ---- notify, delete and informational messages ----

namespace {

// The informational processing's view of the session (its lock is held).
class SessionInformational : public C_InformationalSession {
 public:
  // Keeps a plain reference to the session, so an instance must not outlive it. The callers below
  // create one on the stack for the duration of a single call.
  explicit SessionInformational(C_Phase1Session& session) : m_session(session) {}

  std::uint32_t InformationalUID() const override { return m_session.GetUID(); }
  bool KeysDerived() const override { return m_session.m_keysDerived; }
  bool ContivityInteropEnabled() override {
    return m_session.m_apManager.Get() != nullptr && m_session.m_apManager->ContivityInteropEnabled();
  }
  std::uint32_t HashSize() const override { return m_session.m_crypto.m_hashLength; }
  const mCrypto::HMACKeySetup* SKEYIDaKey() const override { return m_session.m_crypto.m_rpSKEYID_a.Get(); }
  StatusCode DecryptInformational(const C_ReceivedMessage& received, ConstByteArray& plaintext) override {
    // The size check guarantees that the message ID, 4 bytes at offset 20 of the 28-byte ISAKMP
    // header, can be read for the IV. Before the keys exist there is nothing to decrypt with.
    if (!m_session.m_keysDerived || received.Bytes().Size() < kISAKMPHeaderSize) return MERR_WRONG_STATE;
    DynamicByteArray iv;
    StatusCode status = m_session.DeriveMessageIV(received.Bytes().Data() + 20, iv);
    if (status < 0) return status;
    DynamicByteArray next;
    // The plaintext is left in the session's m_plaintext and passed on from there. The value
    // returned in next is dropped, because an informational exchange is a single message with its
    // own IV.
    status = m_session.DecryptIncomingWithIV(received, iv, next);
    if (status < 0) return status;
    plaintext = m_session.m_plaintext;
    return MSUCCESS;
  }
  StatusCode AcceptInformational(const C_ReceivedMessage& message) override {
    return m_session.m_apManager.Get() == nullptr ? StatusCode(MSUCCESS) : m_session.m_apManager->MessageReceived(message);
  }
  void ResetContivityKeepAlives() override { m_session.m_contivityUnanswered = 0; }
  StatusCode RaiseXAUTHFailed() override {
    return m_session.m_rpTransaction.Get() == nullptr ? StatusCode(MSUCCESS) : m_session.m_rpTransaction->RaiseXAUTHFailed();
  }
  // Uses the variant for callers that already hold the session's lock.
  StatusCode ExpirePhase1() override { return m_session.ExpireLocked(); }
  StatusCode ExpirePhase2BySPI(std::uint8_t saType, const ByteArray& spi) override {
    if (!m_session.m_apPhase2Sessions) return MSUCCESS;
    TRefPointer<C_Phase2Session> rpSession;
    // No session owning the SPI (or an SPI too short to name one) is not an error.
    if (m_session.m_apPhase2Sessions->FindSessionBySPI(rpSession, saType, spi) < 0 || rpSession.Get() == nullptr) {
      return MSUCCESS;
    }
    // rpSession holds its own reference, so the phase-2 session stays alive during Expire even if
    // the collection lets go of it.
    return rpSession->Expire();
  }
  void SetPendingNotify(std::uint32_t type) override { m_session.SetPendingNotify(static_cast<std::int32_t>(type)); }

 private:
  C_Phase1Session& m_session;
};

}  // namespace

StatusCode C_Phase1Session::WriteISAKMPNotify(std::uint16_t notifyType, std::uint8_t nextPayload) {
  return WriteNotifyPayload(nextPayload, PROTOCOL_ISAKMP, kIPsecDOI, notifyType, ConstByteArray(), ConstByteArray(),
                            m_outgoing.Message());
}

// Begins a message in m_outgoing that the payload writers then extend and
// FinishInformationalMessage completes. m_keysDerived and the hash length are used at both ends,
// so they must not change in between.
StatusCode C_Phase1Session::StartInformationalMessage(std::uint8_t nextPayload) {
  C_CookiePair cookies;
  std::memcpy(cookies.initiator, m_cookieI, 8);
  std::memcpy(cookies.responder, m_cookieR, 8);
  return ::StartInformationalMessage(m_outgoing, cookies, m_keysDerived, m_crypto.m_hashLength, nextPayload);
}

StatusCode C_Phase1Session::FinishInformationalMessage(bool charge) {
  // Before the keys are derived the message carries no hash and stays unencrypted, so it is
  // already complete.
  if (!m_keysDerived) return MSUCCESS;
  if (m_crypto.m_rpSKEYID_a.Get() == nullptr) return MERR_WRONG_STATE;
  DynamicByteArray& message = m_outgoing.Message();
  // The hash has to be filled in after the last payload was appended and before encryption,
  // because it covers the plaintext payloads and is itself encrypted with them.
  StatusCode status = FillInformationalHash(message, *m_crypto.m_rpSKEYID_a, m_crypto.m_hashLength);
  if (status < 0) return status;
  DynamicByteArray iv;
  // The IV depends on the message ID at offset 20 of the header. The header is sent in the clear,
  // so the receiver can derive the same IV from it, as DecryptInformational does.
  status = DeriveMessageIV(message.Data() + 20, iv);
  if (status < 0) return status;
  return EncryptMessage(*this, message, iv, charge);
}

StatusCode C_Phase1Session::ProcessInformational(const C_ReceivedMessage& message) {
  SessionInformational view(*this);
  // The processing reaches the session only through the view, whose overrides do the decryption
  // and the expiring. The view ends with this call.
  return ProcessInformationalMessage(view, message);
}

StatusCode C_Phase1Session::ProcessDelete(std::uint8_t protocol, const ByteArray& spi, bool encrypted) {
  SessionInformational view(*this);
  // The leading :: selects the free function; without it the name would resolve to this member.
  return ::ProcessDelete(view, protocol, spi, encrypted);
}

StatusCode C_Phase1Session::ProcessInvalidSPI(const ByteArray& spi, const ByteArray& data, bool encrypted) {
  SessionInformational view(*this);
  return ::ProcessInvalidSPI(view, spi, data, encrypted);
}
