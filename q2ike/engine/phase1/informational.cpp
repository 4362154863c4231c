/*
 * Builds and handles ISAKMP informational messages, which carry notify and delete payloads. To
 * send one, StartInformationalMessage reserves an empty hash payload once keys exist, the payloads
 * are appended, and FillInformationalHash fills the gap last. A received message is decrypted if
 * flagged, parsed, checked against its hash and accepted by the session before its payloads are
 * acted on in order. The handlers are told whether the message was encrypted, since most of what
 * ends a session or an SA is refused in the clear. Effects on the session go through
 * C_InformationalSession.
 */
#include "q2ike/engine/phase1/informational.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"

// The status of a session ended by the gateway's AUTHENTICATION-FAILED.
static constexpr std::int32_t kXAUTHRefusedByGateway = -202;

// The table starts at type 1, hence the index type - 1: type 14 reads entry 13, "No Proposal
// Chosen". The assertion ties the table to the bound of 30 below. Type 0 and unknown types get a
// general text, so the result is never null and can go straight into a log format.
const char* ISAKMPNotifyTypeName(std::uint32_t type) {
  static const char* const kNames[] = {
      "Invalid Payload Type",    "DOI Not Supported",        "Situation Not Supported",   "Invalid Cookie",
      "Invalid Major Revision",  "Invalid Minor Revision",   "Invalid Exchange Type",     "Invalid Flags",
      "Invalid Message ID",      "Invalid Protocol ID",      "Invalid SPI",               "Invalid Transform ID",
      "Attributes Not Supported", "No Proposal Chosen",      "Bad Proposal Syntax",       "Payload Malformed",
      "Invalid Key Information", "Invalid Identity Information", "Invalid Cert Encoding", "Invalid Certificate",
      "Cert Type Unsupported",   "Invalid Cert Authority",   "Invalid Hash Information",  "Authentication Failed",
      "Invalid Signature",       "Address Notification",     "Notify SA Lifetime",        "Certificate Unavailable",
      "Unsupported Exchange Type", "Unequal Payload Lengths",
  };
  static_assert(sizeof kNames / sizeof kNames[0] == 30);
  if (type >= 1 && type <= 30) return kNames[type - 1];
  if (type == ISAKMP_NOTIFY_CONNECTED) return "Connected";
  return "Message Invalid";
}

// Appends one notify payload: a 4-byte payload header, 8 fixed bytes, the SPI and the data. With a
// 4-byte SPI and no data the body is 12 bytes and the payload 16, the SPI lying at offsets 12 to
// 15.
StatusCode WriteNotifyPayload(std::uint8_t nextPayload, std::uint8_t protocol, std::uint32_t doi, std::uint16_t type,
                              const ByteArray& spi, const ByteArray& data, DynamicByteArray& message) {
  // The SPI size field is a single byte, so a longer SPI could not be described.
  if (spi.Size() > 0xFF) return MERR_INVALID_ARGUMENT;
  const std::uint32_t bodyLength = 8 + spi.Size() + data.Size();
  const std::uint32_t start = message.Size();
  StatusCode status = AppendEmptyPayload(nextPayload, bodyLength, message);
  if (status < 0) return status;
  // The address is taken only after the append, which may move the buffer; start is an offset and
  // stays valid.
  std::uint8_t* p = message.Data() + start;
  WriteU32(p + 4, doi);
  p[8] = protocol;
  p[9] = static_cast<std::uint8_t>(spi.Size());
  WriteU16(p + 10, type);
  // Empty arrays are skipped because memcpy must not be given a null pointer, even for zero bytes.
  if (spi.Size() > 0) std::memcpy(p + 12, spi.Data(), spi.Size());
  if (data.Size() > 0) std::memcpy(p + 12 + spi.Size(), data.Data(), data.Size());
  return MSUCCESS;
}

// Appends one delete payload for count SPIs of equal size. Two ESP SPIs need spiSize 4, count 2
// and exactly 8 bytes in spis, which gives a 16-byte body.
StatusCode WriteDeletePayload(std::uint8_t nextPayload, std::uint8_t protocol, std::uint32_t doi, std::uint8_t spiSize,
                              std::uint16_t count, const ByteArray& spis, DynamicByteArray& message) {
  // The receiver finds each SPI by multiplying size and count, so the bytes must agree with both.
  // The product is at most 255 * 65535 and fits 32 bits.
  if (spis.Size() != std::uint32_t{spiSize} * count) return MERR_INVALID_ARGUMENT;
  const std::uint32_t start = message.Size();
  StatusCode status = AppendEmptyPayload(nextPayload, 8 + spis.Size(), message);
  if (status < 0) return status;
  std::uint8_t* p = message.Data() + start;
  WriteU32(p + 4, doi);
  p[8] = protocol;
  p[9] = spiSize;
  WriteU16(p + 10, count);
  if (spis.Size() > 0) std::memcpy(p + 12, spis.Data(), spis.Size());
  return MSUCCESS;
}

