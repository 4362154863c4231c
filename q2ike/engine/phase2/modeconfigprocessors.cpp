/*
 * Filters the attributes of incoming configuration messages, passes the user's share on as events,
 * and turns the user's answers into replies and acks. Two independent state machines do this, one
 * for extended authentication and one for address settings; both send, raise events and report
 * progress through the ModeConfigTransaction they were built with. A gateway message moves a
 * machine into a waiting state, and an answer is acted on only while it waits. Each machine holds
 * its own lock while it calls the transaction. Attributes passed on unchanged are shared between
 * lists by reference count.
 */
#include "q2ike/engine/phase2/modeconfigprocessors.h"

#include <cstring>
#include <new>

#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase2/modeconfigtransaction.h"

namespace {

bool IsBasic(const C_ModeConfigAttribute& a) { return a.AttributeKind() == MODE_CONFIG_ATTRIBUTE_BASIC; }
bool IsVariable(const C_ModeConfigAttribute& a) { return a.AttributeKind() == MODE_CONFIG_ATTRIBUTE_VARIABLE; }

// The casts here and in BasicValue check nothing themselves, so the caller must already have seen
// IsVariable or IsBasic succeed for the same attribute.
const C_ModeConfigVariableAttribute& AsVariable(const C_ModeConfigAttribute& a) {
  return static_cast<const C_ModeConfigVariableAttribute&>(a);
}
std::uint16_t BasicValue(const C_ModeConfigAttribute& a) {
  return static_cast<const C_ModeConfigBasicAttribute&>(a).Value();
}

StatusCode AppendShared(mTList<C_ModeConfigAttribute>& list, const TRefPointer<C_ModeConfigAttribute>& attribute) {
  return list.Append(attribute);
}

StatusCode AppendEmptyVariable(mTList<C_ModeConfigAttribute>& list, std::uint16_t type) {
  StatusCode status = MSUCCESS;
  TRefPointer<C_ModeConfigAttribute> rp = new (std::nothrow) C_ModeConfigVariableAttribute(status, type, ConstByteArray());
  // A failed nothrow new runs no constructor and leaves status at MSUCCESS, so the null test is
  // needed besides the status that the constructor reports.
  if (rp.Get() == nullptr) return MERR_NO_MEMORY;
  if (status < 0) return status;
  return list.Append(rp);
}

StatusCode AppendVariable(mTList<C_ModeConfigAttribute>& list, std::uint16_t type, const ByteArray& value) {
  StatusCode status = MSUCCESS;
  TRefPointer<C_ModeConfigAttribute> rp = new (std::nothrow) C_ModeConfigVariableAttribute(status, type, value);
  if (rp.Get() == nullptr) return MERR_NO_MEMORY;
  if (status < 0) return status;
  return list.Append(rp);
}

bool InRange(std::uint16_t type, std::uint16_t low, std::uint16_t high) { return type >= low && type <= high; }

}  // namespace

// The output is 17 bytes: the identifier, then the 16-byte digest. The first failing step stops
// the chain and may leave response partly filled, so it is usable only on success.
StatusCode ComputeCHAPResponse(const ByteArray& password, const ByteArray& challenge, DynamicByteArray& response) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  TAutoPointer<mCrypto::HashEngine> apMD5;
  StatusCode status = lib->CreateHash(apMD5, mCrypto::kHashMD5);
  if (status < 0) return status;
  const std::uint8_t identifier = 0xAA;
  status = apMD5->Write(ConstByteArray(&identifier, 1));
  if (status >= 0) status = apMD5->Write(password);
  if (status >= 0) status = apMD5->Write(challenge);
  if (status >= 0) status = apMD5->Complete();
  if (status >= 0) status = response.SetSize(0, false);
  if (status >= 0) status = response.AppendByte(identifier);
  if (status >= 0) status = response.Append(apMD5->GetDigest());
  return status;
}

// ---- the IPv4-address processor ----

ModeConfigIPV4AddrProcessor::ModeConfigIPV4AddrProcessor(StatusCode& status, ModeConfigTransaction* transaction)
    : m_transaction(transaction), m_lock(status) {}

