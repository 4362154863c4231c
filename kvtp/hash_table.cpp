#include "kvtp/hash_table.h"

#include "kvtp/os_layer.h"

std::uint32_t hash_bucket(const HashTable* table, std::uint32_t key) {
  std::uint32_t i = key % table->size;
  return i >= table->used ? i - table->size / 2 : i;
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

namespace {

bool Split(HashTable* table) {
  if (table->used == table->size) {
    auto bytes = static_cast<std::uint32_t>(2 * table->size * sizeof(HashItem*));
    auto* grown = static_cast<HashItem**>(os_malloc(bytes));
    if (grown == nullptr) return false;
    os_memzero(grown, bytes);
    os_memcpy(grown, table->buckets, static_cast<std::uint32_t>(table->size * sizeof(HashItem*)));
    os_free(table->buckets);
    table->buckets = grown;
    table->size *= 2;
  }
  ++table->used;
  // The new bucket splits from its partner half the array below it.
  std::uint32_t from = (table->used - 1) - table->size / 2;
  HashItem* item = table->buckets[from];
  table->buckets[from] = nullptr;
  while (item != nullptr) {
    HashItem* next = item->next;
    std::uint32_t to = hash_bucket(table, item->key);
    item->next = table->buckets[to];
    table->buckets[to] = item;
    item = next;
  }
  return true;
}

}  // namespace

bool hash_insert(HashTable* table, HashItem* item, const void* probe) {
  if (table->items == table->used * table->load && !Split(table)) return false;
  item->key = table->key(probe);
  std::uint32_t bucket = hash_bucket(table, item->key);
  item->next = table->buckets[bucket];
  table->buckets[bucket] = item;
  ++table->items;
  return true;
}

HashItem* hash_find(HashTable* table, const void* probe) {
  std::uint32_t key = table->key(probe);
  for (HashItem* item = table->buckets[hash_bucket(table, key)]; item != nullptr; item = item->next)
    if (item->key == key && table->match(item, probe)) return item;
  return nullptr;
}

bool hash_remove(HashTable* table, HashItem* item) {
  for (HashItem** link = &table->buckets[hash_bucket(table, item->key)]; *link != nullptr; link = &(*link)->next) {
    if (*link == item) {
      *link = item->next;
      item->next = nullptr;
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
