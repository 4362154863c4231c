/*
 * Turns the IPsec policy of an endpoint into engine SPD entries and keeps track of which rule,
 * action and condition each came from. Rebuild walks the policy store and MakeEntry installs the
 * entries of each condition with its UID as the engine context, which is how an engine handle
 * leads back to the policy. AddSABundle records a bundle for a phase-2 session, InsertSABundles
 * installs it in both directions, and RemoveSABundle takes it and its SAs out again. IPComp SAs
 * can be shared between sessions, so a separate engine job looks for other users before deleting
 * them.
 */
#include "q2ike/manager/managerconditionspd.h"

#include <cstring>
#include <new>

#include "mlib/log.h"
#include "mlib/mtlist"
#include "mlib/syncobject.h"
#include "mlib/bytearray.h"
#include "q2ike/database/policystore.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/sarule.h"

namespace {

constexpr const char* kSource = "q2ike/manager/managerconditionspd";
constexpr std::uint32_t kMsgAllocationFailed = 0x80A10001;
constexpr std::uint32_t kMsgUnsupportedAction = 0x80A10002;
constexpr std::uint32_t kMsgFindSPDEntryFailed = 0x80A10003;
constexpr std::uint32_t kMsgRemoveSABundleFailed = 0x80A10004;
constexpr std::uint32_t kMsgNotFound = 0x80A10005;
constexpr std::uint32_t kMsgIPCompJobFailed = 0x80A10006;

StatusCode NotFound() {
  LogInfo(GetGlobalLog(), kMsgNotFound, "TMap<T>::Erase did not find object");
  return MERR_NOT_FOUND;
}

}  // namespace

// Checks the size only. ToEngineSelector copies one type onto the other byte by byte, so their
// fields must also stay in the same order and format.
static_assert(sizeof(q2control::SPDSelector) == sizeof(SPDSelector));

// Converts a policy selector to the engine's form. With swapEnds, source and destination trade
// places: a selector for A to B becomes B to A, which is how the same traffic looks when it
// arrives. The other fields stay as they are, and the caller's selector is not changed.
q2control::SPDSelector ToEngineSelector(const C_FiveTupleSelector& selector, bool swapEnds) {
  C_FiveTupleSelector converted = selector;
  if (swapEnds) {
    converted.Source = selector.Destination;
    converted.Destination = selector.Source;
  }
  SPDSelector native{};
  converted.ToIPSecSelector(native);
  q2control::SPDSelector out{};
  std::memcpy(&out, &native, sizeof(out));
  return out;
}

