// The route-table fix-ups of the tunnel: without the virtual adapter, with the connection's own
// split-tunnel networks, and with the networks a Contivity gateway sent; their clean-up, and the
// address that the first datagram goes to so that phase 2 starts.
#include <cstdio>
#include <cstring>

#include "mlib/debuglog.h"
#include "mlib/mstatus.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/filterentry.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace {

using q2control::Q2EngineHandle;
using q2control::RouteTableEntry;

// Must match the texts under which the entries are stored. The Nortel and tunnel source entries
// are written in modeconfig.cpp; the first text names the connection's own networks.
constexpr char kSplitTunnelEntry[] = "IPSec Split Tunnel Filter Entry";
constexpr char kNortelSplitTunnelEntry[] = "IPSec Nortel Split Tunnel Filter Entry";
constexpr char kTunnelSourceEntry[] = "IPSec Tunnel Source Filter Entry";

// Both pointers must give four readable bytes. A route is deleted with the same destination, mask,
// gateway and metric that it was added with, so the add and delete calls have to build their
// entries alike. Fields not set here are zero.
RouteTableEntry Entry(const std::uint8_t* destination, const std::uint8_t* mask, const IPAddress& nextHop,
                      std::uint32_t metric) {
  RouteTableEntry e{};
  std::memcpy(e.destination, destination, 4);
  std::memcpy(e.mask, mask, 4);
  std::memcpy(e.next_hop, nextHop.Data(), 4);
  e.metric = metric;
  return e;
}

bool IsZero(const std::uint8_t* bytes) { return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0; }

// The destination and mask of a split-tunnel entry of kind 3 or 1; false for any other kind.
bool SplitTunnelNetwork(const C_NamedObject& object, std::uint8_t* destination, std::uint8_t* mask) {
  const auto& entry = static_cast<const C_FilterEntry&>(object);
  if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_SUBNET) {
    const auto& subnet = static_cast<const C_FilterEntryIPv4Subnet&>(entry);
    std::memcpy(destination, subnet.Address().Data(), 4);
    std::memcpy(mask, subnet.Mask().Data(), 4);
    return true;
  }
  if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_ADDRESS) {
    std::memcpy(destination, static_cast<const C_FilterEntryIPv4Address&>(entry).Address().Data(), 4);
    std::memset(mask, 0xFF, 4);
    return true;
  }
  return false;
}

// Takes the V2 subnet kind alone, which is what ConfigureNortelSplitTunnelFilters stores. The
// outputs are left unwritten on false.
bool NortelNetwork(const C_NamedObject& object, std::uint8_t* destination, std::uint8_t* mask) {
  const auto& entry = static_cast<const C_FilterEntry&>(object);
  if (entry.FilterEntryType() != FILTER_ENTRY_IPV4_SUBNET_V2) return false;
  const auto& subnet = static_cast<const C_FilterEntryIPv4Subnet&>(entry);
  std::memcpy(destination, subnet.Address().Data(), 4);
  std::memcpy(mask, subnet.Mask().Data(), 4);
  return true;
}

}  // namespace

// On success rpEntry holds a filter entry, so callers dereference and cast it without a further
// test. `name` is filled in even when the lookup finds nothing, and callers use it in their
// messages. The code -5 stands for no store, no object or an object of another type;
// FindPhase2PingTarget treats it apart from other errors.
StatusCode Q2TunnelSetup::GetFilterEntry(TRefPointer<C_NamedObject>& rpEntry, const char* text, std::uint32_t n,
                                         TDynamicString& name) {
  StatusCode status = name.Assign(m_sConnectionName);
  if (status >= 0) status = name.AppendChar('_');
  if (status >= 0) status = name.Append(TStringRef(text));
  // Number 0 means an object without a number, such as the tunnel source entry. The naming has to
  // stay the same as in ObjectName of modeconfig.cpp.
  if (status >= 0 && n != 0) {
    char number[12];
    const int length = std::snprintf(number, sizeof number, "%u", n);
    status = name.Append(number, static_cast<std::uint32_t>(length));
  }
  if (status < 0) return status;
  if (!m_rpPolicyStore) return -5;
  // Cleared first, so that an object from an earlier lookup cannot be taken for the result of this
  // one.
  rpEntry.Reset();
  status = m_rpPolicyStore->GetFilterEntryContainer().Find(rpEntry, name);
  if (status >= 0 && (!rpEntry || rpEntry->Type() != NAMED_OBJECT_FILTER_ENTRY)) return -5;
  return status;
}

