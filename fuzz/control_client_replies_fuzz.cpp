// The engine control client's reading of replies: the first byte picks a call, the second the
// byte order (0 native, else big-endian), the rest is the reply the server gives to every
// exchange of it (a reply past the offered room fails the call, as the transport does).
#include <cstddef>
#include <cstdint>

#include "q2control/client/engine_calls.h"
#include "scripted_replies.h"

namespace {

using namespace q2control;

Q2ControlRPCClientContext* Context() {
  static Q2ControlRPCClientContext* context = [] {
    Q2ControlRPCClientContext* made = kvfuzz::MakeScriptedContext();
    made->create_event = Q2ControlRPCClientSocketCreateEvent;
    made->destroy_event = Q2ControlRPCClientSocketDestroyEvent;
    return made;
  }();
  return context;
}

// Forgets every handle record and registration of the run.
void Reset(Q2ControlRPCClientContext* context) {
  for (Q2EngineHandle* handle = context->handles; handle != nullptr;) {
    Q2EngineHandle* next = handle->next;
    if (handle->sub_contexts != 0) {
      context->destroy_event(context, handle->audit_registration);
      context->destroy_event(context, handle->event_registration);
    }
    os_free(handle);
    handle = next;
  }
  context->handles = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 0x4000) return 0;
  Q2ControlRPCClientContext* context = Context();
  context->byte_order = data[1] != 0 ? 1 : 0;
  kvfuzz::g_replies.Script(data + 2, size - 2);
  Q2EngineHandle handle{};
  handle.tag = kEngineHandleTag;
  handle.engine_handle = 0x11;
  handle.owner = context;
  Q2EngineHandle* out = nullptr;
  std::uint8_t buffer[64];
  std::uint32_t length = 0;
  RouteTableEntry rows[4];
  RouteTableEntry entry{};
  IPSecEngineStatistics statistics;
  VirtualAdapterConfiguration configuration{};
  switch (data[0] % 12) {
    case 0:
      IPSecEngine_enumerate_contexts(context, &out, buffer, nullptr, nullptr);
      break;
    case 1:
      IPSecEngine_claim_unused_virtual_adapter(context, &out);
      break;
    case 2:
      IPSecEngine_get_sub_contexts(&handle, &out, nullptr, nullptr, nullptr, nullptr);
      if (handle.sub_contexts != 0) {
        context->destroy_event(context, handle.audit_registration);
        context->destroy_event(context, handle.event_registration);
      }
      break;
    case 3:
      RouteTable_get_route_table(&handle, rows, &length, 4);
      break;
    case 4:
      IPFlowControl_get_parameter(&handle, data[0] >> 4, 1, buffer, &length, sizeof buffer);
      break;
    case 5:
      IPSecEngine_get_parameter(&handle, data[0] >> 4, buffer, &length, sizeof buffer);
      break;
    case 6:
      IPSecEngine_fetch_statistics(&handle, &statistics);
      break;
    case 7:
      VirtualAdapter_start(&handle);
      break;
    case 8:
      RouteTable_update_route_table_entry(&handle, &entry, &entry);
      break;
    case 9:
      handle.sub_contexts = 1;
      VirtualAdapter_set_configuration(&handle, &configuration);
      break;
    case 10:
      VirtualAdapter_bind_to_physical_adapter(&handle, &handle);
      break;
    default:
      handle.sub_contexts = 1;
      VirtualAdapter_get_state(&handle, reinterpret_cast<std::uint32_t*>(buffer));
      break;
  }
  Reset(context);
  return 0;
}
