// The route-table operations until the route-table part is built: the argument checks, then
// "not supported".
#include "kvtp/route_table.h"

#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"

std::uint32_t RouteTable_get_route_table(IPSecEngineContext* context, RouteTableEntry* /*entries*/,
                                         std::uint32_t* /*count*/, std::uint32_t /*capacity*/) {
  return IPSecEngine_context_ok(context) ? IPSEC_UNSUPPORTED : IPSEC_BAD_ARGUMENT;
}

std::uint32_t RouteTable_get_complete_route_table(void* /*session*/, CompleteRouteTableEntry* /*entries*/,
                                                  std::uint32_t* /*count*/, std::uint32_t /*capacity*/) {
  return IPSEC_UNSUPPORTED;
}

std::uint32_t RouteTable_update_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* /*old_entry*/,
                                                  const RouteTableEntry* /*new_entry*/) {
  return IPSecEngine_context_ok(context) ? IPSEC_UNSUPPORTED : IPSEC_BAD_ARGUMENT;
}

std::uint32_t RouteTable_add_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* /*entry*/) {
  return IPSecEngine_context_ok(context) ? IPSEC_UNSUPPORTED : IPSEC_BAD_ARGUMENT;
}

std::uint32_t RouteTable_delete_route_table_entry(IPSecEngineContext* context, const RouteTableEntry* /*entry*/) {
  return IPSecEngine_context_ok(context) ? IPSEC_UNSUPPORTED : IPSEC_BAD_ARGUMENT;
}
