/*
 * Checks, parses and builds ISAKMP messages, the fixed header followed by a chain of payloads, for
 * IKE negotiation. On the way in, a datagram is hashed for comparison with others and its payload
 * chain is cut into entries that can be looked up by type. On the way out, a header writer resets
 * the outgoing buffer, payloads are appended behind the header, and FinishAndSend fills in the
 * total length, marks the message complete and transmits it. Header writers must therefore run
 * before payloads are appended, and the length comes last. Mode-config attribute payloads have
 * their own reader and writer at the end.
 */
#include "q2ike/engine/isakmpmessage.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"

StatusCode CheckISAKMPHeader(const ByteArray& datagram) {
  const std::uint32_t n = datagram.Size();
  // The size test must come first, because the length at offset 24 and the version at offset 17
  // are read straight from the data below.
  if (n < kISAKMPHeaderSize) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_INFO, 0, "%d bytes received expected at least %d", static_cast<int>(n),
                static_cast<int>(kISAKMPHeaderSize));
    return MERR_MALFORMED;
  }
  const std::uint8_t* p = datagram.Data();
  const std::uint32_t length = ReadU32(p + 24);
  // The match is exact, so a datagram with trailing bytes is refused just like a truncated one.
  if (length != n) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_INFO, 0, "%d bytes received packet says it should be %d",
                static_cast<int>(n), static_cast<int>(length));
    return MERR_MALFORMED;
  }
  // The version byte holds major in the high four bits and minor in the low four: 0x10 splits into
  // 1 and 0 and passes, 0x11 fails on the minor version.
  const int major = p[17] >> 4;
  const int minor = p[17] & 0x0F;
  if (major != 1) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_INFO, 0, "Major Version %d received expected Major Version %d", major,
                1);
    return MERR_MALFORMED;
  }
  if (minor != 0) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_INFO, 0,
                "Minor Version %d received expected no more than Minor Version %d", minor, 0);
    return MERR_MALFORMED;
  }
  return MSUCCESS;
}

// Checks one payload at the start of view, which may run on past it to the end of the message.
// payloadLength counts the payload's own header and is written only on success.
StatusCode CheckPayloadHeader(const ByteArray& view, std::uint32_t& payloadLength) {
  const std::uint32_t left = view.Size();
  if (left < kPayloadHeaderSize) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 0, "Size of payload is %d less that minimum payload header size",
                static_cast<int>(left));
    return MERR_MALFORMED;
  }
  const std::uint8_t* p = view.Data();
  const std::uint32_t length = ReadU16(p + 2);
  // A length below the header size would let a walker advance too little; with zero it would stay
  // on the same payload.
  if (length < kPayloadHeaderSize) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 0, "Size of payload is %d less that minimum payload header size",
                static_cast<int>(length));
    return MERR_MALFORMED;
  }
  // This bound lets ParsePayloads add the length to its position without passing the end of the
  // message.
  if (length > left) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 0, "Invalid Payload Length %d expected <= %d",
                static_cast<int>(length), static_cast<int>(left));
    return MERR_MALFORMED;
  }
  if (p[1] != 0) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 0, "Invalid Payload Reserved was %d", static_cast<int>(p[1]));
    return MERR_MALFORMED;
  }
  payloadLength = length;
  return MSUCCESS;
}

ConstByteArray PayloadBody(const ByteArray& payload) {
  // A payload that is only a header has an empty body. Testing first also keeps the unsigned
  // subtraction below from wrapping on a shorter input.
  if (payload.Size() <= kPayloadHeaderSize) return ConstByteArray();
  return ConstByteArray(payload.Data() + kPayloadHeaderSize, payload.Size() - kPayloadHeaderSize);
}

