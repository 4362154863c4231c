/*
 * Runs an IKE quick mode negotiation from either side and turns its result into installed IPsec
 * SAs. The first constructor sends message one at once; the second waits for ProcessMessage, which
 * picks a handler by state. Each handler opens the message, checks its HASH and, where one is due,
 * builds a reply in m_outgoing: payloads first, hash second, encryption last. CommitSA then
 * derives the keys into the inbound and outbound records and passes them on. The phase-1 session's
 * lock is always taken before m_lock, and m_iv advances only after a message has passed its
 * checks.
 */
#include "q2ike/engine/phase2/phase2session.h"

#include <cstring>
#include <new>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase1/phase1payloads.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/util/ike/ikeeventbuilders.h"

namespace {

std::atomic<std::uint32_t> g_phase2UID{0};

const StatusCode kIdentityRefused = -24;

StatusCode RandomBytes(std::uint8_t* bytes, std::uint32_t length) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  return lib->GetRandomBytes(MutableByteArray(bytes, length));
}

std::uint32_t BigEndian(const std::uint8_t* p) { return ReadU32(p); }

StatusCode GeneratedMessageID(std::uint8_t (&id)[4]) { return RandomBytes(id, 4); }

// Held as an atomic function pointer, so SetMessageIDSource can replace the generator while
// sessions are being constructed on other threads.
std::atomic<MessageIDSource> g_messageIDSource{&GeneratedMessageID};

// The SPI of a record held in network order, as a host integer.
std::uint32_t SPIValue(const SADescription& d) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &d.index.spi, 4);
  return ReadU32(bytes);
}

// Writes straight into the caller's buffer for the log. Whatever a failed ToString left there is
// cleared, so the log shows either a whole identity or <null>.
void IdentityText(const C_Identity* identity, char (&buffer)[256]) {
  TString text(buffer, sizeof buffer, 0);
  if (identity == nullptr || identity->ToString(text) < 0) {
    text.Clear();
    text.Append("<null>", 6);
  }
}

bool SameAddress(const C_SelectorAddress& a, const C_SelectorAddress& b) {
  return a.SelectorType == b.SelectorType && a.Port == b.Port && a.RangeStart() == b.RangeStart() &&
         a.RangeEnd() == b.RangeEnd();
}

}  // namespace

bool SameIdentities(const C_Identity* a, const C_Identity* b) {
  // With a null on either side the pointers themselves are compared: two nulls match, and a null
  // never matches a real identity.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Compare(*b, false) == 0;
}

// ---- the commit's record rules ----

StatusCode CompleteSARecords(SADescription* records, std::uint32_t count, const std::uint8_t* peerPortGiven) {
  // Fills in what the negotiation left open in each record, puts the records in processing order
  // and settles their modes. An unknown algorithm ends the work at once, and the records before it
  // stay changed, so the caller must drop the whole set on failure. Cipher key lengths are in bits
  // here and authentication key lengths in bytes; CommitSA converts only the former.
  for (std::uint32_t i = 0; i < count; ++i) {
    SADescription& d = records[i];
    const std::uint32_t type = d.index.sa_type;
    if (type == SA_TYPE_ESP || type == SA_TYPE_AH) {
      SAProtectionInfo& p = d.ipsec;
      if (type == SA_TYPE_ESP) {
        p.iv_mode = 0;
        p.padding_kind = 2;
        switch (p.cipher) {
          case 2:  // DES
            p.iv_length = 8;
            p.cipher_key_length = 64;
            p.alignment = 8;
            break;
          case 3:  // 3DES
            p.iv_length = 8;
            p.cipher_key_length = 192;
            p.alignment = 8;
            break;
          case SA_CIPHER_NULL:
            p.iv_length = 8;
            p.cipher_key_length = 0;
            p.alignment = 1;
            break;
          case 12:  // AES
            // AES is the one cipher here whose key length comes from the negotiation, so it is
            // checked instead of being set.
            if (p.cipher_key_length != 128 && p.cipher_key_length != 192 && p.cipher_key_length != 256) {
              LogError(GetGlobalLog(), 0, "Invalid AES Key Size %d bits", static_cast<int>(p.cipher_key_length));
              return MERR_WRONG_STATE;
            }
            p.iv_length = 16;
            p.alignment = 16;
            break;
          default:
            LogError(GetGlobalLog(), 0, "Invalid Encryption Algorithm %d", static_cast<int>(p.cipher));
            return MERR_WRONG_STATE;
        }
      }
      switch (p.authentication_algorithm) {
        case 2:
          p.authentication_key_length = 16;
          break;
        case 3:
          p.authentication_key_length = 20;
          break;
        case 4:
          p.authentication_key_length = 8;
          break;
        case SA_AUTHENTICATION_NONE:
          // ESP may go without authentication, and then anti-replay must be off as well, because
          // an unauthenticated sequence number proves nothing. AH has no purpose without
          // authentication, so it falls through to the error.
          if (type == SA_TYPE_ESP) {
            p.authentication_key_length = 0;
            p.anti_replay = 0;
            break;
          }
          [[fallthrough]];
        default:
          LogError(GetGlobalLog(), 0, "Invalid Hash Algorithm %d", static_cast<int>(p.authentication_algorithm));
          return MERR_WRONG_STATE;
      }
    } else if (type == SA_TYPE_IPCOMP) {
      SACompressionInfo& c = d.compression_info;
      switch (c.algorithm) {
        case 2:
          c.parameter[0] = 6;
          break;
        case 3:
          c.parameter[0] = 3;
          c.parameter[1] = 0;
          break;
        default:
          LogError(GetGlobalLog(), 0, "Invalid Compression Algorithm %d", static_cast<int>(c.algorithm));
          return MERR_WRONG_STATE;
      }
    }
  }
  // AH first, ESP after it, IPComp after them.
  auto find = [&](std::uint32_t type, std::uint32_t from) {
    for (std::uint32_t i = from; i < count; ++i)
      if (records[i].index.sa_type == type) return static_cast<std::int32_t>(i);
    return std::int32_t{-1};
  };
  // place is the next slot to fill. For example, IPComp, ESP, AH: AH is found at 2 and swapped
  // with slot 0, giving AH, ESP, IPComp; ESP is then found at 1, already in its slot. A type that
  // is absent uses up no slot, and only the first record of a type is moved.
  std::uint32_t place = 0;
  for (std::uint32_t type : {SA_TYPE_AH, SA_TYPE_ESP}) {
    const std::int32_t at = find(type, place);
    if (at < 0) continue;
    if (static_cast<std::uint32_t>(at) != place) {
      SADescription swap = records[place];
      records[place] = records[at];
      records[at] = swap;
    }
    ++place;
  }
  // Only the last record can carry a tunnel; those before it apply to the same packet and are set
  // to transport. This must come after the sorting, since it goes by position.
  for (std::uint32_t i = 0; i + 1 < count; ++i) records[i].mode = SA_MODE_TRANSPORT;
  if (count > 0) {
    SADescription& last = records[count - 1];
    // With a known peer port, plain tunnel or transport mode is treated like its UDP form. A null
    // pointer counts as no port. A last record that fits neither branch below keeps its negotiated
    // mode.
    const bool portFlag = peerPortGiven != nullptr && *peerPortGiven != 0;
    if (last.mode == ENCAPSULATION_UDP_TUNNEL || last.mode == ENCAPSULATION_UDP_TUNNEL_DRAFT ||
        (last.mode == ENCAPSULATION_TUNNEL && portFlag)) {
      last.mode = SA_MODE_TUNNEL;
      last.flags |= SA_FLAG_UDP_ENCAPSULATION;
    } else if (last.mode == ENCAPSULATION_UDP_TRANSPORT || last.mode == ENCAPSULATION_UDP_TRANSPORT_DRAFT ||
               (last.mode == ENCAPSULATION_TRANSPORT && portFlag)) {
      last.mode = SA_MODE_TRANSPORT;
      last.flags |= SA_FLAG_UDP_ENCAPSULATION;
    }
  }
  return MSUCCESS;
}

MessageIDSource SetMessageIDSource(MessageIDSource source) {
  // Null brings back the random generator. The previous source is returned, so a caller can put it
  // back afterwards.
  return g_messageIDSource.exchange(source != nullptr ? source : &GeneratedMessageID);
}

// ---- construction ----

