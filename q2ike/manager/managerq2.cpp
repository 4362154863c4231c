/*
 * Keeps a list of local network interfaces in step with the contexts the IPsec system reports, and
 * starts, stops and rebuilds IKE on them. A reported interface is created and appended under
 * m_mutex, then started after the lock is released. A policy rescan empties the list, retires the
 * old interfaces, waits for the engine to finish its cleanup, reads the limits again and adds the
 * surviving contexts as if newly reported. The engine's requests for new peers pass through the
 * approval object, which checks MaxPeers before the local interface makes the peer.
 */
#include "q2ike/manager/managerq2.h"

#include <new>
#include <vector>

#include "mlib/ike/servicefunctions.h"
#include "mlib/log.h"
#include "mlib/mstring.h"
#include "mlib/syncobject.h"
#include "q2ike/database/policystore.h"
#include "q2ike/manager/managerq2networkinterface.h"
#include "q2ike/system/eventqueue.h"
#include "q2ike/util/otherinfo.h"

std::uint32_t MaxPeers = 0;
std::uint32_t MaxPhase1Sessions = 0;
std::uint32_t MaxPhase2Sessions = 0;

namespace {

constexpr const char* kSource = "q2ike/manager/managerq2";
constexpr std::uint32_t kMsgAllocationFailed = 0x80A20001;
constexpr std::uint32_t kMsgOSVersion = 0x80A20002;
constexpr std::uint32_t kMsgPortMapper = 0x80A20003;
constexpr std::uint32_t kMsgNT4 = 0x80A20004;
constexpr std::uint32_t kMsgSizeIncorrect = 0x80A20005;
constexpr std::uint32_t kMsgInterfaceFailed = 0x80A20006;
constexpr std::uint32_t kMsgWaitFailed = 0x80A20007;
constexpr std::uint32_t kMsgTooManyPeers = 0x80A20008;
constexpr std::uint32_t kPlatformNT = 1;

// The order must match the limits array in ReadLimits, which pairs names and variables by index.
constexpr const char* kLimitNames[3] = {"Caldrix/Pellamor/ManagerQ2/MaxPeers",
                                        "Caldrix/Pellamor/ManagerQ2/MaxPhase1Sessions",
                                        "Caldrix/Pellamor/ManagerQ2/MaxPhase2Sessions"};

}  // namespace

// The size is checked before a byte is read, and value is written only on success, so a caller's
// default survives a failure. The bytes are folded in from the most significant: 00 00 01 F4 with
// size 4 gives 0x1F4, which is 500. A size above 4 would shift the leading bytes out of the 32-bit
// result.
StatusCode ReadOtherInfoNumber(C_LocalPolicyStore& store, const char* name, std::uint32_t size, std::uint32_t& value) {
  TRefPointer<C_NamedObject> rpObject;
  const StatusCode status = store.GetOtherInfoContainer().Find(rpObject, TStringRef(name));
  if (status < 0 || !rpObject) return MERR_NOT_FOUND;
  const DynamicByteArray& info = static_cast<C_OtherInfo*>(rpObject.Get())->Info();
  if (info.Size() != size) {
    LogWarning(GetGlobalLog(), kMsgSizeIncorrect, "%s found in Policy Store but size is incorrect", name);
    return MERR_TOO_LARGE;
  }
  std::uint32_t number = 0;
  for (std::uint32_t i = 0; i < size; ++i) number = (number << 8) | info.Data()[i];
  value = number;
  return MSUCCESS;
}

StatusCode C_ManagerQ2::Create(TRefPointer<C_ManagerQ2>& rpManager, C_Q2IPSecSystem* ipsecSystem, C_Engine* engine,
                               C_LocalPolicyStore* store, EventQueue* eventQueue) {
  rpManager.Reset();
  StatusCode status = 0;
  // The constructor reports failure through status, so both the pointer and status are tested
  // before rpManager is set. On failure the caller's pointer stays empty and rpNew releases the
  // half-built object.
  TRefPointer<C_ManagerQ2> rpNew = new (std::nothrow) C_ManagerQ2(status, ipsecSystem, engine, store, eventQueue);
  if (!rpNew) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpManager", kSource,
             __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  rpManager = rpNew;
  return MSUCCESS;
}

