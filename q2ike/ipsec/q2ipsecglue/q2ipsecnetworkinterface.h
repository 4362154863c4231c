// One context of the packet engine (one adapter the engine serves) as the IKE service sees it: its
// SPD and SAD, statistics, current IPv4 address, hardware address and adapter description, the
// flow-control parameters, and the pumps that turn the engine's events and audit records for the
// context into calls on the interface's observers (the manager's per-address interfaces).
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mtlist"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2control/client/engine_calls.h"
#include "q2control/client/ike/ikecalls.h"
#include "q2ike/ipsec/q2ipsecglue/q2sad.h"
#include "q2ike/ipsec/q2ipsecglue/q2spd.h"

class C_Q2IPSecSystem;

// Each operation gets the engine's record, valid for the call.
class C_Q2IPSecNetworkInterfaceObserver {
 public:
  virtual void NetworkInterfaceRemoved() = 0;
  virtual void SASoftLifetimeExceeded(const q2control::EngineEvent& event) = 0;
  virtual void SALifetimeExceeded(const q2control::EngineEvent& event) = 0;
  virtual void SAIdleTimeExceeded(const q2control::EngineEvent& event) = 0;
  virtual void SABundleNeeded(const q2control::EngineEvent& event) = 0;
  virtual void IPAddressChanged(const q2control::EngineEvent& event) = 0;
  virtual void IPAddressRemoved(const q2control::EngineEvent& event) = 0;
  virtual void OtherEngineEvent(const q2control::EngineEvent& event) = 0;
  virtual void AuditRecordReceived(const q2control::AuditRecord& record) = 0;

  virtual ~C_Q2IPSecNetworkInterfaceObserver() = default;
};

// The event types the context's event engine lets through (bit n: type n): 0, 2, 4 to 8, 10 and
// 13 to 30.
inline constexpr std::uint32_t kIPSecInterfaceEventMask = 0x7FFFE5F5u;

inline constexpr std::uint32_t kAddressRecordSize = 8;
inline constexpr std::uint32_t kAdapterDescriptionSize = 212;
inline constexpr std::uint32_t kMACAddressAt = 8;

class C_Q2IPSecNetworkInterface : public RefCountedObject {
 public:
  // Fetches the context's sub-contexts, sets its event mask, makes its SPD and SAD and registers
  // the pumps. A negative status leaves an object that only its destructor may use.
  C_Q2IPSecNetworkInterface(StatusCode& status, C_Q2IPSecSystem* system, q2control::Q2EngineHandle* engine,
                            const std::uint8_t* addressRecord, const std::uint8_t* adapterDescription);
  ~C_Q2IPSecNetworkInterface() override;
  C_Q2IPSecNetworkInterface(const C_Q2IPSecNetworkInterface&) = delete;
  C_Q2IPSecNetworkInterface& operator=(const C_Q2IPSecNetworkInterface&) = delete;

  virtual StatusCode RegisterObserver(C_Q2IPSecNetworkInterfaceObserver* observer);
  // -5 and the log line when the observer is not registered.
  virtual StatusCode DeregisterObserver(C_Q2IPSecNetworkInterfaceObserver* observer);
  virtual StatusCode GetSAD(TRefPointer<C_Q2IPSecSAD>& rpSAD);
  virtual StatusCode GetSPD(TRefPointer<C_Q2IPSecSPD>& rpSPD);
  virtual StatusCode GetEngineStatistics(q2control::IPSecEngineStatistics& statistics);
  virtual void GetAddress(IPAddress& address);
  // Six bytes.
  virtual const std::uint8_t* GetMACAddress() const;
  // 212 bytes, as the engine gives them.
  virtual const std::uint8_t* GetAdapterDescription() const;
  virtual StatusCode SetFlowControlParameter(std::uint32_t module, std::uint32_t parameter, const ByteArray& value);

  // The engine-event and audit-record pumps, run by the control client's socket event thread.
  static void PumpEngineEvents(q2control::Q2EngineHandle* engine, void* userData, std::uint32_t flag);
  static void PumpAuditRecords(q2control::Q2EngineHandle* engine, void* userData, std::uint32_t flag);
  // The engine no longer has the context: the observers hear it and the pumps stop.
  void SetRemoved();

  q2control::Q2EngineHandle* GetEngineContext() const { return m_pEngine; }
  bool IsRemoved() const { return m_removed.load() != 0; }

 private:
  void PumpEvents();
  void PumpAudit();
  void CheckVirtualAdapter();
  // Calls every observer in list order, under the lock (held by the caller). The next node is
  // taken before each call, so an observer may deregister itself from inside its call.
  template <typename Call>
  void ForEachObserver(Call call) {
    for (auto it = m_observers.Begin(); it;) {
      auto current = it;
      ++it;
      call(*current);
    }
  }

  Mutex m_lock;
  mTValueList<C_Q2IPSecNetworkInterfaceObserver*> m_observers;
  q2control::Q2EngineHandle* m_pEngine;
  q2control::Q2EngineHandle* m_pEventEngine = nullptr;
  q2control::Q2EngineHandle* m_pAuditEngine = nullptr;
  q2control::Q2EngineHandle* m_pFlowControl = nullptr;
  std::uint8_t m_addressRecord[kAddressRecordSize];
  std::uint8_t m_adapterDescription[kAdapterDescriptionSize];
  IPAddress m_currentAddress;
  std::atomic<std::uint8_t> m_removed{0};
  TRefPointer<C_Q2IPSecSAD> m_rpSAD;
  TRefPointer<C_Q2IPSecSPD> m_rpSPD;
};
