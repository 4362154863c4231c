// The phase-1 exchanges of the pre-shared-key class: main mode (MM1 to MM6) and aggressive mode
// (AM1 to AM3), for both roles, and the first messages and dispatch of every class (the
// certificate classes' own messages are in phase1certificateexchanges.cpp).
//
//   main mode       initiator                         responder
//     MM1           HDR, SA, [VID]                 ->
//     MM2                                          <- HDR, [VID XAUTH], SA
//     MM3           HDR, KE, Ni, [NAT-D, NAT-D]    ->
//     MM4                                          <- HDR, KE, Nr, [NAT-D, NAT-D]
//     MM5           HDR*, IDii, [N], HASH_I        ->               (port 4500 with NAT-T)
//     MM6                                          <- HDR*, IDir, HASH_R
//   aggressive      AM1 HDR, SA, [VID], KE, Ni, IDii, [VID]  ->
//                   AM2 <- HDR, SA, [VID], KE, Nr, IDir, HASH_R, [VID, NAT-D, NAT-D]
//                   AM3 HDR*, [N], HASH_I, [NAT-D, NAT-D]    ->
//
// NAT traversal in main mode follows RFC 3947: the vendor IDs of MM1 and MM2 agree on a version,
// MM3 and MM4 carry each side's NAT-D payloads over the addresses and ports of port 500, and from
// MM5 on the session speaks on port 4500 with the non-ESP marker.
#include <cstring>

#include "mlib/log.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/phase1/nattraversal.h"
#include "q2ike/engine/phase1/payloadchain.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/sapayload.h"

namespace {

bool HasNATD(std::int32_t version) { return VersionCarriesNATD(version); }

bool IsCertificateMethod(std::uint32_t method) {
  switch (method) {
    case 4:
    case 5:
    case 65007:
    case 65008:
    case 65009:
    case 65010:
      return true;
    default:
      return false;
  }
}

// A method outside the four classes (DSS, the hybrid values, unknown values).
StatusCode RefuseMethod(std::uint32_t method, StatusCode status) {
  LogCritical(GetGlobalLog(), 0, "Invalid E_ISAKMPAuthenticationMethod %d", static_cast<int>(method));
  return status;
}

}  // namespace

StatusCode C_Phase1Session::ParseAndShow(C_ReceivedMessage& message) {
  StatusCode status = message.ParsePayloads();
  if (status < 0) return status;
  return m_apManager.Get() != nullptr ? m_apManager->MessageReceived(message) : StatusCode(MSUCCESS);
}

