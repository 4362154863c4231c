// The IPsec network interface glue and the engine event pump.
#include "q2ike/ipsec/q2ipsecglue/q2ipsecnetworkinterface.h"

#include <cstring>
#include <new>

#include "mlib/log.h"
#include "mlib/thread.h"
#include "q2ike/ipsec/q2ipsecglue/controlstatus.h"
#include "q2ike/ipsec/q2ipsecglue/observerlist.h"

using namespace q2control;

namespace {

// The virtual adapter's module and its state and value parameters.
constexpr std::uint32_t kVirtualAdapterModule = 4;
constexpr std::uint32_t kVirtualAdapterStateParameter = 3;
constexpr std::uint32_t kVirtualAdapterValueParameter = 2;
constexpr DWORD kVirtualAdapterReleaseWaitMs = 3000;

// Compares the first four of the record's eight bytes, the IPv4 address. A record that differs in
// its last four bytes alone counts as the same address, so it leads to no observer call.
bool SameAddress(const EngineEvent& event, const std::uint8_t* record) {
  return std::memcmp(event.data, record, 4) == 0;
}

}  // namespace

C_Q2IPSecNetworkInterface::C_Q2IPSecNetworkInterface(StatusCode& status, C_Q2IPSecSystem* /*system*/,
                                                     Q2EngineHandle* engine, const std::uint8_t* addressRecord,
                                                     const std::uint8_t* adapterDescription)
    : m_lock(status), m_pEngine(engine) {
  // Both records are copied because the callers pass arrays on their own stack, and copied before
  // the status check so that the members are filled even when the lock could not be made.
  std::memcpy(m_addressRecord, addressRecord, sizeof m_addressRecord);
  std::memcpy(m_adapterDescription, adapterDescription, sizeof m_adapterDescription);
  m_currentAddress = IPAddress(m_addressRecord);
  // Leaving here keeps the sub-context handles null, which is what the destructor tests before it
  // takes the pumps off.
  if (status < 0) return;

  Q2EngineHandle* sad = nullptr;
  Q2EngineHandle* spd = nullptr;
  std::uint32_t result =
      IPSecEngine_get_sub_contexts(engine, &sad, &spd, &m_pAuditEngine, &m_pFlowControl, &m_pEventEngine);
  if (Q2ControlFailed(result)) {
    LogCritical(GetGlobalLog(), 80845969, "IPSecEngine_get_sub_contexts() failed error=%x", result);
    status = ControlStatusToStatusCode(result);
    return;
  }
  // A failed mask is logged but does not fail the construction; the interface goes on with
  // whatever events the engine then delivers.
  result = EventEngine_set_mask(m_pEventEngine, kIPSecInterfaceEventMask);
  if (Q2ControlFailed(result))
    LogError(GetGlobalLog(), 36982824, "IPSec Enigine: Error %08x returned from EventEngine_set_mask", result);

  m_rpSAD = new (std::nothrow) C_Q2IPSecSAD(sad);
  m_rpSPD = new (std::nothrow) C_Q2IPSecSPD(spd);
  if (!m_rpSAD || !m_rpSPD) {
    LogError(GetGlobalLog(), 34752969, "Failed to new C_Q2IPSecSAD or C_Q2IPSecSPD");
    status = MERR_NO_MEMORY;
  }
  // Registration comes last: from here the socket event thread can enter PumpEvents and PumpAudit,
  // which use the handles, the address record and the observer list set up above. The user data is
  // this object, and the destructor passes the same pointer to find its own registrations.
  EventEngine_register_callback(m_pEventEngine, PumpEngineEvents, this, 0);
  AuditEngine_register_callback(m_pAuditEngine, PumpAuditRecords, this, 0);
}

C_Q2IPSecNetworkInterface::~C_Q2IPSecNetworkInterface() {
  // Only this interface's own registrations go; once these return no pump runs for it.
  if (m_pEventEngine != nullptr) EventEngine_register_callback(m_pEventEngine, nullptr, this, 1);
  if (m_pAuditEngine != nullptr) AuditEngine_register_callback(m_pAuditEngine, nullptr, this, 1);
  // The SPD and SAD are released only after both pumps are off, so no observer call can run while
  // they go.
  m_rpSPD.Reset();
  m_rpSAD.Reset();
  m_observers.RemoveAll();
}

