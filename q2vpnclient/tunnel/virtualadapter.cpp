// The virtual adapter's control (claim to release), its address information and VPN connection
// entry, and the route operations of the tunnel set-up.
#include <cstring>
#include <memory>
#include <new>

#include "iphlpapi/iphlpapi.h"
#include "mlib/debuglog.h"
#include "q2ike/util/otherinfo.h"
#include "q2vpnclient/connmgr.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace {

using q2control::Q2EngineHandle;
using q2control::RouteTableEntry;


// Adapter states as VirtualAdapter_get_state reports them. ReleaseAllVirtualAdapters treats a
// value other than these two as a claim that has to be released.
constexpr std::uint32_t kStatePhysical = 0;
constexpr std::uint32_t kStateUnclaimed = 1;

// Builds the engine's form of a route. The address bytes are copied in the order IPAddress holds
// them, with no swap, and fields not set here stay zero.
q2control::RouteTableEntry Entry(const IPAddress& destination, const IPAddress& mask, const IPAddress& nextHop,
                                 std::uint32_t metric) {
  RouteTableEntry e{};
  std::memcpy(e.destination, destination.Data(), 4);
  std::memcpy(e.mask, mask.Data(), 4);
  std::memcpy(e.next_hop, nextHop.Data(), 4);
  e.metric = metric;
  return e;
}

DWORD Word(const std::uint8_t* bytes) {
  DWORD w = 0;
  std::memcpy(&w, bytes, 4);
  return w;
}

// The value bytes of the global "Kestrova/KestrovaVPN/VPNClient/<name>", or false.
bool GlobalValue(C_PolicyStoreBase* store, const char* name, const DynamicByteArray*& value,
                 TRefPointer<C_NamedObject>& holder) {
  // On success value points into the object that holder keeps referenced, so it must be used
  // before holder is released or reused for the next lookup. A missing store, a failed string
  // build, an absent object and one of another type all give false.
  if (store == nullptr) return false;
  TDynamicString full;
  if (full.Assign(TStringRef(kVPNClientObjectPrefix)) < 0 || full.Append(TStringRef(name)) < 0) return false;
  if (store->GetOtherInfoContainer().Find(holder, full) < 0 || !holder) return false;
  // The cast below is valid just for this object type, so the check has to come first.
  if (holder->Type() != NAMED_OBJECT_OTHER_INFO) return false;
  value = &static_cast<const C_OtherInfo&>(*holder).Info();
  return true;
}

// Up to `slots` four-byte addresses of the value into the slots; the count of those taken.
std::uint32_t TakeAddresses(const DynamicByteArray& value, std::uint8_t (*slots)[4], std::uint32_t capacity) {
  // The loop needs four whole bytes for each address, so a tail of one to three bytes is ignored:
  // a 10-byte value yields two addresses. Addresses beyond capacity are dropped without an error.
  std::uint32_t count = 0;
  for (std::uint32_t at = 0; at + 4 <= value.Size() && count < capacity; at += 4) {
    std::memcpy(slots[count++], value.Data() + at, 4);
  }
  return count;
}

void TakeText(const DynamicByteArray& value, char* field, std::uint32_t size) {
  // A value longer than the field is cut to its size. After a shorter one the rest of the field
  // keeps its content, which is zero for SetInfo because it starts from a zeroed configuration.
  const std::uint32_t n = value.Size() < size ? value.Size() : size;
  std::memcpy(field, value.Data(), n);
}

