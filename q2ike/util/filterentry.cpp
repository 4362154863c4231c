#include "q2ike/util/filterentry.h"

#include <cstring>

#include "mlib/distinguishedname.h"
#include "mlib/generalname.h"
#include "mlib/log.h"
#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {

const NamedObjectSubKind kFilterEntrySubKinds[] = {
    {FILTER_ENTRY_IPV4_ADDRESS, CreateFromStream<C_FilterEntryIPv4Address>},
    {FILTER_ENTRY_IPV4_RANGE, CreateFromStream<C_FilterEntryIPv4Range>},
    {FILTER_ENTRY_IPV4_SUBNET, CreateFromStream<C_FilterEntryIPv4Subnet>},
    {FILTER_ENTRY_PROTOCOL, CreateFromStream<C_FilterEntryProtocol>},
    {FILTER_ENTRY_UDP, CreateFromStream<C_FilterEntryUDP>},
    {FILTER_ENTRY_TCP, CreateFromStream<C_FilterEntryTCP>},
    {FILTER_ENTRY_PEER_ID_PAYLOAD, CreateFromStream<C_FilterEntryPeerIDPayload>},
    {FILTER_ENTRY_CREDENTIAL, CreateFromStream<C_FilterEntryCredential>},
    {FILTER_ENTRY_IPV4_RANGE_V2, CreateFromStream<C_FilterEntryIPv4RangeV2>},
    {FILTER_ENTRY_IPV4_SUBNET_V2, CreateFromStream<C_FilterEntryIPv4SubnetV2>},
};

// Addresses order as four-byte numbers in network order.
bool Above(const IPAddress& a, const IPAddress& b) { return std::memcmp(a.Data(), b.Data(), 4) > 0; }

IPAddress Masked(const IPAddress& address, const IPAddress& mask) {
  IPAddress masked;
  for (int i = 0; i < 4; ++i) masked.Data()[i] = static_cast<std::uint8_t>(address.Data()[i] & mask.Data()[i]);
  return masked;
}

bool HoldsText(std::uint32_t identityType) {
  return identityType == IDENTITY_FQDN || identityType == IDENTITY_USER_FQDN || identityType == IDENTITY_MATCH_ANY;
}

bool HoldsDER(std::uint32_t identityType) {
  return identityType == IDENTITY_DER_ASN1_DN || identityType == IDENTITY_DER_ASN1_GN;
}

}  // namespace

const NamedObjectKind kFilterEntryKind = {NAMED_OBJECT_FILTER_ENTRY,
                                          "Unmarshal Filter Entry Types dont match %d!=%d",
                                          "Unsupported Filter Entry Type %d",
                                          "q2ike/util/filterentry",
                                          kFilterEntrySubKinds,
                                          sizeof kFilterEntrySubKinds / sizeof kFilterEntrySubKinds[0]};

C_FilterEntry::C_FilterEntry(StatusCode& result, const TConstString& objectName, std::uint32_t filterEntryType,
                             bool isNegated, std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_FILTER_ENTRY, objectName, vendorPrivateData),
      m_filterEntryType(filterEntryType),
      m_isNegated(isNegated) {}

C_FilterEntry::C_FilterEntry(StatusCode& result, InputStream& in, std::uint32_t filterEntryType)
    : C_NamedObject(result, NAMED_OBJECT_FILTER_ENTRY, in), m_filterEntryType(filterEntryType) {
  FieldReader(in, result).Bool(m_isNegated);
}

void C_FilterEntry::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, m_filterEntryType);
  FieldWriter(out, result).Bool(m_isNegated);
}

void C_FilterEntry::Unmarshal(StatusCode& result, TRefPointer<C_FilterEntry>& object, InputStream& in,
                              bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kFilterEntryKind);
}

C_FilterEntryDirectional::C_FilterEntryDirectional(StatusCode& result, const TConstString& objectName,
                                                   std::uint32_t filterEntryType, bool isNegated,
                                                   bool applyToDestination, std::uint32_t vendorPrivateData)
    : C_FilterEntry(result, objectName, filterEntryType, isNegated, vendorPrivateData),
      m_applyToDestination(applyToDestination) {}

C_FilterEntryDirectional::C_FilterEntryDirectional(StatusCode& result, InputStream& in,
                                                   std::uint32_t filterEntryType)
    : C_FilterEntry(result, in, filterEntryType) {
  FieldReader(in, result).Bool(m_applyToDestination);
}

void C_FilterEntryDirectional::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntry::Marshal(result, out);
  FieldWriter(out, result).Bool(m_applyToDestination);
}

