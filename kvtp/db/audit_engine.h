// The audit engine of an engine context: a bounded queue of audit records for drops and refusals,
// each also logged and announced by an event of type 0; a mask with one bit per audit type
// filters what is queued.
#pragma once

#include <cstdint>

#include "kvtp/db/engine_records.h"

struct AuditEngine;
struct EventEngine;

// Audit types.
inline constexpr std::uint32_t AUDIT_ESP_NULL_NULL_REJECTED = 14;
inline constexpr std::uint32_t AUDIT_INFORMATION = 15;
inline constexpr std::uint32_t AUDIT_SPD_DISCARD = 16;
inline constexpr std::uint32_t kAuditTypes = 17;

// The audit block of the engine statistics: records offered, records dropped to make room, then
// one count per audit type 0 to 16.
struct AuditStatistics {
  std::uint64_t offered;
  std::uint64_t dropped;
  std::uint64_t per_type[kAuditTypes];
};
static_assert(sizeof(AuditStatistics) == 152);

// 0, or 0xE0000003 without memory. A capacity of 0 sets no bound. The new engine records
// "Audit Engine Starting" (type 15) at once.
std::uint32_t AuditEngine_create(AuditEngine** engine, std::uint32_t capacity, EventEngine* events);
void AuditEngine_destroy(AuditEngine* engine);
// Counts the record, and unless the mask filters its type queues it (a full queue drops its
// oldest), logs it and adds event 0. Addresses and text may be null. 0; 0xE0000005 for a bad
// engine or a type above 16; 0xE0000003 when no record can be made.
std::uint32_t AuditEngine_add_entry(AuditEngine* engine, std::uint32_t type, const std::uint8_t* source,
                                    const std::uint8_t* destination, std::uint32_t spi, std::uint32_t sequence,
                                    std::uint32_t value, const char* text);
// The oldest queued record, removed; 0xE0000004 when none is queued. The output is zeroed first.
std::uint32_t AuditEngine_fetch_next_entry(AuditEngine* engine, AuditRecord* record);
std::uint32_t AuditEngine_get_statistics(AuditEngine* engine, AuditStatistics* statistics);
std::uint32_t AuditEngine_set_mask(AuditEngine* engine, std::uint32_t mask);
std::uint32_t AuditEngine_get_mask(AuditEngine* engine, std::uint32_t* mask);
// The text of an audit type; "internal error" for any other number.
const char* AuditEngine_type_name(std::uint32_t type);