// Whether the forward table holds a row to exactly the row's destination and mask that stands
// where the row would go: the same next hop and interface, or the same metric (the host keeps one
// route of a prefix per metric).
bool RouteAlreadyInPlace(const iphlpapi::MIB_IPFORWARDROW& row) {
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail with the size needed. If the table
  // cannot be read, for example because it grew between the two calls, the answer is false and
  // MakeIpHelperRow reports the original creation failure.
  if (iphlpapi::GetIpForwardTable(nullptr, &size, FALSE) != iphlpapi::kErrorInsufficientBuffer) return false;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
  if (!buffer) return false;
  auto* table = reinterpret_cast<iphlpapi::MIB_IPFORWARDTABLE*>(buffer.get());
  if (iphlpapi::GetIpForwardTable(table, &size, FALSE) != iphlpapi::kNoError) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const iphlpapi::MIB_IPFORWARDROW& present = table->table[i];
    // Destination and mask must both match, so a wider or narrower route that also covers the
    // address does not count.
    if (present.dwForwardDest != row.dwForwardDest || present.dwForwardMask != row.dwForwardMask) continue;
    if (present.dwForwardMetric1 == row.dwForwardMetric1) return true;
    if (present.dwForwardNextHop == row.dwForwardNextHop && present.dwForwardIfIndex == row.dwForwardIfIndex)
      return true;
  }
  return false;
}

}  // namespace

// Ties the claimed virtual adapter to the physical one that FindPhysicalAdapterEngineContext
// stored, so that search comes first. As in SetInfo and Start, -10 means that no virtual adapter
// is held, while an engine error becomes -1.
StatusCode Q2TunnelSetup::BindToPhysicalAdapter() {
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x20, 0, "m_vnicEngineContext==0");
    return -10;
  }
  const std::uint32_t e =
      q2control::VirtualAdapter_bind_to_physical_adapter(m_vnicEngineContext, m_physicalAdapterEngineContext);
  if (e != 0) {
    DebugLogPrintf(0x20, 0, "Q2TunnelSetup:BindToPhysicalAdapter Failed error=%08X", e);
    return -1;
  }
  return 0;
}

StatusCode Q2TunnelSetup::DefaultSubnetMaskForClass(q2control::VirtualAdapterConfiguration& configuration) {
  // A mask that was already supplied is kept; the class default just fills in for an all-zero one.
  if (Word(configuration.mask) != 0) return 0;
  const std::uint8_t first = configuration.address[0];
  const std::uint8_t* mask = nullptr;
  static const std::uint8_t kA[4] = {255, 0, 0, 0}, kB[4] = {255, 255, 0, 0}, kC[4] = {255, 255, 255, 0};
  if (first < 128)
    mask = kA;
  else if (first < 192)
    mask = kB;
  else if (first < 224)
    mask = kC;
  if (mask != nullptr) std::memcpy(configuration.mask, mask, 4);
  return 0;
}