C_FilterEntryIPv4Address::C_FilterEntryIPv4Address(StatusCode& result, const TConstString& objectName,
                                                   bool isNegated, bool applyToDestination, const IPAddress& address,
                                                   std::uint32_t vendorPrivateData)
    : C_FilterEntryDirectional(result, objectName, FILTER_ENTRY_IPV4_ADDRESS, isNegated, applyToDestination,
                               vendorPrivateData),
      m_address(address) {}

C_FilterEntryIPv4Address::C_FilterEntryIPv4Address(StatusCode& result, InputStream& in)
    : C_FilterEntryDirectional(result, in, FILTER_ENTRY_IPV4_ADDRESS) {
  FieldReader(in, result).Address(m_address);
}

void C_FilterEntryIPv4Address::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntryDirectional::Marshal(result, out);
  FieldWriter(out, result).Address(m_address);
}

C_FilterEntryIPv4Range::C_FilterEntryIPv4Range(StatusCode& result, const TConstString& objectName, bool isNegated,
                                               bool applyToDestination, const IPAddress& startAddress,
                                               const IPAddress& endAddress, std::uint32_t vendorPrivateData)
    : C_FilterEntryIPv4Range(result, objectName, FILTER_ENTRY_IPV4_RANGE, isNegated, applyToDestination,
                             startAddress, endAddress, vendorPrivateData) {}

C_FilterEntryIPv4Range::C_FilterEntryIPv4Range(StatusCode& result, const TConstString& objectName,
                                               std::uint32_t filterEntryType, bool isNegated,
                                               bool applyToDestination, const IPAddress& startAddress,
                                               const IPAddress& endAddress, std::uint32_t vendorPrivateData)
    : C_FilterEntryDirectional(result, objectName, filterEntryType, isNegated, applyToDestination,
                               vendorPrivateData) {
  const bool swap = Above(startAddress, endAddress);
  m_startAddress = swap ? endAddress : startAddress;
  m_endAddress = swap ? startAddress : endAddress;
}

C_FilterEntryIPv4Range::C_FilterEntryIPv4Range(StatusCode& result, InputStream& in)
    : C_FilterEntryIPv4Range(result, in, FILTER_ENTRY_IPV4_RANGE) {}

C_FilterEntryIPv4Range::C_FilterEntryIPv4Range(StatusCode& result, InputStream& in, std::uint32_t filterEntryType)
    : C_FilterEntryDirectional(result, in, filterEntryType) {
  FieldReader(in, result).Address(m_startAddress).Address(m_endAddress);
}

void C_FilterEntryIPv4Range::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntryDirectional::Marshal(result, out);
  FieldWriter(out, result).Address(m_startAddress).Address(m_endAddress);
}

C_FilterEntryIPv4RangeV2::C_FilterEntryIPv4RangeV2(StatusCode& result, const TConstString& objectName,
                                                   bool isNegated, bool applyToDestination,
                                                   const IPAddress& startAddress, const IPAddress& endAddress,
                                                   bool requireSingleDstIp, std::uint32_t singleDstIpAction,
                                                   std::uint32_t vendorPrivateData)
    : C_FilterEntryIPv4Range(result, objectName, FILTER_ENTRY_IPV4_RANGE_V2, isNegated, applyToDestination,
                             startAddress, endAddress, vendorPrivateData),
      m_requireSingleDstIp(requireSingleDstIp),
      m_singleDstIpAction(singleDstIpAction) {}

C_FilterEntryIPv4RangeV2::C_FilterEntryIPv4RangeV2(StatusCode& result, InputStream& in)
    : C_FilterEntryIPv4Range(result, in, FILTER_ENTRY_IPV4_RANGE_V2) {
  FieldReader(in, result).Bool(m_requireSingleDstIp).U32(m_singleDstIpAction);
}

void C_FilterEntryIPv4RangeV2::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntryIPv4Range::Marshal(result, out);
  FieldWriter(out, result).Bool(m_requireSingleDstIp).U32(m_singleDstIpAction);
}

C_FilterEntryIPv4Subnet::C_FilterEntryIPv4Subnet(StatusCode& result, const TConstString& objectName, bool isNegated,
                                                 bool applyToDestination, const IPAddress& address,
                                                 const IPAddress& mask, std::uint32_t vendorPrivateData)
    : C_FilterEntryIPv4Subnet(result, objectName, FILTER_ENTRY_IPV4_SUBNET, isNegated, applyToDestination, address,
                              mask, vendorPrivateData) {}

C_FilterEntryIPv4Subnet::C_FilterEntryIPv4Subnet(StatusCode& result, const TConstString& objectName,
                                                 std::uint32_t filterEntryType, bool isNegated,
                                                 bool applyToDestination, const IPAddress& address,
                                                 const IPAddress& mask, std::uint32_t vendorPrivateData)
    : C_FilterEntryDirectional(result, objectName, filterEntryType, isNegated, applyToDestination,
                               vendorPrivateData),
      m_address(Masked(address, mask)),
      m_mask(mask) {}

