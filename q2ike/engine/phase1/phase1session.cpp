// The phase-1 session: construction and cookies, lifetimes and keep-alives, expiry, the delete
// and notify messages, the receive path with its duplicate check and completion steps, and the
// session's side of the message cipher.
#include "q2ike/engine/phase1/phase1session.h"

#include <cstring>
#include <new>

#include "mcrypto/hashengine.h"
#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/util/ike/ikeeventbuilders.h"
#include "q2ike/util/ikeevent.h"

// The identifiers the event builders read of the engine's live objects.
std::uint32_t GetUID(const C_NetworkInterface& networkInterface) { return networkInterface.GetUID(); }
// These free overloads give the event builders one call, GetUID(object), for each kind of live
// object. A new kind of object that appears in events needs its own overload here.
std::uint32_t GetUID(const C_Peer& peer) { return peer.GetUID(); }
std::uint32_t GetUID(const C_Phase1Session& phase1Session) { return phase1Session.GetUID(); }
std::uint32_t GetUID(const C_Phase2Session& phase2Session) { return phase2Session.GetUID(); }

namespace {

std::atomic<std::uint32_t> g_phase1SessionUID{0};

// Must be called while apManager still holds its manager. Both constructors call it in the
// base-class initialiser, which C++ runs before the member initialiser that detaches the pointer.
// Without a manager the fallback is 300000 ms, five minutes.
std::uint32_t NoProgressTimeout(TAutoPointer<C_ManagerPhase1Session>& apManager) {
  return apManager.Get() != nullptr ? apManager->GetNoProgressTimeout() : 300000;
}

// A cookie is eight bytes of the process's random generator: nothing an observer can predict
// from addresses, ports or the clock.
StatusCode GenerateCookie(std::uint8_t (&cookie)[8]) {
  // The counted copy keeps the library object alive for the length of this call. A null pointer
  // here means there is no library to draw random bytes from, and the session cannot be built.
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  StatusCode status = lib->GetRandomBytes(MutableByteArray(cookie, 8));
  if (status < 0) return status;
  // An all-zero initiator cookie is refused by the session list; never make one.
  bool zero = true;
  for (std::uint8_t b : cookie) zero = zero && b == 0;
  // Changing one byte is enough to leave the forbidden value: eight zero bytes become seven zeros
  // and a 1.
  if (zero) cookie[7] = 1;
  return MSUCCESS;
}

}  // namespace

// ---- the work items the session hands to the engine ----

ExpireOldPhase1SessionsWorkItem::ExpireOldPhase1SessionsWorkItem(StatusCode& status, C_Peer* peer,
                                                                 const TConstString& reason)
    : m_rpPeer(peer) {
  if (status >= 0) status = m_reason.Assign(reason);
}

// Expires older sessions of one peer that carry the same reason text, one per pass. The list is
// searched again each time because every expiry changes the oldest entry and the count. It runs as
// a queued item since CompletePhase1, which submits it, still holds a session lock, while this
// loop goes through the peer's session list.
StatusCode ExpireOldPhase1SessionsWorkItem::Run() {
  C_ManagerPeer* manager = m_rpPeer->GetManager();
  // Both fallbacks apply only to a peer without a manager. With a keep count of 3, a reported
  // count of 2 ends the loop, while a count of 3 still lets the oldest session go if its age
  // allows it.
  const std::uint32_t keep = manager != nullptr ? manager->GetPhase1KeepCount() : 3;
  const std::uint64_t minimumAge = manager != nullptr ? manager->GetPhase1MinimumAge() : 30000;
  for (;;) {
    TRefPointer<C_Phase1SessionBase> rpOldest;
    std::uint32_t count = 0;
    StatusCode status = m_rpPeer->Sessions().FindOldestEstablished(rpOldest, m_reason, count);
    if (status < 0) return status;
    if (!rpOldest || count < keep) return MSUCCESS;
    // A session that has only just come up is spared even when the count is too high. With a start
    // time of 100000 and a minimum age of 30000, it can be expired from 130001 on. As this is the
    // oldest match, the search need not go on.
    if (EngineNow() <= rpOldest->GetSAStartTime() + minimumAge) return MSUCCESS;
    status = rpOldest->Expire();
    if (status < 0) return status;
  }
}

// The peer is held by a counted pointer, so it outlives the time the item spends in the engine's
// queue.
StartPhase1WorkItem::StartPhase1WorkItem(C_Peer* peer, std::uint32_t exchangeType)
    : m_rpPeer(peer), m_exchangeType(exchangeType) {}

// The new session's pointer is dropped on return and only the status goes back. The last argument
// is null because a rekey answers no particular negotiation request.
StatusCode StartPhase1WorkItem::Run() {
  TRefPointer<C_Phase1SessionBase> rpSession;
  return m_rpPeer->StartPhase1(rpSession, m_exchangeType, nullptr);
}

// ---- construction ----

void C_Phase1Session::Construct(StatusCode& status, C_Peer* peer) {
  // fetch_add returns the value before the addition, so the first session gets UID 1. The counter
  // is atomic, which keeps UIDs distinct when sessions are built on several threads at once.
  m_uid = g_phase1SessionUID.fetch_add(1) + 1;
  // The manager learns of its session before the status check, so this link is made even when the
  // base class has already reported a failure.
  if (m_apManager.Get() != nullptr) m_apManager->SetPhase1Session(this);
  if (peer != nullptr && peer->GetManager() != nullptr)
    m_natKeepAliveInterval = peer->GetManager()->GetNATTraversalKeepAliveTime();
  if (status < 0) return;
  std::memset(m_cookieR, 0, sizeof(m_cookieR));
  std::memset(m_ownPayloadIV, 0, sizeof(m_ownPayloadIV));
  std::memset(m_peerPayloadIV, 0, sizeof(m_peerPayloadIV));
  // The transaction reports through status and through the pointer: null means no memory, a
  // negative status means that the object exists but could not be set up. Both need checking, and
  // in this order.
  m_rpTransaction = new (std::nothrow) ModeConfigTransaction(status, this);
  if (m_rpTransaction.Get() == nullptr) {
    LogAllocationFailure("m_rpTransaction", __FILE__, __LINE__);
    status = MERR_NO_MEMORY;
    return;
  }
  if (status < 0) return;
  // The list keeps working for this session, so it is given the session and its manager. The
  // session factory is reached through peer, interface and engine, any of which may be absent; the
  // list then gets a null factory.
  m_apPhase2Sessions.reset(new (std::nothrow) C_Phase2SessionList(
      status, this, m_apManager.Get(),
      peer != nullptr && peer->GetNetworkInterface() != nullptr && peer->GetNetworkInterface()->GetEngine() != nullptr
          ? peer->GetNetworkInterface()->GetEngine()->GetSessionFactory()
          : nullptr));
  if (!m_apPhase2Sessions) {
    LogAllocationFailure("m_apPhase2Sessions", __FILE__, __LINE__);
    status = MERR_NO_MEMORY;
  }
}

// Ownership of the manager moves into the session in the initialiser list, so it has left the
// caller's pointer even if the construction then fails. The negotiation request is accepted but
// not used here.
C_Phase1Session::C_Phase1Session(StatusCode& status, C_Peer* peer, TAutoPointer<C_ManagerPhase1Session>& apManager,
                                 const TConstString& reason, std::uint32_t exchangeType, C_NegotiationRequest*)
    : C_Exchange(status, peer, this, NoProgressTimeout(apManager), reason, exchangeType),
      m_initiator(true),
      m_uid(0),
      m_apManager(apManager.Detach()) {
  Construct(status, peer);
  // The cookie must exist before SendInitialPacket, as it goes into the header of the first
  // message.
  if (status >= 0) status = GenerateCookie(m_cookieI);
  if (status < 0) return;
  {
    SyncLock lock(m_lock);
    StatusCode sent = SendInitialPacket();
    // A failed first send does not touch status. The constructor still succeeds and the caller
    // receives a session in STATE_DEAD, so success from the factory does not prove that a packet
    // went out.
    if (sent < 0) {
      LogError(GetGlobalLog(), 0, "Phase1Session::SendInitialPacket() returned %d", static_cast<int>(sent));
      m_state.SetState(STATE_DEAD);
    }
    const std::uint32_t state = m_state.GetState();
    // Still being in a START state means that no first message moved the exchange on. The receive
    // path has no case for these states, so the session could not handle a reply and is marked
    // dead at once.
    if (state == STATE_MM_I_START || state == STATE_AM_I_START || state == STATE_QM_I_START)
      m_state.SetState(STATE_DEAD);
  }
}