// Starts the pull with six empty attributes, each naming a setting the gateway should fill in.
// Outside IDLE it sends nothing and still reports success, so a repeated call cannot start a
// second exchange. The state moves after a successful send, which leaves a failed attempt in IDLE
// and repeatable.
StatusCode ModeConfigIPV4AddrProcessor::SendRequest() {
  SyncLock lock(m_lock);
  if (m_state != IDLE) return MSUCCESS;
  mTList<C_ModeConfigAttribute> request;
  StatusCode status = MSUCCESS;
  for (std::uint16_t type : {ATTR_INTERNAL_IP4_ADDRESS, ATTR_INTERNAL_IP4_NETMASK, ATTR_INTERNAL_IP4_DNS,
                             ATTR_INTERNAL_IP4_NBNS, ATTR_BANNER, ATTR_DEFAULT_DOMAIN}) {
    status = AppendEmptyVariable(request, type);
    if (status < 0) return status;
  }
  std::uint8_t messageId[4] = {};
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  // A message ID of zero belongs to phase 1: draw again.
  do {
    status = lib->GetRandomBytes(MutableByteArray(messageId, 4));
    if (status < 0) return status;
  } while (messageId[0] == 0 && messageId[1] == 0 && messageId[2] == 0 && messageId[3] == 0);
  status = m_transaction->SendMessage(MODECONFIG_REQUEST, messageId, 0, request);
  if (status < 0) return status;
  m_state = REQUEST_SENT;
  return MSUCCESS;
}

// Takes a set in IDLE or a reply in REQUEST_SENT; other message types are errors in these two
// states. In the three later states a message is left unhandled without an error, so a repeated
// one raises no second event. Once the filter has passed, handled is true even if no attribute was
// kept.
StatusCode ModeConfigIPV4AddrProcessor::ProcessMessage(std::uint8_t type, const std::uint8_t messageId[4],
                                                       std::uint16_t identifier,
                                                       const mTList<C_ModeConfigAttribute>& attributes, bool& handled,
                                                       bool contivity) {
  SyncLock lock(m_lock);
  handled = false;
  if (m_state == IDLE && type != MODECONFIG_SET) return MERR_WRONG_STATE;
  if (m_state == REQUEST_SENT && type != MODECONFIG_REPLY) return MERR_WRONG_STATE;
  if (m_state != IDLE && m_state != REQUEST_SENT) return MSUCCESS;
  LogInfo(GetGlobalLog(), 0, "ModeConfigIPV4AddrProcessor: Processing Message Identifier=%08x",
          static_cast<unsigned>(identifier));
  mTList<C_ModeConfigAttribute> filtered;
  StatusCode status = MSUCCESS;
  for (auto it = attributes.Begin(); it; ++it) {
    const C_ModeConfigAttribute& a = **it;
    const std::uint16_t t = a.AttributeType();
    bool keep = false;
    bool wantBasic = false;
    if (InRange(t, 1, 4) || t == ATTR_TYPE_6 || t == ATTR_BANNER || t == ATTR_DEFAULT_DOMAIN) {
      keep = true;
    } else if (t == ATTR_CONTIVITY_SPLIT || t == ATTR_CONTIVITY_DOMAIN || t == ATTR_CONTIVITY_KEEPALIVE_INTERVAL ||
               t == ATTR_CONTIVITY_KEEPALIVE_LIMIT) {
      keep = contivity;
    } else if (t == ATTR_CONTIVITY_NO_KEEPALIVE) {
      keep = contivity;
      wantBasic = true;
    } else {
      LogInfo(GetGlobalLog(), 0, "IPV4AddrProcessor: Ignoring attribute type %d.", static_cast<int>(t));
    }
    if (!keep) continue;
    // A known type of the wrong kind rejects the whole message before anything is stored or
    // raised, while an unknown type, such as 5, is merely skipped. The casts in the set branch
    // below rely on this check.
    if (wantBasic ? !IsBasic(a) : !IsVariable(a)) return MERR_INVALID_ARGUMENT;
    status = AppendShared(filtered, *it);
    if (status < 0) return status;
  }
  handled = true;
  mTList<C_ModeConfigAttribute> forUser;
  if (m_state == REQUEST_SENT) {
    // The request is answered: it is no longer resent.
    m_transaction->StopRetransmission();
    for (auto it = filtered.Begin(); it; ++it) {
      const std::uint16_t t = (*it)->AttributeType();
      if (InRange(t, 1, 4) || t == ATTR_TYPE_6 || t == ATTR_BANNER || t == ATTR_DEFAULT_DOMAIN) {
        status = AppendShared(forUser, *it);
        if (status < 0) return status;
      } else {
        LogInfo(GetGlobalLog(), 0, "ProcessISAKMPConfigSet: Ignoring attribute %d.", static_cast<int>(t));
      }
    }
    // The lock covers both the event and the state change, so an answer arriving on another thread
    // waits until REPLY_RECEIVED is set and is not turned away as out of order.
    status = m_transaction->RaiseAttributeListEvent(messageId, identifier, forUser, false, false);
    if (status < 0) return status;
    m_state = REPLY_RECEIVED;
    return MSUCCESS;
  }
  // A set from the gateway.
  for (auto it = filtered.Begin(); it; ++it) {
    const std::uint16_t t = (*it)->AttributeType();
    if (t == ATTR_CONTIVITY_NO_KEEPALIVE || InRange(t, 1, 4) || t == ATTR_TYPE_6 || t == ATTR_CONTIVITY_SPLIT ||
        t == ATTR_CONTIVITY_DOMAIN || t == ATTR_BANNER || t == ATTR_DEFAULT_DOMAIN) {
      status = AppendShared(forUser, *it);
    } else if (t == ATTR_CONTIVITY_KEEPALIVE_INTERVAL) {
      status = AttributeAsUint32(AsVariable(**it), m_keepAliveInterval);
    } else if (t == ATTR_CONTIVITY_KEEPALIVE_LIMIT) {
      status = AttributeAsUint32(AsVariable(**it), m_keepAliveLimit);
    } else {
      LogInfo(GetGlobalLog(), 0, "ProcessISAKMPConfigSet: Ignoring attribute %d.", static_cast<int>(t));
    }
    if (status < 0) return status;
  }
  status = m_transaction->RaiseAttributeListEvent(messageId, identifier, forUser, false, false);
  if (status < 0) return status;
  m_state = SET_RECEIVED;
  return MSUCCESS;
}

