// Route-table access of the OS layer, through IP Helper.
#pragma once

#include <cstdint>

// A route as the control wire carries it: destination, mask, next hop (IPv4, network order) and
// the route's first metric.
struct RouteTableEntry {
  std::uint8_t destination[4];
  std::uint8_t mask[4];
  std::uint8_t next_hop[4];
  std::uint32_t metric;
};
static_assert(sizeof(RouteTableEntry) == 16);

// The same with the address of the route's interface.
struct CompleteRouteTableEntry {
  RouteTableEntry route;
  std::uint8_t interface_address[4];  // network order
};
static_assert(sizeof(CompleteRouteTableEntry) == 20);

// The forward table, in table order: 0; 0xE000000C (count not written) when the capacity holds
// fewer entries than the table has rows; 0xE0000002 when IP Helper fails or memory runs out.
std::uint32_t os_get_route_table(RouteTableEntry* entries, std::uint32_t* count, std::uint32_t capacity);
// The same with each row's interface address (127.0.0.1 for interface 1); 0xE0000004 when no
// adapter has a row's interface index.
std::uint32_t os_get_complete_route_table(CompleteRouteTableEntry* entries, std::uint32_t* count,
                                          std::uint32_t capacity);
// The first row with the old entry's destination, mask and next hop takes the new entry's four
// fields. 0, 0xE0000004 without such a row, 0xE0000002 when IP Helper fails.
std::uint32_t os_modify_route_entry(const RouteTableEntry* old_entry, const RouteTableEntry* new_entry);
// An indirect route on the interface. 0, or 0xE0000002.
std::uint32_t os_add_route_entry(std::uint32_t interface_index, const RouteTableEntry* entry);
// The first row with the entry's destination and mask on the interface (next hop and metric not
// compared). 0, 0xE0000004 without such a row, 0xE0000002 when IP Helper fails.
std::uint32_t os_delete_route_entry(std::uint32_t interface_index, const RouteTableEntry* entry);

// The next hop towards a destination (4 bytes each, network order): the best route's gateway, or
// the destination itself when the route's next hop is the address of one of the engine's adapters
// (the destination is then on that adapter's link). `reserved` is set to 0. 0, or 0xE0000001 when
// no route is found.
std::uint32_t os_router_find_next_hop(const std::uint8_t* destination, std::uint8_t* next_hop, std::uint8_t* reserved);
