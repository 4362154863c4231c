// Secrets are wiped when their buffers are given up. This program replaces the array allocation
// functions to look at each buffer at the moment it is freed.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/bytearray.h"
#include "mlib/bytearraystream.h"
#include "mlib/mstring.h"
#include "support/freed_blocks.h"

namespace {

using Freed = kvtest::FreedBlock;

// An empty block gives false, so a free that captured no bytes cannot pass as a wiped one.
bool AllZero(const Freed& freed) {
  for (unsigned char byte : freed)
    if (byte != 0) return false;
  return !freed.empty();
}

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::WatchFrees(&freed_);
  }
  void TearDown() override { kvtest::WatchFrees(nullptr); }
  std::vector<Freed> freed_;
};

TEST_F(WipeTest, WipingArrayZeroesEveryBufferItGivesUp) {
  {
    DynamicByteArray secret(true);
    // Byte 257 no longer fits the first buffer, so that one is freed during growth and the larger
    // one when the scope ends.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(secret.AppendByte(0x5A), MSUCCESS);  // 256 -> 512
  }
  // Watching stops after the array is destroyed and before the checks, so array frees made by the
  // checks themselves do not join the list.
  kvtest::WatchFrees(nullptr);
  ASSERT_EQ(freed_.size(), 2u);
  EXPECT_EQ(freed_[0].size(), 256u);
  EXPECT_EQ(freed_[1].size(), 512u);
  for (const Freed& f : freed_) EXPECT_TRUE(AllZero(f));
}

TEST_F(WipeTest, PlainArrayLeavesItsBytes) {
  // The control: without the flag the freed bytes are still there.
  {
    DynamicByteArray plain(false);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(plain.AppendByte(0x5A), MSUCCESS);
  }
  kvtest::WatchFrees(nullptr);
  // Ten bytes fit the first buffer, so the single free is the one at destruction.
  ASSERT_EQ(freed_.size(), 1u);
  EXPECT_EQ(freed_[0][0], 0x5A);
}

TEST_F(WipeTest, ZeroizingStringWipesOnGrowthAndRelease) {
  {
    TZeroizingString password;
    ASSERT_EQ(password.Append("correct horse battery", 21), MSUCCESS);
    // 21 + 29 = 50 characters outgrow the first buffer, which gives one free on growth and one on
    // release.
    ASSERT_EQ(password.Append(" staple and more text to grow", 29), MSUCCESS);
  }
  kvtest::WatchFrees(nullptr);
  ASSERT_EQ(freed_.size(), 2u);
  for (const Freed& f : freed_) EXPECT_TRUE(AllZero(f));
}

TEST_F(WipeTest, WipingExpandingStreamWipesItsArray) {
  {
    ExpandingByteArrayOutputStream stream(true);
    ASSERT_EQ(stream.WriteU32BE(0xDEADBEEF), MSUCCESS);
  }
  kvtest::WatchFrees(nullptr);
  ASSERT_EQ(freed_.size(), 1u);
  EXPECT_TRUE(AllZero(freed_[0]));
}

}  // namespace

// Replaces array allocation for the whole program. Every delete[] form below goes to FreeWatched,
// because blocks from AllocateWatched must be released by its counterpart. This form has to throw
// on failure, while the nothrow form returns null.
void* operator new[](std::size_t size) {
  void* block = kvtest::AllocateWatched(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return kvtest::AllocateWatched(size); }
void operator delete[](void* pointer) noexcept { kvtest::FreeWatched(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { kvtest::FreeWatched(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { kvtest::FreeWatched(pointer); }