// Parses a whole payload, its 4-byte header included, which is why the DOI is read at offset 4.
// After a failure the type, SPI and data are not usable, so the caller must look at status first.
C_NotifyPayload::C_NotifyPayload(StatusCode& status, const ByteArray& payload) {
  status = MSUCCESS;
  const std::uint32_t size = payload.Size();
  // The fixed part must be there before the SPI size at offset 9 can be read; the second check
  // then covers the SPI itself.
  if (size < 12) {
    LogError(GetGlobalLog(), 0, "Invalid Notify Payload Length was %d min=%d", static_cast<int>(size), 12);
    status = MERR_MALFORMED;
    return;
  }
  const std::uint8_t* p = payload.Data();
  const std::uint32_t spiSize = p[9];
  if (size < 12 + spiSize) {
    LogError(GetGlobalLog(), 0, "Invalid Notify Payload Length was %d min=%d", static_cast<int>(size),
             static_cast<int>(12 + spiSize));
    status = MERR_MALFORMED;
    return;
  }
  m_doi = ReadU32(p + 4);
  m_protocol = p[8];
  m_type = ReadU16(p + 10);
  status = m_spi.Assign(ConstByteArray(p + 12, spiSize), false);
  if (status < 0) return;
  // Whatever follows the SPI is data: a 20-byte payload with a 4-byte SPI leaves 4 bytes. The
  // checks above keep the subtraction from wrapping.
  status = m_data.Assign(ConstByteArray(p + 12 + spiSize, size - 12 - spiSize), false);
}

C_DeletePayload::C_DeletePayload(StatusCode& status, const ByteArray& payload) {
  status = MSUCCESS;
  const std::uint32_t size = payload.Size();
  if (size < 12) {
    LogError(GetGlobalLog(), 0, "Invalid Delete Payload Length was %d min=%d", static_cast<int>(size), 12);
    status = MERR_MALFORMED;
    return;
  }
  const std::uint8_t* p = payload.Data();
  // Widened to 32 bits before multiplying; even 255 * 65535 plus 12 stays far from overflow, so
  // the length check below cannot be passed by a wrapped value.
  const std::uint32_t spiBytes = std::uint32_t{p[9]} * ReadU16(p + 10);
  if (size < 12 + spiBytes) {
    LogError(GetGlobalLog(), 0, "Invalid Delete Payload Length was %d min=%d", static_cast<int>(size),
             static_cast<int>(12 + spiBytes));
    status = MERR_MALFORMED;
    return;
  }
  m_doi = ReadU32(p + 4);
  m_protocol = p[8];
  m_spiSize = p[9];
  m_spiCount = ReadU16(p + 10);
  // Only the counted SPIs are taken; bytes behind them are ignored.
  status = m_spis.Assign(ConstByteArray(p + 12, spiBytes), false);
}

// Gives a view into m_spis, valid only as long as this object lives. With 4-byte SPIs index 2
// covers bytes 8 to 11, and an index past the count gives an empty array.
ConstByteArray C_DeletePayload::SPIAt(std::uint32_t index) const {
  if (index >= m_spiCount) return ConstByteArray();
  return ConstByteArray(m_spis.Data() + index * m_spiSize, m_spiSize);
}

// Finds the hash payload and hands out a view of its body, which depends on the message's bytes
// staying alive. A body longer than hashSize is returned whole. The pending notify is written only
// in the keep-alive case, so the caller must set it to 0 beforehand.
StatusCode ReadHashPayload(const C_ReceivedMessage& message, std::uint32_t hashSize, bool contivityInterop,
                           ConstByteArray& hash, std::uint32_t& pendingNotify) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_HASH, payload);
  if (status < 0) return status;
  ConstByteArray body = PayloadBody(payload);
  if (body.Size() < hashSize) {
    // Negotiated hashes are 16 or 20 bytes long, so a 12-byte body always falls into this branch
    // and cannot be mistaken for a real hash.
    if (contivityInterop && body.Size() == 12) {
      // A Contivity gateway's keep-alive: it is answered, the message goes no further.
      pendingNotify = kContivityKeepAliveAnswer;
    } else {
      LogInfo(GetGlobalLog(), 0,
              "Hash array too small. hashDataArray.Size()=%d. m_cryptoContainer.GetHashSize()=%d.",
              static_cast<int>(body.Size()), static_cast<int>(hashSize));
    }
    return MERR_MALFORMED;
  }
  hash = body;
  return MSUCCESS;
}

