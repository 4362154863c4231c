// The ISAKMP message on the wire: the 28-byte header and its checks on receipt, the generic
// payload header and the payload chain of a received message, the header and payload writers of
// an exchange's outgoing message, the send step that ends every message, the Contivity
// keep-alive, and the configuration attribute payload of mode config and XAUTH.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mtlist"
#include "mlib/tvector.h"
#include "q2ike/engine/retransmitbuffer.h"
#include "q2ike/util/modeconfigattribute.h"

inline constexpr std::uint32_t kISAKMPHeaderSize = 28;
inline constexpr std::uint32_t kPayloadHeaderSize = 4;
inline constexpr std::uint8_t ISAKMP_FLAG_ENCRYPTION = 0x01;
inline constexpr std::uint8_t kISAKMPVersion = 0x10;

// Payload types (E_NextPayload).
enum E_NextPayload : std::uint8_t {
  NEXT_PAYLOAD_NONE = 0,
  NEXT_PAYLOAD_SA = 1,
  NEXT_PAYLOAD_PROPOSAL = 2,
  NEXT_PAYLOAD_TRANSFORM = 3,
  NEXT_PAYLOAD_KE = 4,
  NEXT_PAYLOAD_ID = 5,
  NEXT_PAYLOAD_CERT = 6,
  NEXT_PAYLOAD_CR = 7,
  NEXT_PAYLOAD_HASH = 8,
  NEXT_PAYLOAD_SIG = 9,
  NEXT_PAYLOAD_NONCE = 10,
  NEXT_PAYLOAD_NOTIFY = 11,
  NEXT_PAYLOAD_DELETE = 12,
  NEXT_PAYLOAD_VENDOR_ID = 13,
  NEXT_PAYLOAD_ATTRIBUTE = 14,
};

// Exchange types as the engine uses them.
inline constexpr std::uint8_t EXCHANGE_MAIN = 2;
inline constexpr std::uint8_t EXCHANGE_AGGRESSIVE = 4;
inline constexpr std::uint8_t EXCHANGE_INFORMATIONAL = 5;
inline constexpr std::uint8_t EXCHANGE_TRANSACTION = 6;
inline constexpr std::uint8_t EXCHANGE_QUICK_MODE = 32;

// Big-endian field access within a checked view.
inline std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t ReadU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void WriteU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void WriteU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The checks every received datagram passes before a session sees it: size, length field and
// version 1.0. -13 (logged) on any failure.
StatusCode CheckISAKMPHeader(const ByteArray& datagram);

// The generic header of the payload at the start of the view, which runs to the message's end:
// its length, or -13 (logged) when it is short, overruns the message or has a reserved byte set.
StatusCode CheckPayloadHeader(const ByteArray& view, std::uint32_t& payloadLength);

// The bytes after a payload's generic header.
ConstByteArray PayloadBody(const ByteArray& payload);

// One payload at the end of the message: its generic header, then the body (or as many zero
// bytes as asked, to be filled in later).
StatusCode AppendPayload(std::uint8_t nextPayload, const ByteArray& body, DynamicByteArray& message);
StatusCode AppendEmptyPayload(std::uint8_t nextPayload, std::uint32_t bodyLength, DynamicByteArray& message);

struct C_PayloadEntry {
  std::uint8_t type;
  ConstByteArray payload;  // the whole payload, generic header included
};

// One received message while it is processed: views into the datagram's bytes, never copies.
class C_ReceivedMessage {
 public:
  static constexpr std::uint32_t kDigestSize = 16;
  // A message of more payloads than this is refused before any is kept (-13).
  static constexpr std::uint32_t kMaxPayloads = 256;

  // The digest (MD5 over the whole message) is made here; a digest failure is the status.
  C_ReceivedMessage(StatusCode& status, const ByteArray& message);
  C_ReceivedMessage(const C_ReceivedMessage&) = delete;
  C_ReceivedMessage& operator=(const C_ReceivedMessage&) = delete;

  // Walks the payload chain from the header's next payload; bytes after the last payload are
  // ignored. A malformed payload header, or more than kMaxPayloads payloads, ends it with -13;
  // a failed allocation gives -2.
  StatusCode ParsePayloads();
  // The last payload of the type in the message; -5 when there is none.
  StatusCode FindPayload(std::uint8_t type, ConstByteArray& payload) const;