// Fills one configuration from either the mode-config data or the policy store's global values,
// hands it to the engine and then provisions the connection entry with the same data. The address,
// mask and gateway are also kept in members; Release later uses the gateway to name the default
// route it deletes.
StatusCode Q2TunnelSetup::SetInfo() {
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x20, 0, "m_vnicEngineContext==0");
    return -10;
  }
  q2control::VirtualAdapterConfiguration configuration{};
  if (m_bModeConfigEnabled) {
    configuration = m_modeConfigData.Configuration();
    // Must run before the mask is copied to the member and used for the gateway, since both need
    // the completed mask.
    DefaultSubnetMaskForClass(configuration);
    m_ipVNICAddress = IPAddress(configuration.address);
    m_ipVNICSubnetMask = IPAddress(configuration.mask);
    std::uint8_t gateway[4];
    for (int i = 0; i < 4; ++i) gateway[i] = configuration.address[i] & configuration.mask[i];
    gateway[3] = static_cast<std::uint8_t>(gateway[3] + 1);
    m_ipVNICGateway = IPAddress(gateway);
  } else {
    TRefPointer<C_NamedObject> holder;
    const DynamicByteArray* value = nullptr;
    // Without mode config these two values are mandatory, and SetInfo stops at the first one that
    // is absent or shorter than four bytes, before the engine has been given anything.
    static const char* const kRequired[2] = {"Virtual IP Address", "Virtual Subnet Mask"};
    for (int i = 0; i < 2; ++i) {
      // The order of the test matters: value is set just when GlobalValue succeeds, so its size
      // may be read only after that.
      if (!GlobalValue(m_rpPolicyStore.Get(), kRequired[i], value, holder) || value->Size() < 4) {
        DebugLogPrintf(0x20, 0, "Could not find %s%s", kVPNClientObjectPrefix, kRequired[i]);
        return -1;
      }
      std::memcpy(i == 0 ? configuration.address : configuration.mask, value->Data(), 4);
    }
    m_ipVNICAddress = IPAddress(configuration.address);
    m_ipVNICSubnetMask = IPAddress(configuration.mask);
    std::memcpy(configuration.gateway, configuration.address, 4);
    configuration.gateway[3] = 1;
    m_ipVNICGateway = IPAddress(configuration.gateway);
    // The DNS, domain, WINS and NetBIOS values are optional. One that is absent leaves its field
    // or count at zero and does not fail the set-up. Reusing holder is fine because each value is
    // copied out before the next lookup.
    if (GlobalValue(m_rpPolicyStore.Get(), "DNS Server List", value, holder))
      configuration.dns_count = TakeAddresses(*value, configuration.dns, q2control::kMaxDnsServers);
    if (GlobalValue(m_rpPolicyStore.Get(), "Domain Name", value, holder))
      TakeText(*value, configuration.domain_name, sizeof configuration.domain_name);
    if (GlobalValue(m_rpPolicyStore.Get(), "Wins Server List", value, holder))
      configuration.wins_count = TakeAddresses(*value, configuration.wins, q2control::kMaxWinsServers);
    if (GlobalValue(m_rpPolicyStore.Get(), "Netbios Scope ID", value, holder))
      TakeText(*value, configuration.netbios_scope, sizeof configuration.netbios_scope);
  }
  // The engine has to accept the configuration before a connection entry is made from it, so a
  // refusal here leaves the entry untouched.
  const std::uint32_t e = q2control::VirtualAdapter_set_configuration(m_vnicEngineContext, &configuration);
  if (e != 0) {
    DebugLogPrintf(0x20, 0, "Q2TunnelSetup:SetInfo Failed error=%08X", e);
    return -1;
  }
  return ProvisionConnectionEntry(configuration);
}

// Called as the last step of SetInfo, which returns this result as its own; that is why the
// failure is logged under SetInfo's name. A failed name lookup passes its status back unchanged,
// before any entry is made.
StatusCode Q2TunnelSetup::ProvisionConnectionEntry(const q2control::VirtualAdapterConfiguration& configuration) {
  TDynamicString deviceName;
  const StatusCode status = GetEngineContextName(m_pEngineClient, m_vnicEngineContext, deviceName);
  if (status < 0) return status;
  const HRESULT hr =
      KvProvisionConnMgrPrivateConnection(m_sConnectionName.CStr(), kVNICDeviceName, &configuration, TRUE);
  if (hr < 0) {
    DebugLogPrintf(0x40, 0, "VPN connection could not be provisioned");
    DebugLogPrintf(0x20, 0, "Q2TunnelSetup:SetInfo Failed hr=%08X", static_cast<unsigned>(hr));
    return -1;
  }
  return 0;
}

StatusCode Q2TunnelSetup::Start() {
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x20, 0, "m_vnicEngineContext==0");
    return -10;
  }
  // Unlike the binding and configuration steps, a failure here returns the engine's own code
  // instead of a fixed -1.
  const std::uint32_t e = q2control::VirtualAdapter_start(m_vnicEngineContext);
  if (e != 0) {
    DebugLogPrintf(0x20, 0, "Q2TunnelSetup:Start Failed error=%08X", e);
    return static_cast<StatusCode>(e);
  }
  return 0;
}

