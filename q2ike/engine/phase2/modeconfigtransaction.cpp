/*
 * Runs the encrypted exchange that may follow phase 1. ReceiveMessage decrypts a message, checks
 * its hash and offers the attributes in turn to the contivity answers, the XAUTH processor and the
 * address processor; what they want sent comes back through SendMessage, and what the user must
 * see goes through the Raise methods to the engine. The user's answer enters by
 * ModeConfigReturnResponseData. Messages in both directions share the IV kept in m_iv for
 * m_lastMessageId. Calls take m_lock before a processor's lock, and the processors call back on
 * the same thread, so the mutex must be re-entrant.
 */
#include "q2ike/engine/phase2/modeconfigtransaction.h"

#include <cstring>
#include <new>

#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/messagecipher.h"
#include "q2ike/engine/phase1/phase1payloads.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/util/ike/ikeeventbuilders.h"
#include "q2ike/util/ikeevent.h"

// A failure in any step is reported through status, and only a full setup reaches
// MODECONFIG_READY, the state SetState needs to start the pull. Both processors hold a plain
// pointer back to this object, so they must not be used after it is gone.
ModeConfigTransaction::ModeConfigTransaction(StatusCode& status, C_Phase1Session* session)
    : m_lock(status), m_session(session) {
  if (status < 0) return;
  m_rpXAUTH = new (std::nothrow) ModeConfigXAUTHProcessor(status, this);
  if (m_rpXAUTH.Get() == nullptr) {
    LogAllocationFailure("m_rpXAUTH", __FILE__, __LINE__);
    status = MERR_NO_MEMORY;
    return;
  }
  if (status < 0) return;
  m_rpIPV4Addr = new (std::nothrow) ModeConfigIPV4AddrProcessor(status, this);
  if (m_rpIPV4Addr.Get() == nullptr) {
    LogAllocationFailure("m_rpIPV4Addr", __FILE__, __LINE__);
    status = MERR_NO_MEMORY;
    return;
  }
  if (status < 0) return;
  status = m_processors.Append(TRefPointer<ModeConfigProcessor>(m_rpXAUTH.Get()));
  if (status >= 0) status = m_processors.Append(TRefPointer<ModeConfigProcessor>(m_rpIPV4Addr.Get()));
  if (status >= 0) m_state = MODECONFIG_READY;
}

ModeConfigTransaction::~ModeConfigTransaction() { std::memset(m_secret, 0, sizeof(m_secret)); }

namespace {

bool XAUTHOn(C_Phase1Session* s) { return s->m_apManager.Get() != nullptr && s->m_apManager->XAUTHEnabled(); }
bool ModeConfigOn(C_Phase1Session* s) {
  return s->m_apManager.Get() != nullptr && s->m_apManager->ModeConfigEnabled();
}
bool ContivityOn(C_Phase1Session* s) {
  return s->m_apManager.Get() != nullptr && s->m_apManager->ContivityInteropEnabled();
}

// prf(SKEYID_a, M-ID | payloads) of a transaction message.
StatusCode TransactionHash(C_Phase1Session* session, const std::uint8_t messageId[4], const ConstByteArray* pieces,
                           std::uint32_t count, DynamicByteArray& out) {
  const mCrypto::HMACKeySetup* key = session->m_crypto.m_rpSKEYID_a.Get();
  if (key == nullptr) return MERR_WRONG_STATE;
  // The message ID and every payload the hash covers: at most all of a message's payloads.
  ConstByteArray all[C_ReceivedMessage::kMaxPayloads + 1];
  // Slot 0 holds the message ID, which ties the payloads to their exchange; two payloads thus give
  // three pieces in message order. The count is checked before the copying so that it stays within
  // the array.
  if (count > C_ReceivedMessage::kMaxPayloads) return MERR_INVALID_ARGUMENT;
  all[0] = ConstByteArray(messageId, 4);
  for (std::uint32_t i = 0; i < count; ++i) all[i + 1] = pieces[i];
  return ComputePrf(*key, all, count + 1, out);
}

}  // namespace

