// The phase-1 exchanges of the certificate classes: RSA signature, RSA encryption (RFC 2409
// section 5.4) and revised RSA encryption (section 5.5), main and aggressive mode, both roles.
//
//   RSA signature   MM3 KE, Ni, [NAT-D]           MM4 KE, Nr, [CR], [NAT-D]
//                   MM5* IDii, [CERT], [CR], [N], SIG_I
//                   MM6* IDir, [CERT], SIG_R
//   RSA encryption  MM3 KE, [HASH(1)], <IDii>Pubr, <Ni>Pubr, [CERT], [NAT-D]
//                   MM4 KE, <IDir>Pubi, <Nr>Pubi, [NAT-D]
//                   MM5* [N], HASH_I              MM6* HASH_R
//   revised         MM3 [HASH(1)], <Ni>Pubr, <KE>Ke_i, <IDii>Ke_i, [<CERT>Ke_i], [NAT-D]
//                   MM4 <Nr>Pubi, <KE>Ke_r, <IDir>Ke_r, [NAT-D]
//                   MM5* [N], HASH_I              MM6* HASH_R
//
// The MM2 and the dispatch of every class are in phase1exchanges.cpp. The public-key operations
// belong to the key containers of the credential processor.
#include "mlib/log.h"
#include "q2ike/engine/phase1/nattraversal.h"
#include "q2ike/engine/phase1/payloadchain.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/sapayload.h"

namespace {

using Next = std::uint8_t;

}  // namespace

// ---- main mode, initiator: MM3 ----

StatusCode C_Phase1Session::MainInitiatorSendThirdSignature(C_ReceivedMessage& message) {
  // The certificate payloads of MM2 are handled before MM3 is built. The local requested is not
  // read here: the certificate decisions of main mode go by m_certRequestReceived.
  bool requested = false;
  StatusCode status = ProcessCertPayload(message);
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  if (status < 0) return status;
  // The same KE, Ni and NAT-D payloads as with a pre-shared key.
  return MainInitiatorSendThirdPreSharedKey();
}

// Answers MM2 with the KE in clear and the identity and nonce under the responder's public key.
// The peer's certificate is therefore processed first, before anything is encrypted for it. The
// chain only records the payloads; they are written by chain.Write(), after the header has taken
// the first type from it.
StatusCode C_Phase1Session::MainInitiatorSendThirdRSA(C_ReceivedMessage& message) {
  bool requested = false;
  StatusCode status = ProcessCertPayload(message);
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  if (status < 0) return status;
  // The version is copied once and captured by value, so the payload type announced in the chain
  // and the payloads written later come from the same version.
  const std::int32_t version = m_natTraversalVersion;
  const bool natd = VersionCarriesNATD(version);
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteKEPayload(next); });
  chain.Add(m_apManager->SendCertHash(), NEXT_PAYLOAD_HASH, [this](Next next) { return WriteCertHashPayload(next); });
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteRSAEncryptedID(next); });
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
  // No session key exists yet, so the certificate would travel readable. It is sent only when the
  // peer asked for one and the setting for unencrypted certificates allows it.
  chain.Add(m_certRequestReceived && m_apManager->AllowResponseToCertRequestWithUnencryptedCert(), NEXT_PAYLOAD_CERT,
            [this](Next next) { return WriteCertPayload(next); });
  // One chain entry stands for two NAT-D payloads: WriteNATDPayloads links the first to the second
  // and gives next to the second. The hashes are computed just before, and a failure there ends
  // the chain with nothing sent.
  chain.Add(natd, NATDPayloadType(version), [this, version](Next next) {
    StatusCode written = ComputeNATDHashes();
    return written < 0 ? written : WriteNATDPayloads(version, next);
  });
  status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_MAIN, chain.First());
  if (status >= 0) status = chain.Write();
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// Only the nonce needs the responder's public key here. The KE, the identity and the certificate
// go under the symmetric key Ke_i, so the nonce must come before them.
StatusCode C_Phase1Session::MainInitiatorSendThirdRevisedRSA(C_ReceivedMessage& message) {
  bool requested = false;
  StatusCode status = ProcessCertPayload(message);
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  if (status < 0) return status;
  const std::int32_t version = m_natTraversalVersion;
  const bool natd = VersionCarriesNATD(version);
  // The certificate is encrypted under Ke_i in this class, so the setting for encrypted
  // certificates applies, unlike in MainInitiatorSendThirdRSA. SendCertInPayload(true) sends it
  // even without a request; the argument is true in the initiator's methods and false in the
  // responder's.
  const bool sendCert = m_apManager->SendCertInPayload(true) ||
                        (m_certRequestReceived && m_apManager->AllowResponseToCertRequestWithEncryptedCert());
  PayloadChain chain;
  chain.Add(m_apManager->SendCertHash(), NEXT_PAYLOAD_HASH, [this](Next next) { return WriteCertHashPayload(next); });
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
  // Ke_i follows from Ni.
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) {
    // True selects our own key and false the peer's: the responder derives this same Ke_i with
    // false. The derivation sits in the first writer that needs the key, and the ID and
    // certificate writers after it rely on it, so moving the KE entry behind them would leave them
    // without a key.
    StatusCode written = DeriveRevisedKey(true);
    return written < 0 ? written : WriteEncryptedKE(next);
  });
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteEncryptedID(next); });
  chain.Add(sendCert, NEXT_PAYLOAD_CERT, [this](Next next) { return WriteEncryptedCertPayload(next); });
  chain.Add(natd, NATDPayloadType(version), [this, version](Next next) {
    StatusCode written = ComputeNATDHashes();
    return written < 0 ? written : WriteNATDPayloads(version, next);
  });
  status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_MAIN, chain.First());
  if (status >= 0) status = chain.Write();
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// ---- main mode, responder: MM4 ----

