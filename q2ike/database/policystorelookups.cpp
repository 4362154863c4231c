// The policy store's four searches (the own IKE identity of an endpoint, the IKE rule for a peer,
// the IKE rule for a peer within one policy group, the IPsec rule for a flow) and the condition
// matching beneath them. Each search asks the lookup cache first and, on a miss, walks the
// objects through the link operations and enters what it found.
//
// A search takes no store-wide lock: each link operation holds the store lock for its own run
// and each cache call the cache's lock. The cache's generation keeps an answer found before a
// concurrent change out of the cache.
#include <cstring>

#include "mlib/log.h"
#include "q2ike/database/filterlist.h"
#include "q2ike/database/policystore.h"

namespace {

constexpr std::uint8_t kIKERuleKind = 0;
constexpr std::uint8_t kIPSecRuleKind = 1;

template <class T>
T* As(const TRefPointer<C_NamedObject>& object) {
  return static_cast<T*>(object.Get());
}

// Enters a search's answer. A cache that cannot take it costs a later search, not this answer.
void Remember(C_PolicyLookupCache& cache, E_LookupMap map, const C_LookupKey& key, const C_LookupResults& results,
              std::uint64_t generation) {
  StatusCode status = MSUCCESS;
  if (key.Status() >= 0) cache.Insert(status, map, key, results, generation);
}

}  // namespace

StatusCode C_PolicyStore::FindIKEIdentity(StatusCode& status, TRefPointer<C_IKEIdentity>& rpIdentity,
                                          const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint,
                                          const TConstString& context, E_IdentityType identityType) {
  rpIdentity.Reset();
  if (!rpEndpoint) return status = MERR_INVALID_ARGUMENT;

  C_LookupKey key;
  key.AddInt32(static_cast<std::int32_t>(identityType));
  key.AddObjectName(rpEndpoint.Get());
  key.AddString(context);
  C_LookupResults results;
  std::uint64_t generation = 0;
  StatusCode cached = MSUCCESS;
  m_lookupCache.Find(cached, IDENTITY_CACHE, key, results, generation);
  if (cached >= 0) {
    rpIdentity = As<C_IKEIdentity>(results.m_rpObjects[0]);
    Count(FIND_IKE_IDENTITY_CACHED);
    return status = MSUCCESS;
  }

  mTList<C_IKEIdentity> identities;
  status = MSUCCESS;
  ResolveIKEIdentityList(status, identities, rpEndpoint);
  if (status < 0) return status;
  for (auto it = identities.Begin(); it; ++it) {
    const C_IKEIdentity& identity = **it;
    TRefPointer<C_Identity> rpValue = identity.Identity();
    if (!rpValue || rpValue->IdentityType() != identityType || !identity.IKEIdentityContexts().Equals(context))
      continue;
    rpIdentity = *it;
    results.m_rpObjects[0] = rpIdentity.Get();
    Remember(m_lookupCache, IDENTITY_CACHE, key, results, generation);
    Count(FIND_IKE_IDENTITY_FOUND);
    return status = MSUCCESS;
  }
  Count(FIND_IKE_IDENTITY_NOT_FOUND);
  return status = MERR_NOT_FOUND;
}

StatusCode C_PolicyStore::FindIKERuleInPolicyGroup(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                                   const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                                   const TRefPointer<C_Identity>& rpPeerIdentity,
                                                   std::uint32_t direction, TRefPointer<C_SACondition>& rpCondition) {
  rpRule.Reset();
  rpCondition.Reset();
  if (!rpPolicyGroup || !rpPeerIdentity) return status = MERR_INVALID_ARGUMENT;

  C_LookupKey key;
  key.AddInt32(static_cast<std::int32_t>(direction));
  key.AddObjectName(rpPolicyGroup.Get());
  key.AddIdentity(rpPeerIdentity.Get());
  C_LookupResults results;
  std::uint64_t generation = 0;
  StatusCode cached = MSUCCESS;
  m_lookupCache.Find(cached, RULE_IN_POLICY_GROUP_CACHE, key, results, generation);
  if (cached >= 0) {
    rpCondition = As<C_SACondition>(results.m_rpObjects[0]);
    rpRule = As<C_SARule>(results.m_rpObjects[1]);
    Count(FIND_IKE_RULE_IN_GROUP_CACHED);
    return status = MSUCCESS;
  }

  mTList<C_SARule> rules;
  status = MSUCCESS;
  ResolveIKESARuleList(status, rules, rpPolicyGroup);
  if (status < 0) return status;
  for (auto it = rules.Begin(); it; ++it) {
    StatusCode found = MSUCCESS;
    FindConditionForIdentity(found, rpCondition, *it, rpPeerIdentity, direction);
    if (found < 0) continue;
    rpRule = *it;
    results.m_rpObjects[0] = rpCondition.Get();
    results.m_rpObjects[1] = rpRule.Get();
    Remember(m_lookupCache, RULE_IN_POLICY_GROUP_CACHE, key, results, generation);
    Count(FIND_IKE_RULE_IN_GROUP_FOUND);
    return status = MSUCCESS;
  }
  rpCondition.Reset();
  Count(FIND_IKE_RULE_IN_GROUP_NOT_FOUND);
  return status = MERR_NOT_FOUND;
}

