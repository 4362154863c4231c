// Route-table access of the OS layer, through IP Helper.
#pragma once

#include <cstdint>

// The next hop towards a destination (4 bytes each, network order): the best route's gateway, or
// the destination itself when the route's next hop is the address of one of the engine's adapters
// (the destination is then on that adapter's link). `reserved` is set to 0. 0, or 0xE0000001 when
// no route is found.
std::uint32_t os_router_find_next_hop(const std::uint8_t* destination, std::uint8_t* next_hop, std::uint8_t* reserved);
