// The engine's route-table operations of the control server. Each operation on an engine context
// first checks the context (0xE0000005) and that its interface index has been learned
// (0xE0000009).
#pragma once

#include <cstdint>

#include "kvtp/os/os_route.h"

struct IPSecEngineContext;

std::uint32_t RouteTable_get_route_table(IPSecEngineContext* context, RouteTableEntry* entries, std::uint32_t* count,
                                         std::uint32_t capacity);
std::uint32_t RouteTable_get_complete_route_table(void* session, CompleteRouteTableEntry* entries,
                                                  std::uint32_t* count, std::uint32_t capacity);
std::uint32_t RouteTable_update_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* old_entry,
                                                  const RouteTableEntry* new_entry);
std::uint32_t RouteTable_add_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* entry);
std::uint32_t RouteTable_delete_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* entry);