StatusCode C_PolicyStore::FindIKERule(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                      const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint,
                                      const TRefPointer<C_Identity>& rpPeerIdentity, std::uint32_t direction,
                                      TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                      TRefPointer<C_SACondition>& rpCondition) {
  rpRule.Reset();
  rpPolicyGroup.Reset();
  rpCondition.Reset();
  if (!rpEndpoint || !rpPeerIdentity) return status = MERR_INVALID_ARGUMENT;

  C_LookupKey key;
  key.AddInt32(static_cast<std::int32_t>(direction));
  key.AddObjectName(rpEndpoint.Get());
  key.AddIdentity(rpPeerIdentity.Get());
  C_LookupResults results;
  std::uint64_t generation = 0;
  StatusCode cached = MSUCCESS;
  m_lookupCache.Find(cached, RULE_CACHE, key, results, generation);
  if (cached >= 0) {
    rpPolicyGroup = As<C_IPSecPolicyGroup>(results.m_rpObjects[0]);
    rpCondition = As<C_SACondition>(results.m_rpObjects[1]);
    rpRule = As<C_SARule>(results.m_rpObjects[2]);
    Count(FIND_IKE_RULE_CACHED);
    return status = MSUCCESS;
  }

  mTList<C_IPSecPolicyGroup> groups;
  status = MSUCCESS;
  ResolveIPSecPolicyGroupList(status, groups, rpEndpoint);
  if (status < 0) return status;
  for (auto it = groups.Begin(); it; ++it) {
    StatusCode found = MSUCCESS;
    // The full search of the group, with its own cache and counters.
    FindIKERuleInPolicyGroup(found, rpRule, *it, rpPeerIdentity, direction, rpCondition);
    if (found < 0) continue;
    rpPolicyGroup = *it;
    results.m_rpObjects[0] = rpPolicyGroup.Get();
    results.m_rpObjects[1] = rpCondition.Get();
    results.m_rpObjects[2] = rpRule.Get();
    Remember(m_lookupCache, RULE_CACHE, key, results, generation);
    Count(FIND_IKE_RULE_FOUND);
    return status = MSUCCESS;
  }
  rpRule.Reset();
  rpCondition.Reset();
  Count(FIND_IKE_RULE_NOT_FOUND);
  return status = MERR_NOT_FOUND;
}

StatusCode C_PolicyStore::FindIPSecRule(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                        const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                        const C_FiveTupleSelector& selector, std::uint32_t direction,
                                        IPAddress localAddress, TRefPointer<C_SACondition>& rpCondition) {
  rpRule.Reset();
  rpCondition.Reset();
  if (!rpPolicyGroup) return status = MERR_INVALID_ARGUMENT;

  C_LookupKey key;
  key.AddBytes(localAddress);
  FilterList::AddSelectorToKey(key, selector);
  key.AddObjectName(rpPolicyGroup.Get());
  key.AddInt32(static_cast<std::int32_t>(direction));
  C_LookupResults results;
  std::uint64_t generation = 0;
  StatusCode cached = MSUCCESS;
  m_lookupCache.Find(cached, IPSEC_RULE_CACHE, key, results, generation);
  if (cached >= 0) {
    rpCondition = As<C_SACondition>(results.m_rpObjects[0]);
    rpRule = As<C_SARule>(results.m_rpObjects[1]);
    Count(FIND_IPSEC_RULE_CACHED);
    return status = MSUCCESS;
  }

  mTList<C_SARule> rules;
  status = MSUCCESS;
  ResolveIPSecSARuleList(status, rules, rpPolicyGroup);
  if (status < 0) return status;
  for (auto it = rules.Begin(); it; ++it) {
    StatusCode found = MSUCCESS;
    FindConditionForSelector(found, rpCondition, *it, selector, direction, localAddress);
    if (found < 0) continue;
    rpRule = *it;
    results.m_rpObjects[0] = rpCondition.Get();
    results.m_rpObjects[1] = rpRule.Get();
    Remember(m_lookupCache, IPSEC_RULE_CACHE, key, results, generation);
    Count(FIND_IPSEC_RULE_FOUND);
    return status = MSUCCESS;
  }
  rpCondition.Reset();
  Count(FIND_IPSEC_RULE_NOT_FOUND);
  return status = MERR_NOT_FOUND;
}

