// Handles of the database records: index plus generation, never 0, stale once freed.
#include "kvtp/db/handle_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine_fixture.h"

namespace {

// The table is set up after the base fixture and freed before it, so its chunks live only inside
// the base fixture's span. It starts with no chunk at all.
class HandleTableTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    handle_table_init(&table_);
  }
  void TearDown() override {
    handle_table_free(&table_);
    EngineTest::TearDown();
  }
  // Adds a chunk only when no slot is free: the first call on an empty table makes one, and the
  // following kHandleChunkSlots - 1 calls fill it.
  std::uint32_t Assign(void* object) {
    if (!handle_table_has_room(&table_)) handle_table_add_chunk(&table_, handle_chunk_make());
    return handle_assign(&table_, object);
  }

  HandleTable table_{};
  int objects_[4] = {};
};

TEST_F(HandleTableTest, HandlesResolveUntilReleasedAndNeverAfter) {
  EXPECT_FALSE(handle_table_has_room(&table_));
  EXPECT_EQ(handle_assign(&table_, &objects_[0]), 0u);  // no slot yet
  std::uint32_t a = Assign(&objects_[0]);
  std::uint32_t b = Assign(&objects_[1]);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(handle_resolve(&table_, a), &objects_[0]);
  EXPECT_EQ(handle_resolve(&table_, b), &objects_[1]);
  handle_release(&table_, a);
  EXPECT_EQ(handle_resolve(&table_, a), nullptr);
  handle_release(&table_, a);  // twice: nothing happens
  EXPECT_EQ(table_.in_use, 1u);
  // In order: 0, the live index with generation 0, generation 1 with an index past the single
  // chunk, and all bits set.
  for (std::uint32_t bogus : {0u, a & ((1u << kHandleIndexBits) - 1), (1u << kHandleIndexBits) | 5000u, ~0u})
    EXPECT_EQ(handle_resolve(&table_, bogus), nullptr) << std::hex << bogus;
}

TEST_F(HandleTableTest, FreedSlotWaitsBehindTheOtherFreeSlots) {
  std::uint32_t first = Assign(&objects_[0]);
  handle_release(&table_, first);
  // The next 1023 records take the chunk's other slots; the freed one comes last.
  std::uint32_t index_mask = (1u << kHandleIndexBits) - 1;
  for (std::uint32_t i = 1; i < kHandleChunkSlots; ++i)
    EXPECT_NE(Assign(&objects_[1]) & index_mask, first & index_mask);
  std::uint32_t reused = Assign(&objects_[2]);
  EXPECT_EQ(reused & index_mask, first & index_mask);
  EXPECT_NE(reused, first);
  EXPECT_EQ(handle_resolve(&table_, first), nullptr);
  EXPECT_EQ(handle_resolve(&table_, reused), &objects_[2]);
}

TEST_F(HandleTableTest, GenerationWrapsPastZero) {
  // Leaves exactly one free slot, so each release below puts back the only slot that the next
  // Assign can take.
  for (std::uint32_t i = 1; i < kHandleChunkSlots; ++i) Assign(&objects_[0]);
  std::uint32_t handle = Assign(&objects_[1]);  // the chunk's last free slot, cycled alone
  std::uint32_t first = handle;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    handle_release(&table_, handle);
    handle = Assign(&objects_[1]);
    ASSERT_NE(handle >> kHandleIndexBits, 0u);
    ASSERT_EQ(handle_resolve(&table_, handle), &objects_[1]);
  }
  // Generation 0 is skipped, so 4095 steps lead back to the start and the 4096th lands one above
  // it.
  EXPECT_EQ(handle >> kHandleIndexBits, (first >> kHandleIndexBits) + 1);  // 4095 generations, then round
  // Assign found room each time, so no second chunk hid the reuse.
  EXPECT_EQ(table_.chunk_count, 1u);
}

}  // namespace
