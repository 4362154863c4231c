// The manager's view of one engine context (one IP interface): the endpoint of the policy store
// that governs it, or pass-through when there is none; IKE on its address (one engine network
// interface) started and stopped; the admission of new peers; the IKE rule and action for a peer
// the manager contacts itself; the interface's SPD bookkeeping; and the glue's events for it.
#pragma once

#include <cstdint>
#include <memory>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/engine/engine.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecnetworkinterface.h"
#include "q2ike/manager/managerconditionspd.h"

class C_ManagerQ2;
class C_LocalPolicyStore;
class C_IPProtocolEndpoint;
class C_IPSecPolicyGroup;
class C_SARule;
class C_SAAction;
class C_SACondition;

inline constexpr std::uint32_t kMediumDialup = 0x444;

// The IKE rule and action found for contacting a peer.
class C_IKEInfo : public RefCountedObject {
 public:
  IPAddress m_peerAddress;
  std::uint16_t m_peerPort = 0;
  TRefPointer<C_IPSecPolicyGroup> m_rpPolicyGroup;
  TRefPointer<C_SARule> m_rpRule;
  TRefPointer<C_SAAction> m_rpAction;
  TRefPointer<C_SACondition> m_rpCondition;
};

// One SA bundle to negotiate: the IPsec rule, its action and condition, the SPD entry's UID and
// the traffic.
class C_IPInfo : public RefCountedObject {
 public:
  TRefPointer<C_SARule> m_rpRule;
  TRefPointer<C_SAAction> m_rpAction;
  TRefPointer<C_SACondition> m_rpCondition;
  std::uint32_t m_uid = 0;
  C_FiveTupleSelector m_selector;
};

// A negotiation the manager starts: named "group:rule" for phase 1 and "0x<SPD entry UID>" for
// phase 2.
class C_ManagerQ2NegotiationRequest : public C_NegotiationRequest {
 public:
  StatusCode GetPhase1ReasonText(TDynamicString& reason) override;
  StatusCode GetPhase2ReasonText(TDynamicString& reason) override;
  StatusCode GetSelector(C_FiveTupleSelector& selector) override;

  TRefPointer<C_IKEInfo> m_rpIKEInfo;
  TRefPointer<C_IPInfo> m_rpIPInfo;
};

// The SA-acquire event's traffic (its data from the destination address on) narrows the entry's
// selector by the action's granularity: 1 subnet keeps it, 2 the two addresses, 3 also the
// protocol, 4 also the ports of TCP and UDP.
void NarrowSelector(C_FiveTupleSelector& selector, std::uint32_t granularity, const std::uint8_t* data);

// The name of an audit ID and the "d:hh:mm:ss.mmmm" text of a millisecond count.
const char* AuditIDName(std::uint32_t id);
void AuditTimeText(std::uint64_t ms, char (&text)[40]);

// An IKE negotiation action of type 7, 8 or 9 as a new type-10 one: the common and IKE fields
// copied, the switches the older type lacks false, NATTraversalModeMap 524.
StatusCode UpgradeIKEAction(TRefPointer<C_SAAction>& rpAction);

// The peer identity rules are looked up by: the address with UDP and the port.
StatusCode MakePeerIdentity(TRefPointer<C_Identity>& rpIdentity, const IPAddress& address, std::uint16_t port);

class C_ManagerQ2LocalNetworkInterface : public RefCountedObject, public C_Q2IPSecNetworkInterfaceObserver {
 public:
  C_ManagerQ2LocalNetworkInterface(StatusCode& status, C_ManagerQ2* manager, C_Q2IPSecNetworkInterface* ipsecInterface,
                                   C_Engine* engine, C_LocalPolicyStore* store, bool udpPortMapper,
                                   bool nt4DialupFixup);
  ~C_ManagerQ2LocalNetworkInterface() override;
  C_ManagerQ2LocalNetworkInterface(const C_ManagerQ2LocalNetworkInterface&) = delete;
  C_ManagerQ2LocalNetworkInterface& operator=(const C_ManagerQ2LocalNetworkInterface&) = delete;

