#include "q2ike/util/identity.h"

#include <cstring>
#include <new>

#include "mlib/distinguishedname.h"
#include "mlib/generalname.h"
#include "mlib/log.h"
#include "q2ike/util/fieldcodec.h"

namespace {

template <class T>
C_Identity* Create(StatusCode& result, InputStream& in, std::uint32_t length) {
  return new (std::nothrow) T(result, in, length);
}

using IdentityFactory = C_Identity* (*)(StatusCode&, InputStream&, std::uint32_t);

IdentityFactory FactoryOf(std::uint8_t type) {
  switch (type) {
    case IDENTITY_IPV4_ADDR: return Create<C_IdentityIPv4>;
    case IDENTITY_FQDN: return Create<C_IdentityFQDN>;
    case IDENTITY_USER_FQDN: return Create<C_IdentityUserFQDN>;
    case IDENTITY_IPV4_ADDR_SUBNET: return Create<C_IdentityIPv4Subnet>;
    case IDENTITY_IPV4_ADDR_RANGE: return Create<C_IdentityIPv4Range>;
    case IDENTITY_DER_ASN1_DN: return Create<C_IdentityDERASN1DN>;
    case IDENTITY_DER_ASN1_GN: return Create<C_IdentityDERASN1GN>;
    case IDENTITY_KEY_ID: return Create<C_IdentityKeyID>;
    default: return nullptr;
  }
}

// Addresses order as four-byte numbers in network order.
bool Above(const IPAddress& a, const IPAddress& b) { return std::memcmp(a.Data(), b.Data(), 4) > 0; }

}  // namespace

C_Identity::C_Identity(StatusCode& result, E_IdentityType identityType, InputStream& in)
    : m_identityType(identityType) {
  FieldReader(in, result).U8(m_protocol).U16(m_port);
}

void C_Identity::MarshalHeader(StatusCode& result, OutputStream& out) const {
  result = MSUCCESS;
  FieldWriter(out, result).U8(static_cast<std::uint32_t>(m_identityType)).U8(m_protocol).U16(m_port);
}

void C_Identity::Marshal(StatusCode& result, OutputStream& out) const { MarshalHeader(result, out); }

void C_Identity::MarshalIDPayload(StatusCode& result, OutputStream& out) const { Marshal(result, out); }

void C_Identity::Unmarshal(StatusCode& result, TRefPointer<C_Identity>& rpResult, InputStream& in,
                           std::uint32_t length) {
  rpResult.Reset();
  std::uint8_t type = 0;
  result = in.ReadByte(type);
  if (result < 0) return;
  IdentityFactory factory = FactoryOf(type);
  if (factory == nullptr) {
    LogCritical(GetGlobalLog(), 0, "Unsupported ID Type %d", type);
    result = MERR_MALFORMED;
    return;
  }
  StatusCode constructed = MSUCCESS;
  C_Identity* rpObj = factory(constructed, in, length);
  if (rpObj == nullptr) {
    LogAllocationFailure("rpObj", "q2ike/util/identity", __LINE__);
    result = MERR_NO_MEMORY;
    return;
  }
  rpResult = rpObj;
  if (constructed < 0) rpResult.Reset();
  result = constructed;
}

C_IdentityIPv4::C_IdentityIPv4(StatusCode&, const IPAddress& address, std::uint8_t protocol, std::uint16_t port)
    : C_Identity(IDENTITY_IPV4_ADDR, protocol, port), m_address(address) {}

C_IdentityIPv4::C_IdentityIPv4(StatusCode& result, InputStream& in, std::uint32_t)
    : C_Identity(result, IDENTITY_IPV4_ADDR, in) {
  FieldReader(in, result).Address(m_address);
}

void C_IdentityIPv4::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out);
  FieldWriter(out, result).Address(m_address);
}

C_IdentityString::C_IdentityString(StatusCode& result, E_IdentityType identityType, const TConstString& text,
                                   std::uint8_t protocol, std::uint16_t port)
    : C_Identity(identityType, protocol, port) {
  if (result >= 0) result = m_text.Assign(text);
}

// The end of the data ends the text like a 0 byte, so an empty text reads back empty.
C_IdentityString::C_IdentityString(StatusCode& result, E_IdentityType identityType, InputStream& in)
    : C_Identity(result, identityType, in) {
  char piece[256];
  std::uint32_t length = 0;
  while (result >= 0) {
    std::uint8_t character = 0;
    StatusCode status = in.ReadByte(character);
    const bool end = status == MERR_END_OF_DATA || (status >= 0 && character == 0);
    if (status < 0 && !end) {
      result = status;
      break;
    }
    if (end || length == sizeof piece) {
      result = AppendGrowing(m_text, piece, length);
      length = 0;
      if (end) break;
    }
    piece[length++] = static_cast<char>(character);
  }
}

void C_IdentityString::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out);
  if (result >= 0 && m_text.Length() > 0) result = out.Write(ConstByteArray(m_text.GetBuffer(), m_text.Length()));
}

