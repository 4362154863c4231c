// A policy store that hands every call to a real one, and refuses inserts when told: to make a
// store write fail at a chosen point of a longer operation.
#pragma once

#include <functional>
#include <string>

#include "q2ike/util/policystorebase.h"

namespace kvvpntest {

class FailingStore : public C_PolicyStoreBase {
 public:
  // Answers whether the insert of the object of that name fails (with -24, as a store that cannot
  // persist answers); unset: none fails.
  using InsertRule = std::function<bool(const std::string& name)>;

  explicit FailingStore(const TRefPointer<C_PolicyStoreBase>& inner)
      : m_inner(inner),
        m_groups(*this, inner->GetPolicyGroupContainer()),
        m_transforms(*this, inner->GetSATransformContainer()),
        m_proposals(*this, inner->GetSAProposalContainer()),
        m_actions(*this, inner->GetSAActionContainer()),
        m_rules(*this, inner->GetSARuleContainer()),
        m_conditions(*this, inner->GetSAConditionContainer()),
        m_entries(*this, inner->GetFilterEntryContainer()),
        m_endpoints(*this, inner->GetIPProtocolEndpointContainer()),
        m_identities(*this, inner->GetIKEIdentityContainer()),
        m_credentials(*this, inner->GetCredentialContainer()),
        m_infos(*this, inner->GetOtherInfoContainer()),
        m_services(*this, inner->GetCredentialManagementServiceContainer()) {}

  void FailInserts(InsertRule rule) { m_rule = std::move(rule); }
  int FailedInserts() const { return m_failed; }

  StatusCode GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) override {
    return m_inner->GetStatistics(status, statistics);
  }
  StatusCode ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) override {
    return m_inner->ValidatePolicyStoreConfiguration(status, state);
  }

#define KV_FAILING_STORE_KIND(container, member, reading, changing)            \
  const C_NamedObjectContainer& container() const override { return member; } \
  C_NamedObjectContainer& container() override { return member; }             \
  C_NamedObjectContainer& reading() override { return member; }               \
  C_NamedObjectContainer& changing() override { return member; }
  KV_FAILING_STORE_KIND(GetPolicyGroupContainer, m_groups, IPSecPolicyGroups, ChangeIPSecPolicyGroups)
  KV_FAILING_STORE_KIND(GetSATransformContainer, m_transforms, SATransforms, ChangeSATransforms)
  KV_FAILING_STORE_KIND(GetSAProposalContainer, m_proposals, SAProposals, ChangeSAProposals)
  KV_FAILING_STORE_KIND(GetSAActionContainer, m_actions, SAActions, ChangeSAActions)
  KV_FAILING_STORE_KIND(GetSARuleContainer, m_rules, SARules, ChangeSARules)
  KV_FAILING_STORE_KIND(GetSAConditionContainer, m_conditions, SAConditions, ChangeSAConditions)
  KV_FAILING_STORE_KIND(GetFilterEntryContainer, m_entries, FilterEntries, ChangeFilterEntries)
  KV_FAILING_STORE_KIND(GetIPProtocolEndpointContainer, m_endpoints, IPProtocolEndpoints, ChangeIPProtocolEndpoints)
  KV_FAILING_STORE_KIND(GetIKEIdentityContainer, m_identities, IKEIdentities, ChangeIKEIdentities)
  KV_FAILING_STORE_KIND(GetCredentialContainer, m_credentials, Credentials, ChangeCredentials)
  KV_FAILING_STORE_KIND(GetOtherInfoContainer, m_infos, OtherInfos, ChangeOtherInfos)
  KV_FAILING_STORE_KIND(GetCredentialManagementServiceContainer, m_services, CredentialManagementServices,
                        ChangeCredentialManagementServices)
#undef KV_FAILING_STORE_KIND

 private:
  class Container : public C_NamedObjectContainer {
   public:
    Container(FailingStore& store, C_NamedObjectContainer& inner) : m_store(store), m_inner(inner) {}
    StatusCode Insert(const TRefPointer<C_NamedObject>& rpObject) override {
      if (m_store.m_rule && rpObject && m_store.m_rule(rpObject->ObjectName().CStr())) {
        ++m_store.m_failed;
        return -24;
      }
      return m_inner.Insert(rpObject);
    }
    StatusCode Erase(const TConstString& name) override { return m_inner.Erase(name); }
    StatusCode Clear() override { return m_inner.Clear(); }
    StatusCode Find(TRefPointer<C_NamedObject>& rpResult, const TConstString& name) override {
      return m_inner.Find(rpResult, name);
    }
    StatusCode Next(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) override {
      return m_inner.Next(rpResult, current);
    }
    StatusCode GetStatistics(NamedObjectContainerStatistics& record) override { return m_inner.GetStatistics(record); }

   private:
    FailingStore& m_store;
    C_NamedObjectContainer& m_inner;
  };

  TRefPointer<C_PolicyStoreBase> m_inner;
  InsertRule m_rule;
  int m_failed = 0;
  // Reached through const accessors as well; the calls they forward change nothing themselves.
  mutable Container m_groups, m_transforms, m_proposals, m_actions, m_rules, m_conditions, m_entries, m_endpoints,
      m_identities, m_credentials, m_infos, m_services;
};

}  // namespace kvvpntest
