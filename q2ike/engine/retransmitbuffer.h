// The last outgoing message of one exchange: built here by the header and payload writers, handed
// to the peer's socket with the four-byte zero prefix of the NAT-T port where the NAT traversal
// version needs it, resent with a doubling interval until an answer comes or the retries are used
// up, and resent at once (a few times per waiting period) when the peer repeats its last datagram.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"

// NAT traversal versions (E_NATTraversalVersion): 0 to 8 the drafts, 9 and 10 the CES versions,
// 11 RFC 3947, 32 none.
inline constexpr std::int32_t NAT_TRAVERSAL_CES = 9;
inline constexpr std::int32_t NAT_TRAVERSAL_CES_NPS = 10;
inline constexpr std::int32_t NAT_TRAVERSAL_RFC3947 = 11;
inline constexpr std::int32_t NAT_TRAVERSAL_NONE = 32;

// Where a message leaves: the peer, which picks the socket by the NAT traversal version.
class C_MessageSink {
 public:
  virtual ~C_MessageSink() = default;
  virtual StatusCode Send(const ByteArray& wire, std::int32_t natTraversalVersion) = 0;
};

// The time source of the retransmission schedule, in milliseconds; tests put their own in.
using MillisecondClock = std::uint64_t (*)();

class C_RetransmitBuffer {
 public:
  static constexpr std::uint32_t kReserved = 4096;
  static constexpr std::uint32_t kMaximumForcedResends = 5;
  // The longest wait before a resend; intervals are doubled up to it.
  static constexpr std::uint64_t kMaximumWait = std::uint64_t{1} << 31;

  explicit C_RetransmitBuffer(C_MessageSink* peer, MillisecondClock clock = nullptr);
  C_RetransmitBuffer(const C_RetransmitBuffer&) = delete;
  C_RetransmitBuffer& operator=(const C_RetransmitBuffer&) = delete;

  // Sends the message now and starts the schedule: interval in ms, maximum resends, the NAT
  // traversal version that chooses the socket and the zero prefix.
  StatusCode Transmit(std::uint32_t interval, std::uint32_t maximum, std::int32_t natTraversalVersion);
  // The timed check: resends when the current wait is over; waiting is false once the retries are
  // used up (the exchange then ends itself).
  StatusCode CheckRetransmit(std::uint64_t now, bool& waiting);
  // The peer repeated the datagram answered last: resend at once, at most five times per wait.
  StatusCode ForceRetransmit();

  // The answer to a received message: the first message sent between BeginAnswer and EndAnswer
  // is kept apart when the message is accepted (EndAnswer(true); a refused message leaves the
  // answer of the one accepted before). A repeat of the accepted message (ResendAnswer) gets that
  // answer again even when its exchange no longer waits (the last message of an exchange, which
  // the peer repeats its own message for when ours was lost) or when a later message took its
  // place here (an acknowledgement followed by a new request); at most five times per accepted
  // message. While the answer is the message still waiting here, and when the message was not
  // answered at once, ResendAnswer is ForceRetransmit.
  void BeginAnswer();
  void EndAnswer(bool accepted);
  StatusCode ResendAnswer();
  std::uint32_t AnswerResends() const { return m_answerResends; }

  DynamicByteArray& Message() { return m_message; }
  const DynamicByteArray& WireCopy() const { return m_wire; }
  bool MessageComplete() const { return m_complete; }
  void SetMessageComplete(bool complete) { m_complete = complete; }
  bool Waiting() const { return m_lastSend != 0; }
  // The message is no longer resent (its answer came, or the exchange is complete).
  void StopRetransmission() { m_lastSend = 0; }
  std::uint32_t Retries() const { return m_retries; }
  // The resends the current message may have (Transmit's maximum).
  std::uint32_t Maximum() const { return m_maximum; }
  std::uint32_t ForcedResends() const { return m_forcedResends; }
  std::int32_t NATTraversalVersion() const { return m_natTraversalVersion; }
  std::uint64_t Now() const { return m_clock(); }

  // The time the current wait ends: the last send plus the interval doubled once per resend,
  // computed in 64 bits and at most kMaximumWait after the last send.
  static std::uint64_t DueTime(std::uint64_t lastSend, std::uint32_t interval, std::uint32_t retries);
  // Whether a message for this version leaves on the NAT-T port with the zero prefix.
  static bool NeedsZeroPrefix(std::int32_t natTraversalVersion);

 private:
  StatusCode SendWireCopy();

  DynamicByteArray m_message;
  std::uint64_t m_lastSend = 0;
  std::uint32_t m_retries = 0;
  std::uint32_t m_interval = 0;
  std::uint32_t m_maximum = 0;
  std::uint32_t m_forcedResends = 0;
  bool m_zeroPrefix = false;
  bool m_complete = false;
  std::int32_t m_natTraversalVersion = NAT_TRAVERSAL_NONE;
  C_MessageSink* m_peer;
  MillisecondClock m_clock;
  DynamicByteArray m_wire;
  // Transmit's count, which tells whether the kept answer is still the message here.
  std::uint32_t m_sequence = 0;
  // The first message sent while a received message is handled, and the accepted one's answer.
  struct Answer {
    DynamicByteArray wire;
    std::int32_t natTraversalVersion = NAT_TRAVERSAL_NONE;
    std::uint32_t sequence = 0;
    bool present = false;
  };
  bool m_capturing = false;
  Answer m_pending;
  Answer m_answer;
  std::uint32_t m_answerResends = 0;
};
