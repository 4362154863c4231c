#include <strings.h>

#include "mlib/log.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"

namespace {

using Importer = void (*)(StatusCode&, TRefPointer<C_NamedObject>&, const XMLNode&);

// By type; identities, credentials and credential management services join as their classes
// are built.
Importer ImporterOf(std::int32_t type) {
  switch (type) {
    case NAMED_OBJECT_FILTER_ENTRY: return ImportFilterEntryXML;
    case NAMED_OBJECT_IPSEC_POLICY_GROUP: return ImportIPSecPolicyGroupXML;
    case NAMED_OBJECT_SA_ACTION: return ImportSAActionXML;
    case NAMED_OBJECT_SA_CONDITION: return ImportSAConditionXML;
    case NAMED_OBJECT_SA_PROPOSAL: return ImportSAProposalXML;
    case NAMED_OBJECT_SA_RULE: return ImportSARuleXML;
    case NAMED_OBJECT_SA_TRANSFORM: return ImportSATransformXML;
    case NAMED_OBJECT_IKE_IDENTITY: return ImportIKEIdentityXML;
    case NAMED_OBJECT_CREDENTIAL: return ImportCredentialXML;
    case NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE: return ImportCredentialManagementServiceXML;
    case NAMED_OBJECT_IP_PROTOCOL_ENDPOINT: return ImportIPProtocolEndpointXML;
    case NAMED_OBJECT_OTHER_INFO: return ImportOtherInfoXML;
    default: return nullptr;
  }
}

}  // namespace

void ImportNamedObjectXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t type = NamedObjectTypeFromName(element.Name().CStr());
  Importer importer = ImporterOf(type);
  if (importer == nullptr) {
    LogError(GetGlobalLog(), 0, "Unsupported E_NamedObjectType %d", type);
    result = MERR_MALFORMED;
    return;
  }
  importer(result, rpObject, element);
}
