// The audit queue of an engine context.
#include "kvtp/db/audit_engine.h"

#include <cstring>

#include "kvtp/db/engine_queue.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/os/os_layer.h"

namespace {

struct QueuedRecord {
  AuditRecord record;
  QueuedRecord* next;
};

}  // namespace

struct AuditEngine {
  std::uint32_t tag;  // "ADTX"
  std::uint32_t mask;
  os_spinlock lock;
  QueuedRecord* oldest;
  QueuedRecord* newest;
  std::uint32_t capacity;
  std::uint32_t queued;
  os_event wait;  // nothing waits on it
  AuditStatistics statistics;
  EventEngine* events;
};

namespace {

constexpr const char* kTypeNames[kAuditTypes] = {
    "unknown audit event",
    "AH sending of this packet would cause the sequence number to rollover - packet dropped - SA removed",
    "AH IP offset field is non-zero, fragment not reassembled correct - packet dropped",
    "AH Integrity Check Value missmatch - packet dropped",
    "unknown",
    "AH inbound SPI lookup failed in current SAD - packet dropped",
    "ESP sending of this packet would cause the sequence number to rollover - packet dropped - SA removed",
    "ESP IP offset field is non-zero, fragment not reassembled correct - packet dropped",
    "ESP Integrity Check Value missmatch - packet dropped",
    "ESP padding check failed - packet dropped",
    "ESP alignment check failed - packet dropped",
    "unknown",
    "ESP inbound SPI lookup failed in current SAD - packet dropped",
    "IPCOMP inbound SPI lookup failed in current SAD - packet dropped",
    "Attempt to add ESP with NULL Encryption and NULL Authentication Rejected",
    "Information",
    "SPD Discard",
};

// Engine pointers come from the engine context that made them, never from outside the engine,
// so the tag word is what is checked.
bool Good(const AuditEngine* engine) {
  return engine != nullptr && engine->tag == ipsec_tag("ADTX");
}

}  // namespace

const char* AuditEngine_type_name(std::uint32_t type) {
  return type < kAuditTypes ? kTypeNames[type] : "internal error";
}

std::uint32_t AuditEngine_create(AuditEngine** engine, std::uint32_t capacity, EventEngine* events) {
  if (engine == nullptr) return IPSEC_BAD_ARGUMENT;
  auto* made = static_cast<AuditEngine*>(os_malloc(sizeof(AuditEngine)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->mask = 0xFFFFFFFFu;
  os_spinlock_init(&made->lock);
  os_event_create(&made->wait);
  made->capacity = capacity;
  made->events = events;
  made->tag = ipsec_tag("ADTX");
  std::uint32_t status =
      AuditEngine_add_entry(made, AUDIT_INFORMATION, nullptr, nullptr, 0, 0, 0, "Audit Engine Starting");
  if (status != IPSEC_SUCCESS) {
    AuditEngine_destroy(made);
    return status;
  }
  *engine = made;
  return IPSEC_SUCCESS;
}

void AuditEngine_destroy(AuditEngine* engine) {
  if (!Good(engine)) return;
  os_spinlock_acquire(&engine->lock);
  QueuedRecord* record = engine->oldest;
  engine->oldest = engine->newest = nullptr;
  engine->queued = 0;
  os_spinlock_release(&engine->lock);
  while (record != nullptr) {
    QueuedRecord* next = record->next;
    os_free(record);
    record = next;
  }
  engine->tag = 0;
  os_event_destroy(engine->wait);
  os_spinlock_free(&engine->lock);
  os_free(engine);
}

std::uint32_t AuditEngine_add_entry(AuditEngine* engine, std::uint32_t type, const std::uint8_t* source,
                                    const std::uint8_t* destination, std::uint32_t spi, std::uint32_t sequence,
                                    std::uint32_t value, const char* text) {
  if (!Good(engine) || type >= kAuditTypes) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&engine->lock);
  ++engine->statistics.per_type[type];
  ++engine->statistics.offered;
  bool passes = (engine->mask & (1u << type)) != 0;
  os_spinlock_release(&engine->lock);
  if (!passes) return IPSEC_SUCCESS;

  auto* queued = static_cast<QueuedRecord*>(os_malloc(sizeof(QueuedRecord)));
  if (queued == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(queued, sizeof *queued);
  AuditRecord& record = queued->record;
  record.time = os_get_time();
  record.type = type;
  if (source != nullptr) os_memcpy(record.source, source, sizeof record.source);
  if (destination != nullptr) os_memcpy(record.destination, destination, sizeof record.destination);
  record.spi = spi;
  record.sequence = sequence;
  record.value = value;
  if (text != nullptr) os_memcpy(record.text, text, static_cast<std::uint32_t>(strnlen(text, sizeof record.text - 1)));

  const std::uint8_t* s = record.source;
  const std::uint8_t* d = record.destination;
  os_log_printf(OS_LOG_ERROR, 826, "AUDIT: %d %s %08x time=%u src=%d.%d.%d.%d dst=%d.%d.%d.%d spi=%x seq=%d",
                static_cast<int>(type), AuditEngine_type_name(type),
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(engine)), static_cast<unsigned>(record.time),
                s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], static_cast<unsigned>(spi), static_cast<int>(sequence));

  EngineEvent event{};
  event.type = ENGINE_EVENT_AUDIT;
  event.time = record.time;
  os_memcpy(event.data, &type, sizeof type);

  QueuedRecord* dropped = nullptr;
  os_spinlock_acquire(&engine->lock);
  if (engine->newest != nullptr)
    engine->newest->next = queued;
  else
    engine->oldest = queued;
  engine->newest = queued;
  if (engine->capacity != 0 && engine->queued == engine->capacity) {
    dropped = engine->oldest;
    engine->oldest = dropped->next;
    ++engine->statistics.dropped;
  } else {
    ++engine->queued;
  }
  os_spinlock_release(&engine->lock);
  os_free(dropped);
  EventEngine_add_event(engine->events, &event);
  return IPSEC_SUCCESS;
}

std::uint32_t AuditEngine_fetch_next_entry(AuditEngine* engine, AuditRecord* record) {
  if (record == nullptr) return IPSEC_BAD_ARGUMENT;
  os_memzero(record, sizeof *record);
  if (!Good(engine)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&engine->lock);
  QueuedRecord* oldest = engine->oldest;
  if (oldest != nullptr) {
    engine->oldest = oldest->next;
    if (engine->oldest == nullptr) engine->newest = nullptr;
    --engine->queued;
  }
  os_spinlock_release(&engine->lock);
  if (oldest == nullptr) return IPSEC_NOT_FOUND;
  *record = oldest->record;
  os_free(oldest);
  return IPSEC_SUCCESS;
}

std::uint32_t AuditEngine_get_statistics(AuditEngine* engine, AuditStatistics* statistics) {
  return engine_queue::GetStatistics(engine, Good, statistics);
}

std::uint32_t AuditEngine_set_mask(AuditEngine* engine, std::uint32_t mask) { return engine_queue::SetMask(engine, Good, mask); }

std::uint32_t AuditEngine_get_mask(AuditEngine* engine, std::uint32_t* mask) { return engine_queue::GetMask(engine, Good, mask); }
