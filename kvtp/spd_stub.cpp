// The SPD as the engine context needs it so far: two ordered lists of entries, without lookups,
// bundles or caches.
#include <cstdint>

#include "kvtp/engine_status.h"
#include "kvtp/os_layer.h"
#include "kvtp/spd.h"

// The lock guards the lists, their entries' links and reference counts, and the statistics. The
// lists are indexed by direction, so SPD_INBOUND and SPD_OUTBOUND must stay 0 and 1.
struct SPD {
  std::uint32_t tag;
  os_spinlock lock;
  SPDStatistics statistics;
  SPDEntry* lists[2];  // inbound, outbound
};

namespace {

// Anything but SPD_INBOUND yields the outbound tag, so callers check the range of the direction
// first.
std::uint32_t EntryTag(std::uint32_t direction) {
  return direction == SPD_INBOUND ? ipsec_tag("SPDI") : ipsec_tag("SPDO");
}

// Frees entries whatever their reference counts, so nobody may still use one. The link is read
// before its entry is freed.
void FreeList(SPDEntry* entry) {
  while (entry != nullptr) {
    SPDEntry* next = entry->next;
    entry->tag = 0;
    os_free(entry);
    entry = next;
  }
}

}  // namespace

// The zeroed memory already stands for two empty lists and statistics at 0. The out pointer is
// written only on success.
std::uint32_t SPD_create(SPD** spd) {
  auto* made = static_cast<SPD*>(os_malloc(sizeof(SPD)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  os_spinlock_init(&made->lock);
  made->tag = ipsec_tag("SPDX");
  *spd = made;
  return IPSEC_SUCCESS;
}

// Takes no lock, so all other use of the SPD must have ended.
void SPD_destroy(SPD* spd) {
  if (spd == nullptr) return;
  FreeList(spd->lists[SPD_OUTBOUND]);
  FreeList(spd->lists[SPD_INBOUND]);
  spd->tag = 0;
  os_spinlock_free(&spd->lock);
  os_free(spd);
}

// In a list A, B, inserting X behind A gives A, X, B; without `after` it gives X, A, B. The entry
// is built before the lock is taken, which keeps allocation out of the locked part.
std::uint32_t SPD_insert(SPD* spd, std::uint32_t direction, const Selector* selector, std::uint32_t action,
                         std::uint32_t owner_cookie, SPDEntry* after, SPDEntry** entry) {
  if (spd == nullptr || selector == nullptr || direction > SPD_OUTBOUND ||
      (after != nullptr && after->tag != EntryTag(direction)))
    return IPSEC_BAD_ARGUMENT;
  auto* made = static_cast<SPDEntry*>(os_malloc(sizeof(SPDEntry)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->selector = *selector;
  made->action = action;
  made->handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(made));
  made->owner_cookie = owner_cookie;
  made->tag = EntryTag(direction);
  // This reference is the list's own; a caller that asks for the entry gets a second one below.
  made->references = 1;

  os_spinlock_acquire(&spd->lock);
  // Points at whichever pointer must lead to the new entry, so the head and the middle of a list
  // need no separate cases.
  SPDEntry** link = after != nullptr ? &after->next : &spd->lists[direction];
  made->next = *link;
  made->previous = after;
  if (made->next != nullptr) made->next->previous = made;
  *link = made;
  ++spd->statistics.inserted;
  ++(direction == SPD_INBOUND ? spd->statistics.inbound_present : spd->statistics.outbound_present);
  // Counted before the lock is released, so the caller's reference exists before another thread
  // can find the entry.
  if (entry != nullptr) {
    ++made->references;
    *entry = made;
  }
  os_spinlock_release(&spd->lock);
  return IPSEC_SUCCESS;
}

// Start with a null `previous`, then pass the entry last returned. Its reference is not given back
// here, so the caller releases it after the next step. At the end the out pointer is null.
std::uint32_t SPD_enumerate(SPDEntry** entry, SPD* spd, std::uint32_t direction, SPDEntry* previous) {
  if (entry == nullptr || spd == nullptr || direction > SPD_OUTBOUND ||
      (previous != nullptr && previous->tag != EntryTag(direction)))
    return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&spd->lock);
  SPDEntry* next = previous != nullptr ? previous->next : spd->lists[direction];
  while (next != nullptr && next->deleted) next = next->next;
  // Taken under the same lock as the walk, so the entry cannot change between being found and
  // being counted.
  if (next != nullptr) ++next->references;
  os_spinlock_release(&spd->lock);
  *entry = next;
  return next != nullptr ? IPSEC_SUCCESS : IPSEC_NOT_FOUND;
}

std::uint32_t SPDEntry_release(SPD* spd, SPDEntry* entry) {
  if (spd == nullptr || entry == nullptr) return IPSEC_SUCCESS;
  // The list keeps every entry until the SPD goes, so the last reference is never given back here.
  os_spinlock_acquire(&spd->lock);
  // A count of 2 drops to 1, and a count of 1 stays.
  if (entry->references > 1) --entry->references;
  os_spinlock_release(&spd->lock);
  return IPSEC_SUCCESS;
}

std::uint32_t SABundleEntry_release(SPD* /*spd*/, SABundleEntry* /*bundle*/) { return IPSEC_SUCCESS; }

std::uint32_t SPD_age(SPD* /*spd*/, std::uint64_t /*now*/) { return IPSEC_SUCCESS; }

// Copied under the lock, so the counters all belong to one moment, with no insert half counted.
void SPD_get_statistics(SPD* spd, SPDStatistics* statistics) {
  os_spinlock_acquire(&spd->lock);
  *statistics = spd->statistics;
  os_spinlock_release(&spd->lock);
}
