// The IKE service's policy store: the twelve containers of policy objects, all kept in one small
// secure store; the link operations that turn an object's name lists into the objects they name
// (checking each reference and posting a configuration error for each broken rule); the cached
// searches for identities and rules; and the validation of the whole store.
//
// C_PolicyStoreBase is what the client's RPC proxy offers as well; C_LocalPolicyStore adds what
// only the service offers (the searches, the link operations, the endpoint check).
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/criticalsection.h"
#include "mlib/mutex.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mtlist"
#include "mlib/refcount.h"
#include "q2ike/database/configurationerror.h"
#include "q2ike/database/namedobjectcontainers.h"
#include "q2ike/database/policylookupcache.h"
#include "q2ike/database/smallsecurestore/securestore.h"
#include "q2ike/util/credential.h"
#include "q2ike/util/credentialmanagementservice.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ike/fivetupleselector.h"
#include "q2ike/util/ikeidentity.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/namedobjectcontainer.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/policystorebase.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/saproposal.h"
#include "q2ike/util/sarule.h"
#include "q2ike/util/satransform.h"
#include "q2ike/util/statusrecords.h"

class EventQueue;
class C_SecureStoreFileSystem;
class C_SmallSecureStore;

// The counters of PolicyStoreStatistics::Counters, three per search, then the change count.
enum E_PolicyStoreCounter : std::uint32_t {
  FIND_IKE_IDENTITY_CACHED = 0,
  FIND_IKE_IDENTITY_FOUND = 1,
  FIND_IKE_IDENTITY_NOT_FOUND = 2,
  FIND_IKE_RULE_CACHED = 3,
  FIND_IKE_RULE_FOUND = 4,
  FIND_IKE_RULE_NOT_FOUND = 5,
  FIND_IKE_RULE_IN_GROUP_CACHED = 6,
  FIND_IKE_RULE_IN_GROUP_FOUND = 7,
  FIND_IKE_RULE_IN_GROUP_NOT_FOUND = 8,
  FIND_IPSEC_RULE_CACHED = 9,
  FIND_IPSEC_RULE_FOUND = 10,
  FIND_IPSEC_RULE_NOT_FOUND = 11,
  POLICY_STORE_CHANGES = 12,
  POLICY_STORE_COUNTER_COUNT = 13,
};

using IPSecPolicyGroupContainer = TNamedObjectContainer<C_IPSecPolicyGroup>;
using SATransformContainer = TNamedObjectContainer<C_SATransform>;
using SAProposalContainer = TNamedObjectContainer<C_SAProposal>;
using SAActionContainer = TNamedObjectContainer<C_SAAction>;
using SARuleContainer = TNamedObjectContainer<C_SARule>;
using SAConditionContainer = TNamedObjectContainer<C_SACondition>;
using FilterEntryContainer = TNamedObjectContainer<C_FilterEntry>;
using IPProtocolEndpointContainer = TNamedObjectContainer<C_IPProtocolEndpoint>;
using IKEIdentityContainer = TNamedObjectContainer<C_IKEIdentity>;
using CredentialContainer = TNamedObjectContainer<C_Credential>;
using OtherInfoContainer = TNamedObjectContainer<C_OtherInfo>;
using CredentialManagementServiceContainer = TNamedObjectContainer<C_CredentialManagementService>;

// The service's own interface, which the IKE manager holds.
//
// The searches give 0, -5 when nothing matches, or the status of the first link operation when
// it fails; their results are empty on failure. The link operations append to the caller's list
// (a reference per object, in list order; what was appended before a failure stays) and give 0;
// -5 for a broken rule (a configuration error has been posted); -12 (logged) for a source or a
// listed object of a kind the operation does not take; -2 when an append fails.
class C_LocalPolicyStore : public C_PolicyStoreBase {
 public:
  ~C_LocalPolicyStore() override = default;

  // The first identity of the endpoint's list with the identity type and the context string.
  virtual StatusCode FindIKEIdentity(StatusCode& status, TRefPointer<C_IKEIdentity>& rpIdentity,
                                     const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint, const TConstString& context,
                                     E_IdentityType identityType) = 0;
  // The first IKE rule of the group with a condition that matches the peer and the direction.
  virtual StatusCode FindIKERuleInPolicyGroup(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                              const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                              const TRefPointer<C_Identity>& rpPeerIdentity, std::uint32_t direction,
                                              TRefPointer<C_SACondition>& rpCondition) = 0;
  // The first group of the endpoint's list with such a rule, the rule and its condition.
  virtual StatusCode FindIKERule(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                 const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint,
                                 const TRefPointer<C_Identity>& rpPeerIdentity, std::uint32_t direction,
                                 TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                 TRefPointer<C_SACondition>& rpCondition) = 0;
  // The first IPsec rule of the group with a condition the flow lies within; the local address
  // stands for 127.0.0.1 in the address entries.
  virtual StatusCode FindIPSecRule(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                   const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                   const C_FiveTupleSelector& selector, std::uint32_t direction,
                                   IPAddress localAddress, TRefPointer<C_SACondition>& rpCondition) = 0;

