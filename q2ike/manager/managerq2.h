// The IKE manager: one per IKE system. It keeps one local network interface per engine context
// the IPsec glue reports, reads the peer and session limits from the policy store, admits new
// peers through the approval object each engine network interface holds, rebuilds every interface
// when the policy is rescanned, and owns the counters the IKE system reports.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mtlist"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/engine/engine.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecsystem.h"
#include "q2ike/util/statusrecords.h"

class C_LocalPolicyStore;
class EventQueue;
class C_ManagerQ2LocalNetworkInterface;

// The three limits; 0 means no limit. Written only by ReadLimits.
extern std::uint32_t MaxPeers;
extern std::uint32_t MaxPhase1Sessions;
extern std::uint32_t MaxPhase2Sessions;

inline constexpr std::uint32_t kIKECounterCount = 65;
static_assert(sizeof(IKECounterBlock) == kIKECounterCount * 4);

// Reads a named other-info value of exactly size bytes as a big-endian number: 0 and the value,
// -5 when it is absent, -4 (after the warning "<name> found in Policy Store but size is
// incorrect") when its size differs.
StatusCode ReadOtherInfoNumber(C_LocalPolicyStore& store, const char* name, std::uint32_t size, std::uint32_t& value);

class C_Manager : public RefCountedObject {
 public:
  ~C_Manager() override = default;
  virtual const IKECounterBlock* GetStatistics() = 0;
  virtual StatusCode RescanPolicy() = 0;
};

class C_ManagerQ2 : public C_Manager, public C_Q2IPSecSystemObserver {
 public:
  static StatusCode Create(TRefPointer<C_ManagerQ2>& rpManager, C_Q2IPSecSystem* ipsecSystem, C_Engine* engine,
                           C_LocalPolicyStore* store, EventQueue* eventQueue);
  ~C_ManagerQ2() override;
  C_ManagerQ2(const C_ManagerQ2&) = delete;
  C_ManagerQ2& operator=(const C_ManagerQ2&) = delete;

  const IKECounterBlock* GetStatistics() override { return &m_counters; }
  StatusCode RescanPolicy() override;
  virtual StatusCode ReadLimits();
  StatusCode NetworkInterfaceAdded(const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface) override;

  // Interlocked increment of one of the 65 counters.
  void Count(std::uint32_t index);
  std::uint32_t Counter(std::uint32_t index) const;
  bool UDPPortMapper() const { return m_bUDPPortMapper != 0; }
  bool NT4DialupFixup() const { return m_bNT4DialupFixup != 0; }
  C_Engine* GetEngine() const { return m_rpEngine.Get(); }
  C_LocalPolicyStore* GetPolicyStore() const { return m_rpPolicyStore.Get(); }
  // The interfaces in order of creation (for tests and the event tests).
  std::uint32_t GetInterfaceCount();
  TRefPointer<C_ManagerQ2LocalNetworkInterface> GetInterface(std::uint32_t index);

 private:
  C_ManagerQ2(StatusCode& status, C_Q2IPSecSystem* ipsecSystem, C_Engine* engine, C_LocalPolicyStore* store,
              EventQueue* eventQueue);
  // The caller holds m_mutex: makes the local network interface and appends it.
  StatusCode AddLocalNetworkInterface(TRefPointer<C_ManagerQ2LocalNetworkInterface>& rpAdded,
                                      const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface);

  Mutex m_mutex;
  IKECounterBlock m_counters;
  TRefPointer<C_Engine> m_rpEngine;
  TRefPointer<C_Q2IPSecSystem> m_rpIPSecSystem;
  TRefPointer<C_LocalPolicyStore> m_rpPolicyStore;
  mTList<C_ManagerQ2LocalNetworkInterface> m_interfaces;
  TRefPointer<EventQueue> m_rpEventQueue;
  std::uint8_t m_bUDPPortMapper = 0;
  std::uint8_t m_bNT4DialupFixup = 0;
  bool m_bRegistered = false;
};

// What each engine network interface asks before it creates a peer.
class C_ManagerQ2PeerApproval : public C_ManagerInterface {
 public:
  explicit C_ManagerQ2PeerApproval(C_ManagerQ2LocalNetworkInterface* localInterface);
  ~C_ManagerQ2PeerApproval() override;

  void SetNetworkInterface(C_NetworkInterface* networkInterface) override { m_pEngineNetworkInterface = networkInterface; }
  StatusCode AllowCreationOfNewPeer(const IPAddress& address, std::uint16_t port,
                                    TAutoPointer<C_ManagerPeer>& apPeer) override;
  // The engine network interface was removed: IKE stops on the local interface.
  StatusCode InterfaceStopped() override;
  // After the engine expired the interface's phase-2 sessions for a rescan: the SPD is rebuilt.
  StatusCode Rebuild() override;

 private:
  C_NetworkInterface* m_pEngineNetworkInterface = nullptr;
  TRefPointer<C_ManagerQ2LocalNetworkInterface> m_rpLocalNetworkInterface;
};
