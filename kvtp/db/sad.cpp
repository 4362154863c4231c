// The security association database of an engine context.
#include "kvtp/db/sad.h"

#include <atomic>

#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/db/handle_table.h"
#include "kvtp/os/os_layer.h"

struct SAD {
  std::uint32_t tag;  // "SADX"
  SADStatistics statistics;
  os_spinlock state_lock;  // the SAs' per-packet state; always before the table lock
  os_spinlock table_lock;  // changes of the table, the handles, the deleted flags and statistics
  // The packet road's look-ups and releases take no lock: they read the table in a read section
  // of this domain and count references atomically; an entry is freed only after the readers
  // that may still see it have left.
  os_read_domain readers;
  // The statistics the packet road moves without the lock, in slots by thread (lines apart, like
  // the read domain's), summed when read.
  struct SpreadCounts {
    std::uint64_t lookups;
    std::uint64_t lookups_failed;
    std::uint64_t references;
    std::uint64_t line[13];
  } spread[kOsReadSlots];
  CryptoLib* crypto;
  AuditEngine* audit;
  EventEngine* events;
  HashTable table;
  HandleTable handles;
};

namespace {

constexpr std::uint32_t kBuckets = 63;
constexpr std::uint32_t kLoad = 8;

// The words that lock-free readers share with the writers.
std::atomic_ref<std::uint32_t> References(SADEntry* entry) { return std::atomic_ref<std::uint32_t>(entry->references); }
std::atomic_ref<std::uint32_t> Deleted(SADEntry* entry) { return std::atomic_ref<std::uint32_t>(entry->deleted); }
std::atomic_ref<std::uint64_t> Count(std::uint64_t& counter) { return std::atomic_ref<std::uint64_t>(counter); }
void Bump(std::uint64_t& counter, std::uint64_t by = 1) { Count(counter).fetch_add(by, std::memory_order_relaxed); }
void Drop(std::uint64_t& counter) { Count(counter).fetch_sub(1, std::memory_order_relaxed); }
// The calling thread's slot of the spread statistics.
SAD::SpreadCounts& Spread(SAD* sad) { return sad->spread[os_thread_number() % kOsReadSlots]; }
// A spread statistic: the sum of the slots (a reference may be counted up on one thread and down
// on another, so one slot alone means nothing).
std::uint64_t Sum(SAD* sad, std::uint64_t SAD::SpreadCounts::*counter) {
  std::uint64_t sum = 0;
  for (SAD::SpreadCounts& slot : sad->spread) sum += Count(slot.*counter).load(std::memory_order_relaxed);
  return sum;
}

SADEntry* FromLink(HashItem* item) {
  return reinterpret_cast<SADEntry*>(reinterpret_cast<char*>(item) - offsetof(SADEntry, link));
}

std::uint32_t KeyOf(const void* probe) {
  const auto* k = static_cast<const std::uint8_t*>(probe);
  std::uint32_t type = static_cast<const sa_index*>(probe)->sa_type;
  auto b0 = static_cast<std::uint8_t>(k[1] + k[7]);
  auto b1 = static_cast<std::uint8_t>(k[4] + k[2]);
  auto b2 = static_cast<std::uint8_t>(k[5] + k[0]);
  auto b3 = static_cast<std::uint8_t>(k[6] + k[3] + type);
  return b0 | (b1 << 8) | (b2 << 16) | (static_cast<std::uint32_t>(b3) << 24);
}

// Deleted entries never compare equal, so their key can be inserted again at once.
bool Matches(const HashItem* item, const void* probe) {
  SADEntry* entry = FromLink(const_cast<HashItem*>(item));
  return Deleted(entry).load(std::memory_order_acquire) == 0 &&
         os_memcmp(&entry->description.index, probe, sizeof(sa_index)) == 0;
}

// SAD pointers come from the engine context that made them, never from outside the engine, so
// the tag word is what is checked.
bool GoodSad(const SAD* sad) { return sad != nullptr && sad->tag == ipsec_tag("SADX"); }

// Whether an entry is one of this SAD's records (its handle leads back to it). Entry pointers come
// only from the engine's own holders (the control server reaches entries by handle), so the id is
// what is checked. Under the table lock.
bool Owned(SAD* sad, const SADEntry* entry) {
  return entry != nullptr && handle_resolve(&sad->handles, entry->handle) == entry;
}

// Owned without the lock, for a holder: the record it holds keeps its slot.
bool OwnedShared(SAD* sad, const SADEntry* entry) {
  return entry != nullptr && handle_resolve_shared(&sad->handles, entry->handle) == entry;
}

// A reference of an entry that cannot go meanwhile (under the table lock, or one more of a
// holder's).
void AddReference(SAD* sad, SADEntry* entry) {
  References(entry).fetch_add(1, std::memory_order_relaxed);
  Bump(Spread(sad).references);
}

// A reference of an entry found in a read section: refused once the last one is gone (the entry
// then waits for the readers to leave before it is freed).
bool TryReference(SAD* sad, SADEntry* entry) {
  std::uint32_t count = References(entry).load(std::memory_order_relaxed);
  do {
    if (count == 0) return false;
  } while (!References(entry).compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed));
  Bump(Spread(sad).references);
  return true;
}

