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

// The rule kind that goes to ResolveSAFilterEntryList along with a condition. FirstCondition
// derives it from the rule's type; BuildFromFilterEntries has no rule to ask and passes the IPsec
// kind itself.
constexpr std::uint8_t kIKERuleKind = 0;
constexpr std::uint8_t kIPSecRuleKind = 1;

// The cast is unchecked and holds only because each cache map has a fixed slot order: condition
// then rule for the two searches that go through RuleSearch; group, condition, rule for
// FindIKERule; the identity alone for FindIKEIdentity. Whoever changes the slots that a search's
// match step fills must change its load step too.
template <class T>
T* As(const TRefPointer<C_NamedObject>& object) {
  return static_cast<T*>(object.Get());
}

// Enters a search's answer. A cache that cannot take it costs a later search, not this answer.
void Remember(C_PolicyLookupCache& cache, E_LookupMap map, const C_LookupKey& key, const C_LookupResults& results,
              std::uint64_t generation) {
  // The insert's status stays local, so a failed insert cannot turn a found answer into an error.
  StatusCode status = MSUCCESS;
  // A key with a negative status is not entered: with a part missing, it could stand for a
  // different search as well.
  if (key.Status() >= 0) cache.Insert(status, map, key, results, generation);
}

// The steps every search shares. The cache first: a hit hands its objects to `load`. On a miss
// the candidates `resolve` lists, in order: the first that `match` takes (filling the results) is
// the answer and enters the cache. `cached` is the search's first counter; its found and not-found
// counters follow it.
template <class T, class Load, class Resolve, class Match, class CountFn>
StatusCode CachedSearch(StatusCode& status, C_PolicyLookupCache& cache, E_LookupMap map, const C_LookupKey& key,
                        E_PolicyStoreCounter cached, CountFn&& count, Load&& load, Resolve&& resolve,
                        Match&& match) {
  C_LookupResults results;
  // Find receives this before the candidates are resolved, and Insert gets the same value back.
  // Taking it after the walk would let an answer built from objects that changed meanwhile pass as
  // current.
  std::uint64_t generation = 0;
  // The lookup has a status of its own because a miss is not a failure of the search. Any negative
  // value, whatever its cause, leads to the walk below.
  StatusCode hit = MSUCCESS;
  cache.Find(hit, map, key, results, generation);
  if (hit >= 0) {
    load(results);
    count(cached);
    return status = MSUCCESS;
  }

  mTList<T> candidates;
  status = MSUCCESS;
  resolve(status, candidates);
  // A failure to list the candidates goes back to the caller unchanged and counts neither as found
  // nor as not found.
  if (status < 0) return status;
  for (auto it = candidates.Begin(); it; ++it) {
    // The first match ends the walk, so the order in which `resolve` lists the candidates decides
    // which of several matching ones wins.
    if (!match(*it, results)) continue;
    Remember(cache, map, key, results, generation);
    // Relies on the three enumerators of a search being adjacent and in order. With
    // FIND_IKE_RULE_CACHED as `cached`, a rule found by walking counts at that value plus 1 and a
    // search without an answer at plus 2.
    count(static_cast<E_PolicyStoreCounter>(cached + 1));
    return status = MSUCCESS;
  }
  // Nothing is entered for a search that finds nothing, so the same question walks the objects
  // again next time.
  count(static_cast<E_PolicyStoreCounter>(cached + 2));
  return status = MERR_NOT_FOUND;
}

// A search for a rule among the rules `resolve` lists: the first for which `findCondition` finds a
// condition. The answer is that condition (first) and the rule; on failure the condition is reset.
template <class CountFn, class Resolve, class FindCondition>
StatusCode RuleSearch(StatusCode& status, C_PolicyLookupCache& cache, E_LookupMap map, const C_LookupKey& key,
                      E_PolicyStoreCounter cached, CountFn&& count, TRefPointer<C_SARule>& rpRule,
                      TRefPointer<C_SACondition>& rpCondition, Resolve&& resolve, FindCondition&& findCondition) {
  // The outcome is read from `status`, which CachedSearch sets on each of its paths, so the return
  // value is not needed.
  CachedSearch<C_SARule>(
      status, cache, map, key, cached, count,
      [&](const C_LookupResults& results) {
        rpCondition = As<C_SACondition>(results.m_rpObjects[0]);
        rpRule = As<C_SARule>(results.m_rpObjects[1]);
      },
      resolve,
      [&](const TRefPointer<C_SARule>& rpCandidate, C_LookupResults& results) {
        StatusCode found = MSUCCESS;
        // Both callers' `findCondition` writes straight into the caller's rpCondition, which is
        // why the result slots can be filled from it below. A negative status, be it no match or
        // an error in this one rule, only moves the search on to the next rule.
        findCondition(found, rpCandidate);
        if (found < 0) return false;
        // The rule is set only once its condition is found. After a failed search it therefore
        // still holds the null that the callers stored before the search, and only the condition
        // needs a reset at the end.
        rpRule = rpCandidate;
        results.m_rpObjects[0] = rpCondition.Get();
        results.m_rpObjects[1] = rpRule.Get();
        return true;
      });
  if (status < 0) rpCondition.Reset();
  return status;
}