// The responder side starts with an empty reason text and exchange type 0, and sends nothing from
// here. Its work begins when the first datagram reaches ProcessPacket.
C_Phase1Session::C_Phase1Session(StatusCode& status, C_Peer* peer, TAutoPointer<C_ManagerPhase1Session>& apManager,
                                 const Cookie& initiatorCookie)
    : C_Exchange(status, peer, this, NoProgressTimeout(apManager), TDynamicString(), 0),
      m_initiator(false),
      m_uid(0),
      m_apManager(apManager.Detach()) {
  Construct(status, peer);
  std::memcpy(m_cookieI, initiatorCookie.data(), 8);
  if (status >= 0) status = GenerateCookie(m_cookieR);
  // Our own cookie counts as known at once, so CheckResponderCookie compares from the first call.
  // On the initiator side the flag stays unset until the peer's cookie arrives.
  m_cookieRKnown = status >= 0;
  m_statistics = Phase1SessionStatistics();
}

C_Phase1Session::~C_Phase1Session() {
  // The phase-2 list was given raw pointers to this session and its manager. Dropping it first,
  // while both still exist, keeps its clean-up from reaching members that are already gone.
  m_apPhase2Sessions.reset();
  std::memset(m_hashI, 0, sizeof(m_hashI));
  std::memset(m_hashR, 0, sizeof(m_hashR));
}

// ---- what the lists and the peer ask ----

Cookie C_Phase1Session::GetInitiatorCookie() const {
  Cookie c;
  std::memcpy(c.data(), m_cookieI, 8);
  return c;
}

Cookie C_Phase1Session::GetResponderCookie() const {
  // The value-initialised cookie is all zeros, which is also what an ISAKMP header carries in this
  // field before the responder has answered.
  Cookie c{};
  if (m_cookieRKnown) std::memcpy(c.data(), m_cookieR, 8);
  return c;
}

bool C_Phase1Session::AcceptResponderCookie(const Cookie& responder) { return CheckResponderCookie(responder.data()); }

bool C_Phase1Session::CheckResponderCookie(const std::uint8_t cookie[8]) {
  SyncLock lock(m_lock);
  if (m_cookieRKnown) return std::memcmp(cookie, m_cookieR, 8) == 0;
  // The first cookie offered is adopted and later ones must match it. If the first call brings A,
  // a second call with A returns true and one with B returns false. The lock makes the test and
  // the adoption one step.
  std::memcpy(m_cookieR, cookie, 8);
  m_cookieRKnown = true;
  return true;
}

bool C_Phase1Session::IsComplete() const { return m_state.GetState() == STATE_DONE; }
bool C_Phase1Session::IsEstablished() { return m_state.GetState() == STATE_DONE; }

bool C_Phase1Session::HasMadeNoProgress(std::uint64_t time) { return m_state.HasMadeNoProgress(time); }

bool C_Phase1Session::HasPhase2Sessions() {
  return m_apPhase2Sessions && m_apPhase2Sessions->GetSessionCount() != 0;
}

std::uint32_t C_Phase1Session::GetPhase2SessionCount() {
  return m_apPhase2Sessions ? m_apPhase2Sessions->GetSessionCount() : 0;
}

void C_Phase1Session::GetPhase2ListCounters(std::uint32_t (&counters)[5]) {
  // The statistics are numbered from 1 and the array from 0: counters[0] takes number 1 and
  // counters[4] number 5. Without a list, all five read as zero.
  for (std::size_t i = 0; i < 5; ++i) counters[i] = m_apPhase2Sessions ? m_apPhase2Sessions->m_statistics.Get(i + 1) : 0;
}

bool C_Phase1Session::IsRemovable(std::uint64_t now) {
  // A count of 1 means that nobody but the current holder refers to the session. An event or work
  // item that still keeps a pointer raises the count and so delays removal, as does a remaining
  // phase-2 session.
  return HasMadeNoProgress(now) && RefCount() == 1 && !HasPhase2Sessions();
}

StatusCode C_Phase1Session::NegotiatePhase2SA(C_NegotiationRequest* request) {
  SyncLock lock(m_lock);
  // A finished key exchange is not enough: where XAUTH is enabled, the transaction must have
  // reached its end state too. Until then the caller gets MERR_WRONG_STATE and no phase-2 session
  // is made.
  if (m_state.GetState() != STATE_DONE || !IsTransactionComplete()) return MERR_WRONG_STATE;
  TRefPointer<C_Phase2Session> rpSession;
  return m_apPhase2Sessions->CreateInitiatorSession(rpSession, request);
}

StatusCode C_Phase1Session::ExpirePhase2Sessions() {
  return m_apPhase2Sessions ? m_apPhase2Sessions->ExpireAll() : StatusCode(MSUCCESS);
}

StatusCode C_Phase1Session::VisitPhase2Sessions(C_EngineVisitor& visitor) {
  SyncLock lock(m_lock);
  return m_apPhase2Sessions ? m_apPhase2Sessions->Visit(visitor) : StatusCode(MSUCCESS);
}

StatusCode C_Phase1Session::FindOldestPhase2Session(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci,
                                                    C_Identity* idcr, std::uint32_t& count) {
  // Without a list the call succeeds and leaves rpSession and count as they were, so the caller
  // should set both beforehand.
  return m_apPhase2Sessions ? m_apPhase2Sessions->FindOldestEstablished(rpSession, idci, idcr, count)
                            : StatusCode(MSUCCESS);
}

StatusCode C_Phase1Session::XAUTHAttributeListEventFromUser(C_AttributeListEvent* event) {
  SyncLock lock(m_lock);
  if (m_rpTransaction.Get() == nullptr) {
    // An answer from the user that arrives without a transaction is logged and dropped. It counts
    // as success, so the event's handling goes on.
    LogError(GetGlobalLog(), 0, "XAUTHAttributeListEventFromUser called but no ModeConfigTransaction object.");
    return MSUCCESS;
  }
  return m_rpTransaction->ModeConfigReturnResponseData(event->MessageId().Data(), event->Identifier(),
                                                       event->Attributes(), event->IsXAuthRequest());
}

std::uint64_t C_Phase1Session::GetSAStartTime() {
  SyncLock lock(m_lock);
  return m_saStartTime;
}

// ---- main interface ----

StatusCode C_Phase1Session::GetInfo(SessionInfo& info) {
  SyncLock lock(m_lock);
  info.Clear();
  info.SAParameterCount = m_chosen.Count();
  info.HasGroup = info.SAParameterCount != 0;
  // Before a proposal is chosen there is no record. The group fields then keep the values that
  // Clear gave them, and the rest is still filled in.
  if (const C_SAParameters* chosen = ChosenRecord()) {
    info.GroupDescription = chosen->GroupDescription;
    info.z1 = static_cast<std::uint32_t>(chosen->DHExponentBits);
  }
  info.z2 = m_niLength;
  info.z3 = m_nrLength;
  std::memcpy(info.InitiatorCookie, m_cookieI, 8);
  std::memcpy(info.ResponderCookie, m_cookieR, 8);
  info.MessageId = 0;
  // The flag is inverted: it is true for a session that Supersede has marked as replaced.
  info.Flag = !m_current;
  // The text is cut to 255 characters, so a reason of 300 loses its last 45.
  const std::uint32_t length = m_reason.Length() > 255 ? 255 : m_reason.Length();
  return info.SessionText.Assign(m_reason.GetBuffer(), length);
}

StatusCode C_Phase1Session::GetSAParameters(SADescription& out) {
  SyncLock lock(m_lock);
  const C_SAParameters* chosen = ChosenRecord();
  if (chosen == nullptr) return MERR_NOT_FOUND;
  out = chosen->Description;
  return MSUCCESS;
}