// Extends message by extra bytes and points start at the first new one. The new bytes are not
// initialised here, so the caller has to fill them.
static StatusCode GrowBy(DynamicByteArray& message, std::uint32_t extra, std::uint8_t*& start) {
  const std::uint32_t old = message.Size();
  // Compares against the room left so that the sum cannot wrap: with old at 0xFFFFFFF0 the room is
  // 15, so an extra of 16 is refused instead of giving size 0.
  if (extra > 0xFFFFFFFFu - old) return MERR_TOO_LARGE;
  StatusCode status = message.SetSize(old + extra, true);
  if (status < 0) return status;
  // Taken after the resize, since growing can move the storage and leave an earlier pointer stale.
  start = message.Data() + old;
  return MSUCCESS;
}

StatusCode AppendEmptyPayload(std::uint8_t nextPayload, std::uint32_t bodyLength, DynamicByteArray& message) {
  // The 16-bit length field also counts the header, so with a four-byte header the largest body is
  // 65531 bytes.
  if (bodyLength > 0xFFFFu - kPayloadHeaderSize) {
    LogError(GetGlobalLog(), 0, "Payload body of %d bytes does not fit a payload", static_cast<int>(bodyLength));
    return MERR_TOO_LARGE;
  }
  std::uint8_t* p = nullptr;
  StatusCode status = GrowBy(message, kPayloadHeaderSize + bodyLength, p);
  if (status < 0) return status;
  p[0] = nextPayload;
  p[1] = 0;
  WriteU16(p + 2, static_cast<std::uint16_t>(bodyLength + kPayloadHeaderSize));
  std::memset(p + kPayloadHeaderSize, 0, bodyLength);
  return MSUCCESS;
}

// Reserves a zeroed payload, then copies body over its last body.Size() bytes. body is read after
// message has grown, so it must not refer to message's own storage.
StatusCode AppendPayload(std::uint8_t nextPayload, const ByteArray& body, DynamicByteArray& message) {
  StatusCode status = AppendEmptyPayload(nextPayload, body.Size(), message);
  if (status < 0) return status;
  if (body.Size() > 0) std::memcpy(message.Data() + message.Size() - body.Size(), body.Data(), body.Size());
  return MSUCCESS;
}

// Hashes the whole message with MD5 straight into m_digest. Failure is reported through status,
// which must be checked before the digest is relied on.
C_ReceivedMessage::C_ReceivedMessage(StatusCode& status, const ByteArray& message) : m_bytes(message) {
  status = MSUCCESS;
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) {
    status = MERR_WRONG_STATE;
    return;
  }
  MutableByteArray digest(m_digest, kDigestSize);
  status = lib->Hash(mCrypto::kHashMD5, m_bytes, digest);
}

bool C_ReceivedMessage::SameDigest(const std::uint8_t* other) const {
  return other != nullptr && std::memcmp(m_digest, other, kDigestSize) == 0;
}

StatusCode C_ReceivedMessage::ParsePayloads() {
  // Cleared up front, so a message refused during the header walk leaves no entries from an
  // earlier call.
  m_ordered.Clear();
  if (m_bytes.Size() < kISAKMPHeaderSize) return MERR_MALFORMED;
  // The headers are walked first: a chain over the bound is refused before anything is kept, and
  // the vector, which grows one element at a time, is sized once for the rest.
  std::uint32_t count = 0;
  std::uint32_t position = kISAKMPHeaderSize;
  // A payload does not carry its own type: the header names the first one, and each payload's
  // first byte names the one after it. With a 28-byte header and a first payload of 56 bytes, the
  // second starts at 84 and its type is read from offset 28.
  std::uint8_t type = m_bytes.Data()[16];
  // The chain ends at NEXT_PAYLOAD_NONE, not at the end of the data, so bytes behind the last
  // payload are not looked at.
  while (type != NEXT_PAYLOAD_NONE) {
    if (count == kMaxPayloads) {
      // One line for each such datagram would let its sender write the log at its own rate.
      static LogRepeatGate gate;
      LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 0, "Message refused: more than %d payloads",
                  static_cast<int>(kMaxPayloads));
      return MERR_MALFORMED;
    }
    std::uint32_t length = 0;
    StatusCode status =
        CheckPayloadHeader(ConstByteArray(m_bytes.Data() + position, m_bytes.Size() - position), length);
    if (status < 0) return status;
    type = m_bytes.Data()[position];
    position += length;
    ++count;
  }
  // A request equal to the capacity reallocates: one more keeps the appends in this block.
  if (m_ordered.EnsureSize(count + 1) < 0) {
    LogError(GetGlobalLog(), 0, "TMultimap<T>::CreateNode Failed to allocate new node");
    return MERR_NO_MEMORY;
  }
  // The second walk repeats the first one's steps over the same bytes, which is why it can read
  // lengths without checking them again.
  position = kISAKMPHeaderSize;
  type = m_bytes.Data()[16];
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = ReadU16(m_bytes.Data() + position + 2);
    StatusCode status = m_ordered.Append(C_PayloadEntry{type, ConstByteArray(m_bytes.Data() + position, length)});
    if (status < 0) {
      LogError(GetGlobalLog(), 0, "TMultimap<T>::CreateNode Failed to allocate new node");
      return MERR_NO_MEMORY;
    }
    // Read only after the entry is stored, because this byte is the type of the next payload.
    type = m_bytes.Data()[position];
    position += length;
  }
  return MSUCCESS;
}

