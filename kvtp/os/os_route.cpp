// Route-table access of the OS layer: the route functions of the control server and the
// next-hop look-up of ARP. Every temporary table and adapter list is freed on every path.
#include "kvtp/os/os_route.h"

#include "iphlpapi/iphlpapi.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"

namespace {

constexpr std::uint32_t kRowSize = sizeof(iphlpapi::MIB_IPFORWARDROW);

// IP Helper's error numbers have no message text on this platform: every failure line takes the
// unknown-error form.

// How a caller reads the forward table: the gets compare their capacity with the rows and log no
// failed read; the modify and the delete log it, under their message number.
struct TableRead {
  BOOL sorted;
  const char* caller;
  bool check_capacity;
  std::uint32_t capacity;
  std::uint32_t failure_message;
};

void LogReadFailure(const TableRead& read, DWORD error) {
  if (!read.check_capacity)
    os_log_printf(OS_LOG_ERROR, read.failure_message, "%s : GetIpForwardTable failed, unknown error = %lu",
                  read.caller, static_cast<unsigned long>(error));
}

// The forward table in a block of the OS layer (freed by the caller), or null with the status.
iphlpapi::MIB_IPFORWARDTABLE* ReadTable(const TableRead& read, std::uint32_t* status) {
  DWORD size = 0;
  DWORD error = iphlpapi::GetIpForwardTable(nullptr, &size, read.sorted);
  if (error != iphlpapi::kErrorInsufficientBuffer) {
    LogReadFailure(read, error);
    *status = IPSEC_NO_MEMORY;
    return nullptr;
  }
  if (read.check_capacity && read.capacity < (size - 4) / kRowSize) {
    *status = IPSEC_BUFFER_TOO_SMALL;
    return nullptr;
  }
  auto* table = static_cast<iphlpapi::MIB_IPFORWARDTABLE*>(os_malloc(size));
  if (table == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0, "%s : failed allocation for %d bytes", read.caller, static_cast<int>(size));
    *status = IPSEC_NO_MEMORY;
    return nullptr;
  }
  error = iphlpapi::GetIpForwardTable(table, &size, read.sorted);
  if (error != iphlpapi::kNoError) {
    // Also when the table grew since its size was asked.
    LogReadFailure(read, error);
    os_free(table);
    *status = IPSEC_NO_MEMORY;
    return nullptr;
  }
  *status = IPSEC_SUCCESS;
  return table;
}

void Fill(RouteTableEntry& entry, const iphlpapi::MIB_IPFORWARDROW& row) {
  os_memcpy(entry.destination, &row.dwForwardDest, 4);
  os_memcpy(entry.mask, &row.dwForwardMask, 4);
  os_memcpy(entry.next_hop, &row.dwForwardNextHop, 4);
  entry.metric = row.dwForwardMetric1;
}

DWORD Word(const std::uint8_t* bytes) {
  DWORD value = 0;
  os_memcpy(&value, bytes, 4);
  return value;
}

// The adapter list of IP Helper in a block of the OS layer, or null.
iphlpapi::IP_ADAPTER_INFO* ReadAdapters(std::uint32_t* status) {
  DWORD size = 0;
  DWORD error = iphlpapi::GetAdaptersInfo(nullptr, &size);
  if (error == iphlpapi::kErrorBufferOverflow) {
    auto* adapters = static_cast<iphlpapi::IP_ADAPTER_INFO*>(os_malloc(size));
    if (adapters == nullptr) {
      os_log_printf(OS_LOG_ERROR, 0, "os_get_complete_route_table : failed allocation for %d bytes",
                    static_cast<int>(size));
      *status = IPSEC_NO_MEMORY;
      return nullptr;
    }
    error = iphlpapi::GetAdaptersInfo(adapters, &size);
    if (error == iphlpapi::kNoError) return adapters;
    os_free(adapters);
  }
  os_log_printf(OS_LOG_ERROR, 2216, "os_get_complete_route_table : GetAdaptersInfo failed, error = %lu",
                static_cast<unsigned long>(error));
  *status = IPSEC_NO_MEMORY;
  return nullptr;
}

}  // namespace

std::uint32_t os_get_route_table(RouteTableEntry* entries, std::uint32_t* count, std::uint32_t capacity) {
  std::uint32_t status = IPSEC_SUCCESS;
  iphlpapi::MIB_IPFORWARDTABLE* table = ReadTable({FALSE, "os_get_route_table", true, capacity, 0}, &status);
  if (table == nullptr) return status;
  std::uint32_t rows = table->dwNumEntries < capacity ? table->dwNumEntries : capacity;
  for (std::uint32_t i = 0; i < rows; ++i) Fill(entries[i], table->table[i]);
  *count = rows;
  os_free(table);
  return IPSEC_SUCCESS;
}