StatusCode C_Phase1Session::GetStatistics(Phase1SessionStatistics& out) {
  SyncLock lock(m_lock);
  // These figures live in separate members while the session runs and are copied into the
  // statistics only when somebody asks. Code that reads m_statistics directly may therefore see
  // older values.
  m_statistics.SAStartTime = m_saStartTime;
  m_statistics.ProtectedBytes = m_protectedBytes;
  m_statistics.ProtectedMessages = m_protectedMessages;
  m_statistics.Phase2KeysDerived = m_phase2KeysDerived;
  m_statistics.CryptoLibraryFlag = m_cryptoLibraryFlag;
  out = m_statistics;
  // The delete count is kept in an atomic of its own and written only to the caller's copy.
  out.DeletesSent = m_deletesSent.load();
  return MSUCCESS;
}

TRefPointer<C_Identity> C_Phase1Session::GetInitiatorIdentity() {
  SyncLock lock(m_lock);
  // Own and peer are stored by side, not by role. For an initiator its own identity is the
  // initiator's; for a responder the peer's is. The counted pointer is copied before the lock is
  // released.
  return m_initiator ? m_rpOwnIdentity : m_rpPeerIdentity;
}

TRefPointer<C_Identity> C_Phase1Session::GetResponderIdentity() {
  SyncLock lock(m_lock);
  return m_initiator ? m_rpPeerIdentity : m_rpOwnIdentity;
}

StatusCode C_Phase1Session::GetPeerCertificate(DynamicByteArray& certificate, std::uint32_t& encoding) {
  SyncLock lock(m_lock);
  TRefPointer<C_PublicKeyContainer> rpKey;
  StatusCode status = GetPeerPublicKey(rpKey);
  if (status < 0) return status;
  // Success with a null container means that no key was found, which is turned into an error here.
  // The encoding is written only once the certificate has been fetched.
  if (rpKey.Get() == nullptr) return MERR_NOT_FOUND;
  status = rpKey->GetEncodedCertificate(certificate, CERT_ENCODING_X509_SIGNATURE);
  if (status < 0) return status;
  encoding = CERT_ENCODING_X509_SIGNATURE;
  return MSUCCESS;
}