// The result includes the payload header; PayloadBody strips it. When nothing matches, payload is
// left as it was.
StatusCode C_ReceivedMessage::FindPayload(std::uint8_t type, ConstByteArray& payload) const {
  // Among payloads of one type the later one wins.
  for (std::uint32_t i = m_ordered.Count(); i > 0; --i) {
    if (m_ordered[i - 1].type == type) {
      payload = m_ordered[i - 1].payload;
      return MSUCCESS;
    }
  }
  return MERR_NOT_FOUND;
}

// Common start of the header writers. It marks the buffer incomplete before its contents change,
// and the zero fill covers fields a caller does not set, such as the flags at offset 19 and the
// length at 24.
static StatusCode StartHeader(C_RetransmitBuffer& buffer) {
  buffer.SetMessageComplete(false);
  DynamicByteArray& message = buffer.Message();
  StatusCode status = message.SetSize(kISAKMPHeaderSize, false);
  if (status < 0) return status;
  std::memset(message.Data(), 0, kISAKMPHeaderSize);
  return MSUCCESS;
}

StatusCode WriteHeaderWithMessageID(C_RetransmitBuffer& buffer, const C_CookiePair& cookies,
                                    std::uint8_t exchangeType, std::uint8_t nextPayload, std::uint32_t messageId) {
  StatusCode status = StartHeader(buffer);
  if (status < 0) return status;
  std::uint8_t* p = buffer.Message().Data();
  std::memcpy(p, cookies.initiator, 8);
  std::memcpy(p + 8, cookies.responder, 8);
  p[16] = nextPayload;
  p[17] = kISAKMPVersion;
  p[18] = exchangeType;
  // The length at offset 24 stays zero until FinishAndSend knows the final size.
  WriteU32(p + 20, messageId);
  return MSUCCESS;
}

StatusCode WriteHeader(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, std::uint8_t exchangeType,
                       std::uint8_t nextPayload) {
  return WriteHeaderWithMessageID(buffer, cookies, exchangeType, nextPayload, 0);
}

StatusCode WriteTransactionHeader(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, std::uint8_t nextPayload,
                                  std::uint32_t messageId) {
  return WriteHeaderWithMessageID(buffer, cookies, EXCHANGE_TRANSACTION, nextPayload, messageId);
}

StatusCode WriteInformationalHeader(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, std::uint8_t nextPayload) {
  StatusCode status = WriteHeaderWithMessageID(buffer, cookies, EXCHANGE_INFORMATIONAL, nextPayload, 0);
  if (status < 0) return status;
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  // A message ID of zero belongs to phase 1: draw again.
  std::uint8_t* id = buffer.Message().Data() + 20;
  do {
    // The random bytes go directly into the message ID field at offset 20, so no later copy is
    // needed. On failure the buffer is still marked incomplete.
    status = lib->GetRandomBytes(MutableByteArray(id, 4));
    if (status < 0) return status;
  } while (ReadU32(id) == 0);
  return MSUCCESS;
}