C_QuickModeSession::C_QuickModeSession(StatusCode& status, C_Phase1Session* phase1,
                                       TAutoPointer<C_ManagerPhase2Session>& apManager, const TConstString& reason,
                                       const C_FiveTupleSelector& selector)
    : C_Exchange(status, phase1->m_rpPeer.Get(), phase1,
                 apManager.Get() != nullptr ? apManager->GetNoProgressTimeout() : 300000, reason, EXCHANGE_QUICK_MODE),
      m_initiator(true),
      m_uid(g_phase2UID.fetch_add(1) + 1),
      m_rpPhase1(phase1),
      m_selector(selector) {
  // Ownership of the manager passes to the session here and the caller's pointer is left empty.
  // The base class initializer has to read the timeout from apManager, because it runs before this
  // line.
  m_apManager = apManager.Detach();
  if (m_apManager.Get() != nullptr) m_apManager->SetPhase2Session(this);
  // A message ID of zero belongs to phase 1, and one the phase-2 list already holds to another
  // session: draw again. The list's lock is held (recursive) while the ID is chosen and, when the
  // list makes this session, until the session is in it.
  C_Phase2SessionList* list = phase1->m_apPhase2Sessions.get();
  while (status >= 0) {
    std::uint8_t id[4];
    status = g_messageIDSource.load()(id);
    if (status < 0) break;
    std::memcpy(m_messageId.data(), id, 4);
    if (BigEndian(id) == 0) continue;
    if (list != nullptr && list->HasMessageID(m_messageId)) {
      LogInfo(GetGlobalLog(), 0, "Phase 2 message ID %08x is in use, drawing another", BigEndian(id));
      continue;
    }
    break;
  }
  // The IV chain of this exchange starts from the message ID, so the ID must be final before this
  // call.
  if (status >= 0) status = DeriveMessageIV(m_messageId.data(), m_iv);
  if (status < 0) return;
  SyncLock lock(m_lock);
  // The outcome of the first send is not put into status. A caller learns of a failure from
  // STATE_DEAD, which is also set when the state never left its starting value.
  StatusCode sent = SendFirstMessage();
  const std::uint32_t state = m_state.GetState();
  if (sent < 0 || state == STATE_MM_I_START || state == STATE_AM_I_START || state == STATE_QM_I_START) {
    m_state.SetState(STATE_DEAD);
  }
}

C_QuickModeSession::C_QuickModeSession(StatusCode& status, C_Phase1Session* phase1,
                                       TAutoPointer<C_ManagerPhase2Session>& apManager, const MessageID& messageId)
    : C_Exchange(status, phase1->m_rpPeer.Get(), phase1,
                 apManager.Get() != nullptr ? apManager->GetNoProgressTimeout() : 300000, TDynamicString(), 0),
      m_initiator(false),
      m_uid(g_phase2UID.fetch_add(1) + 1),
      m_rpPhase1(phase1),
      m_messageId(messageId) {
  // The responder takes its message ID from the peer and sends nothing here; its first work comes
  // with ProcessMessage.
  m_apManager = apManager.Detach();
  if (m_apManager.Get() != nullptr) m_apManager->SetPhase2Session(this);
  if (status >= 0) status = DeriveMessageIV(m_messageId.data(), m_iv);
}

C_QuickModeSession::~C_QuickModeSession() {
  std::memset(m_inbound, 0, sizeof(m_inbound));
  std::memset(m_outbound, 0, sizeof(m_outbound));
}

// ---- accessors ----

bool C_QuickModeSession::HasSameSelectors(C_NegotiationRequest* request) {
  if (request == nullptr) return false;
  C_FiveTupleSelector other;
  // The request is read before m_lock is taken, so its code does not run under this session's
  // lock.
  if (request->GetSelector(other) < 0) return false;
  SyncLock lock(m_lock);
  return other.Protocol == m_selector.Protocol && SameAddress(other.Source, m_selector.Source) &&
         SameAddress(other.Destination, m_selector.Destination);
}

bool C_QuickModeSession::HasMadeNoProgress(std::uint64_t time) { return m_state.HasMadeNoProgress(time); }

StatusCode C_QuickModeSession::OwnsSPI(bool& owns, std::uint8_t saType, std::uint32_t spi) {
  SyncLock lock(m_lock);
  owns = false;
  // The chosen list can be longer than the record arrays, because OnSASelected stops at
  // kMaximumRecords. The smaller count keeps the loop inside both.
  const std::uint32_t count = GetSACount() < m_recordCount ? GetSACount() : m_recordCount;
  for (std::uint32_t i = 0; i < count; ++i) {
    for (const SADescription* d : {&m_outbound[i], &m_inbound[i]}) {
      if (d->index.sa_type != saType) continue;
      // Committed records hold host integers; records still negotiating hold network order.
      const std::uint32_t value = m_state.GetState() == STATE_DONE ? d->index.spi : SPIValue(*d);
      if (value == spi) owns = true;
    }
  }
  return MSUCCESS;
}

// The readers below serve the manager and the service's queries from threads of their own: they
// take the session's lock, under which the receive path changes what they read.
StatusCode C_QuickModeSession::GetSessionInfo(SessionInfo& info) {
  SyncLock lock(m_lock);
  info.Clear();
  info.SAParameterCount = GetSACount();
  const C_SAParameters* first = ChosenRecord();
  if (first != nullptr && first->HasGroupDescription) {
    info.HasGroup = true;
    info.GroupDescription = first->GroupDescription;
    info.z1 = static_cast<std::uint32_t>(first->DHExponentBits);
  }
  info.z2 = m_niLength;
  info.z3 = m_nrLength;
  // The first byte on the wire becomes the lowest here: ID bytes 12 34 56 78 give 0x78563412,
  // whereas the log lines in this code print the same ID as 12345678.
  info.MessageId = std::uint32_t{m_messageId[0]} | (std::uint32_t{m_messageId[1]} << 8) |
                   (std::uint32_t{m_messageId[2]} << 16) | (std::uint32_t{m_messageId[3]} << 24);
  info.Flag = !m_current;
  // Longer reason texts are cut to 255 characters.
  const std::uint32_t length = m_reason.Length() > 255 ? 255 : m_reason.Length();
  info.SessionText.Assign(m_reason.CStr(), length);
  return MSUCCESS;
}

StatusCode C_QuickModeSession::GetInboundSA(SADescription& record, std::uint32_t index) {
  SyncLock lock(m_lock);
  // The copy is made under the lock, so a commit cannot change it halfway. After CommitSA the
  // record holds the derived keys, and the caller's copy must be handled accordingly.
  if (index >= m_recordCount) return MERR_NOT_FOUND;
  record = m_inbound[index];
  return MSUCCESS;
}

StatusCode C_QuickModeSession::GetOutboundSA(SADescription& record, std::uint32_t index) {
  SyncLock lock(m_lock);
  if (index >= m_recordCount) return MERR_NOT_FOUND;
  record = m_outbound[index];
  return MSUCCESS;
}

StatusCode C_QuickModeSession::GetStatistics(Phase2SessionStatistics& out) {
  SyncLock lock(m_lock);
  if (m_apManager.Get() != nullptr) {
    // When the manager cannot refresh its counters, the call ends before out is written, so the
    // caller's structure keeps its old content.
    StatusCode status = m_apManager->RefreshCounters(m_statistics.Counters);
    if (status < 0) return status;
  }
  m_statistics.y1 = m_receivedMessages.load();
  out = m_statistics;
  return MSUCCESS;
}

std::uint32_t C_QuickModeSession::GetSACount() const { return m_chosen.Count(); }

StatusCode C_QuickModeSession::SetSelector(const C_FiveTupleSelector& selector) {
  SyncLock lock(m_lock);
  m_selector = selector;
  return MSUCCESS;
}

std::int32_t C_QuickModeSession::GetNATTraversalVersion() const { return m_rpPhase1->m_natTraversalVersion; }

bool C_QuickModeSession::IsNATDetected() const { return m_rpPhase1->m_natDetected; }

std::uint16_t C_QuickModeSession::GetUDPEncapsulationPort() const {
  const C_SAParameters* first = ChosenRecord();
  if (first != nullptr && first->Description.peer_port_given != 0) {
    // The port is stored in network order and is read by bytes: 0x11 0x94 gives 4500. That same
    // number, the standard port for NAT traversal, is the fallback when the peer gave none.
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&first->Description.peer_port);
    return ReadU16(p);
  }
  return 4500;
}

