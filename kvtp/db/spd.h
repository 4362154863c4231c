// The security policy database of an engine context: an ordered list of policy entries per
// direction, each protect entry with its ordered SA bundles, and a cache of recent answers per
// direction. The first live entry in list order whose selector matches wins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvtp/db/engine_records.h"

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
  std::uint32_t handle;  // the entry's id in its SPD
  std::uint32_t reserved;
  std::uint64_t last_match;
  std::uint32_t owner_cookie;
  std::uint32_t padding;
  // engine only
  std::uint32_t tag;  // "SPDI" or "SPDO"; cleared when freed
  std::uint32_t references;
  std::uint32_t deleted;
  SPDEntry* next;
  SPDEntry* previous;
  SABundleEntry* first_bundle;
  std::uint32_t match_event_sent;
};
static_assert(offsetof(SPDEntry, action) == 36 && offsetof(SPDEntry, handle) == 40 &&
              offsetof(SPDEntry, last_match) == 48 && offsetof(SPDEntry, owner_cookie) == 56 &&
              offsetof(SPDEntry, tag) == kSPDEntryWireSize);

// An SA bundle of a policy entry; its first 64 bytes are the wire image, followed on the wire by
// its references.
struct SABundleEntry {
  Selector selector;
  std::uint32_t handle;  // the bundle's id in its SPD
  std::uint64_t last_match;
  std::uint32_t owner_cookie;
  std::uint32_t reference_count;
  std::uint32_t reference_array;  // 0: the array's address never leaves the engine
  std::uint32_t padding;
  // engine only
  sa_index* references;  // reference_count of them, in the order the SAs apply
  SPDEntry* entry;
  std::uint32_t tag;  // "SPDB"; cleared when freed
  std::uint32_t holders;
  std::uint32_t deleted;
  SABundleEntry* next;
  SABundleEntry* previous;
  std::uint32_t match_event_sent;
};
static_assert(offsetof(SABundleEntry, handle) == 36 && offsetof(SABundleEntry, last_match) == 40 &&
              offsetof(SABundleEntry, owner_cookie) == 48 && offsetof(SABundleEntry, reference_count) == 52 &&
              offsetof(SABundleEntry, reference_array) == 56 &&
              offsetof(SABundleEntry, references) == kSABundleWireSize);

// The most SA levels a cached answer keeps; a path longer than 4 levels is never looked up in the
// cache.
inline constexpr std::uint32_t kSPDCacheLevels = 16;
inline constexpr std::uint32_t kSPDCachedLevelsLookedUp = 4;
inline constexpr std::uint32_t kSPDCacheLimit = 2000;
inline constexpr std::uint32_t kSPDCacheNegativeLimit = 100;

// 0; 0xE0000003 without memory; 0xE0000002 when a cache cannot be built.
std::uint32_t SPD_create(SPD** spd);
void SPD_destroy(SPD* spd);
// Inserts a new entry behind `after` (of the same direction) or at the head of its list; with an
// out argument a reference is added and the entry returned.
std::uint32_t SPD_insert(SPD* spd, std::uint32_t direction, const Selector* selector, std::uint32_t action,
                         std::uint32_t owner_cookie, SPDEntry* after, SPDEntry** entry);
// The first live entry after `previous` (or from the head), with a reference; 0xE0000004 at the end.
std::uint32_t SPD_enumerate(SPDEntry** entry, SPD* spd, std::uint32_t direction, SPDEntry* previous);
// Marks the entry and its bundles deleted (once) and gives back the lists' references, then the
// caller's: the caller holds one. 0xE0000005 for an entry that is not the SPD's, or whose count
// shows that no caller's reference is left (nothing is changed then).
std::uint32_t SPD_delete(SPD* spd, SPDEntry* entry);
// The live entry with that handle, with a reference; 0xE0000004 when none.
std::uint32_t SPD_get_by_handle(SPDEntry** entry, SPD* spd, std::uint32_t handle);
std::uint32_t SPDEntry_reset_event(SPD* spd, SPDEntry* entry);
std::uint32_t SPDEntry_release(SPD* spd, SPDEntry* entry);

