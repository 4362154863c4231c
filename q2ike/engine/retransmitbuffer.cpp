/*
 * Sends a message to the peer and repeats it with growing waits until the retries run out, and
 * separately keeps the last accepted answer for a peer that repeats its request. Transmit turns
 * m_message into the wire copy and starts the schedule, which CheckRetransmit advances when polled
 * with the current time. BeginAnswer and EndAnswer bracket the handling of a request, so that a
 * Transmit between them is captured for ResendAnswer. A zero m_lastSend means the schedule is
 * idle.
 */
#include "q2ike/engine/retransmitbuffer.h"

#include <algorithm>

#include "mlib/clock.h"
#include "mlib/log.h"

C_RetransmitBuffer::C_RetransmitBuffer(C_MessageSink* peer, MillisecondClock clock)
    : m_peer(peer), m_clock(clock != nullptr ? clock : &GetMillisecondCounter) {
  // A failed reservation leaves an empty array that grows on first use.
  (void)m_message.EnsureCapacity(kReserved, false);
  (void)m_wire.EnsureCapacity(kReserved, false);
}

bool C_RetransmitBuffer::NeedsZeroPrefix(std::int32_t natTraversalVersion) {
  return natTraversalVersion != NAT_TRAVERSAL_CES && natTraversalVersion != NAT_TRAVERSAL_CES_NPS &&
         natTraversalVersion != NAT_TRAVERSAL_NONE;
}

std::uint64_t C_RetransmitBuffer::DueTime(std::uint64_t lastSend, std::uint32_t interval, std::uint32_t retries) {
  // Doubling in 64 bits so a long schedule never wraps to an early resend; past 2^31 ms the wait
  // stays there.
  std::uint64_t wait = interval;
  // With an interval of 1000 ms and 3 retries the wait is 8000 ms. The bound in the loop condition
  // also keeps a large retry count from shifting the value out of 64 bits.
  for (std::uint32_t i = 0; i < retries && wait < kMaximumWait; ++i) wait <<= 1;
  if (wait > kMaximumWait) wait = kMaximumWait;
  return lastSend + wait;
}

StatusCode C_RetransmitBuffer::SendWireCopy() {
  if (m_peer == nullptr) return MERR_WRONG_STATE;
  return m_peer->Send(m_wire, m_natTraversalVersion);
}

StatusCode C_RetransmitBuffer::Transmit(std::uint32_t interval, std::uint32_t maximum,
                                        std::int32_t natTraversalVersion) {
  m_interval = interval;
  m_maximum = maximum;
  m_retries = 0;
  m_forcedResends = 0;
  m_lastSend = m_clock();
  if (m_lastSend == 0) m_lastSend = 1;  // 0 means nothing is waiting
  m_natTraversalVersion = natTraversalVersion;
  m_zeroPrefix = NeedsZeroPrefix(natTraversalVersion);

  std::uint32_t prefix = m_zeroPrefix ? 4 : 0;
  StatusCode status = m_wire.SetSize(prefix + m_message.Size(), false);
  if (status < 0) return status;
  for (std::uint32_t i = 0; i < prefix; ++i) m_wire.Data()[i] = 0;
  if (m_message.Size() > 0) std::copy_n(m_message.Data(), m_message.Size(), m_wire.Data() + prefix);
  // The number identifies what m_wire holds, which lets ResendAnswer tell whether the kept answer
  // is still the message on the schedule.
  ++m_sequence;
  // Only the first message sent after BeginAnswer is kept; later ones leave it untouched.
  if (m_capturing && !m_pending.present) {
    // A failed copy only loses the kept answer; the message itself still leaves.
    if (m_pending.wire.Assign(m_wire, false) >= 0) {
      m_pending.natTraversalVersion = natTraversalVersion;
      m_pending.sequence = m_sequence;
      m_pending.present = true;
    }
  }
  status = SendWireCopy();
  if (status < 0) return status;
  return MSUCCESS;
}

// The last resend gets its full wait too: with an interval of 1000 and a maximum of 2, resends
// follow waits of 1000 and 2000 ms, and the buffer goes idle after another 4000.
StatusCode C_RetransmitBuffer::CheckRetransmit(std::uint64_t now, bool& waiting) {
  waiting = false;
  if (m_lastSend == 0) return MSUCCESS;
  if (now <= DueTime(m_lastSend, m_interval, m_retries)) {
    waiting = true;
    return MSUCCESS;
  }
  if (m_retries >= m_maximum) {
    m_lastSend = 0;
    return MSUCCESS;
  }
  m_lastSend = now != 0 ? now : 1;
  ++m_retries;
  // Each scheduled resend renews the allowance for forced ones.
  m_forcedResends = 0;
  StatusCode status = SendWireCopy();
  if (status < 0) return status;
  waiting = true;
  return MSUCCESS;
}

// Leaves m_lastSend and m_retries alone, so a forced resend does not delay the schedule.
StatusCode C_RetransmitBuffer::ForceRetransmit() {
  if (m_lastSend == 0 || m_retries >= m_maximum || m_forcedResends >= kMaximumForcedResends) return MSUCCESS;
  ++m_forcedResends;
  StatusCode status = SendWireCopy();
  if (status < 0) return status;
  if (m_forcedResends >= kMaximumForcedResends)
    LogWarning(GetGlobalLog(), 0, "Forced Retry count exceeded at %d", static_cast<int>(static_cast<std::uint32_t>(m_clock())));
  return MSUCCESS;
}

void C_RetransmitBuffer::BeginAnswer() {
  m_capturing = true;
  m_pending.present = false;
}

// A rejected request leaves the earlier answer in place, while an accepted one that sent nothing
// clears it.
void C_RetransmitBuffer::EndAnswer(bool accepted) {
  m_capturing = false;
  if (!accepted) return;
  // Cleared before the copy so that a failed Assign cannot leave a damaged answer marked as
  // present.
  m_answer.present = false;
  m_answerResends = 0;
  if (!m_pending.present || m_answer.wire.Assign(m_pending.wire, false) < 0) return;
  m_answer.natTraversalVersion = m_pending.natTraversalVersion;
  m_answer.sequence = m_pending.sequence;
  m_answer.present = true;
  m_pending.present = false;
}

StatusCode C_RetransmitBuffer::ResendAnswer() {
  // An answer still on the schedule shares the forced-resend limit; otherwise m_wire may hold a
  // later message, so the kept copy goes out under its own limit.
  if (!m_answer.present || (m_answer.sequence == m_sequence && m_lastSend != 0)) return ForceRetransmit();
  if (m_answerResends >= kMaximumForcedResends) return MSUCCESS;
  if (m_peer == nullptr) return MERR_WRONG_STATE;
  ++m_answerResends;
  StatusCode status = m_peer->Send(m_answer.wire, m_answer.natTraversalVersion);
  if (status < 0) return status;
  if (m_answerResends >= kMaximumForcedResends)
    LogWarning(GetGlobalLog(), 0, "Forced Retry count exceeded at %d", static_cast<int>(static_cast<std::uint32_t>(m_clock())));
  return MSUCCESS;
}
