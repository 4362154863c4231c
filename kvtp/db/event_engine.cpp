// The event ring of an engine context.
#include "kvtp/db/event_engine.h"

#include "kvtp/db/engine_queue.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"

struct EventEngine {
  std::uint32_t tag;  // "EVEX"
  EventStatistics statistics;
  os_spinlock lock;
  std::uint32_t write_index;
  std::uint32_t held;
  std::uint32_t capacity;
  std::uint32_t mask;
  os_event wait;  // nothing waits on it
  // the ring of capacity events follows
};

namespace {

EngineEvent* Ring(EventEngine* engine) { return reinterpret_cast<EngineEvent*>(engine + 1); }

// Engine pointers come from the engine context that made them, never from outside the engine,
// so the tag word is what is checked.
bool Good(const EventEngine* engine) {
  return engine != nullptr && engine->tag == ipsec_tag("EVEX");
}

// Whether the mask lets a type through: the bit of the type's low byte; low bytes of 32 and more
// have no bit.
bool Passes(std::uint32_t mask, std::uint32_t type) {
  std::uint32_t bit = type & 0xFF;
  return bit < 32 && (mask & (1u << bit)) != 0;
}

}  // namespace

std::uint32_t EventEngine_create(EventEngine** engine, std::uint32_t capacity) {
  if (engine == nullptr || capacity == 0 || capacity > 100) return IPSEC_BAD_ARGUMENT;
  auto size = static_cast<std::uint32_t>(sizeof(EventEngine) + capacity * sizeof(EngineEvent));
  auto* made = static_cast<EventEngine*>(os_malloc(size));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, size);
  made->capacity = capacity;
  made->mask = 0xFFFFFFFFu;
  os_spinlock_init(&made->lock);
  os_event_create(&made->wait);
  made->tag = ipsec_tag("EVEX");
  *engine = made;
  return IPSEC_SUCCESS;
}

void EventEngine_destroy(EventEngine* engine) {
  if (!Good(engine)) return;
  engine->tag = 0;
  os_event_destroy(engine->wait);
  os_spinlock_free(&engine->lock);
  os_free(engine);
}

std::uint32_t EventEngine_add_event(EventEngine* engine, const EngineEvent* event) {
  if (!Good(engine) || event == nullptr) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&engine->lock);
  ++engine->statistics.offered;
  if (!Passes(engine->mask, event->type)) {
    ++engine->statistics.filtered;
    os_spinlock_release(&engine->lock);
    return IPSEC_SUCCESS;
  }
  if (engine->held == engine->capacity)
    ++engine->statistics.overwritten;  // the slot at the write index holds the oldest event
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
  return engine_queue::GetStatistics(engine, Good, statistics);
}

std::uint32_t EventEngine_set_mask(EventEngine* engine, std::uint32_t mask) { return engine_queue::SetMask(engine, Good, mask); }

std::uint32_t EventEngine_get_mask(EventEngine* engine, std::uint32_t* mask) { return engine_queue::GetMask(engine, Good, mask); }

EngineEvent engine_event_for_sa(std::uint32_t type, const sa_index& index, std::uint32_t owner_cookie) {
  EngineEvent event{};
  event.type = type;
  os_memcpy(event.data, &index, sizeof index);
  if (type != ENGINE_EVENT_SA_REMOVED) os_memcpy(event.data + sizeof index, &owner_cookie, sizeof owner_cookie);
  return event;
}
