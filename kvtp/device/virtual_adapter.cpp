// The virtual adapter's claim, bind, start and release. The virtual state is an atomic word of
// the engine context; the claim moves it under the engine-list lock.
#include "kvtp/device/virtual_adapter.h"

#include <atomic>

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_fixup_virtual_adapter.h"
#include "kvtp/os/os_layer.h"

namespace {

// Gives atomic access to a plain word of the context. Loads and stores of the state in this file
// go through it, so a release on one thread sees whole values while another thread starts the
// adapter.
std::atomic_ref<std::uint32_t> State(IPSecEngineContext* context) {
  return std::atomic_ref<std::uint32_t>(context->virtual_state);
}

// Hands the partner to the fixup as a 32-bit handle instead of a pointer. VirtualAdapter_release
// passes null here to undo the binding.
std::uint32_t SetPartner(IPSecEngineContext* context, IPSecEngineContext* partner) {
  const std::uint32_t handle = IPSecEngine_handle(partner, EngineHandleKind::kContext);
  return IPFlowControl_set_parameter(context->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_PARTNER, &handle,
                                     sizeof handle);
}

void Indicate(IPSecEngineContext* context, NDIS_STATUS status) {
  if (context->adapter != nullptr) shim_indicate_status(context->adapter, status, nullptr, 0);
}

}  // namespace

std::uint32_t IPSecEngine_claim_unused_virtual_adapter(void* /*session*/, IPSecEngineContext** out) {
  if (out == nullptr) return IPSEC_BAD_ARGUMENT;
  *out = nullptr;
  os_log_printf(OS_LOG_TRACE, 2225, "IPSecEngine_claim_unused_virtual_adapter : ");
  // Moves a context from state 1 (free) to state 2 (claimed); a release puts it back to 1.
  return IPSecEngine_claim_context_in_state(1, 2, out);
}

std::uint32_t VirtualAdapter_bind_to_physical_adapter(IPSecEngineContext* virtual_context,
                                                      IPSecEngineContext* physical_context) {
  if (!IPSecEngine_context_ok(virtual_context) || !IPSecEngine_context_ok(physical_context)) return IPSEC_BAD_ARGUMENT;
  os_log_printf(OS_LOG_TRACE, 2226, "VirtualAdapter_bind_to_physical_adapter : ");
  // The physical side must be in state 0, the value of a context that is not virtual, so one
  // virtual adapter cannot be bound to another.
  if (State(physical_context).load() != 0) return IPSEC_BAD_ARGUMENT;
  return SetPartner(virtual_context, physical_context);
}

std::uint32_t VirtualAdapter_start(IPSecEngineContext* context) {
  if (!IPSecEngine_context_ok(context) || State(context).load() == 0) return IPSEC_BAD_ARGUMENT;
  os_log_printf(OS_LOG_TRACE, 2227, "VirtualAdapter_start: ");
  std::uint32_t state = State(context).load();
  // A context that was merely claimed (state 2) is refused here, as is one already started (6 or
  // 7).
  if (state != 3 && state != 5) return IPSEC_NOT_INITIALISED;
  // State 6 covers the time in which the status is being indicated and 7 follows once that call
  // returns. A release that arrives in between takes the timed path of case 6.
  State(context).store(6);
  Indicate(context, kVirtualAdapterStarted);
  State(context).store(7);
  return IPSEC_SUCCESS;
}

std::uint32_t VirtualAdapter_release(IPSecEngineContext* context) {
  if (!IPSecEngine_context_ok(context)) {
    os_log_printf(OS_LOG_ERROR, 1186,
                  "VirtualAdapter_release: failed p_context==null || p_context->engine_tag!=ENGINE_TAG");
    return IPSEC_BAD_ARGUMENT;
  }
  std::uint32_t state = State(context).load();
  if (state == 0) {
    os_log_printf(OS_LOG_ERROR, 1186, "VirtualAdapter_release: failed virtual_state==VIRTUAL_STATE_NOT_VIRTUAL");
    return IPSEC_BAD_ARGUMENT;
  }
  os_log_printf(OS_LOG_TRACE, 2233, "VirtualAdapter_release: ");
  switch (state) {
    case 6: {
      os_spinlock_acquire(&context->virtual_lock);
      std::uint64_t asked = context->dhcp_time;
      os_spinlock_release(&context->virtual_lock);
      // With the last request at 100000 ms, a release at 120000 is refused (20000 is below 30000)
      // and one at 130000 goes through. The state stays 6 on refusal, so the caller can try again.
      if (os_get_time() - asked < kRasTimeoutMs) {
        os_log_printf(OS_LOG_ERROR, 1186, "VirtualAdapter_release: RAS timeout");
        return IPSEC_NOT_INITIALISED;
      }
      State(context).store(1);
      return IPSEC_SUCCESS;
    }
    case 7:
      os_log_printf(OS_LOG_TRACE, 1186, "VirtualAdapter_release: UNBIND the virtual adapter from the physical adapter");
      SetPartner(context, nullptr);
      // The binding is dropped before state 8 is stored, so a release that finds 8 has only the
      // indication and the move to 1 left to do.
      State(context).store(8);
      [[fallthrough]];
    case 8:
      Indicate(context, kVirtualAdapterReleased);
      State(context).store(1);
      return IPSEC_SUCCESS;
    // States without a started call, such as 2 after a claim, go back to free with no status
    // indicated.
    default:
      State(context).store(1);
      return IPSEC_SUCCESS;
  }
}