StatusCode C_Q2IPSecNetworkInterface::RegisterObserver(C_Q2IPSecNetworkInterfaceObserver* observer) {
  m_lock.Lock();
  StatusCode status = m_observers.Append(observer);
  m_lock.Unlock();
  return status;
}

StatusCode C_Q2IPSecNetworkInterface::DeregisterObserver(C_Q2IPSecNetworkInterfaceObserver* observer) {
  // The lock keeps the list still while a pump on the socket event thread walks it.
  m_lock.Lock();
  const StatusCode status = EraseObserver(m_observers, observer);
  if (status < 0) LogError(GetGlobalLog(), 59368054, "C_Q2IPSecNetworkInterface::DeregisterObserver Failed");
  m_lock.Unlock();
  return status;
}

StatusCode C_Q2IPSecNetworkInterface::GetSAD(TRefPointer<C_Q2IPSecSAD>& rpSAD) {
  // No lock is taken here or in GetSPD: both pointers are set in the constructor and not changed
  // again until destruction. The caller gets its own counted reference.
  rpSAD = m_rpSAD;
  return MSUCCESS;
}

StatusCode C_Q2IPSecNetworkInterface::GetSPD(TRefPointer<C_Q2IPSecSPD>& rpSPD) {
  rpSPD = m_rpSPD;
  return MSUCCESS;
}

StatusCode C_Q2IPSecNetworkInterface::GetEngineStatistics(IPSecEngineStatistics& statistics) {
  return ControlStatusToStatusCode(IPSecEngine_fetch_statistics(m_pEngine, &statistics));
}

void C_Q2IPSecNetworkInterface::GetAddress(IPAddress& address) {
  // The pump rewrites the address on another thread, so it is copied out under the lock rather
  // than returned by reference.
  m_lock.Lock();
  address = m_currentAddress;
  m_lock.Unlock();
}

// Points into this object at bytes 8 to 13 of the description, so it is valid only while the
// caller keeps the interface alive. The bytes do not change after construction, hence no lock.
const std::uint8_t* C_Q2IPSecNetworkInterface::GetMACAddress() const { return m_adapterDescription + kMACAddressAt; }

const std::uint8_t* C_Q2IPSecNetworkInterface::GetAdapterDescription() const { return m_adapterDescription; }

StatusCode C_Q2IPSecNetworkInterface::SetFlowControlParameter(std::uint32_t module, std::uint32_t parameter,
                                                              const ByteArray& value) {
  return ControlStatusToStatusCode(
      IPFlowControl_set_parameter(m_pFlowControl, module, parameter, value.Data(), value.Size()));
}

void C_Q2IPSecNetworkInterface::PumpEngineEvents(Q2EngineHandle* /*engine*/, void* userData, std::uint32_t /*flag*/) {
  static_cast<C_Q2IPSecNetworkInterface*>(userData)->PumpEvents();
}

void C_Q2IPSecNetworkInterface::PumpAuditRecords(Q2EngineHandle* /*engine*/, void* userData, std::uint32_t /*flag*/) {
  static_cast<C_Q2IPSecNetworkInterface*>(userData)->PumpAudit();
}