std::uint32_t os_get_complete_route_table(CompleteRouteTableEntry* entries, std::uint32_t* count,
                                          std::uint32_t capacity) {
  std::uint32_t status = IPSEC_SUCCESS;
  iphlpapi::MIB_IPFORWARDTABLE* table = ReadTable({FALSE, "os_get_complete_route_table", true, capacity, 0}, &status);
  if (table == nullptr) return status;
  std::uint32_t rows = table->dwNumEntries < capacity ? table->dwNumEntries : capacity;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const iphlpapi::MIB_IPFORWARDROW& row = table->table[i];
    Fill(entries[i].route, row);
    if (row.dwForwardIfIndex == 1) {
      const std::uint8_t loopback[4] = {127, 0, 0, 1};
      os_memcpy(entries[i].interface_address, loopback, 4);
      continue;
    }
    iphlpapi::IP_ADAPTER_INFO* adapters = ReadAdapters(&status);
    if (adapters == nullptr) {
      os_free(table);
      return status;
    }
    const iphlpapi::IP_ADAPTER_INFO* match = nullptr;
    for (const iphlpapi::IP_ADAPTER_INFO* a = adapters; a != nullptr; a = a->Next)
      if (a->Index == row.dwForwardIfIndex) {
        match = a;
        break;
      }
    if (match == nullptr) {
      os_log_printf(OS_LOG_ERROR, 2217,
                    "os_get_complete_route_table : GetAdaptersInfo didn't find an adapter with matching index");
      os_free(adapters);
      os_free(table);
      return IPSEC_NOT_FOUND;
    }
    // An adapter without an address reports 0.0.0.0.
    const char* text = match->CurrentIpAddress != nullptr ? match->CurrentIpAddress->IpAddress.String : "0.0.0.0";
    std::uint32_t address = os_ip_address_from_string(text, 16);
    os_memcpy(entries[i].interface_address, &address, 4);
    os_free(adapters);
  }
  *count = rows;
  os_free(table);
  return IPSEC_SUCCESS;
}

std::uint32_t os_modify_route_entry(const RouteTableEntry* old_entry, const RouteTableEntry* new_entry) {
  const std::uint8_t* o = old_entry->destination;
  const std::uint8_t* oh = old_entry->next_hop;
  const std::uint8_t* n = new_entry->destination;
  const std::uint8_t* nh = new_entry->next_hop;
  os_log_printf(OS_LOG_INFO, 1197, "os_modify_route_entry invoked with following params");
  os_log_printf(OS_LOG_INFO, 1197, "old entry : ip %d %d %d %d hop %d %d %d %d metic=%d", o[0], o[1], o[2], o[3],
                oh[0], oh[1], oh[2], oh[3], static_cast<int>(old_entry->metric));
  os_log_printf(OS_LOG_INFO, 1197, "new entry : ip %d %d %d %d hop %d %d %d %d metic=%d", n[0], n[1], n[2], n[3],
                nh[0], nh[1], nh[2], nh[3], static_cast<int>(new_entry->metric));
  std::uint32_t status = IPSEC_SUCCESS;
  iphlpapi::MIB_IPFORWARDTABLE* table = ReadTable({TRUE, "os_modify_route_entry", false, 0, 0}, &status);
  if (table == nullptr) return status;
  status = IPSEC_NOT_FOUND;
  for (std::uint32_t i = 0; i < table->dwNumEntries; ++i) {
    iphlpapi::MIB_IPFORWARDROW row = table->table[i];
    if (row.dwForwardDest != Word(old_entry->destination) || row.dwForwardMask != Word(old_entry->mask) ||
        row.dwForwardNextHop != Word(old_entry->next_hop))
      continue;
    row.dwForwardDest = Word(new_entry->destination);
    row.dwForwardMask = Word(new_entry->mask);
    row.dwForwardNextHop = Word(new_entry->next_hop);
    row.dwForwardMetric1 = new_entry->metric;
    DWORD error = iphlpapi::SetIpForwardEntry(&row);
    if (error == iphlpapi::kNoError) {
      status = IPSEC_SUCCESS;
    } else {
      os_log_printf(OS_LOG_ERROR, 0, "os_modify_route_entry : SetIpForwardEntry failed, unknown error = %lu",
                    static_cast<unsigned long>(error));
      status = IPSEC_NO_MEMORY;
    }
    break;
  }
  os_free(table);
  return status;
}