// Gives the claimed adapter back. With nothing held it returns 0, so it can be called more than
// once or after a claim that did not succeed.
StatusCode Q2TunnelSetup::Release() {
  DebugLogPrintf(0x40, 0, "Inside Q2TunnelSetup::Release()");
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x40, 0, "Q2TunnelSetup::Release m_vnicEngineContext = NULL");
    return 0;
  }
  // The member is cleared before the engine call, so even after a failed release this object no
  // longer counts the adapter as held: a second Release returns 0, and Start or SetInfo returns
  // -10.
  Q2EngineHandle* held = m_vnicEngineContext;
  m_vnicEngineContext = nullptr;
  const std::uint32_t e = q2control::VirtualAdapter_release(held);
  if (e == 0) {
    DebugLogPrintf(0x40, 0, "Q2VirtualAdapter:Release successful error=%08X", e);
    return 0;
  }
  DebugLogPrintf(0x20, 0, "Q2VirtualAdapter:Release Failed error=%08X", e);
  // If the release fails, the default route through the adapter's gateway, with metric 1, is
  // deleted separately. This may sleep up to 1.5 seconds in the retry helper, and the result is -1
  // whatever the deletion gives.
  const StatusCode deleted =
      DeleteRouteTableEntryWithRetry(held, Entry(IPAddress(), IPAddress(), m_ipVNICGateway, 1));
  DebugLogPrintf(0x20, 0, "Q2VirtualAdapter:Delete of VNIC default route failed (e=0x%x)",
                 static_cast<unsigned>(deleted));
  return -1;
}

// Walks all the engine's contexts, not just the one this object holds, and releases the virtual
// adapters found claimed. It ends with 0 when enumeration returns nonzero or Running() turns
// false; a state query that fails ends it with -10.
StatusCode Q2TunnelSetup::ReleaseAllVirtualAdapters() {
  Q2EngineHandle* walk = nullptr;
  std::uint8_t address[q2control::kContextAddressSize];
  while (Running()) {
    // walk is both the position to continue from and the place for the next context, and null
    // starts at the first. The continue statements below therefore move on simply by leaving it
    // unchanged.
    if (q2control::IPSecEngine_enumerate_contexts(m_pEngineClient, &walk, address, nullptr, walk) != 0) return 0;
    std::uint32_t state = 0;
    if (q2control::VirtualAdapter_get_state(walk, &state) != 0) {
      DebugLogPrintf(0x20, 0, "VirtualAdapter_get_state failed.");
      return -10;
    }
    if (state == kStatePhysical) continue;
    DebugLogPrintf(0x40, 0, "Virtual Adapter [%d] address = %d.%d.%d.%d", static_cast<int>(walk->engine_handle),
                   address[0], address[1], address[2], address[3]);
    if (state == kStateUnclaimed) {
      DebugLogPrintf(0x40, 0, "Virtual adapter State is Unclaimed");
      continue;
    }
    DebugLogPrintf(0x40, 0, "Virtual adapter State is not Unclaimed");
    DebugLogPrintf(0x40, 0, "Virtual adapter Releasing()");
    q2control::VirtualAdapter_release(walk);
    // The released context must not serve as the position for the next step, so the walk restarts.
    // Contexts already passed are looked at again and skipped by their state.
    walk = nullptr;  // from the first context again
  }
  return 0;
}

// Searches for a context in the physical state whose first four address bytes equal the given
// address. On a match the context is stored for BindToPhysicalAdapter; on failure the member keeps
// its earlier value. One failed state query ends the whole search with -1.
StatusCode Q2TunnelSetup::FindPhysicalAdapterEngineContext(const IPAddress& physicalAddress) {
  Q2EngineHandle* walk = nullptr;
  std::uint8_t address[q2control::kContextAddressSize];
  while (q2control::IPSecEngine_enumerate_contexts(m_pEngineClient, &walk, address, nullptr, walk) == 0) {
    std::uint32_t state = 0;
    if (q2control::VirtualAdapter_get_state(walk, &state) != 0) {
      DebugLogPrintf(0x20, 0, "Could not get virtual adatper state");
      return -1;
    }
    if (state == kStatePhysical && std::memcmp(address, physicalAddress.Data(), 4) == 0) {
      m_physicalAdapterEngineContext = walk;
      return 0;
    }
  }
  DebugLogPrintf(0x20, 0, "FindPhysicalAdapterEngineContext(): tempPhysicalAdapterEngineContext == NULL");
  return -1;
}