bool C_QuickModeSession::IsNameRegistered() {
  SyncLock lock(m_lock);
  return m_rpPhase1->HasLinkedPhase2Name(m_reason);
}

StatusCode C_QuickModeSession::CheckChosenProposal(const C_SAParametersList& chosen) {
  if (m_apManager.Get() == nullptr) return MSUCCESS;
  return m_apManager->ProposalChosen(chosen);
}

void C_QuickModeSession::RetryPolicy(std::int32_t kind, std::uint32_t& count, std::uint32_t& interval) {
  // Callers pass either a send kind or an exchange type. SEND_KIND_NORMAL and EXCHANGE_QUICK_MODE
  // both use the quick mode count, and other values go to the manager as they are. Without a
  // manager nothing is retried.
  const std::uint32_t exchangeType = kind == SEND_KIND_NORMAL || kind == EXCHANGE_QUICK_MODE
                                         ? std::uint32_t{EXCHANGE_QUICK_MODE}
                                         : static_cast<std::uint32_t>(kind);
  count = m_apManager.Get() != nullptr ? m_apManager->GetRetransmitCount(exchangeType) : 0;
  interval = m_apManager.Get() != nullptr ? m_apManager->GetRetransmitInterval() : 5000;
}

std::int32_t C_QuickModeSession::NATTraversalVersion() const { return m_rpPhase1->NATTraversalVersion(); }

StatusCode C_QuickModeSession::OnSASelected() {
  // In the starting state the initiator has only selected from its own offer, which the peer may
  // yet narrow, so no records are made. Later selections come from the peer's SA payload, and
  // their descriptions still carry the peer's SPI in network order; CommitSA depends on this for
  // the outbound records.
  if (m_state.GetState() == STATE_QM_I_START) return MSUCCESS;
  m_recordCount = 0;
  for (auto it = m_chosen.Begin(); it && m_recordCount < kMaximumRecords; ++it) m_inbound[m_recordCount++] = it->Description;
  return MSUCCESS;
}

// ---- hashes ----

StatusCode C_QuickModeSession::ComputeHash(bool zeroByte, bool withNi, bool withNr, const ByteArray& rest,
                                           DynamicByteArray& out) {
  // The pieces are joined in the fixed order 0, M-ID, Ni, Nr, rest, and the flags leave out what a
  // given message does not cover. HASH(1) uses M-ID and rest, HASH(2) adds Ni, and HASH(3) is 0,
  // M-ID, Ni, Nr with no rest. Before phase 1 has produced SKEYID_a the call fails.
  const mCrypto::HMACKeySetup* key = m_rpPhase1->m_crypto.m_rpSKEYID_a.Get();
  if (key == nullptr) return MERR_WRONG_STATE;
  const std::uint8_t zero = 0;
  ConstByteArray pieces[5];
  std::uint32_t count = 0;
  if (zeroByte) pieces[count++] = ConstByteArray(&zero, 1);
  pieces[count++] = ConstByteArray(m_messageId.data(), 4);
  if (withNi) pieces[count++] = ConstByteArray(m_ni, m_niLength);
  if (withNr) pieces[count++] = ConstByteArray(m_nr, m_nrLength);
  if (rest.Size() > 0) pieces[count++] = ConstByteArray(rest.Data(), rest.Size());
  return ComputePrf(*key, pieces, count, out);
}

StatusCode C_QuickModeSession::CheckHash(const C_ReceivedMessage& plain, bool withNi, const char* positionText,
                                         const char* valueText) {
  const TVector<C_PayloadEntry>& payloads = plain.Payloads();
  // The HASH must be the first payload, because it covers everything that follows it. A payload
  // placed before it would not be authenticated.
  if (payloads.Count() == 0 || payloads[0].type != NEXT_PAYLOAD_HASH) {
    LogError(GetGlobalLog(), 0, "%s", positionText);
    return MERR_MALFORMED;
  }
  const ConstByteArray& hashPayload = payloads[0].payload;
  const std::uint8_t* end = plain.Bytes().Data() + plain.Bytes().Size();
  const std::uint8_t* restStart = hashPayload.Data() + hashPayload.Size();
  // The hash is taken over the bytes as received, from the end of the HASH payload to the end of
  // the message, and not over payloads written out again, which might differ in form.
  ConstByteArray rest(restStart, static_cast<std::uint32_t>(end - restStart));
  DynamicByteArray computed(true);
  StatusCode status = ComputeHash(false, withNi, false, rest, computed);
  if (status < 0) return status;
  if (!Phase1HashMatches(PayloadBody(hashPayload), computed, m_rpPhase1->m_crypto.m_hashLength)) {
    LogError(GetGlobalLog(), 0, "%s", valueText);
    return MERR_MALFORMED;
  }
  return MSUCCESS;
}

// The HASH payload directly after the header: prf(SKEYID_a, M-ID | [Ni_b |] rest).
StatusCode C_QuickModeSession::FillHash(bool withNi) {
  // Call this after the last payload has been appended and before EncryptOutgoing; a later change
  // to the message would break the hash. The place was reserved by AppendEmptyPayload. With the
  // 28-byte ISAKMP header, the 4-byte payload header and a 20-byte hash, the covered bytes start
  // at offset 52.
  DynamicByteArray& message = m_outgoing.Message();
  const std::uint32_t hashSize = m_rpPhase1->m_crypto.m_hashLength;
  const std::uint32_t restStart = kISAKMPHeaderSize + kPayloadHeaderSize + hashSize;
  if (message.Size() < restStart) return MERR_WRONG_STATE;
  DynamicByteArray computed(true);
  StatusCode status =
      ComputeHash(false, withNi, false, ConstByteArray(message.Data() + restStart, message.Size() - restStart), computed);
  if (status < 0) return status;
  if (computed.Size() != hashSize) return MERR_WRONG_STATE;
  std::memcpy(message.Data() + kISAKMPHeaderSize + kPayloadHeaderSize, computed.Data(), hashSize);
  return MSUCCESS;
}

// ---- the receive path ----

StatusCode C_QuickModeSession::ProcessMessage(const ByteArray& datagram) {
  m_receivedMessages.fetch_add(1);
  // A session without progress silently drops the message. It counts as success, so the caller
  // does not treat it as a bad datagram.
  if (HasMadeNoProgress(SessionStateNow())) return MSUCCESS;
  // The phase-1 session's receive path holds its lock already; the commit and the notify of a
  // failure go through it.
  SyncLock phase1(m_rpPhase1->Lock());
  SyncLock lock(m_lock);
  StatusCode status = MSUCCESS;
  C_ReceivedMessage received(status, datagram);
  if (status < 0) return status;
  // A repeat of the last accepted message means that the peer missed our answer. The stored answer
  // goes out again; processing the message twice would decrypt it with an IV that has already
  // moved on.
  if (received.SameDigest(m_lastDigest)) {
    ++m_statistics.y2;
    return m_outgoing.ResendAnswer();
  }
  C_AnswerScope answer(m_outgoing, m_lastDigest, received);
  const std::uint32_t state = m_state.GetState();
  StatusCode result = MSUCCESS;
  switch (state) {
    case STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET:
      // Byte 18 of the ISAKMP header is the exchange type. The size is tested first, because a
      // short datagram has no such byte.
      if (datagram.Size() < kISAKMPHeaderSize || datagram.Data()[18] != EXCHANGE_QUICK_MODE) {
        LogError(GetGlobalLog(), 0, "Unsupported Exchange Type %d",
                 datagram.Size() >= kISAKMPHeaderSize ? static_cast<int>(datagram.Data()[18]) : -1);
        return MERR_INVALID_ARGUMENT;
      }
      result = OnFirstMessage(received);
      // A bad first message ends the session, since nothing has been agreed that is worth keeping.
      // In the later states a failed message leaves the session waiting, so the proper one can
      // still arrive.
      if (result < 0) m_state.SetState(STATE_DEAD);
      break;
    case STATE_QM_I_WAIT_SA:
      result = OnSecondMessage(received);
      break;
    case STATE_QM_R_WAIT_HASH:
      result = OnThirdMessage(received);
      break;
    case STATE_QM_I_WAIT_CONNECTED:
      result = OnConnectedNotify(received);
      break;
    default:
      LogError(GetGlobalLog(), 0, "Invalid Session State %d", static_cast<int>(state));
      return MERR_WRONG_STATE;
  }
  // The handlers only note the notify in m_pendingNotify; it is sent here, before the result is
  // looked at, so that it also goes out when the handler failed.
  if (m_pendingNotify != 0) SendNotifyOfFailure();
  if (result < 0) return result;
  // Only an accepted message is remembered. One that failed is processed afresh when it comes
  // again, and is not answered from the store.
  std::memcpy(m_lastDigest, received.Digest(), sizeof(m_lastDigest));
  return MSUCCESS;
}

