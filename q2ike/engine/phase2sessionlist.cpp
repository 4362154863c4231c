// The phase-2 session list of a phase-1 session, keyed by the message ID.
#include <new>

#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/engine.h"
#include "q2ike/engine/phase2/phase2session.h"

namespace {

// The overrides for the upper levels only pass the visitor down, from network interface to peers
// to phase-1 sessions to phase-2 sessions, so one visitor expires everything below whichever level
// it is started at.
class ExpireVisitor : public C_EngineVisitor {
 public:
  ExpireVisitor() : C_EngineVisitor(0) {}
  StatusCode VisitPhase2Session(C_Phase2Session* session) override {
    LogInfo(GetGlobalLog(), 0, "Phase 2 Session Expired Manually");
    session->Expire();
    return MSUCCESS;
  }
  StatusCode VisitPhase1Session(C_Phase1SessionBase* session) override { return session->VisitPhase2Sessions(*this); }
  StatusCode VisitPeer(C_Peer* peer) override { return peer->VisitPhase1Sessions(*this); }
  StatusCode VisitNetworkInterface(C_NetworkInterface* networkInterface) override {
    return networkInterface->VisitPeers(*this);
  }
};

}  // namespace

C_Phase2SessionList::C_Phase2SessionList(StatusCode& status, C_Phase1SessionBase* owner,
                                         C_ManagerPhase1Session* manager, C_SessionFactory* factory)
    : m_lock(status), m_owner(owner), m_manager(manager), m_factory(factory) {}

C_Phase2SessionList::~C_Phase2SessionList() = default;

// The lock is held from the lookup to the insertion, so two messages with the same new ID cannot
// both create a session. The first counter rises on a hit as well as on a miss.
StatusCode C_Phase2SessionList::FindOrCreateResponderSession(TRefPointer<C_Phase2Session>& rpSession,
                                                             const MessageID& messageId) {
  SyncLock lock(m_lock);
  rpSession.Reset();
  m_statistics.Add(1);
  auto found = m_sessions.find(messageId);
  if (found != m_sessions.end()) {
    rpSession = found->second;
    return MSUCCESS;
  }
  TAutoPointer<C_ManagerPhase2Session> apManager;
  // The null request marks the responder's case: the peer started this exchange, so there is no
  // local request to hand to the manager. On a refusal rpSession stays empty.
  StatusCode status = m_manager->AllowCreationOfNewPhase2Session(nullptr, apManager);
  if (status < 0) {
    LogInfo(GetGlobalLog(), 0, "Manager Rejected creation of phase 2 session");
    m_statistics.Add(4);
    return status;
  }
  TRefPointer<C_Phase2Session> rpNew;
  status = m_factory->CreateResponderPhase2(rpNew, m_owner, apManager, messageId);
  if (status < 0) return status;
  // Insertion comes after the factory has succeeded, so a failed creation leaves neither a map
  // entry nor a count behind.
  m_sessions.emplace(messageId, rpNew);
  m_statistics.Add(2);
  LogInfo(GetGlobalLog(), 0, "New Phase 2 Session (R) Created UID=%08x from Phase 1 Session UID=%08x", rpNew->GetUID(),
          m_owner->GetUID());
  rpSession = rpNew;
  return MSUCCESS;
}

// An existing session is shared before a new one is asked for, which keeps repeated requests for
// the same traffic from negotiating twice. The manager is consulted only when nothing can be
// reused.
StatusCode C_Phase2SessionList::CreateInitiatorSession(TRefPointer<C_Phase2Session>& rpSession,
                                                       C_NegotiationRequest* request) {
  SyncLock lock(m_lock);
  rpSession.Reset();
  TDynamicString reason;
  StatusCode status = request->GetPhase2ReasonText(reason);
  if (status < 0) return status;
  // A candidate must pass all five tests: a finished, current session that still makes progress
  // but differs in reason text or selectors is passed over.
  for (auto& entry : m_sessions) {
    C_Phase2Session* session = entry.second.Get();
    if (session->IsComplete() && session->IsCurrent() && !session->HasMadeNoProgress(0) &&
        session->HasReasonText(reason) && session->HasSameSelectors(request)) {
      rpSession = session;
      return MSUCCESS;
    }
  }
  TAutoPointer<C_ManagerPhase2Session> apManager;
  status = m_manager->AllowCreationOfNewPhase2Session(request, apManager);
  if (status < 0) {
    LogInfo(GetGlobalLog(), 0, "Manager Rejected creation of phase 2 session");
    m_statistics.Add(4);
    return status;
  }
  TRefPointer<C_Phase2Session> rpNew;
  status = m_factory->CreateInitiatorPhase2(rpNew, m_owner, apManager, request);
  if (status < 0) return status;
  LogInfo(GetGlobalLog(), 0, "New Phase 2 Session (I) Created UID=%08x from Phase 1 Session UID=%08x", rpNew->GetUID(),
          m_owner->GetUID());
  // The caller's reference is the only other one.
  if (!(rpNew->HasMadeNoProgress(0) && rpNew->RefCount() == 1)) {
    // The key can be read only now, because the factory call, not the caller, yields the
    // initiator's message ID. A session that has already stalled and has no holder but rpNew is
    // still returned, but is neither listed nor counted.
    m_sessions.emplace(rpNew->GetMessageID(), rpNew);
    m_statistics.Add(2);
    m_statistics.Add(5);
  }
  rpSession = rpNew;
  return MSUCCESS;
}