// The first condition of a rule that `matches` takes.
template <class Matches>
StatusCode FirstCondition(C_PolicyStore& store, StatusCode& status, TRefPointer<C_SACondition>& rpCondition,
                          const TRefPointer<C_SARule>& rpRule, Matches&& matches) {
  // RuleSearch passes the same reference for one rule after another, so each try has to start from
  // null.
  rpCondition.Reset();
  mTList<C_SACondition> conditions;
  status = MSUCCESS;
  store.ResolveSAConditionList(status, conditions, rpRule);
  if (status < 0) return status;
  // A rule type other than SA_RULE_IPSEC counts as IKE. The rule is dereferenced here, so callers
  // must pass one that is not null.
  const std::uint8_t ruleKind = rpRule->SARuleType() == SA_RULE_IPSEC ? kIPSecRuleKind : kIKERuleKind;
  for (auto it = conditions.Begin(); it; ++it) {
    if (!matches(ruleKind, *it)) continue;
    rpCondition = *it;
    return status = MSUCCESS;
  }
  return status = MERR_NOT_FOUND;
}

// Whether a condition holds for the direction and every one of its filter entries passes `entryMatches`.
template <class EntryMatches>
bool AllFilterEntriesMatch(C_PolicyStore& store, std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCondition,
                           std::uint32_t direction, EntryMatches&& entryMatches) {
  // The direction is tested first because it needs only the condition itself; a condition for
  // another direction is turned down without resolving its entries.
  if (!FilterList::DirectionMatches(*rpCondition, direction)) return false;
  mTList<C_FilterEntry> entries;
  StatusCode status = MSUCCESS;
  store.ResolveSAFilterEntryList(status, entries, rpCondition, ruleKind);
  // A condition whose entries cannot be read counts as not matching, since those entries might
  // have excluded the peer or flow. The bool result cannot carry the status, so it goes to the log
  // and the search continues with the next condition.
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "FilterEntryList failed. mstatus = %d", static_cast<int>(status));
    return false;
  }
  // The entries are joined by "and": if the second of three fails, the third is not looked at.
  // With no entries the loop does not run and the result is true, so such a condition rests on its
  // direction alone.
  for (auto it = entries.Begin(); it; ++it)
    if (!entryMatches(*it)) return false;
  return true;
}

}  // namespace

// The key holds the three inputs that decide the answer: the identity type, the endpoint and the
// context. If the match below comes to depend on a further argument, that argument must enter the
// key too, or an answer cached for one value would be returned for another.
StatusCode C_PolicyStore::FindIKEIdentity(StatusCode& status, TRefPointer<C_IKEIdentity>& rpIdentity,
                                          const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint,
                                          const TConstString& context, E_IdentityType identityType) {
  rpIdentity.Reset();
  // A null endpoint ends the search before the key is built, so it touches neither the cache nor
  // the counters.
  if (!rpEndpoint) return status = MERR_INVALID_ARGUMENT;

  C_LookupKey key;
  key.AddInt32(static_cast<std::int32_t>(identityType));
  key.AddObjectName(rpEndpoint.Get());
  key.AddString(context);
  // The lambdas capture locals and arguments by reference. That holds because CachedSearch calls
  // them before it returns and does not keep them.
  return CachedSearch<C_IKEIdentity>(
      status, m_lookupCache, IDENTITY_CACHE, key, FIND_IKE_IDENTITY_CACHED,
      [this](E_PolicyStoreCounter counter) { Count(counter); },
      [&](const C_LookupResults& results) { rpIdentity = As<C_IKEIdentity>(results.m_rpObjects[0]); },
      [&](StatusCode& resolved, mTList<C_IKEIdentity>& identities) {
        ResolveIKEIdentityList(resolved, identities, rpEndpoint);
      },
      [&](const TRefPointer<C_IKEIdentity>& rpCandidate, C_LookupResults& results) {
        const C_IKEIdentity& identity = *rpCandidate;
        TRefPointer<C_Identity> rpValue = identity.Identity();
        // The null test has to come first, as the type is read through the pointer. The contexts
        // are compared as a whole, not searched for the wanted one.
        if (!rpValue || rpValue->IdentityType() != identityType || !identity.IKEIdentityContexts().Equals(context))
          return false;
        rpIdentity = rpCandidate;
        results.m_rpObjects[0] = rpIdentity.Get();
        return true;
      });
}

