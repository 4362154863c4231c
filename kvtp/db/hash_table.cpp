#include "kvtp/db/hash_table.h"

#include <atomic>

#include "kvtp/os/os_layer.h"

namespace {

// Every word a lock-free reader may load is written through these, also under the owner's lock.
std::atomic_ref<HashItem*> Link(HashItem*& link) { return std::atomic_ref<HashItem*>(link); }
template <typename T>
std::atomic_ref<T> Shared(T& word) {
  return std::atomic_ref<T>(word);
}

std::uint32_t BucketOf(std::uint32_t key, std::uint32_t size, std::uint32_t used) {
  std::uint32_t i = key % size;
  return i >= used ? i - size / 2 : i;
}

}  // namespace

std::uint32_t hash_bucket(const HashTable* table, std::uint32_t key) {
  return BucketOf(key, table->size, table->used);
}

bool hash_create(HashTable* table, std::uint32_t load, std::uint32_t buckets, HashKeyFn key, HashMatchFn match) {
  os_memzero(table, sizeof *table);
  if (buckets == 0 || load == 0) return false;
  auto bytes = static_cast<std::uint32_t>(buckets * sizeof(HashItem*));
  table->buckets = static_cast<HashItem**>(os_malloc(bytes));
  if (table->buckets == nullptr) return false;
  os_memzero(table->buckets, bytes);
  table->size = buckets;
  table->used = buckets;
  table->load = load;
  table->key = key;
  table->match = match;
  return true;
}

void hash_destroy(HashTable* table) {
  os_free(table->buckets);
  table->buckets = nullptr;
}

void hash_share(HashTable* table, os_read_domain* readers) { table->readers = readers; }

namespace {

bool Split(HashTable* table) {
  HashItem** grown = nullptr;
  if (table->used == table->size) {
    auto bytes = static_cast<std::uint32_t>(2 * table->size * sizeof(HashItem*));
    grown = static_cast<HashItem**>(os_malloc(bytes));
    if (grown == nullptr) return false;
    os_memzero(grown, bytes);
    os_memcpy(grown, table->buckets, static_cast<std::uint32_t>(table->size * sizeof(HashItem*)));
  }
  // The count turns odd before anything moves, and every store after it is a release: a reader
  // that sees any of them sees the odd count (or a later one) when it reads the count again.
  std::uint32_t resizes = table->resizes;
  Shared(table->resizes).store(resizes + 1, std::memory_order_relaxed);
  HashItem** retired = nullptr;
  if (grown != nullptr) {
    retired = table->buckets;
    Shared(table->buckets).store(grown, std::memory_order_release);
    Shared(table->size).store(table->size * 2, std::memory_order_release);
  }
  Shared(table->used).store(table->used + 1, std::memory_order_release);
  // The new bucket splits from its partner half the array below it.
  std::uint32_t from = (table->used - 1) - table->size / 2;
  HashItem* item = table->buckets[from];
  Link(table->buckets[from]).store(nullptr, std::memory_order_release);
  while (item != nullptr) {
    HashItem* next = item->next;
    std::uint32_t to = hash_bucket(table, item->key);
    Link(item->next).store(table->buckets[to], std::memory_order_release);
    Link(table->buckets[to]).store(item, std::memory_order_release);
    item = next;
  }
  Shared(table->resizes).store(resizes + 2, std::memory_order_release);
  if (retired != nullptr) {
    if (table->readers != nullptr) os_read_synchronize(table->readers);
    os_free(retired);
  }
  return true;
}

}  // namespace

bool hash_insert(HashTable* table, HashItem* item, const void* probe) {
  if (table->items == table->used * table->load && !Split(table)) return false;
  item->key = table->key(probe);
  std::uint32_t bucket = hash_bucket(table, item->key);
  item->next = table->buckets[bucket];
  Link(table->buckets[bucket]).store(item, std::memory_order_release);
  ++table->items;
  return true;
}

HashItem* hash_find(HashTable* table, const void* probe) {
  std::uint32_t key = table->key(probe);
  for (HashItem* item = table->buckets[hash_bucket(table, key)]; item != nullptr; item = item->next)
    if (item->key == key && table->match(item, probe)) return item;
  return nullptr;
}

HashItem* hash_find_shared(const HashTable* table, const void* probe) {
  auto* shared = const_cast<HashTable*>(table);
  std::uint32_t key = table->key(probe);
  for (;;) {
    std::uint32_t resizes = Shared(shared->resizes).load(std::memory_order_acquire);
    if ((resizes & 1u) != 0) continue;
    // Acquire loads: what a split stored makes the count read after them show that it moved.
    HashItem** buckets = Shared(shared->buckets).load(std::memory_order_acquire);
    std::uint32_t size = Shared(shared->size).load(std::memory_order_acquire);
    std::uint32_t used = Shared(shared->used).load(std::memory_order_acquire);
    // The array, its size and the buckets in use of one moment.
    if (Shared(shared->resizes).load(std::memory_order_relaxed) != resizes) continue;
    HashItem* item = Link(buckets[BucketOf(key, size, used)]).load(std::memory_order_acquire);
    for (; item != nullptr; item = Link(item->next).load(std::memory_order_acquire))
      if (item->key == key && table->match(item, probe)) return item;
    if (Shared(shared->resizes).load(std::memory_order_relaxed) == resizes) return nullptr;
  }
}

bool hash_remove(HashTable* table, HashItem* item) {
  for (HashItem** link = &table->buckets[hash_bucket(table, item->key)]; *link != nullptr; link = &(*link)->next) {
    if (*link == item) {
      Link(*link).store(item->next, std::memory_order_release);
      // A reader of a shared table may stand on the item: it keeps its way on.
      if (table->readers == nullptr) item->next = nullptr;
      --table->items;
      return true;
    }
  }
  return false;
}

HashItem* hash_next(HashTable* table, HashItem* item) {
  std::uint32_t bucket = 0;
  if (item != nullptr) {
    if (item->next != nullptr) return item->next;
    bucket = hash_bucket(table, item->key) + 1;
  }
  for (; bucket < table->used; ++bucket)
    if (table->buckets[bucket] != nullptr) return table->buckets[bucket];
  return nullptr;
}
