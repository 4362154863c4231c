#include "q2ike/database/policystore.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/database/policystorepersistence.h"
#include "q2ike/system/eventqueue.h"

namespace {

constexpr const char* kSourcePath = "q2ike/database/policystore";

}  // namespace

StatusCode C_PolicyStore::Create(StatusCode& status, E_SecureStoreErrorReason& reason,
                                 TRefPointer<C_PolicyStore>& rpStore, const TConstString& name, const ByteArray& key,
                                 const TRefPointer<EventQueue>& rpEventQueue, std::uint8_t startClean,
                                 C_SecureStoreFileSystem* files) {
  status = MSUCCESS;
  reason = NO_ERROR_REASON;
  StatusCode constructed = MSUCCESS;
  C_PolicyStore* store = new (std::nothrow) C_PolicyStore(constructed, reason, name, key, rpEventQueue, startClean, files);
  rpStore = store;
  status = store == nullptr ? StatusCode(MERR_NO_MEMORY) : constructed;
  return status;
}

C_PolicyStore::C_PolicyStore(StatusCode& status, E_SecureStoreErrorReason& reason, const TConstString& name,
                             const ByteArray& key, const TRefPointer<EventQueue>& rpEventQueue,
                             std::uint8_t startClean, C_SecureStoreFileSystem* files)
    : m_rpEventQueue(rpEventQueue) {
  if (status < 0) return;
  if (m_lookupCacheStatus < 0) {
    status = m_lookupCacheStatus;
    return;
  }
  reason = NO_ERROR_REASON;
  OpenSecureStore(status, reason, name, key, startClean, files);
  if (status < 0) return;
  CheckStoreVersion(status, reason);
  if (status < 0) return;
  CreateContainers(status);
  if (status < 0) return;
  StatusCode ignored = MSUCCESS;
  E_PolicyStoreState state = POLICY_STORE_VALID;
  ValidatePolicyStoreConfiguration(ignored, state);
}

C_PolicyStore::~C_PolicyStore() {
  // The members then go in reverse order: the cache, the lock, the queue and the secure store,
  // and the containers last, the credential management services first.
  m_lookupCache.Flush();
}

void C_PolicyStore::OpenSecureStore(StatusCode& status, E_SecureStoreErrorReason& reason, const TConstString& name,
                                    const ByteArray& key, std::uint8_t startClean, C_SecureStoreFileSystem* files) {
  C_SecureStore::Open(status, reason, m_rpSecureStore, key, name, startClean != 0, files);
}

void C_PolicyStore::CheckStoreVersion(StatusCode& status, E_SecureStoreErrorReason& reason) {
  ::CheckStoreVersion(status, reason, *m_rpSecureStore);
}

namespace {

template <class T>
void MakeContainer(StatusCode& status, TAutoPointer<TNamedObjectContainer<T>>& container, const char* memberName,
                   int line, const TRefPointer<C_SecureStore>& secureStore, C_NamedObjectContainerOwner* owner,
                   E_NamedObjectType type) {
  if (status < 0) return;
  auto* made = new (std::nothrow) TNamedObjectContainer<T>(status, secureStore, owner, type);
  if (made == nullptr) {
    LogAllocationFailure(memberName, kSourcePath, line);
    status = MERR_NO_MEMORY;
    return;
  }
  container = made;
}

}  // namespace

#define KV_MAKE_CONTAINER(member, type) \
  MakeContainer(status, member, #member, __LINE__, m_rpSecureStore, this, type)

void C_PolicyStore::CreateContainers(StatusCode& status) {
  KV_MAKE_CONTAINER(m_apPolicyGroupContainer, NAMED_OBJECT_IPSEC_POLICY_GROUP);
  KV_MAKE_CONTAINER(m_apSATransformContainer, NAMED_OBJECT_SA_TRANSFORM);
  KV_MAKE_CONTAINER(m_apSAProposalContainer, NAMED_OBJECT_SA_PROPOSAL);
  KV_MAKE_CONTAINER(m_apSAActionContainer, NAMED_OBJECT_SA_ACTION);
  KV_MAKE_CONTAINER(m_apSARuleContainer, NAMED_OBJECT_SA_RULE);
  KV_MAKE_CONTAINER(m_apSAConditionContainer, NAMED_OBJECT_SA_CONDITION);
  KV_MAKE_CONTAINER(m_apFilterEntryContainer, NAMED_OBJECT_FILTER_ENTRY);
  KV_MAKE_CONTAINER(m_apIPProtcolEndpointContainer, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT);
  KV_MAKE_CONTAINER(m_apIKEIdentityContainer, NAMED_OBJECT_IKE_IDENTITY);
  KV_MAKE_CONTAINER(m_apCredentialContainer, NAMED_OBJECT_CREDENTIAL);
  KV_MAKE_CONTAINER(m_apOtherInfoContainer, NAMED_OBJECT_OTHER_INFO);
  KV_MAKE_CONTAINER(m_apCredentialManagementServiceContainer, NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE);
}

#undef KV_MAKE_CONTAINER

StatusCode C_PolicyStore::GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) {
  for (std::uint32_t i = 0; i < POLICY_STORE_CHANGES; ++i) statistics.Counters[i] = m_counters[i].load();
  statistics.ChangeCount = m_counters[POLICY_STORE_CHANGES].load();
  status = MSUCCESS;
  return status;
}