StatusCode ModeConfigTransaction::ReceiveMessage(const C_ReceivedMessage& message) {
  SyncLock lock(m_lock);
  const ByteArray& bytes = message.Bytes();
  // Byte 19 holds the flags and bytes 20 to 23 the message ID of the ISAKMP header, so the size
  // test has to come first. An unencrypted message is ignored without an error.
  if (bytes.Size() < kISAKMPHeaderSize) return MERR_MALFORMED;
  if ((bytes.Data()[19] & ISAKMP_FLAG_ENCRYPTION) == 0) return MSUCCESS;
  const std::uint8_t* messageId = bytes.Data() + 20;
  DynamicByteArray nextIV;
  StatusCode status = MSUCCESS;
  // The first message under a new ID starts from a derived IV, and later ones continue from where
  // the last left off. The size test covers the very first message, when no IV exists whatever the
  // stored ID holds. The ID is recorded last, after the IV belonging to it is in place.
  if (std::memcmp(messageId, m_lastMessageId, 4) != 0 || m_iv.Size() == 0) {
    DynamicByteArray iv;
    status = m_session->DeriveMessageIV(messageId, iv);
    if (status >= 0) status = m_iv.Assign(iv, false);
    if (status < 0) return status;
    std::memcpy(m_lastMessageId, messageId, 4);
  }
  status = m_session->DecryptIncomingWithIV(message, m_iv, nextIV);
  if (status < 0) return status;
  status = m_iv.Assign(nextIV, false);
  if (status < 0) return status;
  C_ReceivedMessage plain(status, m_session->m_plaintext);
  if (status >= 0) status = plain.ParsePayloads();
  if (status < 0) return status;
  ConstByteArray received;
  status = m_session->ReadHashPayload(plain, received);
  if (status < 0) return status;
  const TVector<C_PayloadEntry>& payloads = plain.Payloads();
  // The parse bounds the payloads of a message, so every attribute payload has its place here.
  ConstByteArray covered[C_ReceivedMessage::kMaxPayloads];
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    const std::uint8_t type = payloads[i].type;
    // The hash cannot cover itself, so it is left out; the remaining payloads are collected in
    // message order, because the order affects the result. A type other than attributes rejects
    // the message.
    if (type == NEXT_PAYLOAD_HASH) continue;
    if (type != NEXT_PAYLOAD_ATTRIBUTE || count >= C_ReceivedMessage::kMaxPayloads) {
      LogError(GetGlobalLog(), 0, "Unexpected payload type. E_NextPayload = %d.", static_cast<int>(type));
      return MERR_INVALID_ARGUMENT;
    }
    covered[count++] = payloads[i].payload;
  }
  DynamicByteArray computed(true);
  status = TransactionHash(m_session, messageId, covered, count, computed);
  if (status < 0) return status;
  // Nothing above has acted on an attribute yet; a mismatch must return here, before the manager
  // and the processors see the content.
  if (!Phase1HashMatches(received, computed, m_session->m_crypto.m_hashLength)) {
    LogError(GetGlobalLog(), 0, "hashPayloadArray != apHash->GetArray()");
    return MERR_WRONG_STATE;
  }
  if (m_session->m_apManager.Get() != nullptr) {
    status = m_session->m_apManager->MessageReceived(plain);
    if (status < 0) return status;
  }
  const bool contivity = ContivityOn(m_session);
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    const std::uint8_t type = payloads[i].type;
    if (type == NEXT_PAYLOAD_HASH) continue;
    if (type != NEXT_PAYLOAD_ATTRIBUTE) {
      LogError(GetGlobalLog(), 0, "Unexpected payload type. E_NextPayload = %d.", static_cast<int>(type));
      return MERR_MALFORMED;
    }
    C_AttributePayload attributes(status, payloads[i].payload);
    if (status < 0) return status;
    LogInfo(GetGlobalLog(), 0, "Received Attribute Message Type=%d (Encrypted=%s)", static_cast<int>(attributes.Type()),
            "yes");
    bool handled = false;
    // An attribute answered here sets handled, which keeps the whole payload from both processors,
    // including other attributes in it.
    if (contivity) {
      status = AnswerContivityAttributes(messageId, attributes.Identifier(), attributes.Attributes(), handled);
      if (status < 0) return status;
    }
    bool modeConfigMayProceed = true;
    if (XAUTHOn(m_session) && !handled) {
      status = m_rpXAUTH->ProcessMessage(attributes.Type(), messageId, attributes.Identifier(), attributes.Attributes(),
                                         handled, contivity);
      if (status < 0) return status;
      // The state is read after the call, since this very message may have completed XAUTH. With
      // XAUTH on, the address processor is reached only in that state, and not before it, after a
      // failure or once the exchange is done; with XAUTH off it is open at once.
      modeConfigMayProceed = m_state == MODECONFIG_XAUTH_SUCCEEDED;
    }
    if (ModeConfigOn(m_session) && !handled && modeConfigMayProceed) {
      status = m_rpIPV4Addr->ProcessMessage(attributes.Type(), messageId, attributes.Identifier(),
                                            attributes.Attributes(), handled, contivity);
      if (status < 0) return status;
    }
  }
  return MSUCCESS;
}

