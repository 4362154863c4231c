// The SPD of one interface as the manager builds it from an IP protocol endpoint: one manager entry
// per policy group, IPsec rule and SA condition, each with its inbound and outbound engine SPD
// entries, and one bundle record per SA bundle a phase-2 session installs. Engine SPD entries carry
// their manager entry's UID as context, SAs their bundle's UID, which is how engine events are
// traced back.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mtmap.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "mlib/thread.h"
#include "q2ike/engine/engine.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecnetworkinterface.h"
#include "q2ike/util/ike/fivetupleselector.h"

class C_LocalPolicyStore;
class C_IPProtocolEndpoint;
class C_IPSecPolicyGroup;
class C_SARule;
class C_SAAction;
class C_SACondition;

// The engine selector of a five-tuple selector, optionally with its two ends swapped.
q2control::SPDSelector ToEngineSelector(const C_FiveTupleSelector& selector, bool swapEnds);

// Puts the two match-everything bypass entries at the head of both directions.
StatusCode InsertPassthroughEntries(C_Q2IPSecSPD& spd);

class C_CondSPDBundle;

class C_CondSPDEntry : public RefCountedObject {
 public:
  explicit C_CondSPDEntry(StatusCode& status);
  // Deletes the engine entries first when asked to.
  ~C_CondSPDEntry() override;
  C_CondSPDEntry(const C_CondSPDEntry&) = delete;
  C_CondSPDEntry& operator=(const C_CondSPDEntry&) = delete;

  // Deletes and drops the inbound, then the outbound engine entry; the first failure.
  StatusCode DeleteSPDEntries();
  // Attaches the bundle's inbound SA bundle (selector swapped, the keys in order) and outbound
  // SA bundle (the keys as given) to the two engine entries; a failure drops both engine entries
  // (the inbound bundle deleted first when the outbound one fails). An entry without both engine
  // entries gives -10.
  StatusCode InsertSABundles(C_CondSPDBundle* bundle, const C_FiveTupleSelector& selector, std::uint32_t count,
                             const q2control::SAIndex* inbound, const q2control::SAIndex* outbound,
                             bool clearOutboundSource);

  TRefPointer<C_IPSecPolicyGroup> m_rpPolicyGroup;
  TRefPointer<C_SARule> m_rpRule;
  TRefPointer<C_SAAction> m_rpAction;
  TRefPointer<C_SACondition> m_rpCondition;
  C_FiveTupleSelector m_selector;
  std::uint32_t m_uid = 0;
  Mutex m_mutex;
  TRefPointer<C_Q2IPSecSPDEntry> m_rpInboundEntry;
  TRefPointer<C_Q2IPSecSPDEntry> m_rpOutboundEntry;
  std::uint8_t m_bDeleteEngineEntries = 1;
};

class C_CondSPDBundle : public RefCountedObject {
 public:
  C_CondSPDBundle(std::uint32_t uid, C_CondSPDEntry* entry, C_Phase2Session* session,
                  C_Q2IPSecNetworkInterface* ipsecInterface)
      : m_uid(uid), m_rpEntry(entry), m_rpPhase2Session(session), m_rpIPSecNetworkInterface(ipsecInterface) {}
  ~C_CondSPDBundle() override = default;
  C_CondSPDBundle(const C_CondSPDBundle&) = delete;
  C_CondSPDBundle& operator=(const C_CondSPDBundle&) = delete;

  // Removes the bundle's SAs and its two engine SA bundles; goes on after failures and gives the
  // first. IPComp SAs, which other bundles may share, are left to a work item on the engine's
  // pool that deletes those no other completed phase-2 session of the interface lists.
  StatusCode RemoveSAs();

  std::uint32_t m_uid;
  TRefPointer<C_Q2IPSecSABundleEntry> m_rpInboundBundle;
  TRefPointer<C_Q2IPSecSABundleEntry> m_rpOutboundBundle;
  TRefPointer<C_CondSPDEntry> m_rpEntry;
  TRefPointer<C_Phase2Session> m_rpPhase2Session;
  TRefPointer<C_Q2IPSecNetworkInterface> m_rpIPSecNetworkInterface;
};