void FreeEntry(SADEntry* entry) {
  os_memzero(entry, sizeof *entry);
  os_free(entry);
}

// Gives back one reference; the last takes the entry out of the table and frees it. Under the
// table lock.
void ReleaseLocked(SAD* sad, SADEntry* entry) {
  Drop(Spread(sad).references);
  if (References(entry).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  hash_remove(&sad->table, &entry->link);
  --sad->statistics.present;
  handle_release(&sad->handles, entry->handle);
  os_read_synchronize(&sad->readers);
  FreeEntry(entry);
}

// The deletion of the table's reference. Under the table lock.
void DeleteLocked(SAD* sad, SADEntry* entry) {
  if (Deleted(entry).load(std::memory_order_relaxed) != 0) return;
  Deleted(entry).store(1, std::memory_order_release);
  ++sad->statistics.deleted;
  ReleaseLocked(sad, entry);
}

// A delete from a holder: the table's reference, then the caller's. An entry whose count is no
// more than the table's own cannot hold a reference of the caller's: it is refused (false) and
// left as it is. Under the table lock.
bool DeleteForCaller(SAD* sad, SADEntry* entry) {
  if (References(entry).load(std::memory_order_relaxed) <= (entry->deleted != 0 ? 0u : 1u)) return false;
  DeleteLocked(sad, entry);
  ReleaseLocked(sad, entry);
  return true;
}

void RefuseLog(std::uint32_t number, const char* text) { os_log_printf(OS_LOG_ERROR, number, "%s", text); }

int Int(std::uint32_t value) { return static_cast<int>(value); }

void LogDuplicate(const sa_index& index) {
  os_log_printf(OS_LOG_ERROR, 1451, "Duplicate SA Index found %08x %d.%d.%d.%d %d.  Rejected SA insertion.",
                static_cast<unsigned>(index.spi), index.destination[0], index.destination[1], index.destination[2],
                index.destination[3], static_cast<int>(index.sa_type));
}

// The IV length the ESP transform needs (0 when the transform sets none).
std::uint32_t RequiredIVLength(std::uint32_t cipher) {
  switch (cipher) {
    case 1:
    case 2:
    case 3:
      return 8;
    case 12:
      return 16;
    default:
      return 0;
  }
}

bool ModeGood(const SADescription& d, std::uint32_t number) {
  if (d.mode == SA_MODE_TUNNEL || d.mode == SA_MODE_TRANSPORT) return true;
  RefuseLog(number, "Must be tunnel or transport mode");
  return false;
}

// Anti-replay needs a window the entry's bitmap holds: 1 to 256.
bool ReplayWindowGood(const SAProtectionInfo& p, std::uint32_t number) {
  if (p.anti_replay == 0 || (p.replay_window != 0 && p.replay_window <= kReplayWindowMax)) return true;
  os_log_printf(OS_LOG_ERROR, number, "Anti-Replay is on windows was %d expected max of %d", Int(p.replay_window),
                Int(kReplayWindowMax));
  return false;
}

bool AHGood(const SADescription& d) {
  const SAProtectionInfo& p = d.ipsec;
  if (p.authentication_algorithm == SA_AUTHENTICATION_NONE) return false;
  if (p.authentication_key_length > kSAKeyMax) {
    os_log_printf(OS_LOG_ERROR, 685, "Authentication Key size was %d expected max of %d",
                  Int(p.authentication_key_length), Int(kSAKeyMax));
    return false;
  }
  return ReplayWindowGood(p, 1452) && ModeGood(d, 1454);
}

// 0 when the ESP SA is good; else the status to refuse it with.
std::uint32_t ESPCheck(SAD* sad, const SADescription& d) {
  const SAProtectionInfo& p = d.ipsec;
  if (p.alignment == 0 || p.alignment > kESPAlignmentMax) {
    RefuseLog(681, "ESP Alignment must be between 1 and 63");
    return IPSEC_BAD_ARGUMENT;
  }
  bool authenticated = p.authentication_algorithm != SA_AUTHENTICATION_NONE;
  if (!authenticated && p.cipher == SA_CIPHER_NULL) {
    os_log_printf(OS_LOG_INFO, 679, "SAD NULL Encrption NULL Authentcation Insert Attempt");
    std::uint32_t status = AuditEngine_add_entry(sad->audit, AUDIT_ESP_NULL_NULL_REJECTED, nullptr, d.index.destination,
                                                 d.index.spi, 0, 0, nullptr);
    return status != IPSEC_SUCCESS ? status : IPSEC_BAD_ARGUMENT;
  }
  if (p.cipher != SA_CIPHER_NULL) {
    if (p.iv_mode != 0) {
      os_log_printf(OS_LOG_ERROR, 680, "IV mode was %d unexpected IV_RANDOM SUPPORTED", static_cast<int>(p.iv_mode));
      return IPSEC_BAD_ARGUMENT;
    }
    // The IV is built in a work area of 32 bytes, and a block cipher needs its block's length.
    std::uint32_t required = RequiredIVLength(p.cipher);
    if (p.iv_length > kESPIVMax) {
      os_log_printf(OS_LOG_ERROR, 689, "IV length was %d expected max of %d", Int(p.iv_length), Int(kESPIVMax));
      return IPSEC_BAD_ARGUMENT;
    }
    if (required != 0 && p.iv_length != required) {
      os_log_printf(OS_LOG_ERROR, 690, "IV length was %d expected %d", Int(p.iv_length), Int(required));
      return IPSEC_BAD_ARGUMENT;
    }
    if (p.extra_padding > kESPExtraPaddingMax) {
      RefuseLog(682, "ESP Padding must be less tand 255");
      return IPSEC_BAD_ARGUMENT;
    }
    if (p.cipher_key_length > kSAKeyMax) {
      os_log_printf(OS_LOG_ERROR, 683, "Encryption Key size was %d expected max of %d", Int(p.cipher_key_length),
                    Int(kSAKeyMax));
      return IPSEC_BAD_ARGUMENT;
    }
  }
  if (authenticated && p.authentication_key_length > kSAKeyMax) {
    os_log_printf(OS_LOG_ERROR, 684, "Authentication Key size was %d expected max of %d",
                  Int(p.authentication_key_length), Int(kSAKeyMax));
    return IPSEC_BAD_ARGUMENT;
  }
  if (p.anti_replay != 0) {
    if (!ReplayWindowGood(p, 686)) return IPSEC_BAD_ARGUMENT;
    if (!authenticated) {
      RefuseLog(687, "Anti-Replay MUST NOT be turned on if there is no authentication");
      return IPSEC_BAD_ARGUMENT;
    }
  }
  return ModeGood(d, 688) ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

// 0 when the description may be inserted; else the status to refuse it with.
std::uint32_t CheckDescription(SAD* sad, const SADescription& d) {
  switch (d.index.sa_type) {
    case SA_TYPE_AH:
      return AHGood(d) ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
    case SA_TYPE_ESP:
      return ESPCheck(sad, d);
    case SA_TYPE_IPCOMP:
      if (d.index.spi > kCPIMax) {
        RefuseLog(678, "CPI must be less than 64K");
        return IPSEC_BAD_ARGUMENT;
      }
      return ModeGood(d, 688) ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
    default:
      return IPSEC_BAD_ARGUMENT;
  }
}

bool Duplicate(SAD* sad, const sa_index& index) {
  os_spinlock_acquire(&sad->table_lock);
  bool found = hash_find(&sad->table, &index) != nullptr;
  os_spinlock_release(&sad->table_lock);
  return found;
}

void AddEvent(SAD* sad, std::uint32_t type, const SADEntry* entry) {
  EngineEvent event = engine_event_for_sa(type, entry->description.index, entry->owner_cookie);
  EventEngine_add_event(sad->events, &event);
}

}  // namespace

std::uint32_t SAD_create(SAD** sad, CryptoLib* crypto, AuditEngine* audit, EventEngine* events) {
  if (sad == nullptr) return IPSEC_BAD_ARGUMENT;
  auto* made = static_cast<SAD*>(os_malloc(sizeof(SAD)));
  if (made == nullptr) return IPSEC_NO_MEMORY;
  os_memzero(made, sizeof *made);
  if (!hash_create(&made->table, kLoad, kBuckets, KeyOf, Matches)) {
    os_free(made);
    return IPSEC_NO_MEMORY;
  }
  handle_table_init(&made->handles);
  os_read_domain_init(&made->readers);
  hash_share(&made->table, &made->readers);
  os_spinlock_init(&made->state_lock);
  os_spinlock_init(&made->table_lock);
  made->crypto = crypto;
  made->audit = audit;
  made->events = events;
  made->tag = ipsec_tag("SADX");
  *sad = made;
  return IPSEC_SUCCESS;
}

void SAD_destroy(SAD* sad) {
  if (!GoodSad(sad)) return;
  // Nothing may hold an entry once the SAD goes: every entry left, deleted or not, is freed.
  os_spinlock_acquire(&sad->state_lock);
  os_spinlock_acquire(&sad->table_lock);
  HashItem* item = hash_next(&sad->table, nullptr);
  while (item != nullptr) {
    HashItem* next = hash_next(&sad->table, item);
    FreeEntry(FromLink(item));
    item = next;
  }
  hash_destroy(&sad->table);
  handle_table_free(&sad->handles);
  os_spinlock_release(&sad->table_lock);
  os_spinlock_release(&sad->state_lock);
  os_spinlock_free(&sad->table_lock);
  os_spinlock_free(&sad->state_lock);
  os_memzero(sad, sizeof *sad);
  os_free(sad);
}

std::uint32_t SAD_insert_sa(SAD* sad, const SADescription* description, std::uint32_t owner_cookie, SADEntry** entry) {
  if (!GoodSad(sad) || description == nullptr || !os_check_read(description, sizeof *description))
    return IPSEC_BAD_ARGUMENT;
  if (entry != nullptr) *entry = nullptr;
  const SADescription d = *description;  // checked and stored as one copy
  if (d.index.spi == 0) {
    RefuseLog(678, "SPI can not be zero");
    return IPSEC_BAD_ARGUMENT;
  }
  if (Duplicate(sad, d.index)) {
    LogDuplicate(d.index);
    return IPSEC_BAD_ARGUMENT;
  }
  std::uint32_t status = CheckDescription(sad, d);
  if (status != IPSEC_SUCCESS) return status;

  auto* made = static_cast<SADEntry*>(os_malloc(sizeof(SADEntry)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->description = d;
  std::uint64_t now = os_get_time();
  made->creation_time = now;
  made->last_use = now;
  made->window_bottom = 1;
  made->owner_cookie = owner_cookie;
  made->references = 1;

  os_spinlock_acquire(&sad->table_lock);
  while (!handle_table_has_room(&sad->handles)) {
    const bool canGrow = handle_table_can_grow(&sad->handles);
    os_spinlock_release(&sad->table_lock);
    HandleChunk* chunk = canGrow ? handle_chunk_make() : nullptr;
    if (chunk == nullptr) {
      os_free(made);
      return IPSEC_OUT_OF_MEMORY;
    }
    os_spinlock_acquire(&sad->table_lock);
    handle_table_add_chunk(&sad->handles, chunk);
  }
  // Another insert of the same key may have come in since the check above.
  if (hash_find(&sad->table, &d.index) != nullptr) {
    os_spinlock_release(&sad->table_lock);
    os_free(made);
    LogDuplicate(d.index);
    return IPSEC_BAD_ARGUMENT;
  }
  made->handle = handle_assign(&sad->handles, made);
  if (!hash_insert(&sad->table, &made->link, &d.index)) {
    handle_release(&sad->handles, made->handle);
    os_spinlock_release(&sad->table_lock);
    os_free(made);
    return IPSEC_OUT_OF_MEMORY;
  }
  ++sad->statistics.present;
  ++sad->statistics.inserted;
  Bump(Spread(sad).references);
  if (entry != nullptr) {
    AddReference(sad, made);
    *entry = made;
  }
  os_spinlock_release(&sad->table_lock);
  return IPSEC_SUCCESS;
}

std::uint32_t SAD_lookup(SADEntry** entry, SAD* sad, const sa_index* index) {
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  if (!GoodSad(sad) || index == nullptr) return IPSEC_BAD_ARGUMENT;
  Bump(Spread(sad).lookups);
  std::uint32_t token = os_read_enter(&sad->readers);
  HashItem* item = hash_find_shared(&sad->table, index);
  // An entry whose last reference went meanwhile was deleted: it is not found.
  if (item != nullptr && !TryReference(sad, FromLink(item))) item = nullptr;
  os_read_leave(&sad->readers, token);
  if (item == nullptr) {
    Bump(Spread(sad).lookups_failed);
    return IPSEC_NOT_FOUND;
  }
  *entry = FromLink(item);
  return IPSEC_SUCCESS;
}

std::uint32_t SAD_enumerate(SADEntry** entry, SAD* sad, SADEntry* previous) {
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  if (!GoodSad(sad)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&sad->table_lock);
  if (previous != nullptr && !Owned(sad, previous)) {
    os_spinlock_release(&sad->table_lock);
    return IPSEC_BAD_ARGUMENT;
  }
  HashItem* item = hash_next(&sad->table, previous != nullptr ? &previous->link : nullptr);
  while (item != nullptr && FromLink(item)->deleted != 0) item = hash_next(&sad->table, item);
  if (item != nullptr) {
    *entry = FromLink(item);
    AddReference(sad, *entry);
  }
  os_spinlock_release(&sad->table_lock);
  return item != nullptr ? IPSEC_SUCCESS : IPSEC_NOT_FOUND;
}

std::uint32_t SAD_delete(SAD* sad, SADEntry* entry) {
  if (!GoodSad(sad)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&sad->table_lock);
  bool deleted = Owned(sad, entry) && DeleteForCaller(sad, entry);
  os_spinlock_release(&sad->table_lock);
  return deleted ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SAD_remove(SAD* sad, SADEntry* entry) {
  if (!GoodSad(sad)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&sad->table_lock);
  std::uint32_t status = IPSEC_BAD_ARGUMENT;
  if (Owned(sad, entry)) {
    status = entry->deleted != 0 ? IPSEC_NOT_FOUND : IPSEC_SUCCESS;
    DeleteLocked(sad, entry);
  }
  os_spinlock_release(&sad->table_lock);
  return status;
}

// The packet road asks for it several times a packet with its engine context's own SAD, so the
// pointer is not probed.
os_spinlock* SAD_state_lock(SAD* sad) { return sad != nullptr ? &sad->state_lock : nullptr; }

std::uint32_t SADEntry_release(SAD* sad, SADEntry* entry) {
  if (entry == nullptr) return IPSEC_SUCCESS;
  if (!GoodSad(sad)) return IPSEC_BAD_ARGUMENT;
  if (!OwnedShared(sad, entry)) return IPSEC_BAD_ARGUMENT;
  // The table's own reference is given back only by a deletion. A release that is not the last
  // takes no lock; the last one, of a deleted entry, frees it under the lock.
  std::uint32_t count = References(entry).load(std::memory_order_acquire);
  for (;;) {
    bool deleted = Deleted(entry).load(std::memory_order_acquire) != 0;
    if (!deleted && count <= 1) return IPSEC_SUCCESS;
    if (count <= 1) break;
    if (References(entry).compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
      Drop(Spread(sad).references);
      return IPSEC_SUCCESS;
    }
  }
  os_spinlock_acquire(&sad->table_lock);
  bool owned = Owned(sad, entry);
  if (owned && (entry->deleted != 0 || References(entry).load(std::memory_order_relaxed) > 1))
    ReleaseLocked(sad, entry);
  os_spinlock_release(&sad->table_lock);
  return owned ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SADEntry_reset_event(SAD* sad, SADEntry* entry) {
  if (entry == nullptr) return IPSEC_SUCCESS;
  if (!GoodSad(sad)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&sad->table_lock);
  bool owned = Owned(sad, entry);
  os_spinlock_release(&sad->table_lock);
  if (!owned) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&sad->state_lock);
  entry->first_use_event_sent = 0;
  os_spinlock_release(&sad->state_lock);
  return IPSEC_SUCCESS;
}

std::uint32_t SAD_entry_by_handle(SADEntry** entry, SAD* sad, std::uint32_t handle) {
  if (entry == nullptr) return IPSEC_BAD_ARGUMENT;
  *entry = nullptr;
  if (!GoodSad(sad)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&sad->table_lock);
  auto* found = static_cast<SADEntry*>(handle_resolve(&sad->handles, handle));
  if (found != nullptr) {
    AddReference(sad, found);
    *entry = found;
  }
  os_spinlock_release(&sad->table_lock);
  return found != nullptr ? IPSEC_SUCCESS : IPSEC_BAD_ARGUMENT;
}

std::uint32_t SAD_tick(SAD* sad, std::uint64_t now) {
  if (!GoodSad(sad)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&sad->state_lock);
  os_spinlock_acquire(&sad->table_lock);
  HashItem* item = hash_next(&sad->table, nullptr);
  while (item != nullptr) {
    // A removal unlinks only its own item, so the next one is taken first.
    HashItem* next = hash_next(&sad->table, item);
    SADEntry* entry = FromLink(item);
    SADescription& d = entry->description;
    if (entry->deleted == 0) {
      if ((d.hard_flags & SA_LIMIT_TIME) != 0 && now > entry->creation_time + d.hard_time) {
        AddEvent(sad, ENGINE_EVENT_SA_HARD_LIMIT, entry);
        DeleteLocked(sad, entry);
      } else {
        if ((d.soft_flags & SA_LIMIT_TIME) != 0 && now > entry->creation_time + d.soft_time) {
          AddEvent(sad, ENGINE_EVENT_SA_SOFT_LIMIT, entry);
          d.soft_flags &= ~SA_LIMIT_TIME;
        }
        if (d.idle_time != 0 && entry->idle_event_sent != 1 && now > entry->last_use &&
            now - entry->last_use > static_cast<std::uint64_t>(d.idle_time) * 1000) {
          AddEvent(sad, ENGINE_EVENT_SA_IDLE, entry);
          entry->idle_event_sent = 1;
        }
      }
    }
    item = next;
  }
  os_spinlock_release(&sad->table_lock);
  os_spinlock_release(&sad->state_lock);
  return IPSEC_SUCCESS;
}

void SAD_get_statistics(SAD* sad, SADStatistics* statistics) {
  if (statistics == nullptr) return;
  if (!GoodSad(sad)) {
    os_memzero(statistics, sizeof *statistics);
    return;
  }
  os_spinlock_acquire(&sad->table_lock);
  const SADStatistics& kept = sad->statistics;
  os_memzero(statistics, sizeof *statistics);
  statistics->present = kept.present;
  statistics->inserted = kept.inserted;
  statistics->deleted = kept.deleted;
  statistics->lookups = Sum(sad, &SAD::SpreadCounts::lookups);
  statistics->lookups_failed = Sum(sad, &SAD::SpreadCounts::lookups_failed);
  statistics->references = Sum(sad, &SAD::SpreadCounts::references);
  os_spinlock_release(&sad->table_lock);
}