StatusCode C_Phase1Session::MainResponderSignature(C_ReceivedMessage& message) {
  // Reads all of MM3 before building MM4. Each step runs only if the ones before succeeded, so the
  // first failure is returned and no reply goes out.
  bool requested = false;
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  if (status >= 0) status = ProcessCertPayload(message);
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  const std::int32_t version = m_natTraversalVersion;
  const bool natd = VersionCarriesNATD(version);
  // NAT-D is looked at only when the agreed version uses it. Without an agreement or with a Nortel
  // variant, neither the reading here nor the writing below takes place.
  if (status >= 0 && natd) status = ProcessNATDPayloads(message, version);
  if (status < 0) return status;
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteKEPayload(next); });
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteNoncePayload(next); });
  chain.Add(m_apManager->SendCertRequestIfPeerCertIsNotFound(), NEXT_PAYLOAD_CR,
            [this](Next next) { return WriteCertRequestPayload(next); });
  chain.Add(natd, NATDPayloadType(version), [this, version](Next next) { return WriteNATDPayloads(version, next); });
  // The reply starts as a copy of the received header. Its next-payload field still describes the
  // peer's message, so it is replaced by the first type of our chain, together with our cookie.
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  // SKEYID by the signature rule (RFC 2409 section 5.1).
  if (status >= 0) status = DerivePhase1Keys(m_state.GetAuthenticationMethod());
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// MM4 for the RSA encryption class. HASH(1) tells which of our certificates the initiator
// encrypted for, so it is processed before the identity and the nonce are decrypted.
StatusCode C_Phase1Session::MainResponderRSA(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessCertHashPayload(message);
  if (status >= 0) status = ProcessRSAEncryptedID(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  if (status >= 0) status = ProcessCertPayload(message);
  const std::int32_t version = m_natTraversalVersion;
  const bool natd = VersionCarriesNATD(version);
  if (status >= 0 && natd) status = ProcessNATDPayloads(message, version);
  if (status < 0) return status;
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteKEPayload(next); });
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteRSAEncryptedID(next); });
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
  chain.Add(natd, NATDPayloadType(version), [this, version](Next next) { return WriteNATDPayloads(version, next); });
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  // The keys depend on both nonces and both public values, so this follows the reading of the
  // peer's and the writing of ours. MM4 itself is not encrypted with them. The fixed 4 selects the
  // SKEYID rule for public-key encryption; if the derivation fails, the finished MM4 is not sent.
  if (status >= 0) status = DerivePhase1Keys(4);
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// MM4 for the revised class. The order of reading is forced: HASH(1) identifies the certificate,
// the private key opens the nonce, the nonce gives Ke_i, and Ke_i opens the KE, the identity and
// the certificate.
StatusCode C_Phase1Session::MainResponderRevisedRSA(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessCertHashPayload(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  // The initiator's Ke_i, from Ni, opens the rest.
  if (status >= 0) status = DeriveRevisedKey(false);
  if (status >= 0) status = ProcessEncryptedKE(message);
  if (status >= 0) status = ProcessEncryptedID(message);
  if (status >= 0) status = ProcessEncryptedCertPayload(message);
  const std::int32_t version = m_natTraversalVersion;
  const bool natd = VersionCarriesNATD(version);
  if (status >= 0 && natd) status = ProcessNATDPayloads(message, version);
  if (status < 0) return status;
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) {
    // Two ephemeral keys are in play in this method: the peer's, derived above for reading, and
    // from here on our own Ke_r, which follows from the Nr written by the entry before.
    StatusCode written = DeriveRevisedKey(true);
    return written < 0 ? written : WriteEncryptedKE(next);
  });
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteEncryptedID(next); });
  chain.Add(natd, NATDPayloadType(version), [this, version](Next next) { return WriteNATDPayloads(version, next); });
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  // The 5 is revised RSA encryption. SKEYID, the cipher and the initial IV derived here are
  // separate from Ke_i and Ke_r, which protect only payloads inside MM3 and MM4.
  if (status >= 0) status = DerivePhase1Keys(5);
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// ---- main mode, initiator: MM5 ----