// The choice rests on flags that ModeConfigUpdatePolicyStore sets, so mode config has to be
// handled first. A missing virtual adapter decides the matter before the Nortel flag is looked at.
StatusCode Q2TunnelSetup::FixUpRouteTable() {
  if (!m_bVNICEnabled) {
    DebugLogPrintf(0x40, 0, "FixUpRouteTable(): Fixing up route table, when VNIC is not present");
    return FixUpNoVNICRouteTable();
  }
  if (m_bContivityInterop && m_bNortelSplitTunnel) {
    DebugLogPrintf(0x40, 0, "FixUpRouteTable(): Fixing up Nortel split tunnel route table!");
    return FixUpNortelSplitTunnelRouteTable();
  }
  DebugLogPrintf(0x40, 0, "FixUpRouteTable(): Fixing up route table!");
  return FixUpVNICRouteTable();
}

// Chooses by the same flags as FixUpRouteTable, so they must not change between set-up and
// clean-up, or the wrong set of routes would be removed. The results of the helpers are dropped: a
// failed removal does not stop the clean-up, and the caller gets 0.
StatusCode Q2TunnelSetup::CleanUpRouteTable() {
  if (!m_bVNICEnabled) {
    DebugLogPrintf(0x40, 0, "Calling CleanUpNoVNICRouteTable()");
    CleanUpNoVNICRouteTable();
  } else if (m_bContivityInterop && m_bNortelSplitTunnel) {
    DebugLogPrintf(0x40, 0, "Calling CleanUpNortelSplitTunnelRouteTable");
    CleanUpNortelSplitTunnelRouteTable();
  } else {
    DebugLogPrintf(0x40, 0, "Calling CleanUpVNICRouteTable()");
    CleanUpVNICRouteTable();
  }
  // The host route to the gateway and the virtual adapter's network route go with every case, so
  // that the next set-up of the same tunnel (a re-key through mode config) can make them again.
  RemoveIpHelperRoutes();
  return 0;
}

// Looks for a default route that does not go through the excluded next hop, which lets callers
// find the physical default route while the tunnel has one of its own. Returns 0 with the row
// copied to `entry`, -5 if there is none, and the table's own error code if it cannot be read.
// `entry` is written on success alone.
StatusCode Q2TunnelSetup::ipExcludeNextHop(Q2EngineHandle* context, const IPAddress& excludedNextHop,
                                           RouteTableEntry* entry) {
  const std::uint8_t* x = excludedNextHop.Data();
  DebugLogPrintf(0x40, 0, "ipExcludeNextHop: %d.%d.%d.%d", x[0], x[1], x[2], x[3]);
  if (context == nullptr || entry == nullptr) return -12;
  // Room for 64 rows. The loop is bounded by 64 as well as by count, so a larger count cannot lead
  // it past the array.
  RouteTableEntry rows[64];
  std::uint32_t count = 0;
  const std::uint32_t e = q2control::RouteTable_get_route_table(context, rows, &count, 64);
  if (e != 0) return static_cast<StatusCode>(e);
  for (std::uint32_t i = 0; i < count && i < 64; ++i) {
    const RouteTableEntry& r = rows[i];
    if (!IsZero(r.destination)) continue;
    // A default route through the excluded hop is logged and passed over. The first other one in
    // table order is taken, and metrics are not compared.
    const bool excluded = std::memcmp(r.next_hop, x, 4) == 0;
    DebugLogPrintf(0x40, 0, "%sDefault route entry: %d.%d.%d.%d  %d.%d.%d.%d  %d.%d.%d.%d e=%x (%s)",
                   excluded ? "FALSE POSITIVE: " : "", r.destination[0], r.destination[1], r.destination[2],
                   r.destination[3], r.mask[0], r.mask[1], r.mask[2], r.mask[3], r.next_hop[0], r.next_hop[1],
                   r.next_hop[2], r.next_hop[3], e, Q2IPSecErrorName(e));
    if (excluded) continue;
    *entry = r;
    return 0;
  }
  return -5;
}

