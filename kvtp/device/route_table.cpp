// The route-table operations over the OS layer's route functions.
#include "kvtp/device/route_table.h"

#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"

namespace {

// Context check comes before the index query, so a bad context gives IPSEC_BAD_ARGUMENT and any
// other failure is the status of IPSecEngine_interface_index. The add, delete and update
// operations pass the index on to the OS layer.
std::uint32_t InterfaceOf(IPSecEngineContext* context, std::uint32_t* index) {
  if (!IPSecEngine_context_ok(context)) return IPSEC_BAD_ARGUMENT;
  return IPSecEngine_interface_index(context, index);
}

}  // namespace

// The index serves as a gate here: it is fetched and then dropped, because os_get_route_table
// takes no interface. A context that has not learned its index therefore gets no table at all.
std::uint32_t RouteTable_get_route_table(IPSecEngineContext* context, RouteTableEntry* entries, std::uint32_t* count,
                                         std::uint32_t capacity) {
  std::uint32_t index = 0;
  std::uint32_t status = InterfaceOf(context, &index);
  if (status != IPSEC_SUCCESS) return status;
  return os_get_route_table(entries, count, capacity);
}

std::uint32_t RouteTable_get_complete_route_table(void* /*session*/, CompleteRouteTableEntry* entries,
                                                  std::uint32_t* count, std::uint32_t capacity) {
  return os_get_complete_route_table(entries, count, capacity);
}

std::uint32_t RouteTable_update_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* old_entry,
                                                  const RouteTableEntry* new_entry) {
  std::uint32_t index = 0;
  std::uint32_t status = InterfaceOf(context, &index);
  if (status != IPSEC_SUCCESS) return status;
  if (old_entry == nullptr || new_entry == nullptr) return IPSEC_BAD_ARGUMENT;
  // The first 12 bytes decide how the change is made. Entries that differ there are replaced by a
  // delete and an add, and a failed delete returns before anything is added. Entries that differ
  // only from byte 12 onwards are modified in place, a path that needs no index.
  if (os_memcmp(old_entry, new_entry, 12) != 0) {
    status = os_delete_route_entry(index, old_entry);
    if (status != IPSEC_SUCCESS) return status;
    return os_add_route_entry(index, new_entry);
  }
  return os_modify_route_entry(old_entry, new_entry);
}

std::uint32_t RouteTable_add_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* entry) {
  std::uint32_t index = 0;
  std::uint32_t status = InterfaceOf(context, &index);
  if (status != IPSEC_SUCCESS) return status;
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  return os_add_route_entry(index, entry);
}

std::uint32_t RouteTable_delete_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* entry) {
  std::uint32_t index = 0;
  std::uint32_t status = InterfaceOf(context, &index);
  if (status != IPSEC_SUCCESS) return status;
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  return os_delete_route_entry(index, entry);
}