bool C_PolicyStore::ContainerBases(C_NamedObjectContainerBase* (&bases)[12]) {
  C_NamedObjectContainerBase* made[12] = {
      m_apPolicyGroupContainer ? &m_apPolicyGroupContainer->Base() : nullptr,
      m_apSATransformContainer ? &m_apSATransformContainer->Base() : nullptr,
      m_apSAProposalContainer ? &m_apSAProposalContainer->Base() : nullptr,
      m_apSAActionContainer ? &m_apSAActionContainer->Base() : nullptr,
      m_apSARuleContainer ? &m_apSARuleContainer->Base() : nullptr,
      m_apSAConditionContainer ? &m_apSAConditionContainer->Base() : nullptr,
      m_apFilterEntryContainer ? &m_apFilterEntryContainer->Base() : nullptr,
      m_apIPProtcolEndpointContainer ? &m_apIPProtcolEndpointContainer->Base() : nullptr,
      m_apIKEIdentityContainer ? &m_apIKEIdentityContainer->Base() : nullptr,
      m_apCredentialContainer ? &m_apCredentialContainer->Base() : nullptr,
      m_apOtherInfoContainer ? &m_apOtherInfoContainer->Base() : nullptr,
      m_apCredentialManagementServiceContainer ? &m_apCredentialManagementServiceContainer->Base() : nullptr,
  };
  for (int i = 0; i < 12; ++i) {
    if (made[i] == nullptr) return false;
    bases[i] = made[i];
  }
  return true;
}

StatusCode C_PolicyStore::BeginChangeSet(StatusCode& status) {
  if (m_changeSetLockStatus < 0) return status = m_changeSetLockStatus;
  if (m_changeSetLock.Lock() < 0) return status = MERR_FAILED;
  C_NamedObjectContainerBase* bases[12];
  if (!m_rpSecureStore || !ContainerBases(bases)) {
    status = MERR_WRONG_STATE;
  } else if (m_changeSet.open.load()) {
    LogWarning(GetGlobalLog(), 0, "A policy store change set is open already");
    status = MERR_WRONG_STATE;
  } else {
    m_changeSet.failed.store(false);
    m_changeSet.open.store(true);
    status = MSUCCESS;
  }
  m_changeSetLock.Unlock();
  return status;
}

StatusCode C_PolicyStore::EndChangeSet(StatusCode& status, bool commit) {
  if (m_changeSetLockStatus < 0) return status = m_changeSetLockStatus;
  if (m_changeSetLock.Lock() < 0) return status = MERR_FAILED;
  C_NamedObjectContainerBase* bases[12];
  if (!m_changeSet.open.load() || !ContainerBases(bases)) {
    m_changeSetLock.Unlock();
    return status = MERR_WRONG_STATE;
  }
  status = MSUCCESS;
  if (commit) {
    if (m_changeSet.failed.load()) {
      LogError(GetGlobalLog(), 0, "A change of the policy store's change set failed; the set is dropped");
      status = MERR_OPEN_FOR_WRITE;
    }
    for (C_NamedObjectContainerBase* base : bases)
      if (status >= 0) status = base->WriteChangedList();
    if (status >= 0) m_rpSecureStore->Commit(status);
  }
  if (!commit || status < 0) {
    // Memory goes back to what the store file holds, and every container follows it.
    StatusCode undone = MSUCCESS;
    m_rpSecureStore->Undo(undone);
    for (C_NamedObjectContainerBase* base : bases) {
      StatusCode reloaded = MSUCCESS;
      base->Reload(reloaded);
      if (reloaded < 0)
        LogError(GetGlobalLog(), 0, "E_NamedObjectType %d container not read back (%d)", static_cast<int>(base->Type()),
                 static_cast<int>(reloaded));
    }
    LogInfo(GetGlobalLog(), 0, "The policy store's change set was dropped");
  }
  m_changeSet.open.store(false);
  m_changeSet.failed.store(false);
  m_changeSetLock.Unlock();
  return status;
}

void C_PolicyStore::ObjectChanged(StatusCode& status) {
  Count(POLICY_STORE_CHANGES);
  m_lookupCache.Flush();
  status = MSUCCESS;
}

void C_PolicyStore::PostConfigurationError(E_ConfigurationError code, const TConstString& object,
                                           const TConstString& parent) {
  StatusCode status = MSUCCESS;
  TRefPointer<C_InvalidPolicyStoreEvent> rpEvent = MakeConfigurationErrorEvent(status, code, object, parent);
  if (!rpEvent || status < 0 || !m_rpEventQueue) return;
  m_rpEventQueue->Push(status, rpEvent.Get());
}