StatusCode C_Phase1Session::MainInitiatorSignature(C_ReceivedMessage& message) {
  // Reads MM4 and sends MM5, the first encrypted message. Unlike the responder's MM4, the keys
  // must be ready before the chain runs, because the signature depends on SKEYID and the whole
  // message is then encrypted.
  bool requested = false;
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  if (status >= 0) status = ProcessCertPayload(message);
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  if (status >= 0 && VersionCarriesNATD(m_natTraversalVersion))
    status = ProcessNATDPayloads(message, m_natTraversalVersion);
  if (status >= 0) status = DerivePhase1Keys(m_state.GetAuthenticationMethod());
  if (status < 0) return status;
  // MM5 is encrypted as a whole, so a request from the peer is answered under the setting for
  // encrypted certificates, although WriteCertPayload is the plain writer.
  const bool sendCert = m_apManager->SendCertInPayload(true) ||
                        (m_certRequestReceived && m_apManager->AllowResponseToCertRequestWithEncryptedCert());
  // Asked once, before the chain is built: the payload before the notify must already know whether
  // the notify follows.
  const bool initialContact = IsInitialContact();
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteIDPayload(next); });
  chain.Add(sendCert, NEXT_PAYLOAD_CERT, [this](Next next) { return WriteCertPayload(next); });
  chain.Add(m_apManager->SendCertRequestIfPeerCertIsNotFound(), NEXT_PAYLOAD_CR,
            [this](Next next) { return WriteCertRequestPayload(next); });
  chain.Add(initialContact, NEXT_PAYLOAD_NOTIFY, [this](Next next) {
    LogInfo(GetGlobalLog(), 0, "Send INITIAL-CONTACT");
    return WriteISAKMPNotify(NOTIFY_INITIAL_CONTACT, next);
  });
  chain.Add(NEXT_PAYLOAD_SIG, [this](Next next) { return WriteSignaturePayload(next); });
  status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_MAIN, chain.First());
  if (status >= 0) status = chain.Write();
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  // Set after the message has been built and encrypted but before it is sent, so a failed build
  // leaves the flag alone and FinishAndSend already sees it set. It depends on the agreed version,
  // not on whether a NAT was found.
  if (VersionCarriesNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// MM5 of both RSA-encryption classes once MM4 is read: [N INITIAL-CONTACT], HASH_I, encrypted.
static StatusCode SendEncryptionMM5(C_Phase1Session& session) {
  // The identities were already exchanged in MM3 and MM4, so MM5 needs only the hash as proof. The
  // writers hold a reference to the session, which is enough because the chain runs before this
  // function returns. The keys must have been derived by the caller.
  const bool initialContact = session.IsInitialContact();
  PayloadChain chain;
  chain.Add(initialContact, NEXT_PAYLOAD_NOTIFY, [&session](Next next) {
    LogInfo(GetGlobalLog(), 0, "Send INITIAL-CONTACT");
    return session.WriteISAKMPNotify(NOTIFY_INITIAL_CONTACT, next);
  });
  chain.Add(NEXT_PAYLOAD_HASH, [&session](Next next) { return session.WriteHashPayload(next); });
  StatusCode status = WriteHeader(session.m_outgoing, session.Cookies(), EXCHANGE_MAIN, chain.First());
  if (status >= 0) status = chain.Write();
  if (status >= 0) status = session.EncryptOutgoing();
  if (status < 0) return status;
  if (VersionCarriesNATD(session.m_natTraversalVersion)) session.m_natTraversalFloated = true;
  return session.FinishAndSend(SEND_KIND_NORMAL, 0);
}

// Reads MM4 and derives the keys before handing over to SendEncryptionMM5, which computes HASH_I
// and encrypts with them. MM4 of this class carries no certificate.
StatusCode C_Phase1Session::MainInitiatorRSA(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessRSAEncryptedID(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  if (status >= 0 && VersionCarriesNATD(m_natTraversalVersion))
    status = ProcessNATDPayloads(message, m_natTraversalVersion);
  if (status >= 0) status = DerivePhase1Keys(4);
  if (status < 0) return status;
  return SendEncryptionMM5(*this);
}

// The mirror of the revised MM4 writer: the nonce is opened with our private key, then the KE and
// the identity with the key that follows from it. KE comes before ID because the responder wrote
// them in that order.
StatusCode C_Phase1Session::MainInitiatorRevisedRSA(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  // The responder's Ke_r, from Nr.
  if (status >= 0) status = DeriveRevisedKey(false);
  if (status >= 0) status = ProcessEncryptedKE(message);
  if (status >= 0) status = ProcessEncryptedID(message);
  if (status >= 0 && VersionCarriesNATD(m_natTraversalVersion))
    status = ProcessNATDPayloads(message, m_natTraversalVersion);
  if (status >= 0) status = DerivePhase1Keys(5);
  if (status < 0) return status;
  return SendEncryptionMM5(*this);
}

// ---- main mode, responder: MM6 ----

StatusCode C_Phase1Session::MainResponderFinishSignature(C_ReceivedMessage& message) {
  // Reads MM5 and answers with MM6. DecryptAndParse hands back the plain message and the IV that
  // follows it, but m_iv is replaced only after the signature has been verified. A message that
  // fails on the way leaves m_iv as it was, so a correct MM5 arriving later can still be
  // decrypted.
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  bool requested = false;
  StatusCode status = DecryptAndParse(message, apPlain, nextIV);
  // The identity and the certificate come before the signature check, since the signed hash covers
  // the identity and the certificate can supply the public key. A certificate request is acted on
  // only once the signature is verified.
  if (status >= 0) status = ProcessIDPayload(*apPlain);
  if (status >= 0) status = ProcessCertPayload(*apPlain);
  if (status >= 0) status = VerifySignature(*apPlain);
  if (status >= 0) status = ProcessCertRequestPayload(*apPlain, requested);
  if (status >= 0) status = m_iv.Assign(nextIV, true);
  if (status < 0) return status;
  // The same choice as the initiator makes for MM5, with false for the responder's side. MM6 is
  // encrypted, so the setting for encrypted certificates applies.
  const bool sendCert = m_apManager->SendCertInPayload(false) ||
                        (m_certRequestReceived && m_apManager->AllowResponseToCertRequestWithEncryptedCert());
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteIDPayload(next); });
  chain.Add(sendCert, NEXT_PAYLOAD_CERT, [this](Next next) { return WriteCertPayload(next); });
  chain.Add(NEXT_PAYLOAD_SIG, [this](Next next) { return WriteSignaturePayload(next); });
  // The header is copied from the encrypted message as received, not from apPlain, which is used
  // only for its payloads.
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  // Encryption continues from the IV left by MM5, so the assignment to m_iv above must come before
  // this call; with the old IV the peer could not decrypt the start of MM6.
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  if (VersionCarriesNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

StatusCode C_Phase1Session::MainResponderFinishEncryption(C_ReceivedMessage& message) {
  // The same IV rule as in MainResponderFinishSignature. There is no identity or certificate to
  // read, because MM3 carried them; HASH_I alone proves the peer.
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = DecryptAndParse(message, apPlain, nextIV);
  if (status >= 0) status = VerifyHash(*apPlain);
  if (status >= 0) status = m_iv.Assign(nextIV, true);
  if (status < 0) return status;
  // MM6: HASH_R.
  status = CopyReceivedHeader(m_outgoing, message);
  // MM6 has one payload that does not depend on any flag, so no chain is used. The type here and
  // the HASH written next must be kept in step by hand.
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, NEXT_PAYLOAD_HASH, m_cookieR);
  if (status >= 0) status = WriteHashPayload(NEXT_PAYLOAD_NONE);
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  if (VersionCarriesNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// From MM5 on, the two encryption classes exchange the same payloads, so both finishing methods
// share one implementation. The separate entry points keep one method per class for each step.
StatusCode C_Phase1Session::MainResponderFinishRSA(C_ReceivedMessage& message) {
  return MainResponderFinishEncryption(message);
}

StatusCode C_Phase1Session::MainResponderFinishRevisedRSA(C_ReceivedMessage& message) {
  return MainResponderFinishEncryption(message);
}

// ---- main mode, initiator: the end ----

StatusCode C_Phase1Session::MainInitiatorFinishSignature(C_ReceivedMessage& message) {
  // Reads MM6 and sends nothing. The state advances only when the identity, the certificate and
  // the signature have all been accepted and the IV is stored.
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = DecryptAndParse(message, apPlain, nextIV);
  if (status >= 0) status = ProcessIDPayload(*apPlain);
  if (status >= 0) status = ProcessCertPayload(*apPlain);
  if (status >= 0) status = VerifySignature(*apPlain);
  // The last ciphertext block of phase 1 is still needed after this exchange: IKE derives the
  // first IV of each later phase-2 exchange from it.
  if (status >= 0) status = m_iv.Assign(nextIV, true);
  if (status < 0) return status;
  return m_state.Advance(false);
}

StatusCode C_Phase1Session::MainInitiatorFinishEncryption(C_ReceivedMessage& message) {
  // The counterpart for both encryption classes, with the hash in place of the signature. A wrong
  // HASH_R leaves both m_iv and the state unchanged.
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = DecryptAndParse(message, apPlain, nextIV);
  if (status >= 0) status = VerifyHash(*apPlain);
  if (status >= 0) status = m_iv.Assign(nextIV, true);
  if (status < 0) return status;
  return m_state.Advance(false);
}

StatusCode C_Phase1Session::MainInitiatorFinishRSA(C_ReceivedMessage& message) {
  return MainInitiatorFinishEncryption(message);
}

StatusCode C_Phase1Session::MainInitiatorFinishRevisedRSA(C_ReceivedMessage& message) {
  return MainInitiatorFinishEncryption(message);
}

// ---- aggressive mode, initiator: AM1 ----

StatusCode C_Phase1Session::SendAggressiveFirst(const std::function<void(PayloadChain&)>& addClassPayloads) {
  // Builds AM1 for the three classes. SA and the optional XAUTH vendor ID come first, the class
  // adds its own payloads in the middle, and the NAT traversal vendor IDs close the message.
  const bool xauthVID = m_apManager->XAUTHEnabled() && !m_apManager->ContivityInteropEnabled();
  // The mask removes bits that name no vendor ID to send. With a map of 0x400 (only bit 10) natMap
  // is 0 and no entry is added; unmasked, the payload before would announce a vendor ID that is
  // never written.
  const std::uint32_t natMap = m_apManager->NATTraversalModeMap() & kNATTraversalVendorIDMapMask;
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_SA, [this](Next next) { return WriteOurSAPayload(next); });
  chain.Add(xauthVID, NEXT_PAYLOAD_VENDOR_ID, [this](Next next) { return WriteXAUTHVendorID(next); });
  // The callback runs at once and only adds entries. Its writers run later, after the callback has
  // returned, so they capture this and nothing local to it. PayloadChain holds 12 entries and
  // silently drops more; the longest AM1 here uses 8.
  addClassPayloads(chain);
  chain.Add(natMap != 0, NEXT_PAYLOAD_VENDOR_ID,
            [this, natMap](Next next) { return WriteNATTraversalVendorIDs(natMap, next); });
  StatusCode status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_AGGRESSIVE, chain.First());
  if (status >= 0) status = chain.Write();
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// All of these payloads are readable on the wire, the identity included, because aggressive mode
// sends them before any key exists.
StatusCode C_Phase1Session::SendAggressiveFirstSignature() {
  return SendAggressiveFirst([this](PayloadChain& chain) {
    chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteKEPayload(next); });
    chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteNoncePayload(next); });
    chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteIDPayload(next); });
    chain.Add(m_apManager->SendCertRequestIfPeerCertIsNotFound(), NEXT_PAYLOAD_CR,
              [this](Next next) { return WriteCertRequestPayload(next); });
  });
}