// Writes the message with room for the hash, hashes the attribute payload in plain form, fills the
// hash in and encrypts last. The order is fixed: the receiver decrypts before it checks, and the
// hash itself travels encrypted.
StatusCode ModeConfigTransaction::SendMessage(std::uint8_t messageType, const std::uint8_t messageId[4],
                                              std::uint16_t identifier,
                                              const mTList<C_ModeConfigAttribute>& attributes) {
  SyncLock lock(m_lock);
  if (m_session == nullptr || !m_session->m_keysDerived) {
    LogError(GetGlobalLog(), 0, "Mode-Config message must be encrypted but no SKEYID");
    return MERR_MALFORMED;
  }
  C_RetransmitBuffer& outgoing = m_session->Outgoing();
  const std::uint32_t hashSize = m_session->m_crypto.m_hashLength;
  StatusCode status = WriteTransactionHeader(outgoing, m_session->Cookies(), NEXT_PAYLOAD_HASH, ReadU32(messageId));
  DynamicByteArray& message = outgoing.Message();
  if (status >= 0) status = AppendEmptyPayload(NEXT_PAYLOAD_ATTRIBUTE, hashSize, message);
  // Taken before the attribute payload is written, so it marks where the hashed part begins. With
  // the 28-byte ISAKMP header, a 4-byte payload header and a 20-byte hash this is 52.
  const std::uint32_t attributeStart = message.Size();
  if (status >= 0) status = WriteAttributePayload(NEXT_PAYLOAD_NONE, messageType, identifier, attributes, message);
  if (status < 0) return status;
  DynamicByteArray hash(true);
  const ConstByteArray payload(message.Data() + attributeStart, message.Size() - attributeStart);
  status = TransactionHash(m_session, messageId, &payload, 1, hash);
  if (status < 0) return status;
  if (hash.Size() != hashSize) return MERR_WRONG_STATE;
  std::memcpy(message.Data() + kISAKMPHeaderSize + kPayloadHeaderSize, hash.Data(), hashSize);
  if (std::memcmp(messageId, m_lastMessageId, 4) != 0 || m_iv.Size() == 0) {
    DynamicByteArray iv;
    status = m_session->DeriveMessageIV(messageId, iv);
    if (status >= 0) status = m_iv.Assign(iv, false);
    if (status < 0) return status;
    std::memcpy(m_lastMessageId, messageId, 4);
  }
  status = EncryptMessage(*m_session, message, m_iv, true);
  if (status < 0) return status;
  return m_session->FinishAndSend(SEND_KIND_TRANSACTION, 0);
}