std::uint32_t os_add_route_entry(std::uint32_t interface_index, const RouteTableEntry* entry) {
  const std::uint8_t* d = entry->destination;
  const std::uint8_t* m = entry->mask;
  const std::uint8_t* h = entry->next_hop;
  os_log_printf(OS_LOG_INFO, 1197, "os_add_route_entry invoked with following params\n");
  os_log_printf(OS_LOG_INFO, 1197, "ip_address : %d %d %d %d ", d[0], d[1], d[2], d[3]);
  os_log_printf(OS_LOG_INFO, 1197, "subnet_mask : %d %d %d %d ", m[0], m[1], m[2], m[3]);
  os_log_printf(OS_LOG_INFO, 1197, "next_hop : %d %d %d %d ", h[0], h[1], h[2], h[3]);
  iphlpapi::MIB_IPFORWARDROW row{};
  row.dwForwardDest = Word(d);
  row.dwForwardMask = Word(m);
  row.dwForwardPolicy = 0;
  row.dwForwardNextHop = Word(h);
  row.dwForwardIfIndex = interface_index;
  row.dwForwardType = 4;
  row.dwForwardMetric1 = entry->metric;
  row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = 0xFFFFFFFFu;
  os_log_printf(OS_LOG_TRACE, 1198, "%08X %08X %x\t%08X\t%x\t%x\t%x\t%x\t%x\t%x\t\t%08X %08X %08X %08X",
                row.dwForwardDest, row.dwForwardMask, row.dwForwardPolicy, row.dwForwardNextHop, row.dwForwardIfIndex,
                row.dwForwardType, row.dwForwardProto, row.dwForwardAge, row.dwForwardNextHopAS, row.dwForwardMetric1,
                row.dwForwardMetric2, row.dwForwardMetric3, row.dwForwardMetric4, row.dwForwardMetric5);
  DWORD error = iphlpapi::CreateIpForwardEntry(&row);
  if (error == iphlpapi::kNoError) return IPSEC_SUCCESS;
  os_log_printf(OS_LOG_ERROR, 2218, "os_add_route_entry : CreateIpForwardEntry failed, unknown error = %lu",
                static_cast<unsigned long>(error));
  return IPSEC_NO_MEMORY;
}

std::uint32_t os_delete_route_entry(std::uint32_t interface_index, const RouteTableEntry* entry) {
  const std::uint8_t* d = entry->destination;
  const std::uint8_t* m = entry->mask;
  os_log_printf(OS_LOG_INFO, 1197, "os_delete_route_entry invoked with following params\n");
  os_log_printf(OS_LOG_INFO, 1197, "ip_address : %d %d %d %d ", d[0], d[1], d[2], d[3]);
  os_log_printf(OS_LOG_INFO, 1197, "ip_address : %d %d %d %d ", m[0], m[1], m[2], m[3]);
  os_log_printf(OS_LOG_INFO, 1197, "handle : %d ", static_cast<int>(interface_index));
  std::uint32_t status = IPSEC_SUCCESS;
  iphlpapi::MIB_IPFORWARDTABLE* table = ReadTable({TRUE, "os_delete_route_entry", false, 0, 2219}, &status);
  if (table == nullptr) return status;
  status = IPSEC_NOT_FOUND;
  for (std::uint32_t i = 0; i < table->dwNumEntries; ++i) {
    const iphlpapi::MIB_IPFORWARDROW& row = table->table[i];
    if (row.dwForwardDest != Word(d) || row.dwForwardMask != Word(m) || row.dwForwardIfIndex != interface_index)
      continue;
    DWORD error = iphlpapi::DeleteIpForwardEntry(&row);
    if (error == iphlpapi::kNoError) {
      status = IPSEC_SUCCESS;
    } else {
      os_log_printf(OS_LOG_ERROR, 2220, "os_delete_route_entry : DeleteIpForwardEntry failed, unknown error = %lu",
                    static_cast<unsigned long>(error));
      status = IPSEC_NO_MEMORY;
    }
    break;
  }
  if (status == IPSEC_NOT_FOUND)
    os_log_printf(OS_LOG_TRACE, 2221, "os_delete_route_entry : didn't find the particular route entry");
  os_free(table);
  return status;
}

std::uint32_t os_router_find_next_hop(const std::uint8_t* destination, std::uint8_t* next_hop, std::uint8_t* reserved) {
  DWORD address = 0;
  os_memcpy(&address, destination, 4);
  iphlpapi::MIB_IPFORWARDROW best{};
  DWORD error = iphlpapi::GetBestRoute(address, 0, &best);
  if (error != iphlpapi::kNoError) {
    os_log_printf(OS_LOG_ERROR, 2222, "os_router_find_next_hop : GetBestRoute failed, unknown error = %lu",
                  static_cast<unsigned long>(error));
    return IPSEC_FAILURE;
  }
  std::uint8_t hop[4];
  os_memcpy(hop, &best.dwForwardNextHop, 4);
  bool on_link = false;
  IPSecEngineContext* context = nullptr;
  IPSecEngineIPInfo info{};
  while (IPSecEngine_enumerate_contexts(nullptr, &context, &info, nullptr, context) == IPSEC_SUCCESS) {
    if (os_memcmp(info.address, hop, 4) == 0) {
      on_link = true;
      break;
    }
  }
  std::uint32_t chosen = 0;
  if (on_link) {
    os_memcpy(next_hop, destination, 4);
    os_memcpy(&chosen, destination, 4);
    os_log_printf(OS_LOG_TRACE, 2223,
                  "os_router_find_next_hop : bestRoute->dwForwardNextHop matches IP addr of an adapter: returning hop : "
                  "%08x",
                  static_cast<unsigned>(chosen));
  } else {
    os_memcpy(next_hop, hop, 4);
    os_memcpy(&chosen, hop, 4);
    os_log_printf(OS_LOG_TRACE, 2224,
                  "os_router_find_next_hop : bestRoute->dwForwardNextHop doesn't match IP addr of any adapter: "
                  "returning hop : %08x",
                  static_cast<unsigned>(chosen));
  }
  os_memzero(reserved, 4);
  return IPSEC_SUCCESS;
}