// Deletes the IPComp SAs of a removed bundle that no other completed phase-2 session of the same
// engine interface still lists.
class DeleteUnusedIPCompSAs : public Runnable {
 public:
  DeleteUnusedIPCompSAs(C_NetworkInterface* networkInterface, C_Q2IPSecSADEntry* inbound, C_Q2IPSecSADEntry* outbound,
                        C_Phase2Session* session);
  StatusCode Run() override;

  TRefPointer<C_NetworkInterface> m_rpNetworkInterface;
  TRefPointer<C_Q2IPSecSADEntry> m_rpInboundIPComp;
  TRefPointer<C_Q2IPSecSADEntry> m_rpOutboundIPComp;
  TRefPointer<C_Phase2Session> m_rpPhase2Session;
  std::uint8_t m_bInboundInUse = 0;
  std::uint8_t m_bOutboundInUse = 0;
};

class C_ManagerConditionSPD {
 public:
  C_ManagerConditionSPD(StatusCode& status, C_Q2IPSecNetworkInterface* ipsecInterface, C_LocalPolicyStore* store,
                        bool nt4DialupFixup);
  ~C_ManagerConditionSPD();
  C_ManagerConditionSPD(const C_ManagerConditionSPD&) = delete;
  C_ManagerConditionSPD& operator=(const C_ManagerConditionSPD&) = delete;

  StatusCode Rebuild(const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint, const IPAddress& interfaceAddress);
  StatusCode Clear();
  StatusCode FindEntryByEngineHandle(TRefPointer<C_CondSPDEntry>& rpEntry, std::uint32_t engineHandle);
  StatusCode FindEntryByUID(TRefPointer<C_CondSPDEntry>& rpEntry, std::uint32_t uid);
  StatusCode NextEntry(TRefPointer<C_CondSPDEntry>& rpEntry, const C_CondSPDEntry* previous);
  StatusCode FindSPDEntry(TRefPointer<C_CondSPDEntry>& rpEntry, const C_SARule* rule, const C_SACondition* condition);
  StatusCode AddSABundle(TRefPointer<C_CondSPDBundle>& rpBundle, C_CondSPDEntry* entry, C_Phase2Session* session);
  StatusCode FindSABundle(TRefPointer<C_CondSPDBundle>& rpBundle, std::uint32_t uid);
  StatusCode RemoveSABundle(std::uint32_t uid);

  bool IsManaged() const { return m_bManaged != 0; }
  bool NT4DialupFixup() const { return m_bNT4DialupFixup != 0; }
  C_Q2IPSecNetworkInterface* GetIPSecNetworkInterface() const { return m_rpIPSecNetworkInterface.Get(); }

 private:
  StatusCode MakeEntry(const TRefPointer<C_IPSecPolicyGroup>& rpGroup, const TRefPointer<C_SARule>& rpRule,
                       const TRefPointer<C_SAAction>& rpAction, const TRefPointer<C_SACondition>& rpCondition,
                       const IPAddress& interfaceAddress, C_Q2IPSecSPD& spd);
  StatusCode BuildEntries(const IPAddress& interfaceAddress, C_Q2IPSecSPD& spd);

  TRefPointer<C_Q2IPSecNetworkInterface> m_rpIPSecNetworkInterface;
  TRefPointer<C_LocalPolicyStore> m_rpPolicyStore;
  TRefPointer<C_IPProtocolEndpoint> m_rpEndpoint;
  Mutex m_mutex;
  std::int32_t m_nextEntryUID = 1;
  std::int32_t m_nextBundleUID = 1;
  std::uint8_t m_bManaged = 0;
  mTMap<std::uint32_t, C_CondSPDEntry> m_entries;
  mTMap<std::uint32_t, C_CondSPDBundle> m_bundles;
  std::uint8_t m_bNT4DialupFixup;
};
