// The BER/DER reader of the IKE service: certificates, PKCS#7 bundles and keys are read through it.
// A reader is a view on encoded bytes with a read position and the sticky status of every ASN.1
// element: the first failure logs one line and kills the reader (-13); every later read returns
// 0 or an empty view. A nested element is read as a child reader over its content that shares the
// top-level reader as root, so the caller tests the top-level status once at the end.
#pragma once

#include <cstdint>

#include "mlib/asn1element.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/oidtable.h"
#include "mlib/stream.h"

// Identifier classes for ReadTagNumber; ASN1_CLASS_ANY accepts every class.
inline constexpr uint8_t ASN1_READ_UNIVERSAL = 0x00;
inline constexpr uint8_t ASN1_READ_APPLICATION = 0x40;
inline constexpr uint8_t ASN1_READ_CONTEXT = 0x80;
inline constexpr uint8_t ASN1_READ_PRIVATE = 0xC0;
inline constexpr uint8_t ASN1_CLASS_ANY = 255;

class ASN1Reader : public ASN1RawElement {
 public:
  // A top-level reader over the caller's bytes (nothing is copied).
  explicit ASN1Reader(const ByteArray& bytes) : ASN1RawElement(bytes) {}
  // A child over bytes read out of parent, sharing its root.
  ASN1Reader(const ByteArray& bytes, ASN1Element& parent) : ASN1RawElement(bytes, parent) {}

  bool IsDead() const { return m_status < 0; }

  uint8_t ReadByte();
  ConstByteArray ReadBytes(uint32_t n);
  // The tag number of the next identifier; cls is the class it must have (or ASN1_CLASS_ANY).
  // The constructed bit is not looked at.
  uint32_t ReadTagNumber(uint8_t cls);
  void ExpectTag(uint32_t tag, uint8_t cls);
  // -1 for the indefinite form when allowed.
  std::int32_t ReadLength(bool allowIndefinite);
  // n from 1 to 4 big-endian bytes.
  uint32_t ReadInteger(uint32_t n, bool isSigned);
  // A base-128 number of at most limit bytes; limit is decreased by the bytes used.
  uint32_t ReadBase128(uint32_t& limit);
  // Length and content of an element whose identifier has been read, as a child reader.
  ASN1Reader ReadElement();
  ASN1Reader ReadExpected(uint32_t tag, uint8_t cls);
  ASN1Reader ReadContextElement(uint32_t& tag);
  // Appends the arcs of an OBJECT IDENTIFIER.
  void ReadOID(OIDArcs& arcs);
  // The OID id of an OBJECT IDENTIFIER; 0 when it is not in the table, which fails unless
  // acceptOthers.
  uint32_t ReadKnownOID(bool acceptOthers);
  // A UTCTime or GeneralizedTime in seconds since 1970-01-01 00:00:00 UTC (negative before).
  std::int64_t ReadTime();
  // An optional BOOLEAN: the default when the next element is not one.
  bool ReadBoolean(bool defaultValue);
  std::int32_t ReadSmallInteger();
  ConstByteArray ReadIntegerBytes();
  ConstByteArray ReadOctetString();
  // The bytes after the padding-bit count, and the count.
  ConstByteArray ReadBitString(uint8_t& padBits);
  // The same, requiring no padding bits.
  ConstByteArray ReadBitStringBytes();
  // Any of the string types, as 8-bit text (characters above 0xFF keep their low byte).
  void ReadString(TString& text);
  // The tag number of the next element without reading it; 0 at the end or when malformed.
  uint32_t PeekTag() const;
  // The class bits of the next byte; 255 at the end.
  uint8_t PeekClass() const;

  // Decodes OID content bytes (after the identifier and length) into arcs, appended.
  void ReadOIDContent(uint32_t length, OIDArcs& arcs);

 private:
  std::int32_t ReadLength(bool allowIndefinite, bool& indefinite);
  ASN1Reader ReadElement(uint32_t depth);
  // Logs the line and kills the reader.
  void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const uint8_t* At() const { return m_bytes.Data() + m_position; }
};

// The OID id whose table row has exactly these arcs; false and id 0 when none does.
bool FindOIDId(const OIDArcs& arcs, uint32_t& id);
// Appends the arcs as dotted decimal text (a "." first when the text is not empty).
StatusCode OIDToText(TString& text, const OIDArcs& arcs);
// One UTF-8 character from the stream. -12 for a malformed sequence; a read failure's status.
StatusCode ReadUTF8Character(InputStream& in, uint32_t& codePoint);
