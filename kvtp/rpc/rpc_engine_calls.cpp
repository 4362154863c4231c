// The engine, parameter, virtual-adapter and route-table calls (64 to 74, 112 to 114, 128 to 132,
// 144, 145). Each closes the connection until its handler is built.
#include "kvtp/rpc/rpc_session.h"

#define KV_RPC_PENDING(name)                                                                                      \
  std::uint32_t name##_unmarshall(Q2ControlRPCSession*, const std::uint8_t*, std::uint32_t, std::uint8_t*,        \
                                  std::uint32_t, std::uint32_t*) {                                                \
    return 0;                                                                                                     \
  }
KV_RPC_PENDING(IPSecEngine_get_sub_contexts)
KV_RPC_PENDING(IPSecEngine_get_version)
KV_RPC_PENDING(IPSecEngine_enumerate_contexts)
KV_RPC_PENDING(IPSecEngine_get_capabilites)
KV_RPC_PENDING(IPSecEngine_claim_unused_virtual_adapter)
KV_RPC_PENDING(IPSecEngine_get_parameter)
KV_RPC_PENDING(IPSecEngine_set_parameter)
KV_RPC_PENDING(VirtualAdapter_bind_to_physical_adapter)
KV_RPC_PENDING(VirtualAdapter_start)
KV_RPC_PENDING(VirtualAdapter_release)
KV_RPC_PENDING(RouteTable_get_route_table)
KV_RPC_PENDING(RouteTable_update_route_table_entry)
KV_RPC_PENDING(RouteTable_add_route_table_entry)
KV_RPC_PENDING(RouteTable_delete_route_table_entry)
KV_RPC_PENDING(RouteTable_get_complete_route_table)
KV_RPC_PENDING(IPSec_get_parameter)
KV_RPC_PENDING(IPSec_set_parameter)