StatusCode C_Phase1Session::PeerAddressIdentity(TRefPointer<C_Identity>& rpIdentity) {
  StatusCode status = MSUCCESS;
  // Protocol 17 is UDP. On a failed construction the pointer is already set, so callers must go by
  // the status and not by whether rpIdentity is null.
  rpIdentity = new (std::nothrow) C_IdentityIPv4(status, m_rpPeer->GetAddress(), 17, m_rpPeer->GetPort());
  if (rpIdentity.Get() == nullptr) {
    LogAllocationFailure("rpIdentity", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  return status;
}

StatusCode C_Phase1Session::GetPeerPublicKey(TRefPointer<C_PublicKeyContainer>& rpContainer) {
  rpContainer.Reset();
  if (m_apManager.Get() == nullptr) return MERR_WRONG_STATE;
  // The sources are tried from the most to the least specific: a certificate received in this
  // exchange, then the identity the peer sent, and last its address. Encoding 0 stands for no
  // certificate received.
  if (m_peerCertificateEncoding != 0)
    return m_apManager->GetPeerPublicKeyFromCertificate(m_rpPeerIdentity.Get(), m_peerCertificateEncoding,
                                                        m_peerCertificate, rpContainer);
  if (m_rpPeerIdentity.Get() != nullptr) return m_apManager->GetPeerPublicKey(*m_rpPeerIdentity, rpContainer);
  // This covers the time before the peer's ID payload has been read, when its address and port are
  // all there is to look up a key by.
  TRefPointer<C_Identity> rpAddress;
  StatusCode status = PeerAddressIdentity(rpAddress);
  if (status < 0) return status;
  return m_apManager->GetPeerPublicKey(*rpAddress, rpContainer);
}

// The peer knows this session's reason text from its completion; the phase-2 name is linked to it.
StatusCode C_Phase1Session::LinkPhase2Name(const TConstString& name) {
  SyncLock lock(m_lock);
  return m_rpPeer->LinkName(m_reason, name);
}

bool C_Phase1Session::HasLinkedPhase2Name(const TConstString& name) { return m_rpPeer->HasLinkedName(name); }

// ---- naming interface ----

StatusCode C_Phase1Session::SetName(const TConstString& name) {
  SyncLock lock(m_lock);
  return m_reason.Assign(name);
}

bool C_Phase1Session::HasReasonText(const TConstString& reason) {
  SyncLock lock(m_lock);
  return m_reason.Equals(reason);
}

// Only marks the session as no longer the current one. Its state and keys stay as they are, so it
// goes on serving its phase-2 sessions until it expires.
void C_Phase1Session::Supersede() { m_current = false; }

bool C_Phase1Session::IsNameRegistered() {
  SyncLock lock(m_lock);
  return m_rpPeer->HasName(m_reason);
}

// ---- lifetimes ----

StatusCode C_Phase1Session::OnSASelected() {
  const C_SAParameters* chosen = ChosenRecord();
  if (chosen == nullptr) return MERR_NOT_FOUND;
  // The container takes its algorithms from the chosen record, so this has to run after the
  // selection and before any key is derived: DerivePhase1Keys reads the hash from m_crypto.
  StatusCode status = CryptoContainerSetup(m_crypto, ISAKMPEncryptionAlgorithm(*chosen), ISAKMPHashAlgorithm(*chosen),
                                           ISAKMPKeyLength(*chosen));
  if (status < 0) return status;
  // The clock starts only if the proposal carries a lifetime in seconds. Otherwise m_saStartTime
  // stays 0, and DoTimedWork skips its whole block of soft, hard and idle limits.
  if ((chosen->Description.hard_flags & SA_LIFETIME_SECONDS) != 0) {
    m_saStartTime = EngineNow();
    m_lastActivity = m_saStartTime;
  }
  return MSUCCESS;
}

StatusCode C_Phase1Session::CountProtectedTraffic(std::uint32_t bytes, bool check) {
  m_protectedBytes += bytes;
  const C_SAParameters* chosen = ChosenRecord();
  // The limit is reached only when the total goes above hard_bytes, not when it equals it. With a
  // limit of 5000000 the message that brings the total to 5000001 expires the session, and the log
  // shows 5000.
  if (check && chosen != nullptr && (chosen->Description.hard_flags & SA_LIFETIME_KILOBYTES) != 0 &&
      m_protectedBytes > chosen->Description.hard_bytes) {
    LogInfo(GetGlobalLog(), 0, "Phase 1 Session Timedout time out value = %d killobytes",
            static_cast<int>(chosen->Description.hard_bytes / 1000));
    StatusCode status = Expire();
    if (status < 0) return status;
  }
  ++m_protectedMessages;
  m_lastActivity = EngineNow();
  return MSUCCESS;
}

StatusCode C_Phase1Session::ChargeBytes(std::uint32_t bytes, bool charge) {
  return CountProtectedTraffic(bytes, charge);
}

StatusCode C_Phase1Session::StartRekey() {
  // Started on an engine thread: the new session takes the peer's session-list lock, which must
  // not be taken while this session's lock is held outside the list's walk.
  C_NetworkInterface* networkInterface = m_rpPeer->GetNetworkInterface();
  if (networkInterface == nullptr || networkInterface->GetEngine() == nullptr) return MERR_WRONG_STATE;
  // The item copies the exchange type now, so the replacement uses the same mode as this session.
  // Success means only that the item was queued; the result of the rekey itself is not seen here.
  TAutoPointer<Runnable> apItem(new (std::nothrow) StartPhase1WorkItem(m_rpPeer.Get(), m_state.GetExchangeType()));
  if (apItem.Get() == nullptr) {
    LogAllocationFailure("apWorkItem", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  return networkInterface->GetEngine()->Submit(apItem);
}

// Here hard_packets and soft_packets limit the number of phase-2 keys, not packets. With 80 and
// 100, an initiator's 80th key starts a replacement session and the 100th expires this one.
StatusCode C_Phase1Session::DerivedPhase2Key() {
  SyncLock lock(m_lock);
  LogInfo(GetGlobalLog(), 0, "Derived a new Phase 2 Key");
  ++m_phase2KeysDerived;
  C_SAParameters* chosen = ChosenRecord();
  if (chosen == nullptr) return MSUCCESS;
  const std::uint64_t maximum = chosen->Description.hard_packets;
  // This session may expire here and still start its replacement below. With both limits at 10, an
  // initiator's tenth key does both in one call.
  if (maximum != 0 && m_phase2KeysDerived >= maximum) {
    LogInfo(GetGlobalLog(), 0, "Phase 1 Session expired because %d keys were derived from this session",
            static_cast<int>(m_phase2KeysDerived));
    StatusCode status = ExpireLocked();
    if (status < 0) return status;
  }
  const std::uint64_t threshold = chosen->Description.soft_packets;
  // Only the initiator rekeys, which keeps the two ends from each starting a new session at the
  // same threshold. The responder still applies the hard limit.
  if (m_initiator && threshold != 0 && m_phase2KeysDerived >= threshold) {
    LogInfo(GetGlobalLog(), 0, "Phase 1 Session Rekey because %d of %d keys were derived from this session",
            static_cast<int>(m_phase2KeysDerived), static_cast<int>(maximum));
    Supersede();
    // Clearing the threshold in the chosen record makes this a one-time step. Otherwise each
    // further key would start another session.
    chosen->Description.soft_packets = 0;
    StatusCode status = StartRekey();
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// Time since a stamp; a stamp later than `now` (another thread stamped after `now` was read)
// means none has passed.
static std::uint64_t Since(std::uint64_t now, std::uint64_t stamp) { return now > stamp ? now - stamp : 0; }

// One tick of the session. The NAT keep-alive comes first, then lifetimes and Contivity
// keep-alives, then retransmission, and last the phase-2 sessions, all under the session lock. An
// error on the way ends the tick, and what follows waits for the next one.
StatusCode C_Phase1Session::DoTimedWork(std::uint64_t now, C_EngineVisitor& visitor) {
  SyncLock lock(m_lock);
  if (m_natKeepAlive && Since(now, m_natLastKeepAlive) > m_natKeepAliveInterval) {
    // The NAT keep-alive of RFC 3948 is a single byte 0xFF. It carries no ISAKMP header and is not
    // encrypted, so it goes straight through the peer and is not charged to the lifetime.
    const std::uint8_t keepAlive = 0xFF;
    m_rpPeer->SendKeepAlive(ConstByteArray(&keepAlive, 1));
    m_natLastKeepAlive = now;
  }
  C_SAParameters* chosen = ChosenRecord();
  // A start time of 0 means no lifetime in seconds or an expired session. The comparison with now
  // also protects the unsigned subtraction: a stamp later than now would give a huge age and
  // expire the session at once.
  if (chosen != nullptr && m_saStartTime != 0 && now > m_saStartTime) {
    const std::uint64_t age = now - m_saStartTime;
    SADescription& d = chosen->Description;
    // Times here are in milliseconds. With a start at 1000, a soft time of 3000000 and a hard time
    // of 3600000, the rekey comes once now passes 3001000 and the expiry once it passes 3601000.
    // The gap gives the replacement time to come up.
    if (m_initiator && d.soft_time != 0 && age > d.soft_time) {
      LogInfo(GetGlobalLog(), 0, "Phase 1 Session Soft Lifetime exceeded after %d seconds REKEYING Phase 1 Session",
              static_cast<int>(d.soft_time / 1000));
      Supersede();
      // Cleared before the attempt, so the rekey is started once and not again on every later
      // tick.
      d.soft_time = 0;
      TRefPointer<C_Phase1SessionBase> rpNew;
      // Unlike StartRekey, this makes the new session directly on the calling thread. A failure is
      // only logged, because the old session must still go through its other checks in this tick.
      StatusCode status = m_rpPeer->StartPhase1Unlocked(rpNew, m_state.GetExchangeType(), nullptr);
      if (status < 0) LogWarning(GetGlobalLog(), 0, "Phase 1 rekey could not start (%d)", static_cast<int>(status));
    }
    if (age > d.hard_time) {
      LogInfo(GetGlobalLog(), 0, "Phase 1 Session Timedout after %d seconds", static_cast<int>(d.hard_time / 1000));
      StatusCode status = ExpireLocked();
      if (status < 0) return status;
    }
    // An expired session keeps no idle time and sends no keep-alives.
    const bool alive = m_state.GetState() != STATE_DEAD;
    // idle_time is in seconds, while the soft and hard times are in milliseconds, hence the
    // factor: 300 becomes 300000. It is widened to 64 bits first so that a large value cannot
    // overflow in the multiplication.
    if (alive && d.idle_time != 0 && m_lastActivity != 0 &&
        Since(now, m_lastActivity) > std::uint64_t{d.idle_time} * 1000) {
      LogInfo(GetGlobalLog(), 0, "Phase 1 Session Idle Timedout exceeded %d seconds", static_cast<int>(d.idle_time));
      StatusCode status = ExpireLocked();
      if (status < 0) return status;
    }
    // An interval of 0 turns these keep-alives off, and they wait for the transaction to finish.
    // Each one sent adds to the unanswered count, which SendPendingNotify sets back to 0 when it
    // sends a keep-alive acknowledgement.
    if (m_state.GetState() != STATE_DEAD && m_contivityInterval != 0 && IsTransactionComplete() &&
        Since(now, m_contivityLastKeepAlive) > m_contivityInterval) {
      if (m_contivityMaximum != 0 && m_contivityUnanswered > m_contivityMaximum) {
        LogInfo(GetGlobalLog(), 0, "Contivity Server not responding. Expiring Sessions.");
        ExpirePhase2Sessions();
        m_state.SetState(STATE_DEAD);
      }
      m_contivityLastKeepAlive = now;
      C_CookiePair cookies;
      std::memcpy(cookies.initiator, m_cookieI, 8);
      std::memcpy(cookies.responder, m_cookieR, 8);
      StatusCode status = SendContivityKeepAlive(cookies);
      if (status < 0) return status;
      ++m_contivityUnanswered;
    }
  }
  StatusCode status = RetransmitTick(now);
  if (status < 0) return status;
  // The phase-2 sessions are visited after the limits above, so they already see a phase-1 session
  // that has expired in this tick.
  return m_apPhase2Sessions ? m_apPhase2Sessions->Visit(visitor) : StatusCode(MSUCCESS);
}

StatusCode C_Phase1Session::SetContivityKeepAlive(std::uint32_t seconds, std::uint64_t maximum) {
  SyncLock lock(m_lock);
  // Stored in milliseconds to match the engine clock. Zero seconds turns the keep-alives off, and
  // a maximum of 0 puts no limit on unanswered ones.
  m_contivityInterval = std::uint64_t{seconds} * 1000;
  m_contivityMaximum = maximum;
  return MSUCCESS;
}

// ---- expiry ----

StatusCode C_Phase1Session::Expire() {
  SyncLock lock(m_lock);
  return ExpireLocked();
}

// The caller holds m_lock. The peer is told first and the state changes afterwards, because
// SendPhase1Delete refuses to send once the session is no longer in STATE_DONE. Calling this again
// on a dead session does nothing.
StatusCode C_Phase1Session::ExpireLocked() {
  const std::uint32_t state = m_state.GetState();
  // The delete message is itself protected traffic: its charge must not expire the session again.
  if (state == STATE_DEAD || m_expiring) return MSUCCESS;
  if (state == STATE_DONE) {
    // A phase-1 SA has no separate SPI. It is named by its two cookies, initiator first, which
    // gives 16 bytes.
    std::uint8_t spi[16];
    std::memcpy(spi, m_cookieI, 8);
    std::memcpy(spi + 8, m_cookieR, 8);
    m_expiring = true;
    StatusCode status = SendPhase1Delete(spi);
    m_expiring = false;
    // If the delete cannot be sent, the state and the start time stay as they are, so the session
    // is still established and a later call tries again.
    if (status < 0) return status;
  }
  // With the start time at 0, DoTimedWork no longer applies any lifetime to this session.
  m_saStartTime = 0;
  m_lastActivity = 0;
  m_state.SetState(STATE_DEAD);
  StatusCode status = m_apManager.Get() != nullptr ? m_apManager->SessionExpired() : StatusCode(MSUCCESS);
  if (status >= 0) LogInfo(GetGlobalLog(), 0, "Phase 1 Session Expired UID=%08x", m_uid);
  return status;
}

bool C_Phase1Session::IsTransactionComplete() {
  C_ManagerPhase1Session* manager = m_apManager.Get();
  // Without XAUTH there is nothing to wait for, even if Mode-Config alone is enabled.
  if (manager == nullptr || !manager->XAUTHEnabled()) return true;
  const std::uint32_t state = m_rpTransaction.Get() != nullptr ? m_rpTransaction->GetState() : MODECONFIG_CONSTRUCTING;
  // With XAUTH only, success of the user authentication ends the transaction. With Mode-Config as
  // well, it must reach MODECONFIG_DONE, except on a responder without Contivity interop, for
  // which XAUTH success is enough.
  if (!manager->ModeConfigEnabled()) return state == MODECONFIG_XAUTH_SUCCEEDED;
  if (state == MODECONFIG_XAUTH_SUCCEEDED && !manager->ContivityInteropEnabled() && !m_initiator) return true;
  return state == MODECONFIG_DONE;
}

StatusCode C_Phase1Session::CheckChosenProposal(const C_SAParametersList& chosen) {
  return m_apManager.Get() != nullptr ? m_apManager->CheckChosenProposal(chosen) : StatusCode(MSUCCESS);
}

void C_Phase1Session::RetryPolicy(std::int32_t kind, std::uint32_t& count, std::uint32_t& interval) {
  C_ManagerPhase1Session* manager = m_apManager.Get();
  // For a normal message the retry count is looked up by the session's exchange type. Any other
  // kind is itself used as the lookup value, so those constants must be ones that
  // GetRetransmitCount understands.
  std::uint32_t exchangeType = kind == SEND_KIND_NORMAL ? m_state.GetExchangeType() : static_cast<std::uint32_t>(kind);
  // Without a manager nothing is sent again; the interval of 5000 ms is then only a filler.
  count = manager != nullptr ? manager->GetRetransmitCount(exchangeType) : 0;
  interval = manager != nullptr ? manager->GetRetransmitInterval() : 5000;
}

std::int32_t C_Phase1Session::NATTraversalVersion() const {
  // Main mode moves to the NAT-T port with MM5 (RFC 3947 section 4); before that every message
  // of the exchange, NAT-D payloads included, uses port 500. The Nortel variants exchange no
  // NAT-D and take their socket as soon as they are agreed.
  if (m_state.GetExchangeType() == EXCHANGE_MAIN && !m_natTraversalFloated &&
      m_natTraversalVersion != NAT_TRAVERSAL_CES && m_natTraversalVersion != NAT_TRAVERSAL_CES_NPS)
    return NAT_TRAVERSAL_NONE;
  return m_natTraversalVersion;
}

// ---- delete and notify messages ----

C_CookiePair C_Phase1Session::Cookies() const {
  C_CookiePair cookies;
  std::memcpy(cookies.initiator, m_cookieI, 8);
  std::memcpy(cookies.responder, m_cookieR, 8);
  return cookies;
}

StatusCode C_Phase1Session::SendInformational() {
  // The common end of the delete and notify senders. Each first calls StartInformationalMessage,
  // then writes its payloads into m_outgoing, and only then comes here, since finishing protects
  // what has been written so far.
  StatusCode status = FinishInformationalMessage(true);
  if (status < 0) return status;
  return FinishAndSend(SEND_KIND_INFORMATIONAL, 0);
}

StatusCode C_Phase1Session::SendPhase1Delete(const std::uint8_t spi[16]) {
  // ExpireLocked calls this with m_lock already held, so the lock has to be one that the same
  // thread can take twice.
  SyncLock lock(m_lock);
  if (m_state.GetState() != STATE_DONE) {
    LogInfo(GetGlobalLog(), 0, "Not sending P1 delete message because P1 session is not valid");
    return MSUCCESS;
  }
  LogInfo(GetGlobalLog(), 0, "Send Phase 1 Delete Message Proto=%d SPICount=%d (Encrypted=%s)", 1, 1, "yes");
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(spi, 16), "Send DELETE for this SPI");
  StatusCode status = StartInformationalMessage(NEXT_PAYLOAD_DELETE);
  if (status < 0) return status;
  // Counted before the payload is written, so the figure includes deletes that fail later in this
  // method.
  m_deletesSent.fetch_add(1);
  status = WriteDeletePayload(NEXT_PAYLOAD_NONE, PROTOCOL_ISAKMP, kIPsecDOI, 16, 1, ConstByteArray(spi, 16),
                              m_outgoing.Message());
  if (status < 0) return status;
  return SendInformational();
}

StatusCode C_Phase1Session::SendPhase2Delete(std::uint32_t protocols, std::uint32_t espSpi, std::uint32_t ahSpi,
                                             std::uint16_t ipcompCpi) {
  SyncLock lock(m_lock);
  if (m_state.GetState() != STATE_DONE) {
    LogInfo(GetGlobalLog(), 0, "Not sending P2 delete message because P1 session is not valid");
    return MSUCCESS;
  }
  // Each bit position is the protocol's number in the IPsec DOI: AH is 2, ESP 3 and IPCOMP 4. A
  // mask of 0x0C therefore asks for ESP and AH.
  const bool esp = (protocols & (1u << 3)) != 0;
  const bool ah = (protocols & (1u << 2)) != 0;
  const bool ipcomp = (protocols & (1u << 4)) != 0;
  const int count = (esp ? 1 : 0) + (ah ? 1 : 0) + (ipcomp ? 1 : 0);
  LogInfo(GetGlobalLog(), 0, "Send Phase 2 Delete Message Proto=%s%s%s SPICount=%d (Encrypted=%s)", esp ? "ESP & " : "",
          ah ? "AH & " : "", ipcomp ? "IPCOMP" : "", count, "yes");
  std::uint8_t espBytes[4];
  std::uint8_t ahBytes[4];
  // An IPCOMP CPI has two bytes, where an ESP or AH SPI has four, so its payload is written with a
  // size of 2.
  std::uint8_t cpiBytes[2];
  WriteU32(espBytes, espSpi);
  WriteU32(ahBytes, ahSpi);
  WriteU16(cpiBytes, ipcompCpi);
  if (esp) Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(espBytes, 4), "Delete ESP SPI");
  if (ah) Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(ahBytes, 4), "Delete AH SPI");
  if (ipcomp) Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(cpiBytes, 2), "Delete IPCOMP SPI");
  StatusCode status = StartInformationalMessage(NEXT_PAYLOAD_DELETE);
  if (status < 0) return status;
  m_deletesSent.fetch_add(1);
  int left = count;
  auto write = [&](std::uint8_t protocol, const std::uint8_t* spi, std::uint8_t size) {
    // Counting down first tells the writer whether another payload follows. For ESP and AH, left
    // starts at 2: ESP sees 1 and names DELETE as next, AH sees 0 and names NONE. A new protocol
    // must be added to count as well, or the chain ends too early.
    --left;
    return WriteDeletePayload(left > 0 ? NEXT_PAYLOAD_DELETE : NEXT_PAYLOAD_NONE, protocol, kIPsecDOI, size, 1,
                              ConstByteArray(spi, size), m_outgoing.Message());
  };
  if (esp && status >= 0) status = write(PROTOCOL_ESP, espBytes, 4);
  if (ah && status >= 0) status = write(PROTOCOL_AH, ahBytes, 4);
  if (ipcomp && status >= 0) status = write(PROTOCOL_IPCOMP, cpiBytes, 2);
  if (status < 0) return status;
  return SendInformational();
}

StatusCode C_Phase1Session::SendPendingNotify(std::int32_t notifyType) {
  SyncLock lock(m_lock);
  StatusCode status = StartInformationalMessage(NEXT_PAYLOAD_NOTIFY);
  if (status < 0) return status;
  ++m_statistics.NotificationsSent;
  // This value is only an internal marker and is not what goes on the wire. The message carries
  // ISAKMP_NOTIFY_INVALID_HASH_INFORMATION, with protocol 0 and an SPI of four zero bytes. Sending
  // it also restarts our own keep-alive timing.
  if (notifyType == NOTIFY_CONTIVITY_KEEPALIVE_ACK) {
    m_contivityUnanswered = 0;
    m_contivityLastKeepAlive = EngineNow();
    const std::uint8_t spi[4] = {0, 0, 0, 0};
    status = WriteNotifyPayload(NEXT_PAYLOAD_NONE, 0, kIPsecDOI, ISAKMP_NOTIFY_INVALID_HASH_INFORMATION,
                                ConstByteArray(spi, 4), ConstByteArray(), m_outgoing.Message());
  } else {
    // The notify type field has two bytes, so the internal 32-bit value must fit into 16 bits on
    // this path.
    status = WriteNotifyPayload(NEXT_PAYLOAD_NONE, PROTOCOL_ISAKMP, kIPsecDOI, static_cast<std::uint16_t>(notifyType),
                                ConstByteArray(), ConstByteArray(), m_outgoing.Message());
  }
  if (status < 0) return status;
  return SendInformational();
}

// ---- Contivity identities ----

StatusCode C_Phase1Session::ConvertKEYIDIdentityContivity(DynamicByteArray& result, const C_Identity& identity,
                                                          mCrypto::HashEngine& hash, bool appendZeros) {
  // The leading :: picks the free function. Without it the name would resolve to this member,
  // which would then call itself without end.
  return ::ConvertKEYIDIdentityContivity(result, identity, hash, appendZeros);
}

StatusCode C_Phase1Session::BuildContivityKeyID(TRefPointer<C_Identity>& result, const C_Identity& identity,
                                                bool appendZeros) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  return ::BuildContivityKeyID(*lib, result, identity, appendZeros);
}

// CompletePhase1 registers a name with the peer, so this is true only as long as the peer's set of
// names is empty.
bool C_Phase1Session::IsInitialContact() { return m_rpPeer->IsNameSetEmpty(); }

bool C_Phase1Session::HashesEqual(const ByteArray& a, const ByteArray& b) {
  return mCrypto::CryptoLib::EqualInConstantTime(a, b);
}

// ---- keys ----

StatusCode C_Phase1Session::DerivePhase1Keys(std::uint32_t method) {
  const C_SAParameters* chosen = ChosenRecord();
  // Both the selection and the Diffie-Hellman exchange have to come before this call.
  if (chosen == nullptr || !m_apDiffieHellman) return MERR_WRONG_STATE;
  C_ManagerPhase1Session* manager = m_apManager.Get();
  C_Phase1KeyInputs inputs;
  inputs.method = method;
  inputs.hashAlgorithm = static_cast<int>(m_crypto.m_hashId);
  inputs.encryptionAlgorithm = ISAKMPEncryptionAlgorithm(*chosen);
  inputs.keyLengthBits = ISAKMPKeyLength(*chosen);
  inputs.ni = ConstByteArray(m_ni, m_niLength);
  inputs.nr = ConstByteArray(m_nr, m_nrLength);
  inputs.initiatorCookie = ConstByteArray(m_cookieI, 8);
  inputs.responderCookie = ConstByteArray(m_cookieR, 8);
  // Declared out here and not inside the branch because inputs keeps only a pointer to it, and to
  // rpOwn's object. Both must live until the derivation below has returned.
  DynamicByteArray presharedKey(true);
  TRefPointer<C_Identity> rpOwn;
  if (MethodClass(method) == E_MethodClass::PreSharedKey && manager != nullptr) {
    // Failing to get a key is no error at this point: inputs.preSharedKey is simply not set, and
    // the derivation gets to decide what that means.
    if (manager->GetPreSharedKey(presharedKey) >= 0) {
      // The key is kept in a buffer of its own size: a longer one is refused, never cut.
      if (presharedKey.Size() > kPreSharedKeyCapacity) {
        LogError(GetGlobalLog(), 0, "Pre-shared key of %u bytes is longer than the %u bytes allowed",
                 presharedKey.Size(), kPreSharedKeyCapacity);
        return MERR_TOO_LARGE;
      }
      inputs.preSharedKey = &presharedKey;
    }
    inputs.contivityInterop = manager->ContivityInteropEnabled();
    inputs.xauthEnabled = manager->XAUTHEnabled();
    // Only the Contivity variant needs our own identity as an input, so a missing identity stops
    // the derivation in that mode alone.
    if (inputs.contivityInterop) {
      StatusCode status = manager->GetOwnIdentity(rpOwn);
      if (status < 0) return status;
      inputs.ownIdentity = rpOwn.Get();
    }
  }
  C_Phase1Keys keys;
  StatusCode status = ::DerivePhase1Keys(*m_apDiffieHellman, inputs, keys);
  if (status < 0) return status;
  // The session takes over the results only after the whole derivation has succeeded, so a failure
  // up to there leaves the earlier keys in place.
  m_crypto.m_rpSKEYID = keys.skeyid;
  m_crypto.m_rpSKEYID_a = keys.skeyidA;
  m_crypto.m_rpSKEYID_d = keys.skeyidD;
  m_crypto.m_rpPhase1Cipher = keys.cipher;
  status = m_iv.Assign(ConstByteArray(keys.initialIV, kPhase1IVLength), true);
  std::memset(keys.initialIV, 0, sizeof(keys.initialIV));
  if (status < 0) return status;
  // Set last, once the keys and the IV are both in place, so the flag is not raised after a failed
  // IV copy.
  m_keysDerived = true;
  return MSUCCESS;
}

StatusCode C_Phase1Session::DeriveRevisedKey(bool own) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  // Ke_i from Ni and CKY-I, Ke_r from Nr and CKY-R (RFC 2409 section 5.3).
  const bool initiatorSide = own == State().IsInitiator();
  // The side depends on who asks and on our role. An initiator uses Ni and CKY-I for its own key
  // and Nr and CKY-R for the peer's; a responder has them the other way round. Both ends therefore
  // derive the same pair.
  const ConstByteArray nonce = initiatorSide ? ConstByteArray(m_ni, m_niLength) : ConstByteArray(m_nr, m_nrLength);
  const ConstByteArray cookie(initiatorSide ? m_cookieI : m_cookieR, 8);
  // An empty nonce means that this side's value has not been made or received yet. Going on would
  // give a key that the peer cannot match.
  if (nonce.Size() == 0) return MERR_WRONG_STATE;
  TRefPointer<mCrypto::CipherKey> rpCipher;
  StatusCode status = ::DeriveRevisedKey(*lib, static_cast<int>(m_crypto.m_hashId), nonce, cookie,
                                         static_cast<int>(m_crypto.m_cipherId), m_crypto.m_keyLength, rpCipher);
  if (status < 0) return status;
  if (own)
    m_crypto.m_rpOwnRevisedCipher = rpCipher;
  else
    m_crypto.m_rpPeerRevisedCipher = rpCipher;
  return MSUCCESS;
}