// Drains the queue: one callback may deliver several events, and the loop ends at the first fetch
// that fails, an empty queue included. The lock is taken per event, not for the whole drain, so
// registrations and GetAddress get their turn between two events.
void C_Q2IPSecNetworkInterface::PumpEvents() {
  if (IsRemoved()) return;
  EngineEvent event;
  while (!Q2ControlFailed(EventEngine_get_next_event(m_pEventEngine, &event))) {
    m_lock.Lock();
    // Takes the observer operation as a member pointer, so each case below only names the call and
    // all observers receive the same event record.
    auto each = [this, &event](void (C_Q2IPSecNetworkInterfaceObserver::*call)(const EngineEvent&)) {
      ForEachObserver([&event, call](C_Q2IPSecNetworkInterfaceObserver* observer) { (observer->*call)(event); });
    };
    switch (event.type) {
      // These three types pass the event mask but concern no observer; without their own cases
      // they would reach OtherEngineEvent.
      case 0:
      case 7:
      case 8:
        break;
      case kEventSAHardLifetime:
        each(&C_Q2IPSecNetworkInterfaceObserver::SALifetimeExceeded);
        break;
      case kEventAddressSet:
        CheckVirtualAdapter();
        if (!SameAddress(event, m_addressRecord)) {
          std::memcpy(m_addressRecord, event.data, kAddressRecordSize);
          m_currentAddress = IPAddress(m_addressRecord);
          each(&C_Q2IPSecNetworkInterfaceObserver::IPAddressChanged);
        }
        break;
      case kEventAddressRemoved:
        // The event carries 0.0.0.0: an address record that holds it is already cleared.
        if (!SameAddress(event, m_addressRecord)) {
          // Clearing the record makes a second removal event compare equal and stay silent, and
          // makes the same address count as a change when it is set again.
          std::memset(m_addressRecord, 0, sizeof m_addressRecord);
          m_currentAddress = IPAddress();
          each(&C_Q2IPSecNetworkInterfaceObserver::IPAddressRemoved);
        }
        break;
      case kEventSAAcquire:
        each(&C_Q2IPSecNetworkInterfaceObserver::SABundleNeeded);
        break;
      case kEventSASoftLifetime:
        each(&C_Q2IPSecNetworkInterfaceObserver::SASoftLifetimeExceeded);
        break;
      case kEventSAIdle:
        each(&C_Q2IPSecNetworkInterfaceObserver::SAIdleTimeExceeded);
        break;
      default:
        each(&C_Q2IPSecNetworkInterfaceObserver::OtherEngineEvent);
        break;
    }
    m_lock.Unlock();
    // Checked again after each event, since SetRemoved may have run meanwhile; the rest of the
    // queue is then left unread.
    if (IsRemoved()) return;
  }
}

void C_Q2IPSecNetworkInterface::PumpAudit() {
  if (IsRemoved()) return;
  AuditRecord record;
  // Same scheme as PumpEvents, but with no choice by type: every record goes to every observer.
  while (!Q2ControlFailed(AuditEngine_fetch_next_entry(m_pAuditEngine, &record))) {
    m_lock.Lock();
    ForEachObserver([&record](C_Q2IPSecNetworkInterfaceObserver* observer) { observer->AuditRecordReceived(record); });
    m_lock.Unlock();
    if (IsRemoved()) return;
  }
}

// Under the lock, on the socket event thread: a virtual adapter whose state is set and whose
// value parameter is 0 is released after a wait; the results are not looked at.
void C_Q2IPSecNetworkInterface::CheckVirtualAdapter() {
  std::uint32_t state = 0;
  std::uint32_t length = 0;
  // A failed read is treated like a state of 0: the adapter is left alone.
  if (Q2ControlFailed(IPFlowControl_get_parameter(m_pFlowControl, kVirtualAdapterModule,
                                                  kVirtualAdapterStateParameter, &state, &length, sizeof state)) ||
      state == 0)
    return;
  std::uint32_t value = 0;
  if (Q2ControlFailed(IPFlowControl_get_parameter(m_pFlowControl, kVirtualAdapterModule,
                                                  kVirtualAdapterValueParameter, &value, &length, sizeof value)) ||
      value != 0)
    return;
  ThreadSleep(kVirtualAdapterReleaseWaitMs);
  VirtualAdapter_release(m_pEngine);
}

void C_Q2IPSecNetworkInterface::SetRemoved() {
  m_lock.Lock();
  // The flag is atomic because the pumps read it outside the lock. It is set before the observers
  // are told, so an observer that asks IsRemoved from inside the call already gets true.
  m_removed.store(1);
  ForEachObserver([](C_Q2IPSecNetworkInterfaceObserver* observer) { observer->NetworkInterfaceRemoved(); });
  m_lock.Unlock();
}