StatusCode ModeConfigIPV4AddrProcessor::ReturnResponseData(const std::uint8_t messageId[4], std::uint16_t identifier,
                                                           const mTList<C_ModeConfigAttribute>& attributes) {
  SyncLock lock(m_lock);
  // A reply already closes the exchange opened by SendRequest, so nothing goes back to the gateway
  // and the passed attributes are not read.
  if (m_state == REPLY_RECEIVED) {
    m_state = DONE;
    return m_transaction->SetState(MODECONFIG_DONE);
  }
  if (m_state != SET_RECEIVED) return MERR_WRONG_STATE;
  mTList<C_ModeConfigAttribute> ack;
  StatusCode status = MSUCCESS;
  for (auto it = attributes.Begin(); it; ++it) {
    const C_ModeConfigAttribute& a = **it;
    if (a.AttributeType() == ATTR_CONTIVITY_NO_KEEPALIVE && IsBasic(a) && BasicValue(a) == 0) {
      // Keep-alives wanted: 10 % more than the gateway's interval, whole seconds.
      const std::uint32_t seconds = static_cast<std::uint32_t>(std::uint64_t{m_keepAliveInterval} * 11 / 10);
      status = m_transaction->SetContivityKeepAlive(seconds, m_keepAliveLimit);
      if (status < 0) return status;
      continue;
    }
    status = AppendShared(ack, *it);
    if (status < 0) return status;
  }
  if (!ack.IsEmpty()) {
    status = m_transaction->SendMessage(MODECONFIG_ACK, messageId, identifier, ack);
    if (status < 0) return status;
    m_transaction->StopRetransmission();
  }
  // Reached after a successful send or with an empty ack, so a failed send keeps SET_RECEIVED and
  // the answer can be given again.
  m_state = DONE;
  return m_transaction->SetState(MODECONFIG_DONE);
}

// ---- the XAUTH processor ----