// ---- the message cipher's view of the session ----

StatusCode C_Phase1Session::CreateEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv,
                                            OutputStream& target) {
  // The cipher exists only after DerivePhase1Keys, so asking for it earlier is a wrong state.
  // Exactly one cipher block is taken from the IV view, which must hold at least m_blockLength
  // bytes; more is ignored.
  if (m_crypto.m_rpPhase1Cipher.Get() == nullptr) return MERR_WRONG_STATE;
  return m_crypto.m_rpPhase1Cipher->CreateEncryptionEngine(engine, ConstByteArray(iv.Data(), m_crypto.m_blockLength),
                                                           target);
}

StatusCode C_Phase1Session::CreateDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv,
                                            OutputStream& target) {
  if (m_crypto.m_rpPhase1Cipher.Get() == nullptr) return MERR_WRONG_STATE;
  return m_crypto.m_rpPhase1Cipher->CreateDecryptionEngine(engine, ConstByteArray(iv.Data(), m_crypto.m_blockLength),
                                                           target);
}

StatusCode C_Phase1Session::CreatePayloadEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) {
  // The revised RSA mode encrypts single payloads with a key for each direction, before the
  // phase-1 cipher exists. Each direction keeps its own IV, zero from Construct on until
  // SetPayloadIV or SetPeerPayloadIV replaces it.
  if (m_crypto.m_rpOwnRevisedCipher.Get() == nullptr) return MERR_WRONG_STATE;
  return m_crypto.m_rpOwnRevisedCipher->CreateEncryptionEngine(
      engine, ConstByteArray(m_ownPayloadIV, m_crypto.m_blockLength), target);
}