void C_QuickModeSession::SendNotifyOfFailure() {
  const std::int32_t notify = m_pendingNotify;
  // Cleared before sending, so that one failure yields one notify.
  m_pendingNotify = 0;
  m_rpPhase1->SendPendingNotify(notify);
}

StatusCode C_QuickModeSession::Open(const C_ReceivedMessage& received, TAutoPointer<C_ReceivedMessage>& apPlain,
                                    DynamicByteArray& nextIV) {
  // The IV for the next message is handed back in nextIV and not stored in m_iv. The caller stores
  // it once the HASH and contents have passed; otherwise a garbled message would spoil the chain
  // and the genuine one could no longer be decrypted.
  StatusCode status = DecryptIncoming(received, nextIV);
  if (status < 0) return status;
  apPlain = new (std::nothrow) C_ReceivedMessage(status, m_plaintext);
  if (apPlain.Get() == nullptr) return MERR_NO_MEMORY;
  if (status >= 0) status = apPlain->ParsePayloads();
  if (status >= 0 && m_apManager.Get() != nullptr) status = m_apManager->MessageReceived(*apPlain);
  return status;
}

StatusCode C_QuickModeSession::ProcessIdentities(const C_ReceivedMessage& plain) {
  const TVector<C_PayloadEntry>& payloads = plain.Payloads();
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    const C_PayloadEntry& entry = payloads[i];
    if (entry.type != NEXT_PAYLOAD_ID) continue;
    // The two slots are filled in payload order, IDci first and IDcr second. When both are already
    // set, the loop ends at the first ID payload and the pair held stands.
    if (m_rpIDci.Get() != nullptr && m_rpIDcr.Get() != nullptr) break;
    TRefPointer<C_Identity> rpIdentity;
    StatusCode status = ParseIDPayload(entry.payload, rpIdentity, true);
    if (status < 0) return status;
    if (m_rpIDci.Get() == nullptr) {
      m_rpIDci = rpIdentity;
    } else {
      m_rpIDcr = rpIdentity;
      break;
    }
  }
  if (UsesIdentities()) {
    char ci[256];
    char cr[256];
    IdentityText(m_rpIDci.Get(), ci);
    IdentityText(m_rpIDcr.Get(), cr);
    LogInfo(GetGlobalLog(), 0, "Peer IDci=%s IDcr=%s", ci, cr);
  } else {
    // One identity alone says nothing of the traffic: both go.
    m_rpIDci.Reset();
    m_rpIDcr.Reset();
  }
  // The manager is asked even when no pair was negotiated; it then gets two nulls and can still
  // refuse.
  if (m_apManager.Get() != nullptr && m_apManager->ValidateIdentities(m_rpIDci.Get(), m_rpIDcr.Get()) < 0) {
    LogError(GetGlobalLog(), 0, "Manager did not validate phase 2 identity");
    return kIdentityRefused;
  }
  return MSUCCESS;
}

StatusCode C_QuickModeSession::ProcessNonceAndKE(const C_ReceivedMessage& plain) {
  ConstByteArray payload;
  StatusCode status = plain.FindPayload(NEXT_PAYLOAD_NONCE, payload);
  if (status < 0) return status;
  // Each side reads the other's nonce: the initiator stores Nr, the responder Ni.
  status = m_initiator ? ReadNonce(PayloadBody(payload), m_nr, m_nrLength)
                       : ReadNonce(PayloadBody(payload), m_ni, m_niLength);
  if (status < 0) return status;
  const C_SAParameters* first = ChosenRecord();
  // Whether a KE payload is required depends on the chosen record, so a proposal must have been
  // selected before this call. A KE sent without a negotiated group is not read.
  if (first == nullptr || !first->HasGroupDescription) return MSUCCESS;
  status = plain.FindPayload(NEXT_PAYLOAD_KE, payload);
  if (status < 0) {
    LogError(GetGlobalLog(), 0, "PFS negotiated but no KE payload received");
    return status;
  }
  return m_apDiffieHellman->SetPeerPublicValue(PayloadBody(payload));
}