C_IdentityFQDN::C_IdentityFQDN(StatusCode& result, const TConstString& fqdn, std::uint8_t protocol,
                               std::uint16_t port)
    : C_IdentityString(result, IDENTITY_FQDN, fqdn, protocol, port) {}

C_IdentityFQDN::C_IdentityFQDN(StatusCode& result, InputStream& in, std::uint32_t)
    : C_IdentityString(result, IDENTITY_FQDN, in) {}

C_IdentityUserFQDN::C_IdentityUserFQDN(StatusCode& result, const TConstString& userFQDN, std::uint8_t protocol,
                                       std::uint16_t port)
    : C_IdentityString(result, IDENTITY_USER_FQDN, userFQDN, protocol, port) {}

C_IdentityUserFQDN::C_IdentityUserFQDN(StatusCode& result, InputStream& in, std::uint32_t)
    : C_IdentityString(result, IDENTITY_USER_FQDN, in) {}

C_IdentityIPv4Subnet::C_IdentityIPv4Subnet(StatusCode&, const IPAddress& address, const IPAddress& mask,
                                           std::uint8_t protocol, std::uint16_t port)
    : C_Identity(IDENTITY_IPV4_ADDR_SUBNET, protocol, port), m_address(address), m_mask(mask) {}

C_IdentityIPv4Subnet::C_IdentityIPv4Subnet(StatusCode& result, InputStream& in, std::uint32_t)
    : C_Identity(result, IDENTITY_IPV4_ADDR_SUBNET, in) {
  FieldReader(in, result).Address(m_address).Address(m_mask);
}

void C_IdentityIPv4Subnet::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out);
  FieldWriter(out, result).Address(m_address).Address(m_mask);
}

C_IdentityIPv4Range::C_IdentityIPv4Range(StatusCode& result, const IPAddress& low, const IPAddress& high,
                                         std::uint8_t protocol, std::uint16_t port)
    : C_Identity(IDENTITY_IPV4_ADDR_RANGE, protocol, port), m_low(low), m_high(high) {
  if (result >= 0 && Above(low, high)) result = MERR_INVALID_ARGUMENT;
}

C_IdentityIPv4Range::C_IdentityIPv4Range(StatusCode& result, InputStream& in, std::uint32_t)
    : C_Identity(result, IDENTITY_IPV4_ADDR_RANGE, in) {
  IPAddress first;
  IPAddress second;
  FieldReader(in, result).Address(first).Address(second);
  if (result < 0) return;
  const bool swap = Above(first, second);
  m_low = swap ? second : first;
  m_high = swap ? first : second;
}

void C_IdentityIPv4Range::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out);
  FieldWriter(out, result).Address(m_low).Address(m_high);
}

C_IdentityBytes::C_IdentityBytes(StatusCode& result, E_IdentityType identityType, InputStream& in,
                                 std::uint32_t length)
    : C_Identity(result, identityType, in) {
  if (length == 0)
    FieldReader(in, result).Bytes(m_value);
  else
    FieldReader(in, result).Bytes(m_value, length);
}

void C_IdentityBytes::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out);
  FieldWriter(out, result).Bytes(m_value);
}

void C_IdentityBytes::MarshalIDPayload(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out);
  if (result >= 0 && m_value.Size() > 0) result = out.Write(m_value);
}

C_IdentityDERASN1DN::C_IdentityDERASN1DN(StatusCode& result, const TConstString& distinguishedName,
                                         std::uint8_t protocol, std::uint16_t port)
    : C_IdentityBytes(IDENTITY_DER_ASN1_DN, protocol, port) {
  if (result >= 0) result = EncodeDistinguishedName(m_value, distinguishedName);
}

C_IdentityDERASN1DN::C_IdentityDERASN1DN(StatusCode& result, InputStream& in, std::uint32_t length)
    : C_IdentityBytes(result, IDENTITY_DER_ASN1_DN, in, length) {}

C_IdentityDERASN1GN::C_IdentityDERASN1GN(StatusCode& result, const TConstString& generalName,
                                         std::uint8_t protocol, std::uint16_t port)
    : C_IdentityBytes(IDENTITY_DER_ASN1_GN, protocol, port) {
  if (result >= 0) result = EncodeGeneralNames(m_value, generalName);
}

C_IdentityDERASN1GN::C_IdentityDERASN1GN(StatusCode& result, InputStream& in, std::uint32_t length)
    : C_IdentityBytes(result, IDENTITY_DER_ASN1_GN, in, length) {}

C_IdentityKeyID::C_IdentityKeyID(StatusCode& result, const TConstString& keyID, std::uint8_t protocol,
                                 std::uint16_t port)
    : C_IdentityBytes(IDENTITY_KEY_ID, protocol, port) {
  if (result >= 0) result = m_value.Assign(ConstByteArray(keyID.GetBuffer(), keyID.Length()), true);
}

C_IdentityKeyID::C_IdentityKeyID(StatusCode& result, InputStream& in, std::uint32_t length)
    : C_IdentityBytes(result, IDENTITY_KEY_ID, in, length) {}