// Makes sure that some default route exists, so that traffic has a way out for the tunnel to pick
// up. `found` serves as a test of existence, and a route already present is left as it is.
StatusCode Q2TunnelSetup::FixUpNoVNICRouteTable() {
  RouteTableEntry found{};
  const StatusCode status = ipExcludeNextHop(m_physicalAdapterEngineContext, IPAddress(), &found);
  // Here -5 is an expected answer and not a failure: there is no default route, so one is added
  // through the peer's address with metric 40. Other codes that are not 0 go back to the caller.
  if (status == -5) {
    static const std::uint8_t kZero[4] = {0, 0, 0, 0};
    const StatusCode added =
        AddRouteTableEntryWithRetry(m_physicalAdapterEngineContext, Entry(kZero, kZero, m_ipPeerAddress, 40));
    if (added != 0) {
      DebugLogPrintf(0x20, 0, "Failed to add default route entry for VPN Peer, error : %d", static_cast<int>(added));
      return added;
    }
    return 0;
  }
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "FixUpNoVNICRouteTable() : Failed to query the default route entry e=%x",
                   static_cast<unsigned>(status));
    return status;
  }
  return 0;
}

// No route is removed here. CleanUpRouteTable still calls RemoveIpHelperRoutes in this case.
StatusCode Q2TunnelSetup::CleanUpNoVNICRouteTable() { return 0; }

// Walks the connection's own entries from number 1 and sends each network through the virtual
// adapter's gateway with metric 1. The first number that cannot be read ends the walk, so having
// no entries at all is a success. On an error the routes already added stay until the clean-up
// removes them.
StatusCode Q2TunnelSetup::FixUpVNICRouteTable() {
  DebugLogPrintf(0x40, 0, "FixUpVNICRouteTable: Entering ");
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x20, 0, "m_vnicEngineContext==0");
    return -10;
  }
  StatusCode last = 0;
  for (std::uint32_t n = 1;; ++n) {
    TRefPointer<C_NamedObject> rpEntry;
    TDynamicString name;
    if (GetFilterEntry(rpEntry, kSplitTunnelEntry, n, name) < 0) break;
    std::uint8_t destination[4], mask[4];
    // An entry of another kind ends the set-up with -55, whereas a missing entry is the normal end
    // of the list.
    if (!SplitTunnelNetwork(*rpEntry, destination, mask)) {
      DebugLogPrintf(0x20, 0, "Invalid filter type for filter entry: %s", name.CStr());
      return -55;
    }
    if (IsZero(destination) && IsZero(mask)) {
      RouteTableEntry found{};
      const StatusCode status = ipExcludeNextHop(m_physicalAdapterEngineContext, m_ipVNICGateway, &found);
      if (status == -5) {
        DebugLogPrintf(0x40, 0, "FixUpVNICRouteTable(): There is no default route entry present");
        last = 0;
      } else if (status != 0) {
        DebugLogPrintf(0x20, 0, "Failed to query the default route entry e=%x", static_cast<unsigned>(status));
        return status;
      } else {
        last = 0;
      }
    } else {
      last = AddRouteTableEntryWithRetry(m_vnicEngineContext, Entry(destination, mask, m_ipVNICGateway, 1));
      if (last != 0) {
        DebugLogPrintf(0x20, 0, "Add Route Failed for Corporate Network %d.%d.%d.%d %d.%d.%d.%d e=%x", destination[0],
                       destination[1], destination[2], destination[3], mask[0], mask[1], mask[2], mask[3],
                       static_cast<unsigned>(last));
        return last;
      }
    }
    DebugLogPrintf(0x40, 0, "FixUpVNICRouteTable: Set the routing entry");
  }
  DebugLogPrintf(0x40, 0, "FixUpVNICRouteTable: Leaving ");
  return last;
}