bool C_Phase2SessionList::HasMessageID(const MessageID& messageId) {
  SyncLock lock(m_lock);
  return m_sessions.find(messageId) != m_sessions.end();
}

// Neither rpSession nor count is reset, so a caller can carry both through several lists and get
// one overall result; it must start with an empty pointer and zero. Finding no match is still a
// success.
StatusCode C_Phase2SessionList::FindOldestEstablished(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci,
                                                   C_Identity* idcr, std::uint32_t& count) {
  SyncLock lock(m_lock);
  for (auto& entry : m_sessions) {
    C_Phase2Session* session = entry.second.Get();
    if (!session->IsEstablished()) continue;
    if (!SameIdentities(session->InitiatorIdentity(), idci) || !SameIdentities(session->ResponderIdentity(), idcr))
      continue;
    ++count;
    // Age is judged by UID, the lowest being the oldest: matches with UIDs 7, 5 and 9 leave 5 in
    // rpSession and add 3 to count.
    if (!rpSession || session->GetUID() < rpSession->GetUID()) rpSession = session;
  }
  return MSUCCESS;
}

StatusCode C_Phase2SessionList::FindSessionBySPI(TRefPointer<C_Phase2Session>& rpSession, std::uint8_t saType,
                                                 const ByteArray& spi) {
  SyncLock lock(m_lock);
  rpSession.Reset();
  if (spi.Size() < 4) return MERR_INVALID_ARGUMENT;
  const std::uint8_t* p = spi.Data();
  // The SPI is read in network byte order, so 12 34 56 78 becomes 0x12345678, and bytes after the
  // fourth are ignored. The casts keep a top byte of 0x80 or more from being shifted into the sign
  // bit of an int.
  const std::uint32_t value = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  for (auto& entry : m_sessions) {
    bool owns = false;
    StatusCode status = entry.second->OwnsSPI(owns, saType, value);
    if (status < 0) return status;
    if (owns) {
      rpSession = entry.second;
      return MSUCCESS;
    }
  }
  return MERR_NOT_FOUND;
}

// Steps through the list without holding the lock between calls: null asks for the first session,
// and later calls pass the previous one. MERR_NOT_FOUND means either the end or that current has
// left the list.
StatusCode C_Phase2SessionList::GetNextSession(TRefPointer<C_Phase2Session>& rpSession, C_Phase2Session* current) {
  SyncLock lock(m_lock);
  rpSession.Reset();
  auto it = m_sessions.begin();
  if (current != nullptr) {
    it = m_sessions.find(current->GetMessageID());
    // The pointer is compared as well as the ID, so a different session now stored under the same
    // ID is not taken for the caller's position.
    if (it == m_sessions.end() || it->second.Get() != current) return MERR_NOT_FOUND;
    ++it;
  }
  if (it == m_sessions.end()) return MERR_NOT_FOUND;
  rpSession = it->second;
  return MSUCCESS;
}

// Runs the visitor on the sessions with the lock held and removes dead ones in the same pass. A
// visitor failure ends the walk at once, before that session is tested for removal.
StatusCode C_Phase2SessionList::Visit(C_EngineVisitor& visitor) {
  SyncLock lock(m_lock);
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    C_Phase2Session* session = it->second.Get();
    StatusCode status = visitor.VisitPhase2Session(session);
    if (status < 0) return status;
    // A count of 1 means the map holds the last reference; a session in use elsewhere stays listed
    // until a later visit, even if it has stalled.
    if (session->HasMadeNoProgress(visitor.Time()) && session->RefCount() == 1) {
      m_statistics.Add(3);
      LogInfo(GetGlobalLog(), 0, "Phase 2 Session Deleted UID=%08x", session->GetUID());
      // The UID is logged first because erasing drops the last reference and leaves the raw
      // pointer dangling. The iterator comes from erase, since the old one is no longer valid.
      it = m_sessions.erase(it);
    } else {
      ++it;
    }
  }
  return MSUCCESS;
}

StatusCode C_Phase2SessionList::ExpireAll() {
  ExpireVisitor visitor;
  return Visit(visitor);
}

std::uint32_t C_Phase2SessionList::GetSessionCount() {
  SyncLock lock(m_lock);
  return static_cast<std::uint32_t>(m_sessions.size());
}