C_FilterEntryIPv4Subnet::C_FilterEntryIPv4Subnet(StatusCode& result, InputStream& in)
    : C_FilterEntryIPv4Subnet(result, in, FILTER_ENTRY_IPV4_SUBNET) {}

C_FilterEntryIPv4Subnet::C_FilterEntryIPv4Subnet(StatusCode& result, InputStream& in, std::uint32_t filterEntryType)
    : C_FilterEntryDirectional(result, in, filterEntryType) {
  FieldReader(in, result).Address(m_address).Address(m_mask);
}

void C_FilterEntryIPv4Subnet::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntryDirectional::Marshal(result, out);
  FieldWriter(out, result).Address(m_address).Address(m_mask);
}

C_FilterEntryIPv4SubnetV2::C_FilterEntryIPv4SubnetV2(StatusCode& result, const TConstString& objectName,
                                                     bool isNegated, bool applyToDestination,
                                                     const IPAddress& address, const IPAddress& mask,
                                                     bool contivityMatchAll, std::uint32_t vendorPrivateData)
    : C_FilterEntryIPv4Subnet(result, objectName, FILTER_ENTRY_IPV4_SUBNET_V2, isNegated, applyToDestination,
                              address, mask, vendorPrivateData),
      m_contivityMatchAll(contivityMatchAll) {}

C_FilterEntryIPv4SubnetV2::C_FilterEntryIPv4SubnetV2(StatusCode& result, InputStream& in)
    : C_FilterEntryIPv4Subnet(result, in, FILTER_ENTRY_IPV4_SUBNET_V2) {
  FieldReader(in, result).Bool(m_contivityMatchAll);
}

void C_FilterEntryIPv4SubnetV2::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntryIPv4Subnet::Marshal(result, out);
  FieldWriter(out, result).Bool(m_contivityMatchAll);
}

C_FilterEntryProtocol::C_FilterEntryProtocol(StatusCode& result, const TConstString& objectName, bool isNegated,
                                             std::uint8_t protocol, std::uint32_t vendorPrivateData)
    : C_FilterEntryProtocol(result, objectName, FILTER_ENTRY_PROTOCOL, isNegated, protocol, vendorPrivateData) {}

C_FilterEntryProtocol::C_FilterEntryProtocol(StatusCode& result, const TConstString& objectName,
                                             std::uint32_t filterEntryType, bool isNegated, std::uint8_t protocol,
                                             std::uint32_t vendorPrivateData)
    : C_FilterEntry(result, objectName, filterEntryType, isNegated, vendorPrivateData), m_protocol(protocol) {}

C_FilterEntryProtocol::C_FilterEntryProtocol(StatusCode& result, InputStream& in)
    : C_FilterEntryProtocol(result, in, FILTER_ENTRY_PROTOCOL) {}

C_FilterEntryProtocol::C_FilterEntryProtocol(StatusCode& result, InputStream& in, std::uint32_t filterEntryType)
    : C_FilterEntry(result, in, filterEntryType) {
  FieldReader(in, result).U8(m_protocol);
}

void C_FilterEntryProtocol::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntry::Marshal(result, out);
  FieldWriter(out, result).U8(m_protocol);
}

C_FilterEntryPortRange::C_FilterEntryPortRange(StatusCode& result, const TConstString& objectName,
                                               std::uint32_t filterEntryType, bool isNegated, std::uint8_t protocol,
                                               bool applyToDestination, std::uint16_t startPort,
                                               std::uint16_t endPort, std::uint32_t vendorPrivateData)
    : C_FilterEntryProtocol(result, objectName, filterEntryType, isNegated, protocol, vendorPrivateData),
      m_applyToDestination(applyToDestination),
      m_startPort(startPort < endPort ? startPort : endPort),
      m_endPort(startPort < endPort ? endPort : startPort) {}

C_FilterEntryPortRange::C_FilterEntryPortRange(StatusCode& result, InputStream& in, std::uint32_t filterEntryType)
    : C_FilterEntryProtocol(result, in, filterEntryType) {
  FieldReader(in, result).Bool(m_applyToDestination).U16(m_startPort).U16(m_endPort);
}

void C_FilterEntryPortRange::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntryProtocol::Marshal(result, out);
  FieldWriter(out, result).Bool(m_applyToDestination).U16(m_startPort).U16(m_endPort);
}

