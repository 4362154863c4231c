// The client's proxy of the service's policy store: its statistics (0x700), its validation
// (0x708), the begin (0x709) and the end (0x70A) of a change set, and one container proxy per
// kind of policy object, behind the accessors that the service's store offers in the same order.
#pragma once

#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/rpc/client/rpcnamedobjectcontainer.h"
#include "q2ike/util/policystorebase.h"

class C_RPCPolicyStore : public C_PolicyStoreBase {
 public:
  explicit C_RPCPolicyStore(const TRefPointer<C_RPCClient>& rpClient);
  ~C_RPCPolicyStore() override = default;
  C_RPCPolicyStore(const C_RPCPolicyStore&) = delete;
  C_RPCPolicyStore& operator=(const C_RPCPolicyStore&) = delete;

  // The call's status; on a failing call the record keeps its values, on a failing read it holds
  // what was read.
  StatusCode GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) override;
  // The service's result passed through unchanged (0 valid, 1 a named object is missing, 2 an
  // object is invalid, 3 an object failed to unmarshal); the status is the call's.
  StatusCode ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) override;
  // The set is this connection's session's: the service drops it when the session ends open.
  StatusCode BeginChangeSet(StatusCode& status) override;
  StatusCode EndChangeSet(StatusCode& status, bool commit) override;

  // Both accessors of a kind give the same container, which lives as long as this proxy.
  const C_RPCNamedObjectContainer& GetPolicyGroupContainer() const override { return m_policyGroups; }
  C_RPCNamedObjectContainer& GetPolicyGroupContainer() override { return m_policyGroups; }
  const C_RPCNamedObjectContainer& GetSATransformContainer() const override { return m_saTransforms; }
  C_RPCNamedObjectContainer& GetSATransformContainer() override { return m_saTransforms; }
  const C_RPCNamedObjectContainer& GetSAProposalContainer() const override { return m_saProposals; }
  C_RPCNamedObjectContainer& GetSAProposalContainer() override { return m_saProposals; }
  const C_RPCNamedObjectContainer& GetSAActionContainer() const override { return m_saActions; }
  C_RPCNamedObjectContainer& GetSAActionContainer() override { return m_saActions; }
  const C_RPCNamedObjectContainer& GetSARuleContainer() const override { return m_saRules; }
  C_RPCNamedObjectContainer& GetSARuleContainer() override { return m_saRules; }
  const C_RPCNamedObjectContainer& GetSAConditionContainer() const override { return m_saConditions; }
  C_RPCNamedObjectContainer& GetSAConditionContainer() override { return m_saConditions; }
  const C_RPCNamedObjectContainer& GetFilterEntryContainer() const override { return m_filterEntries; }
  C_RPCNamedObjectContainer& GetFilterEntryContainer() override { return m_filterEntries; }
  const C_RPCNamedObjectContainer& GetIPProtocolEndpointContainer() const override { return m_endpoints; }
  C_RPCNamedObjectContainer& GetIPProtocolEndpointContainer() override { return m_endpoints; }
  const C_RPCNamedObjectContainer& GetIKEIdentityContainer() const override { return m_ikeIdentities; }
  C_RPCNamedObjectContainer& GetIKEIdentityContainer() override { return m_ikeIdentities; }
  const C_RPCNamedObjectContainer& GetCredentialContainer() const override { return m_credentials; }
  C_RPCNamedObjectContainer& GetCredentialContainer() override { return m_credentials; }
  const C_RPCNamedObjectContainer& GetOtherInfoContainer() const override { return m_otherInfos; }
  C_RPCNamedObjectContainer& GetOtherInfoContainer() override { return m_otherInfos; }
  const C_RPCNamedObjectContainer& GetCredentialManagementServiceContainer() const override {
    return m_credentialManagementServices;
  }
  C_RPCNamedObjectContainer& GetCredentialManagementServiceContainer() override {
    return m_credentialManagementServices;
  }

  // The type dispatch's accessors (StoreNamedObject, GetNextNamedObject, ...), onto the same
  // containers.
  C_NamedObjectContainer& IPSecPolicyGroups() override { return m_policyGroups; }
  C_NamedObjectContainer& ChangeIPSecPolicyGroups() override { return m_policyGroups; }
  C_NamedObjectContainer& SATransforms() override { return m_saTransforms; }
  C_NamedObjectContainer& ChangeSATransforms() override { return m_saTransforms; }
  C_NamedObjectContainer& SAProposals() override { return m_saProposals; }
  C_NamedObjectContainer& ChangeSAProposals() override { return m_saProposals; }
  C_NamedObjectContainer& SAActions() override { return m_saActions; }
  C_NamedObjectContainer& ChangeSAActions() override { return m_saActions; }
  C_NamedObjectContainer& SARules() override { return m_saRules; }
  C_NamedObjectContainer& ChangeSARules() override { return m_saRules; }
  C_NamedObjectContainer& SAConditions() override { return m_saConditions; }
  C_NamedObjectContainer& ChangeSAConditions() override { return m_saConditions; }
  C_NamedObjectContainer& FilterEntries() override { return m_filterEntries; }
  C_NamedObjectContainer& ChangeFilterEntries() override { return m_filterEntries; }
  C_NamedObjectContainer& IPProtocolEndpoints() override { return m_endpoints; }
  C_NamedObjectContainer& ChangeIPProtocolEndpoints() override { return m_endpoints; }
  C_NamedObjectContainer& IKEIdentities() override { return m_ikeIdentities; }
  C_NamedObjectContainer& ChangeIKEIdentities() override { return m_ikeIdentities; }
  C_NamedObjectContainer& Credentials() override { return m_credentials; }
  C_NamedObjectContainer& ChangeCredentials() override { return m_credentials; }
  C_NamedObjectContainer& OtherInfos() override { return m_otherInfos; }
  C_NamedObjectContainer& ChangeOtherInfos() override { return m_otherInfos; }
  C_NamedObjectContainer& CredentialManagementServices() override { return m_credentialManagementServices; }
  C_NamedObjectContainer& ChangeCredentialManagementServices() override { return m_credentialManagementServices; }

 private:
  TRefPointer<C_RPCClient> m_rpClient;
  // In the service's order; destroyed in the reverse, before the client is released.
  C_RPCNamedObjectContainer m_policyGroups;
  C_RPCNamedObjectContainer m_saTransforms;
  C_RPCNamedObjectContainer m_saProposals;
  C_RPCNamedObjectContainer m_saActions;
  C_RPCNamedObjectContainer m_saRules;
  C_RPCNamedObjectContainer m_saConditions;
  C_RPCNamedObjectContainer m_filterEntries;
  C_RPCNamedObjectContainer m_endpoints;
  C_RPCNamedObjectContainer m_ikeIdentities;
  C_RPCNamedObjectContainer m_credentials;
  C_RPCNamedObjectContainer m_otherInfos;
  C_RPCNamedObjectContainer m_credentialManagementServices;
};