// Computes the hash over the message ID and the bytes of the payloads that follow the hash
// payload. The buffer holds the longest digest, SHA-1's 20 bytes; with MD5 only the first 16 are
// written, and digestSize says so.
StatusCode ComputeInformationalHash(const mCrypto::HMACKeySetup& skeyidA, const std::uint8_t* messageId,
                                    const ByteArray& bytes, std::uint8_t (&digest)[20], std::uint32_t& digestSize) {
  TAutoPointer<mCrypto::HashEngine> apPrf;
  StatusCode status = skeyidA.CreateEngine(apPrf);
  if (status < 0) return status;
  if (apPrf.Get() == nullptr) return MERR_NO_MEMORY;
  // HASH(1) = prf(SKEYID_a, M-ID | N/D)
  status = apPrf->Write(ConstByteArray(messageId, 4));
  if (status < 0) return status;
  if (bytes.Size() > 0) {
    status = apPrf->Write(bytes);
    if (status < 0) return status;
  }
  status = apPrf->Complete();
  if (status < 0) return status;
  const ByteArray& result = apPrf->GetDigest();
  if (result.Size() > sizeof digest) return MERR_TOO_LARGE;
  std::memcpy(digest, result.Data(), result.Size());
  digestSize = result.Size();
  return MSUCCESS;
}

// Without keys the header names the first real payload directly. With keys the header names a hash
// payload, which in turn names the real one, and its body stays empty until FillInformationalHash
// runs.
StatusCode StartInformationalMessage(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, bool keysDerived,
                                     std::uint32_t hashSize, std::uint8_t nextPayload) {
  if (!keysDerived) return WriteInformationalHeader(buffer, cookies, nextPayload);
  StatusCode status = WriteInformationalHeader(buffer, cookies, NEXT_PAYLOAD_HASH);
  if (status < 0) return status;
  return AppendEmptyPayload(nextPayload, hashSize, buffer.Message());
}

// Must run after the last payload has been appended and before encryption, because the hash covers
// the plaintext of everything behind the hash payload. Any later change to those bytes makes the
// receiver refuse the message.
StatusCode FillInformationalHash(DynamicByteArray& message, const mCrypto::HMACKeySetup& skeyidA,
                                 std::uint32_t hashSize) {
  // With SHA-1 this is 28 + 4 + 20 = 52: the hash goes to bytes 32 to 51 and the hashed payloads
  // start at 52.
  const std::uint32_t restStart = kISAKMPHeaderSize + kPayloadHeaderSize + hashSize;
  if (message.Size() < restStart) return MERR_WRONG_STATE;
  std::uint8_t digest[20];
  std::uint32_t digestSize = 0;
  // Offset 20 of the ISAKMP header is the message ID, behind two 8-byte cookies and four
  // single-byte fields.
  StatusCode status = ComputeInformationalHash(skeyidA, message.Data() + 20,
                                               ConstByteArray(message.Data() + restStart, message.Size() - restStart),
                                               digest, digestSize);
  if (status < 0) return status;
  // A digest of another length would overrun the reserved gap or leave part of it unfilled.
  if (digestSize != hashSize) return MERR_WRONG_STATE;
  std::memcpy(message.Data() + kISAKMPHeaderSize + kPayloadHeaderSize, digest, digestSize);
  return MSUCCESS;
}

