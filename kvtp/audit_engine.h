// The audit engine of an engine context: a bounded queue of audit records for drops and refusals.
// Only what the engine context calls is declared so far; queuing comes with the audit engine.
#pragma once

#include <cstdint>

struct AuditEngine;
struct EventEngine;

// The audit block of the engine statistics: records offered, records dropped to make room, then
// one count per audit type 0 to 16.
struct AuditStatistics {
  std::uint64_t offered;
  std::uint64_t dropped;
  std::uint64_t per_type[17];
};
static_assert(sizeof(AuditStatistics) == 152);

// 0, or 0xE0000003 without memory.
std::uint32_t AuditEngine_create(AuditEngine** engine, std::uint32_t capacity, EventEngine* events);
void AuditEngine_destroy(AuditEngine* engine);
std::uint32_t AuditEngine_get_statistics(AuditEngine* engine, AuditStatistics* statistics);
