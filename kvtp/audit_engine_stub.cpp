// The audit engine as the engine context needs it so far: its capacity and event engine.
#include "kvtp/audit_engine.h"
#include "kvtp/engine_status.h"
#include "kvtp/os_layer.h"

struct AuditEngine {
  std::uint32_t tag;
  std::uint32_t capacity;
  EventEngine* events;
  AuditStatistics statistics;
};

std::uint32_t AuditEngine_create(AuditEngine** engine, std::uint32_t capacity, EventEngine* events) {
  auto* made = static_cast<AuditEngine*>(os_malloc(sizeof(AuditEngine)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->tag = ipsec_tag("ADTX");
  made->capacity = capacity;
  made->events = events;
  *engine = made;
  return IPSEC_SUCCESS;
}

void AuditEngine_destroy(AuditEngine* engine) {
  if (engine == nullptr) return;
  engine->tag = 0;
  os_free(engine);
}

std::uint32_t AuditEngine_get_statistics(AuditEngine* engine, AuditStatistics* statistics) {
  if (statistics == nullptr) return IPSEC_BAD_ARGUMENT;
  if (engine == nullptr || engine->tag != ipsec_tag("ADTX")) {
    os_memzero(statistics, sizeof *statistics);
    return IPSEC_BAD_ARGUMENT;
  }
  *statistics = engine->statistics;
  return IPSEC_SUCCESS;
}
