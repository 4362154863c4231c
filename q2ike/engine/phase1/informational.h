// The notification (N, 11) and delete (D, 12) payloads, the texts of the notify message types, the
// framing of an informational message (exchange type 5) with its HASH(1), and what a phase-1
// session does with a received one.
//
// N payload:
//   0      1   2 - 3                      4 - 7  8         9          10 - 11       12 ..
//   next | 0 | length (12 + SPI + data) | DOI  | protocol | SPI size | notify type | SPI | data
// D payload:
//   0      1   2 - 3                      4 - 7  8         9          10 - 11         12 ..
//   next | 0 | length (12 + size x n)   | DOI  | protocol | SPI size | number of SPIs | SPIs
//
// An informational message sent once the phase-1 keys exist is HDR*, HASH(1), N or D, where
// HASH(1) = prf(SKEYID_a, M-ID | the payloads after HASH(1)).
#pragma once

#include <cstdint>

#include "mcrypto/ike/thmachashengine.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "q2ike/engine/isakmpmessage.h"

// E_ISAKMPNotifyType: the values this engine sends or reacts to (RFC 2408, RFC 2407).
enum E_ISAKMPNotifyType : std::uint16_t {
  ISAKMP_NOTIFY_INVALID_MAJOR_VERSION = 5,
  ISAKMP_NOTIFY_INVALID_SPI = 11,
  ISAKMP_NOTIFY_NO_PROPOSAL_CHOSEN = 14,
  ISAKMP_NOTIFY_INVALID_HASH_INFORMATION = 23,
  ISAKMP_NOTIFY_AUTHENTICATION_FAILED = 24,
  ISAKMP_NOTIFY_CONNECTED = 16384,
  ISAKMP_NOTIFY_INITIAL_CONTACT = 24578,
};
// Types up to this one are errors.
inline constexpr std::uint32_t kLastErrorNotifyType = 0x3FFF;
// The internal pending-notify code that sends a Contivity keep-alive answer (type 23).
inline constexpr std::uint32_t kContivityKeepAliveAnswer = 0xA000;

// DOI and protocol ids.
inline constexpr std::uint32_t kIPsecDOI = 1;
inline constexpr std::uint8_t PROTOCOL_ISAKMP = 1;
inline constexpr std::uint8_t PROTOCOL_AH = 2;
inline constexpr std::uint8_t PROTOCOL_ESP = 3;
inline constexpr std::uint8_t PROTOCOL_IPCOMP = 4;

// The text of a notify type: types 1 to 30 and 16384; every other value "Message Invalid".
const char* ISAKMPNotifyTypeName(std::uint32_t type);

StatusCode WriteNotifyPayload(std::uint8_t nextPayload, std::uint8_t protocol, std::uint32_t doi, std::uint16_t type,
                              const ByteArray& spi, const ByteArray& data, DynamicByteArray& message);
StatusCode WriteDeletePayload(std::uint8_t nextPayload, std::uint8_t protocol, std::uint32_t doi, std::uint8_t spiSize,
                              std::uint16_t count, const ByteArray& spis, DynamicByteArray& message);

// A received N payload (the view includes the generic header); -13 (logged) when it is short.
class C_NotifyPayload {
 public:
  C_NotifyPayload(StatusCode& status, const ByteArray& payload);

  std::uint16_t Type() const { return m_type; }
  std::uint8_t Protocol() const { return m_protocol; }
  std::uint32_t DOI() const { return m_doi; }
  const DynamicByteArray& SPI() const { return m_spi; }
  const DynamicByteArray& Data() const { return m_data; }

 private:
  std::uint16_t m_type = 0;
  std::uint8_t m_protocol = 0;
  std::uint32_t m_doi = 0;
  DynamicByteArray m_spi;
  DynamicByteArray m_data;
};

// A received D payload; -13 (logged) when it is shorter than its SPIs need.
class C_DeletePayload {
 public:
  C_DeletePayload(StatusCode& status, const ByteArray& payload);

  std::uint8_t Protocol() const { return m_protocol; }
  std::uint32_t DOI() const { return m_doi; }
  std::uint8_t SPISize() const { return m_spiSize; }
  std::uint16_t SPICount() const { return m_spiCount; }
  const DynamicByteArray& SPIs() const { return m_spis; }
  // SPI i, SPI-size bytes.
  ConstByteArray SPIAt(std::uint32_t index) const;

 private:
  std::uint8_t m_protocol = 0;
  std::uint32_t m_doi = 0;
  std::uint8_t m_spiSize = 0;
  std::uint16_t m_spiCount = 0;
  DynamicByteArray m_spis;
};

// The body of the message's HASH payload: -5 without one, -13 when it is shorter than the hash
// size (with the 12-byte Contivity form asking for the keep-alive answer instead of a log line);
// a longer body is taken whole.
StatusCode ReadHashPayload(const C_ReceivedMessage& message, std::uint32_t hashSize, bool contivityInterop,
                           ConstByteArray& hash, std::uint32_t& pendingNotify);

// prf(SKEYID_a, M-ID | the bytes), into the digest.
StatusCode ComputeInformationalHash(const mCrypto::HMACKeySetup& skeyidA, const std::uint8_t* messageId,
                                    const ByteArray& bytes, std::uint8_t (&digest)[20], std::uint32_t& digestSize);

// Starts an informational message in the buffer: with keys, the header names HASH and an empty
// HASH payload of hashSize bytes carries the given next payload; without, the header alone.
StatusCode StartInformationalMessage(C_RetransmitBuffer& buffer, const C_CookiePair& cookies, bool keysDerived,
                                     std::uint32_t hashSize, std::uint8_t nextPayload);
// Writes HASH(1) over what follows the HASH payload into its body (only with keys).
StatusCode FillInformationalHash(DynamicByteArray& message, const mCrypto::HMACKeySetup& skeyidA,
                                 std::uint32_t hashSize);

// What the informational processing needs of its phase-1 session.
class C_InformationalSession {
 public:
  virtual ~C_InformationalSession() = default;
  virtual std::uint32_t InformationalUID() const = 0;
  virtual bool KeysDerived() const = 0;
  virtual bool ContivityInteropEnabled() = 0;
  virtual std::uint32_t HashSize() const = 0;
  virtual const mCrypto::HMACKeySetup* SKEYIDaKey() const = 0;
  // Decrypts the received message with the IV of its message ID; the plaintext (header and
  // payloads) stays valid until the next decryption.
  virtual StatusCode DecryptInformational(const C_ReceivedMessage& received, ConstByteArray& plaintext) = 0;
  // The manager's per-message hook.
  virtual StatusCode AcceptInformational(const C_ReceivedMessage& message) = 0;
  virtual void ResetContivityKeepAlives() = 0;
  virtual StatusCode RaiseXAUTHFailed() = 0;
  virtual StatusCode ExpirePhase1() = 0;
  // Finds the phase-2 session owning an SA of the type with this SPI and expires it; none found
  // is not an error (0).
  virtual StatusCode ExpirePhase2BySPI(std::uint8_t saType, const ByteArray& spi) = 0;
  // Records a pending notify (the Contivity HASH case of ReadHashPayload).
  virtual void SetPendingNotify(std::uint32_t type) = 0;
};

// The whole handling of a received informational message (the session's lock held).
StatusCode ProcessInformationalMessage(C_InformationalSession& session, const C_ReceivedMessage& received);
StatusCode ProcessDelete(C_InformationalSession& session, std::uint8_t protocol, const ByteArray& spi, bool encrypted);
StatusCode ProcessInvalidSPI(C_InformationalSession& session, const ByteArray& spi, const ByteArray& data,
                             bool encrypted);
