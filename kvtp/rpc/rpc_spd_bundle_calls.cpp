// The SPD and SA-bundle calls (48 to 61). Each closes the connection until its handler is built.
#include "kvtp/rpc/rpc_session.h"

#define KV_RPC_PENDING(name)                                                                                      \
  std::uint32_t name##_unmarshall(Q2ControlRPCSession*, const std::uint8_t*, std::uint32_t, std::uint8_t*,        \
                                  std::uint32_t, std::uint32_t*) {                                                \
    return 0;                                                                                                     \
  }
KV_RPC_PENDING(SPD_insert)
KV_RPC_PENDING(SPD_enumerate)
KV_RPC_PENDING(SPD_delete)
KV_RPC_PENDING(SPDEntry_release)
KV_RPC_PENDING(SABundle_insert)
KV_RPC_PENDING(SABundle_enumerate)
KV_RPC_PENDING(SABundle_delete)
KV_RPC_PENDING(SABundleEntry_release)
KV_RPC_PENDING(SPD_get_global_policy_value)
KV_RPC_PENDING(SPD_set_global_policy_value)
KV_RPC_PENDING(SPD_get_by_handle)
KV_RPC_PENDING(SABundle_get_by_handle)
KV_RPC_PENDING(SPDEntry_reset_event)
KV_RPC_PENDING(SABundleEntry_reset_event)
