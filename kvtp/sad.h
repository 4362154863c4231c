// The security association database of an engine context. Only what the engine context and the
// SuperPacket call is declared so far; SAs come with the SAD itself.
#pragma once

#include <cstdint>

struct SAD;
struct SADEntry;
struct AuditEngine;
struct EventEngine;
struct CryptoLib;

// The SAD block of the engine statistics.
struct SADStatistics {
  std::uint32_t present;
  std::uint32_t zero;
  std::uint64_t lookups;
  std::uint64_t lookups_failed;
  std::uint32_t inserted;
  std::uint32_t deleted;
  std::uint64_t references;
};
static_assert(sizeof(SADStatistics) == 40);

// 0, or 0xE0000002 without memory.
std::uint32_t SAD_create(SAD** sad, CryptoLib* crypto, AuditEngine* audit, EventEngine* events);
void SAD_destroy(SAD* sad);
// Lifetimes of the SAs, from the engine tick.
std::uint32_t SAD_tick(SAD* sad, std::uint64_t now);
void SAD_get_statistics(SAD* sad, SADStatistics* statistics);
// Gives back one reference to an entry (null is ignored).
std::uint32_t SADEntry_release(SAD* sad, SADEntry* entry);