StatusCode C_PolicyStore::FindConditionForIdentity(StatusCode& status, TRefPointer<C_SACondition>& rpCondition,
                                                   const TRefPointer<C_SARule>& rpRule,
                                                   const TRefPointer<C_Identity>& rpIdentity,
                                                   std::uint32_t direction) {
  rpCondition.Reset();
  mTList<C_SACondition> conditions;
  status = MSUCCESS;
  ResolveSAConditionList(status, conditions, rpRule);
  if (status < 0) return status;
  const std::uint8_t ruleKind = rpRule->SARuleType() == SA_RULE_IPSEC ? kIPSecRuleKind : kIKERuleKind;
  for (auto it = conditions.Begin(); it; ++it) {
    if (!ConditionMatchesIdentity(ruleKind, *it, rpIdentity, direction)) continue;
    rpCondition = *it;
    return status = MSUCCESS;
  }
  return status = MERR_NOT_FOUND;
}

StatusCode C_PolicyStore::FindConditionForSelector(StatusCode& status, TRefPointer<C_SACondition>& rpCondition,
                                                   const TRefPointer<C_SARule>& rpRule,
                                                   const C_FiveTupleSelector& selector, std::uint32_t direction,
                                                   const IPAddress& localAddress) {
  rpCondition.Reset();
  mTList<C_SACondition> conditions;
  status = MSUCCESS;
  ResolveSAConditionList(status, conditions, rpRule);
  if (status < 0) return status;
  const std::uint8_t ruleKind = rpRule->SARuleType() == SA_RULE_IPSEC ? kIPSecRuleKind : kIKERuleKind;
  for (auto it = conditions.Begin(); it; ++it) {
    if (!ConditionMatchesSelector(ruleKind, *it, selector, direction, localAddress)) continue;
    rpCondition = *it;
    return status = MSUCCESS;
  }
  return status = MERR_NOT_FOUND;
}

bool C_PolicyStore::ConditionMatchesIdentity(std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCondition,
                                             const TRefPointer<C_Identity>& rpIdentity, std::uint32_t direction) {
  if (!FilterList::DirectionMatches(*rpCondition, direction)) return false;
  mTList<C_FilterEntry> entries;
  StatusCode status = MSUCCESS;
  ResolveSAFilterEntryList(status, entries, rpCondition, ruleKind);
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "FilterEntryList failed. mstatus = %d", static_cast<int>(status));
    return false;
  }
  for (auto it = entries.Begin(); it; ++it)
    if (!FilterEntryMatchesIdentity(*it, rpIdentity)) return false;
  return true;
}

bool C_PolicyStore::ConditionMatchesSelector(std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCondition,
                                             const C_FiveTupleSelector& selector, std::uint32_t direction,
                                             const IPAddress& localAddress) {
  if (!FilterList::DirectionMatches(*rpCondition, direction)) return false;
  mTList<C_FilterEntry> entries;
  StatusCode status = MSUCCESS;
  ResolveSAFilterEntryList(status, entries, rpCondition, ruleKind);
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "FilterEntryList failed. mstatus = %d", static_cast<int>(status));
    return false;
  }
  for (auto it = entries.Begin(); it; ++it)
    if (!FilterEntryMatchesSelector(*it, selector, localAddress)) return false;
  return true;
}

bool C_PolicyStore::FilterEntryMatchesIdentity(const TRefPointer<C_FilterEntry>& rpEntry,
                                               const TRefPointer<C_Identity>& rpIdentity) {
  return rpEntry && rpIdentity && FilterList::FilterEntryMatchesIdentity(*rpEntry, *rpIdentity);
}

bool C_PolicyStore::FilterEntryMatchesSelector(const TRefPointer<C_FilterEntry>& rpEntry,
                                               const C_FiveTupleSelector& selector, const IPAddress& localAddress) {
  return rpEntry && FilterList::FilterEntryMatchesSelector(rpEntry, selector, localAddress);
}

bool C_PolicyStore::MatchSubnet(const IPAddress& address, const IPAddress& subnet, const IPAddress& mask) {
  return FilterList::MatchSubnet(address, subnet, mask);
}

void C_FiveTupleSelector::BuildFromFilterEntries(StatusCode& status, C_LocalPolicyStore& store,
                                                 const TRefPointer<C_SACondition>& condition,
                                                 const IPAddress& localAddress) {
  *this = C_FiveTupleSelector();
  if (status < 0) return;
  mTList<C_FilterEntry> entries;
  store.ResolveSAFilterEntryList(status, entries, condition, kIPSecRuleKind);
  if (status < 0) return;
  for (auto it = entries.Begin(); it; ++it) {
    status = AddFilterEntry(*it, localAddress);
    if (status < 0) return;
  }
}
