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

namespace {

struct Freed {
  std::vector<unsigned char> bytes;  // what the buffer held when it was freed
};
bool g_watching = false;
std::vector<Freed>* g_freed = nullptr;

void Record(void* block, std::size_t size) {
  if (!g_watching || block == nullptr) return;
  g_watching = false;  // the vector's own allocations are not watched
  const auto* bytes = static_cast<const unsigned char*>(block);
  g_freed->push_back(Freed{std::vector<unsigned char>(bytes, bytes + size)});
  g_watching = true;
}

// The block size is kept in front of each block so the check knows how much to look at.
void* Allocate(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void Free(void* pointer) {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
  Record(pointer, *reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

bool AllZero(const Freed& freed) {
  for (unsigned char byte : freed.bytes)
    if (byte != 0) return false;
  return !freed.bytes.empty();
}

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed = &freed_;
    g_watching = true;
  }
  void TearDown() override { g_watching = false; }
  std::vector<Freed> freed_;
};

TEST_F(WipeTest, WipingArrayZeroesEveryBufferItGivesUp) {
  {
    DynamicByteArray secret(true);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(secret.AppendByte(0x5A), MSUCCESS);  // 256 -> 512
  }
  g_watching = false;
  ASSERT_EQ(freed_.size(), 2u);
  EXPECT_EQ(freed_[0].bytes.size(), 256u);
  EXPECT_EQ(freed_[1].bytes.size(), 512u);
  for (const Freed& f : freed_) EXPECT_TRUE(AllZero(f));
}

TEST_F(WipeTest, PlainArrayLeavesItsBytes) {
  // The control: without the flag the freed bytes are still there.
  {
    DynamicByteArray plain(false);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(plain.AppendByte(0x5A), MSUCCESS);
  }
  g_watching = false;
  ASSERT_EQ(freed_.size(), 1u);
  EXPECT_EQ(freed_[0].bytes[0], 0x5A);
}

TEST_F(WipeTest, ZeroizingStringWipesOnGrowthAndRelease) {
  {
    TZeroizingString password;
    ASSERT_EQ(password.Append("correct horse battery", 21), MSUCCESS);
    ASSERT_EQ(password.Append(" staple and more text to grow", 29), MSUCCESS);
  }
  g_watching = false;
  ASSERT_EQ(freed_.size(), 2u);
  for (const Freed& f : freed_) EXPECT_TRUE(AllZero(f));
}

TEST_F(WipeTest, WipingExpandingStreamWipesItsArray) {
  {
    ExpandingByteArrayOutputStream stream(true);
    ASSERT_EQ(stream.WriteU32BE(0xDEADBEEF), MSUCCESS);
  }
  g_watching = false;
  ASSERT_EQ(freed_.size(), 1u);
  EXPECT_TRUE(AllZero(freed_[0]));
}

}  // namespace

void* operator new[](std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Free(pointer); }
