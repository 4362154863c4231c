// The linear-hashing table: growth points, lookups, removal and the walk.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kvtp/db/hash_table.h"
#include "kvtp/os/os_layer.h"

namespace {

struct Item {
  HashItem link;
  std::uint32_t value;
};

std::uint32_t KeyOf(const void* probe) { return *static_cast<const std::uint32_t*>(probe) * 2654435761u; }
bool Matches(const HashItem* item, const void* probe) {
  return reinterpret_cast<const Item*>(item)->value == *static_cast<const std::uint32_t*>(probe);
}

TEST(HashTable, GrowsOneBucketAtATimeAndDoublesAtItsGrowthPoints) {
  HashTable table;
  ASSERT_TRUE(hash_create(&table, 3, 17, KeyOf, Matches));
  std::vector<Item> items(200);
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    items[i].value = i;
    std::uint32_t inserted = i + 1;
    ASSERT_TRUE(hash_insert(&table, &items[i].link, &items[i].value));
    if (inserted == 51) {
      EXPECT_EQ(table.size, 17u);
      EXPECT_EQ(table.used, 17u);
    }
    if (inserted == 52) {  // 17 x 3 items were there: the array doubles first
      EXPECT_EQ(table.size, 34u);
      EXPECT_EQ(table.used, 18u);
    }
    if (inserted == 102) {
      EXPECT_EQ(table.size, 34u);
    }
    if (inserted == 103) {
      EXPECT_EQ(table.size, 68u);
      EXPECT_EQ(table.used, 35u);
    }
    EXPECT_GT(table.used, table.size / 2);
    EXPECT_LE(table.used, table.size);
  }
  for (std::uint32_t i = 0; i < items.size(); ++i) EXPECT_EQ(hash_find(&table, &i), &items[i].link) << i;
  std::uint32_t missing = 1000;
  EXPECT_EQ(hash_find(&table, &missing), nullptr);

  std::set<std::uint32_t> seen;
  for (HashItem* item = hash_next(&table, nullptr); item != nullptr; item = hash_next(&table, item))
    seen.insert(reinterpret_cast<Item*>(item)->value);
  EXPECT_EQ(seen.size(), items.size());

  EXPECT_TRUE(hash_remove(&table, &items[42].link));
  EXPECT_FALSE(hash_remove(&table, &items[42].link));
  std::uint32_t gone = 42;
  EXPECT_EQ(hash_find(&table, &gone), nullptr);
  EXPECT_EQ(table.items, 199u);
  hash_destroy(&table);
  EXPECT_EQ(os_allocation_total(), 0u);
}

TEST(HashTable, SplitWithoutMemoryRefusesTheInsert) {
  HashTable table;
  ASSERT_TRUE(hash_create(&table, 1, 200, KeyOf, Matches));  // 1600 bytes of bucket heads
  std::vector<Item> items(201);
  for (std::uint32_t i = 0; i < 200; ++i) {
    items[i].value = i;
    ASSERT_TRUE(hash_insert(&table, &items[i].link, &items[i].value));
  }
  os_set_allocation_cap(2);  // the doubled array does not fit beside the old one
  items[200].value = 200;
  EXPECT_FALSE(hash_insert(&table, &items[200].link, &items[200].value));
  os_set_allocation_cap(0);
  EXPECT_EQ(table.items, 200u);
  EXPECT_EQ(hash_find(&table, &items[200].value), nullptr);
  EXPECT_TRUE(hash_insert(&table, &items[200].link, &items[200].value));
  EXPECT_EQ(hash_find(&table, &items[200].value), &items[200].link);
  hash_destroy(&table);
}

// A table shared with lock-free readers grows and walks in the same order as one that is not; the
// shared look-up finds every item through the growth, and a removed item keeps its link there (a
// reader standing on it walks on) while an unshared table clears it.
TEST(HashTable, SharedTableKeepsOrderAndTheLinkOfARemovedItem) {
  os_read_domain readers{};
  os_read_domain_init(&readers);
  HashTable plain;
  HashTable shared;
  ASSERT_TRUE(hash_create(&plain, 3, 17, KeyOf, Matches));
  ASSERT_TRUE(hash_create(&shared, 3, 17, KeyOf, Matches));
  hash_share(&shared, &readers);
  std::vector<Item> a(300);
  std::vector<Item> b(300);
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    a[i].value = b[i].value = i;
    ASSERT_TRUE(hash_insert(&plain, &a[i].link, &a[i].value));
    ASSERT_TRUE(hash_insert(&shared, &b[i].link, &b[i].value));
    std::uint32_t token = os_read_enter(&readers);
    for (std::uint32_t j = 0; j <= i; ++j) ASSERT_EQ(hash_find_shared(&shared, &j), &b[j].link) << i << " " << j;
    std::uint32_t missing = 1000;
    EXPECT_EQ(hash_find_shared(&shared, &missing), nullptr);
    os_read_leave(&readers, token);
  }
  EXPECT_EQ(shared.size, plain.size);
  EXPECT_EQ(shared.used, plain.used);
  HashItem* p = hash_next(&plain, nullptr);
  HashItem* q = hash_next(&shared, nullptr);
  for (; p != nullptr && q != nullptr; p = hash_next(&plain, p), q = hash_next(&shared, q))
    EXPECT_EQ(reinterpret_cast<Item*>(p)->value, reinterpret_cast<Item*>(q)->value);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(q, nullptr);

  // An item in the middle of its chain: the one its chain's head links to.
  HashItem* head = nullptr;
  for (std::uint32_t i = 0; i < shared.used && head == nullptr; ++i)
    if (shared.buckets[i] != nullptr && shared.buckets[i]->next != nullptr) head = shared.buckets[i];
  ASSERT_NE(head, nullptr);
  HashItem* middle = head->next;
  HashItem* after = middle->next;
  std::uint32_t value = reinterpret_cast<Item*>(middle)->value;
  ASSERT_TRUE(hash_remove(&shared, middle));
  EXPECT_EQ(head->next, after);
  EXPECT_EQ(middle->next, after);
  EXPECT_EQ(hash_find_shared(&shared, &value), nullptr);
  ASSERT_TRUE(hash_remove(&plain, &a[value].link));
  EXPECT_EQ(a[value].link.next, nullptr);
  hash_destroy(&plain);
  hash_destroy(&shared);
  EXPECT_EQ(os_allocation_total(), 0u);
}

}  // namespace
