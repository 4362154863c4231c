// The SAD calls (32 to 37). Each closes the connection until its handler is built.
#include "kvtp/rpc/rpc_session.h"

#define KV_RPC_PENDING(name)                                                                                      \
  std::uint32_t name##_unmarshall(Q2ControlRPCSession*, const std::uint8_t*, std::uint32_t, std::uint8_t*,        \
                                  std::uint32_t, std::uint32_t*) {                                                \
    return 0;                                                                                                     \
  }
KV_RPC_PENDING(SAD_insert_sa)
KV_RPC_PENDING(SAD_enumerate)
KV_RPC_PENDING(SAD_lookup)
KV_RPC_PENDING(SAD_delete)
KV_RPC_PENDING(SADEntry_release)
KV_RPC_PENDING(SADEntry_reset_event)