// Walks the same entries as FixUpVNICRouteTable and finds the routes to delete from them, so the
// entries must still be in the store. A failed delete is logged and the walk goes on, to remove as
// many routes as possible. `last` keeps the latest result alone.
StatusCode Q2TunnelSetup::CleanUpVNICRouteTable() {
  DebugLogPrintf(0x40, 0, "CleanUpVNICRouteTable: Entering ");
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x20, 0, "m_vnicEngineContext==0");
    return -10;
  }
  StatusCode last = 0;
  for (std::uint32_t n = 1;; ++n) {
    TRefPointer<C_NamedObject> rpEntry;
    TDynamicString name;
    if (GetFilterEntry(rpEntry, kSplitTunnelEntry, n, name) < 0) break;
    std::uint8_t destination[4], mask[4];
    if (!SplitTunnelNetwork(*rpEntry, destination, mask)) {
      DebugLogPrintf(0x20, 0, "Invalid filter type for filter entry: %s", name.CStr());
      return -55;
    }
    if (!(IsZero(destination) && IsZero(mask))) {
      // Built with the gateway and metric 1 used when the route was added, so that it describes
      // the same route.
      last = DeleteRouteTableEntryWithRetry(m_vnicEngineContext, Entry(destination, mask, m_ipVNICGateway, 1));
      if (last != 0)
        DebugLogPrintf(0x40, 0, "Delete Route Failed for Corporate Network %d.%d.%d.%d %d.%d.%d.%d e=%x",
                       destination[0], destination[1], destination[2], destination[3], mask[0], mask[1], mask[2],
                       mask[3], static_cast<unsigned>(last));
      // Ordinary networks end here; what follows is for the entry that stands for all traffic.
      continue;
    }
    RouteTableEntry found{};
    // The virtual gateway is excluded so that the tunnel's own default route is not mistaken for
    // the physical one, whose metric and next hop the steps below need.
    const StatusCode status = ipExcludeNextHop(m_physicalAdapterEngineContext, m_ipVNICGateway, &found);
    if (status == -5) {
      DebugLogPrintf(0x40, 0, "CleanUpVNICRouteTable(): There is no default route entry present");
      // Without a physical default route there is no next hop to work with, so the steps below are
      // skipped and the walk goes on with the next entry.
      continue;
    }
    if (status != 0) {
      DebugLogPrintf(0x20, 0, "Failed to query the default route entry e=%x", static_cast<unsigned>(status));
      return status;
    }
    // The physical default route is the one changed here, identified by the destination, mask,
    // next hop and metric just read from the table.
    last = UpdateRouteMetric(m_physicalAdapterEngineContext, IPAddress(found.destination), IPAddress(found.mask),
                             IPAddress(found.next_hop), found.metric, 1);
    if (last != 0)
      DebugLogPrintf(0x20, 0, "Failed to update metric for default route entry e=%x", static_cast<unsigned>(last));
    static const std::uint8_t kHostMask[4] = {255, 255, 255, 255};
    last = DeleteRouteTableEntryWithRetry(
        m_physicalAdapterEngineContext, Entry(m_ipPeerAddress.Data(), kHostMask, IPAddress(found.next_hop), found.metric));
    if (last != 0) DebugLogPrintf(0x20, 0, "Failed to delete route entry for VPN Peer, error : %d", static_cast<int>(last));
    static const std::uint8_t kZero[4] = {0, 0, 0, 0};
    // Last goes the default route through the virtual gateway, on the virtual adapter's context
    // and not the physical one used in the two steps before.
    last = DeleteRouteTableEntryWithRetry(m_vnicEngineContext, Entry(kZero, kZero, m_ipVNICGateway, 1));
    if (last != 0)
      DebugLogPrintf(0x40, 0, "Delete Route Failed for Corporate Network %d.%d.%d.%d %d.%d.%d.%d e=%x", 0, 0, 0, 0, 0,
                     0, 0, 0, static_cast<unsigned>(last));
  }
  DebugLogPrintf(0x40, 0, "CleanUpVNICRouteTable: Leaving ");
  return last;
}