  virtual StatusCode ResolveIPSecPolicyGroupList(StatusCode& status, mTList<C_IPSecPolicyGroup>& result,
                                                 const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint) = 0;
  virtual StatusCode ResolveIKEIdentityList(StatusCode& status, mTList<C_IKEIdentity>& result,
                                            const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint) = 0;
  virtual StatusCode ResolveIKESARuleList(StatusCode& status, mTList<C_SARule>& result,
                                          const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup) = 0;
  virtual StatusCode ResolveIPSecSARuleList(StatusCode& status, mTList<C_SARule>& result,
                                            const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup) = 0;
  // The action must be a negotiation action (-12 otherwise).
  virtual StatusCode ResolveSAProposalList(StatusCode& status, mTList<C_SAProposal>& result,
                                           const TRefPointer<C_SAAction>& rpAction) = 0;
  // mode 0: the condition of an IKE rule; any other value: of an IPsec rule.
  virtual StatusCode ResolveSAFilterEntryList(StatusCode& status, mTList<C_FilterEntry>& result,
                                              const TRefPointer<C_SACondition>& rpCondition, std::uint8_t mode) = 0;
  // The proposal must be an IPsec proposal (-12 otherwise).
  virtual StatusCode ResolveSATransformList(StatusCode& status, mTList<C_SATransform>& result,
                                            const TRefPointer<C_SAProposal>& rpProposal) = 0;
  virtual StatusCode ResolveSAActionList(StatusCode& status, mTList<C_SAAction>& result,
                                         const TRefPointer<C_SARule>& rpRule) = 0;
  virtual StatusCode ResolveSAConditionList(StatusCode& status, mTList<C_SACondition>& result,
                                            const TRefPointer<C_SARule>& rpRule) = 0;
  virtual StatusCode ResolveCMSCredentialList(StatusCode& status, mTList<C_Credential>& result,
                                              const TRefPointer<C_CredentialManagementService>& rpService) = 0;
  virtual StatusCode ResolveIdentityCredentialList(StatusCode& status, mTList<C_Credential>& result,
                                                   const TRefPointer<C_IKEIdentity>& rpIdentity) = 0;
  // -23 for a null condition.
  virtual StatusCode ResolveAcceptCredentialsFromList(StatusCode& status,
                                                      mTList<C_CredentialManagementService>& result,
                                                      const TRefPointer<C_SACondition>& rpCondition) = 0;

  // The check of one endpoint before use: 0 (also for a name no endpoint has) or 2.
  virtual E_PolicyStoreState ValidateIPProtocolEndpoint(const TConstString& endpointName) = 0;
};

class C_PolicyStore final : public C_LocalPolicyStore, private C_NamedObjectContainerOwner {
 public:
  // Opens the named secure store under the 32-byte key (startClean nonzero: an invalid or missing
  // store file gives way to a valid backup or an empty store) and reads every container. The
  // store is handed out also when construction failed (the caller drops it); reason tells why
  // the secure store could not be used (E_SecureStoreErrorReason). The file layer is the
  // platform's unless one is given.
  static StatusCode Create(StatusCode& status, E_SecureStoreErrorReason& reason, TRefPointer<C_PolicyStore>& rpStore,
                           const TConstString& name, const ByteArray& key, const TRefPointer<EventQueue>& rpEventQueue,
                           std::uint8_t startClean, C_SecureStoreFileSystem* files = nullptr);

  ~C_PolicyStore() override;
  C_PolicyStore(const C_PolicyStore&) = delete;
  C_PolicyStore& operator=(const C_PolicyStore&) = delete;

