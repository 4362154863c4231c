// The event engine of an engine context: a fixed ring of engine events that the control server
// drains; a mask with one bit per event type filters what is held.
#pragma once

#include <cstdint>

#include "kvtp/db/engine_records.h"

struct EventEngine;

// The event block of the engine statistics.
struct EventStatistics {
  std::uint64_t offered;
  std::uint64_t overwritten;
  std::uint64_t filtered;
};
static_assert(sizeof(EventStatistics) == 24);

// 0; 0xE0000005 for a capacity of 0 or above 100; 0xE0000003 without memory.
std::uint32_t EventEngine_create(EventEngine** engine, std::uint32_t capacity);
void EventEngine_destroy(EventEngine* engine);
// Adds a copy of the event (stamped with the current time when its time is 0) unless the mask
// filters its type; a full ring overwrites its oldest event. 0, or 0xE0000005 for a bad engine.
std::uint32_t EventEngine_add_event(EventEngine* engine, const EngineEvent* event);
// The oldest held event, removed; 0xE0000004 when none is held. The output is zeroed first.
std::uint32_t EventEngine_get_next_event(EventEngine* engine, EngineEvent* event);
std::uint32_t EventEngine_get_statistics(EventEngine* engine, EventStatistics* statistics);
// Bit n of the mask lets events of type n through (all ones at creation); 0 or 0xE0000005.
std::uint32_t EventEngine_set_mask(EventEngine* engine, std::uint32_t mask);
std::uint32_t EventEngine_get_mask(EventEngine* engine, std::uint32_t* mask);

// An event about one SA: its sa_index at 16 and, for every type but 3, the owner cookie at 28.
EngineEvent engine_event_for_sa(std::uint32_t type, const sa_index& index, std::uint32_t owner_cookie);
