// Route-table access of the OS layer: the next-hop look-up of ARP.
#include "kvtp/os_route.h"

#include "iphlpapi/iphlpapi.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os_layer.h"

std::uint32_t os_router_find_next_hop(const std::uint8_t* destination, std::uint8_t* next_hop, std::uint8_t* reserved) {
  DWORD address = 0;
  os_memcpy(&address, destination, 4);
  iphlpapi::MIB_IPFORWARDROW best{};
  DWORD error = iphlpapi::GetBestRoute(address, 0, &best);
  if (error != iphlpapi::kNoError) {
    // The platform keeps no message table for its error numbers.
    os_log_printf(OS_LOG_ERROR, 2222, "os_router_find_next_hop : GetBestRoute failed, unknown error = %lu",
                  static_cast<unsigned long>(error));
    return IPSEC_FAILURE;
  }
  std::uint8_t hop[4];
  os_memcpy(hop, &best.dwForwardNextHop, 4);
  bool on_link = false;
  IPSecEngineContext* context = nullptr;
  IPSecEngineIPInfo info{};
  while (IPSecEngine_enumerate_contexts(nullptr, &context, &info, nullptr, context) == IPSEC_SUCCESS) {
    if (os_memcmp(info.address, hop, 4) == 0) {
      on_link = true;
      break;
    }
  }
  std::uint32_t chosen = 0;
  if (on_link) {
    os_memcpy(next_hop, destination, 4);
    os_memcpy(&chosen, destination, 4);
    os_log_printf(OS_LOG_TRACE, 2223,
                  "os_router_find_next_hop : bestRoute->dwForwardNextHop matches IP addr of an adapter: returning hop : "
                  "%08x",
                  static_cast<unsigned>(chosen));
  } else {
    os_memcpy(next_hop, hop, 4);
    os_memcpy(&chosen, hop, 4);
    os_log_printf(OS_LOG_TRACE, 2224,
                  "os_router_find_next_hop : bestRoute->dwForwardNextHop doesn't match IP addr of any adapter: "
                  "returning hop : %08x",
                  static_cast<unsigned>(chosen));
  }
  os_memzero(reserved, 4);
  return IPSEC_SUCCESS;
}
