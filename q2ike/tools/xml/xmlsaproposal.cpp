#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/saproposal.h"

void ImportSAProposalXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t kind = 0;
  result = ReadObjectType(element, SAProposalTypeFromName, kind);
  if (result < 0) return;
  if (kind != SA_PROPOSAL_IKE && kind != SA_PROPOSAL_IPSEC) return RejectObjectType(result, "E_SAProposalType", kind);

  TDynamicString name;
  std::uint32_t vendorPrivateData = 0;
  XMLFieldReader fields(element, result);
  fields.RequiredAttribute("ObjectName", name).U32("VendorPrivateData", vendorPrivateData, 0);

  StatusCode constructed = MSUCCESS;
  C_SAProposal* rpObj = nullptr;
  if (kind == SA_PROPOSAL_IKE) {
    std::uint32_t maxLifetimeSeconds = 0, maxLifetimeKilobytes = 0, lifetimeDerivedKeys = 0, cipherKeyLength = 0;
    std::uint32_t q2DHExponentBitCount = 0, q2MinimumNonceSize = 0;
    std::uint32_t cipherAlgorithm = 0, hashAlgorithm = 0, groupID = 0, authenticationMethod = 0;
    fields.U32("MaxLifetimeSeconds", maxLifetimeSeconds)
        .U32("MaxLifetimeKilobytes", maxLifetimeKilobytes)
        .U32("LifetimeDerivedKeys", lifetimeDerivedKeys)
        .U16("CipherKeyLength", cipherKeyLength, 0)
        .U16("Q2DHExponentBitCount", q2DHExponentBitCount)
        .U16("Q2MinimumNonceSize", q2MinimumNonceSize)
        .Enumeration("CipherAlgorithm", cipherAlgorithm, ISAKMPEncryptionAlgorithmFromName, 0)
        .Enumeration("HashAlgorithm", hashAlgorithm, ISAKMPHashAlgorithmFromName, 0)
        .Enumeration("GroupID", groupID, DHGroupIDFromName, 0)
        .Enumeration("AuthenticationMethod", authenticationMethod, ISAKMPAuthenticationMethodFromName, 0);
    if (!fields.Ok()) return;
    rpObj = new (std::nothrow) C_IKEProposal(
        constructed, name, maxLifetimeSeconds, maxLifetimeKilobytes, lifetimeDerivedKeys, cipherAlgorithm,
        static_cast<std::uint16_t>(cipherKeyLength), hashAlgorithm, groupID, authenticationMethod,
        static_cast<std::uint16_t>(q2DHExponentBitCount), static_cast<std::uint16_t>(q2MinimumNonceSize),
        vendorPrivateData);
  } else {
    MStringList transforms;
    fields.NameList("SATransformList", "SATransform", transforms);
    if (!fields.Ok()) return;
    rpObj = new (std::nothrow) C_IPSecProposal(constructed, name, transforms, vendorPrivateData);
  }
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlsaproposal", __LINE__);
}