C_ManagerQ2::C_ManagerQ2(StatusCode& status, C_Q2IPSecSystem* ipsecSystem, C_Engine* engine, C_LocalPolicyStore* store,
                         EventQueue* eventQueue)
    : m_mutex(status),
      m_rpEngine(engine),
      m_rpIPSecSystem(ipsecSystem),
      m_rpPolicyStore(store),
      m_rpEventQueue(eventQueue) {
  if (status < 0) return;
  m_counters = IKECounterBlock{};
  TStaticString<128> version;
  std::uint32_t platform = 0, major = 0, minor = 0, build = 0;
  GetOSVersionString(version, platform, major, minor, build);
  LogInfo(GetGlobalLog(), kMsgOSVersion, "%.*s", static_cast<int>(version.Length()), version.CStr());
  if (platform == kPlatformNT && major == 5) {
    LogInfo(GetGlobalLog(), kMsgPortMapper, "Windows 2000 Detected installing UDP Port Mapper");
    m_bUDPPortMapper = 1;
  }
  if (platform == kPlatformNT && major == 4) {
    LogInfo(GetGlobalLog(), kMsgNT4, "Windows NT 4 Detected - allowing NT4 Dial-up Browsing selector fixup");
    m_bNT4DialupFixup = 1;
  }
  // The limits are read before the interfaces come, so the first peers already meet them.
  ReadLimits();
  status = m_rpIPSecSystem->RegisterObserver(this);
  if (status < 0) return;
  // Set only after registration succeeded, so the destructor never deregisters an observer that
  // was not registered.
  m_bRegistered = true;
}

C_ManagerQ2::~C_ManagerQ2() {
  // Deregistering comes first, before the list is emptied. The interfaces are then moved to a
  // local list under the lock and retired without it, as in RescanPolicy, and the engine and
  // policy store references go last.
  if (m_bRegistered) m_rpIPSecSystem->DeregisterObserver(this);
  m_rpEventQueue.Reset();
  std::vector<TRefPointer<C_ManagerQ2LocalNetworkInterface>> interfaces;
  {
    SyncLock lock(m_mutex);
    for (auto it = m_interfaces.Begin(); it; ++it) interfaces.push_back(*it);
    m_interfaces.RemoveAll();
  }
  for (auto& rpInterface : interfaces) rpInterface->Retire();
  interfaces.clear();
  m_rpPolicyStore.Reset();
  m_rpIPSecSystem.Reset();
  m_rpEngine.Reset();
}

void C_ManagerQ2::Count(std::uint32_t index) {
  if (index >= kIKECounterCount) return;
  // The counter block is addressed as an array of 32-bit counters, which the size assertion in the
  // header supports. Relaxed order is enough to keep increments from being lost, but gives no
  // ordering between different counters.
  __atomic_fetch_add(reinterpret_cast<std::uint32_t*>(&m_counters) + index, 1u, __ATOMIC_RELAXED);
}

std::uint32_t C_ManagerQ2::Counter(std::uint32_t index) const {
  if (index >= kIKECounterCount) return 0;
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(&m_counters) + index, __ATOMIC_RELAXED);
}

StatusCode C_ManagerQ2::ReadLimits() {
  std::uint32_t* limits[3] = {&MaxPeers, &MaxPhase1Sessions, &MaxPhase2Sessions};
  for (int i = 0; i < 3; ++i) {
    std::uint32_t value = 0;
    // An absent or wrongly sized entry gives 0, which means no limit. Since each variable is
    // written every time, a limit deleted from the policy store is lifted at the next rescan.
    if (ReadOtherInfoNumber(*m_rpPolicyStore, kLimitNames[i], 4, value) < 0) value = 0;
    *limits[i] = value;
  }
  return MSUCCESS;
}

// A failed start returns its error but leaves the interface in the list, so a later RescanPolicy
// retires it and tries again with a new one.
StatusCode C_ManagerQ2::NetworkInterfaceAdded(const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface) {
  TRefPointer<C_ManagerQ2LocalNetworkInterface> rpStarting;
  {
    SyncLock lock(m_mutex);
    const StatusCode status = AddLocalNetworkInterface(rpStarting, rpInterface);
    if (status < 0) return status;
  }
  // IKE starts without the manager's lock: no manager lock is held while the engine is called.
  return rpStarting->StartIKELocked();
}

StatusCode C_ManagerQ2::AddLocalNetworkInterface(TRefPointer<C_ManagerQ2LocalNetworkInterface>& rpAdded,
                                                 const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface) {
  StatusCode status = 0;
  TRefPointer<C_ManagerQ2LocalNetworkInterface> rpLocal = new (std::nothrow) C_ManagerQ2LocalNetworkInterface(
      status, this, rpInterface.Get(), m_rpEngine.Get(), m_rpPolicyStore.Get(), m_bUDPPortMapper != 0,
      m_bNT4DialupFixup != 0);
  if (!rpLocal) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d",
             "rpLocalNetworkInterface", kSource, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    IPAddress address;
    rpInterface->GetAddress(address);
    LogError(GetGlobalLog(), kMsgInterfaceFailed, "Failed to create network interface for IP address %d.%d.%d.%d",
             address.Data()[0], address.Data()[1], address.Data()[2], address.Data()[3]);
    return status;
  }
  status = m_interfaces.Append(rpLocal);
  if (status < 0) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "pTmp", kSource,
             __LINE__);
    return MERR_NO_MEMORY;
  }
  // Handed out only after the append succeeded, so the caller never starts an interface that the
  // list does not hold. On the earlier returns rpLocal drops the new object.
  rpAdded = rpLocal;
  return MSUCCESS;
}