// Routes the answer by xauthRequest, the flag that went out with the event. True needs XAUTH on
// and goes to its processor; false needs mode config on and goes to the address processor. A true
// flag with XAUTH off is an error and is not handed to the address processor.
StatusCode ModeConfigTransaction::ModeConfigReturnResponseData(const std::uint8_t messageId[4],
                                                               std::uint16_t identifier,
                                                               const mTList<C_ModeConfigAttribute>& attributes,
                                                               bool xauthRequest) {
  SyncLock lock(m_lock);
  if (m_session == nullptr || m_session->State().GetState() != STATE_DONE) {
    LogError(GetGlobalLog(), 0, "ModeConfigReturnResponseData() called before Phase 1 Complete.");
    return -200;
  }
  const bool xauth = XAUTHOn(m_session);
  const bool modeConfig = ModeConfigOn(m_session);
  if (xauth && xauthRequest) return m_rpXAUTH->ProcessUserAuthenticationResponse(messageId, identifier, attributes);
  if (!modeConfig || xauthRequest) {
    LogError(GetGlobalLog(), 0,
             "Unexpected M-C response. bIsXAUTHRequest = %s, XAUTHEnabled = %s, IPV4AddrConfigEnabled = %s",
             xauthRequest ? "true" : "false", xauth ? "true" : "false", modeConfig ? "true" : "false");
    return MERR_INVALID_ARGUMENT;
  }
  return m_rpIPV4Addr->ReturnResponseData(messageId, identifier, attributes);
}