// Inserts a bundle behind `after` or at the head of the entry's bundles; count references are
// copied. With an out argument a reference is added and the bundle returned.
std::uint32_t SABundle_insert(SPD* spd, SPDEntry* entry, const Selector* selector, const sa_index* references,
                              std::uint32_t count, std::uint32_t owner_cookie, SABundleEntry* after,
                              SABundleEntry** bundle);
// The next live bundle of the previous bundle's entry, or from the head of the given entry's.
std::uint32_t SABundle_enumerate(SABundleEntry** bundle, SPD* spd, SPDEntry* entry, SABundleEntry* previous);
// The same for a bundle: its list's reference, then the caller's.
std::uint32_t SABundle_delete(SPD* spd, SABundleEntry* bundle);
// The entry's live bundle with that handle, with a reference; 0xE0000004 when none.
std::uint32_t SABundle_get_by_handle(SABundleEntry** bundle, SPD* spd, SPDEntry* entry, std::uint32_t handle);
std::uint32_t SABundleEntry_reset_event(SPD* spd, SABundleEntry* bundle);
std::uint32_t SABundleEntry_release(SPD* spd, SABundleEntry* bundle);
// SABundleEntry_release then SPDEntry_release under one hold of the lock (a packet's pair); either
// may be null. 0, or 0xE0000001 when either is not one of the SPD's.
std::uint32_t SPD_release_pair(SPD* spd, SPDEntry* entry, SABundleEntry* bundle);

// The wire image (the first 64 bytes) of an entry or bundle the caller holds, copied under the
// lock that guards its match time.
void SPD_copy_entry_image(SPD* spd, const SPDEntry* entry, void* image);
void SPD_copy_bundle_image(SPD* spd, const SABundleEntry* bundle, void* image);

// The entry or bundle of a handle, deleted or not, with a reference; 0xE0000005 for an unknown or
// stale handle. The control server reaches entries and bundles only through their handles.
std::uint32_t SPD_entry_by_handle(SPDEntry** entry, SPD* spd, std::uint32_t handle);
std::uint32_t SPD_bundle_by_handle(SABundleEntry** bundle, SPD* spd, std::uint32_t handle);

// The outbound policy step: the first matching live entry and its first matching live bundle
// (or none), each with a reference. The event flags give back whether the entry's and the
// bundle's match event was sent already, and set them. 0xE0000004 when no entry matches.
std::uint32_t SPD_lookup(SPDEntry** entry, SABundleEntry** bundle, SPD* spd, const Selector* packet,
                         std::uint32_t* entry_event, std::uint32_t* bundle_event, std::uint64_t now);
// The inbound check: the first entry that fits the packet's selector and the SAs it was unwrapped
// with (path outermost first, an IP-in-IP layer as {0, destination, 4}).
std::uint32_t SPD_check_inbound(SPDEntry** entry, SABundleEntry** bundle, SPD* spd, const Selector* packet,
                                const sa_index* path, std::uint32_t levels, std::uint32_t* entry_event,
                                std::uint32_t* bundle_event, std::uint64_t now);
// Whether a stored selector matches a packet's.
bool SPD_selector_matches(const Selector* stored, const Selector* packet);

// The two global policy values (index 0, default 1; index 1, default 0).
std::uint32_t SPD_get_global_policy_value(SPD* spd, std::uint32_t index, void* value, std::uint32_t* length,
                                          std::uint32_t capacity);
std::uint32_t SPD_set_global_policy_value(SPD* spd, std::uint32_t index, const void* value, std::uint32_t length);

// Cache aging, from every engine tick (each 50th call ages the caches).
std::uint32_t SPD_age(SPD* spd, std::uint64_t now);
void SPD_get_statistics(SPD* spd, SPDStatistics* statistics);
