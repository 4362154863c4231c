// kvtp/db/: the engine's databases: the SAD (here), the SPD with its SA bundles and cache
// (spd.h), the handle tables of their records, the linear-hashing table under the SAD, and the
// event ring and audit queue with the records they carry.
//
// The security association database of an engine context: a hash table of SA entries keyed by
// their sa_index. Inserts check the SA's parameters; references keep a deleted entry valid for
// its holders; the engine tick raises the time-based lifetime events and removes SAs whose hard
// time limit has passed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvtp/db/engine_records.h"
#include "kvtp/db/hash_table.h"
#include "kvtp/os/os_layer.h"

struct SAD;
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

// Bounds of the SA parameters.
inline constexpr std::uint32_t kSAKeyMax = 32;
inline constexpr std::uint32_t kReplayWindowMax = 256;  // the bits of the entry's replay bitmap
inline constexpr std::uint32_t kESPAlignmentMax = 64;
inline constexpr std::uint32_t kESPExtraPaddingMax = 255;
inline constexpr std::uint32_t kESPIVMax = 32;  // the packet road's IV work area
inline constexpr std::uint32_t kCPIMax = 0xFFFF;

// An SA entry; its first 320 bytes are the wire image.
struct SADEntry {
  SADescription description;
  std::uint32_t outbound_sequence;  // the last sequence number sent
  std::uint32_t window_bottom;      // lowest acceptable inbound sequence number; 1 when made
  std::uint64_t creation_time;      // ms
  std::uint64_t bytes_processed;
  std::uint64_t packets_processed;
  std::uint32_t path_mtu;  // 0 none
  std::uint32_t padding252;
  std::uint64_t path_mtu_expiry;
  std::uint8_t replay_bitmap[32];  // 256 bits
  std::uint32_t owner_cookie;
  std::uint32_t padding300;
  std::uint64_t last_use;  // ms
  std::uint32_t first_use_event_sent;
  std::uint32_t idle_event_sent;
  // engine only
  std::uint32_t handle;  // the entry's id in its SAD
  std::uint32_t references;
  std::uint32_t deleted;
  void* authentication_context;  // of the crypto glue, made at first use by the packet road
  void* cipher_context;
  HashItem link;
};
static_assert(offsetof(SADEntry, outbound_sequence) == 216 && offsetof(SADEntry, window_bottom) == 220 &&
              offsetof(SADEntry, creation_time) == 224 && offsetof(SADEntry, bytes_processed) == 232 &&
              offsetof(SADEntry, packets_processed) == 240 && offsetof(SADEntry, path_mtu) == 248 &&
              offsetof(SADEntry, path_mtu_expiry) == 256 && offsetof(SADEntry, replay_bitmap) == 264 &&
              offsetof(SADEntry, owner_cookie) == 296 && offsetof(SADEntry, last_use) == 304 &&
              offsetof(SADEntry, first_use_event_sent) == 312 && offsetof(SADEntry, idle_event_sent) == 316 &&
              offsetof(SADEntry, handle) == kSAEntryWireSize);

// 0, or 0xE0000002 without memory.
std::uint32_t SAD_create(SAD** sad, CryptoLib* crypto, AuditEngine* audit, EventEngine* events);
void SAD_destroy(SAD* sad);
// Checks the description and inserts a new entry (creation time and last use now); with an out
// argument a reference is added and the entry returned. 0xE0000005 for a refused description,
// each refusal logged; 0xE0000003 without memory.
std::uint32_t SAD_insert_sa(SAD* sad, const SADescription* description, std::uint32_t owner_cookie, SADEntry** entry);
// The live entry with that key, with a reference; 0xE0000004 (and a null entry) when none.
std::uint32_t SAD_lookup(SADEntry** entry, SAD* sad, const sa_index* index);
// The next live entry after `previous` (or from the start) in table order, with a reference;
// 0xE0000004 at the end.
std::uint32_t SAD_enumerate(SADEntry** entry, SAD* sad, SADEntry* previous);
// Marks the entry deleted (once) and gives back the table's reference, then the caller's: the
// caller holds one. 0xE0000005 for an entry that is not this SAD's, or whose count shows that no
// caller's reference is left (nothing is changed then).
std::uint32_t SAD_delete(SAD* sad, SADEntry* entry);
// Takes the entry out of the table for the packet road (a hard lifetime limit, a sequence
// rollover): marks it deleted and gives back the table's reference only, so the packet that
// holds the entry still releases its own. 0xE0000004 when it was deleted already.
std::uint32_t SAD_remove(SAD* sad, SADEntry* entry);
// The lock over the SAs' per-packet state (sequence counters, lifetimes, replay windows); taken
// before the table lock.
os_spinlock* SAD_state_lock(SAD* sad);
// Gives back one reference to an entry (null is ignored).
std::uint32_t SADEntry_release(SAD* sad, SADEntry* entry);
// Re-arms the first-use event (null is ignored).
std::uint32_t SADEntry_reset_event(SAD* sad, SADEntry* entry);
// The entry of a handle, deleted or not, with a reference; 0xE0000005 for an unknown or stale
// handle. The control server reaches entries only through their handles.
std::uint32_t SAD_entry_by_handle(SADEntry** entry, SAD* sad, std::uint32_t handle);
// Lifetimes of the SAs, from the engine tick.
std::uint32_t SAD_tick(SAD* sad, std::uint64_t now);
void SAD_get_statistics(SAD* sad, SADStatistics* statistics);
