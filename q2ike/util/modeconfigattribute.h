// Mode-config attributes: the data attributes of the ISAKMP attribute payload that XAUTH and mode
// config exchange. A basic attribute is a type and a 16-bit value; a variable attribute a type and
// a byte string (which may be a password, so it is wiped when released).
//
// Payload encoding (the gateway's):  type | 0x8000, value        basic, 4 bytes
//                                    type, length, value bytes   variable, 4 + length bytes
// Marshalled form (inside IKE events): kind (1 basic, 2 variable), type, then the value or the
// length and the value bytes; big-endian throughout.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"

inline constexpr std::uint32_t MODE_CONFIG_ATTRIBUTE_BASIC = 1;
inline constexpr std::uint32_t MODE_CONFIG_ATTRIBUTE_VARIABLE = 2;

class C_ModeConfigAttribute : public RefCountedObject {
 public:
  C_ModeConfigAttribute(const C_ModeConfigAttribute&) = delete;
  ~C_ModeConfigAttribute() override = default;

  // Appends the payload encoding at the end of the array; on failure nothing is appended.
  virtual void AppendToPayload(StatusCode& result, DynamicByteArray& payload) const = 0;
  virtual void Marshal(StatusCode& result, OutputStream& out) const;
  virtual std::uint32_t GetPayloadLength() const = 0;
  // Copies the kind and the type.
  C_ModeConfigAttribute& operator=(const C_ModeConfigAttribute& other);

  // Reads one attribute, kind byte first. A kind other than 1 or 2 gives -13 and leaves the
  // pointer as it was; a failure after the attribute was made leaves it empty.
  static void Unmarshal(StatusCode& result, TRefPointer<C_ModeConfigAttribute>& rpAttribute, InputStream& in);
  // Reads the attribute at the start of a payload view. A view shorter than 4 bytes, or than the
  // variable attribute's length says, gives -13 and leaves the pointer as it was.
  static void CreateFromPayload(StatusCode& result, TRefPointer<C_ModeConfigAttribute>& rpAttribute,
                                const ByteArray& view);

  std::uint32_t AttributeKind() const { return m_attributeKind; }
  std::uint16_t AttributeType() const { return static_cast<std::uint16_t>(m_attributeType); }

 protected:
  C_ModeConfigAttribute(std::uint32_t attributeKind, std::uint16_t attributeType)
      : m_attributeKind(attributeKind), m_attributeType(attributeType) {}
  // Reads the type; the kind byte was read by Unmarshal.
  C_ModeConfigAttribute(StatusCode& result, std::uint32_t attributeKind, InputStream& in);
  // Grows the payload by the attribute's length and gives the offset of the new bytes.
  StatusCode Grow(DynamicByteArray& payload, std::uint32_t& offset) const;

 private:
  std::uint32_t m_attributeKind;
  std::uint32_t m_attributeType = 0;
};

class C_ModeConfigBasicAttribute : public C_ModeConfigAttribute {
 public:
  C_ModeConfigBasicAttribute(std::uint16_t attributeType, std::uint16_t value)
      : C_ModeConfigAttribute(MODE_CONFIG_ATTRIBUTE_BASIC, attributeType), m_value(value) {}
  C_ModeConfigBasicAttribute(StatusCode& result, InputStream& in);

  void AppendToPayload(StatusCode& result, DynamicByteArray& payload) const override;
  void Marshal(StatusCode& result, OutputStream& out) const override;
  std::uint32_t GetPayloadLength() const override { return 4; }
  using C_ModeConfigAttribute::operator=;
  C_ModeConfigBasicAttribute& operator=(const C_ModeConfigBasicAttribute& other);

  std::uint16_t Value() const { return m_value; }

 private:
  std::uint16_t m_value = 0;
};

class C_ModeConfigVariableAttribute : public C_ModeConfigAttribute {
 public:
  // Copies the bytes; a failed copy, or more than 65535 bytes (-4), leaves a negative result.
  C_ModeConfigVariableAttribute(StatusCode& result, std::uint16_t attributeType, const ByteArray& value);
  C_ModeConfigVariableAttribute(StatusCode& result, InputStream& in);

  void AppendToPayload(StatusCode& result, DynamicByteArray& payload) const override;
  void Marshal(StatusCode& result, OutputStream& out) const override;
  std::uint32_t GetPayloadLength() const override { return 4u + m_length; }
  using C_ModeConfigAttribute::operator=;
  // Copies the value (the status of the copy is lost: use SetValue where it matters).
  C_ModeConfigVariableAttribute& operator=(const C_ModeConfigVariableAttribute& other);

  // Replaces the value by a copy of the bytes; more than 65535 bytes do not fit the length field
  // and are refused (-4), leaving the value as it was.
  StatusCode SetValue(const ByteArray& value);
  // The value's characters; the string is emptied first.
  StatusCode GetValueAsString(TString& text) const;
  StatusCode SetValueFromString(const TConstString& text);
  // Exactly 4 value bytes, in order; otherwise -12 and the address is left unchanged.
  StatusCode GetValueAsIPAddress(IPAddress& address) const;
  StatusCode GetValueAsByteArray(DynamicByteArray& bytes) const;

  std::uint16_t Length() const { return m_length; }
  const DynamicByteArray& Value() const { return m_value; }

 private:
  friend class C_ModeConfigAttribute;
  // An empty attribute of the type, for the payload reader to fill.
  explicit C_ModeConfigVariableAttribute(std::uint16_t attributeType)
      : C_ModeConfigAttribute(MODE_CONFIG_ATTRIBUTE_VARIABLE, attributeType) {}

  std::uint16_t m_length = 0;
  DynamicByteArray m_value{true};
};

// The value bytes of a variable attribute as a big-endian number (00 3C is 60): at most 4 bytes,
// more give -13 and a result of 0; an empty value is 0.
StatusCode AttributeAsUint32(const C_ModeConfigVariableAttribute& attribute, std::uint32_t& value);