// Besides serving direct callers, this is the step that FindIKERule runs for each policy group, so
// a change to its counting or caching shows up in that search as well.
StatusCode C_PolicyStore::FindIKERuleInPolicyGroup(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                                   const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                                   const TRefPointer<C_Identity>& rpPeerIdentity,
                                                   std::uint32_t direction, TRefPointer<C_SACondition>& rpCondition) {
  rpRule.Reset();
  rpCondition.Reset();
  if (!rpPolicyGroup || !rpPeerIdentity) return status = MERR_INVALID_ARGUMENT;

  C_LookupKey key;
  // The direction belongs in the key because it takes part in the condition test: the same group
  // and peer can give a different rule for another direction.
  key.AddInt32(static_cast<std::int32_t>(direction));
  key.AddObjectName(rpPolicyGroup.Get());
  key.AddIdentity(rpPeerIdentity.Get());
  return RuleSearch(
      status, m_lookupCache, RULE_IN_POLICY_GROUP_CACHE, key, FIND_IKE_RULE_IN_GROUP_CACHED,
      [this](E_PolicyStoreCounter counter) { Count(counter); }, rpRule, rpCondition,
      [&](StatusCode& resolved, mTList<C_SARule>& rules) { ResolveIKESARuleList(resolved, rules, rpPolicyGroup); },
      [&](StatusCode& found, const TRefPointer<C_SARule>& rpCandidate) {
        FindConditionForIdentity(found, rpCondition, rpCandidate, rpPeerIdentity, direction);
      });
}

// Runs the group search on one policy group of the endpoint after another. With both caches empty,
// two groups and a matching rule only in the second, the group counters record one not-found and
// one found, the endpoint's counters one found, and each of the two caches gains an entry.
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
  CachedSearch<C_IPSecPolicyGroup>(
      status, m_lookupCache, RULE_CACHE, key, FIND_IKE_RULE_CACHED,
      [this](E_PolicyStoreCounter counter) { Count(counter); },
      [&](const C_LookupResults& results) {
        rpPolicyGroup = As<C_IPSecPolicyGroup>(results.m_rpObjects[0]);
        rpCondition = As<C_SACondition>(results.m_rpObjects[1]);
        rpRule = As<C_SARule>(results.m_rpObjects[2]);
      },
      [&](StatusCode& resolved, mTList<C_IPSecPolicyGroup>& groups) {
        ResolveIPSecPolicyGroupList(resolved, groups, rpEndpoint);
      },
      [&](const TRefPointer<C_IPSecPolicyGroup>& rpCandidate, C_LookupResults& results) {
        // The group's outcome is kept apart from the status of the whole search: a group that has
        // no rule, or whose search failed, only leads on to the next group.
        StatusCode found = MSUCCESS;
        // The full search of the group, with its own cache and counters.
        FindIKERuleInPolicyGroup(found, rpRule, rpCandidate, rpPeerIdentity, direction, rpCondition);
        if (found < 0) return false;
        rpPolicyGroup = rpCandidate;
        results.m_rpObjects[0] = rpPolicyGroup.Get();
        results.m_rpObjects[1] = rpCondition.Get();
        results.m_rpObjects[2] = rpRule.Get();
        return true;
      });
  // The group search writes the rule and condition directly, so both are cleared when the whole
  // search fails. The policy group is assigned only after a success and is still null here.
  if (status < 0) {
    rpRule.Reset();
    rpCondition.Reset();
  }
  return status;
}

StatusCode C_PolicyStore::FindIPSecRule(StatusCode& status, TRefPointer<C_SARule>& rpRule,
                                        const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup,
                                        const C_FiveTupleSelector& selector, std::uint32_t direction,
                                        IPAddress localAddress, TRefPointer<C_SACondition>& rpCondition) {
  rpRule.Reset();
  rpCondition.Reset();
  if (!rpPolicyGroup) return status = MERR_INVALID_ARGUMENT;

  C_LookupKey key;
  // The local address is part of the key because the filter entries are matched against it as well
  // as against the selector: the same flow and group can give another rule at another address.
  key.AddBytes(localAddress);
  FilterList::AddSelectorToKey(key, selector);
  key.AddObjectName(rpPolicyGroup.Get());
  key.AddInt32(static_cast<std::int32_t>(direction));
  return RuleSearch(
      status, m_lookupCache, IPSEC_RULE_CACHE, key, FIND_IPSEC_RULE_CACHED,
      [this](E_PolicyStoreCounter counter) { Count(counter); }, rpRule, rpCondition,
      [&](StatusCode& resolved, mTList<C_SARule>& rules) { ResolveIPSecSARuleList(resolved, rules, rpPolicyGroup); },
      [&](StatusCode& found, const TRefPointer<C_SARule>& rpCandidate) {
        FindConditionForSelector(found, rpCondition, rpCandidate, selector, direction, localAddress);
      });
}

