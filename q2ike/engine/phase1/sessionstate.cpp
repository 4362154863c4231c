/*
 * Steps one ISAKMP exchange by state number from its start to done or dead. The constructor picks
 * the start from the exchange type; an initiator then moves on with Advance, while a responder
 * must first leave state 11 through AcceptFirstPacket. Where the path depends on authentication,
 * the method must be set beforehand, because MethodClass turns it into one of four parallel
 * branches. Advance also stamps the time of progress, which HasMadeNoProgress compares with the
 * time-out to end a stalled exchange.
 */
#include "q2ike/engine/phase1/sessionstate.h"

#include "mlib/log.h"
#include "q2ike/engine/engine.h"

// Folding the numbers into classes lets 65001 take the same states as 1. None, which also covers
// the initial method 0, is refused wherever a next state depends on the method.
E_MethodClass MethodClass(std::uint32_t method) {
  switch (method) {
    case 1:
    case 65001:
    case 65002:
      return E_MethodClass::PreSharedKey;
    case 3:
    case 65005:
    case 65006:
      return E_MethodClass::Signature;
    case 4:
    case 65007:
    case 65008:
      return E_MethodClass::RSAEncryption;
    case 5:
    case 65009:
    case 65010:
      return E_MethodClass::RevisedRSAEncryption;
    default:
      return E_MethodClass::None;
  }
}

std::uint64_t SessionStateNow() { return EngineNow(); }

// Writes status only on failure, so the caller must set it to success before the call.
std::uint32_t C_SessionState::InitialState(StatusCode& status, std::uint32_t exchangeType) {
  switch (exchangeType) {
    case 0:
      return STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET;
    case 2:
      return STATE_MM_I_START;
    case 4:
      return STATE_AM_I_START;
    case 32:
      return STATE_QM_I_START;
    default:
      LogError(GetGlobalLog(), 0, "Invalid Session State");
      status = MERR_WRONG_STATE;
      return STATE_DEAD;
  }
}

// The role is fixed here: AcceptFirstPacket later replaces exchange type 0 with the real one, but
// m_initiator stays false.
C_SessionState::C_SessionState(StatusCode& status, std::uint32_t noProgressTimeout, std::uint32_t exchangeType)
    : m_exchangeType(exchangeType),
      m_lastProgress(SessionStateNow()),
      m_timeout(noProgressTimeout),
      m_initiator(exchangeType != 0) {
  m_state = InitialState(status, exchangeType);
}

// Written by hand because std::atomic cannot be copied; the copy constructor relies on it too.
// State and time are loaded separately, not as one snapshot.
C_SessionState& C_SessionState::operator=(const C_SessionState& other) {
  m_state.store(other.m_state.load());
  m_exchangeType = other.m_exchangeType;
  m_method = other.m_method;
  m_lastProgress.store(other.m_lastProgress.load());
  m_timeout = other.m_timeout;
  m_initiator = other.m_initiator;
  return *this;
}

bool C_SessionState::HasMadeNoProgress(std::uint64_t now) {
  const std::uint32_t state = m_state.load();
  if (state == STATE_DEAD) return true;
  if (state == STATE_DONE || now == 0) return false;
  if (m_timeout == 0) return false;
  // Times are in milliseconds. With last progress 1000000 and time-out 30000, 1030000 still
  // returns false and 1030001 ends the session; a time-out of 0 has already switched the check
  // off.
  if (now <= m_lastProgress.load() + m_timeout) return false;
  LogInfo(GetGlobalLog(), 0, "Session has made no progress for %d Seconds", static_cast<int>(m_timeout / 1000));
  m_state = STATE_DEAD;
  return true;
}