C_FilterEntryUDP::C_FilterEntryUDP(StatusCode& result, const TConstString& objectName, bool isNegated,
                                   bool applyToDestination, std::uint16_t startPort, std::uint16_t endPort,
                                   std::uint32_t vendorPrivateData)
    : C_FilterEntryPortRange(result, objectName, FILTER_ENTRY_UDP, isNegated, 17, applyToDestination, startPort,
                             endPort, vendorPrivateData) {}

C_FilterEntryUDP::C_FilterEntryUDP(StatusCode& result, InputStream& in)
    : C_FilterEntryPortRange(result, in, FILTER_ENTRY_UDP) {}

C_FilterEntryTCP::C_FilterEntryTCP(StatusCode& result, const TConstString& objectName, bool isNegated,
                                   bool applyToDestination, std::uint16_t startPort, std::uint16_t endPort,
                                   std::uint32_t vendorPrivateData)
    : C_FilterEntryPortRange(result, objectName, FILTER_ENTRY_TCP, isNegated, 6, applyToDestination, startPort,
                             endPort, vendorPrivateData) {}

C_FilterEntryTCP::C_FilterEntryTCP(StatusCode& result, InputStream& in)
    : C_FilterEntryPortRange(result, in, FILTER_ENTRY_TCP) {}

C_FilterEntryPeerIDPayload::C_FilterEntryPeerIDPayload(StatusCode& result, const TConstString& objectName,
                                                       bool isNegated, std::uint32_t matchIdentityType,
                                                       const TConstString& matchIdentityValue,
                                                       std::uint32_t vendorPrivateData)
    : C_FilterEntry(result, objectName, FILTER_ENTRY_PEER_ID_PAYLOAD, isNegated, vendorPrivateData),
      m_matchIdentityType(matchIdentityType) {
  if (result < 0) return;
  if (HoldsText(matchIdentityType)) {
    result = m_matchIdentityText.Assign(matchIdentityValue);
  } else if (matchIdentityType == IDENTITY_DER_ASN1_DN) {
    result = EncodeDistinguishedName(m_matchIdentityDER, matchIdentityValue);
  } else if (matchIdentityType == IDENTITY_DER_ASN1_GN) {
    result = EncodeGeneralNames(m_matchIdentityDER, matchIdentityValue);
  } else {
    LogError(GetGlobalLog(), 0, "Invalid identity type. E_IdentityType = %d.", static_cast<int>(matchIdentityType));
    result = MERR_INVALID_ARGUMENT;
  }
}

C_FilterEntryPeerIDPayload::C_FilterEntryPeerIDPayload(StatusCode& result, InputStream& in)
    : C_FilterEntry(result, in, FILTER_ENTRY_PEER_ID_PAYLOAD) {
  FieldReader fields(in, result);
  fields.U32(m_matchIdentityType);
  if (!fields.Ok()) return;
  if (HoldsText(m_matchIdentityType)) {
    fields.Text(m_matchIdentityText);
  } else if (HoldsDER(m_matchIdentityType)) {
    fields.Bytes(m_matchIdentityDER);
  } else {
    LogWarning(GetGlobalLog(), 0, "Unsupported FilterEntry type to match with: %d.",
               static_cast<int>(m_matchIdentityType));
    result = MERR_MALFORMED;
  }
}

void C_FilterEntryPeerIDPayload::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntry::Marshal(result, out);
  FieldWriter fields(out, result);
  fields.U32(m_matchIdentityType);
  if (HoldsText(m_matchIdentityType))
    fields.Text(m_matchIdentityText);
  else
    fields.Bytes(m_matchIdentityDER);
}

C_FilterEntryCredential::C_FilterEntryCredential(StatusCode& result, const TConstString& objectName, bool isNegated,
                                                 const TConstString& matchFieldName,
                                                 const TConstString& matchFieldValue, std::uint32_t credentialType,
                                                 std::uint32_t vendorPrivateData)
    : C_FilterEntry(result, objectName, FILTER_ENTRY_CREDENTIAL, isNegated, vendorPrivateData),
      m_credentialType(credentialType) {
  if (result >= 0) result = m_matchFieldName.Assign(matchFieldName);
  if (result >= 0) result = m_matchFieldValue.Assign(matchFieldValue);
}

C_FilterEntryCredential::C_FilterEntryCredential(StatusCode& result, InputStream& in)
    : C_FilterEntry(result, in, FILTER_ENTRY_CREDENTIAL) {
  FieldReader(in, result).Text(m_matchFieldName).Text(m_matchFieldValue).U16(m_credentialType);
}

void C_FilterEntryCredential::Marshal(StatusCode& result, OutputStream& out) const {
  C_FilterEntry::Marshal(result, out);
  FieldWriter(out, result).Text(m_matchFieldName).Text(m_matchFieldValue).U16(m_credentialType);
}