// The certificate hash comes ahead of the KE here, while MM3 of the same class writes the KE
// first. The identity and the nonce are encrypted with the responder's public key, so that key
// must be known before the exchange starts.
StatusCode C_Phase1Session::SendAggressiveFirstRSA() {
  return SendAggressiveFirst([this](PayloadChain& chain) {
    chain.Add(m_apManager->SendCertHash(), NEXT_PAYLOAD_HASH, [this](Next next) { return WriteCertHashPayload(next); });
    chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteKEPayload(next); });
    chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteRSAEncryptedID(next); });
    chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
  });
}

StatusCode C_Phase1Session::SendAggressiveFirstRevisedRSA() {
  return SendAggressiveFirst([this](PayloadChain& chain) {
    chain.Add(m_apManager->SendCertHash(), NEXT_PAYLOAD_HASH, [this](Next next) { return WriteCertHashPayload(next); });
    chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
    // In aggressive mode the identity is written before the KE, the reverse of MM3, so the
    // derivation of Ke_i sits in this writer and the KE and certificate writers reuse the key. The
    // responder reads in the same order.
    chain.Add(NEXT_PAYLOAD_ID, [this](Next next) {
      StatusCode written = DeriveRevisedKey(true);
      return written < 0 ? written : WriteEncryptedID(next);
    });
    chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteEncryptedKE(next); });
    // This is the first message, so the peer cannot have asked for a certificate yet and only the
    // manager's own setting counts.
    chain.Add(m_apManager->SendCertInPayload(true), NEXT_PAYLOAD_CERT,
              [this](Next next) { return WriteEncryptedCertPayload(next); });
  });
}