// Puts a bypass entry at the head of each direction's list. The zeroed selector has no presence
// bits, so it sets no condition on the traffic. The entry objects go away at the end of each pass,
// but that only returns their handles; the engine entries stay. If the second insert fails, the
// first entry remains.
StatusCode InsertPassthroughEntries(C_Q2IPSecSPD& spd) {
  const q2control::SPDSelector any{};
  for (std::uint32_t direction : {q2control::kSPDInbound, q2control::kSPDOutbound}) {
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry;
    const StatusCode status = spd.Insert(rpEntry, direction, any, q2control::kSPDActionBypass, 0, nullptr);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

C_CondSPDEntry::C_CondSPDEntry(StatusCode& status) : m_mutex(status) {}

// Without the flag the engine entries stay installed, and only the client handles go back when
// their last holder is gone.
C_CondSPDEntry::~C_CondSPDEntry() {
  if (m_bDeleteEngineEntries != 0) DeleteSPDEntries();
}

// Tries both directions even if the first fails, and returns the first failure. Both references
// are dropped in any case, so InsertSABundles ends in MERR_WRONG_STATE afterwards.
StatusCode C_CondSPDEntry::DeleteSPDEntries() {
  SyncLock lock(m_mutex);
  StatusCode result = MSUCCESS;
  for (TRefPointer<C_Q2IPSecSPDEntry>* held : {&m_rpInboundEntry, &m_rpOutboundEntry}) {
    if (!*held) continue;
    const StatusCode status = (*held)->Delete();
    if (status < 0 && result >= 0) result = status;
    held->Reset();
  }
  return result;
}

// Installs one bundle in both directions, with the selector's ends swapped for inbound, and gives
// both engine bundles the same UID as context. The inbound and outbound arrays must each hold
// count keys. An entry whose condition covers one direction only lacks one of the engine entries
// and gets MERR_WRONG_STATE.
StatusCode C_CondSPDEntry::InsertSABundles(C_CondSPDBundle* bundle, const C_FiveTupleSelector& selector,
                                           std::uint32_t count, const q2control::SAIndex* inbound,
                                           const q2control::SAIndex* outbound, bool clearOutboundSource) {
  TRefPointer<C_CondSPDBundle> rpBundle = bundle;
  SyncLock lock(m_mutex);
  if (!m_rpInboundEntry || !m_rpOutboundEntry) return MERR_WRONG_STATE;
  q2control::SPDSelector outboundSelector = ToEngineSelector(selector, false);
  const q2control::SPDSelector inboundSelector = ToEngineSelector(selector, true);
  // Dropping the presence bit takes the source out of the outbound match; the inbound selector
  // keeps both ends.
  if (clearOutboundSource) outboundSelector.present &= ~q2control::kSelectorHasSource;
  StatusCode status = m_rpInboundEntry->AddSABundle(rpBundle->m_rpInboundBundle, inboundSelector, inbound, count,
                                                    rpBundle->m_uid, nullptr);
  if (status < 0) {
    m_rpInboundEntry.Reset();
    m_rpOutboundEntry.Reset();
    return status;
  }
  status = m_rpOutboundEntry->AddSABundle(rpBundle->m_rpOutboundBundle, outboundSelector, outbound, count,
                                          rpBundle->m_uid, nullptr);
  if (status < 0) {
    m_rpInboundEntry->Delete();
    m_rpInboundEntry.Reset();
    m_rpOutboundEntry.Reset();
    return status;
  }
  return MSUCCESS;
}

// Deletes the SAs that the two engine bundles list, then the bundles. It carries on after a
// failure so that as much as possible is removed, and returns the first failure. With an inbound
// list of one ESP and one IPComp SA, the ESP SA is deleted at once while the IPComp SA is kept in
// ipcomp[0] for the job below.
StatusCode C_CondSPDBundle::RemoveSAs() {
  SyncLock lock(m_rpEntry->m_mutex);
  TRefPointer<C_Q2IPSecSAD> rpSAD;
  StatusCode result = m_rpIPSecNetworkInterface->GetSAD(rpSAD);
  if (result < 0) return result;
  auto count = [&result](StatusCode status) {
    if (status < 0 && result >= 0) result = status;
  };
  TRefPointer<C_Q2IPSecSADEntry> ipcomp[2];
  TRefPointer<C_Q2IPSecSABundleEntry>* held[2] = {&m_rpInboundBundle, &m_rpOutboundBundle};
  for (int direction = 0; direction < 2; ++direction) {
    TRefPointer<C_Q2IPSecSABundleEntry>& rpBundle = *held[direction];
    if (!rpBundle) continue;
    // The SA list belongs to the bundle's info, so it must be read before the bundle's Delete
    // clears the handle.
    const q2control::SABundleInfo* info = rpBundle->GetInfo();
    if (info != nullptr && info->sa_list != nullptr) {
      for (std::uint32_t i = 0; i < info->sa_count; ++i) {
        const q2control::SAIndex& key = info->sa_list[i];
        TRefPointer<C_Q2IPSecSADEntry> rpSA;
        const StatusCode found = rpSAD->Lookup(rpSA, key);
        // An SA that is already gone counts as a failure in the result, but the rest of the list
        // is still handled.
        if (found == MERR_NOT_FOUND) {
          count(found);
        } else if (found >= 0 && key.sa_type == q2control::kSATypeIPComp) {
          ipcomp[direction] = rpSA;
        } else if (found >= 0) {
          count(rpSA->Delete());
        }
      }
    }
    count(rpBundle->Delete());
    rpBundle.Reset();
  }
  if (ipcomp[0] || ipcomp[1]) {
    // The engine that runs the job is reached through session, phase 1, peer and network
    // interface. If a link is missing the result is MERR_WRONG_STATE, and the IPComp SAs stay
    // installed.
    auto* session = dynamic_cast<C_QuickModeSession*>(m_rpPhase2Session.Get());
    C_Peer* peer = session != nullptr && session->m_rpPhase1 != nullptr ? session->m_rpPhase1->GetPeer() : nullptr;
    C_NetworkInterface* networkInterface = peer != nullptr ? peer->GetNetworkInterface() : nullptr;
    C_Engine* engine = networkInterface != nullptr ? networkInterface->GetEngine() : nullptr;
    if (engine == nullptr) {
      count(MERR_WRONG_STATE);
    } else {
      // The job holds references of its own on the SAs and the session, so they outlive this
      // bundle until the job has run.
      TAutoPointer<Runnable> apJob(new (std::nothrow) DeleteUnusedIPCompSAs(networkInterface, ipcomp[0].Get(),
                                                                           ipcomp[1].Get(), m_rpPhase2Session.Get()));
      if (!apJob) {
        LogError(GetGlobalLog(), kMsgIPCompJobFailed, "Failed to new DeleteUnusedIPCompSAs");
        count(MERR_NO_MEMORY);
      } else {
        count(engine->Submit(apJob));
      }
    }
  }
  return result;
}

namespace {

// An SA is identified by SPI, destination and type together, so an equal SPI alone is no match.
// The destination is compared over four bytes. A deleted entry has null info and matches nothing.
bool SameIndex(const SADescription& description, const q2control::SAEntryInfo* entry) {
  if (entry == nullptr) return false;
  const q2control::SAIndex& key = entry->description.sa_index;
  return description.index.spi == key.spi && std::memcmp(description.index.destination, key.destination, 4) == 0 &&
         description.index.sa_type == key.sa_type;
}

// Marks the job's IPComp SAs that another completed phase-2 session lists.
class IPCompUseVisitor : public C_EngineVisitor {
 public:
  explicit IPCompUseVisitor(DeleteUnusedIPCompSAs& job) : C_EngineVisitor(0), m_job(job) {}
  StatusCode VisitPhase2Session(C_Phase2Session* session) override {
    // The session being removed still lists the SAs itself, so counting it would keep them
    // forever. Sessions that are not complete do not count as users either.
    if (session->GetUID() == m_job.m_rpPhase2Session->GetUID() || !session->IsComplete()) return MSUCCESS;
    auto* quick = dynamic_cast<C_QuickModeSession*>(session);
    if (quick == nullptr) return MSUCCESS;
    const C_Q2IPSecSADEntry* inbound = m_job.m_rpInboundIPComp.Get();
    const C_Q2IPSecSADEntry* outbound = m_job.m_rpOutboundIPComp.Get();
    const std::uint32_t count = quick->GetSACount();
    // The flags are only set here, not cleared, so a use found in one session still holds after
    // later sessions are visited.
    for (std::uint32_t i = 0; i < count; ++i) {
      SADescription d{};
      if (inbound != nullptr && quick->GetInboundSA(d, i) >= 0 && SameIndex(d, inbound->GetInfo()))
        m_job.m_bInboundInUse = 1;
      if (outbound != nullptr && quick->GetOutboundSA(d, i) >= 0 && SameIndex(d, outbound->GetInfo()))
        m_job.m_bOutboundInUse = 1;
      // The description was filled from a live session, so it is wiped before it goes out of
      // scope.
      SecureZero(&d, sizeof d);
    }
    // With both SAs known to be in use there is nothing left to find. This status is not an error
    // for the job, because Run ignores the result of the walk. A job with one SA does not get here
    // by matches alone, as the missing SA's flag is not set above.
    if (m_job.m_bInboundInUse != 0 && m_job.m_bOutboundInUse != 0) return MERR_END_OF_DATA;
    return MSUCCESS;
  }
  StatusCode VisitPhase1Session(C_Phase1SessionBase* session) override { return session->VisitPhase2Sessions(*this); }
  StatusCode VisitPeer(C_Peer* peer) override { return peer->VisitPhase1Sessions(*this); }
  StatusCode VisitNetworkInterface(C_NetworkInterface* networkInterface) override {
    return networkInterface->VisitPeers(*this);
  }

 private:
  DeleteUnusedIPCompSAs& m_job;
};

}  // namespace

DeleteUnusedIPCompSAs::DeleteUnusedIPCompSAs(C_NetworkInterface* networkInterface, C_Q2IPSecSADEntry* inbound,
                                             C_Q2IPSecSADEntry* outbound, C_Phase2Session* session)
    : m_rpNetworkInterface(networkInterface),
      m_rpInboundIPComp(inbound),
      m_rpOutboundIPComp(outbound),
      m_rpPhase2Session(session) {}

// Walks the sessions of this network interface down from its peers and then deletes the SAs that
// no other session claimed. The flags mean something only after the walk, so the deletes must
// follow it. Failed deletes are not reported.
StatusCode DeleteUnusedIPCompSAs::Run() {
  IPCompUseVisitor visitor(*this);
  m_rpNetworkInterface->VisitPeers(visitor);
  if (m_rpInboundIPComp && m_bInboundInUse == 0) m_rpInboundIPComp->Delete();
  if (m_rpOutboundIPComp && m_bOutboundInUse == 0) m_rpOutboundIPComp->Delete();
  return MSUCCESS;
}

C_ManagerConditionSPD::C_ManagerConditionSPD(StatusCode& status, C_Q2IPSecNetworkInterface* ipsecInterface,
                                             C_LocalPolicyStore* store, bool nt4DialupFixup)
    : m_rpIPSecNetworkInterface(ipsecInterface),
      m_rpPolicyStore(store),
      m_mutex(status),
      m_bNT4DialupFixup(nt4DialupFixup ? 1 : 0) {}

// Clear may still have to put passthrough entries into the SPD, so it must run while the network
// interface is held.
C_ManagerConditionSPD::~C_ManagerConditionSPD() {
  Clear();
  m_bundles.Clear();
  m_entries.Clear();
  m_rpEndpoint.Reset();
  m_rpPolicyStore.Reset();
  m_rpIPSecNetworkInterface.Reset();
}

StatusCode C_ManagerConditionSPD::Rebuild(const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint,
                                          const IPAddress& interfaceAddress) {
  SyncLock lock(m_mutex);
  TRefPointer<C_Q2IPSecSPD> rpSPD;
  TRefPointer<C_Q2IPSecSAD> rpSAD;
  StatusCode status = m_rpIPSecNetworkInterface->GetSPD(rpSPD);
  if (status < 0) return status;
  status = m_rpIPSecNetworkInterface->GetSAD(rpSAD);
  if (status < 0) return status;
  // On taking over the engine, what others left in the SAD and SPD is flushed. Later rebuilds skip
  // this, so SAs already installed are not flushed by a policy change.
  if (m_bManaged == 0) {
    rpSAD->Flush();
    rpSPD->Flush(q2control::kSPDBothDirections);
    m_bManaged = 1;
  }
  // Bundles hold references on their entries, so they go first; otherwise clearing the entry map
  // would not destroy those entries.
  m_bundles.Clear();
  m_entries.Clear();
  m_rpEndpoint = rpEndpoint;
  status = BuildEntries(interfaceAddress, *rpSPD);
  if (status < 0) {
    m_entries.Clear();
    InsertPassthroughEntries(*rpSPD);
  }
  return status;
}

// Makes an entry for each condition of each rule in each group, in the order the store lists them.
// As MakeEntry appends, that is also their order in the SPD: one group with two rules of three
// conditions gives six entries, rule by rule. The first failure ends the walk and leaves a partial
// set, which Rebuild clears. The caller must hold m_mutex.
StatusCode C_ManagerConditionSPD::BuildEntries(const IPAddress& interfaceAddress, C_Q2IPSecSPD& spd) {
  StatusCode status = 0;
  mTList<C_IPSecPolicyGroup> groups;
  m_rpPolicyStore->ResolveIPSecPolicyGroupList(status, groups, m_rpEndpoint);
  if (status < 0) return status;
  for (auto group = groups.Begin(); group; ++group) {
    const TRefPointer<C_IPSecPolicyGroup> rpGroup = *group;
    mTList<C_SARule> rules;
    m_rpPolicyStore->ResolveIPSecSARuleList(status, rules, rpGroup);
    if (status < 0) return status;
    for (auto rule = rules.Begin(); rule; ++rule) {
      const TRefPointer<C_SARule> rpRule = *rule;
      mTList<C_SAAction> actions;
      m_rpPolicyStore->ResolveSAActionList(status, actions, rpRule);
      if (status < 0) return status;
      // A rule without an action fails the whole build. Of several actions only the first is used.
      if (!actions.Begin()) return MERR_NOT_FOUND;
      const TRefPointer<C_SAAction> rpAction = *actions.Begin();
      mTList<C_SACondition> conditions;
      m_rpPolicyStore->ResolveSAConditionList(status, conditions, rpRule);
      if (status < 0) return status;
      for (auto condition = conditions.Begin(); condition; ++condition) {
        status = MakeEntry(rpGroup, rpRule, rpAction, *condition, interfaceAddress, spd);
        if (status < 0) return status;
      }
    }
  }
  return MSUCCESS;
}

StatusCode C_ManagerConditionSPD::MakeEntry(const TRefPointer<C_IPSecPolicyGroup>& rpGroup,
                                            const TRefPointer<C_SARule>& rpRule,
                                            const TRefPointer<C_SAAction>& rpAction,
                                            const TRefPointer<C_SACondition>& rpCondition,
                                            const IPAddress& interfaceAddress, C_Q2IPSecSPD& spd) {
  StatusCode status = 0;
  C_FiveTupleSelector selector;
  selector.BuildFromFilterEntries(status, *m_rpPolicyStore, rpCondition, interfaceAddress);
  if (status < 0) return status;

  std::uint32_t action = 0;
  switch (rpAction->SAActionType()) {
    case SA_ACTION_IPSEC_BYPASS: action = q2control::kSPDActionBypass; break;
    case SA_ACTION_IPSEC_DISCARD: action = q2control::kSPDActionDiscard; break;
    // Both modes need the same engine action; which one applies remains readable from the action
    // stored in the entry.
    case SA_ACTION_IPSEC_TRANSPORT:
    case SA_ACTION_IPSEC_TUNNEL: action = q2control::kSPDActionProtect; break;
    default:
      LogError(GetGlobalLog(), kMsgUnsupportedAction, "Unsupported IPSec Filter Entry Assocated Action type: %d.",
               static_cast<int>(rpAction->SAActionType()));
      return MERR_INVALID_ARGUMENT;
  }

  const std::uint32_t uid = static_cast<std::uint32_t>(AtomicIncrement(m_nextEntryUID));
  StatusCode made = 0;
  TRefPointer<C_CondSPDEntry> rpEntry = new (std::nothrow) C_CondSPDEntry(made);
  if (!rpEntry) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpEntry", kSource,
             __LINE__);
    return MERR_NO_MEMORY;
  }
  // The constructor reports a failed mutex through this status, as a non-null pointer alone does
  // not show that the entry is usable.
  if (made < 0) return made;
  // The entry enters the map before any engine entry exists, so if a later step fails, clearing
  // the map also drops what was installed so far.
  status = m_entries.Insert(uid, rpEntry);
  if (status < 0) return status;
  rpEntry->m_rpPolicyGroup = rpGroup;
  rpEntry->m_rpRule = rpRule;
  rpEntry->m_rpAction = rpAction;
  rpEntry->m_rpCondition = rpCondition;
  rpEntry->m_selector = selector;
  rpEntry->m_uid = uid;

  const std::uint32_t direction = rpCondition->SAConditionDirection();
  // Each test excludes the opposite direction only, so a condition that is neither incoming nor
  // outgoing gets both engine entries.
  if (direction != SA_CONDITION_INCOMING) {
    q2control::SPDSelector outbound = ToEngineSelector(selector, false);
    if (m_bNT4DialupFixup != 0) outbound.present &= ~q2control::kSelectorHasSource;
    // No target means the end of the list, which keeps earlier rules ahead of later ones.
    status = spd.InsertBefore(rpEntry->m_rpOutboundEntry, q2control::kSPDOutbound, outbound, action, uid, nullptr);
    if (status < 0) return status;
  }
  if (direction != SA_CONDITION_OUTGOING) {
    status = spd.InsertBefore(rpEntry->m_rpInboundEntry, q2control::kSPDInbound, ToEngineSelector(selector, true), action, uid,
                              nullptr);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// Drops the own bundles and entries and, if the engine was taken over, leaves passthrough entries
// in their place. The managed flag falls only after both are in, so a failed call can be repeated.
// Once it is 0, the next Rebuild flushes the engine again, and the passthrough entries go with it.
StatusCode C_ManagerConditionSPD::Clear() {
  SyncLock lock(m_mutex);
  m_bundles.Clear();
  m_entries.Clear();
  if (m_bManaged != 0) {
    TRefPointer<C_Q2IPSecSPD> rpSPD;
    StatusCode status = m_rpIPSecNetworkInterface->GetSPD(rpSPD);
    if (status >= 0) status = InsertPassthroughEntries(*rpSPD);
    if (status < 0) return status;
    m_bManaged = 0;
  }
  return MSUCCESS;
}

// Reads the context of the engine entry and uses it as a UID: an entry inserted with context 7
// leads to the map entry stored under 7. FindEntryByUID takes m_mutex again, so the mutex must
// allow a second lock by the same thread.
StatusCode C_ManagerConditionSPD::FindEntryByEngineHandle(TRefPointer<C_CondSPDEntry>& rpEntry,
                                                          std::uint32_t engineHandle) {
  SyncLock lock(m_mutex);
  TRefPointer<C_Q2IPSecSPD> rpSPD;
  StatusCode status = m_rpIPSecNetworkInterface->GetSPD(rpSPD);
  if (status < 0) return status;
  TRefPointer<C_Q2IPSecSPDEntry> rpEngineEntry;
  status = rpSPD->GetByHandle(rpEngineEntry, engineHandle);
  if (status < 0) return status;
  if (rpEngineEntry->GetInfo() == nullptr) return NotFound();
  return FindEntryByUID(rpEntry, rpEngineEntry->GetInfo()->context);
}

StatusCode C_ManagerConditionSPD::FindEntryByUID(TRefPointer<C_CondSPDEntry>& rpEntry, std::uint32_t uid) {
  SyncLock lock(m_mutex);
  return m_entries.Find(uid, rpEntry);
}

// Steps through the map by searching for the previous entry each time, as the lock is held only
// within a call. With A, B, C, null gives A and B gives C. If the previous entry has since been
// removed, the walk ends with MERR_NOT_FOUND, just as after the last one.
StatusCode C_ManagerConditionSPD::NextEntry(TRefPointer<C_CondSPDEntry>& rpEntry, const C_CondSPDEntry* previous) {
  SyncLock lock(m_mutex);
  auto* node = m_entries.Begin();
  if (previous != nullptr) {
    while (node != nullptr && node->m_rpValue.Get() != previous) node = node->m_pNext;
    if (node != nullptr) node = node->m_pNext;
  }
  if (node == nullptr) return MERR_NOT_FOUND;
  rpEntry = node->m_rpValue;
  return MSUCCESS;
}

// Compares object pointers, not names, so the rule and condition must be the very objects the
// entry was built from. On failure the logged size is the number of entries searched.
StatusCode C_ManagerConditionSPD::FindSPDEntry(TRefPointer<C_CondSPDEntry>& rpEntry, const C_SARule* rule,
                                               const C_SACondition* condition) {
  SyncLock lock(m_mutex);
  std::uint32_t size = 0;
  for (auto* node = m_entries.Begin(); node != nullptr; node = node->m_pNext, ++size) {
    if (node->m_rpValue->m_rpRule.Get() == rule && node->m_rpValue->m_rpCondition.Get() == condition) {
      rpEntry = node->m_rpValue;
      return MSUCCESS;
    }
  }
  const TStringRef none("(none)");
  const TConstString& ruleName = rule != nullptr ? static_cast<const TConstString&>(rule->ObjectName()) : none;
  const TConstString& conditionName =
      condition != nullptr ? static_cast<const TConstString&>(condition->ObjectName()) : none;
  LogInfo(GetGlobalLog(), kMsgFindSPDEntryFailed, "MgrCondSPD: FindSPDEntry FAILED rule=%.*s, cond=%.*s, size=%d",
          static_cast<int>(ruleName.Length()), ruleName.CStr(), static_cast<int>(conditionName.Length()),
          conditionName.CStr(), static_cast<int>(size));
  return MERR_NOT_FOUND;
}

// Records the bundle under a new UID; the engine is not touched until InsertSABundles runs. A
// failed call still uses up its UID, so numbers can have gaps.
StatusCode C_ManagerConditionSPD::AddSABundle(TRefPointer<C_CondSPDBundle>& rpBundle, C_CondSPDEntry* entry,
                                              C_Phase2Session* session) {
  const std::uint32_t uid = static_cast<std::uint32_t>(AtomicIncrement(m_nextBundleUID));
  SyncLock lock(m_mutex);
  rpBundle = new (std::nothrow) C_CondSPDBundle(uid, entry, session, m_rpIPSecNetworkInterface.Get());
  if (!rpBundle) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpCondSPDBundle",
             kSource, __LINE__);
    return MERR_NO_MEMORY;
  }
  const StatusCode status = m_bundles.Insert(uid, rpBundle);
  // The caller must not keep a bundle that FindSABundle and RemoveSABundle could not find.
  if (status < 0) rpBundle.Reset();
  return status;
}

StatusCode C_ManagerConditionSPD::FindSABundle(TRefPointer<C_CondSPDBundle>& rpBundle, std::uint32_t uid) {
  SyncLock lock(m_mutex);
  return m_bundles.Find(uid, rpBundle);
}

StatusCode C_ManagerConditionSPD::RemoveSABundle(std::uint32_t uid) {
  SyncLock lock(m_mutex);
  std::uint32_t size = 0;
  for (auto* node = m_bundles.Begin(); node != nullptr; node = node->m_pNext, ++size) {
    if (node->m_key != uid) continue;
    // The SAs must go while the map still holds the bundle. Their result is not passed on: the
    // bundle leaves the map even if some could not be deleted. This takes the entry's mutex inside
    // m_mutex, an order other code must keep to avoid a deadlock.
    node->m_rpValue->RemoveSAs();
    m_bundles.Erase(node);
    return MSUCCESS;
  }
  LogInfo(GetGlobalLog(), kMsgRemoveSABundleFailed, "MgrCondSPD: RemoveSABundle FAILED UID=%d, size=%d",
          static_cast<int>(uid), static_cast<int>(size));
  return MERR_NOT_FOUND;
}
