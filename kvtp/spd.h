// The security policy database of an engine context: inbound and outbound policy entries. Only
// what the engine context and the SuperPacket call is declared so far; lookups, bundles and the
// caches come with the SPD itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvtp/engine_records.h"

struct SPD;
struct SABundleEntry;

inline constexpr std::uint32_t SPD_INBOUND = 0;
inline constexpr std::uint32_t SPD_OUTBOUND = 1;

// Policy actions.
inline constexpr std::uint32_t SPD_ACTION_PROTECT = 0;
inline constexpr std::uint32_t SPD_ACTION_DISCARD = 1;
inline constexpr std::uint32_t SPD_ACTION_BYPASS = 2;

// Statistics of one direction's list and cache.
struct SPDListStatistics {
  std::uint64_t cache_hits;
  std::uint64_t cache_hits_without_entry;
  std::uint64_t cache_inserts;
  std::uint64_t inserts_refused_full;
  std::uint64_t inserts_refused_negative;
  std::uint32_t cached;
  std::uint32_t no_spare_record;
  std::uint32_t too_many_levels;
  std::uint32_t zero;
};
static_assert(sizeof(SPDListStatistics) == 56);

// The SPD block of the engine statistics.
struct SPDStatistics {
  std::uint32_t inserted;
  std::uint32_t deleted;
  std::uint32_t inbound_present;
  std::uint32_t zero1;
  std::uint64_t inbound_checks;
  std::uint64_t inbound_unmatched;
  std::uint32_t outbound_present;
  std::uint32_t zero2;
  std::uint64_t outbound_lookups;
  std::uint64_t outbound_unmatched;
  std::uint64_t entry_references;
  std::uint32_t bundles_inserted;
  std::uint32_t bundles_deleted;
  std::uint32_t bundles_present;
  std::uint32_t zero3;
  std::uint64_t protect_without_bundle;
  std::uint64_t bundle_references;
  SPDListStatistics inbound;
  SPDListStatistics outbound;
};
static_assert(sizeof(SPDStatistics) == 208 && offsetof(SPDStatistics, outbound_present) == 32 &&
              offsetof(SPDStatistics, bundles_inserted) == 64 && offsetof(SPDStatistics, inbound) == 96 &&
              offsetof(SPDStatistics, outbound) == 152);

// A policy entry; its first 64 bytes are the wire image.
struct SPDEntry {
  Selector selector;
  std::uint32_t action;
  std::uint32_t handle;  // low 32 bits of the entry's address (the wire's handle width comes with the control server)
  std::uint32_t reserved;
  std::uint64_t last_match;
  std::uint32_t owner_cookie;
  std::uint32_t padding;
  // engine only
  std::uint32_t tag;  // "SPDI" or "SPDO"
  std::uint32_t references;
  std::uint32_t deleted;
  SPDEntry* next;
  SPDEntry* previous;
  SABundleEntry* first_bundle;
  std::uint32_t match_event_sent;
};
static_assert(offsetof(SPDEntry, tag) == 64);

// 0; 0xE0000003 without memory.
std::uint32_t SPD_create(SPD** spd);
void SPD_destroy(SPD* spd);
// Inserts a new entry behind `after` (of the same direction) or at the head of its list; with an
// out argument a reference is added and the entry returned.
std::uint32_t SPD_insert(SPD* spd, std::uint32_t direction, const Selector* selector, std::uint32_t action,
                         std::uint32_t owner_cookie, SPDEntry* after, SPDEntry** entry);
// The first live entry after `previous` (or from the head), with a reference; 0xE0000004 at the end.
std::uint32_t SPD_enumerate(SPDEntry** entry, SPD* spd, std::uint32_t direction, SPDEntry* previous);
std::uint32_t SPDEntry_release(SPD* spd, SPDEntry* entry);
std::uint32_t SABundleEntry_release(SPD* spd, SABundleEntry* bundle);
// Cache aging, from every engine tick.
std::uint32_t SPD_age(SPD* spd, std::uint64_t now);
void SPD_get_statistics(SPD* spd, SPDStatistics* statistics);