// ---- aggressive mode, responder: AM2 (sent by ProcessAggressiveFirstPacket) ----

StatusCode C_Phase1Session::AggressiveResponderSignature(C_ReceivedMessage& message) {
  // The ID payload and the choice of proposal were read by ProcessAggressiveFirstPacket.
  bool requested = false;
  // Builds AM2 in m_outgoing and returns without sending it. The proposal must have been chosen
  // already, because it fixes the group the peer's public value belongs to.
  StatusCode status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  if (status < 0) return status;
  // AM2 is not encrypted, so a request is answered only when the setting for unencrypted
  // certificates allows it. The request counts only if it came in this very message, hence the
  // local requested and not the session's flag.
  const bool sendCert =
      (requested && m_apManager->AllowResponseToCertRequestWithUnencryptedCert()) || m_apManager->SendCertInPayload(false);
  // The method is taken from the record just chosen, which must exist here because it is
  // dereferenced.
  const std::uint32_t method = ISAKMPAuthenticationMethod(*ChosenRecord());
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_SA, [this](Next next) { return WriteChosenSAPayload(next); });
  chain.Add(m_apManager->XAUTHEnabled(), NEXT_PAYLOAD_VENDOR_ID, [this](Next next) { return WriteXAUTHVendorID(next); });
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteKEPayload(next); });
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteNoncePayload(next); });
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteIDPayload(next); });
  chain.Add(sendCert, NEXT_PAYLOAD_CERT, [this](Next next) { return WriteCertPayload(next); });
  // SKEYID of the negotiated method, then SIG_R.
  chain.Add(NEXT_PAYLOAD_SIG, [this, method](Next next) {
    // The signature needs SKEYID, and SKEYID needs both nonces and g^xy. By the time this writer
    // runs, the KE and nonce entries before it have been written, so this entry must stay behind
    // them.
    StatusCode written = DerivePhase1Keys(method);
    return written < 0 ? written : WriteSignaturePayload(next);
  });
  chain.Add(m_apManager->SendCertRequestIfPeerCertIsNotFound(), NEXT_PAYLOAD_CR,
            [this](Next next) { return WriteCertRequestPayload(next); });
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  return status;
}