StatusCode C_SessionState::Advance(bool commit) {
  if (m_state == STATE_DEAD) return MSUCCESS;
  // State 11 lies inside the range accepted below, so without this test it would fall to the
  // default case and become done.
  if (m_state == STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET) return MERR_WRONG_STATE;
  if (m_state < STATE_MM_I_START || m_state >= STATE_DONE) {
    LogError(GetGlobalLog(), 0, "Invalid Session State %d", static_cast<int>(m_state));
    return MERR_WRONG_STATE;
  }
  std::uint32_t next = STATE_DONE;
  switch (m_state) {
    case STATE_MM_I_START:
      next = STATE_MM_I_WAIT_SA;
      break;
    case STATE_MM_I_RSA_WAIT_KE:
    case STATE_MM_I_REVRSA_WAIT_KE:
    case STATE_MM_I_SIG_WAIT_KE:
    case STATE_MM_I_PSK_WAIT_KE:
      // Each WAIT_AUTH state sits four above its WAIT_KE state, so 6 becomes 10 here and 15
      // becomes 19 for the responder. Renumbering the enum would break this.
      next = m_state + 4;
      break;
    case STATE_MM_R_RSA_WAIT_KE:
    case STATE_MM_R_REVRSA_WAIT_KE:
    case STATE_MM_R_SIG_WAIT_KE:
    case STATE_MM_R_PSK_WAIT_KE:
      next = m_state + 4;
      break;
    case STATE_QM_I_START:
      next = STATE_QM_I_WAIT_SA;
      break;
    case STATE_MM_I_WAIT_SA:
    case STATE_AM_I_START: {
      const bool main = m_state == STATE_MM_I_WAIT_SA;
      switch (MethodClass(m_method)) {
        case E_MethodClass::PreSharedKey:
          next = main ? STATE_MM_I_PSK_WAIT_KE : STATE_AM_I_PSK_WAIT_SA;
          break;
        case E_MethodClass::Signature:
          next = main ? STATE_MM_I_SIG_WAIT_KE : STATE_AM_I_SIG_WAIT_SA;
          break;
        case E_MethodClass::RSAEncryption:
          next = main ? STATE_MM_I_RSA_WAIT_KE : STATE_AM_I_RSA_WAIT_SA;
          break;
        case E_MethodClass::RevisedRSAEncryption:
          next = main ? STATE_MM_I_REVRSA_WAIT_KE : STATE_AM_I_REVRSA_WAIT_SA;
          break;
        case E_MethodClass::None:
          LogError(GetGlobalLog(), 0, "Invalid Authentication Mode %d", static_cast<int>(m_method));
          // Returns before the state and the progress time are stored, so a refused step leaves
          // both as they were.
          return MERR_WRONG_STATE;
      }
      break;
    }
    case STATE_QM_I_WAIT_SA:
      next = commit ? STATE_QM_I_WAIT_CONNECTED : STATE_DONE;
      break;
    default:
      next = STATE_DONE;
      break;
  }
  m_state = next;
  m_lastProgress = SessionStateNow();
  return MSUCCESS;
}

StatusCode C_SessionState::AcceptFirstPacket(std::uint32_t exchangeType) {
  if (m_state != STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET) {
    LogError(GetGlobalLog(), 0, "m_state != STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET");
    return MERR_WRONG_STATE;
  }
  std::uint32_t next = STATE_DEAD;
  if (exchangeType == 32) {
    next = STATE_QM_R_WAIT_HASH;
  } else if (exchangeType == 2 || exchangeType == 4) {
    // Type 4 with method 65001 is aggressive mode with a pre-shared key, so state 11 becomes 28.
    // Quick mode skips this choice and needs no method.
    const bool main = exchangeType == 2;
    switch (MethodClass(m_method)) {
      case E_MethodClass::PreSharedKey:
        next = main ? STATE_MM_R_PSK_WAIT_KE : STATE_AM_R_PSK_WAIT_AUTH;
        break;
      case E_MethodClass::Signature:
        next = main ? STATE_MM_R_SIG_WAIT_KE : STATE_AM_R_SIG_WAIT_AUTH;
        break;
      case E_MethodClass::RSAEncryption:
        next = main ? STATE_MM_R_RSA_WAIT_KE : STATE_AM_R_RSA_WAIT_AUTH;
        break;
      case E_MethodClass::RevisedRSAEncryption:
        next = main ? STATE_MM_R_REVRSA_WAIT_KE : STATE_AM_R_REVRSA_WAIT_AUTH;
        break;
      case E_MethodClass::None:
        LogError(GetGlobalLog(), 0, "Invalid Authentication Mode %d", static_cast<int>(m_method));
        return MERR_WRONG_STATE;
    }
  } else {
    LogError(GetGlobalLog(), 0, "Invalid Session State %d", static_cast<int>(m_state));
    return MERR_WRONG_STATE;
  }
  m_state = next;
  m_exchangeType = exchangeType;
  return MSUCCESS;
}

std::uint32_t C_SessionState::GetProgress(std::uint32_t& step) const {
  step = 0;
  if (m_state == STATE_DEAD || m_state > STATE_DONE) return 0;
  if (m_state == STATE_DONE) return 2;
  switch (m_state) {
    case STATE_MM_I_START:
    case STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET:
    case STATE_AM_I_START:
    case STATE_QM_I_START:
      step = 0;
      break;
    case STATE_MM_I_WAIT_SA:
      step = 1;
      break;
    default:
      // The bounds follow the enum's order: state 5 gives step 2, 9 gives 3, 14 gives 1 and 18
      // gives 2. Starting states 11, 20 and 29 were handled above.
      if (m_state >= 3 && m_state <= 6) step = 2;
      else if (m_state >= 7 && m_state <= 10) step = 3;
      else if (m_state >= 12 && m_state <= 15) step = 1;
      else if (m_state >= 16 && m_state <= 19) step = 2;
      else step = 1;  // 21 to 28, 30 to 32
      break;
  }
  return 1;
}
