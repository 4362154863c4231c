#include "q2ike/util/namedobjectcontainer.h"

#include "mlib/log.h"

C_NamedObjectContainer* SelectContainer(C_PolicyStoreAccess& store, std::uint32_t type, bool forChange) {
  switch (type) {
    case NAMED_OBJECT_FILTER_ENTRY: return forChange ? &store.ChangeFilterEntries() : &store.FilterEntries();
    case NAMED_OBJECT_IPSEC_POLICY_GROUP:
      return forChange ? &store.ChangeIPSecPolicyGroups() : &store.IPSecPolicyGroups();
    case NAMED_OBJECT_SA_ACTION: return forChange ? &store.ChangeSAActions() : &store.SAActions();
    case NAMED_OBJECT_SA_CONDITION: return forChange ? &store.ChangeSAConditions() : &store.SAConditions();
    case NAMED_OBJECT_SA_PROPOSAL: return forChange ? &store.ChangeSAProposals() : &store.SAProposals();
    case NAMED_OBJECT_SA_RULE: return forChange ? &store.ChangeSARules() : &store.SARules();
    case NAMED_OBJECT_SA_TRANSFORM: return forChange ? &store.ChangeSATransforms() : &store.SATransforms();
    case NAMED_OBJECT_IP_PROTOCOL_ENDPOINT:
      return forChange ? &store.ChangeIPProtocolEndpoints() : &store.IPProtocolEndpoints();
    case NAMED_OBJECT_IKE_IDENTITY: return forChange ? &store.ChangeIKEIdentities() : &store.IKEIdentities();
    case NAMED_OBJECT_CREDENTIAL: return forChange ? &store.ChangeCredentials() : &store.Credentials();
    case NAMED_OBJECT_OTHER_INFO: return forChange ? &store.ChangeOtherInfos() : &store.OtherInfos();
    case NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE:
      return forChange ? &store.ChangeCredentialManagementServices() : &store.CredentialManagementServices();
    default:
      LogCritical(GetGlobalLog(), 0, "Unsupported Named Object Type %d", static_cast<int>(type));
      return nullptr;
  }
}

StatusCode StoreNamedObject(C_PolicyStoreAccess& store, const TRefPointer<C_NamedObject>& rpObject) {
  if (!rpObject) return MERR_INVALID_ARGUMENT;
  C_NamedObjectContainer* container = SelectContainer(store, rpObject->Type(), true);
  if (container == nullptr) return MERR_INVALID_ARGUMENT;
  // The call's own reference keeps the object alive while the container takes its copy.
  TRefPointer<C_NamedObject> rpCall = rpObject;
  return container->Insert(rpCall);
}

StatusCode EraseNamedObject(C_PolicyStoreAccess& store, std::uint32_t type, const TConstString& name) {
  C_NamedObjectContainer* container = SelectContainer(store, type, true);
  return container == nullptr ? StatusCode(MERR_INVALID_ARGUMENT) : container->Erase(name);
}

StatusCode ClearNamedObjects(C_PolicyStoreAccess& store, std::uint32_t type) {
  C_NamedObjectContainer* container = SelectContainer(store, type, true);
  return container == nullptr ? StatusCode(MERR_INVALID_ARGUMENT) : container->Clear();
}

StatusCode GetNextNamedObject(C_PolicyStoreAccess& store, TRefPointer<C_NamedObject>& rpResult, std::uint32_t type,
                              const C_NamedObject* current) {
  C_NamedObjectContainer* container = SelectContainer(store, type, false);
  return container == nullptr ? StatusCode(MERR_INVALID_ARGUMENT) : container->Next(rpResult, current);
}

StatusCode C_PolicyStoreAccess::FindObject(TRefPointer<C_NamedObject>& rpResult, std::uint32_t type,
                                           const TConstString& name) {
  C_NamedObjectContainer* container = SelectContainer(*this, type, true);
  if (container == nullptr) return MERR_INVALID_ARGUMENT;
  StatusCode status = container->Find(rpResult, name);
  if (status < 0) rpResult.Reset();
  return status;
}

StatusCode C_PolicyStoreAccess::GetContainerStatistics(NamedObjectContainerStatistics& record, std::uint32_t type) {
  C_NamedObjectContainer* container = SelectContainer(*this, type, false);
  return container == nullptr ? StatusCode(MERR_INVALID_ARGUMENT) : container->GetStatistics(record);
}