// Differs from the selector variant below only in the test it hands to FirstCondition. Both leave
// the condition null unless they succeed.
StatusCode C_PolicyStore::FindConditionForIdentity(StatusCode& status, TRefPointer<C_SACondition>& rpCondition,
                                                   const TRefPointer<C_SARule>& rpRule,
                                                   const TRefPointer<C_Identity>& rpIdentity,
                                                   std::uint32_t direction) {
  return FirstCondition(*this, status, rpCondition, rpRule,
                        [&](std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCandidate) {
                          return ConditionMatchesIdentity(ruleKind, rpCandidate, rpIdentity, direction);
                        });
}

StatusCode C_PolicyStore::FindConditionForSelector(StatusCode& status, TRefPointer<C_SACondition>& rpCondition,
                                                   const TRefPointer<C_SARule>& rpRule,
                                                   const C_FiveTupleSelector& selector, std::uint32_t direction,
                                                   const IPAddress& localAddress) {
  return FirstCondition(*this, status, rpCondition, rpRule,
                        [&](std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCandidate) {
                          return ConditionMatchesSelector(ruleKind, rpCandidate, selector, direction, localAddress);
                        });
}

bool C_PolicyStore::ConditionMatchesIdentity(std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCondition,
                                             const TRefPointer<C_Identity>& rpIdentity, std::uint32_t direction) {
  return AllFilterEntriesMatch(*this, ruleKind, rpCondition, direction, [&](const TRefPointer<C_FilterEntry>& rpEntry) {
    return FilterEntryMatchesIdentity(rpEntry, rpIdentity);
  });
}

bool C_PolicyStore::ConditionMatchesSelector(std::uint8_t ruleKind, const TRefPointer<C_SACondition>& rpCondition,
                                             const C_FiveTupleSelector& selector, std::uint32_t direction,
                                             const IPAddress& localAddress) {
  return AllFilterEntriesMatch(*this, ruleKind, rpCondition, direction, [&](const TRefPointer<C_FilterEntry>& rpEntry) {
    return FilterEntryMatchesSelector(rpEntry, selector, localAddress);
  });
}

bool C_PolicyStore::FilterEntryMatchesIdentity(const TRefPointer<C_FilterEntry>& rpEntry,
                                               const TRefPointer<C_Identity>& rpIdentity) {
  // A null on either side is a mismatch, so a single null entry rules out its whole condition.
  // Both pointers are tested before they are dereferenced.
  return rpEntry && rpIdentity && FilterList::FilterEntryMatchesIdentity(*rpEntry, *rpIdentity);
}

bool C_PolicyStore::FilterEntryMatchesSelector(const TRefPointer<C_FilterEntry>& rpEntry,
                                               const C_FiveTupleSelector& selector, const IPAddress& localAddress) {
  return rpEntry && FilterList::FilterEntryMatchesSelector(rpEntry, selector, localAddress);
}

bool C_PolicyStore::MatchSubnet(const IPAddress& address, const IPAddress& subnet, const IPAddress& mask) {
  return FilterList::MatchSubnet(address, subnet, mask);
}

// The selector is cleared first, even when the status comes in negative, so one that is used again
// keeps nothing from its earlier contents. After a failed entry it still holds what the entries
// before it added; callers must check the status before using it.
void C_FiveTupleSelector::BuildFromFilterEntries(StatusCode& status, C_LocalPolicyStore& store,
                                                 const TRefPointer<C_SACondition>& condition,
                                                 const IPAddress& localAddress) {
  *this = C_FiveTupleSelector();
  if (status < 0) return;
  mTList<C_FilterEntry> entries;
  // There is no rule here to take the kind from, so the condition's entries are resolved as those
  // of an IPsec rule.
  store.ResolveSAFilterEntryList(status, entries, condition, kIPSecRuleKind);
  if (status < 0) return;
  for (auto it = entries.Begin(); it; ++it) {
    status = AddFilterEntry(*it, localAddress);
    if (status < 0) return;
  }
}
