#include "q2ike/util/modeconfigattribute.h"

#include <cstring>
#include <new>

#include "mlib/log.h"
#include "q2ike/util/fieldcodec.h"

namespace {

constexpr std::uint32_t kMaxValueLength = 0xFFFF;

void PutU16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t GetU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Hands a new attribute to the caller: -2 with the allocation report when it could not be made,
// an empty pointer when its construction failed.
void HandOver(StatusCode& result, TRefPointer<C_ModeConfigAttribute>& rpAttribute, C_ModeConfigAttribute* rpObj,
              StatusCode constructed, int line) {
  if (rpObj == nullptr) {
    LogAllocationFailure("rpObj", "q2ike/util/modeconfigattribute", line);
    rpAttribute.Reset();
    result = MERR_NO_MEMORY;
    return;
  }
  rpAttribute = rpObj;
  if (constructed < 0) rpAttribute.Reset();
  result = constructed;
}

}  // namespace

C_ModeConfigAttribute::C_ModeConfigAttribute(StatusCode& result, std::uint32_t attributeKind, InputStream& in)
    : m_attributeKind(attributeKind) {
  FieldReader(in, result).U16(m_attributeType);
}

C_ModeConfigAttribute& C_ModeConfigAttribute::operator=(const C_ModeConfigAttribute& other) {
  m_attributeKind = other.m_attributeKind;
  m_attributeType = other.m_attributeType;
  return *this;
}

void C_ModeConfigAttribute::Marshal(StatusCode& result, OutputStream& out) const {
  result = MSUCCESS;
  FieldWriter(out, result).U8(m_attributeKind).U16(m_attributeType);
}

StatusCode C_ModeConfigAttribute::Grow(DynamicByteArray& payload, std::uint32_t& offset) const {
  offset = payload.Size();
  return payload.SetSize(offset + GetPayloadLength(), true);
}

void C_ModeConfigAttribute::Unmarshal(StatusCode& result, TRefPointer<C_ModeConfigAttribute>& rpAttribute,
                                      InputStream& in) {
  std::uint8_t kind = 0;
  result = in.ReadByte(kind);
  if (result < 0) return;
  StatusCode constructed = MSUCCESS;
  C_ModeConfigAttribute* rpObj = nullptr;
  switch (kind) {
    case MODE_CONFIG_ATTRIBUTE_BASIC: rpObj = new (std::nothrow) C_ModeConfigBasicAttribute(constructed, in); break;
    case MODE_CONFIG_ATTRIBUTE_VARIABLE:
      rpObj = new (std::nothrow) C_ModeConfigVariableAttribute(constructed, in);
      break;
    default:
      LogCritical(GetGlobalLog(), 0, "Unsupported ModeConfigAttribute Type %d", kind);
      result = MERR_MALFORMED;
      return;
  }
  HandOver(result, rpAttribute, rpObj, constructed, __LINE__);
}

void C_ModeConfigAttribute::CreateFromPayload(StatusCode& result, TRefPointer<C_ModeConfigAttribute>& rpAttribute,
                                              const ByteArray& view) {
  if (view.Size() < 4) {
    LogError(GetGlobalLog(), 0, "Invalid Attribute Payload Length was %d min=%d", static_cast<int>(view.Size()), 4);
    result = MERR_MALFORMED;
    return;
  }
  const std::uint8_t* bytes = view.Data();
  const std::uint16_t word = GetU16(bytes);
  const std::uint16_t second = GetU16(bytes + 2);
  if ((word & 0x8000) != 0) {
    HandOver(result, rpAttribute,
             new (std::nothrow) C_ModeConfigBasicAttribute(static_cast<std::uint16_t>(word & 0x7FFF), second),
             MSUCCESS, __LINE__);
    return;
  }
  // The value must lie within the bytes at hand.
  if (4u + second > view.Size()) {
    LogError(GetGlobalLog(), 0, "Invalid Attribute Payload Length was %d min=%d", static_cast<int>(view.Size()),
             4 + second);
    result = MERR_MALFORMED;
    return;
  }
  auto* rpObj = new (std::nothrow) C_ModeConfigVariableAttribute(word);
  StatusCode constructed = MSUCCESS;
  if (rpObj != nullptr) constructed = rpObj->SetValue(ConstByteArray(bytes + 4, second));
  HandOver(result, rpAttribute, rpObj, constructed, __LINE__);
}

C_ModeConfigBasicAttribute::C_ModeConfigBasicAttribute(StatusCode& result, InputStream& in)
    : C_ModeConfigAttribute(result, MODE_CONFIG_ATTRIBUTE_BASIC, in) {
  FieldReader(in, result).U16(m_value);
}

