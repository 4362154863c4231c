// The security policy database of an engine context.
#include "kvtp/db/spd.h"

#include <atomic>

#include "kvtp/engine_status.h"
#include "kvtp/db/handle_table.h"
#include "kvtp/db/hash_table.h"
#include "kvtp/os/os_layer.h"

namespace {

// Every word the packet road's lock-free look-ups and releases share with the writers is read and
// written through these (also under the lock).
template <typename T>
std::atomic_ref<T> Shared(T& word) {
  return std::atomic_ref<T>(word);
}
template <typename T>
T Load(T& word) {
  return Shared(word).load(std::memory_order_acquire);
}
template <typename T>
void Publish(T& word, T value) {
  Shared(word).store(value, std::memory_order_release);
}
template <typename T>
void Bump(T& counter) {
  Shared(counter).fetch_add(1, std::memory_order_relaxed);
}
template <typename T>
void Drop(T& counter) {
  Shared(counter).fetch_sub(1, std::memory_order_relaxed);
}

constexpr std::uint32_t kCacheBuckets = 63;
constexpr std::uint32_t kCacheLoad = 8;
constexpr std::uint32_t kAgeEvery = 50;  // ticks between two aging rounds
constexpr std::uint32_t kOldestAge = 4;

// One remembered answer: the entry and bundle (either may be null) for a packet selector and SA
// path. It holds no reference; every change of its list flushes the cache.
struct CacheRecord {
  HashItem item;
  SPDEntry* entry;
  SABundleEntry* bundle;
  std::uint32_t age;
  Selector selector;
  std::uint32_t levels;
  sa_index path[kSPDCacheLevels];
  CacheRecord* retired_next;  // once out of the cache, till it is freed
};

struct CacheProbe {
  const Selector* selector;
  std::uint32_t levels;
  const sa_index* path;
};

std::uint32_t WordSum(const void* data, std::uint32_t words) {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < words; ++i) {
    std::uint32_t word;
    os_memcpy(&word, static_cast<const std::uint8_t*>(data) + 4 * i, sizeof word);
    sum += word;
  }
  return sum;
}

std::uint32_t CacheKey(const void* probe) {
  const auto* p = static_cast<const CacheProbe*>(probe);
  return WordSum(p->selector, sizeof(Selector) / 4) + WordSum(p->path, p->levels * 3);
}

bool CacheMatches(const HashItem* item, const void* probe) {
  const auto* record = reinterpret_cast<const CacheRecord*>(item);
  const auto* p = static_cast<const CacheProbe*>(probe);
  return record->levels == p->levels && os_memcmp(&record->selector, p->selector, sizeof(Selector)) == 0 &&
         os_memcmp(record->path, p->path, p->levels * static_cast<std::uint32_t>(sizeof(sa_index))) == 0;
}

struct PolicyList {
  SPDEntry* head;
  CacheRecord* spare;
  HashTable cache;
  std::uint32_t flushes;  // moved on by every flush: an answer walked before it is not cached
  std::uint32_t cached;
  std::uint32_t cached_negative;
  SPDListStatistics statistics;
};

}  // namespace

struct SPD {
  std::uint32_t tag;  // "SPDX"
  // Changes of the lists, the caches, the handles and the statistics. The packet road's look-ups
  // and releases take it only to cache a new answer or to give back the last reference of a
  // record: they read the lists and caches in a read section of `readers`, and what a writer
  // takes out is freed once the readers that may still see it have left.
  os_spinlock lock;
  os_read_domain readers;
  std::uint32_t values[2];
  SPDStatistics statistics;
  // The statistics the packet road moves without the lock, in slots by thread (lines apart, like
  // the read domain's), summed when read; the lists' by direction.
  struct SpreadCounts {
    std::uint64_t inbound_checks;
    std::uint64_t inbound_unmatched;
    std::uint64_t outbound_lookups;
    std::uint64_t outbound_unmatched;
    std::uint64_t entry_references;
    std::uint64_t protect_without_bundle;
    std::uint64_t bundle_references;
    std::uint64_t cache_hits[2];
    std::uint64_t cache_hits_without_entry[2];
    std::uint32_t too_many_levels[2];
    std::uint64_t line[4];
  } spread[kOsReadSlots];
  PolicyList lists[2];  // inbound, outbound
  HandleTable entry_handles;
  HandleTable bundle_handles;
  std::uint32_t age_calls;
};

