// What the IKE service's calls use of the control client's context and engine handles, in one
// place.
#pragma once

#include "q2control/client/control_client.h"

namespace q2control::ikecall::access {

// Takes a single atomic snapshot, where any nonzero value counts as on; another thread may change
// it right after the return.
inline bool RpcOn(const Q2ControlRPCClientContext* context) { return context->rpc_on.load() != 0; }
inline Q2ControlRPCClientContext* ContextOf(const Q2EngineHandle* engine) { return engine->owner; }
// Reads the stored field and makes no exchange, so IPSecEngine_get_sub_contexts has to have
// succeeded on this engine before the value means anything.
inline std::uint32_t Spd(const Q2EngineHandle* engine) { return engine->spd_handle; }
inline std::uint32_t Sad(const Q2EngineHandle* engine) { return engine->sad_handle; }
inline std::uint32_t EventEngine(const Q2EngineHandle* engine) { return engine->event_engine_handle; }
inline std::uint32_t AuditEngine(const Q2EngineHandle* engine) { return engine->audit_handle; }
inline Q2CallbackDispatcher* Dispatcher(const Q2ControlRPCClientContext* context) { return context->dispatcher; }
// Held by the context, so engines with the same owner share it, unlike the two registrations
// below, which are read from the engine itself.
inline Q2EventRegistration* EngineChangeKey(const Q2ControlRPCClientContext* context) {
  return context->engine_change_event;
}
inline Q2EventRegistration* EventKey(const Q2EngineHandle* engine) { return engine->event_registration; }
inline Q2EventRegistration* AuditKey(const Q2EngineHandle* engine) { return engine->audit_registration; }

}  // namespace q2control::ikecall::access
