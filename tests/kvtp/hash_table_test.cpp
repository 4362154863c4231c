// The linear-hashing table: growth points, lookups, removal and the walk.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kvtp/hash_table.h"
#include "kvtp/os_layer.h"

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

}  // namespace