  StatusCode GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) override;
  StatusCode ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) override;
  // While the set is open the containers change in memory only; the end writes their lists and
  // commits once, or drops every change since the begin and reads each container back. Changes
  // made by anyone while the set is open belong to it.
  StatusCode BeginChangeSet(StatusCode& status) override;
  StatusCode EndChangeSet(StatusCode& status, bool commit) override;

  const IPSecPolicyGroupContainer& GetPolicyGroupContainer() const override { return *m_apPolicyGroupContainer; }
  IPSecPolicyGroupContainer& GetPolicyGroupContainer() override { return *m_apPolicyGroupContainer; }
  const SATransformContainer& GetSATransformContainer() const override { return *m_apSATransformContainer; }
  SATransformContainer& GetSATransformContainer() override { return *m_apSATransformContainer; }
  const SAProposalContainer& GetSAProposalContainer() const override { return *m_apSAProposalContainer; }
  SAProposalContainer& GetSAProposalContainer() override { return *m_apSAProposalContainer; }
  const SAActionContainer& GetSAActionContainer() const override { return *m_apSAActionContainer; }
  SAActionContainer& GetSAActionContainer() override { return *m_apSAActionContainer; }
  const SARuleContainer& GetSARuleContainer() const override { return *m_apSARuleContainer; }
  SARuleContainer& GetSARuleContainer() override { return *m_apSARuleContainer; }
  const SAConditionContainer& GetSAConditionContainer() const override { return *m_apSAConditionContainer; }
  SAConditionContainer& GetSAConditionContainer() override { return *m_apSAConditionContainer; }
  const FilterEntryContainer& GetFilterEntryContainer() const override { return *m_apFilterEntryContainer; }
  FilterEntryContainer& GetFilterEntryContainer() override { return *m_apFilterEntryContainer; }
  const IPProtocolEndpointContainer& GetIPProtocolEndpointContainer() const override {
    return *m_apIPProtcolEndpointContainer;
  }
  IPProtocolEndpointContainer& GetIPProtocolEndpointContainer() override { return *m_apIPProtcolEndpointContainer; }
  const IKEIdentityContainer& GetIKEIdentityContainer() const override { return *m_apIKEIdentityContainer; }
  IKEIdentityContainer& GetIKEIdentityContainer() override { return *m_apIKEIdentityContainer; }
  const CredentialContainer& GetCredentialContainer() const override { return *m_apCredentialContainer; }
  CredentialContainer& GetCredentialContainer() override { return *m_apCredentialContainer; }
  const OtherInfoContainer& GetOtherInfoContainer() const override { return *m_apOtherInfoContainer; }
  OtherInfoContainer& GetOtherInfoContainer() override { return *m_apOtherInfoContainer; }
  const CredentialManagementServiceContainer& GetCredentialManagementServiceContainer() const override {
    return *m_apCredentialManagementServiceContainer;
  }
  CredentialManagementServiceContainer& GetCredentialManagementServiceContainer() override {
    return *m_apCredentialManagementServiceContainer;
  }

  // The type dispatch's accessors, onto the same containers.
  C_NamedObjectContainer& IPSecPolicyGroups() override { return GetPolicyGroupContainer(); }
  C_NamedObjectContainer& ChangeIPSecPolicyGroups() override { return GetPolicyGroupContainer(); }
  C_NamedObjectContainer& SATransforms() override { return GetSATransformContainer(); }
  C_NamedObjectContainer& ChangeSATransforms() override { return GetSATransformContainer(); }
  C_NamedObjectContainer& SAProposals() override { return GetSAProposalContainer(); }
  C_NamedObjectContainer& ChangeSAProposals() override { return GetSAProposalContainer(); }
  C_NamedObjectContainer& SAActions() override { return GetSAActionContainer(); }
  C_NamedObjectContainer& ChangeSAActions() override { return GetSAActionContainer(); }
  C_NamedObjectContainer& SARules() override { return GetSARuleContainer(); }
  C_NamedObjectContainer& ChangeSARules() override { return GetSARuleContainer(); }
  C_NamedObjectContainer& SAConditions() override { return GetSAConditionContainer(); }
  C_NamedObjectContainer& ChangeSAConditions() override { return GetSAConditionContainer(); }
  C_NamedObjectContainer& FilterEntries() override { return GetFilterEntryContainer(); }
  C_NamedObjectContainer& ChangeFilterEntries() override { return GetFilterEntryContainer(); }
  C_NamedObjectContainer& IPProtocolEndpoints() override { return GetIPProtocolEndpointContainer(); }
  C_NamedObjectContainer& ChangeIPProtocolEndpoints() override { return GetIPProtocolEndpointContainer(); }
  C_NamedObjectContainer& IKEIdentities() override { return GetIKEIdentityContainer(); }
  C_NamedObjectContainer& ChangeIKEIdentities() override { return GetIKEIdentityContainer(); }
  C_NamedObjectContainer& Credentials() override { return GetCredentialContainer(); }
  C_NamedObjectContainer& ChangeCredentials() override { return GetCredentialContainer(); }
  C_NamedObjectContainer& OtherInfos() override { return GetOtherInfoContainer(); }
  C_NamedObjectContainer& ChangeOtherInfos() override { return GetOtherInfoContainer(); }
  C_NamedObjectContainer& CredentialManagementServices() override { return GetCredentialManagementServiceContainer(); }
  C_NamedObjectContainer& ChangeCredentialManagementServices() override {
    return GetCredentialManagementServiceContainer();
  }

  // The searches (defined in policystorelookups.cpp).
  StatusCode FindIKEIdentity(StatusCode& status, TRefPointer<C_IKEIdentity>& rpIdentity,
                             const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint, const TConstString& context,
                             E_IdentityType identityType) override;
  StatusCode FindIKERuleInPolicyGroup(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                      const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                      const TRefPointer<C_Identity>& rpPeerIdentity, std::uint32_t direction,
                                      TRefPointer<C_SACondition>& rpCondition) override;
  StatusCode FindIKERule(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                         const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint,
                         const TRefPointer<C_Identity>& rpPeerIdentity, std::uint32_t direction,
                         TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                         TRefPointer<C_SACondition>& rpCondition) override;
  StatusCode FindIPSecRule(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                           const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup, const C_FiveTupleSelector& selector,
                           std::uint32_t direction, IPAddress localAddress,
                           TRefPointer<C_SACondition>& rpCondition) override;

  // The link operations (policystorelinks.cpp).
  StatusCode ResolveIPSecPolicyGroupList(StatusCode& status, mTList<C_IPSecPolicyGroup>& result,
                                         const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint) override;
  StatusCode ResolveIKEIdentityList(StatusCode& status, mTList<C_IKEIdentity>& result,
                                    const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint) override;
  StatusCode ResolveIKESARuleList(StatusCode& status, mTList<C_SARule>& result,
                                  const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup) override;
  StatusCode ResolveIPSecSARuleList(StatusCode& status, mTList<C_SARule>& result,
                                    const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup) override;
  StatusCode ResolveSAProposalList(StatusCode& status, mTList<C_SAProposal>& result,
                                   const TRefPointer<C_SAAction>& rpAction) override;
  StatusCode ResolveSAFilterEntryList(StatusCode& status, mTList<C_FilterEntry>& result,
                                      const TRefPointer<C_SACondition>& rpCondition, std::uint8_t mode) override;
  StatusCode ResolveSATransformList(StatusCode& status, mTList<C_SATransform>& result,
                                    const TRefPointer<C_SAProposal>& rpProposal) override;
  StatusCode ResolveSAActionList(StatusCode& status, mTList<C_SAAction>& result,
                                 const TRefPointer<C_SARule>& rpRule) override;
  StatusCode ResolveSAConditionList(StatusCode& status, mTList<C_SACondition>& result,
                                    const TRefPointer<C_SARule>& rpRule) override;
  StatusCode ResolveCMSCredentialList(StatusCode& status, mTList<C_Credential>& result,
                                      const TRefPointer<C_CredentialManagementService>& rpService) override;
  StatusCode ResolveIdentityCredentialList(StatusCode& status, mTList<C_Credential>& result,
                                           const TRefPointer<C_IKEIdentity>& rpIdentity) override;
  StatusCode ResolveAcceptCredentialsFromList(StatusCode& status, mTList<C_CredentialManagementService>& result,
                                              const TRefPointer<C_SACondition>& rpCondition) override;

  E_PolicyStoreState ValidateIPProtocolEndpoint(const TConstString& endpointName) override;

  // A container's note of a change: counts it and flushes the lookup cache; 0.
  void ObjectChanged(StatusCode& status) override;
  PolicyStoreChangeSet* ChangeSet() override { return &m_changeSet; }

  // For tests and the searches.
  C_PolicyLookupCache& LookupCache() { return m_lookupCache; }
  const TRefPointer<C_SecureStore>& SecureStore() const { return m_rpSecureStore; }

 private:
  struct ReferencedNames;

  C_PolicyStore(StatusCode& status, E_SecureStoreErrorReason& reason, const TConstString& name, const ByteArray& key,
                const TRefPointer<EventQueue>& rpEventQueue, std::uint8_t startClean, C_SecureStoreFileSystem* files);

  void OpenSecureStore(StatusCode& status, E_SecureStoreErrorReason& reason, const TConstString& name,
                       const ByteArray& key, std::uint8_t startClean, C_SecureStoreFileSystem* files);
  void CheckStoreVersion(StatusCode& status, E_SecureStoreErrorReason& reason);
  void CreateContainers(StatusCode& status);
  // The bases of the twelve containers, in the order they are made; false when one is missing.
  bool ContainerBases(C_NamedObjectContainerBase* (&bases)[12]);

  // Builds the configuration-error event and queues it (a failure loses the event only).
  void PostConfigurationError(E_ConfigurationError code, const TConstString& object, const TConstString& parent);
  void Count(E_PolicyStoreCounter counter) { m_counters[counter].fetch_add(1); }

  // The validation's walk (policystorevalidation.cpp); each gives the first negative status.
  StatusCode ValidateIKEIdentityList(ReferencedNames& names, mTList<C_IKEIdentity>& identities);
  // The parse of an identity's credentials (identity) or of a service's; names the owner in events.
  StatusCode ParseCredentials(ReferencedNames& names, mTList<C_Credential>& credentials, const TConstString& ownerName,
                              bool identity);
  StatusCode ValidatePolicyGroupList(ReferencedNames& names, mTList<C_IPSecPolicyGroup>& groups);
  StatusCode ValidateSARuleList(ReferencedNames& names, mTList<C_SARule>& rules, std::uint8_t mode);
  StatusCode ValidateSAConditionList(ReferencedNames& names, mTList<C_SACondition>& conditions, std::uint8_t mode);
  StatusCode ValidateSAActionList(ReferencedNames& names, mTList<C_SAAction>& actions);
  StatusCode ValidateSAProposalList(ReferencedNames& names, mTList<C_SAProposal>& proposals);
  StatusCode ReportUnreferencedObjects(ReferencedNames& names, E_NamedObjectType type, E_ConfigurationError code);
  static bool ContainsName(const MStringList& list, const TConstString& name);

  // The searches' private steps (policystorelookups.cpp). The rule-kind byte is 1 for an IPsec
  // rule's conditions, else 0.
  StatusCode FindConditionForIdentity(StatusCode& status, TRefPointer<C_SACondition>& rpCondition,
                                      const TRefPointer<C_SARule>& rpRule, const TRefPointer<C_Identity>& rpIdentity,
                                      std::uint32_t direction);
  StatusCode FindConditionForSelector(StatusCode& status, TRefPointer<C_SACondition>& rpCondition,
                                      const TRefPointer<C_SARule>& rpRule, const C_FiveTupleSelector& selector,
                                      std::uint32_t direction, const IPAddress& localAddress);
  bool ConditionMatchesIdentity(std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCondition,
                                const TRefPointer<C_Identity>& rpIdentity, std::uint32_t direction);
  bool ConditionMatchesSelector(std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCondition,
                                const C_FiveTupleSelector& selector, std::uint32_t direction,
                                const IPAddress& localAddress);
  static bool FilterEntryMatchesIdentity(const TRefPointer<C_FilterEntry>& rpEntry,
                                         const TRefPointer<C_Identity>& rpIdentity);
  static bool FilterEntryMatchesSelector(const TRefPointer<C_FilterEntry>& rpEntry,
                                         const C_FiveTupleSelector& selector, const IPAddress& localAddress);
  static bool MatchSubnet(const IPAddress& address, const IPAddress& subnet, const IPAddress& mask);

  TAutoPointer<IPSecPolicyGroupContainer> m_apPolicyGroupContainer;
  TAutoPointer<SATransformContainer> m_apSATransformContainer;
  TAutoPointer<SAProposalContainer> m_apSAProposalContainer;
  TAutoPointer<SAActionContainer> m_apSAActionContainer;
  TAutoPointer<SARuleContainer> m_apSARuleContainer;
  TAutoPointer<SAConditionContainer> m_apSAConditionContainer;
  TAutoPointer<FilterEntryContainer> m_apFilterEntryContainer;
  TAutoPointer<IPProtocolEndpointContainer> m_apIPProtcolEndpointContainer;
  TAutoPointer<IKEIdentityContainer> m_apIKEIdentityContainer;
  TAutoPointer<CredentialContainer> m_apCredentialContainer;
  TAutoPointer<OtherInfoContainer> m_apOtherInfoContainer;
  TAutoPointer<CredentialManagementServiceContainer> m_apCredentialManagementServiceContainer;
  TRefPointer<C_SecureStore> m_rpSecureStore;
  PolicyStoreChangeSet m_changeSet;
  StatusCode m_changeSetLockStatus = MSUCCESS;
  Mutex m_changeSetLock{m_changeSetLockStatus};
  std::atomic<std::uint32_t> m_counters[POLICY_STORE_COUNTER_COUNT] = {};
  TRefPointer<EventQueue> m_rpEventQueue;
  CriticalSection m_storeLock;
  StatusCode m_lookupCacheStatus = MSUCCESS;
  C_PolicyLookupCache m_lookupCache{m_lookupCacheStatus};
};