  const ByteArray& Bytes() const { return m_bytes; }
  const std::uint8_t* Digest() const { return m_digest; }
  bool SameDigest(const std::uint8_t* other) const;
  const TVector<C_PayloadEntry>& Payloads() const { return m_ordered; }

 private:
  ConstByteArray m_bytes;
  std::uint8_t m_digest[kDigestSize] = {};
  TVector<C_PayloadEntry> m_ordered;
};

// The two cookies of a phase-1 session.
struct C_CookiePair {
  std::uint8_t initiator[8] = {};
  std::uint8_t responder[8] = {};
};

// The header writers: each clears the message-complete flag and starts the message afresh.
StatusCode WriteHeader(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, std::uint8_t exchangeType,
                       std::uint8_t nextPayload);
StatusCode WriteHeaderWithMessageID(C_RetransmitBuffer& buffer, const C_CookiePair& cookies,
                                    std::uint8_t exchangeType, std::uint8_t nextPayload, std::uint32_t messageId);
StatusCode WriteTransactionHeader(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, std::uint8_t nextPayload,
                                  std::uint32_t messageId);
// The message ID is four random bytes.
StatusCode WriteInformationalHeader(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, std::uint8_t nextPayload);
// A responder answers with the received cookies, exchange type and message ID.
StatusCode CopyReceivedHeader(C_RetransmitBuffer& buffer, const C_ReceivedMessage& received);
// Cut back to the header with a new next payload (and responder cookie).
StatusCode SetNextPayload(C_RetransmitBuffer& buffer, std::uint8_t nextPayload);
StatusCode SetNextPayloadAndResponderCookie(C_RetransmitBuffer& buffer, std::uint8_t nextPayload,
                                            const std::uint8_t responderCookie[8]);

// Send kinds of FinishAndSend: 0 every message but the first reply of a responder, which sends
// with its exchange type (2, 4, 32); 5 informational (no retry), 6 transaction.
inline constexpr std::int32_t SEND_KIND_NORMAL = 0;
inline constexpr std::int32_t SEND_KIND_INFORMATIONAL = 5;
inline constexpr std::int32_t SEND_KIND_TRANSACTION = 6;

// What the send step needs of an exchange; the phase-1 session and the transaction and quick-mode
// exchanges supply it.
class C_ISAKMPExchange {
 public:
  virtual ~C_ISAKMPExchange() = default;
  virtual C_RetransmitBuffer& Outgoing() = 0;
  // The manager's retry count and interval (ms) for messages of this kind.
  virtual void RetryPolicy(std::int32_t kind, std::uint32_t& count, std::uint32_t& interval) = 0;
  virtual std::int32_t NATTraversalVersion() const = 0;
  // The state step after a send, and a responder's first transition.
  virtual StatusCode Advance(std::int32_t argument) = 0;
  virtual StatusCode AcceptFirstPacket(std::int32_t kind) = 0;

  // Writes the length, marks the message complete, transmits it with the manager's retry policy
  // and takes the exchange's state step for the kind.
  StatusCode FinishAndSend(std::int32_t kind, std::int32_t argument);
  // The 32-byte keep-alive of a Contivity gateway, sent once.
  StatusCode SendContivityKeepAlive(const C_CookiePair& cookies);
};

// A parsed configuration attribute payload (type 14).
class C_AttributePayload {
 public:
  C_AttributePayload(StatusCode& status, const ByteArray& payload);
  C_AttributePayload(const C_AttributePayload&) = delete;
  C_AttributePayload& operator=(const C_AttributePayload&) = delete;

  std::uint8_t Type() const { return m_type; }
  std::uint16_t PayloadLength() const { return m_payloadLength; }
  std::uint8_t NextPayload() const { return m_nextPayload; }
  std::uint16_t Identifier() const { return m_identifier; }
  const mTList<C_ModeConfigAttribute>& Attributes() const { return m_attributes; }

 private:
  std::uint8_t m_type = 0;
  std::uint16_t m_payloadLength = 0;
  std::uint8_t m_nextPayload = 0;
  std::uint16_t m_identifier = 0;
  mTList<C_ModeConfigAttribute> m_attributes;
};

// Attributes in their wire form, one after another, until the bytes are used up.
StatusCode ParseAttributes(const ByteArray& bytes, mTList<C_ModeConfigAttribute>& attributes);
StatusCode WriteAttributePayload(std::uint8_t nextPayload, std::uint8_t type, std::uint16_t identifier,
                                 const mTList<C_ModeConfigAttribute>& attributes, DynamicByteArray& message);