  // Starting and stopping IKE take the lock themselves and never hold it while the engine is
  // called: the engine calls back into the interface (peer admission, a phase-1 session's
  // identities) with its own locks held. StartIKELocked does nothing (0) without an endpoint, while
  // IKE runs, or once the interface is retired; StopIKELocked does nothing (0) when IKE is not
  // running, else removes the engine network interface and clears the SPD bookkeeping.
  StatusCode StartIKELocked();
  StatusCode StopIKELocked();
  // The engine removed this engine network interface: IKE stops when it is the one running (an
  // older one, replaced meanwhile, stops nothing).
  StatusCode EngineNetworkInterfaceStopped(const C_NetworkInterface* engineInterface);
  // Stops IKE for good and leaves the glue interface: nothing starts IKE on the interface again
  // and its events no longer come. The manager calls it, holding no lock, before it drops the
  // interface.
  void Retire();
  StatusCode FindEndpoint(TRefPointer<C_IPProtocolEndpoint>& rpEndpoint, const std::uint8_t* macAddress);
  void GetEndpoint(TRefPointer<C_IPProtocolEndpoint>& rpEndpoint);
  StatusCode CreatePeer(TAutoPointer<C_ManagerPeer>& apPeer, const IPAddress& address, std::uint16_t port);
  StatusCode GetPeerIKEInfo(TRefPointer<C_IKEInfo>& rpInfo, const IPAddress& address, std::uint16_t port,
                            TRefPointer<C_IPSecPolicyGroup> rpGroup);
  // Reasons 0 (no endpoint) and 1 (validation failed) allow pass-through.
  bool AllowPassthrough(std::uint32_t reason, const std::uint8_t* macAddress) const;
  // Rebuilds the SPD from the current endpoint and address (the approval's rescan).
  StatusCode RebuildSPD();

  // The glue's events; answered in the event reactions.
  void NetworkInterfaceRemoved() override;
  void SASoftLifetimeExceeded(const q2control::EngineEvent& event) override;
  void SALifetimeExceeded(const q2control::EngineEvent& event) override;
  void SAIdleTimeExceeded(const q2control::EngineEvent& event) override;
  void SABundleNeeded(const q2control::EngineEvent& event) override;
  void IPAddressChanged(const q2control::EngineEvent& event) override;
  void IPAddressRemoved(const q2control::EngineEvent& event) override;
  void OtherEngineEvent(const q2control::EngineEvent& event) override;
  void AuditRecordReceived(const q2control::AuditRecord& record) override;

  C_ManagerQ2* GetManager() const { return m_pManager; }
  C_LocalPolicyStore* GetPolicyStore() const { return m_rpPolicyStore.Get(); }
  C_Q2IPSecNetworkInterface* GetIPSecNetworkInterface() const { return m_rpIPSecNetworkInterface.Get(); }
  C_ManagerConditionSPD& GetConditionSPD() { return *m_conditionSPD; }
  TRefPointer<C_NetworkInterface> GetEngineNetworkInterface();
  IPAddress GetAddress();
  bool IsRemoved() const { return m_bRemoved != 0; }
  Mutex& GetMutex() { return m_mutex; }

 private:
  void Passthrough(std::uint32_t reason, const std::uint8_t* macAddress, C_Q2IPSecSPD& spd);
  // The caller holds the lock: takes the engine network interface out (null when IKE is not
  // running), for the caller to remove once it has released the lock; generation is the state it
  // leaves, which a start or a later stop changes.
  TRefPointer<C_NetworkInterface> TakeEngineNetworkInterface(std::uint64_t& generation);
  // After the removal: the SPD bookkeeping is cleared unless IKE was started again meanwhile.
  void ClearAfterStop(std::uint64_t generation);

  std::uint8_t m_bRemoved = 0;
  Mutex m_mutex;
  C_ManagerQ2* m_pManager;
  TRefPointer<C_Q2IPSecNetworkInterface> m_rpIPSecNetworkInterface;
  TRefPointer<C_Engine> m_rpEngine;
  TRefPointer<C_LocalPolicyStore> m_rpPolicyStore;
  TRefPointer<C_IPProtocolEndpoint> m_rpEndpoint;
  TRefPointer<C_NetworkInterface> m_rpEngineNetworkInterface;
  IPAddress m_address;
  std::uint8_t m_bUDPPortMapper;
  std::unique_ptr<C_ManagerConditionSPD> m_conditionSPD;
  bool m_bObserving = false;
  bool m_bRetired = false;
  // Changes with every start and stop of IKE (under the lock), so that a start or a stop that
  // called the engine without the lock sees whether another one came between.
  std::uint64_t m_generation = 0;
};