StatusCode C_Phase1Session::CreatePayloadDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) {
  if (m_crypto.m_rpPeerRevisedCipher.Get() == nullptr) return MERR_WRONG_STATE;
  return m_crypto.m_rpPeerRevisedCipher->CreateDecryptionEngine(
      engine, ConstByteArray(m_peerPayloadIV, m_crypto.m_blockLength), target);
}

StatusCode C_Phase1Session::SetPayloadIV(const ByteArray& iv) {
  // The size is checked before the copy because the target is a fixed array. A shorter IV replaces
  // only the leading bytes.
  if (iv.Size() > sizeof(m_ownPayloadIV)) return MERR_TOO_LARGE;
  std::memcpy(m_ownPayloadIV, iv.Data(), iv.Size());
  return MSUCCESS;
}

StatusCode C_Phase1Session::SetPeerPayloadIV(const ByteArray& iv) {
  if (iv.Size() > sizeof(m_peerPayloadIV)) return MERR_TOO_LARGE;
  std::memcpy(m_peerPayloadIV, iv.Data(), iv.Size());
  return MSUCCESS;
}

// ---- the receive path ----

StatusCode C_Phase1Session::ProcessPacket(const ByteArray& datagram) {
  // A session that already counts as having made no progress at time 0 drops the datagram and
  // reports success. This happens before the lock is taken, and the message is not counted.
  if (m_state.HasMadeNoProgress(0)) return MSUCCESS;
  SyncLock lock(m_lock);
  ++m_statistics.ReceivedMessages;
  StatusCode result = DispatchMessage(datagram);
  // A handler only notes the notify it wants, and it is sent here once the handler has returned,
  // whether it succeeded or not. The note is cleared after a successful send, so a failed one is
  // tried again with the next datagram.
  if (m_pendingNotify != 0) {
    StatusCode status = SendPendingNotify(m_pendingNotify);
    if (status < 0) return status;
    m_pendingNotify = 0;
  }
  return result;
}

