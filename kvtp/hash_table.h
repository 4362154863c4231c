// A linear-hashing table: it grows one bucket at a time, so no insert ever rehashes the whole
// table. Items are the caller's records whose first two words are the key and the next link.
#pragma once

#include <cstdint>

struct HashItem {
  std::uint32_t key;
  HashItem* next;
};

// The key of a probe (an item is its own probe).
using HashKeyFn = std::uint32_t (*)(const void* probe);
// Whether an item with the probe's key is the one the probe asks for.
using HashMatchFn = bool (*)(const HashItem* item, const void* probe);

struct HashTable {
  HashItem** buckets;   // size heads
  std::uint32_t size;   // S, doubled when needed
  std::uint32_t used;   // U: S/2 < U <= S
  std::uint32_t items;
  std::uint32_t load;   // L: a split comes before the insert that finds U x L items
  HashKeyFn key;
  HashMatchFn match;
};

// False when the bucket array cannot be allocated.
bool hash_create(HashTable* table, std::uint32_t load, std::uint32_t buckets, HashKeyFn key, HashMatchFn match);
// Frees the bucket array only.
void hash_destroy(HashTable* table);
// False when a needed split fails for lack of memory; the item is then not inserted.
bool hash_insert(HashTable* table, HashItem* item, const void* probe);
HashItem* hash_find(HashTable* table, const void* probe);
// True when the item was in the table.
bool hash_remove(HashTable* table, HashItem* item);
// The item after `item` (the first with null), bucket by bucket; null at the end.
HashItem* hash_next(HashTable* table, HashItem* item);
// The bucket of a key.
std::uint32_t hash_bucket(const HashTable* table, std::uint32_t key);
