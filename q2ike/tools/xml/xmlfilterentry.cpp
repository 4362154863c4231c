#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/filterentry.h"

// Each kind reads its child elements in its own order; the values go through the kind's
// constructor, so imported ranges, subnets and port ranges are normalised like built ones.
void ImportFilterEntryXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t kind = 0;
  result = ReadObjectType(element, FilterEntryTypeFromName, kind);
  if (result < 0) return;
  switch (kind) {
    case FILTER_ENTRY_IPV4_ADDRESS:
    case FILTER_ENTRY_IPV4_RANGE:
    case FILTER_ENTRY_IPV4_SUBNET:
    case FILTER_ENTRY_PROTOCOL:
    case FILTER_ENTRY_UDP:
    case FILTER_ENTRY_TCP:
    case FILTER_ENTRY_PEER_ID_PAYLOAD:
    case FILTER_ENTRY_CREDENTIAL:
    case FILTER_ENTRY_IPV4_RANGE_V2:
    case FILTER_ENTRY_IPV4_SUBNET_V2: break;
    default: return RejectObjectType(result, "E_FilterEntryType", kind);
  }

  TDynamicString name;
  bool isNegated = false, applyToDestination = false, requireSingleDstIp = false, contivityMatchAll = false;
  IPAddress address, endAddress, mask;
  std::uint32_t vendorPrivateData = 0, singleDstIpAction = 0, startPort = 0, endPort = 0;
  std::uint8_t protocolNumber = 0;
  std::uint32_t matchIdentityType = 0, credentialType = 0;
  TDynamicString matchIdentityValue, matchFieldName, matchFieldValue;

  XMLFieldReader fields(element, result);
  fields.RequiredAttribute("ObjectName", name);
  switch (kind) {
    case FILTER_ENTRY_IPV4_ADDRESS:
      fields.Bool("IsNegated", isNegated, false)
          .Bool("ApplyToDestination", applyToDestination)
          .Address("Address", address)
          .U32("VendorPrivateData", vendorPrivateData, 0);
      break;
    case FILTER_ENTRY_IPV4_RANGE:
    case FILTER_ENTRY_IPV4_RANGE_V2:
      fields.Bool("IsNegated", isNegated, false)
          .Bool("ApplyToDestination", applyToDestination)
          .Address("StartAddress", address)
          .Address("EndAddress", endAddress)
          .U32("VendorPrivateData", vendorPrivateData, 0);
      if (kind == FILTER_ENTRY_IPV4_RANGE_V2)
        fields.Bool("RequireSingleDstIp", requireSingleDstIp, false).U32("SingleDstIpAction", singleDstIpAction, 0);
      break;
    case FILTER_ENTRY_IPV4_SUBNET:
      fields.Bool("IsNegated", isNegated, false)
          .Bool("ApplyToDestination", applyToDestination)
          .Address("Address", address)
          .Address("Mask", mask)
          .U32("VendorPrivateData", vendorPrivateData, 0);
      break;
    case FILTER_ENTRY_IPV4_SUBNET_V2:
      fields.Bool("IsNegated", isNegated, false)
          .Bool("ApplyToDestination", applyToDestination)
          .Address("Address", address)
          .Address("Mask", mask)
          .Bool("ContivityMatchAll", contivityMatchAll)
          .U32("VendorPrivateData", vendorPrivateData, 0);
      break;
    case FILTER_ENTRY_PROTOCOL:
      fields.Bool("IsNegated", isNegated, false).U32("VendorPrivateData", vendorPrivateData, 0);
      if (fields.Ok()) result = element.GetChildUInt8("Protocol", protocolNumber);
      break;
    case FILTER_ENTRY_UDP:
    case FILTER_ENTRY_TCP:
      fields.Bool("IsNegated", isNegated, false)
          .Bool("ApplyToDestination", applyToDestination)
          .U16("StartPort", startPort)
          .U16("EndPort", endPort)
          .U32("VendorPrivateData", vendorPrivateData, 0);
      break;
    case FILTER_ENTRY_PEER_ID_PAYLOAD:
      fields.Bool("IsNegated", isNegated, false)
          .U32("VendorPrivateData", vendorPrivateData, 0)
          .Enumeration("MatchIdentityType", matchIdentityType, IdentityTypeFromName, IDENTITY_NONE);
      if (fields.Ok()) result = element.GetChildString("MatchIdentityValue", matchIdentityValue);
      break;
    default:  // FILTER_ENTRY_CREDENTIAL
      fields.Enumeration("CredentialType", credentialType, FilterCredentialTypeFromName, 0)
          .Bool("IsNegated", isNegated, false);
      if (fields.Ok()) result = element.GetChildString("MatchFieldName", matchFieldName);
      if (fields.Ok()) result = element.GetChildString("MatchFieldValue", matchFieldValue);
      fields.U32("VendorPrivateData", vendorPrivateData, 0);
      break;
  }
  if (!fields.Ok()) return;

  StatusCode constructed = MSUCCESS;
  C_FilterEntry* rpObj = nullptr;
  const auto port = [](std::uint32_t value) { return static_cast<std::uint16_t>(value); };
  switch (kind) {
    case FILTER_ENTRY_IPV4_ADDRESS:
      rpObj = new (std::nothrow)
          C_FilterEntryIPv4Address(constructed, name, isNegated, applyToDestination, address, vendorPrivateData);
      break;
    case FILTER_ENTRY_IPV4_RANGE:
      rpObj = new (std::nothrow) C_FilterEntryIPv4Range(constructed, name, isNegated, applyToDestination, address,
                                                        endAddress, vendorPrivateData);
      break;
    case FILTER_ENTRY_IPV4_RANGE_V2:
      rpObj = new (std::nothrow)
          C_FilterEntryIPv4RangeV2(constructed, name, isNegated, applyToDestination, address, endAddress,
                                   requireSingleDstIp, singleDstIpAction, vendorPrivateData);
      break;
    case FILTER_ENTRY_IPV4_SUBNET:
      rpObj = new (std::nothrow) C_FilterEntryIPv4Subnet(constructed, name, isNegated, applyToDestination, address,
                                                         mask, vendorPrivateData);
      break;
    case FILTER_ENTRY_IPV4_SUBNET_V2:
      rpObj = new (std::nothrow) C_FilterEntryIPv4SubnetV2(constructed, name, isNegated, applyToDestination, address,
                                                           mask, contivityMatchAll, vendorPrivateData);
      break;
    case FILTER_ENTRY_PROTOCOL:
      rpObj = new (std::nothrow) C_FilterEntryProtocol(constructed, name, isNegated, protocolNumber, vendorPrivateData);
      break;
    case FILTER_ENTRY_UDP:
      rpObj = new (std::nothrow) C_FilterEntryUDP(constructed, name, isNegated, applyToDestination, port(startPort),
                                                  port(endPort), vendorPrivateData);
      break;
    case FILTER_ENTRY_TCP:
      rpObj = new (std::nothrow) C_FilterEntryTCP(constructed, name, isNegated, applyToDestination, port(startPort),
                                                  port(endPort), vendorPrivateData);
      break;
    case FILTER_ENTRY_PEER_ID_PAYLOAD:
      rpObj = new (std::nothrow) C_FilterEntryPeerIDPayload(constructed, name, isNegated, matchIdentityType,
                                                            matchIdentityValue, vendorPrivateData);
      break;
    default:
      rpObj = new (std::nothrow) C_FilterEntryCredential(constructed, name, isNegated, matchFieldName,
                                                         matchFieldValue, credentialType, vendorPrivateData);
      break;
  }
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlfilterentry", __LINE__);
}