ModeConfigXAUTHProcessor::ModeConfigXAUTHProcessor(StatusCode& status, ModeConfigTransaction* transaction)
    : m_transaction(transaction), m_lock(status) {}

// Reduces the list to authentication attributes and then acts by message type. No lock is needed
// here because the state is first touched in OnRequest and OnSet, which take it. With handled left
// false, the transaction may offer the message to the address processor.
StatusCode ModeConfigXAUTHProcessor::ProcessMessage(std::uint8_t type, const std::uint8_t messageId[4],
                                                    std::uint16_t identifier,
                                                    const mTList<C_ModeConfigAttribute>& attributes, bool& handled,
                                                    bool contivity) {
  handled = false;
  mTList<C_ModeConfigAttribute> filtered;
  StatusCode status = MSUCCESS;
  for (auto it = attributes.Begin(); it; ++it) {
    const C_ModeConfigAttribute& a = **it;
    const std::uint16_t t = a.AttributeType();
    const bool asIs = t == XAUTH_TYPE || t == XAUTH_STATUS || (contivity && (t == XAUTH_OLD_TYPE || t == XAUTH_OLD_STATUS));
    const bool variable = InRange(t, XAUTH_USER_NAME, XAUTH_DOMAIN) || t == XAUTH_NEXT_PIN || t == XAUTH_ANSWER ||
                          (contivity && InRange(t, XAUTH_OLD_USER_NAME, XAUTH_OLD_DOMAIN));
    if (asIs) {
      status = AppendShared(filtered, *it);
    } else if (variable) {
      // A text attribute sent in basic form becomes an empty variable one of the same type, so the
      // user's side meets a single form: a basic 16521 arrives as an empty user name.
      status = IsVariable(a) ? AppendShared(filtered, *it) : AppendEmptyVariable(filtered, t);
    }
    if (status < 0) return status;
  }
  switch (type) {
    case MODECONFIG_REQUEST:
      if (filtered.IsEmpty()) return MSUCCESS;
      return OnRequest(messageId, identifier, filtered, handled);
    case MODECONFIG_REPLY:
      // Replies are what this processor sends, not what it waits for, so one is passed over and
      // can still answer the address processor's request.
      return MSUCCESS;
    case MODECONFIG_SET:
      if (filtered.IsEmpty()) return MSUCCESS;
      return OnSet(messageId, identifier, filtered, handled, 0);
    case MODECONFIG_ACK:
      if (!filtered.IsEmpty()) handled = true;
      return MSUCCESS;
    case MODECONFIG_CONTIVITY_SUCCESS:
    case MODECONFIG_CONTIVITY_FAILURE:
      if (!contivity) return MSUCCESS;
      // Here the message type is the verdict, so OnSet runs even with an empty list: type 5 gives
      // 1 and type 6 gives -1, while 0 is kept for an ordinary set decided by its status
      // attribute.
      return OnSet(messageId, identifier, filtered, handled, type == MODECONFIG_CONTIVITY_SUCCESS ? 1 : -1);
    default:
      LogError(GetGlobalLog(), 0, "Invalid Mode-Config Message Type");
      return MERR_INVALID_ARGUMENT;
  }
}

// The first request of a round raises an event with followUp false, later ones with true. IDLE and
// SUCCEEDED both start a new round, so the gateway can authenticate again after a success; after
// FAILED a request is refused.
StatusCode ModeConfigXAUTHProcessor::OnRequest(const std::uint8_t messageId[4], std::uint16_t identifier,
                                               const mTList<C_ModeConfigAttribute>& attributes, bool& handled) {
  SyncLock lock(m_lock);
  handled = true;
  if (m_state > SUCCEEDED) {
    LogError(GetGlobalLog(), 0, "Invalid XAUTH Transaction State: %d", static_cast<int>(m_state));
    return MERR_WRONG_STATE;
  }
  if (m_state == FIRST_REQUEST || m_state == FOLLOW_UP) {
    m_transaction->StopRetransmission();
    m_state = FOLLOW_UP;
    return m_transaction->RaiseAttributeListEvent(messageId, identifier, attributes, true, true);
  }
  if (m_state == FAILED) return kXAUTHRefused;
  m_state = FIRST_REQUEST;
  return m_transaction->RaiseAttributeListEvent(messageId, identifier, attributes, false, true);
}