// Our SPI: the proposed bytes, never below 256 (those SPIs are reserved, RFC 4303), then the
// manager's collision check.
StatusCode C_QuickModeSession::ChooseOwnSPI(const std::uint8_t proposed[4]) {
  // The initiator proposes its message ID and the responder the same ID with the last byte
  // inverted, so the two proposals always differ: 12 34 56 78 on one side and 12 34 56 87 on the
  // other. A proposal such as 00 00 00 7f is below 256 and is replaced by random bytes.
  std::memcpy(m_spi, proposed, 4);
  while (BigEndian(m_spi) < 256) {
    StatusCode status = RandomBytes(m_spi, 4);
    if (status < 0) return status;
  }
  if (m_apManager.Get() == nullptr) return MSUCCESS;
  StatusCode status = m_apManager->CheckSPICollision(m_spi);
  if (status < 0) return status;
  // The manager's check is given the array itself, so the lower bound is tested again after it,
  // and each new draw goes back through the check.
  while (BigEndian(m_spi) < 256) {
    status = RandomBytes(m_spi, 4);
    if (status < 0) return status;
    status = m_apManager->CheckSPICollision(m_spi);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// Nonce [, KE] [, IDci, IDcr] after the SA payload.
StatusCode C_QuickModeSession::WriteNonceKEAndIDs(std::uint8_t) {
  DynamicByteArray& message = m_outgoing.Message();
  const C_SAParameters* first = ChosenRecord();
  if (first == nullptr) return MERR_WRONG_STATE;
  const bool pfs = first->HasGroupDescription != 0;
  const bool ids = UsesIdentities();
  // Each payload header names the type of the payload after it, so the chain is worked out before
  // anything is written. With PFS and identities it runs nonce, KE, ID, ID, none; with neither,
  // the nonce is the last.
  const std::uint8_t afterKE = ids ? std::uint8_t{NEXT_PAYLOAD_ID} : std::uint8_t{NEXT_PAYLOAD_NONE};
  const std::uint8_t afterNonce = pfs ? std::uint8_t{NEXT_PAYLOAD_KE} : afterKE;
  std::uint32_t size = static_cast<std::uint32_t>(first->NonceSize);
  // A nonce has at least 8 bytes (RFC 2409) and at most what the member arrays hold. A responder
  // also makes its own no shorter than the peer's: 16 bytes configured against 32 received gives
  // 32.
  if (size < 8) size = 8;
  if (size > kNonceCapacity) size = kNonceCapacity;
  std::uint8_t* nonce = m_ni;
  if (m_initiator) {
    m_niLength = size;
  } else {
    if (m_niLength > size) size = m_niLength;
    m_nrLength = size;
    nonce = m_nr;
  }
  StatusCode status = RandomBytes(nonce, size);
  if (status >= 0) status = AppendPayload(afterNonce, ConstByteArray(nonce, size), message);
  if (status >= 0 && pfs) {
    // A new key pair is made for each message written, which is what keeps these keys independent
    // of phase 1. The nonce and KE go in before the hash is filled, so both are covered by it.
    status = m_apDiffieHellman->CreateKeyPair(first->GroupDescription, static_cast<std::uint32_t>(first->DHExponentBits));
    if (status >= 0) status = AppendPayload(afterKE, m_apDiffieHellman->OurPublicValue(), message);
  }
  if (status >= 0 && ids) {
    status = AppendIDPayload(NEXT_PAYLOAD_ID, *m_rpIDci, message);
    if (status >= 0) status = AppendIDPayload(NEXT_PAYLOAD_NONE, *m_rpIDcr, message);
  }
  return status;
}

StatusCode C_QuickModeSession::SendFirstMessage() {
  // Builds and sends HDR*, HASH(1), SA, Ni [, KE] [, IDci, IDcr]. It runs from the constructor
  // with m_lock held, and without a manager there is nothing to propose.
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  std::int32_t notify = 0;
  StatusCode status = m_apManager->GetProposalList(notify, m_proposals);
  if (status < 0) {
    // The notify is sent directly, because m_pendingNotify is only looked at in ProcessMessage and
    // this call does not come through there.
    StatusCode sent = m_rpPhase1->SendPendingNotify(notify);
    return sent < 0 ? sent : status;
  }
  if (m_proposals.IsEmpty()) {
    LogError(GetGlobalLog(), 0, "Manager did not suggest proposal list. Not sending initial packet");
    return MERR_WRONG_STATE;
  }
  TRefPointer<C_Identity> idci;
  TRefPointer<C_Identity> idcr;
  status = m_apManager->GetIdentities(idci, idcr);
  if (status < 0) return status;
  // Identities are used as a pair or not at all; with only one of them the message goes out
  // without ID payloads.
  if (idci.Get() != nullptr && idcr.Get() != nullptr) {
    m_rpIDci = idci;
    m_rpIDcr = idcr;
  }
  char ci[256];
  char cr[256];
  IdentityText(idci.Get(), ci);
  IdentityText(idcr.Get(), cr);
  LogInfo(GetGlobalLog(), 0, "My IDci=%s IDcr=%s", ci, cr);
  // Our own first proposal is selected provisionally. WriteNonceKEAndIDs takes the nonce size and
  // the group from it, before the peer has chosen anything.
  status = SelectFirstProposal(m_proposals);
  if (status < 0) return status;
  status = WriteHeaderWithMessageID(m_outgoing, m_rpPhase1->Cookies(), EXCHANGE_QUICK_MODE, NEXT_PAYLOAD_HASH,
                                    BigEndian(m_messageId.data()));
  if (status < 0) return status;
  DynamicByteArray& message = m_outgoing.Message();
  status = AppendEmptyPayload(NEXT_PAYLOAD_SA, m_rpPhase1->m_crypto.m_hashLength, message);
  if (status < 0) return status;
  status = ChooseOwnSPI(m_messageId.data());
  if (status < 0) return status;
  // The CPI starts as the first two bytes of the SPI, so it must be set after ChooseOwnSPI: SPI 12
  // 34 56 78 gives CPI 0x1234.
  std::memcpy(m_cpi, m_spi, 2);
  // The manager may ask for the well-known CPI of the one compression transform offered.
  std::uint32_t fixed = 0;
  // A well-known CPI equals the number of its transform, so it can stand for only one. Offers of 3
  // and 3 leave uniform true and allow CPI 0x0003; offers of 2 and 3 do not, and the CPI from the
  // SPI is used.
  bool uniform = true;
  for (auto proposal = m_proposals.Begin(); proposal; ++proposal) {
    for (auto r = proposal->Begin(); r; ++r) {
      if (SAType(*r) != SA_TYPE_IPCOMP) continue;
      const std::uint32_t transform = r->Description.compression_info.algorithm;
      if (fixed == 0) fixed = transform;
      if (transform != fixed) uniform = false;
    }
  }
  if (m_apManager->UseFixedCPI() && uniform && fixed != 0) {
    m_cpi[0] = 0;
    m_cpi[1] = static_cast<std::uint8_t>(fixed);
  } else if (ReadU16(m_cpi) < 256) {
    // CPIs below 256 are the well-known ones (RFC 3173): ours comes from the SPI's last bytes.
    std::memcpy(m_cpi, m_spi + 2, 2);
    // Setting the lowest bit of the high byte adds 256 to a value that is still too small. From
    // SPI 00 12 00 40 the first half gives 0x0012, the second 0x0040, and the result is 0x0140.
    if (ReadU16(m_cpi) < 256) m_cpi[0] = static_cast<std::uint8_t>(m_cpi[0] | 0x01);
  }
  // The CPI has two bytes, but it can be sent in an SPI field of two or four, as the manager
  // wishes.
  m_cpiSize = m_apManager->UseTwoByteCPI() ? 2 : 4;
  status = WriteSAPayload(m_proposals, NEXT_PAYLOAD_NONCE, ConstByteArray(m_spi, 4), ConstByteArray(m_cpi, 2),
                          m_cpiSize, message, false);
  if (status >= 0) status = WriteNonceKEAndIDs(0);
  if (status >= 0) status = FillHash(false);
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_NORMAL, 0);
}

StatusCode C_QuickModeSession::ReadIdentitiesAndSA(const C_ReceivedMessage& plain, C_ProposalList& proposals) {
  StatusCode status = ProcessIdentities(plain);
  if (status < 0) return status;
  ConstByteArray saPayload;
  status = plain.FindPayload(NEXT_PAYLOAD_SA, saPayload);
  if (status < 0) return status;
  std::int32_t notify = 0;
  status = ParseSAPayload(saPayload, proposals, notify);
  // The notify is kept only for a failed parse; ProcessMessage sends it after the handler has
  // returned.
  if (status < 0 && notify != 0) m_pendingNotify = notify;
  return status;
}

// Copying the peer's header returns its cookies and message ID unchanged. Byte 16 names the first
// payload and byte 19 holds the flags; clearing the flags keeps a Commit bit set by the peer from
// being echoed.
StatusCode C_QuickModeSession::StartReply(const C_ReceivedMessage& plain) {
  const StatusCode status = CopyReceivedHeader(m_outgoing, plain);
  if (status < 0) return status;
  DynamicByteArray& message = m_outgoing.Message();
  message.Data()[16] = NEXT_PAYLOAD_HASH;
  message.Data()[19] = 0;
  return MSUCCESS;
}

// The responder's whole choice is made here, in a fixed order: hash, identities and SA, the
// manager's choice, then nonce and KE, which depend on that choice. Failure at any step makes
// ProcessMessage kill the session.
StatusCode C_QuickModeSession::OnFirstMessage(const C_ReceivedMessage& received) {
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = Open(received, apPlain, nextIV);
  if (status < 0) return status;
  const C_ReceivedMessage& plain = *apPlain;
  // Ni first: HASH(1) does not include it, but the nonce is needed for nothing before.
  status = CheckHash(plain, false, "Invalid Hash Position", "Invalid Hash");
  if (status < 0) return status;
  C_ProposalList peers;
  status = ReadIdentitiesAndSA(plain, peers);
  if (status < 0) return status;
  std::int32_t notify = 0;
  C_SAParametersList choice;
  status = m_apManager.Get() != nullptr ? m_apManager->ChooseProposal(peers, choice, notify) : StatusCode(MERR_WRONG_STATE);
  if (status < 0) {
    if (notify != 0) m_pendingNotify = notify;
    return status;
  }
  status = SelectManagerChoice(choice, peers);
  if (status < 0) return status;
  m_rpPeer->SetNATTraversalPort(GetUDPEncapsulationPort());
  status = ProcessNonceAndKE(plain);
  if (status < 0) return status;
  // The reply is encrypted with the IV that the received message left behind, so m_iv has to
  // advance before EncryptOutgoing below.
  status = m_iv.Assign(nextIV, false);
  if (status < 0) return status;
  TRefPointer<C_Identity> idci;
  TRefPointer<C_Identity> idcr;
  // When the manager has a full pair of its own, it replaces the peer's, and the reply carries
  // that pair. The peer's identities were already put to ValidateIdentities by then.
  if (m_apManager.Get() != nullptr && m_apManager->GetIdentities(idci, idcr) >= 0 && idci.Get() != nullptr &&
      idcr.Get() != nullptr) {
    m_rpIDci = idci;
    m_rpIDcr = idcr;
  }
  // The reply: HDR*, HASH(2), SA, Nr [, KE] [, IDci, IDcr].
  status = StartReply(plain);
  if (status < 0) return status;
  DynamicByteArray& message = m_outgoing.Message();
  status = AppendEmptyPayload(NEXT_PAYLOAD_SA, m_rpPhase1->m_crypto.m_hashLength, message);
  if (status < 0) return status;
  std::uint8_t proposed[4];
  std::memcpy(proposed, m_messageId.data(), 4);
  proposed[3] = static_cast<std::uint8_t>(~proposed[3]);
  status = ChooseOwnSPI(proposed);
  if (status < 0) return status;
  std::memcpy(m_cpi, m_spi + 2, 2);
  bool wellKnown = false;
  for (auto r = m_chosen.Begin(); r; ++r) {
    if (SAType(*r) != SA_TYPE_IPCOMP) continue;
    std::uint8_t peer[4];
    std::memcpy(peer, &r->Description.index.spi, 4);
    // The peer offered a well-known CPI, 00 00 00 02 or 00 00 00 03, and is answered with the same
    // one. Otherwise ours comes from the last two bytes of the SPI.
    if (peer[0] == 0 && peer[1] == 0 && peer[2] == 0 && (peer[3] == 2 || peer[3] == 3)) {
      m_cpi[0] = 0;
      m_cpi[1] = peer[3];
      wellKnown = true;
    }
    // Our CPI is written in the same field size that the peer used.
    m_cpiSize = r->SPISize;
  }
  // CPIs below 256 are the well-known ones (RFC 3173).
  if (!wellKnown && ReadU16(m_cpi) < 256) m_cpi[0] = static_cast<std::uint8_t>(m_cpi[0] | 0x01);
  status = WriteSAPayloadForProposal(m_chosen, NEXT_PAYLOAD_NONCE, ConstByteArray(m_spi, 4), ConstByteArray(m_cpi, 2),
                                     message);
  if (status >= 0) status = WriteNonceKEAndIDs(0);
  // HASH(2) also covers Ni, which shows the initiator that this answer belongs to its own first
  // message.
  if (status >= 0) status = FillHash(true);
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  return FinishAndSend(EXCHANGE_QUICK_MODE, 0);
}

// The initiator's second step: it checks the peer's choice, answers with HASH(3) and, unless the
// peer set the Commit bit, installs the SAs.
StatusCode C_QuickModeSession::OnSecondMessage(const C_ReceivedMessage& received) {
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = Open(received, apPlain, nextIV);
  if (status < 0) return status;
  const C_ReceivedMessage& plain = *apPlain;
  status = CheckHash(plain, true, "Invalid Hash Size", "Invalid Hash Size");
  if (status < 0) return status;
  C_ProposalList answer;
  status = ReadIdentitiesAndSA(plain, answer);
  if (status < 0) return status;
  if (answer.IsEmpty()) {
    m_pendingNotify = NOTIFY_NO_PROPOSAL_CHOSEN;
    return MERR_NOT_FOUND;
  }
  // Only the first proposal of the answer is used, and it replaces the provisional choice made in
  // SendFirstMessage. It must come before ProcessNonceAndKE, which looks up the group in the
  // chosen record.
  status = SelectSA(*answer.Begin());
  if (status < 0) return status;
  status = ProcessNonceAndKE(plain);
  if (status < 0) return status;
  status = m_iv.Assign(nextIV, false);
  if (status < 0) return status;
  // HDR*, HASH(3) = prf(SKEYID_a, 0 | M-ID | Ni_b | Nr_b).
  status = StartReply(plain);
  if (status < 0) return status;
  DynamicByteArray& message = m_outgoing.Message();
  // With the Commit bit set, the peer will announce with a CONNECTED notify when its SAs are
  // ready. Our commit then waits for OnConnectedNotify, and this message stays subject to
  // resending until that comes.
  const bool commit = (plain.Bytes().Data()[19] & ISAKMP_FLAG_COMMIT) != 0;
  DynamicByteArray hash3(true);
  status = ComputeHash(true, true, true, ConstByteArray(), hash3);
  if (status >= 0) status = AppendPayload(NEXT_PAYLOAD_NONE, hash3, message);
  if (status >= 0) status = EncryptOutgoing();
  if (status < 0) return status;
  if (!commit) {
    // A failed commit ends the handler before QM3 goes out: the peer must not install SAs we
    // have not.
    status = CommitSA();
    if (status < 0) return status;
    const StatusCode sent = FinishAndSend(SEND_KIND_NORMAL, 0);
    // The last message of the exchange: resent only when the peer repeats its own.
    m_outgoing.StopRetransmission();
    return sent;
  }
  return FinishAndSend(SEND_KIND_NORMAL, 1);
}

StatusCode C_QuickModeSession::OnThirdMessage(const C_ReceivedMessage& received) {
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = Open(received, apPlain, nextIV);
  if (status < 0) return status;
  const C_ReceivedMessage& plain = *apPlain;
  const TVector<C_PayloadEntry>& payloads = plain.Payloads();
  if (payloads.Count() == 0 || payloads[0].type != NEXT_PAYLOAD_HASH) {
    LogError(GetGlobalLog(), 0, "Invalid Hash Location");
    return MERR_MALFORMED;
  }
  // CheckHash does not fit this message: HASH(3) begins with a zero byte, includes both nonces and
  // covers no further payload.
  DynamicByteArray computed(true);
  status = ComputeHash(true, true, true, ConstByteArray(), computed);
  if (status < 0) return status;
  if (!Phase1HashMatches(PayloadBody(payloads[0].payload), computed, m_rpPhase1->m_crypto.m_hashLength)) {
    LogError(GetGlobalLog(), 0, "Invalid Hash Size");
    return MERR_MALFORMED;
  }
  status = m_iv.Assign(nextIV, false);
  if (status < 0) return status;
  // The SAs are installed before CONNECTED is sent, since that notify tells the initiator that it
  // may start using them.
  status = CommitSA();
  if (status < 0) return status;
  const bool commit = (plain.Bytes().Data()[19] & ISAKMP_FLAG_COMMIT) != 0;
  if (commit) {
    // HDR*, HASH, N(CONNECTED) with our SPI.
    status = StartReply(plain);
    if (status < 0) return status;
    DynamicByteArray& message = m_outgoing.Message();
    status = AppendEmptyPayload(NEXT_PAYLOAD_NOTIFY, m_rpPhase1->m_crypto.m_hashLength, message);
    if (status >= 0)
      status = WriteNotifyPayload(NEXT_PAYLOAD_NONE, PROTOCOL_ISAKMP, kIPsecDOI, ISAKMP_NOTIFY_CONNECTED_TYPE,
                                  ConstByteArray(m_spi, 4), ConstByteArray(), message);
    if (status >= 0) status = FillHash(false);
    if (status >= 0) status = EncryptOutgoing();
    if (status >= 0) status = FinishAndSend(SEND_KIND_INFORMATIONAL, 0);
    m_outgoing.StopRetransmission();
  }
  // The SAs are in place by now, so the session is done even if the notify could not be sent; the
  // returned status still reports that failure.
  m_state.SetState(STATE_DONE);
  return status;
}

// The last step of an initiator whose peer set the Commit bit: the notify arrives, and the commit
// put off in OnSecondMessage is made up.
StatusCode C_QuickModeSession::OnConnectedNotify(const C_ReceivedMessage& received) {
  TAutoPointer<C_ReceivedMessage> apPlain;
  DynamicByteArray nextIV;
  StatusCode status = Open(received, apPlain, nextIV);
  if (status < 0) return status;
  const C_ReceivedMessage& plain = *apPlain;
  status = CheckHash(plain, false, "Invalid Hash Location", "Invalid Hash");
  if (status < 0) return status;
  ConstByteArray payload;
  status = plain.FindPayload(NEXT_PAYLOAD_NOTIFY, payload);
  if (status < 0) return status;
  C_NotifyPayload notify(status, payload);
  if (status < 0) return status;
  LogInfo(GetGlobalLog(), 0, "Received Notify Message Type=%d: %s DOI=%d Proto=%d", static_cast<int>(notify.Type()),
          ISAKMPNotifyTypeName(notify.Type()), static_cast<int>(notify.DOI()), static_cast<int>(notify.Protocol()));
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, notify.SPI(), "Notify SPI");
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, notify.Data(), "Notify Data");
  status = m_iv.Assign(nextIV, false);
  if (status < 0) return status;
  status = CommitSA();
  m_outgoing.StopRetransmission();
  // CommitSA sets STATE_DEAD when the manager refuses the SAs, and that must not be overwritten.
  if (m_state.GetState() != STATE_DEAD) m_state.SetState(STATE_DONE);
  return status;
}