StatusCode Q2TunnelSetup::FixUpNortelSplitTunnelRouteTable() {
  DebugLogPrintf(0x40, 0, "Enterning FixUpNortelSplitTunnelRouteTable");
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x20, 0, "m_vnicEngineContext==0");
    return -10;
  }
  StatusCode last = 0;
  for (std::uint32_t n = 1;; ++n) {
    TRefPointer<C_NamedObject> rpEntry;
    TDynamicString name;
    if (GetFilterEntry(rpEntry, kNortelSplitTunnelEntry, n, name) < 0) break;
    std::uint8_t d[4], m[4];
    if (!NortelNetwork(*rpEntry, d, m)) {
      DebugLogPrintf(0x20, 0, "Invalid filter type for filter entry: %s", name.CStr());
      return -55;
    }
    last = AddRouteTableEntryWithRetry(m_vnicEngineContext, Entry(d, m, m_ipVNICGateway, 1));
    // The first failure ends the set-up, and routes added for lower numbers remain for the
    // clean-up to remove.
    if (last != 0) {
      DebugLogPrintf(0x20, 0, "Add Route Failed for Corporate Network %d.%d.%d.%d %d.%d.%d.%d e=%x", d[0], d[1], d[2],
                     d[3], m[0], m[1], m[2], m[3], static_cast<unsigned>(last));
      return last;
    }
    DebugLogPrintf(0x40, 0, "Added Route entry %d.%d.%d.%d %d.%d.%d.%d", d[0], d[1], d[2], d[3], m[0], m[1], m[2],
                   m[3]);
    DebugLogPrintf(0x40, 0, "FixUpNortelSplitTunnelRouteTable: Set the routing entry");
  }
  DebugLogPrintf(0x40, 0, "Leaving FixUpNortelSplitTunnelRouteTable");
  return last;
}

// The routes to delete are worked out from the entries now in the store, so this has to run before
// a new mode-config event rewrites or erases them. If entries 3 to 5 were erased first, the walk
// would stop at 3 and the routes of those networks would stay.
StatusCode Q2TunnelSetup::CleanUpNortelSplitTunnelRouteTable() {
  DebugLogPrintf(0x40, 0, "CleanUpNortelSplitTunnelRouteTable: Entering ");
  if (m_vnicEngineContext == nullptr) {
    DebugLogPrintf(0x20, 0, "m_vnicEngineContext==0");
    return -10;
  }
  StatusCode last = 0;
  for (std::uint32_t n = 1;; ++n) {
    TRefPointer<C_NamedObject> rpEntry;
    TDynamicString name;
    if (GetFilterEntry(rpEntry, kNortelSplitTunnelEntry, n, name) < 0) break;
    std::uint8_t d[4], m[4];
    if (!NortelNetwork(*rpEntry, d, m)) {
      DebugLogPrintf(0x20, 0, "Invalid filter type for filter entry: %s", name.CStr());
      return -55;
    }
    last = DeleteRouteTableEntryWithRetry(m_vnicEngineContext, Entry(d, m, m_ipVNICGateway, 1));
    // A failure does not end the walk, so the remaining networks still get their turn.
    if (last != 0)
      DebugLogPrintf(0x20, 0, "Delete Route Failed for Corporate Network %d.%d.%d.%d %d.%d.%d.%d e=%x", d[0], d[1],
                     d[2], d[3], m[0], m[1], m[2], m[3], static_cast<unsigned>(last));
    DebugLogPrintf(0x40, 0, "Deleted Route entry: %d.%d.%d.%d %d.%d.%d.%d", d[0], d[1], d[2], d[3], m[0], m[1], m[2],
                   m[3]);
  }
  DebugLogPrintf(0x40, 0, "Leaving CleanUpNortelSplitTunnelRouteTable, s: %d", static_cast<int>(last));
  return last;
}