StatusCode C_Phase1Session::DecryptAndParse(C_ReceivedMessage& message, TAutoPointer<C_ReceivedMessage>& apPlain,
                                            DynamicByteArray& nextIV) {
  StatusCode status = DecryptIncoming(message, nextIV);
  if (status < 0) return status;
  apPlain = new (std::nothrow) C_ReceivedMessage(status, m_plaintext);
  if (apPlain.Get() == nullptr) {
    LogAllocationFailure("apPlain", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  return ParseAndShow(*apPlain);
}

// ---- the initiator's first message ----

StatusCode C_Phase1Session::SendInitialPacket() {
  C_ManagerPhase1Session* manager = m_apManager.Get();
  if (manager == nullptr) return MERR_WRONG_STATE;
  std::int32_t notify = 0;
  StatusCode status = manager->GetProposalList(notify, m_proposals);
  if (status < 0) {
    SetPendingNotify(notify);
    return status;
  }
  if (m_proposals.IsEmpty()) {
    LogWarning(GetGlobalLog(), 0, "Manager did not suggest proposal list. Not sending initial packet");
    return MSUCCESS;
  }
  const std::uint32_t state = m_state.GetState();
  const std::uint32_t natMap = manager->NATTraversalModeMap() & 0xBFF;
  const bool xauth = manager->XAUTHEnabled();
  if (state == STATE_MM_I_START) {
    // MM1: SA, [VID XAUTH], [CR], [VID NAT-T ...].
    std::uint32_t common = 0;
    bool mixed = false;
    for (auto proposal = m_proposals.Begin(); proposal; ++proposal)
      for (auto record = proposal->Begin(); record; ++record) {
        const std::uint32_t method = ISAKMPAuthenticationMethod(*record);
        if (common == 0) common = method;
        mixed = mixed || method != common;
      }
    const bool certRequest = manager->SendCertRequestIfPeerCertIsNotFound() && (mixed || IsCertificateMethod(common));
    const std::uint8_t afterCR = natMap != 0 ? NEXT_PAYLOAD_VENDOR_ID : NEXT_PAYLOAD_NONE;
    const std::uint8_t afterXAUTH = certRequest ? std::uint8_t{NEXT_PAYLOAD_CR} : afterCR;
    const std::uint8_t afterSA = xauth ? std::uint8_t{NEXT_PAYLOAD_VENDOR_ID} : afterXAUTH;
    status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_MAIN, NEXT_PAYLOAD_SA);
    if (status >= 0) status = WriteOurSAPayload(afterSA);
    if (status >= 0 && xauth) status = WriteXAUTHVendorID(afterXAUTH);
    if (status >= 0 && certRequest) status = WriteCertRequestPayload(afterCR);
    if (status >= 0 && natMap != 0) status = WriteNATTraversalVendorIDs(natMap, NEXT_PAYLOAD_NONE);
    if (status < 0) return status;
    return FinishAndSend(SEND_KIND_NORMAL, 0);
  }
  if (state != STATE_AM_I_START) {
    LogError(GetGlobalLog(), 0, "Invalid C_SessionState %d", static_cast<int>(state));
    return MERR_WRONG_STATE;
  }
  status = SelectFirstProposal(m_proposals);
  if (status < 0) return status;
  const std::uint32_t method = ISAKMPAuthenticationMethod(*ChosenRecord());
  m_state.SetAuthenticationMethod(method);
  switch (MethodClass(method)) {
    case E_MethodClass::PreSharedKey:
      break;
    case E_MethodClass::Signature:
      return SendAggressiveFirstSignature();
    case E_MethodClass::RSAEncryption:
      return SendAggressiveFirstRSA();
    case E_MethodClass::RevisedRSAEncryption:
      return SendAggressiveFirstRevisedRSA();
    default:
      return RefuseMethod(method, MERR_MALFORMED);
  }
  // AM1: SA, [VID XAUTH], KE, Ni, IDii, [VID NAT-T ...], [VID Contivity].
  const bool contivity = manager->ContivityInteropEnabled();
  const bool xauthVID = xauth && !contivity;
  const std::uint8_t afterNATT = contivity ? NEXT_PAYLOAD_VENDOR_ID : NEXT_PAYLOAD_NONE;
  const std::uint8_t afterID = natMap != 0 || contivity ? NEXT_PAYLOAD_VENDOR_ID : NEXT_PAYLOAD_NONE;
  status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_AGGRESSIVE, NEXT_PAYLOAD_SA);
  if (status >= 0) status = WriteOurSAPayload(xauthVID ? NEXT_PAYLOAD_VENDOR_ID : NEXT_PAYLOAD_KE);
  if (status >= 0 && xauthVID) status = WriteXAUTHVendorID(NEXT_PAYLOAD_KE);
  if (status >= 0) status = WriteKEPayload(NEXT_PAYLOAD_NONCE);
  if (status >= 0) status = WriteNoncePayload(NEXT_PAYLOAD_ID);
  if (status >= 0) status = WriteIDPayload(afterID);
  if (status >= 0 && natMap != 0) status = WriteNATTraversalVendorIDs(natMap, afterNATT);
  if (status >= 0 && contivity) status = WriteContivityVendorID(NEXT_PAYLOAD_NONE);
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// ---- main mode, responder ----

StatusCode C_Phase1Session::ProcessMainFirstPacket(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessPeerSAPayload(message);
  if (status >= 0) status = ChoosePeerProposal(message);
  if (status < 0) return status;
  const std::uint32_t method = ISAKMPAuthenticationMethod(*ChosenRecord());
  const E_MethodClass methodClass = MethodClass(method);
  if (methodClass == E_MethodClass::None) return RefuseMethod(method, MERR_INVALID_ARGUMENT);
  status = ProcessCertPayload(message);
  bool requested = false;
  if (status >= 0) status = ProcessCertRequestPayload(message, requested);
  // The NAT-T version from the initiator's vendor IDs (RFC 3947 section 3.1); it takes effect
  // for the socket only from MM5 on, so MM2 leaves on port 500 before the version is kept.
  if (status >= 0) status = AgreeNATTraversal(message);
  if (status < 0) return status;
  const std::int32_t agreed = m_natTraversalVersion;
  m_natTraversalVersion = NAT_TRAVERSAL_NONE;
  const bool natt = HasNATD(agreed);
  // MM2: [VID XAUTH], SA, [CERT], [CR] (the RSA-encryption classes), [VID of the agreed NAT-T
  // version].
  const bool encryption =
      methodClass == E_MethodClass::RSAEncryption || methodClass == E_MethodClass::RevisedRSAEncryption;
  PayloadChain chain;
  chain.Add(m_apManager->XAUTHEnabled(), NEXT_PAYLOAD_VENDOR_ID, [this](std::uint8_t next) { return WriteXAUTHVendorID(next); });
  chain.Add(NEXT_PAYLOAD_SA, [this](std::uint8_t next) { return WriteChosenSAPayload(next); });
  chain.Add(encryption && m_certRequestReceived && m_apManager->AllowResponseToCertRequestWithUnencryptedCert(),
            NEXT_PAYLOAD_CERT, [this](std::uint8_t next) { return WriteCertPayload(next); });
  chain.Add(encryption && m_apManager->SendCertRequestIfPeerCertIsNotFound(), NEXT_PAYLOAD_CR,
            [this](std::uint8_t next) { return WriteCertRequestPayload(next); });
  chain.Add(natt, NEXT_PAYLOAD_VENDOR_ID,
            [this, agreed](std::uint8_t next) { return WriteNATTraversalVendorIDs(1u << agreed, next); });
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, chain.First(), m_cookieR);
  if (status >= 0) status = chain.Write();
  if (status < 0) return status;
  m_state.SetAuthenticationMethod(method);
  status = FinishAndSend(EXCHANGE_MAIN, 0);
  if (status >= 0) m_natTraversalVersion = agreed;
  return status;
}