// Pins the VPN server to the path the host uses for it now, so that packets to the server do not
// follow a broader route into the tunnel later. It has to run before such routes exist, or
// GetBestRoute could return one of them.
StatusCode Q2TunnelSetup::AddVPNServerHostRouteEntry(const IPAddress& gateway) {
  iphlpapi::MIB_IPFORWARDROW row{};
  const DWORD destination = Word(gateway.Data());
  if (iphlpapi::GetBestRoute(destination, 0, &row) != iphlpapi::kNoError) return -1;
  // Next hop, interface and metric stay as GetBestRoute gave them; narrowing to the single host
  // makes this row win over any shorter prefix.
  row.dwForwardDest = destination;
  row.dwForwardMask = 0xFFFFFFFFu;
  IpHelperRow made;
  std::memcpy(made.words, &row, sizeof row);
  return MakeIpHelperRow(0, made);
}

// Routes the virtual adapter's own subnet. The adapter's address is passed as the source, with
// destination 0, so that the row found supplies that adapter's interface and next hop.
StatusCode Q2TunnelSetup::AddVNICNetworkRouteEntry(const IPAddress& address, const IPAddress& mask) {
  iphlpapi::MIB_IPFORWARDROW row{};
  if (iphlpapi::GetBestRoute(0, Word(address.Data()), &row) != iphlpapi::kNoError) return -1;
  row.dwForwardMask = Word(mask.Data());
  row.dwForwardDest = Word(address.Data()) & row.dwForwardMask;
  IpHelperRow made;
  std::memcpy(made.words, &row, sizeof row);
  return MakeIpHelperRow(1, made);
}

// Creates the route and remembers it under its slot, 0 for the server's host route and 1 for the
// adapter's subnet, so that RemoveIpHelperRoutes can delete it. Errors other than an equivalent
// existing route give -1.
StatusCode Q2TunnelSetup::MakeIpHelperRow(int slot, const IpHelperRow& made) {
  iphlpapi::MIB_IPFORWARDROW row{};
  static_assert(sizeof row == sizeof made.words);
  std::memcpy(&row, made.words, sizeof row);
  const DWORD e = iphlpapi::CreateIpForwardEntry(&row);
  if (e == iphlpapi::kNoError) {
    // The row is stored exactly as it was created, because the later deletion has to identify the
    // same route.
    m_ipHelperRows[slot] = made;
    m_bIpHelperRowMade[slot] = true;
    return 0;
  }
  if (e != iphlpapi::kErrorObjectExists || !RouteAlreadyInPlace(row)) return -1;
  // The table already routes exactly that prefix where the row would go (the same row left by an
  // earlier run, or the adapter's connected route at the same metric): the route is there, and
  // it is not this run's to delete. A row this run made before stays its own.
  const std::uint8_t* d = reinterpret_cast<const std::uint8_t*>(&row.dwForwardDest);
  const std::uint8_t* m = reinterpret_cast<const std::uint8_t*>(&row.dwForwardMask);
  DebugLogPrintf(0x40, 0, "Route %d.%d.%d.%d  %d.%d.%d.%d metric %u is already in the route table", d[0], d[1], d[2],
                 d[3], m[0], m[1], m[2], m[3], static_cast<unsigned>(row.dwForwardMetric1));
  return 0;
}

