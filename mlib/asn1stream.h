// The DER writer: definite-length encoding into a growable byte array. Every write does nothing
// once the stream has failed, so a caller issues a series of writes and tests the status once.
#pragma once

#include <cstdint>

#include "mlib/asn1element.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/oidtable.h"

// Identifier class bytes.
inline constexpr uint8_t ASN1_CLASS_UNIVERSAL = 0x00;
inline constexpr uint8_t ASN1_CLASS_CONTEXT = 0x80;

// Universal tag numbers the writer uses.
inline constexpr uint32_t ASN1_TAG_OID = 6;
inline constexpr uint32_t ASN1_TAG_UTF8_STRING = 12;
inline constexpr uint32_t ASN1_TAG_SEQUENCE = 16;
inline constexpr uint32_t ASN1_TAG_SET = 17;
inline constexpr uint32_t ASN1_TAG_PRINTABLE_STRING = 19;

class ASN1Stream : public ASN1Element {
 public:
  // Writes into an array of its own, empty at first.
  ASN1Stream();
  // Writes into the caller's array from offset 0 on, so the result replaces its content. The
  // array holds exactly the result once the stream is destroyed (slack from growth until then).
  static ASN1Stream InitOnBuffer(DynamicByteArray& target) { return ASN1Stream(target); }
  // Cuts the target to the bytes written.
  ~ASN1Stream() override;

  // The bytes written so far.
  uint32_t GetLength() const override { return m_position; }
  ConstByteArray GetBytes() const override;

  void WriteByte(uint8_t b);
  void WriteBytes(const ByteArray& bytes);
  // cls is the class byte (ASN1_CLASS_UNIVERSAL, ASN1_CLASS_CONTEXT).
  void WriteIdentifier(uint32_t tag, bool constructed, uint8_t cls);
  void WriteLength(uint32_t n);
  // Primitive universal element holding the string's bytes.
  void WriteTaggedBytes(const TConstString& text, uint32_t tag);
  // Constructed element around the child's bytes; a failed child fails this stream.
  void WriteElement(const ASN1Element& child, uint32_t tag, uint8_t cls);
  // Primitive element holding the arcs; -13 for a list X.690 cannot encode.
  void WriteOID(const OIDArcs& arcs, uint32_t tag, uint8_t cls);
  // A plain OBJECT IDENTIFIER from the OID table.
  void WriteKnownOID(uint32_t id);
  // PrintableString when every byte allows it, else UTF8String (bytes of 0x80 and above are taken
  // as ISO 8859-1 and converted).
  void WriteString(const TConstString& text);

  // Replaces the content of arcs with the arcs of the OID id: -5 when no row has it, -2 when
  // memory runs out (the list is then empty).
  static StatusCode GetOID(uint32_t id, OIDArcs& arcs);

 private:
  explicit ASN1Stream(DynamicByteArray& target);
  // Grows the target for n more bytes; false (with the status set) when that fails.
  bool Reserve(uint32_t n);
  void WriteBase128(uint32_t value);

  DynamicByteArray* m_target;
  DynamicByteArray m_ownBytes;
};
