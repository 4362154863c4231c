// A linear-hashing table: it grows one bucket at a time, so no insert ever rehashes the whole
// table. Items are the caller's records whose first two words are the key and the next link.
//
// A shared table (hash_share) is also read without its owner's lock: hash_find_shared runs in a
// read section of the table's domain while the owner's writers insert, remove and split under
// their lock. Inserts publish an item only once it is whole; a removed item keeps its link, so a
// reader standing on it walks on; a split moves items between chains while a resize count is
// odd, and a reader that found nothing while the count moved looks again; the bucket array a
// split replaces is freed only after the domain's readers have left it.
#pragma once

#include <cstdint>

struct os_read_domain;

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
  os_read_domain* readers;  // of a shared table, else null
  std::uint32_t resizes;    // odd while a split moves items
};

// False when the bucket array cannot be allocated.
bool hash_create(HashTable* table, std::uint32_t load, std::uint32_t buckets, HashKeyFn key, HashMatchFn match);
// Frees the bucket array only.
void hash_destroy(HashTable* table);
// Makes the table shared with lock-free readers of the domain (before any item goes in).
void hash_share(HashTable* table, os_read_domain* readers);
// False when a needed split fails for lack of memory; the item is then not inserted.
bool hash_insert(HashTable* table, HashItem* item, const void* probe);
HashItem* hash_find(HashTable* table, const void* probe);
// hash_find of a shared table without its owner's lock, inside a read section of its domain. The
// match function may then see an item that is being removed.
HashItem* hash_find_shared(const HashTable* table, const void* probe);
// True when the item was in the table.
bool hash_remove(HashTable* table, HashItem* item);
// The item after `item` (the first with null), bucket by bucket; null at the end.
HashItem* hash_next(HashTable* table, HashItem* item);
// The bucket of a key.
std::uint32_t hash_bucket(const HashTable* table, std::uint32_t key);