namespace {

// The calling thread's slot of the spread statistics.
SPD::SpreadCounts& Spread(SPD* spd) { return spd->spread[os_thread_number() % kOsReadSlots]; }

std::uint32_t EntryTag(std::uint32_t direction) {
  return direction == SPD_INBOUND ? ipsec_tag("SPDI") : ipsec_tag("SPDO");
}

// SPD pointers come from the engine context that made them, never from outside the engine, so
// the tag word is what is checked.
bool GoodSpd(const SPD* spd) {
  return spd != nullptr && spd->tag == ipsec_tag("SPDX");
}

// Whether an entry or bundle is one of this SPD's records: its tag, and its handle leading back to
// it. Their pointers come only from the engine's own holders (the control server reaches them by
// handle). Under the SPD lock.
bool GoodEntry(const SPD* spd, const SPDEntry* entry) {
  return entry != nullptr && (entry->tag == ipsec_tag("SPDI") || entry->tag == ipsec_tag("SPDO")) &&
         handle_resolve(&spd->entry_handles, entry->handle) == entry;
}

bool GoodBundle(const SPD* spd, const SABundleEntry* bundle) {
  return bundle != nullptr && bundle->tag == ipsec_tag("SPDB") &&
         handle_resolve(&spd->bundle_handles, bundle->handle) == bundle;
}

// The same checks without the lock, for a holder (a record it holds keeps its slot and tag).
bool GoodEntryShared(const SPD* spd, const SPDEntry* entry) {
  return entry != nullptr && (entry->tag == ipsec_tag("SPDI") || entry->tag == ipsec_tag("SPDO")) &&
         handle_resolve_shared(&spd->entry_handles, entry->handle) == entry;
}

bool GoodBundleShared(const SPD* spd, const SABundleEntry* bundle) {
  return bundle != nullptr && bundle->tag == ipsec_tag("SPDB") &&
         handle_resolve_shared(&spd->bundle_handles, bundle->handle) == bundle;
}

std::uint32_t DirectionOf(const SPDEntry* entry) {
  return entry->tag == ipsec_tag("SPDI") ? SPD_INBOUND : SPD_OUTBOUND;
}

void MaskSide(std::uint32_t kind, std::uint8_t* address, const std::uint8_t* mask) {
  if (kind != SELECTOR_SUBNET) return;
  for (int i = 0; i < 4; ++i) address[i] &= mask[i];
}

Selector Stored(const Selector& selector) {
  Selector stored = selector;
  if ((stored.presence & SELECTOR_HAS_DESTINATION) != 0)
    MaskSide(stored.destination_kind, stored.destination, stored.destination_second);
  if ((stored.presence & SELECTOR_HAS_SOURCE) != 0) MaskSide(stored.source_kind, stored.source, stored.source_second);
  return stored;
}

std::uint32_t BigEndian(const std::uint8_t* a) {
  return (static_cast<std::uint32_t>(a[0]) << 24) | (static_cast<std::uint32_t>(a[1]) << 16) |
         (static_cast<std::uint32_t>(a[2]) << 8) | a[3];
}

bool SideMatches(std::uint32_t kind, const std::uint8_t* address, const std::uint8_t* second,
                 const std::uint8_t* packet) {
  switch (kind) {
    case SELECTOR_SINGLE:
      return os_memcmp(address, packet, 4) == 0;
    case SELECTOR_RANGE:
      return BigEndian(address) <= BigEndian(packet) && BigEndian(packet) <= BigEndian(second);
    case SELECTOR_SUBNET:
      for (int i = 0; i < 4; ++i)
        if ((packet[i] & second[i]) != address[i]) return false;
      return true;
    default:
      return false;
  }
}

// Entries and references. Under the SPD lock, or of a record that cannot go meanwhile.

void AddEntryReference(SPD* spd, SPDEntry* entry) {
  Bump(entry->references);
  Bump(Spread(spd).entry_references);
}

void AddBundleReference(SPD* spd, SABundleEntry* bundle) {
  Bump(bundle->holders);
  Bump(Spread(spd).bundle_references);
}

// A reference of a record found in a read section: refused once its last one is gone (it is then
// freed when the readers have left).
bool TryReference(std::uint32_t& count_word, std::uint64_t& statistic) {
  std::uint32_t count = Shared(count_word).load(std::memory_order_relaxed);
  do {
    if (count == 0) return false;
  } while (!Shared(count_word).compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed));
  Bump(statistic);
  return true;
}

void FreeEntry(SPDEntry* entry) {
  entry->tag = 0;
  os_free(entry);
}

void FreeBundle(SABundleEntry* bundle) {
  bundle->tag = 0;
  os_free(bundle->references);
  os_free(bundle);
}