StatusCode C_Phase1Session::MainResponderPreSharedKey(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  // The initiator's NAT-D payloads of MM3 (RFC 3947 section 3.2).
  const bool natd = HasNATD(m_natTraversalVersion);
  if (status >= 0 && natd) status = ProcessNATDPayloads(message, m_natTraversalVersion);
  if (status < 0) return status;
  // MM4: KE, Nr, [NAT-D, NAT-D]; the keys are derived once the payloads are written.
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, NEXT_PAYLOAD_KE, m_cookieR);
  if (status >= 0) status = WriteKEPayload(NEXT_PAYLOAD_NONCE);
  if (status >= 0) status = WriteNoncePayload(natd ? NATDPayloadType(m_natTraversalVersion) : std::uint8_t{NEXT_PAYLOAD_NONE});
  if (status >= 0 && natd) status = WriteNATDPayloads(m_natTraversalVersion, NEXT_PAYLOAD_NONE);
  if (status >= 0) status = DerivePhase1Keys(1);
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

StatusCode C_Phase1Session::MainResponderFinishPreSharedKey(C_ReceivedMessage& message) {
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = DecryptAndParse(message, apPlain, nextIV);
  if (status >= 0) status = ProcessIDPayload(*apPlain);
  if (status >= 0) status = VerifyHash(*apPlain);
  if (status < 0) return status;
  // The IV chain continues from MM5's last cipher block.
  status = m_iv.Assign(nextIV, true);
  if (status < 0) return status;
  // MM6: IDir, HASH_R.
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, NEXT_PAYLOAD_ID, m_cookieR);
  if (status >= 0) status = WriteIDPayload(NEXT_PAYLOAD_HASH);
  if (status >= 0) status = WriteHashPayload(NEXT_PAYLOAD_NONE);
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  if (HasNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

// ---- main mode, initiator ----

StatusCode C_Phase1Session::MainInitiatorProcessSecondMessage(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessChosenSAPayload(message);
  if (status >= 0) status = AgreeNATTraversal(message);
  if (status < 0) return status;
  const std::uint32_t method = ISAKMPAuthenticationMethod(*ChosenRecord());
  switch (MethodClass(method)) {
    case E_MethodClass::PreSharedKey:
      m_state.SetAuthenticationMethod(method);
      return MainInitiatorSendThirdPreSharedKey();
    case E_MethodClass::Signature:
      m_state.SetAuthenticationMethod(method);
      return MainInitiatorSendThirdSignature(message);
    case E_MethodClass::RSAEncryption:
      m_state.SetAuthenticationMethod(method);
      return MainInitiatorSendThirdRSA(message);
    case E_MethodClass::RevisedRSAEncryption:
      m_state.SetAuthenticationMethod(method);
      return MainInitiatorSendThirdRevisedRSA(message);
    default:
      return RefuseMethod(method, MERR_WRONG_STATE);
  }
}

StatusCode C_Phase1Session::MainInitiatorSendThirdPreSharedKey() {
  // MM3: KE, Ni, [NAT-D, NAT-D] over the addresses and ports of this port-500 datagram.
  const bool natd = HasNATD(m_natTraversalVersion);
  const std::uint8_t natdType = NATDPayloadType(m_natTraversalVersion);
  StatusCode status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_MAIN, NEXT_PAYLOAD_KE);
  if (status >= 0) status = WriteKEPayload(NEXT_PAYLOAD_NONCE);
  if (status >= 0) status = WriteNoncePayload(natd ? natdType : std::uint8_t{NEXT_PAYLOAD_NONE});
  if (status >= 0 && natd) status = ComputeNATDHashes();
  if (status >= 0 && natd) status = WriteNATDPayloads(m_natTraversalVersion, NEXT_PAYLOAD_NONE);
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

StatusCode C_Phase1Session::MainInitiatorPreSharedKey(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  // The responder's NAT-D payloads come with MM4.
  if (status >= 0 && HasNATD(m_natTraversalVersion)) status = ProcessNATDPayloads(message, m_natTraversalVersion);
  if (status >= 0) status = DerivePhase1Keys(1);
  if (status < 0) return status;
  // MM5: IDii, [N INITIAL-CONTACT], HASH_I, encrypted.
  const bool initialContact = IsInitialContact();
  status = WriteHeader(m_outgoing, Cookies(), EXCHANGE_MAIN, NEXT_PAYLOAD_ID);
  if (status >= 0) status = WriteIDPayload(initialContact ? NEXT_PAYLOAD_NOTIFY : NEXT_PAYLOAD_HASH);
  if (status >= 0 && initialContact) {
    LogInfo(GetGlobalLog(), 0, "Send INITIAL-CONTACT");
    status = WriteISAKMPNotify(NOTIFY_INITIAL_CONTACT, NEXT_PAYLOAD_HASH);
  }
  if (status >= 0) status = WriteHashPayload(NEXT_PAYLOAD_NONE);
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  // From MM5 on, an agreed NAT-T version moves the exchange to port 4500.
  if (HasNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

StatusCode C_Phase1Session::MainInitiatorFinishPreSharedKey(C_ReceivedMessage& message) {
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = DecryptAndParse(message, apPlain, nextIV);
  if (status >= 0) status = ProcessIDPayload(*apPlain);
  if (status >= 0) status = VerifyHash(*apPlain);
  if (status >= 0) status = m_iv.Assign(nextIV, true);
  if (status < 0) return status;
  return m_state.Advance(false);
}

// ---- aggressive mode ----

StatusCode C_Phase1Session::ProcessAggressiveFirstPacket(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessPeerSAPayload(message);
  if (status >= 0) status = CryptoContainerSetup(m_crypto, m_peerEncryption, m_peerHash, m_peerKeyLength);
  if (status < 0) return status;
  // The RSA-encryption classes carry their identity encrypted: the peer's first transform names
  // the class, and the builder decrypts the identity before the manager chooses.
  const E_MethodClass firstClass = MethodClass(m_peerMethod);
  std::uint32_t method = m_peerMethod;
  if (firstClass == E_MethodClass::RSAEncryption || firstClass == E_MethodClass::RevisedRSAEncryption) {
    status = firstClass == E_MethodClass::RSAEncryption ? AggressiveResponderRSA(message)
                                                        : AggressiveResponderRevisedRSA(message);
    if (status < 0) return status;
    method = ISAKMPAuthenticationMethod(*ChosenRecord());
  } else {
    // The peer's identity first (the manager finds its rule by it), then the choice: the reply
    // follows the method of the proposal the manager chooses, not the peer's first transform,
    // and a method outside the classes is refused before anything is sent.
    status = ProcessIDPayload(message);
    if (status >= 0) status = ChoosePeerProposal(message);
    if (status < 0) return status;
    method = ISAKMPAuthenticationMethod(*ChosenRecord());
    switch (MethodClass(method)) {
      case E_MethodClass::PreSharedKey:
        status = AggressiveResponderPreSharedKey(message);
        break;
      case E_MethodClass::Signature:
        status = AggressiveResponderSignature(message);
        break;
      default:
        // Also the hybrid values 64221 and 64222, which this engine cannot finish either way.
        return RefuseMethod(method, MERR_INVALID_ARGUMENT);
    }
    if (status < 0) return status;
  }
  m_state.SetAuthenticationMethod(method);
  return FinishAndSend(EXCHANGE_AGGRESSIVE, 0);
}

StatusCode C_Phase1Session::AggressiveResponderPreSharedKey(C_ReceivedMessage& message) {
  // The ID payload and the choice of proposal were read by ProcessAggressiveFirstPacket.
  StatusCode status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  if (status >= 0) status = AgreeNATTraversal(message);
  if (status < 0) return status;
  const bool xauth = m_apManager->XAUTHEnabled();
  const bool contivity = m_apManager->ContivityInteropEnabled();
  const bool vid = xauth || contivity;
  // AM2: SA, [VID], KE, Nr, IDir, HASH_R, [VID of the agreed version, NAT-D, NAT-D].
  status = CopyReceivedHeader(m_outgoing, message);
  if (status >= 0) status = SetNextPayloadAndResponderCookie(m_outgoing, NEXT_PAYLOAD_SA, m_cookieR);
  if (status >= 0) status = WriteChosenSAPayload(vid ? NEXT_PAYLOAD_VENDOR_ID : NEXT_PAYLOAD_KE);
  if (status >= 0 && contivity) status = WriteContivityVendorID(NEXT_PAYLOAD_KE);
  if (status >= 0 && xauth && !contivity) status = WriteXAUTHVendorID(NEXT_PAYLOAD_KE);
  if (status >= 0) status = WriteKEPayload(NEXT_PAYLOAD_NONCE);
  if (status >= 0) status = WriteNoncePayload(NEXT_PAYLOAD_ID);
  if (status >= 0) status = WriteIDPayload(NEXT_PAYLOAD_HASH);
  if (status >= 0) status = DerivePhase1Keys(1);
  if (status < 0) return status;
  const std::int32_t version = m_natTraversalVersion;
  if (!HasNATD(version)) return WriteHashPayload(NEXT_PAYLOAD_NONE);
  const std::uint8_t natdType = NATDPayloadType(version);
  status = WriteHashPayload(NEXT_PAYLOAD_VENDOR_ID);
  if (status >= 0) status = WriteNATTraversalVendorIDs(1u << version, natdType);
  if (status >= 0) status = ComputeNATDHashes();
  if (status >= 0) status = WriteNATDPayloads(version, NEXT_PAYLOAD_NONE);
  return status;
}

StatusCode C_Phase1Session::AggressiveInitiatorPreSharedKey(C_ReceivedMessage& message) {
  StatusCode status = ParseAndShow(message);
  if (status >= 0) status = ProcessChosenSAPayload(message);
  if (status >= 0) status = AgreeNATTraversal(message);
  if (status >= 0 && HasNATD(m_natTraversalVersion)) status = ComputeNATDHashes();
  if (status >= 0 && HasNATD(m_natTraversalVersion)) status = ProcessNATDPayloads(message, m_natTraversalVersion);
  if (status >= 0) status = ProcessKEPayload(message);
  if (status >= 0) status = ProcessNoncePayload(message);
  if (status >= 0) status = ProcessIDPayload(message);
  if (status >= 0) status = DerivePhase1Keys(1);
  if (status >= 0) status = VerifyHash(message);
  if (status < 0) return status;
  return SendAggressiveThirdMessage();
}

StatusCode C_Phase1Session::SendAggressiveThirdMessage() {
  const bool initialContact = m_apManager->EncryptAggressiveThirdMessage() && IsInitialContact();
  const std::int32_t version = m_natDetected ? m_natTraversalVersion : NAT_TRAVERSAL_NONE;
  const bool natd = HasNATD(version);
  // AM3: [N INITIAL-CONTACT], HASH_I, [NAT-D, NAT-D], encrypted.
  StatusCode status =
      WriteHeader(m_outgoing, Cookies(), EXCHANGE_AGGRESSIVE, initialContact ? NEXT_PAYLOAD_NOTIFY : NEXT_PAYLOAD_HASH);
  if (status >= 0 && initialContact) {
    LogInfo(GetGlobalLog(), 0, "Send INITIAL-CONTACT");
    status = WriteISAKMPNotify(NOTIFY_INITIAL_CONTACT, NEXT_PAYLOAD_HASH);
  }
  if (status >= 0) status = WriteHashPayload(natd ? NATDPayloadType(version) : std::uint8_t{NEXT_PAYLOAD_NONE});
  if (status >= 0 && natd) status = WriteNATDPayloads(version, NEXT_PAYLOAD_NONE);
  if (status >= 0 && m_apManager->EncryptAggressiveThirdMessage()) status = EncryptOutgoing();
  if (status < 0) return status;
  if (HasNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

StatusCode C_Phase1Session::AggressiveResponderFinishPreSharedKey(C_ReceivedMessage& message) {
  return AggressiveResponderFinish(message, false);
}

StatusCode C_Phase1Session::AggressiveResponderFinish(C_ReceivedMessage& message, bool signature) {
  const bool encrypted = message.Bytes().Size() > 19 && (message.Bytes().Data()[19] & ISAKMP_FLAG_ENCRYPTION) != 0;
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = encrypted ? DecryptAndParse(message, apPlain, nextIV) : ParseAndShow(message);
  if (status < 0) return status;
  C_ReceivedMessage& plain = encrypted ? *apPlain : message;
  if (signature) {
    status = ProcessCertPayload(plain);
    if (status >= 0) status = VerifySignature(plain);
  } else {
    status = VerifyHash(plain);
  }
  if (status < 0) return status;
  if (encrypted) {
    status = m_iv.Assign(nextIV, true);
    if (status < 0) return status;
  }
  if (HasNATD(m_natTraversalVersion)) m_natTraversalFloated = true;
  return m_state.Advance(false);
}