// ---- commit ----

StatusCode C_QuickModeSession::CommitSA() {
  // May succeed only once per session, because it converts the records in place. A second pass
  // would find an AES key length of 32 bytes where CompleteSARecords expects 256 bits, and SPIs
  // already turned into host integers. Both locks must be held.
  m_statistics.y3 = EngineNow();
  const C_SAParameters* first = ChosenRecord();
  if (first == nullptr) return MERR_WRONG_STATE;
  StatusCode status = MSUCCESS;
  const bool pfs = first->HasGroupDescription != 0;
  if (pfs) {
    // With PFS the key material rests on a fresh shared secret. Without it the phase-1 session is
    // asked instead, and its refusal ends the commit.
    status = m_apDiffieHellman->ComputeSharedSecret();
  } else {
    status = m_rpPhase1->DerivedPhase2Key();
  }
  if (status < 0) return status;
  const std::uint8_t peerPortGiven = static_cast<std::uint8_t>(first->Description.peer_port_given != 0);
  status = CompleteSARecords(m_inbound, m_recordCount, &peerPortGiven);
  if (status < 0) return status;
  // The copy must come after CompleteSARecords, to take over lengths and modes, and before the
  // loop below, which writes our SPI into the inbound records. Until then these hold the peer's
  // SPI, which is the one outbound traffic needs.
  for (std::uint32_t i = 0; i < kMaximumRecords; ++i) m_outbound[i] = m_inbound[i];
  IPAddress local;
  C_NetworkInterface* networkInterface = m_rpPeer->GetNetworkInterface();
  if (networkInterface == nullptr) return MERR_WRONG_STATE;
  status = networkInterface->GetAddress(local);
  if (status < 0) return status;
  const IPAddress& remote = m_rpPeer->GetAddress();
  const C_Prf& skeyidD = m_rpPhase1->m_crypto.m_rpSKEYID_d;
  const ByteArray& gqmxy = m_apDiffieHellman->SharedSecret();
  const ConstByteArray ni(m_ni, m_niLength);
  const ConstByteArray nr(m_nr, m_nrLength);
  for (std::uint32_t i = 0; i < m_recordCount; ++i) {
    SADescription& in = m_inbound[i];
    SADescription& out = m_outbound[i];
    // An SA is identified by the receiving end, so outbound records name the peer as destination
    // and inbound records name our interface.
    std::memcpy(out.index.destination, remote.Data(), 4);
    std::memcpy(in.index.destination, local.Data(), 4);
    const std::uint32_t type = in.index.sa_type;
    if (type == SA_TYPE_IPCOMP) {
      // IPComp has no keys that could wear out, so the limits copied from the negotiation are
      // cleared in both directions.
      for (SADescription* d : {&in, &out}) {
        d->hard_flags = 0;
        d->soft_flags = 0;
        d->hard_bytes = d->hard_time = d->soft_bytes = d->soft_time = 0;
      }
      // The two-byte CPI sits at the end of the four-byte field, so the conversion below gives its
      // plain value: CPI bytes 12 34 become 0x1234.
      std::uint8_t cpi[4] = {0, 0, m_cpi[0], m_cpi[1]};
      std::memcpy(&in.index.spi, cpi, 4);
    } else if (type == SA_TYPE_AH || type == SA_TYPE_ESP) {
      std::memcpy(&in.index.spi, m_spi, 4);
      std::uint8_t inSpi[4];
      std::uint8_t outSpi[4];
      std::memcpy(inSpi, &in.index.spi, 4);
      std::memcpy(outSpi, &out.index.spi, 4);
      // Each direction has its own key stream, which differs by the SPI: ours for inbound, the
      // peer's for outbound. The peer does the same with the roles exchanged, so its outbound keys
      // equal our inbound ones.
      C_KeyMaterialStream inStream(status, skeyidD, ConstByteArray(inSpi, 4), static_cast<std::uint8_t>(type), ni, nr,
                                   gqmxy);
      if (status < 0) return status;
      C_KeyMaterialStream outStream(status, skeyidD, ConstByteArray(outSpi, 4), static_cast<std::uint8_t>(type), ni,
                                    nr, gqmxy);
      if (status < 0) return status;
      std::uint32_t count = 0;
      if (type == SA_TYPE_ESP) {
        // From bits to bytes: 192 becomes 24. The outbound record was copied before this division,
        // so it is given the new value here.
        in.ipsec.cipher_key_length /= 8;
        out.ipsec.cipher_key_length = in.ipsec.cipher_key_length;
        const std::uint32_t cipherBytes = in.ipsec.cipher_key_length;
        if (cipherBytes > sizeof in.ipsec.cipher_key) return MERR_WRONG_STATE;
        if (cipherBytes > 0) {
          // The cipher key is read before the authentication key, since both come from one
          // continuous stream. The peer cuts the stream in the same order, and swapping the reads
          // would give keys that do not match.
          status = inStream.Read(MutableByteArray(in.ipsec.cipher_key, cipherBytes), count);
          if (status >= 0) status = outStream.Read(MutableByteArray(out.ipsec.cipher_key, cipherBytes), count);
          if (status < 0) return status;
        }
      }
      const std::uint32_t authBytes = in.ipsec.authentication_key_length;
      out.ipsec.authentication_key_length = authBytes;
      if (authBytes > sizeof in.ipsec.authentication_key) return MERR_WRONG_STATE;
      if (authBytes > 0) {
        status = inStream.Read(MutableByteArray(in.ipsec.authentication_key, authBytes), count);
        if (status >= 0) status = outStream.Read(MutableByteArray(out.ipsec.authentication_key, authBytes), count);
        if (status < 0) return status;
      }
    }
    out.idle_time = 0;
    // From here on the SPIs are host integers, the form that OwnsSPI expects in STATE_DONE.
    in.index.spi = SPIValue(in);
    out.index.spi = SPIValue(out);
  }
  C_Engine* engine = networkInterface->GetEngine();
  {
    // Older sessions for the same identities are expired in a work item, where each Expire can
    // take that session's lock without ours being held. This is only housekeeping, so a failure is
    // logged and the commit goes on.
    TAutoPointer<Runnable> apItem(new (std::nothrow)
                                      ExpireOldPhase2SessionsWorkItem(m_rpPeer.Get(), m_rpIDci.Get(), m_rpIDcr.Get()));
    if (apItem.Get() == nullptr) {
      LogError(GetGlobalLog(), 0, "ExpireOldPhase2Sessions failed to run because of memory allocation failure");
    } else if (engine == nullptr || engine->Submit(apItem) < 0) {
      LogError(GetGlobalLog(), 0, "ExpireOldPhase2Sessions failed to run because of error");
    }
  }
  status = m_apManager.Get() != nullptr ? m_apManager->CommitSA() : StatusCode(MSUCCESS);
  if (status < 0) {
    LogError(GetGlobalLog(), 0, "CommitSA Failed Stopping Negotiation");
    // The session dies here, and in OnSecondMessage the early return then keeps HASH(3) from being
    // sent.
    m_outgoing.StopRetransmission();
    m_state.SetState(STATE_DEAD);
    return status;
  }
  m_outgoing.StopRetransmission();
  LogInfo(GetGlobalLog(), 0,
          "Phase 2 Session Complete Network Interface=%08x Peer=%08x Phase 1 UID=%08x Phase 2 UID=%08x, SPI=%x %x %x %x",
          networkInterface->GetUID(), m_rpPeer->GetUID(), m_rpPhase1->GetUID(), m_uid, m_spi[0], m_spi[1], m_spi[2],
          m_spi[3]);
  if (engine != nullptr) {
    TRefPointer<C_NetworkInterface> rpInterface = networkInterface;
    TRefPointer<C_Phase2Session> rpSelf = this;
    TRefPointer<C_Phase2SessionCompleteEvent> rpEvent =
        new (std::nothrow) C_Phase2SessionCompleteEvent(rpInterface, m_rpPeer, TRefPointer<C_Phase1Session>(m_rpPhase1), rpSelf);
    // A lost event is only logged, because the SAs are already installed and can carry traffic.
    if (rpEvent.Get() == nullptr || engine->PostEvent(rpEvent.Get()) < 0)
      LogError(GetGlobalLog(), 0, "Failed to insert completion event");
  }
  // The peer knows the phase-1 reason text from its completion ("No entry for %s" otherwise).
  return m_rpPhase1->LinkPhase2Name(m_reason);
}