// An unlinked record keeps its next link, so a reader standing on it walks on; it is freed once
// the readers have left.
void ReleaseEntryLocked(SPD* spd, SPDEntry* entry) {
  Drop(Spread(spd).entry_references);
  if (Shared(entry->references).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::uint32_t direction = DirectionOf(entry);
  if (entry->previous != nullptr)
    Publish(entry->previous->next, entry->next);
  else
    Publish(spd->lists[direction].head, entry->next);
  if (entry->next != nullptr) entry->next->previous = entry->previous;
  --(direction == SPD_INBOUND ? spd->statistics.inbound_present : spd->statistics.outbound_present);
  handle_release(&spd->entry_handles, entry->handle);
  os_read_synchronize(&spd->readers);
  FreeEntry(entry);
}

void ReleaseBundleLocked(SPD* spd, SABundleEntry* bundle) {
  Drop(Spread(spd).bundle_references);
  if (Shared(bundle->holders).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  SPDEntry* entry = bundle->entry;
  if (bundle->previous != nullptr)
    Publish(bundle->previous->next, bundle->next);
  else
    Publish(entry->first_bundle, bundle->next);
  if (bundle->next != nullptr) bundle->next->previous = bundle->previous;
  --spd->statistics.bundles_present;
  handle_release(&spd->bundle_handles, bundle->handle);
  os_read_synchronize(&spd->readers);
  FreeBundle(bundle);
  // The entry's bundle list holds one reference while it has any bundle.
  if (entry->first_bundle == nullptr) ReleaseEntryLocked(spd, entry);
}

// The references that the lists hold on an entry or bundle: a release from a holder never gives
// those back.
std::uint32_t ListReferences(const SPDEntry* entry) {
  return (entry->deleted != 0 ? 0u : 1u) + (entry->first_bundle != nullptr ? 1u : 0u);
}
std::uint32_t ListReferences(const SABundleEntry* bundle) { return bundle->deleted != 0 ? 0u : 1u; }

// The most references the lists can hold on a record: a holder's release above it needs no lock.
constexpr std::uint32_t kMostEntryListReferences = 2;
constexpr std::uint32_t kMostBundleListReferences = 1;

// One reference given back by a holder, without the lock while the count stays above what the
// lists may hold; false when the lock is needed to decide.
bool ReleaseShared(std::uint32_t& count_word, std::uint32_t most, std::uint64_t& statistic) {
  std::uint32_t count = Shared(count_word).load(std::memory_order_relaxed);
  while (count > most) {
    if (Shared(count_word).compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
      Drop(statistic);
      return true;
    }
  }
  return false;
}

// A holder's release of an entry and a bundle (either may be null): without the lock while each
// count stays above what the lists may hold, else under it as every change. A record that is not
// the SPD's is refused and keeps its count.
std::uint32_t ReleasePair(SPD* spd, SPDEntry* entry, SABundleEntry* bundle) {
  bool good = true;
  if (bundle != nullptr) {
    if (!GoodBundleShared(spd, bundle)) {
      good = false;
      bundle = nullptr;
    } else if (ReleaseShared(bundle->holders, kMostBundleListReferences, Spread(spd).bundle_references)) {
      bundle = nullptr;
    }
  }
  if (entry != nullptr) {
    if (!GoodEntryShared(spd, entry)) {
      good = false;
      entry = nullptr;
    } else if (ReleaseShared(entry->references, kMostEntryListReferences, Spread(spd).entry_references)) {
      entry = nullptr;
    }
  }
  if (entry == nullptr && bundle == nullptr) return good ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  if (bundle != nullptr) {
    bool known = GoodBundle(spd, bundle);
    if (known && Load(bundle->holders) > ListReferences(bundle)) ReleaseBundleLocked(spd, bundle);
    good = good && known;
  }
  if (entry != nullptr) {
    bool known = GoodEntry(spd, entry);
    if (known && Load(entry->references) > ListReferences(entry)) ReleaseEntryLocked(spd, entry);
    good = good && known;
  }
  os_spinlock_release(&spd->lock);
  return good ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

// The cache of one list. Under the SPD lock.

// Records taken out of a cache wait on a list until the readers that may stand on them have left.
struct Retired {
  CacheRecord* first;
};

void RemoveRecord(PolicyList& list, CacheRecord* record, Retired& retired) {
  hash_remove(&list.cache, &record->item);
  --list.cached;
  if (record->entry == nullptr) --list.cached_negative;
  record->retired_next = retired.first;
  retired.first = record;
}

void FreeRetired(SPD* spd, Retired& retired) {
  if (retired.first == nullptr) return;
  os_read_synchronize(&spd->readers);
  while (retired.first != nullptr) {
    CacheRecord* record = retired.first;
    retired.first = record->retired_next;
    os_free(record);
  }
}

// Under the SPD lock, as every flush: a walk that began before it caches nothing.
void Flush(SPD* spd, PolicyList& list) {
  Publish(list.flushes, list.flushes + 1);
  Retired retired{nullptr};
  HashItem* item = hash_next(&list.cache, nullptr);
  while (item != nullptr) {
    HashItem* next = hash_next(&list.cache, item);
    RemoveRecord(list, reinterpret_cast<CacheRecord*>(item), retired);
    item = next;
  }
  FreeRetired(spd, retired);
}

void Age(SPD* spd, PolicyList& list) {
  Retired retired{nullptr};
  HashItem* item = hash_next(&list.cache, nullptr);
  while (item != nullptr) {
    HashItem* next = hash_next(&list.cache, item);
    auto* record = reinterpret_cast<CacheRecord*>(item);
    if (Shared(record->age).fetch_add(1, std::memory_order_relaxed) + 1 > kOldestAge)
      RemoveRecord(list, record, retired);
    item = next;
  }
  FreeRetired(spd, retired);
}

void CacheInsert(PolicyList& list, const CacheProbe& key, SPDEntry* entry, SABundleEntry* bundle) {
  ++list.statistics.cache_inserts;
  if (list.spare == nullptr) {
    ++list.statistics.no_spare_record;
    return;
  }
  if (list.cached >= kSPDCacheLimit) {
    ++list.statistics.inserts_refused_full;
    return;
  }
  if (entry == nullptr && list.cached_negative >= kSPDCacheNegativeLimit) {
    ++list.statistics.inserts_refused_negative;
    return;
  }
  if (key.levels > kSPDCacheLevels) return;  // a path the key cannot hold
  CacheRecord* record = list.spare;
  record->entry = entry;
  record->bundle = bundle;
  record->age = 0;
  record->retired_next = nullptr;
  record->selector = *key.selector;
  record->levels = key.levels;
  os_memcpy(record->path, key.path, key.levels * static_cast<std::uint32_t>(sizeof(sa_index)));
  if (!hash_insert(&list.cache, &record->item, &key)) return;
  list.spare = nullptr;
  ++list.cached;
  if (entry == nullptr) ++list.cached_negative;
}

// Whether a bundle's references fit the SAs a packet was unwrapped with.
bool PathFits(const SABundleEntry* bundle, const sa_index* path, std::uint32_t levels) {
  std::uint32_t r = 0;
  for (std::uint32_t p = 0; p < levels;) {
    if (r == bundle->reference_count) return false;
    const sa_index& reference = bundle->references[r];
    const sa_index& element = path[p];
    bool fits =
        element.spi == 0 && element.sa_type == SA_TYPE_IPCOMP
            ? reference.sa_type == SA_TYPE_IPCOMP && os_memcmp(reference.destination, element.destination, 4) == 0
            : os_memcmp(&reference, &element, sizeof reference) == 0;
    if (fits) {
      ++r;
      ++p;
    } else if (reference.sa_type == SA_TYPE_IPCOMP && element.sa_type != SA_TYPE_IPCOMP) {
      ++r;  // an IPComp layer the sender left out
    } else {
      return false;
    }
  }
  for (; r < bundle->reference_count; ++r)
    if (bundle->references[r].sa_type != SA_TYPE_IPCOMP) return false;
  return true;
}

struct Answer {
  SPDEntry* entry;
  SABundleEntry* bundle;
};

// The walks run in a read section: every link and deleted flag is loaded as the writers publish it.
Answer WalkOutbound(PolicyList& list, const Selector& packet) {
  for (SPDEntry* entry = Load(list.head); entry != nullptr; entry = Load(entry->next)) {
    if (Load(entry->deleted) != 0 || !SPD_selector_matches(&entry->selector, &packet)) continue;
    for (SABundleEntry* bundle = Load(entry->first_bundle); bundle != nullptr; bundle = Load(bundle->next))
      if (Load(bundle->deleted) == 0 && SPD_selector_matches(&bundle->selector, &packet)) return {entry, bundle};
    return {entry, nullptr};
  }
  return {nullptr, nullptr};
}

Answer WalkInbound(PolicyList& list, const Selector& packet, const sa_index* path, std::uint32_t levels) {
  for (SPDEntry* entry = Load(list.head); entry != nullptr; entry = Load(entry->next)) {
    if (Load(entry->deleted) != 0 || !SPD_selector_matches(&entry->selector, &packet)) continue;
    if (entry->action != SPD_ACTION_PROTECT) {
      if (levels == 0) return {entry, nullptr};
      continue;
    }
    if (levels == 0) continue;
    for (SABundleEntry* bundle = Load(entry->first_bundle); bundle != nullptr; bundle = Load(bundle->next))
      if (Load(bundle->deleted) == 0 && SPD_selector_matches(&bundle->selector, &packet) &&
          PathFits(bundle, path, levels))
        return {entry, bundle};
  }
  return {nullptr, nullptr};
}

// Gives the list a spare cache record when it has none. Takes the SPD lock and returns holding it.
void LockWithSpare(SPD* spd, PolicyList& list) {
  os_spinlock_acquire(&spd->lock);
  if (list.spare != nullptr) return;
  os_spinlock_release(&spd->lock);
  auto* spare = static_cast<CacheRecord*>(os_malloc(sizeof(CacheRecord)));
  if (spare != nullptr) os_memzero(spare, sizeof *spare);
  os_spinlock_acquire(&spd->lock);
  if (list.spare == nullptr) {
    list.spare = spare;
    spare = nullptr;
  }
  if (spare != nullptr) os_free(spare);
}

// References on the records of an answer found in a read section; `whole` is false when one of
// them went or was deleted meanwhile, and what was taken is then given back after the section.
struct Held {
  SPDEntry* entry;
  SABundleEntry* bundle;
  bool whole;
};

Held Hold(SPD* spd, const Answer& answer) {
  Held held{nullptr, nullptr, true};
  if (answer.entry != nullptr) {
    if (TryReference(answer.entry->references, Spread(spd).entry_references))
      held.entry = answer.entry;
    else
      held.whole = false;
  }
  if (answer.bundle != nullptr) {
    if (TryReference(answer.bundle->holders, Spread(spd).bundle_references))
      held.bundle = answer.bundle;
    else
      held.whole = false;
  }
  if ((held.entry != nullptr && Load(held.entry->deleted) != 0) ||
      (held.bundle != nullptr && Load(held.bundle->deleted) != 0))
    held.whole = false;
  return held;
}

// The answer from the cache, or from a walk that is then cached, with a reference on each of its
// records. The cache and the lists are read without the lock; only a walked answer takes it, to be
// cached, and only when no flush came since the walk began (the cache holds no references: it
// must never keep a record a change of the list has left).
template <typename Walk>
Answer Find(SPD* spd, PolicyList& list, const CacheProbe& key, Walk walk) {
  for (;;) {
    std::uint32_t token = os_read_enter(&spd->readers);
    std::uint32_t flushes = Load(list.flushes);
    Answer answer{nullptr, nullptr};
    bool cached = false;
    if (key.levels > kSPDCachedLevelsLookedUp) {
      Bump(Spread(spd).too_many_levels[&list - spd->lists]);
    } else if (auto* record = reinterpret_cast<CacheRecord*>(hash_find_shared(&list.cache, &key)); record != nullptr) {
      // The record's line is written only when its age moved (the tick's aging), not per hit.
      if (Shared(record->age).load(std::memory_order_relaxed) != 0)
        Shared(record->age).store(0, std::memory_order_relaxed);
      Bump(Spread(spd).cache_hits[&list - spd->lists]);
      if (record->entry == nullptr) Bump(Spread(spd).cache_hits_without_entry[&list - spd->lists]);
      answer = {record->entry, record->bundle};
      cached = true;
    }
    if (!cached) answer = walk();
    Held held = Hold(spd, answer);
    os_read_leave(&spd->readers, token);
    if (!held.whole) {
      ReleasePair(spd, held.entry, held.bundle);
      continue;
    }
    if (!cached) {
      LockWithSpare(spd, list);
      if (list.flushes == flushes)
        CacheInsert(list, key, answer.entry, answer.bundle);
      else
        ++list.statistics.cache_inserts;  // an answer of a list that has changed since
      os_spinlock_release(&spd->lock);
    }
    return answer;
  }
}

// Gives back whether the record's match event was sent already, and sets it.
void Matched(std::uint32_t& sent, std::uint64_t& last_match, std::uint32_t* flag, std::uint64_t now) {
  Shared(last_match).store(now, std::memory_order_relaxed);
  std::uint32_t was = Shared(sent).exchange(1, std::memory_order_relaxed);
  if (flag != nullptr) *flag = was;
}

void Matched(SPDEntry* entry, std::uint32_t* flag, std::uint64_t now) {
  Matched(entry->match_event_sent, entry->last_match, flag, now);
}

void Matched(SABundleEntry* bundle, std::uint32_t* flag, std::uint64_t now) {
  Matched(bundle->match_event_sent, bundle->last_match, flag, now);
}

// Makes room for one more handle; called and returning under the SPD lock. False without memory.
bool HandleRoom(SPD* spd, HandleTable* table) {
  while (!handle_table_has_room(table)) {
    if (!handle_table_can_grow(table)) return false;
    os_spinlock_release(&spd->lock);
    HandleChunk* chunk = handle_chunk_make();
    os_spinlock_acquire(&spd->lock);
    if (chunk == nullptr) return false;
    handle_table_add_chunk(table, chunk);
  }
  return true;
}

// Deletes from a holder: the lists' references, then the caller's. A record whose count is no
// more than the lists' own cannot hold a reference of the caller's: it is refused (false) and left
// as it is. Under the SPD lock.
bool DeleteEntryForCaller(SPD* spd, SPDEntry* entry) {
  if (Load(entry->references) <= ListReferences(entry)) return false;
  if (entry->deleted == 0) {
    Publish(entry->deleted, 1u);
    Flush(spd, spd->lists[DirectionOf(entry)]);
    SABundleEntry* bundle = entry->first_bundle;
    while (bundle != nullptr) {
      SABundleEntry* next = bundle->next;
      if (bundle->deleted == 0) {
        Publish(bundle->deleted, 1u);
        ++spd->statistics.bundles_deleted;
        ReleaseBundleLocked(spd, bundle);
      }
      bundle = next;
    }
    ++spd->statistics.deleted;
    ReleaseEntryLocked(spd, entry);
  }
  ReleaseEntryLocked(spd, entry);
  return true;
}

bool DeleteBundleForCaller(SPD* spd, SABundleEntry* bundle) {
  if (Load(bundle->holders) <= ListReferences(bundle)) return false;
  if (bundle->deleted == 0) {
    Publish(bundle->deleted, 1u);
    Flush(spd, spd->lists[DirectionOf(bundle->entry)]);
    ++spd->statistics.bundles_deleted;
    ReleaseBundleLocked(spd, bundle);
  }
  ReleaseBundleLocked(spd, bundle);
  return true;
}

}  // namespace

bool SPD_selector_matches(const Selector* stored, const Selector* packet) {
  std::uint32_t both = stored->presence & packet->presence;
  if ((both & SELECTOR_HAS_DESTINATION) != 0 &&
      !SideMatches(stored->destination_kind, stored->destination, stored->destination_second, packet->destination))
    return false;
  bool icmp = (stored->presence & SELECTOR_ICMP) != 0 && (packet->presence & SELECTOR_ICMP) != 0;
  if ((both & SELECTOR_HAS_SOURCE) != 0 && !icmp &&
      !SideMatches(stored->source_kind, stored->source, stored->source_second, packet->source))
    return false;
  if ((both & SELECTOR_HAS_PROTOCOL) != 0 && stored->protocol != packet->protocol) return false;
  if ((both & SELECTOR_HAS_SOURCE_PORT) != 0 && stored->source_port != packet->source_port) return false;
  if ((both & SELECTOR_HAS_DESTINATION_PORT) != 0 && stored->destination_port != packet->destination_port) return false;
  return true;
}

std::uint32_t SPD_create(SPD** spd) {
  if (spd == nullptr) return IPSEC_BAD_ARGUMENT;
  auto* made = static_cast<SPD*>(os_malloc(sizeof(SPD)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  for (PolicyList& list : made->lists) {
    if (!hash_create(&list.cache, kCacheLoad, kCacheBuckets, CacheKey, CacheMatches)) {
      hash_destroy(&made->lists[0].cache);
      os_free(made);
      return IPSEC_NO_MEMORY;
    }
  }
  handle_table_init(&made->entry_handles);
  handle_table_init(&made->bundle_handles);
  os_read_domain_init(&made->readers);
  for (PolicyList& list : made->lists) hash_share(&list.cache, &made->readers);
  os_spinlock_init(&made->lock);
  made->values[0] = 1;
  made->tag = ipsec_tag("SPDX");
  *spd = made;
  return IPSEC_SUCCESS;
}

void SPD_destroy(SPD* spd) {
  if (!GoodSpd(spd)) return;
  // Nothing may hold an entry or bundle once the SPD goes: everything left is freed.
  os_spinlock_acquire(&spd->lock);
  for (std::uint32_t direction : {SPD_OUTBOUND, SPD_INBOUND}) {
    PolicyList& list = spd->lists[direction];
    Flush(spd, list);
    hash_destroy(&list.cache);
    os_free(list.spare);
    SPDEntry* entry = list.head;
    while (entry != nullptr) {
      SPDEntry* next = entry->next;
      SABundleEntry* bundle = entry->first_bundle;
      while (bundle != nullptr) {
        SABundleEntry* after = bundle->next;
        FreeBundle(bundle);
        bundle = after;
      }
      FreeEntry(entry);
      entry = next;
    }
  }
  handle_table_free(&spd->entry_handles);
  handle_table_free(&spd->bundle_handles);
  spd->tag = 0;
  os_spinlock_release(&spd->lock);
  os_spinlock_free(&spd->lock);
  os_free(spd);
}

std::uint32_t SPD_insert(SPD* spd, std::uint32_t direction, const Selector* selector, std::uint32_t action,
                         std::uint32_t owner_cookie, SPDEntry* after, SPDEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  if (!GoodSpd(spd) || selector == nullptr || direction > SPD_OUTBOUND) return IPSEC_BAD_ARGUMENT;
  auto* made = static_cast<SPDEntry*>(os_malloc(sizeof(SPDEntry)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->selector = Stored(*selector);
  made->action = action;
  made->owner_cookie = owner_cookie;
  made->tag = EntryTag(direction);
  made->references = 1;

  os_spinlock_acquire(&spd->lock);
  std::uint32_t status = IPSEC_SUCCESS;
  if (!HandleRoom(spd, &spd->entry_handles))
    status = IPSEC_OUT_OF_MEMORY;
  else if (after != nullptr && (!GoodEntry(spd, after) || after->tag != EntryTag(direction)))
    status = IPSEC_BAD_ARGUMENT;  // also an entry of the other direction
  if (status != IPSEC_SUCCESS) {
    os_spinlock_release(&spd->lock);
    os_free(made);
    return status;
  }
  made->handle = handle_assign(&spd->entry_handles, made);
  PolicyList& list = spd->lists[direction];
  SPDEntry** link = after != nullptr ? &after->next : &list.head;
  made->next = *link;
  made->previous = after;
  if (made->next != nullptr) made->next->previous = made;
  Publish(*link, made);
  ++spd->statistics.inserted;
  Bump(Spread(spd).entry_references);
  ++(direction == SPD_INBOUND ? spd->statistics.inbound_present : spd->statistics.outbound_present);
  Flush(spd, list);
  if (entry != nullptr) {
    AddEntryReference(spd, made);
    *entry = made;
  }
  os_spinlock_release(&spd->lock);
  return IPSEC_SUCCESS;
}

std::uint32_t SPD_enumerate(SPDEntry** entry, SPD* spd, std::uint32_t direction, SPDEntry* previous) {
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  if (!GoodSpd(spd) || direction > SPD_OUTBOUND) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  if (previous != nullptr && (!GoodEntry(spd, previous) || previous->tag != EntryTag(direction))) {
    os_spinlock_release(&spd->lock);
    return IPSEC_BAD_ARGUMENT;
  }
  SPDEntry* next = previous != nullptr ? previous->next : spd->lists[direction].head;
  while (next != nullptr && next->deleted != 0) next = next->next;
  if (next != nullptr) AddEntryReference(spd, next);
  os_spinlock_release(&spd->lock);
  *entry = next;
  return next != nullptr ? IPSEC_SUCCESS : IPSEC_NOT_FOUND;
}

std::uint32_t SPD_delete(SPD* spd, SPDEntry* entry) {
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  bool deleted = GoodEntry(spd, entry) && DeleteEntryForCaller(spd, entry);
  os_spinlock_release(&spd->lock);
  return deleted ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SPD_get_by_handle(SPDEntry** entry, SPD* spd, std::uint32_t handle) {
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  auto* found = static_cast<SPDEntry*>(handle_resolve(&spd->entry_handles, handle));
  if (found != nullptr && found->deleted != 0) found = nullptr;
  if (found != nullptr) AddEntryReference(spd, found);
  os_spinlock_release(&spd->lock);
  *entry = found;
  return found != nullptr ? IPSEC_SUCCESS : IPSEC_NOT_FOUND;
}

std::uint32_t SPD_entry_by_handle(SPDEntry** entry, SPD* spd, std::uint32_t handle) {
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  auto* found = static_cast<SPDEntry*>(handle_resolve(&spd->entry_handles, handle));
  if (found != nullptr) AddEntryReference(spd, found);
  os_spinlock_release(&spd->lock);
  *entry = found;
  return found != nullptr ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SPD_bundle_by_handle(SABundleEntry** bundle, SPD* spd, std::uint32_t handle) {
  if (bundle == nullptr) return IPSEC_BAD_ARGUMENT;
  *bundle = nullptr;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  auto* found = static_cast<SABundleEntry*>(handle_resolve(&spd->bundle_handles, handle));
  if (found != nullptr) AddBundleReference(spd, found);
  os_spinlock_release(&spd->lock);
  *bundle = found;
  return found != nullptr ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SPDEntry_reset_event(SPD* spd, SPDEntry* entry) {
  if (entry == nullptr) return IPSEC_SUCCESS;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  bool good = GoodEntry(spd, entry);
  if (good) Publish(entry->match_event_sent, 0u);
  os_spinlock_release(&spd->lock);
  return good ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SPDEntry_release(SPD* spd, SPDEntry* entry) { return SPD_release_pair(spd, entry, nullptr); }

std::uint32_t SABundle_insert(SPD* spd, SPDEntry* entry, const Selector* selector, const sa_index* references,
                              std::uint32_t count, std::uint32_t owner_cookie, SABundleEntry* after,
                              SABundleEntry** bundle) {
  if (bundle != nullptr) *bundle = nullptr;
  if (!GoodSpd(spd) || selector == nullptr || (count != 0 && references == nullptr) ||
      count > 0xFFFFFFFFu / sizeof(sa_index))
    return IPSEC_BAD_ARGUMENT;
  auto* made = static_cast<SABundleEntry*>(os_malloc(sizeof(SABundleEntry)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  auto bytes = static_cast<std::uint32_t>(count * sizeof(sa_index));
  if (count != 0) {
    made->references = static_cast<sa_index*>(os_malloc(bytes));
    if (made->references == nullptr) {
      os_free(made);
      return IPSEC_OUT_OF_MEMORY;
    }
    os_memcpy(made->references, references, bytes);
  }
  made->selector = Stored(*selector);
  made->owner_cookie = owner_cookie;
  made->reference_count = count;
  made->tag = ipsec_tag("SPDB");
  made->holders = 1;

  os_spinlock_acquire(&spd->lock);
  std::uint32_t status = IPSEC_SUCCESS;
  if (!HandleRoom(spd, &spd->bundle_handles))
    status = IPSEC_OUT_OF_MEMORY;
  else if (!GoodEntry(spd, entry) || (after != nullptr && (!GoodBundle(spd, after) || after->entry != entry)))
    status = IPSEC_BAD_ARGUMENT;
  else if (entry->deleted != 0)
    status = IPSEC_NOT_FOUND;  // a deleted entry takes no bundles
  if (status != IPSEC_SUCCESS) {
    os_spinlock_release(&spd->lock);
    FreeBundle(made);
    return status;
  }
  made->handle = handle_assign(&spd->bundle_handles, made);
  made->entry = entry;
  if (entry->first_bundle == nullptr) AddEntryReference(spd, entry);
  SABundleEntry** link = after != nullptr ? &after->next : &entry->first_bundle;
  made->next = *link;
  made->previous = after;
  if (made->next != nullptr) made->next->previous = made;
  Publish(*link, made);
  ++spd->statistics.bundles_inserted;
  ++spd->statistics.bundles_present;
  Bump(Spread(spd).bundle_references);
  Flush(spd, spd->lists[DirectionOf(entry)]);
  if (bundle != nullptr) {
    AddBundleReference(spd, made);
    *bundle = made;
  }
  os_spinlock_release(&spd->lock);
  return IPSEC_SUCCESS;
}

std::uint32_t SABundle_enumerate(SABundleEntry** bundle, SPD* spd, SPDEntry* entry, SABundleEntry* previous) {
  if (bundle == nullptr) return IPSEC_BAD_ARGUMENT;
  *bundle = nullptr;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  bool good = previous != nullptr ? GoodBundle(spd, previous) : GoodEntry(spd, entry);
  SABundleEntry* next = nullptr;
  if (good) {
    next = previous != nullptr ? previous->next : entry->first_bundle;
    while (next != nullptr && next->deleted != 0) next = next->next;
    if (next != nullptr) AddBundleReference(spd, next);
  }
  os_spinlock_release(&spd->lock);
  *bundle = next;
  if (!good) return IPSEC_BAD_ARGUMENT;
  return next != nullptr ? IPSEC_SUCCESS : IPSEC_NOT_FOUND;
}

std::uint32_t SABundle_delete(SPD* spd, SABundleEntry* bundle) {
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  bool deleted = GoodBundle(spd, bundle) && DeleteBundleForCaller(spd, bundle);
  os_spinlock_release(&spd->lock);
  return deleted ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

namespace {

// The wire image around its match time, which the look-ups store without the lock.
template <typename Record>
void CopyImage(SPD* spd, const Record* record, void* image, std::uint32_t wire_size) {
  auto* out = static_cast<std::uint8_t*>(image);
  const auto* in = reinterpret_cast<const std::uint8_t*>(record);
  constexpr auto at = static_cast<std::uint32_t>(offsetof(Record, last_match));
  constexpr auto after = at + static_cast<std::uint32_t>(sizeof(std::uint64_t));
  os_spinlock_acquire(&spd->lock);
  os_memcpy(out, in, at);
  std::uint64_t last_match = Shared(const_cast<Record*>(record)->last_match).load(std::memory_order_relaxed);
  os_memcpy(out + at, &last_match, sizeof last_match);
  os_memcpy(out + after, in + after, wire_size - after);
  os_spinlock_release(&spd->lock);
}

}  // namespace

void SPD_copy_entry_image(SPD* spd, const SPDEntry* entry, void* image) {
  CopyImage(spd, entry, image, kSPDEntryWireSize);
}

void SPD_copy_bundle_image(SPD* spd, const SABundleEntry* bundle, void* image) {
  CopyImage(spd, bundle, image, kSABundleWireSize);
}

std::uint32_t SABundle_get_by_handle(SABundleEntry** bundle, SPD* spd, SPDEntry* entry, std::uint32_t handle) {
  if (bundle == nullptr) return IPSEC_BAD_ARGUMENT;
  *bundle = nullptr;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  if (!GoodEntry(spd, entry)) {
    os_spinlock_release(&spd->lock);
    return IPSEC_BAD_ARGUMENT;
  }
  auto* found = static_cast<SABundleEntry*>(handle_resolve(&spd->bundle_handles, handle));
  if (found != nullptr && (found->deleted != 0 || found->entry != entry)) found = nullptr;
  if (found != nullptr) AddBundleReference(spd, found);
  os_spinlock_release(&spd->lock);
  *bundle = found;
  return found != nullptr ? IPSEC_SUCCESS : IPSEC_NOT_FOUND;
}

std::uint32_t SABundleEntry_reset_event(SPD* spd, SABundleEntry* bundle) {
  if (bundle == nullptr) return IPSEC_SUCCESS;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  bool good = GoodBundle(spd, bundle);
  if (good) Publish(bundle->match_event_sent, 0u);
  os_spinlock_release(&spd->lock);
  return good ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SABundleEntry_release(SPD* spd, SABundleEntry* bundle) { return SPD_release_pair(spd, nullptr, bundle); }

std::uint32_t SPD_release_pair(SPD* spd, SPDEntry* entry, SABundleEntry* bundle) {
  if (entry == nullptr && bundle == nullptr) return IPSEC_SUCCESS;
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  return ReleasePair(spd, entry, bundle);
}

std::uint32_t SPD_lookup(SPDEntry** entry, SABundleEntry** bundle, SPD* spd, const Selector* packet,
                         std::uint32_t* entry_event, std::uint32_t* bundle_event, std::uint64_t now) {
  if (entry == nullptr || bundle == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  *bundle = nullptr;
  if (entry_event != nullptr) *entry_event = 0;
  if (bundle_event != nullptr) *bundle_event = 0;
  if (!GoodSpd(spd) || packet == nullptr) return IPSEC_BAD_ARGUMENT;
  PolicyList& list = spd->lists[SPD_OUTBOUND];
  Bump(Spread(spd).outbound_lookups);
  CacheProbe key{packet, 0, nullptr};
  Answer answer = Find(spd, list, key, [&] { return WalkOutbound(list, *packet); });
  if (answer.entry == nullptr) {
    Bump(Spread(spd).outbound_unmatched);
    return IPSEC_NOT_FOUND;
  }
  if (answer.bundle != nullptr) {
    Matched(answer.bundle, bundle_event, now);
  } else if (answer.entry->action == SPD_ACTION_PROTECT) {
    Bump(Spread(spd).protect_without_bundle);
  }
  if (entry_event != nullptr) Matched(answer.entry, entry_event, now);
  *entry = answer.entry;
  *bundle = answer.bundle;
  return IPSEC_SUCCESS;
}

std::uint32_t SPD_check_inbound(SPDEntry** entry, SABundleEntry** bundle, SPD* spd, const Selector* packet,
                                const sa_index* path, std::uint32_t levels, std::uint32_t* entry_event,
                                std::uint32_t* bundle_event, std::uint64_t now) {
  if (entry == nullptr || bundle == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  *bundle = nullptr;
  if (entry_event != nullptr) *entry_event = 0;
  if (bundle_event != nullptr) *bundle_event = 0;
  if (!GoodSpd(spd) || packet == nullptr || (levels != 0 && path == nullptr)) return IPSEC_BAD_ARGUMENT;
  PolicyList& list = spd->lists[SPD_INBOUND];
  Bump(Spread(spd).inbound_checks);
  CacheProbe key{packet, levels, path};
  Answer answer = Find(spd, list, key, [&] { return WalkInbound(list, *packet, path, levels); });
  if (answer.entry == nullptr) {
    Bump(Spread(spd).inbound_unmatched);
    return IPSEC_NOT_FOUND;
  }
  Matched(answer.entry, entry_event, now);
  if (answer.bundle != nullptr) Matched(answer.bundle, bundle_event, now);
  *entry = answer.entry;
  *bundle = answer.bundle;
  return IPSEC_SUCCESS;
}

std::uint32_t SPD_get_global_policy_value(SPD* spd, std::uint32_t index, void* value, std::uint32_t* length,
                                          std::uint32_t capacity) {
  if (value == nullptr || length == nullptr) return IPSEC_BAD_ARGUMENT;
  os_memzero(value, capacity);
  *length = 0;
  if (!GoodSpd(spd) || index > 1) return IPSEC_BAD_ARGUMENT;
  if (capacity < 4) return IPSEC_BUFFER_TOO_SMALL;
  // Read by the inbound road for each packet: no lock.
  std::uint32_t word = Load(spd->values[index]);
  os_memcpy(value, &word, 4);
  *length = 4;
  return IPSEC_SUCCESS;
}

std::uint32_t SPD_set_global_policy_value(SPD* spd, std::uint32_t index, const void* value, std::uint32_t length) {
  if (!GoodSpd(spd) || index > 1 || length != 4 || value == nullptr) return IPSEC_BAD_ARGUMENT;
  std::uint32_t word;
  os_memcpy(&word, value, 4);
  os_spinlock_acquire(&spd->lock);
  Publish(spd->values[index], word);
  os_spinlock_release(&spd->lock);
  return IPSEC_SUCCESS;
}

std::uint32_t SPD_age(SPD* spd, std::uint64_t /*now*/) {
  if (!GoodSpd(spd)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  if (++spd->age_calls % kAgeEvery == 0)
    for (PolicyList& list : spd->lists) Age(spd, list);
  os_spinlock_release(&spd->lock);
  return IPSEC_SUCCESS;
}

void SPD_get_statistics(SPD* spd, SPDStatistics* statistics) {
  if (statistics == nullptr) return;
  if (!GoodSpd(spd)) {
    os_memzero(statistics, sizeof *statistics);
    return;
  }
  // The counters the look-ups move without the lock are read one by one, each the sum of its slots.
  auto sum = [spd](auto counter) {
    std::uint64_t total = 0;
    for (SPD::SpreadCounts& slot : spd->spread) total += Load(slot.*counter);
    return total;
  };
  auto sum_of_list = [spd](auto counter, std::size_t direction) {
    std::uint64_t total = 0;
    for (SPD::SpreadCounts& slot : spd->spread) total += Load((slot.*counter)[direction]);
    return total;
  };
  auto list_copy = [&](PolicyList& list) {
    const std::size_t direction = static_cast<std::size_t>(&list - spd->lists);
    SPDListStatistics& kept = list.statistics;
    SPDListStatistics copy{};
    copy.cache_hits = sum_of_list(&SPD::SpreadCounts::cache_hits, direction);
    copy.cache_hits_without_entry = sum_of_list(&SPD::SpreadCounts::cache_hits_without_entry, direction);
    copy.cache_inserts = kept.cache_inserts;
    copy.inserts_refused_full = kept.inserts_refused_full;
    copy.inserts_refused_negative = kept.inserts_refused_negative;
    copy.cached = list.cached;
    copy.no_spare_record = kept.no_spare_record;
    copy.too_many_levels = static_cast<std::uint32_t>(sum_of_list(&SPD::SpreadCounts::too_many_levels, direction));
    return copy;
  };
  os_spinlock_acquire(&spd->lock);
  SPDStatistics& kept = spd->statistics;
  SPDStatistics copy{};
  copy.inserted = kept.inserted;
  copy.deleted = kept.deleted;
  copy.inbound_present = kept.inbound_present;
  copy.inbound_checks = sum(&SPD::SpreadCounts::inbound_checks);
  copy.inbound_unmatched = sum(&SPD::SpreadCounts::inbound_unmatched);
  copy.outbound_present = kept.outbound_present;
  copy.outbound_lookups = sum(&SPD::SpreadCounts::outbound_lookups);
  copy.outbound_unmatched = sum(&SPD::SpreadCounts::outbound_unmatched);
  copy.entry_references = sum(&SPD::SpreadCounts::entry_references);
  copy.bundles_inserted = kept.bundles_inserted;
  copy.bundles_deleted = kept.bundles_deleted;
  copy.bundles_present = kept.bundles_present;
  copy.protect_without_bundle = sum(&SPD::SpreadCounts::protect_without_bundle);
  copy.bundle_references = sum(&SPD::SpreadCounts::bundle_references);
  copy.inbound = list_copy(spd->lists[SPD_INBOUND]);
  copy.outbound = list_copy(spd->lists[SPD_OUTBOUND]);
  os_spinlock_release(&spd->lock);
  *statistics = copy;
}