StatusCode ModeConfigXAUTHProcessor::SendAck(const std::uint8_t messageId[4], std::uint16_t identifier) {
  mTList<C_ModeConfigAttribute> empty;
  return m_transaction->SendMessage(MODECONFIG_ACK, messageId, identifier, empty);
}

// Settles the authentication: shows message texts, acknowledges the set, then records and
// announces the verdict. An attribute of the wrong kind ends the call before the ack, with the
// state unchanged.
StatusCode ModeConfigXAUTHProcessor::OnSet(const std::uint8_t messageId[4], std::uint16_t identifier,
                                           const mTList<C_ModeConfigAttribute>& attributes, bool& handled,
                                           std::int32_t contivityOutcome) {
  SyncLock lock(m_lock);
  handled = true;
  mTList<C_ModeConfigAttribute> messages;
  std::uint32_t xauthStatus = 0;
  StatusCode status = MSUCCESS;
  for (auto it = attributes.Begin(); it; ++it) {
    const C_ModeConfigAttribute& a = **it;
    const std::uint16_t t = a.AttributeType();
    if (t == XAUTH_MESSAGE || t == XAUTH_OLD_MESSAGE) {
      if (!IsVariable(a)) return MERR_INVALID_ARGUMENT;
      status = AppendShared(messages, *it);
      if (status >= 0) status = m_transaction->RaiseAttributeListEvent(messageId, identifier, messages, false, true);
      if (status < 0) return status;
    } else if ((t == XAUTH_STATUS || t == XAUTH_OLD_STATUS) && contivityOutcome == 0) {
      if (!IsBasic(a)) return MERR_INVALID_ARGUMENT;
      xauthStatus = BasicValue(a);
    }
  }
  // A verdict from the message type overrides the attributes. Otherwise the status counts, and
  // only the value 1 means success: 0, 2 or a missing status end in the failure branch.
  if (contivityOutcome != 0) xauthStatus = contivityOutcome > 0 ? 1 : 0;
  status = SendAck(messageId, identifier);
  if (status < 0) return status;
  // This must come after the ack, which needs no resending, and before SetState, which on success
  // may send the address request through the same outgoing buffer; stopping later would cancel the
  // resending of that request.
  m_transaction->StopRetransmission();
  if (xauthStatus == 1) {
    m_state = SUCCEEDED;
    status = m_transaction->SetState(MODECONFIG_XAUTH_SUCCEEDED);
    if (status < 0) return status;
    LogInfo(GetGlobalLog(), 0, "XAuth Extended Authentication Successful Identifier=%08x",
            static_cast<unsigned>(identifier));
    m_transaction->RaiseXAUTHComplete();
    return MSUCCESS;
  }
  m_state = FAILED;
  // The result is not needed, since with this state SetState just stores it. The refusal code
  // returned below makes ReceiveMessage stop instead of going on to the address processor.
  m_transaction->SetState(MODECONFIG_FAILED);
  LogError(GetGlobalLog(), 0, "XAuth Extended Authentication Failed Identifier=%08x", static_cast<unsigned>(identifier));
  m_transaction->RaiseXAUTHFailed();
  return kXAUTHRefused;
}