// ---- expiry ----

StatusCode C_QuickModeSession::Expire() {
  SyncLock lock(m_lock);
  // Only m_lock is held here, and the phase-1 lock may not be taken after it. The delete is
  // therefore queued as a work item instead of being sent directly.
  return ExpireLocked(false);
}

StatusCode C_QuickModeSession::ExpireNow() {
  // The delete leaves through the phase-1 session, whose lock comes before ours: its receive
  // path holds it while it looks through our list (a peer's delete asks every session for its
  // SPI).
  SyncLock phase1(m_rpPhase1->Lock());
  SyncLock lock(m_lock);
  return ExpireLocked(true);
}

// Call with m_lock held and, when now is true, with the phase-1 lock as well. A second call
// returns at the first test, so one expiry sends one delete and tells the manager once.
StatusCode C_QuickModeSession::ExpireLocked(bool now) {
  const std::uint32_t state = m_state.GetState();
  if (state == STATE_DEAD) return MSUCCESS;
  // Without an established phase-1 session no delete can be protected (and a phase-1 session
  // being torn down must not be handed to a work item).
  if (state == STATE_DONE && m_rpPhase1->State().GetState() != STATE_DONE) {
    LogInfo(GetGlobalLog(), 0, "Not sending P2 delete message because P1 session is not valid");
  } else if (state == STATE_DONE) {
    std::uint32_t protocols = 0;
    bool ipcomp = false;
    for (std::uint32_t i = 0; i < m_recordCount; ++i) {
      const std::uint32_t type = m_inbound[i].index.sa_type;
      if (type == SA_TYPE_IPCOMP) {
        ipcomp = true;
        continue;
      }
      // One bit per SA type, so ESP together with AH becomes a single call with two bits set. Both
      // use m_spi, which is why spi is passed twice below.
      protocols |= 1u << type;
    }
    // A CPI whose high byte is zero is a well-known one that does not identify this session, so no
    // delete is sent for it.
    if (ipcomp && m_cpi[0] != 0) protocols |= 1u << SA_TYPE_IPCOMP;
    const std::uint32_t spi = BigEndian(m_spi);
    const std::uint16_t cpi = ReadU16(m_cpi);
    if (now) {
      m_rpPhase1->SendPhase2Delete(protocols, spi, spi, cpi);
    } else {
      C_NetworkInterface* networkInterface = m_rpPeer->GetNetworkInterface();
      C_Engine* engine = networkInterface != nullptr ? networkInterface->GetEngine() : nullptr;
      // The work item gets copies of the numbers and its own hold on the phase-1 session, so it
      // does not depend on this session still existing when it runs.
      TAutoPointer<Runnable> apItem(new (std::nothrow) C_Phase2DeleteWork(m_rpPhase1, protocols, spi, spi, cpi));
      if (apItem.Get() == nullptr) {
        LogAllocationFailure("apItem", __FILE__, __LINE__);
      } else if (engine != nullptr) {
        engine->Submit(apItem);
      }
    }
  }
  // The peer never answered (every resend was made, none with a maximum of 0): no later request
  // shares that phase-1 session.
  if ((state == STATE_QM_I_WAIT_SA || state == STATE_QM_I_WAIT_CONNECTED) &&
      m_outgoing.Retries() >= m_outgoing.Maximum()) {
    m_rpPhase1->Supersede();
  }
  // An expired session sends nothing more: the peer would take a resent message for a new
  // negotiation.
  m_outgoing.StopRetransmission();
  m_state.SetState(STATE_DEAD);
  if (m_apManager.Get() != nullptr) m_apManager->SessionExpired();
  LogInfo(GetGlobalLog(), 0, "Phase 2 Session Expired.  Phase 1 UID=%08x, Phase 2 UID=%08x, SPI = %x %x %x %x",
          m_rpPhase1->GetUID(), m_uid, m_spi[0], m_spi[1], m_spi[2], m_spi[3]);
  return MSUCCESS;
}