StatusCode CopyReceivedHeader(C_RetransmitBuffer& buffer, const C_ReceivedMessage& received) {
  // Tested before StartHeader, so a short message leaves the outgoing buffer untouched.
  if (received.Bytes().Size() < kISAKMPHeaderSize) return MERR_MALFORMED;
  StatusCode status = StartHeader(buffer);
  if (status < 0) return status;
  // This takes over the cookies, flags, message ID and also the received length, which
  // FinishAndSend later replaces.
  std::memcpy(buffer.Message().Data(), received.Bytes().Data(), kISAKMPHeaderSize);
  return MSUCCESS;
}

StatusCode SetNextPayload(C_RetransmitBuffer& buffer, std::uint8_t nextPayload) {
  buffer.SetMessageComplete(false);
  DynamicByteArray& message = buffer.Message();
  if (message.Size() < kISAKMPHeaderSize) return MERR_WRONG_STATE;
  // Cuts the message back to its header, dropping earlier payloads while keeping cookies and
  // message ID. Call it before appending, or the new payloads are lost.
  StatusCode status = message.SetSize(kISAKMPHeaderSize, true);
  if (status < 0) return status;
  message.Data()[16] = nextPayload;
  return MSUCCESS;
}

StatusCode SetNextPayloadAndResponderCookie(C_RetransmitBuffer& buffer, std::uint8_t nextPayload,
                                            const std::uint8_t responderCookie[8]) {
  StatusCode status = SetNextPayload(buffer, nextPayload);
  if (status < 0) return status;
  std::memcpy(buffer.Message().Data() + 8, responderCookie, 8);
  return MSUCCESS;
}

// Call once all payloads are in place. The kind selects the retry policy and what follows the
// send; argument is used only for SEND_KIND_NORMAL, where it goes to Advance.
StatusCode C_ISAKMPExchange::FinishAndSend(std::int32_t kind, std::int32_t argument) {
  C_RetransmitBuffer& buffer = Outgoing();
  DynamicByteArray& message = buffer.Message();
  if (message.Size() < kISAKMPHeaderSize) return MERR_WRONG_STATE;
  // Size changes after this point would make the header disagree with the datagram, which
  // CheckISAKMPHeader refuses.
  WriteU32(message.Data() + 24, message.Size());
  buffer.SetMessageComplete(true);
  std::uint32_t count = 0;
  std::uint32_t interval = 0;
  RetryPolicy(kind, count, interval);
  StatusCode status = buffer.Transmit(interval, count, NATTraversalVersion());
  // The exchange moves on only after a successful Transmit. An error returned from the steps
  // below, by contrast, comes after the message was handed over.
  if (status < 0) return status;
  if (kind == SEND_KIND_NORMAL) return Advance(argument);
  if (kind == SEND_KIND_INFORMATIONAL || kind == SEND_KIND_TRANSACTION) return MSUCCESS;
  return AcceptFirstPacket(kind);
}

// Builds a header plus four zero bytes and sends it directly. It bypasses FinishAndSend, so the
// length field is not filled in and the exchange does not advance.
StatusCode C_ISAKMPExchange::SendContivityKeepAlive(const C_CookiePair& cookies) {
  C_RetransmitBuffer& buffer = Outgoing();
  StatusCode status = StartHeader(buffer);
  if (status < 0) return status;
  DynamicByteArray& message = buffer.Message();
  std::uint8_t* p = message.Data();
  std::memcpy(p, cookies.initiator, 8);
  std::memcpy(p + 8, cookies.responder, 8);
  p[17] = 0x99;
  p[19] = 0xFE;
  status = message.SetSize(kISAKMPHeaderSize + 4, true);
  if (status < 0) return status;
  std::memset(message.Data() + kISAKMPHeaderSize, 0, 4);
  buffer.SetMessageComplete(true);
  std::uint32_t count = 0;
  std::uint32_t interval = 0;
  RetryPolicy(SEND_KIND_INFORMATIONAL, count, interval);
  return buffer.Transmit(interval, count, NATTraversalVersion());
}