// The manager's choice must stay in the class whose payloads were read.
static StatusCode CheckChosenClass(const C_Phase1Session& session, E_MethodClass expected) {
  // Part of the message has been read under the rules of one class before the proposal is chosen.
  // If the payloads were read as RSA encryption and the choice falls on method 5, revised RSA
  // encryption, the rest would be read wrongly, so the exchange ends with an error.
  const std::uint32_t method = ISAKMPAuthenticationMethod(*session.ChosenRecord());
  if (MethodClass(method) == expected) return MSUCCESS;
  LogCritical(GetGlobalLog(), 0, "Invalid E_ISAKMPAuthenticationMethod %d", static_cast<int>(method));
  return MERR_INVALID_ARGUMENT;
}

// The identity is decrypted before ChoosePeerProposal so that the peer is known when the proposal
// is picked. The KE waits until after the choice, because the group comes from the chosen
// proposal.
StatusCode C_Phase1Session::AggressiveResponderRSA(C_ReceivedMessage& message) {
  StatusCode status = ProcessCertHashPayload(message);
  if (status >= 0) status = ProcessRSAEncryptedID(message);
  if (status >= 0) status = ChoosePeerProposal(message);
  if (status >= 0) status = CheckChosenClass(*this, E_MethodClass::RSAEncryption);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  if (status < 0) return status;
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_SA, [this](Next next) { return WriteChosenSAPayload(next); });
  chain.Add(m_apManager->XAUTHEnabled(), NEXT_PAYLOAD_VENDOR_ID, [this](Next next) { return WriteXAUTHVendorID(next); });
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteKEPayload(next); });
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) { return WriteRSAEncryptedID(next); });
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
  // HASH_R comes last, and the keys are derived in its writer: by then our KE and nonce are in the
  // message. A failed derivation ends the chain and the caller gets the error instead of a message
  // to send.
  chain.Add(NEXT_PAYLOAD_HASH, [this](Next next) {
    StatusCode written = DerivePhase1Keys(4);
    return written < 0 ? written : WriteHashPayload(next);
  });
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  return status;
}