// ---- timed work ----

StatusCode C_QuickModeSession::DoTimedWork(std::uint64_t now) {
  // The phase-1 session's walk holds its lock already; the dead-peer check sends through it.
  SyncLock phase1(m_rpPhase1->Lock());
  SyncLock lock(m_lock);
  if (m_state.GetState() == STATE_DEAD) {
    // Dead without an expiry (no progress): its last message is not resent either.
    m_outgoing.StopRetransmission();
    return MSUCCESS;
  }
  if (m_state.GetState() == STATE_DONE && now != 0 && m_apManager.Get() != nullptr) {
    // Dead peer detection: the peer counts as dead when we have kept sending for the whole period
    // and nothing has come back. A configured time of 0 turns the check off.
    const std::uint64_t idle = std::uint64_t{m_apManager->DeadPeerDetectionTimeInSeconds()} * 1000;
    if (idle != 0 && m_apManager->RefreshCounters(m_statistics.Counters) >= 0) {
      const Phase2SessionCounters& c = m_statistics.Counters;
      // Any change in the inbound counter proves that the peer is alive and starts the measurement
      // again with new snapshots.
      if (m_deadPeerStart == 0 || c.x5 != m_inboundSnapshot) {
        m_deadPeerStart = now;
        m_inboundSnapshot = c.x5;
        m_outboundSnapshot = c.x2;
        m_halfIdle = false;
      } else {
        const std::uint64_t elapsed = now - m_deadPeerStart;
        // Two timed walks are needed. With 20 seconds configured, a walk after more than 10
        // seconds sets m_halfIdle if we have sent something since the snapshot, and a later one
        // after more than 20 seconds expires the session. A long gap between walks therefore
        // cannot kill it in one step, and neither can a quiet line on which we sent nothing.
        if (m_halfIdle) {
          if (elapsed > idle && c.x2 > m_outboundSnapshot) {
            LogInfo(GetGlobalLog(), 0, "Phase 2 Session UID=%08x: no inbound traffic for %d seconds, peer is dead",
                    m_uid, static_cast<int>(elapsed / 1000));
            // The delete is sent directly, which is allowed because this method already holds the
            // phase-1 lock. Nothing is left to resend, so RetransmitTick is skipped.
            return ExpireLocked(true);
          }
        } else if (elapsed > idle / 2 && c.x2 > m_outboundSnapshot) {
          m_halfIdle = true;
        }
      }
    }
  }
  return RetransmitTick(now);
}

// ---- work items ----

ExpireOldPhase2SessionsWorkItem::ExpireOldPhase2SessionsWorkItem(C_Peer* peer, C_Identity* idci, C_Identity* idcr)
    : m_rpPeer(peer), m_rpIDci(idci), m_rpIDcr(idcr) {}

StatusCode ExpireOldPhase2SessionsWorkItem::Run() {
  return ExpireOldPhase2Sessions(m_rpPeer.Get(), m_rpIDci.Get(), m_rpIDcr.Get());
}

StatusCode ExpireOldPhase2Sessions(C_Peer* peer, C_Identity* idci, C_Identity* idcr) {
  if (peer == nullptr) return MSUCCESS;
  C_ManagerPeer* manager = peer->GetManager();
  // Without a manager the limit is 3 and the minimum age 30000.
  const std::uint32_t limit = manager != nullptr ? manager->GetPhase2KeepCount() : 3;
  const std::uint64_t minimumAge = manager != nullptr ? manager->GetPhase2MinimumAge() : 30000;
  for (;;) {
    TRefPointer<C_Phase2Session> rpOldest;
    std::uint32_t count = 0;
    if (peer->Sessions().FindOldestPhase2Session(rpOldest, idci, idcr, count) < 0) break;
    // The limit itself is already too many: if the lookup reports 3 sessions with a limit of 3,
    // the oldest goes and two stay.
    if (rpOldest.Get() == nullptr || count < limit) break;
    // The oldest session is still young, so the others are younger still and the search can end.
    // This leaves time for traffic in flight to move to the new SAs.
    if (rpOldest->GetCompletionTime() + minimumAge > EngineNow()) break;
    // The loop can only move on if an expired session no longer turns up in
    // FindOldestPhase2Session, because a second Expire on it would do nothing.
    rpOldest->Expire();
  }
  return MSUCCESS;
}

C_Phase2DeleteWork::C_Phase2DeleteWork(C_Phase1Session* phase1, std::uint32_t protocols, std::uint32_t espSpi,
                                       std::uint32_t ahSpi, std::uint16_t cpi)
    : m_rpPhase1(phase1), m_protocols(protocols), m_espSpi(espSpi), m_ahSpi(ahSpi), m_cpi(cpi) {}

StatusCode C_Phase2DeleteWork::Run() {
  // Nothing to announce, for instance when the session's only SA was IPComp with a well-known CPI.
  if (m_protocols == 0) return MSUCCESS;
  return m_rpPhase1->SendPhase2Delete(m_protocols, m_espSpi, m_ahSpi, m_cpi);
}
