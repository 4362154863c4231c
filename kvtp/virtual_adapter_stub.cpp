// The virtual adapter's operations until the miniport's state machine is built: the argument
// checks, then "not supported".
#include "kvtp/virtual_adapter.h"

#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os_layer.h"

// Hands out no adapter: the session is ignored, and a valid call ends as it would with every
// virtual adapter taken.
std::uint32_t IPSecEngine_claim_unused_virtual_adapter(void* /*session*/, IPSecEngineContext** context) {
  if (context == nullptr) return IPSEC_BAD_ARGUMENT;
  *context = nullptr;
  os_log_printf(OS_LOG_TRACE, 2225, "IPSecEngine_claim_unused_virtual_adapter : ");
  return IPSEC_NOT_FOUND;
}

std::uint32_t VirtualAdapter_bind_to_physical_adapter(IPSecEngineContext* virtual_context,
                                                      IPSecEngineContext* physical_context) {
  // Both contexts must pass; one bad one gives 0xE0000005, whichever side it is on, and nothing is
  // logged.
  if (!IPSecEngine_context_ok(virtual_context) || !IPSecEngine_context_ok(physical_context)) return IPSEC_BAD_ARGUMENT;
  os_log_printf(OS_LOG_TRACE, 2226, "VirtualAdapter_bind_to_physical_adapter : ");
  return IPSEC_UNSUPPORTED;
}

std::uint32_t VirtualAdapter_start(IPSecEngineContext* virtual_context) {
  // The check comes first, so a bad context is told apart from the "not supported" answer.
  if (!IPSecEngine_context_ok(virtual_context)) return IPSEC_BAD_ARGUMENT;
  os_log_printf(OS_LOG_TRACE, 2227, "VirtualAdapter_start: ");
  return IPSEC_UNSUPPORTED;
}

std::uint32_t VirtualAdapter_release(IPSecEngineContext* virtual_context) {
  // Unlike bind and start, a failed check here is also logged as an error.
  if (!IPSecEngine_context_ok(virtual_context)) {
    os_log_printf(OS_LOG_ERROR, 1186,
                  "VirtualAdapter_release: failed p_context==null || p_context->engine_tag!=ENGINE_TAG");
    return IPSEC_BAD_ARGUMENT;
  }
  os_log_printf(OS_LOG_TRACE, 2233, "VirtualAdapter_release: ");
  return IPSEC_UNSUPPORTED;
}