// The event carries the message ID, identifier and flags because the answer must bring them back:
// ModeConfigReturnResponseData routes by xauthRequest, and the reply is sent under the same ID.
// Without a peer, interface or engine the event has no way out, which is an error.
StatusCode ModeConfigTransaction::RaiseAttributeListEvent(const std::uint8_t messageId[4], std::uint16_t identifier,
                                                          const mTList<C_ModeConfigAttribute>& attributes,
                                                          bool followUp, bool xauthRequest) {
  if (m_session == nullptr || m_session->m_rpPeer.Get() == nullptr) return MERR_WRONG_STATE;
  C_Peer* peer = m_session->m_rpPeer.Get();
  C_NetworkInterface* networkInterface = peer->GetNetworkInterface();
  if (networkInterface == nullptr || networkInterface->GetEngine() == nullptr) return MERR_WRONG_STATE;
  IPAddress local;
  StatusCode status = networkInterface->GetAddress(local);
  if (status < 0) return status;
  TRefPointer<C_AttributeListEvent> rpEvent = new (std::nothrow) C_AttributeListEvent(
      status, local, peer->GetAddress(), peer->GetPort(), ConstByteArray(m_session->m_cookieI, 8),
      ConstByteArray(m_session->m_cookieR, 8), ConstByteArray(messageId, 4), identifier, attributes, followUp,
      xauthRequest);
  if (rpEvent.Get() == nullptr) {
    LogAllocationFailure("rpEvent", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  return networkInterface->GetEngine()->PostEvent(rpEvent.Get());
}

namespace {

// Serves event types that are built from interface, peer and session. Counted pointers are passed,
// so the event can keep the three alive after this call has returned.
template <class Event>
StatusCode PostSessionEvent(C_Phase1Session* session) {
  if (session == nullptr || session->m_rpPeer.Get() == nullptr) return MERR_WRONG_STATE;
  C_Peer* peer = session->m_rpPeer.Get();
  C_NetworkInterface* networkInterface = peer->GetNetworkInterface();
  if (networkInterface == nullptr || networkInterface->GetEngine() == nullptr) return MERR_WRONG_STATE;
  TRefPointer<C_NetworkInterface> rpInterface = networkInterface;
  TRefPointer<C_Peer> rpPeer = peer;
  TRefPointer<C_Phase1Session> rpSession = session;
  TRefPointer<Event> rpEvent = new (std::nothrow) Event(rpInterface, rpPeer, rpSession);
  if (rpEvent.Get() == nullptr) {
    LogAllocationFailure("rpEvent", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  return networkInterface->GetEngine()->PostEvent(rpEvent.Get());
}

}  // namespace

StatusCode ModeConfigTransaction::RaiseXAUTHComplete() { return PostSessionEvent<C_XAuthCompleteEvent>(m_session); }

StatusCode ModeConfigTransaction::RaiseXAUTHFailed() { return PostSessionEvent<C_XAuthFailedEvent>(m_session); }

// Stores the state, and on the step from READY to XAUTH_SUCCEEDED may first send the address
// request. That happens only for an initiator with mode config on and contivity off; with no
// request sent, the address processor stays in IDLE, where it takes a set from the gateway.
StatusCode ModeConfigTransaction::SetState(std::uint32_t state) {
  SyncLock lock(m_lock);
  if (m_session != nullptr && ModeConfigOn(m_session) && m_state == MODECONFIG_READY &&
      state == MODECONFIG_XAUTH_SUCCEEDED && !ContivityOn(m_session) && m_session->m_initiator) {
    // XAUTH is done: pull the configuration.
    StatusCode status = m_rpIPV4Addr->SendRequest();
    if (status < 0) return status;
  }
  m_state = state;
  return MSUCCESS;
}

std::uint32_t ModeConfigTransaction::GetState() {
  SyncLock lock(m_lock);
  return m_state;
}

StatusCode ModeConfigTransaction::StopRetransmission() {
  SyncLock lock(m_lock);
  if (m_session != nullptr) m_session->Outgoing().StopRetransmission();
  return MSUCCESS;
}

// Clearing the two fields first gives the new schedule a fresh start, with nothing carried over
// from an earlier one. The seconds already include the extra tenth added by ReturnResponseData.
StatusCode ModeConfigTransaction::SetContivityKeepAlive(std::uint32_t seconds, std::uint32_t limit) {
  SyncLock lock(m_lock);
  if (m_session == nullptr) return MERR_WRONG_STATE;
  m_session->m_contivityUnanswered = 0;
  m_session->m_contivityLastKeepAlive = 0;
  return m_session->SetContivityKeepAlive(seconds, limit);
}

// Answers two contivity attributes without asking the user. Attributes of other types are ignored;
// if one of the two was found, a reply is sent even when its list is empty.
StatusCode ModeConfigTransaction::AnswerContivityAttributes(const std::uint8_t messageId[4], std::uint16_t identifier,
                                                            const mTList<C_ModeConfigAttribute>& attributes,
                                                            bool& handled) {
  handled = false;
  mTList<C_ModeConfigAttribute> reply;
  StatusCode status = MSUCCESS;
  for (auto it = attributes.Begin(); it; ++it) {
    const std::uint16_t type = (*it)->AttributeType();
    if (type == ATTR_CONTIVITY_REQUEST) {
      handled = true;
      if ((*it)->AttributeKind() == MODE_CONFIG_ATTRIBUTE_VARIABLE) continue;
      TRefPointer<C_ModeConfigAttribute> rp = new (std::nothrow) C_ModeConfigBasicAttribute(ATTR_CONTIVITY_REQUEST, 0);
      if (rp.Get() == nullptr) return MERR_NO_MEMORY;
      status = reply.Append(rp);
    } else if (type == ATTR_CONTIVITY_VERSION) {
      handled = true;
      DynamicByteArray text;
      if (m_session->m_apManager.Get() != nullptr) status = m_session->m_apManager->GetClientVersionText(text);
      std::uint8_t value[50] = {};
      // The field sent is a fixed 50 bytes: a text of 12 bytes is followed by 38 zeros, and one of
      // 60 is cut to 50 with no zero added at the end.
      if (status >= 0) std::memcpy(value, text.Data(), text.Size() < 50 ? text.Size() : 50);
      TRefPointer<C_ModeConfigAttribute> rp;
      if (status >= 0) {
        rp = new (std::nothrow) C_ModeConfigVariableAttribute(status, ATTR_CONTIVITY_VERSION, ConstByteArray(value, 50));
        if (rp.Get() == nullptr) return MERR_NO_MEMORY;
      }
      if (status >= 0) status = reply.Append(rp);
    }
    if (status < 0) return status;
  }
  if (!handled) return MSUCCESS;
  return SendMessage(MODECONFIG_REPLY, messageId, identifier, reply);
}