StatusCode C_Phase1Session::DispatchMessage(const ByteArray& datagram) {
  StatusCode status = MSUCCESS;
  C_ReceivedMessage message(status, datagram);
  if (status < 0) return status;
  // The same digest as the last handled message means that the peer has repeated itself, probably
  // because our answer was lost. The answer is sent again and no handler runs, since the state has
  // already moved on and would no longer fit.
  if (message.SameDigest(m_lastDigest)) {
    ++m_statistics.DuplicateMessages;
    return m_outgoing.ResendAnswer();
  }
  // In the ISAKMP header two cookies fill bytes 0 to 15, next payload is byte 16, the version byte
  // 17 and the exchange type byte 18.
  const std::uint8_t exchangeType = datagram.Data()[18];
  // Quick-mode messages leave the phase-1 digest alone; their sessions keep their own answers.
  if (exchangeType == EXCHANGE_QUICK_MODE) return DispatchByExchangeType(message, exchangeType);
  // A named local, so that it lasts until the dispatch below has returned. An unnamed temporary
  // would end on this line, before any answer is written.
  C_AnswerScope answer(m_outgoing, m_lastDigest, message);
  return DispatchByExchangeType(message, exchangeType);
}

StatusCode C_Phase1Session::DispatchByExchangeType(C_ReceivedMessage& message, std::uint8_t exchangeType) {
  const ByteArray& datagram = message.Bytes();
  switch (exchangeType) {
    case EXCHANGE_MAIN:
    case EXCHANGE_AGGRESSIVE: {
      // The state is read once, before any handler runs. The exchange type matters only for a
      // responder's first packet; after that the state alone picks the handler, as it already
      // encodes mode, role and authentication method.
      const std::uint32_t state = m_state.GetState();
      StatusCode result = MSUCCESS;
      switch (state) {
        case STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET:
          result = exchangeType == EXCHANGE_MAIN ? ProcessMainFirstPacket(message) : ProcessAggressiveFirstPacket(message);
          // A bad first packet ends the session, as nothing has been agreed that would be worth
          // keeping. Later failures return without this step, so one bad datagram does not by
          // itself end a running exchange here.
          if (result < 0) m_state.SetState(STATE_DEAD);
          break;
        case STATE_MM_I_WAIT_SA:
          result = MainInitiatorProcessSecondMessage(message);
          break;
        case STATE_MM_I_PSK_WAIT_KE:
          result = MainInitiatorPreSharedKey(message);
          break;
        case STATE_MM_I_PSK_WAIT_AUTH:
          result = MainInitiatorFinishPreSharedKey(message);
          break;
        case STATE_MM_R_PSK_WAIT_KE:
          result = MainResponderPreSharedKey(message);
          break;
        case STATE_MM_R_PSK_WAIT_AUTH:
          result = MainResponderFinishPreSharedKey(message);
          break;
        case STATE_AM_I_PSK_WAIT_SA:
          result = AggressiveInitiatorPreSharedKey(message);
          break;
        case STATE_AM_R_PSK_WAIT_AUTH:
          result = AggressiveResponderFinishPreSharedKey(message);
          break;
        case STATE_MM_I_RSA_WAIT_KE:
          result = MainInitiatorRSA(message);
          break;
        case STATE_MM_I_REVRSA_WAIT_KE:
          result = MainInitiatorRevisedRSA(message);
          break;
        case STATE_MM_I_SIG_WAIT_KE:
          result = MainInitiatorSignature(message);
          break;
        case STATE_MM_I_RSA_WAIT_AUTH:
          result = MainInitiatorFinishRSA(message);
          break;
        case STATE_MM_I_REVRSA_WAIT_AUTH:
          result = MainInitiatorFinishRevisedRSA(message);
          break;
        case STATE_MM_I_SIG_WAIT_AUTH:
          result = MainInitiatorFinishSignature(message);
          break;
        case STATE_MM_R_RSA_WAIT_KE:
          result = MainResponderRSA(message);
          break;
        case STATE_MM_R_REVRSA_WAIT_KE:
          result = MainResponderRevisedRSA(message);
          break;
        case STATE_MM_R_SIG_WAIT_KE:
          result = MainResponderSignature(message);
          break;
        case STATE_MM_R_RSA_WAIT_AUTH:
          result = MainResponderFinishRSA(message);
          break;
        case STATE_MM_R_REVRSA_WAIT_AUTH:
          result = MainResponderFinishRevisedRSA(message);
          break;
        case STATE_MM_R_SIG_WAIT_AUTH:
          result = MainResponderFinishSignature(message);
          break;
        case STATE_AM_I_RSA_WAIT_SA:
          result = AggressiveInitiatorRSA(message);
          break;
        case STATE_AM_I_REVRSA_WAIT_SA:
          result = AggressiveInitiatorRevisedRSA(message);
          break;
        case STATE_AM_I_SIG_WAIT_SA:
          result = AggressiveInitiatorSignature(message);
          break;
        case STATE_AM_R_RSA_WAIT_AUTH:
          result = AggressiveResponderFinishRSA(message);
          break;
        case STATE_AM_R_REVRSA_WAIT_AUTH:
          result = AggressiveResponderFinishRevisedRSA(message);
          break;
        case STATE_AM_R_SIG_WAIT_AUTH:
          result = AggressiveResponderFinishSignature(message);
          break;
        // STATE_DONE and STATE_DEAD end up here too, for example with a late main-mode message
        // that is not a repeat of the last one.
        default:
          LogError(GetGlobalLog(), 0, "Invalid Session State %d", static_cast<int>(state));
          return MERR_WRONG_STATE;
      }
      if (result < 0) return result;
      // Recorded only after success. A message that was refused is not entered here, so the same
      // bytes are not taken for a handled message on account of this line.
      std::memcpy(m_lastDigest, message.Digest(), sizeof(m_lastDigest));
      // A handler that finishes the exchange sets STATE_DONE itself. As this state has no case
      // above, completion cannot be entered again by another phase-1 message.
      if (m_state.GetState() == STATE_DONE) return CompletePhase1();
      return MSUCCESS;
    }
    case EXCHANGE_INFORMATIONAL: {
      ++m_statistics.InformationalMessages;
      StatusCode result = ProcessInformational(message);
      if (result >= 0) std::memcpy(m_lastDigest, message.Digest(), sizeof(m_lastDigest));
      return result;
    }
    case EXCHANGE_TRANSACTION: {
      ++m_statistics.TransactionMessages;
      // Dropped with success and without recording the digest, so the peer's repeat of the same
      // message is handled normally once phase 1 is done.
      if (m_state.GetState() != STATE_DONE) {
        LogInfo(GetGlobalLog(), 0, "Transaction Exchange Message received before phase 1 was complete");
        return MSUCCESS;
      }
      StatusCode result = m_rpTransaction->ReceiveMessage(message);
      std::memcpy(m_lastDigest, message.Digest(), sizeof(m_lastDigest));
      // Either sign of failure tears down the session. The transaction may fail in its state while
      // the call itself succeeded; the caller then gets a success code for a session that has been
      // expired.
      if (result < 0 || m_rpTransaction->GetState() == MODECONFIG_FAILED) {
        LogError(GetGlobalLog(), 0, "ModeConfig Transaction Failed. Tearing down Phase 1 and Phase 2 SA's.");
        // Phase 2 goes first because SendPhase2Delete sends nothing once this session has left
        // STATE_DONE. In the other order the peer would not be told about those SAs.
        ExpirePhase2Sessions();
        ExpireLocked();
        return result;
      }
      return MSUCCESS;
    }
    case EXCHANGE_QUICK_MODE: {
      if (m_state.GetState() != STATE_DONE) {
        LogError(GetGlobalLog(), 0, "Phase 2 Message received before phase 1 was complete. P1 UID=%08x", m_uid);
        return MERR_MALFORMED;
      }
      C_ManagerPhase1Session* manager = m_apManager.Get();
      // With neither XAUTH nor Mode-Config enabled, quick mode may start as soon as phase 1 is
      // done.
      const bool transactions = manager != nullptr && (manager->XAUTHEnabled() || manager->ModeConfigEnabled());
      if (transactions && !IsTransactionComplete()) {
        LogError(GetGlobalLog(), 0, "Phase 2 Message received before Mode-Config was complete. P1 UID=%08x", m_uid);
        return MERR_MALFORMED;
      }
      MessageID messageId;
      // The message ID follows the exchange type at byte 18 and the flags at byte 19, so it is
      // bytes 20 to 23. It tells the quick-mode exchanges under one phase-1 session apart.
      std::memcpy(messageId.data(), datagram.Data() + 20, 4);
      TRefPointer<C_Phase2Session> rpPhase2;
      StatusCode result = m_apPhase2Sessions->FindOrCreateResponderSession(rpPhase2, messageId);
      if (result < 0) return result;
      return rpPhase2->ProcessMessage(datagram);
    }
    default:
      return MERR_MALFORMED;
  }
}

