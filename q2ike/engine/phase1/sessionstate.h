// The state machine of every ISAKMP exchange (main, aggressive and quick mode): the state numbers
// the engine stores and reports, the step after each send or final message, a responder's first
// step, the progress report, and the no-progress time-out that ends a stuck exchange.
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/mstatus.h"

enum E_SessionStateValue : std::uint32_t {
  STATE_DEAD = 0,
  STATE_MM_I_START = 1,
  STATE_MM_I_WAIT_SA = 2,
  STATE_MM_I_RSA_WAIT_KE = 3,
  STATE_MM_I_REVRSA_WAIT_KE = 4,
  STATE_MM_I_SIG_WAIT_KE = 5,
  STATE_MM_I_PSK_WAIT_KE = 6,
  STATE_MM_I_RSA_WAIT_AUTH = 7,
  STATE_MM_I_REVRSA_WAIT_AUTH = 8,
  STATE_MM_I_SIG_WAIT_AUTH = 9,
  STATE_MM_I_PSK_WAIT_AUTH = 10,
  STATE_RESPONDER_WAITING_FOR_FIRST_INCOMING_PACKET = 11,
  STATE_MM_R_RSA_WAIT_KE = 12,
  STATE_MM_R_REVRSA_WAIT_KE = 13,
  STATE_MM_R_SIG_WAIT_KE = 14,
  STATE_MM_R_PSK_WAIT_KE = 15,
  STATE_MM_R_RSA_WAIT_AUTH = 16,
  STATE_MM_R_REVRSA_WAIT_AUTH = 17,
  STATE_MM_R_SIG_WAIT_AUTH = 18,
  STATE_MM_R_PSK_WAIT_AUTH = 19,
  STATE_AM_I_START = 20,
  STATE_AM_I_RSA_WAIT_SA = 21,
  STATE_AM_I_REVRSA_WAIT_SA = 22,
  STATE_AM_I_SIG_WAIT_SA = 23,
  STATE_AM_I_PSK_WAIT_SA = 24,
  STATE_AM_R_RSA_WAIT_AUTH = 25,
  STATE_AM_R_REVRSA_WAIT_AUTH = 26,
  STATE_AM_R_SIG_WAIT_AUTH = 27,
  STATE_AM_R_PSK_WAIT_AUTH = 28,
  STATE_QM_I_START = 29,
  STATE_QM_I_WAIT_SA = 30,
  STATE_QM_I_WAIT_CONNECTED = 31,
  STATE_QM_R_WAIT_HASH = 32,
  STATE_DONE = 33,
};

// The four classes of authentication methods every branch on the method uses.
enum class E_MethodClass { None, PreSharedKey, Signature, RSAEncryption, RevisedRSAEncryption };
// 1, 65001, 65002 pre-shared key; 3, 65005, 65006 signature; 4, 65007, 65008 RSA encryption;
// 5, 65009, 65010 revised RSA encryption; everything else (2 DSS, 65003, 65004, ...) none.
E_MethodClass MethodClass(std::uint32_t method);

// The engine's clock for the state's time stamps (EngineNow; tests set it).
std::uint64_t SessionStateNow();

class C_SessionState {
 public:
  // The first state of the exchange type (0 responder, 2 main, 4 aggressive, 32 quick); another
  // type logs "Invalid Session State" and sets the status to -10 (state 0).
  C_SessionState(StatusCode& status, std::uint32_t noProgressTimeout, std::uint32_t exchangeType);

  C_SessionState(const C_SessionState& other) { *this = other; }
  C_SessionState& operator=(const C_SessionState& other);

  static std::uint32_t InitialState(StatusCode& status, std::uint32_t exchangeType);

  // State 0: true. Done, or time 0: false. Otherwise true (logged, state 0) once the time is
  // strictly past the last progress plus the time-out.
  bool HasMadeNoProgress(std::uint64_t now);
  // The step after a send or after a final received message.
  StatusCode Advance(bool commit);
  // A responder's step out of state 11 by the exchange type of its first message.
  StatusCode AcceptFirstPacket(std::uint32_t exchangeType);
  // 0 dead, 1 negotiating, 2 done; the step within the negotiation.
  std::uint32_t GetProgress(std::uint32_t& step) const;

  std::uint32_t GetState() const { return m_state.load(std::memory_order_relaxed); }
  void SetState(std::uint32_t state) { m_state.store(state, std::memory_order_relaxed); }
  std::uint32_t GetExchangeType() const { return m_exchangeType; }
  std::uint32_t GetAuthenticationMethod() const { return m_method; }
  void SetAuthenticationMethod(std::uint32_t method) { m_method = method; }
  bool IsInitiator() const { return m_initiator; }
  std::uint64_t GetLastProgress() const { return m_lastProgress.load(std::memory_order_relaxed); }
  std::uint64_t GetNoProgressTimeout() const { return m_timeout; }

 private:
  // The state and the progress time are read without the session's lock by the session list's
  // walk (HasMadeNoProgress, IsComplete); everything else changes under it.
  std::atomic<std::uint32_t> m_state{STATE_DEAD};
  std::uint32_t m_exchangeType = 0;
  std::uint32_t m_method = 0;
  std::atomic<std::uint64_t> m_lastProgress{0};
  std::uint64_t m_timeout = 0;
  bool m_initiator = false;
};