// Every local interface is replaced, not updated, so nothing built from the old policy stays in
// the list. Failures do not stop the work: the remaining interfaces are still added, and the first
// error is returned, with a failed wait taking precedence.
StatusCode C_ManagerQ2::RescanPolicy() {
  std::vector<TRefPointer<C_ManagerQ2LocalNetworkInterface>> dropped;
  {
    SyncLock lock(m_mutex);
    for (auto it = m_interfaces.Begin(); it; ++it) dropped.push_back(*it);
    m_interfaces.RemoveAll();
  }
  // Stopped in list order without the manager's lock, which is never held while the engine is
  // called; an interface whose engine context is gone is dropped for good.
  std::vector<TRefPointer<C_Q2IPSecNetworkInterface>> kept;
  for (auto& rpInterface : dropped) {
    rpInterface->Retire();
    // The engine context is kept by reference, because the local interface that held it is
    // released before the wait.
    if (!rpInterface->IsRemoved()) kept.emplace_back(rpInterface->GetIPSecNetworkInterface());
  }
  dropped.clear();
  StatusCode result = m_rpEngine->WaitForCleanupOfNetworkInterfaces();
  if (result < 0)
    LogCritical(GetGlobalLog(), kMsgWaitFailed, "WaitForCleanupOfNetworkInterfaces() Failed error=%d",
                static_cast<int>(result));
  else
    result = MSUCCESS;
  // Read after the old interfaces are gone and before new ones start, so new peers are measured
  // against the new limits.
  ReadLimits();
  for (auto& rpInterface : kept) {
    const StatusCode status = NetworkInterfaceAdded(rpInterface);
    if (status < 0 && result >= 0) result = status;
  }
  return result;
}

std::uint32_t C_ManagerQ2::GetInterfaceCount() {
  SyncLock lock(m_mutex);
  std::uint32_t n = 0;
  for (auto it = m_interfaces.Begin(); it; ++it) ++n;
  return n;
}

// The index counts down along the list: with index 1 the first element lowers it to 0 and the
// second is returned. An index past the end gives an empty pointer.
TRefPointer<C_ManagerQ2LocalNetworkInterface> C_ManagerQ2::GetInterface(std::uint32_t index) {
  SyncLock lock(m_mutex);
  for (auto it = m_interfaces.Begin(); it; ++it)
    if (index-- == 0) return *it;
  return {};
}

C_ManagerQ2PeerApproval::C_ManagerQ2PeerApproval(C_ManagerQ2LocalNetworkInterface* localInterface)
    : m_rpLocalNetworkInterface(localInterface) {}

C_ManagerQ2PeerApproval::~C_ManagerQ2PeerApproval() = default;

StatusCode C_ManagerQ2PeerApproval::AllowCreationOfNewPeer(const IPAddress& address, std::uint16_t port,
                                                           TAutoPointer<C_ManagerPeer>& apPeer) {
  // The peers counted are those of this engine interface, not of the whole manager. With MaxPeers
  // at 100, the hundredth peer is admitted while 99 exist and the next is refused. Without an
  // engine interface set, the limit is not applied.
  if (MaxPeers != 0 && m_pEngineNetworkInterface != nullptr &&
      m_pEngineNetworkInterface->GetPeerCount() >= MaxPeers) {
    m_rpLocalNetworkInterface->GetManager()->Count(0);
    LogError(GetGlobalLog(), kMsgTooManyPeers, "AllowCreationOfNewPeer - rejecting peer because too many peers created %d",
             static_cast<int>(MaxPeers));
    return MERR_TOO_LARGE;
  }
  return m_rpLocalNetworkInterface->CreatePeer(apPeer, address, port);
}

StatusCode C_ManagerQ2PeerApproval::InterfaceStopped() {
  // The engine interface is removed before the local interface is told, and its pointer is passed
  // on so the local side can tell which one stopped.
  if (m_pEngineNetworkInterface != nullptr) m_pEngineNetworkInterface->Remove();
  return m_rpLocalNetworkInterface->EngineNetworkInterfaceStopped(m_pEngineNetworkInterface);
}

StatusCode C_ManagerQ2PeerApproval::Rebuild() { return m_rpLocalNetworkInterface->RebuildSPD(); }