// Works out an address inside the first protected network, so that a datagram sent to it matches
// the tunnel's filters. A missing entry or one of an unusable kind gives -58, and `target` is
// written on success alone.
StatusCode Q2TunnelSetup::FindPhase2PingTarget(IPAddress& target) {
  DebugLogPrintf(0x40, 0, "Finding the ping target for initiating P2");
  TRefPointer<C_NamedObject> rpEntry;
  TDynamicString name;
  std::uint8_t t[4];
  const bool nortel = m_bContivityInterop && m_bNortelSplitTunnel;
  // Entry 1 alone decides the target. The flags pick the same family of entries that
  // FixUpRouteTable uses for the routes.
  StatusCode status = GetFilterEntry(rpEntry, nortel ? kNortelSplitTunnelEntry : kSplitTunnelEntry, 1, name);
  if (status == -5) {
    DebugLogPrintf(0x20, 0, "Could not find %s object in Policy Store", name.CStr());
    return -58;
  }
  if (status < 0) return status;
  const auto& entry = static_cast<const C_FilterEntry&>(*rpEntry);
  if (nortel) {
    std::uint8_t d[4], m[4];
    if (!NortelNetwork(entry, d, m)) {
      DebugLogPrintf(0x20, 0, "Invalid filter type for filter entry: %s", name.CStr());
      return -58;
    }
    for (int i = 0; i < 4; ++i) t[i] = d[i] & m[i];
    if (m[3] != 255) t[3] = static_cast<std::uint8_t>(t[3] + 1);
  } else if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_SUBNET) {
    const auto& subnet = static_cast<const C_FilterEntryIPv4Subnet&>(entry);
    const std::uint8_t* d = subnet.Address().Data();
    const std::uint8_t* m = subnet.Mask().Data();
    if (d[0] != 0 && m[0] != 0) {
      for (int i = 0; i < 4; ++i) t[i] = d[i] & m[i];
      t[3] = static_cast<std::uint8_t>(t[3] + 1);
    } else {
      TRefPointer<C_NamedObject> rpSource;
      // Falls back on the tunnel source entry, stored without a number, hence the 0.
      // AddTunnelSourceForModeConfig writes it as a single address; for a subnet its address is
      // taken, and for a range its start. `name` now holds the source entry's name for the
      // messages below.
      status = GetFilterEntry(rpSource, kTunnelSourceEntry, 0, name);
      if (status == -5) {
        DebugLogPrintf(0x20, 0, "Could not find %s object in Policy Store", name.CStr());
        return -58;
      }
      if (status < 0) return status;
      const auto& source = static_cast<const C_FilterEntry&>(*rpSource);
      switch (source.FilterEntryType()) {
        case FILTER_ENTRY_IPV4_ADDRESS:
          std::memcpy(t, static_cast<const C_FilterEntryIPv4Address&>(source).Address().Data(), 4);
          break;
        case FILTER_ENTRY_IPV4_SUBNET:
        case FILTER_ENTRY_IPV4_SUBNET_V2:
          std::memcpy(t, static_cast<const C_FilterEntryIPv4Subnet&>(source).Address().Data(), 4);
          break;
        case FILTER_ENTRY_IPV4_RANGE:
        case FILTER_ENTRY_IPV4_RANGE_V2:
          std::memcpy(t, static_cast<const C_FilterEntryIPv4Range&>(source).StartAddress().Data(), 4);
          break;
        default:
          DebugLogPrintf(0x20, 0, "Invalid filter type for filter entry: %s", name.CStr());
          return -58;
      }
      t[3] = 1;
    }
  } else if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_ADDRESS) {
    // A single protected address is itself the target, with nothing added, since a neighbouring
    // address would lie outside the filter.
    std::memcpy(t, static_cast<const C_FilterEntryIPv4Address&>(entry).Address().Data(), 4);
  } else {
    DebugLogPrintf(0x20, 0, "Invalid filter type for filter entry: %s", name.CStr());
    return -58;
  }
  target = IPAddress(t);
  DebugLogPrintf(0x40, 0, "Determined ping target as: %d.%d.%d.%d", t[0], t[1], t[2], t[3]);
  return 0;
}