// The same plan as AggressiveResponderRSA, with one more step: the nonce must be opened first,
// because the identity needed for the choice is encrypted under the Ke_i that follows from it.
StatusCode C_Phase1Session::AggressiveResponderRevisedRSA(C_ReceivedMessage& message) {
  StatusCode status = ProcessCertHashPayload(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  if (status >= 0) status = DeriveRevisedKey(false);
  if (status >= 0) status = ProcessEncryptedID(message);
  if (status >= 0) status = ChoosePeerProposal(message);
  if (status >= 0) status = CheckChosenClass(*this, E_MethodClass::RevisedRSAEncryption);
  if (status >= 0) status = ProcessEncryptedKE(message);
  if (status >= 0) status = ProcessEncryptedCertPayload(message);
  if (status < 0) return status;
  PayloadChain chain;
  chain.Add(NEXT_PAYLOAD_SA, [this](Next next) { return WriteChosenSAPayload(next); });
  chain.Add(m_apManager->XAUTHEnabled(), NEXT_PAYLOAD_VENDOR_ID, [this](Next next) { return WriteXAUTHVendorID(next); });
  chain.Add(NEXT_PAYLOAD_NONCE, [this](Next next) { return WriteRSAEncryptedNonce(next); });
  // The peer's key served for reading above; this writer derives our own Ke_r from Nr. ID comes
  // before KE as in AM1, and AggressiveInitiatorRevisedRSA reads them in that order.
  chain.Add(NEXT_PAYLOAD_ID, [this](Next next) {
    StatusCode written = DeriveRevisedKey(true);
    return written < 0 ? written : WriteEncryptedID(next);
  });
  chain.Add(NEXT_PAYLOAD_KE, [this](Next next) { return WriteEncryptedKE(next); });
  chain.Add(NEXT_PAYLOAD_HASH, [this](Next next) {
    StatusCode written = DerivePhase1Keys(5);
    return written < 0 ? written : WriteHashPayload(next);
  });
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  return status;
}

// ---- aggressive mode, initiator: AM2, and AM3 ----

StatusCode C_Phase1Session::AggressiveInitiatorSignature(C_ReceivedMessage& message) {
  // Reads AM2, checks the responder and sends AM3. The chosen SA is processed first because it
  // settles the method, hash and group used by everything after it. The keys must be derived
  // before VerifySignature, and the certificate request is considered only after the signature has
  // held.
  bool requested = false;
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessChosenSAPayload(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  if (status >= 0) status = ProcessIDPayload(message);
  if (status >= 0) status = ProcessCertPayload(message);
  if (status >= 0) status = DerivePhase1Keys(m_state.GetAuthenticationMethod());
  if (status >= 0) status = VerifySignature(message);
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  if (status < 0) return status;
  // AM3: [CERT], [N INITIAL-CONTACT], [NAT-D, NAT-D], SIG_I, encrypted.
  const bool sendCert =
      (requested && m_apManager->AllowResponseToCertRequestWithUnencryptedCert()) || m_apManager->SendCertInPayload(true);
  const bool encrypt = m_apManager->EncryptAggressiveThirdMessage();
  // INITIAL-CONTACT tells the peer to drop older state, so it is sent only when AM3 is encrypted.
  // Without encryption IsInitialContact() is not even called.
  const bool initialContact = encrypt && IsInitialContact();
  // NAT-D payloads are added only when a NAT has been detected. Otherwise the local version
  // becomes NAT_TRAVERSAL_NONE, natd is false and the chain ignores that entry.
  const std::int32_t version = m_natDetected ? m_natTraversalVersion : NAT_TRAVERSAL_NONE;
  const bool natd = VersionCarriesNATD(version);
  PayloadChain chain;
  chain.Add(sendCert, NEXT_PAYLOAD_CERT, [this](Next next) { return WriteCertPayload(next); });
  chain.Add(initialContact, NEXT_PAYLOAD_NOTIFY, [this](Next next) {
    LogInfo(GetGlobalLog(), 0, "Send INITIAL-CONTACT");
    return WriteISAKMPNotify(NOTIFY_INITIAL_CONTACT, next);
  });
  chain.Add(natd, NATDPayloadType(version), [this, version](Next next) { return WriteNATDPayloads(version, next); });
  chain.Add(NEXT_PAYLOAD_SIG, [this](Next next) { return WriteSignaturePayload(next); });
  status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_AGGRESSIVE, chain.First());
  if (status >= 0) status = chain.Write();
  // Encrypting AM3 is a setting, not a fixed part of the exchange: without it the message goes out
  // in clear with the signature as its protection.
  if (status >= 0 && encrypt) status = EncryptOutgoing();
  if (status < 0) return status;
  // This tests the session's version and not the local one, so the flag is also set when NAT-D was
  // agreed on but no NAT was detected.
  if (VersionCarriesNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// Reads AM2 and checks HASH_R before anything is sent. ProcessChosenSAPayload must precede the KE
// and the derivation, which both depend on the negotiated parameters.
StatusCode C_Phase1Session::AggressiveInitiatorRSA(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessChosenSAPayload(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessRSAEncryptedID(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  if (status >= 0) status = DerivePhase1Keys(4);
  if (status >= 0) status = VerifyHash(message);
  if (status < 0) return status;
  return SendAggressiveThirdMessage();
}

// Follows the order in which the responder encrypted: the nonce gives Ke_r, which opens the
// identity and then the KE. The KE is read only after the chosen SA, and the phase-1 keys come
// last because they need the shared secret. AM3 is the same for both encryption classes once
// HASH_R is verified.
StatusCode C_Phase1Session::AggressiveInitiatorRevisedRSA(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessRSAEncryptedNonce(message);
  if (status >= 0) status = DeriveRevisedKey(false);
  if (status >= 0) status = ProcessEncryptedID(message);
  if (status >= 0) status = ProcessChosenSAPayload(message);
  if (status >= 0) status = ProcessEncryptedKE(message);
  if (status >= 0) status = DerivePhase1Keys(5);
  if (status >= 0) status = VerifyHash(message);
  if (status < 0) return status;
  return SendAggressiveThirdMessage();
}

// AM3 is handled by one method for all classes. The flag is true for the signature class and false
// for the two encryption classes, whose AM3 carries a hash where this one carries a signature.
StatusCode C_Phase1Session::AggressiveResponderFinishSignature(C_ReceivedMessage& message) {
  return AggressiveResponderFinish(message, true);
}

StatusCode C_Phase1Session::AggressiveResponderFinishRSA(C_ReceivedMessage& message) {
  return AggressiveResponderFinish(message, false);
}

StatusCode C_Phase1Session::AggressiveResponderFinishRevisedRSA(C_ReceivedMessage& message) {
  return AggressiveResponderFinish(message, false);
}