// Builds the reply from the user's answer while a request is open; in other states a late answer
// is dropped with success. The state stays as it is after the send, because the gateway may follow
// with another request or with the set that decides.
StatusCode ModeConfigXAUTHProcessor::ProcessUserAuthenticationResponse(const std::uint8_t messageId[4],
                                                                       std::uint16_t identifier,
                                                                       const mTList<C_ModeConfigAttribute>& attributes) {
  SyncLock lock(m_lock);
  if (m_state != FIRST_REQUEST && m_state != FOLLOW_UP) return MSUCCESS;
  mTList<C_ModeConfigAttribute> reply;
  DynamicByteArray password(true);
  DynamicByteArray challenge(true);
  bool oldTypeGiven = false;
  std::uint32_t oldType = 0;
  std::uint32_t xauthType = 0;
  StatusCode status = MSUCCESS;
  for (auto it = attributes.Begin(); it; ++it) {
    const C_ModeConfigAttribute& a = **it;
    const std::uint16_t t = a.AttributeType();
    const bool basic = t == XAUTH_OLD_TYPE || t == XAUTH_TYPE || t == XAUTH_STATUS;
    const bool variable = InRange(t, XAUTH_OLD_USER_NAME, XAUTH_OLD_DOMAIN) || InRange(t, XAUTH_USER_NAME, XAUTH_DOMAIN) ||
                          t == XAUTH_NEXT_PIN || t == XAUTH_ANSWER;
    if (!basic && !variable) {
      LogInfo(GetGlobalLog(), 0, "ProcessUserAuthenticationResponse: Ignoring E_ModeConfigAttributeType %d.",
              static_cast<int>(t));
      continue;
    }
    if (basic ? !IsBasic(a) : !IsVariable(a)) return MERR_INVALID_ARGUMENT;
    switch (t) {
      case XAUTH_OLD_TYPE:
        oldTypeGiven = true;
        oldType = BasicValue(a);
        status = AppendShared(reply, *it);
        break;
      case XAUTH_OLD_USER_PASSWORD:
      case XAUTH_USER_PASSWORD:
        status = password.Assign(AsVariable(a).Value(), true);
        if (status >= 0) status = AppendShared(reply, *it);
        break;
      case XAUTH_OLD_CHALLENGE:
      case XAUTH_CHALLENGE:
        // The challenge is input for the CHAP response and is not sent back. It is collected
        // together with the password first because the two may come in either order.
        status = challenge.Assign(AsVariable(a).Value(), true);
        break;
      case XAUTH_TYPE:
        xauthType = BasicValue(a);
        break;
      case XAUTH_OLD_MESSAGE:
      case XAUTH_MESSAGE:
        LogInfo(GetGlobalLog(), 0, "ProcessUserAuthenticationResponse: Ignoring E_ModeConfigAttributeType %d.",
                static_cast<int>(t));
        break;
      default:  // user name, passcode, domain, status, next PIN, answer
        status = AppendShared(reply, *it);
        break;
    }
    if (status < 0) return status;
  }
  bool chap = false;
  if (oldTypeGiven) {
    if (oldType == 1) {
      // With the older type 1, a challenge that is empty or all zero leaves chap false, and the
      // reply goes out as gathered.
      for (std::uint32_t i = 0; i < challenge.Size(); ++i) chap = chap || challenge.Data()[i] != 0;
    } else if (oldType == 5) {
      // SDI: the password goes as a passcode.
      mTList<C_ModeConfigAttribute> renamed;
      for (auto it = reply.Begin(); it; ++it) {
        if ((*it)->AttributeType() == XAUTH_OLD_USER_PASSWORD) {
          status = AppendVariable(renamed, XAUTH_OLD_PASSCODE, AsVariable(**it).Value());
        } else {
          status = AppendShared(renamed, *it);
        }
        if (status < 0) return status;
      }
      reply.RemoveAll();
      for (auto it = renamed.Begin(); it; ++it) {
        status = AppendShared(reply, *it);
        if (status < 0) return status;
      }
    }
  } else {
    // Types 0 to 3 are accepted, and a missing type counts as 0; of these, 1 asks for the CHAP
    // response. Nothing has been sent when a higher type is refused.
    if (xauthType > 3) return kXAUTHBadAnswer;
    chap = xauthType == 1;
  }
  if (chap) {
    DynamicByteArray response(true);
    status = ComputeCHAPResponse(password, challenge, response);
    if (status < 0) return status;
    mTList<C_ModeConfigAttribute> replaced;
    for (auto it = reply.Begin(); it; ++it) {
      if ((*it)->AttributeType() == XAUTH_USER_PASSWORD) {
        status = AppendVariable(replaced, XAUTH_USER_PASSWORD, response);
      } else {
        status = AppendShared(replaced, *it);
      }
      if (status < 0) return status;
    }
    reply.RemoveAll();
    for (auto it = replaced.Begin(); it; ++it) {
      status = AppendShared(reply, *it);
      if (status < 0) return status;
    }
  }
  return m_transaction->SendMessage(MODECONFIG_REPLY, messageId, identifier, reply);
}