void C_ModeConfigBasicAttribute::AppendToPayload(StatusCode& result, DynamicByteArray& payload) const {
  std::uint32_t offset = 0;
  result = Grow(payload, offset);
  if (result < 0) return;
  PutU16(payload.Data() + offset, AttributeType() | 0x8000u);
  PutU16(payload.Data() + offset + 2, m_value);
}

void C_ModeConfigBasicAttribute::Marshal(StatusCode& result, OutputStream& out) const {
  C_ModeConfigAttribute::Marshal(result, out);
  FieldWriter(out, result).U16(m_value);
}

C_ModeConfigBasicAttribute& C_ModeConfigBasicAttribute::operator=(const C_ModeConfigBasicAttribute& other) {
  m_value = other.m_value;
  C_ModeConfigAttribute::operator=(other);
  return *this;
}

C_ModeConfigVariableAttribute::C_ModeConfigVariableAttribute(StatusCode& result, std::uint16_t attributeType,
                                                             const ByteArray& value)
    : C_ModeConfigAttribute(MODE_CONFIG_ATTRIBUTE_VARIABLE, attributeType) {
  if (result >= 0) result = SetValue(value);
}

C_ModeConfigVariableAttribute::C_ModeConfigVariableAttribute(StatusCode& result, InputStream& in)
    : C_ModeConfigAttribute(result, MODE_CONFIG_ATTRIBUTE_VARIABLE, in) {
  FieldReader(in, result).U16(m_length).Bytes(m_value, m_length);
}

void C_ModeConfigVariableAttribute::AppendToPayload(StatusCode& result, DynamicByteArray& payload) const {
  std::uint32_t offset = 0;
  result = Grow(payload, offset);
  if (result < 0) return;
  PutU16(payload.Data() + offset, AttributeType());
  PutU16(payload.Data() + offset + 2, m_length);
  if (m_length > 0) std::memcpy(payload.Data() + offset + 4, m_value.Data(), m_length);
}

void C_ModeConfigVariableAttribute::Marshal(StatusCode& result, OutputStream& out) const {
  C_ModeConfigAttribute::Marshal(result, out);
  FieldWriter(out, result).U16(m_length);
  if (result >= 0 && m_length > 0) result = out.Write(m_value);
}

C_ModeConfigVariableAttribute& C_ModeConfigVariableAttribute::operator=(const C_ModeConfigVariableAttribute& other) {
  if (&other != this) {
    (void)SetValue(other.m_value);
    C_ModeConfigAttribute::operator=(other);
  }
  return *this;
}

StatusCode C_ModeConfigVariableAttribute::SetValue(const ByteArray& value) {
  if (value.Size() > kMaxValueLength) return MERR_TOO_LARGE;
  StatusCode status = m_value.Assign(value, true);
  if (status < 0) return status;
  m_length = static_cast<std::uint16_t>(value.Size());
  return MSUCCESS;
}

StatusCode C_ModeConfigVariableAttribute::GetValueAsString(TString& text) const {
  text.Clear();
  return text.AppendBytes(ConstByteArray(m_value.Data(), m_length));
}

StatusCode C_ModeConfigVariableAttribute::SetValueFromString(const TConstString& text) {
  const auto length = static_cast<std::uint16_t>(text.Length());
  StatusCode status = m_value.SetSizeExact(length, false);
  if (status < 0) return status;
  m_length = length;
  if (length > 0) std::memcpy(m_value.Data(), text.GetBuffer(), length);
  return MSUCCESS;
}

StatusCode C_ModeConfigVariableAttribute::GetValueAsIPAddress(IPAddress& address) const {
  if (m_length != 4) {
    LogError(GetGlobalLog(), 0, "Wrong attribute value size for IPAddress value. Attribute value size = %d",
             static_cast<int>(m_length));
    return MERR_INVALID_ARGUMENT;
  }
  address = IPAddress(m_value.Data());
  return MSUCCESS;
}

StatusCode C_ModeConfigVariableAttribute::GetValueAsByteArray(DynamicByteArray& bytes) const {
  return bytes.Assign(m_value, true);
}

StatusCode AttributeAsUint32(const C_ModeConfigVariableAttribute& attribute, std::uint32_t& value) {
  value = 0;
  const std::uint32_t count = attribute.Length();
  if (count > 4) {
    LogError(GetGlobalLog(), 0, "AttributeAsUint32 cannot convert array of %d bytes to uint32",
             static_cast<int>(count));
    return MERR_MALFORMED;
  }
  for (std::uint32_t i = 0; i < count; ++i) value = value << 8 | attribute.Value().Data()[i];
  return MSUCCESS;
}