// HASH(1) of a decrypted message: prf(SKEYID_a, M-ID | every N and D payload in order).
static StatusCode CheckInformationalHash(C_InformationalSession& session, const C_ReceivedMessage& message) {
  ConstByteArray received;
  std::uint32_t pending = 0;
  StatusCode status = ReadHashPayload(message, session.HashSize(), session.ContivityInteropEnabled(), received, pending);
  // Comes before the status check because a keep-alive sets the pending notify and still returns a
  // failure; returning first would lose the answer.
  if (pending != 0) session.SetPendingNotify(pending);
  if (status < 0) return status;
  const mCrypto::HMACKeySetup* key = session.SKEYIDaKey();
  if (key == nullptr) return MERR_WRONG_STATE;
  TAutoPointer<mCrypto::HashEngine> apPrf;
  status = key->CreateEngine(apPrf);
  if (status < 0) return status;
  if (apPrf.Get() == nullptr) return MERR_NO_MEMORY;
  status = apPrf->Write(ConstByteArray(message.Bytes().Data() + 20, 4));
  if (status < 0) return status;
  const TVector<C_PayloadEntry>& payloads = message.Payloads();
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    const C_PayloadEntry& entry = payloads[i];
    // The hash cannot cover itself, so its own payload is left out.
    if (entry.type == NEXT_PAYLOAD_HASH) continue;
    if (entry.type != NEXT_PAYLOAD_NOTIFY && entry.type != NEXT_PAYLOAD_DELETE) {
      LogError(GetGlobalLog(), 0, "Unexpected payload type. E_NextPayload = %d.", static_cast<int>(entry.type));
      return MERR_INVALID_ARGUMENT;
    }
    // The entry includes the payload's 4-byte header, matching the sender, which hashes from the
    // first byte behind the hash payload.
    status = apPrf->Write(entry.payload);
    if (status < 0) return status;
  }
  status = apPrf->Complete();
  if (status < 0) return status;
  // A constant-time comparison does not reveal through its duration how many leading bytes were
  // right.
  if (!mCrypto::CryptoLib::EqualInConstantTime(received, apPrf->GetDigest())) {
    LogError(GetGlobalLog(), 0, "hashPayloadArray != apHash->GetArray()");
    return MERR_WRONG_STATE;
  }
  return MSUCCESS;
}

// Acts on two notify types, a failed authentication and an invalid SPI; others are logged and
// passed over with success, so the rest of the message is still handled.
static StatusCode ProcessNotify(C_InformationalSession& session, const C_PayloadEntry& entry, bool encrypted) {
  StatusCode status = MSUCCESS;
  C_NotifyPayload notify(status, entry.payload);
  if (status < 0) return status;
  const std::uint32_t type = notify.Type();
  if (encrypted && type == ISAKMP_NOTIFY_INVALID_MAJOR_VERSION && session.ContivityInteropEnabled()) {
    // The Contivity gateway's answer to our keep-alive.
    session.ResetContivityKeepAlives();
    return MSUCCESS;
  }
  const char* name = ISAKMPNotifyTypeName(type);
  // Types up to the last error type are logged at every log level, status types only by the info
  // line below.
  if (type <= kLastErrorNotifyType) LogAlways(GetGlobalLog(), 0, "Received error notification: %s", name);
  LogInfo(GetGlobalLog(), 0, "P1 UID=%x Received Notify Message Type=%d: %s DOI=%d Proto=%d (Encrypted=%s)",
          session.InformationalUID(), static_cast<int>(type), name, static_cast<int>(notify.DOI()),
          static_cast<int>(notify.Protocol()), encrypted ? "yes" : "no");
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, notify.SPI(), "Notify SPI");
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, notify.Data(), "Notify Data");
  switch (type) {
    case ISAKMP_NOTIFY_AUTHENTICATION_FAILED:
      // Anyone on the path can send a notify in the clear; once keys exist only a protected one
      // may end the session.
      if (!encrypted && session.KeysDerived()) {
        LogInfo(GetGlobalLog(), 0, "C_Phase1Session::ProcessInformational - Ignoring unencrypted notification.");
        return MSUCCESS;
      }
      status = session.RaiseXAUTHFailed();
      // The negative status stops the handling of the message and tells the caller that the
      // gateway refused the login. A failure to raise the event is returned in its place.
      return status < 0 ? status : StatusCode(kXAUTHRefusedByGateway);
    case ISAKMP_NOTIFY_INVALID_SPI:
      return ProcessInvalidSPI(session, notify.SPI(), notify.Data(), encrypted);
    default:
      return MSUCCESS;
  }
}