// Deletes the rows that MakeIpHelperRow recorded as created, leaving routes that were already
// present alone. A failure on the first slot does not stop the second; it just turns the result
// into -1.
StatusCode Q2TunnelSetup::RemoveIpHelperRoutes() {
  StatusCode status = 0;
  for (int i = 0; i < 2; ++i) {
    if (!m_bIpHelperRowMade[i]) continue;
    iphlpapi::MIB_IPFORWARDROW row{};
    std::memcpy(&row, m_ipHelperRows[i].words, sizeof row);
    // Cleared before the deletion, so each row is tried once and a repeated call does nothing for
    // it.
    m_bIpHelperRowMade[i] = false;
    const DWORD e = iphlpapi::DeleteIpForwardEntry(&row);
    // A row that is already gone counts as removed, for instance when its interface has
    // disappeared.
    if (e != iphlpapi::kNoError && e != iphlpapi::kErrorNotFound) {
      DebugLogPrintf(0x20, 0, "Failed to delete route entry made for the tunnel, error : %u", e);
      status = -1;
    }
  }
  return status;
}

// One immediate attempt and up to 15 more, each after a one-second sleep, so a lasting failure
// blocks the thread for at least 15 seconds. The result is 0 or the last engine code; a null
// context gives -12 at once.
StatusCode Q2TunnelSetup::AddRouteTableEntryWithRetry(Q2EngineHandle* context, const RouteTableEntry& entry) {
  if (context == nullptr) return -12;
  std::uint32_t e = q2control::RouteTable_add_route_table_entry(context, &entry);
  for (int i = 0; e != 0 && i < 15; ++i) {
    ThreadSleep(1000);
    e = q2control::RouteTable_add_route_table_entry(context, &entry);
  }
  return static_cast<StatusCode>(e);
}

// Works like the adding helper but gives up sooner: four attempts in all with 500 ms between them,
// about 1.5 seconds of waiting. Release depends on this shorter limit during tear-down.
StatusCode Q2TunnelSetup::DeleteRouteTableEntryWithRetry(Q2EngineHandle* context, const RouteTableEntry& entry) {
  if (context == nullptr) return -12;
  std::uint32_t e = q2control::RouteTable_delete_route_table_entry(context, &entry);
  for (int i = 0; e != 0 && i < 3; ++i) {
    ThreadSleep(500);
    e = q2control::RouteTable_delete_route_table_entry(context, &entry);
  }
  return static_cast<StatusCode>(e);
}

StatusCode Q2TunnelSetup::UpdateRouteMetric(Q2EngineHandle* context, const IPAddress& destination,
                                            const IPAddress& mask, const IPAddress& nextHop, std::uint32_t metric,
                                            std::uint32_t newMetric) {
  if (context == nullptr) return -12;
  const std::uint8_t* d = destination.Data();
  const std::uint8_t* m = mask.Data();
  const std::uint8_t* h = nextHop.Data();
  DebugLogPrintf(0x40, 0, "Updating metric for: %d.%d.%d.%d  %d.%d.%d.%d  %d.%d.%d.%d e=%x", d[0], d[1], d[2], d[3],
                 m[0], m[1], m[2], m[3], h[0], h[1], h[2], h[3], 0u);
  // The two entries differ just in their metric, so the engine is asked to change one route in
  // place instead of deleting and adding it.
  const RouteTableEntry existing = Entry(destination, mask, nextHop, metric);
  const RouteTableEntry replacement = Entry(destination, mask, nextHop, newMetric);
  std::uint32_t e = q2control::RouteTable_update_route_table_entry(context, &existing, &replacement);
  // Up to 10 retries follow the first attempt, one second apart, and the last engine code is
  // returned.
  for (int i = 0; e != 0 && i < 10; ++i) {
    ThreadSleep(1000);
    e = q2control::RouteTable_update_route_table_entry(context, &existing, &replacement);
  }
  return static_cast<StatusCode>(e);
}
