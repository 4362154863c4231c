#include "q2ike/util/namedobject.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

C_NamedObject::C_NamedObject(StatusCode& result, E_NamedObjectType type, const TConstString& objectName,
                             std::uint32_t vendorPrivateData)
    : m_type(type), m_vendorPrivateData(vendorPrivateData) {
  if (result >= 0) result = m_objectName.Assign(objectName);
}

C_NamedObject::C_NamedObject(StatusCode& result, E_NamedObjectType type, InputStream& in)
    : m_type(type), m_objectName(result, 16) {
  FieldReader(in, result).Text(m_objectName).U32(m_vendorPrivateData);
}

void C_NamedObject::MarshalHeader(StatusCode& result, OutputStream& out, std::uint32_t subKind) const {
  result = MSUCCESS;
  FieldWriter(out, result).U8(m_type).U8(subKind).Text(m_objectName).U32(m_vendorPrivateData);
}

// The kinds' messages come from their fixed tables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void UnmarshalKind(StatusCode& result, TRefPointer<C_NamedObject>& object, bool& allocated, InputStream& in,
                   bool checkType, const NamedObjectKind& kind) {
  allocated = false;
  std::uint8_t byte = 0;
  if (checkType) {
    result = in.ReadByte(byte);
    if (result < 0) return;
    if (byte != kind.type) {
      LogCritical(GetGlobalLog(), 0, kind.typeMismatchMessage, byte, static_cast<int>(kind.type));
      result = MERR_MALFORMED;
      return;
    }
  }
  result = in.ReadByte(byte);
  if (result < 0) return;
  const NamedObjectSubKind* subKind = nullptr;
  for (std::uint32_t i = 0; i < kind.subKindCount; ++i)
    if (kind.subKinds[i].subKind == byte) subKind = &kind.subKinds[i];
  if (subKind == nullptr) {
    LogCritical(GetGlobalLog(), 0, kind.unsupportedMessage, byte);
    result = MERR_MALFORMED;
    return;
  }

  StatusCode constructed = MSUCCESS;
  C_NamedObject* rpObj = subKind->create(constructed, in);
  allocated = true;
  object = rpObj;
  if (rpObj == nullptr) {
    LogAllocationFailure("rpObj", kind.sourceFile, __LINE__);
    result = MERR_NO_MEMORY;
    return;
  }
  if (constructed < 0) object.Reset();
  result = constructed;
}

#pragma GCC diagnostic pop

const NamedObjectKind* FindNamedObjectKind(std::uint32_t type) {
  // Identities, credentials and credential management services join this table as their
  // classes are built.
  switch (type) {
    case NAMED_OBJECT_FILTER_ENTRY: return &kFilterEntryKind;
    case NAMED_OBJECT_IPSEC_POLICY_GROUP: return &kIPSecPolicyGroupKind;
    case NAMED_OBJECT_SA_ACTION: return &kSAActionKind;
    case NAMED_OBJECT_SA_CONDITION: return &kSAConditionKind;
    case NAMED_OBJECT_SA_PROPOSAL: return &kSAProposalKind;
    case NAMED_OBJECT_SA_RULE: return &kSARuleKind;
    case NAMED_OBJECT_SA_TRANSFORM: return &kSATransformKind;
    case NAMED_OBJECT_IKE_IDENTITY: return &kIKEIdentityKind;
    case NAMED_OBJECT_CREDENTIAL: return &kCredentialKind;
    case NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE: return &kCredentialManagementServiceKind;
    case NAMED_OBJECT_IP_PROTOCOL_ENDPOINT: return &kIPProtocolEndpointKind;
    case NAMED_OBJECT_OTHER_INFO: return &kOtherInfoKind;
    default: return nullptr;
  }
}

StatusCode UnmarshalNamedObject(StatusCode& result, TRefPointer<C_NamedObject>& object, InputStream& in) {
  std::uint8_t type = 0;
  result = in.ReadByte(type);
  if (result < 0) return result;
  const NamedObjectKind* kind = FindNamedObjectKind(type);
  if (kind == nullptr) {
    LogCritical(GetGlobalLog(), 0, "Unsupported Named Object Type %d", type);
    result = MERR_MALFORMED;
    return result;
  }
  bool allocated = false;
  TRefPointer<C_NamedObject> rpObj;
  UnmarshalKind(result, rpObj, allocated, in, false, *kind);
  if (allocated) object = rpObj;
  return result;
}
