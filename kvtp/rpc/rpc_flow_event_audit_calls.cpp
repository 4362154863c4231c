// The audit-engine, event-engine and flow-control calls (16 to 18, 80 to 83, 96, 97). Each closes
// the connection until its handler is built.
#include "kvtp/rpc/rpc_session.h"

#define KV_RPC_PENDING(name)                                                                                      \
  std::uint32_t name##_unmarshall(Q2ControlRPCSession*, const std::uint8_t*, std::uint32_t, std::uint8_t*,        \
                                  std::uint32_t, std::uint32_t*) {                                                \
    return 0;                                                                                                     \
  }
KV_RPC_PENDING(AuditEngine_fetch_next_entry)
KV_RPC_PENDING(AuditEngine_get_mask)
KV_RPC_PENDING(AuditEngine_set_mask)
KV_RPC_PENDING(EventEngine_get_next_event)
KV_RPC_PENDING(EventEngine_get_mask)
KV_RPC_PENDING(EventEngine_set_mask)
KV_RPC_PENDING(EventEngine_add_event)
KV_RPC_PENDING(IPFlowControl_set_parameter)
KV_RPC_PENDING(IPFlowControl_get_parameter)
