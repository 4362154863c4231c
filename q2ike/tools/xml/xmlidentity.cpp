#include "q2ike/tools/xml/xmlidentity.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/util/enumerationnames.h"

namespace {

// A required text child.
void RequiredText(StatusCode& status, const XMLNode& node, const char* name, TDynamicString& text) {
  if (status >= 0) status = node.GetChildString(name, text);
}

}  // namespace

void ImportXML(StatusCode& result, TRefPointer<C_Identity>& rpResult, const XMLNode* node) {
  rpResult.Reset();
  if (node == nullptr) {
    LogError(GetGlobalLog(), 0, "ImportXML - node is NULL");
    result = MERR_NOT_FOUND;
    return;
  }
  TDynamicString typeText;
  result = node->GetRequiredAttribute("ObjectType", typeText);
  if (result < 0) return;
  const std::int32_t type = IdentityTypeFromName(typeText.CStr());

  std::uint32_t port = 0;
  std::uint32_t protocol = 0;
  IPAddress address;
  IPAddress second;
  TDynamicString text;
  XMLFieldReader fields(*node, result);
  // Every kind but IPV4_ADDR reads Port and Protocol before its value.
  auto portAndProtocol = [&] { fields.U16("Port", port, 0).U8("Protocol", protocol, 0); };

  StatusCode constructed = MSUCCESS;
  C_Identity* rpIdentity = nullptr;
  switch (type) {
    case IDENTITY_IPV4_ADDR:
      fields.Address("IPAddress", address);
      portAndProtocol();
      if (!fields.Ok()) return;
      rpIdentity = new (std::nothrow) C_IdentityIPv4(constructed, address, static_cast<std::uint8_t>(protocol),
                                                     static_cast<std::uint16_t>(port));
      break;
    case IDENTITY_FQDN:
    case IDENTITY_USER_FQDN:
      portAndProtocol();
      RequiredText(result, *node, type == IDENTITY_FQDN ? "FQDN" : "UserFQDN", text);
      if (!fields.Ok()) return;
      if (type == IDENTITY_FQDN)
        rpIdentity = new (std::nothrow) C_IdentityFQDN(constructed, text, static_cast<std::uint8_t>(protocol),
                                                       static_cast<std::uint16_t>(port));
      else
        rpIdentity = new (std::nothrow) C_IdentityUserFQDN(constructed, text, static_cast<std::uint8_t>(protocol),
                                                           static_cast<std::uint16_t>(port));
      break;
    case IDENTITY_IPV4_ADDR_SUBNET:
      portAndProtocol();
      fields.Address("IPAddress", address).Address("Subnet", second);
      if (!fields.Ok()) return;
      rpIdentity = new (std::nothrow) C_IdentityIPv4Subnet(constructed, address, second,
                                                           static_cast<std::uint8_t>(protocol),
                                                           static_cast<std::uint16_t>(port));
      break;
    case IDENTITY_IPV4_ADDR_RANGE:
      // address is the high end, second the low end.
      portAndProtocol();
      fields.Address("IPAddressHi", address).Address("IPAddressLo", second);
      if (!fields.Ok()) return;
      rpIdentity = new (std::nothrow) C_IdentityIPv4Range(constructed, second, address,
                                                          static_cast<std::uint8_t>(protocol),
                                                          static_cast<std::uint16_t>(port));
      break;
    case IDENTITY_DER_ASN1_DN:
    case IDENTITY_DER_ASN1_GN:
    case IDENTITY_KEY_ID: {
      portAndProtocol();
      const char* element = type == IDENTITY_DER_ASN1_DN   ? "DERASNDistinguishedName"
                            : type == IDENTITY_DER_ASN1_GN ? "DERASNGeneralName"
                                                           : "KeyID";
      RequiredText(result, *node, element, text);
      if (!fields.Ok()) return;
      const auto p = static_cast<std::uint8_t>(protocol);
      const auto q = static_cast<std::uint16_t>(port);
      if (type == IDENTITY_DER_ASN1_DN)
        rpIdentity = new (std::nothrow) C_IdentityDERASN1DN(constructed, text, p, q);
      else if (type == IDENTITY_DER_ASN1_GN)
        rpIdentity = new (std::nothrow) C_IdentityDERASN1GN(constructed, text, p, q);
      else
        rpIdentity = new (std::nothrow) C_IdentityKeyID(constructed, text, p, q);
      break;
    }
    default:
      LogError(GetGlobalLog(), 0, "Unsupported E_IdentityType %d (%s)", type, typeText.CStr());
      result = MERR_MALFORMED;
      return;
  }
  if (rpIdentity == nullptr) {
    LogAllocationFailure("rpIdentity", "q2ike/tools/xml/xmlidentity", __LINE__);
    result = MERR_NO_MEMORY;
    return;
  }
  rpResult = rpIdentity;
  if (constructed < 0) rpResult.Reset();
  result = constructed;
}
