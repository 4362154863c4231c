// The event ring as the parts built so far use it (no mask yet).
#include "kvtp/engine_status.h"
#include "kvtp/event_engine.h"
#include "kvtp/os_layer.h"

struct EventEngine {
  std::uint32_t tag;
  EventStatistics statistics;
  os_spinlock lock;
  std::uint32_t write_index;
  std::uint32_t held;
  std::uint32_t capacity;
  // the ring of capacity events follows
};

namespace {

EngineEvent* Ring(EventEngine* engine) { return reinterpret_cast<EngineEvent*>(engine + 1); }

}  // namespace

namespace {

bool Good(const EventEngine* engine) {
  return engine != nullptr && os_check_read(engine, sizeof *engine) && engine->tag == ipsec_tag("EVEX");
}

}  // namespace

std::uint32_t EventEngine_create(EventEngine** engine, std::uint32_t capacity) {
  if (capacity == 0 || capacity > 100) return IPSEC_BAD_ARGUMENT;
  auto size = static_cast<std::uint32_t>(sizeof(EventEngine) + capacity * sizeof(EngineEvent));
  auto* made = static_cast<EventEngine*>(os_malloc(size));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, size);
  made->capacity = capacity;
  os_spinlock_init(&made->lock);
  made->tag = ipsec_tag("EVEX");
  *engine = made;
  return IPSEC_SUCCESS;
}

void EventEngine_destroy(EventEngine* engine) {
  if (!Good(engine)) return;
  engine->tag = 0;
  os_spinlock_free(&engine->lock);
  os_free(engine);
}

std::uint32_t EventEngine_add_event(EventEngine* engine, const EngineEvent* event) {
  if (!Good(engine) || event == nullptr) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&engine->lock);
  ++engine->statistics.offered;
  if (engine->held == engine->capacity)
    ++engine->statistics.overwritten;
  else
    ++engine->held;
  EngineEvent* slot = &Ring(engine)[engine->write_index];
  *slot = *event;
  if (slot->time == 0) slot->time = os_get_time();
  engine->write_index = (engine->write_index + 1) % engine->capacity;
  os_spinlock_release(&engine->lock);
  return IPSEC_SUCCESS;
}

std::uint32_t EventEngine_get_next_event(EventEngine* engine, EngineEvent* event) {
  if (event == nullptr) return IPSEC_BAD_ARGUMENT;
  os_memzero(event, sizeof *event);
  if (!Good(engine)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&engine->lock);
  std::uint32_t status = IPSEC_NOT_FOUND;
  if (engine->held != 0) {
    std::uint32_t oldest = (engine->write_index + engine->capacity - engine->held) % engine->capacity;
    *event = Ring(engine)[oldest];
    --engine->held;
    status = IPSEC_SUCCESS;
  }
  os_spinlock_release(&engine->lock);
  return status;
}

std::uint32_t EventEngine_get_statistics(EventEngine* engine, EventStatistics* statistics) {
  if (statistics == nullptr) return IPSEC_BAD_ARGUMENT;
  if (!Good(engine)) {
    os_memzero(statistics, sizeof *statistics);
    return IPSEC_BAD_ARGUMENT;
  }
  os_spinlock_acquire(&engine->lock);
  *statistics = engine->statistics;
  os_spinlock_release(&engine->lock);
  return IPSEC_SUCCESS;
}