static StatusCode ProcessDeletePayload(C_InformationalSession& session, const C_PayloadEntry& entry, bool encrypted) {
  // Success is returned here so that an ignored delete does not stop the payloads behind it.
  if (!encrypted) {
    LogInfo(GetGlobalLog(), 0, "Ignoring unencrypted Delete message");
    return MSUCCESS;
  }
  StatusCode status = MSUCCESS;
  C_DeletePayload deletion(status, entry.payload);
  if (status < 0) return status;
  LogInfo(GetGlobalLog(), 0,
          "P1 UID=%x Received Delete Message DOI=%d Proto=%d SPISize=%d SPICount=%d (Encrypted=%s)",
          session.InformationalUID(), static_cast<int>(deletion.DOI()), static_cast<int>(deletion.Protocol()),
          static_cast<int>(deletion.SPISize()), static_cast<int>(deletion.SPICount()), "yes");
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, deletion.SPIs(), "Receive DELETE for this SPI");
  // Another DOI is only logged; the SPIs are still processed.
  if (deletion.DOI() != kIPsecDOI) {
    LogError(GetGlobalLog(), 0, "DOI should be IPSEC - ignoring invalid DOI(%d) and parsing packet",
             static_cast<int>(deletion.DOI()));
  }
  // The first SPI that fails ends the loop, with the earlier ones already expired.
  for (std::uint32_t i = 0; i < deletion.SPICount(); ++i) {
    status = ProcessDelete(session, deletion.Protocol(), deletion.SPIAt(i), true);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// The order matters: the hash can be checked only on the decrypted and parsed message, and the
// session accepts an encrypted message only after that check. A message in the clear has no hash
// check, so each handler has to decide what it may still do.
StatusCode ProcessInformationalMessage(C_InformationalSession& session, const C_ReceivedMessage& received) {
  StatusCode status = MSUCCESS;
  // Byte 19 of the ISAKMP header holds the flags. A message too short to have it counts as
  // unencrypted and is left to the parser.
  const bool encrypted = received.Bytes().Size() > 19 && (received.Bytes().Data()[19] & ISAKMP_FLAG_ENCRYPTION) != 0;
  ConstByteArray plaintext = received.Bytes();
  if (encrypted) {
    status = session.DecryptInformational(received, plaintext);
    if (status < 0) return status;
  }
  C_ReceivedMessage message(status, plaintext);
  if (status < 0) return status;
  status = message.ParsePayloads();
  if (status < 0) return status;
  if (encrypted) {
    status = CheckInformationalHash(session, message);
    if (status < 0) return status;
  }
  status = session.AcceptInformational(message);
  if (status < 0) return status;
  const TVector<C_PayloadEntry>& payloads = message.Payloads();
  // A failing payload ends the loop, but the effects of the payloads before it remain.
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    const C_PayloadEntry& entry = payloads[i];
    switch (entry.type) {
      case NEXT_PAYLOAD_HASH:
        break;
      case NEXT_PAYLOAD_NOTIFY:
        status = ProcessNotify(session, entry, encrypted);
        if (status < 0) return status;
        break;
      case NEXT_PAYLOAD_DELETE:
        status = ProcessDeletePayload(session, entry, encrypted);
        if (status < 0) return status;
        break;
      // Reached only by messages in the clear, since the hash check already refuses other payload
      // types in an encrypted one.
      default:
        LogError(GetGlobalLog(), 0, "Unexpected payload type. E_NextPayload = %d.", static_cast<int>(entry.type));
        return MERR_MALFORMED;
    }
  }
  return MSUCCESS;
}

// Expires what one SPI names: the whole phase-1 session for ISAKMP, one phase-2 session for AH or
// ESP. It tests the encryption flag itself, so a direct caller gets the same protection as one
// going through the payload handler.
StatusCode ProcessDelete(C_InformationalSession& session, std::uint8_t protocol, const ByteArray& spi, bool encrypted) {
  if (!encrypted) {
    LogWarning(GetGlobalLog(), 0, "C_Phase1Session::ProcessDelete - Ignoring unencrypted DELETE message.");
    return MSUCCESS;
  }
  switch (protocol) {
    case PROTOCOL_ISAKMP:
      // The header's cookies already named this session; the SPI is only checked for its size.
      if (spi.Size() != 16) return MERR_MALFORMED;
      return session.ExpirePhase1();
    case PROTOCOL_AH:
    case PROTOCOL_ESP:
      return session.ExpirePhase2BySPI(protocol, spi);
    // An unknown protocol is skipped with success, so one odd entry does not end the handling of
    // the message.
    default:
      LogWarning(GetGlobalLog(), 0, "C_Phase1Session::ProcessDelete - Ignoring DELETE message for SAType = %d.",
                 static_cast<int>(protocol));
      return MSUCCESS;
  }
}

// The peer does not know an SPI we are using, so the phase-2 session it belongs to is expired. The
// SPI is looked up as an ESP one and the notify data is not used. An unencrypted or wrongly sized
// notify is logged and skipped with success.
StatusCode ProcessInvalidSPI(C_InformationalSession& session, const ByteArray& spi, const ByteArray& /*data*/,
                             bool encrypted) {
  if (!encrypted) {
    LogInfo(GetGlobalLog(), 0, "C_Phase1Session::ProcessInvalidSPI - Ignoring unencrypted notification.");
    return MSUCCESS;
  }
  if (spi.Size() != 4) {
    LogInfo(GetGlobalLog(), 0,
            "C_Phase1Session::ProcessInvalidSPI - Phase 2 SPI must be four bytes long. SPI size = %d.",
            static_cast<int>(spi.Size()));
    return MSUCCESS;
  }
  return session.ExpirePhase2BySPI(PROTOCOL_ESP, spi);
}
