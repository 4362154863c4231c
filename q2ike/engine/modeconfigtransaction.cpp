/*
 * Holds the state of a phase-1 session's transaction exchange, stops its retransmissions, sets its
 * Contivity keep-alive and reports XAUTH results to the engine. State access and the calls that
 * change the session run under m_lock, while the two XAUTH reports go through PostSessionEvent
 * without it. That helper walks from the session over its peer and network interface to the
 * engine, and posts an event that names all three objects. The session may be null, so each method
 * that uses it tests it first.
 */
#include "q2ike/engine/modeconfigtransaction.h"

#include <cstring>
#include <new>

#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1session.h"
#include "q2ike/util/ike/ikeeventbuilders.h"
#include "q2ike/util/ikeevent.h"

ModeConfigTransaction::ModeConfigTransaction(StatusCode& status, C_Phase1Session* session)
    : m_lock(status), m_session(session) {
  // The lock's constructor reports through status, so the state becomes ready just when the lock
  // exists.
  if (status >= 0) m_state = MODECONFIG_READY;
}

ModeConfigTransaction::~ModeConfigTransaction() { std::memset(m_secret, 0, sizeof(m_secret)); }

StatusCode ModeConfigTransaction::ReceiveMessage(const C_ReceivedMessage&) {
  SyncLock lock(m_lock);
  LogWarning(GetGlobalLog(), 0, "Transaction exchange for XAUTH and mode config is not supported yet");
  return MERR_INVALID_ARGUMENT;
}

StatusCode ModeConfigTransaction::SendMessage(std::uint8_t, const std::uint8_t[4], std::uint16_t,
                                              const mTList<C_ModeConfigAttribute>&) {
  SyncLock lock(m_lock);
  // The null test comes first because the key flag is read through the session.
  if (m_session == nullptr || !m_session->m_keysDerived) {
    LogError(GetGlobalLog(), 0, "Mode-Config message must be encrypted but no SKEYID");
    return MERR_MALFORMED;
  }
  return MERR_INVALID_ARGUMENT;
}

StatusCode ModeConfigTransaction::ModeConfigReturnResponseData(const std::uint8_t[4], std::uint16_t,
                                                               const mTList<C_ModeConfigAttribute>&, bool) {
  SyncLock lock(m_lock);
  // The state must be exactly STATE_DONE; the separate code -200 tells the caller that phase 1 has
  // not finished.
  if (m_session == nullptr || m_session->State().GetState() != STATE_DONE) {
    LogError(GetGlobalLog(), 0, "ModeConfigReturnResponseData() called before Phase 1 Complete.");
    return -200;
  }
  return MERR_INVALID_ARGUMENT;
}

StatusCode ModeConfigTransaction::RaiseAttributeListEvent(const std::uint8_t[4], std::uint16_t,
                                                          const mTList<C_ModeConfigAttribute>&, bool, bool) {
  return MERR_INVALID_ARGUMENT;
}

namespace {

// Event must be constructible from interface, peer and session references, in that order.
template <class Event>
StatusCode PostSessionEvent(C_Phase1Session* session) {
  // Every link on the way to the engine is tested, and a missing one gives MERR_WRONG_STATE before
  // anything is allocated.
  if (session == nullptr || session->m_rpPeer.Get() == nullptr) return MERR_WRONG_STATE;
  C_Peer* peer = session->m_rpPeer.Get();
  C_NetworkInterface* networkInterface = peer->GetNetworkInterface();
  if (networkInterface == nullptr || networkInterface->GetEngine() == nullptr) return MERR_WRONG_STATE;
  // These references keep the three objects alive while the event is built and posted.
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

// No lock is taken here, unlike in the state methods.
StatusCode ModeConfigTransaction::RaiseXAUTHComplete() { return PostSessionEvent<C_XAuthCompleteEvent>(m_session); }

StatusCode ModeConfigTransaction::RaiseXAUTHFailed() { return PostSessionEvent<C_XAuthFailedEvent>(m_session); }

StatusCode ModeConfigTransaction::SetState(std::uint32_t state) {
  SyncLock lock(m_lock);
  m_state = state;
  return MSUCCESS;
}

std::uint32_t ModeConfigTransaction::GetState() {
  SyncLock lock(m_lock);
  return m_state;
}

StatusCode ModeConfigTransaction::StopRetransmission() {
  SyncLock lock(m_lock);
  // Without a session there is nothing to stop, and the call still succeeds.
  if (m_session != nullptr) m_session->Outgoing().StopRetransmission();
  return MSUCCESS;
}

StatusCode ModeConfigTransaction::SetContivityKeepAlive(std::uint32_t seconds, std::uint32_t limit) {
  SyncLock lock(m_lock);
  if (m_session == nullptr) return MERR_WRONG_STATE;
  // The count and time of the previous setting are cleared first, so the new one starts without
  // old unanswered keep-alives.
  m_session->m_contivityUnanswered = 0;
  m_session->m_contivityLastKeepAlive = 0;
  return m_session->SetContivityKeepAlive(seconds, limit);
}

StatusCode ModeConfigTransaction::AnswerContivityAttributes(const std::uint8_t[4], std::uint16_t,
                                                            const mTList<C_ModeConfigAttribute>&, bool& handled) {
  // The caller learns that the attributes were not consumed here.
  handled = false;
  return MSUCCESS;
}
