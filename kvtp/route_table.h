// Route-table access of the engine's control calls. The entries are records of the control wire.
// Reading and changing the system's route table comes with the route-table part; until then the
// operations check their contexts and report that they are not supported.
#pragma once

#include <cstddef>
#include <cstdint>

struct IPSecEngineContext;

struct RouteTableEntry {
  std::uint8_t destination[4];  // network order
  std::uint8_t mask[4];
  std::uint8_t next_hop[4];
  std::uint32_t metric;  // the route's first metric
};
static_assert(sizeof(RouteTableEntry) == 16 && offsetof(RouteTableEntry, metric) == 12);

struct CompleteRouteTableEntry {
  RouteTableEntry route;
  std::uint8_t interface_address[4];  // of the route's interface, network order
};
static_assert(sizeof(CompleteRouteTableEntry) == 20);

// The whole route table; 0xE000000C when the capacity (in entries) is too small, the count then
// not written. 0xE0000005 for a context that is not an engine context.
std::uint32_t RouteTable_get_route_table(IPSecEngineContext* context, RouteTableEntry* entries, std::uint32_t* count,
                                         std::uint32_t capacity);
std::uint32_t RouteTable_get_complete_route_table(void* session, CompleteRouteTableEntry* entries,
                                                  std::uint32_t* count, std::uint32_t capacity);
std::uint32_t RouteTable_update_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* old_entry,
                                                  const RouteTableEntry* new_entry);
std::uint32_t RouteTable_add_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* entry);
std::uint32_t RouteTable_delete_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* entry);