// Runs once, under the session lock, when the last handler has set STATE_DONE. The steps are to
// stop resending, post the event, register the name with the peer and queue the expiry of older
// sessions. A failing step leaves the later ones undone.
StatusCode C_Phase1Session::CompletePhase1() {
  // Ends the timed resends only. If the peer repeats its last message, DispatchMessage still asks
  // for the stored answer.
  m_outgoing.StopRetransmission();
  C_NetworkInterface* networkInterface = m_rpPeer->GetNetworkInterface();
  LogInfo(GetGlobalLog(), 0, "Phase 1 Session Complete Network Interface=%08x Peer=%08x Phase 1 Session=%08x",
          networkInterface != nullptr ? networkInterface->GetUID() : 0, m_rpPeer->GetUID(), m_uid);
  C_Engine* engine = networkInterface != nullptr ? networkInterface->GetEngine() : nullptr;
  if (engine == nullptr) return MERR_WRONG_STATE;
  {
    TRefPointer<C_NetworkInterface> rpInterface = networkInterface;
    // The reference count sits in the object itself, so a counted pointer made from this shares
    // the existing count. It keeps the session alive while the event is handed over.
    TRefPointer<C_Phase1Session> rpSession = this;
    TRefPointer<C_Phase1SessionCompleteEvent> rpEvent =
        new (std::nothrow) C_Phase1SessionCompleteEvent(rpInterface, m_rpPeer, rpSession);
    if (rpEvent.Get() == nullptr) {
      LogAllocationFailure("rpEvent", __FILE__, __LINE__);
      return MERR_NO_MEMORY;
    }
    StatusCode status = engine->PostEvent(rpEvent.Get());
    if (status < 0) return status;
  }
  // From here on IsNameRegistered holds for this session and IsInitialContact turns false for the
  // peer.
  StatusCode status = m_rpPeer->AddName(m_reason);
  if (status < 0) return status;
  // The constructor reports a failed copy of the reason through status, so the pointer is checked
  // for memory first and the status after it.
  TAutoPointer<Runnable> apWorkItem(new (std::nothrow) ExpireOldPhase1SessionsWorkItem(status, m_rpPeer.Get(), m_reason));
  if (apWorkItem.Get() == nullptr) {
    LogAllocationFailure("apWorkItem", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  return engine->Submit(apWorkItem);
}

// ---- the factory ----

namespace {

// A session the factory made goes to the caller once its construction has succeeded; a failed
// allocation is logged at the factory's own line.
template <class Session, class Base>
StatusCode HandOver(const TRefPointer<Session>& rp, StatusCode status, TRefPointer<Base>& rpSession, int line) {
  if (rp.Get() == nullptr) {
    LogAllocationFailure("rpSession", __FILE__, line);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  // The caller's pointer is set only on success and is otherwise left as it was. A session that
  // failed to construct is released when the factory's own pointer goes out of scope.
  rpSession = rp.Get();
  return MSUCCESS;
}

}  // namespace

StatusCode C_Phase1SessionFactory::CreateResponderPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer* peer,
                                                         TAutoPointer<C_ManagerPhase1Session>& apManager,
                                                         const Cookie& initiator) {
  StatusCode status = MSUCCESS;
  // If the allocation fails, the constructor does not run and the manager stays with the caller.
  // Once it has run, the manager belongs to the session, whatever the status.
  TRefPointer<C_Phase1Session> rp = new (std::nothrow) C_Phase1Session(status, peer, apManager, initiator);
  return HandOver(rp, status, rpSession, __LINE__);
}

StatusCode C_Phase1SessionFactory::CreateInitiatorPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer* peer,
                                                         TAutoPointer<C_ManagerPhase1Session>& apManager,
                                                         const TConstString& reason, std::uint32_t mode,
                                                         C_NegotiationRequest* request) {
  StatusCode status = MSUCCESS;
  // Constructing an initiator session also sends its first message, so network traffic starts
  // inside this call.
  TRefPointer<C_Phase1Session> rp = new (std::nothrow) C_Phase1Session(status, peer, apManager, reason, mode, request);
  return HandOver(rp, status, rpSession, __LINE__);
}

StatusCode C_Phase1SessionFactory::CreateResponderPhase2(TRefPointer<C_Phase2Session>& rpSession,
                                                         C_Phase1SessionBase* phase1,
                                                         TAutoPointer<C_ManagerPhase2Session>& apManager,
                                                         const MessageID& messageId) {
  // The quick-mode session needs the full session class and not just its base. The cast gives null
  // for a null pointer as well as for another kind of session, and both are refused.
  C_Phase1Session* owner = dynamic_cast<C_Phase1Session*>(phase1);
  if (owner == nullptr) return MERR_INVALID_ARGUMENT;
  StatusCode status = MSUCCESS;
  TRefPointer<C_QuickModeSession> rp = new (std::nothrow) C_QuickModeSession(status, owner, apManager, messageId);
  return HandOver(rp, status, rpSession, __LINE__);
}

StatusCode C_Phase1SessionFactory::CreateInitiatorPhase2(TRefPointer<C_Phase2Session>& rpSession,
                                                         C_Phase1SessionBase* phase1,
                                                         TAutoPointer<C_ManagerPhase2Session>& apManager,
                                                         C_NegotiationRequest* request) {
  C_Phase1Session* owner = dynamic_cast<C_Phase1Session*>(phase1);
  if (owner == nullptr || request == nullptr) return MERR_INVALID_ARGUMENT;
  TDynamicString reason;
  // The reason text and the selector are read from the request before the allocation, so a request
  // without a usable text fails early. The quick-mode session is given these two values and not
  // the request itself.
  StatusCode status = request->GetPhase2ReasonText(reason);
  if (status < 0) return status;
  C_FiveTupleSelector selector;
  request->GetSelector(selector);
  TRefPointer<C_QuickModeSession> rp =
      new (std::nothrow) C_QuickModeSession(status, owner, apManager, reason, selector);
  return HandOver(rp, status, rpSession, __LINE__);
}