// Each attribute is created from all the remaining bytes and then reports how many it occupies,
// which gives the start of the next. Empty input succeeds with nothing added; on failure,
// attributes already appended stay in the list.
StatusCode ParseAttributes(const ByteArray& bytes, mTList<C_ModeConfigAttribute>& attributes) {
  std::uint32_t position = 0;
  while (position < bytes.Size()) {
    StatusCode status = MSUCCESS;
    TRefPointer<C_ModeConfigAttribute> rpAttribute;
    C_ModeConfigAttribute::CreateFromPayload(status, rpAttribute,
                                             ConstByteArray(bytes.Data() + position, bytes.Size() - position));
    if (status < 0) return status;
    if (rpAttribute.Get() == nullptr) return MERR_MALFORMED;
    const std::uint32_t size = rpAttribute->GetPayloadLength();
    // A size of zero would loop forever, and one beyond the remaining bytes would push position
    // past the end and make the next subtraction wrap.
    if (size == 0 || size > bytes.Size() - position) return MERR_MALFORMED;
    status = attributes.Append(rpAttribute);
    if (status < 0) return status;
    position += size;
  }
  return MSUCCESS;
}

C_AttributePayload::C_AttributePayload(StatusCode& status, const ByteArray& payload) {
  status = MSUCCESS;
  if (payload.Size() < 8) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 0, "Invalid Mode-Config Attribute Payload Length was %d min=%d",
                static_cast<int>(payload.Size()), 8);
    status = MERR_MALFORMED;
    return;
  }
  const std::uint8_t* p = payload.Data();
  m_nextPayload = p[0];
  m_payloadLength = ReadU16(p + 2);
  m_type = p[4];
  m_identifier = ReadU16(p + 6);
  if (m_payloadLength == 8) return;
  // Attributes are read up to payload.Size(), not m_payloadLength, so the caller must pass a
  // payload cut to its own length, as ParsePayloads does for its entries.
  if (ParseAttributes(ConstByteArray(p + 8, payload.Size() - 8), m_attributes) < 0) {
    static LogRepeatGate gate;
    LogRepeated(gate, GetGlobalLog(), LOG_LEVEL_ERROR, 0, "Invalid Mode-Config Attribute List");
    status = MERR_MALFORMED;
  }
}

StatusCode WriteAttributePayload(std::uint8_t nextPayload, std::uint8_t type, std::uint16_t identifier,
                                 const mTList<C_ModeConfigAttribute>& attributes, DynamicByteArray& message) {
  std::uint32_t length = 8;
  // The total is summed before anything is written, because it goes in front of the attributes:
  // two of 8 and 12 bytes give 28. What AppendToPayload adds has to match GetPayloadLength.
  for (auto it = attributes.Begin(); it; ++it) length += (*it)->GetPayloadLength();
  if (length > 0xFFFF) {
    LogError(GetGlobalLog(), 0, "Mode-Config Attribute Payload of %d bytes is too long", static_cast<int>(length));
    return MERR_TOO_LARGE;
  }
  // Remembered so that a failing attribute can be undone by cutting message back to this size,
  // leaving no half-written payload.
  const std::uint32_t start = message.Size();
  std::uint8_t* p = nullptr;
  StatusCode status = GrowBy(message, 8, p);
  if (status < 0) return status;
  p[0] = nextPayload;
  p[1] = 0;
  WriteU16(p + 2, static_cast<std::uint16_t>(length));
  p[4] = type;
  p[5] = 0;
  WriteU16(p + 6, identifier);
  for (auto it = attributes.Begin(); it; ++it) {
    (*it)->AppendToPayload(status, message);
    if (status < 0) {
      (void)message.SetSize(start, true);
      return status;
    }
  }
  return MSUCCESS;
}
