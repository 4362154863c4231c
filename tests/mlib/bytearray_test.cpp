// Byte views, fixed arrays, IP addresses and the growable DynamicByteArray.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib_test_support.h"

namespace {

TEST(ByteArrayTest, CompareOrdersByLengthThenBytes) {
  const uint8_t a[] = {1, 2, 3, 4};
  const uint8_t b[] = {1, 2, 4, 0};
  const uint8_t big[] = {0xFF, 0xFF, 0xFF};
  struct Case {
    ByteArray left, right;
    int sign;
  };
  const Case cases[] = {
      {ByteArray(big, 3), ByteArray(a, 4), -1},  // shorter first, whatever the bytes
      {ByteArray(a, 4), ByteArray(big, 3), 1},
      {ByteArray(a, 4), ByteArray(b, 4), -1},
      {ByteArray(b, 4), ByteArray(a, 4), 1},
      {ByteArray(a, 4), ByteArray(a, 4), 0},
      {ByteArray(), ByteArray(nullptr, 0), 0},
  };
  for (const Case& c : cases) {
    int result = c.left.Compare(c.right);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << "sizes " << c.left.Size() << " and " << c.right.Size();
  }
}

TEST(ByteArrayTest, ReadsStayInsideTheView) {
  // A heap block of exactly two bytes: any read past it is caught by the address sanitizer.
  std::unique_ptr<uint8_t[]> two(new uint8_t[2]{7, 8});
  ByteArray view(two.get(), 2);
  uint8_t value = 0;
  EXPECT_EQ(view.ByteAt(1, value), MSUCCESS);
  EXPECT_EQ(value, 8);
  EXPECT_EQ(view.ByteAt(2, value), MERR_MALFORMED);
  EXPECT_EQ(view.ByteAt(2), nullptr);
  EXPECT_EQ(*view.ByteAt(0), 7);

  uint8_t four[4] = {};
  EXPECT_EQ(MutableByteArray(four, 4).CopyFrom(view), MERR_MALFORMED);
  EXPECT_EQ(four[0], 0);
  EXPECT_EQ(MutableByteArray(four, 2).CopyFrom(view), MSUCCESS);
  EXPECT_EQ(four[1], 8);

  FixedByteArray fixed(view);  // only the two bytes there are copied
  EXPECT_EQ(fixed.Size(), 4u);
  EXPECT_EQ(std::memcmp(fixed.Data(), "\x07\x08\x00\x00", 4), 0);
  StatusCode status = MSUCCESS;
  FixedByteArray checked(status, view);
  EXPECT_EQ(status, MERR_MALFORMED);
}

TEST(ByteArrayTest, SliceAndTailAreCutToTheView) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ByteArray view(bytes, 5);
  EXPECT_EQ(ByteArraySlice(view, 1, 3).Compare(ByteArray(bytes + 1, 3)), 0);
  EXPECT_EQ(ByteArraySlice(view, 3, 9).Size(), 2u);
  EXPECT_EQ(ByteArraySlice(view, 7, 1).Size(), 0u);
  EXPECT_EQ(ByteArrayTail(view, 2).Compare(ByteArray(bytes + 2, 3)), 0);
  EXPECT_EQ(ByteArrayTail(view, 6).Size(), 0u);
  EXPECT_EQ(ConstByteArray(view, 2).Size(), 2u);
  EXPECT_EQ(ConstByteArray(view, 9).Size(), 5u);
}

TEST(ByteArrayTest, BigEndianStores) {
  uint8_t bytes[6] = {};
  StoreU16BE(0x0102, bytes);
  StoreU32BE(0x03040506, bytes + 2);
  const uint8_t expected[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(bytes, expected, 6), 0);
}

TEST(ByteArrayTest, ZeroizingViewWipesOnRelease) {
  uint8_t key[16];
  std::memset(key, 0xA5, sizeof key);
  { ZeroizingByteArray secret(key, sizeof key); }
  for (uint8_t byte : key) EXPECT_EQ(byte, 0);
}

TEST(ByteArrayTest, FixedArrayAssignmentCopiesBytesNotThePointer) {
  uint8_t source[4] = {9, 8, 7, 6};
  TFixedByteArray<4> fixed;
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(*fixed.ByteAt(i), 0);
  fixed = ByteArray(source, 4);
  source[0] = 0;
  EXPECT_NE(fixed.Data(), source);
  EXPECT_EQ(*fixed.ByteAt(0), 9);
  TFixedByteArray<128> record(20);
  EXPECT_EQ(record.Size(), 20u);
  TFixedByteArray<128> capped(500);
  EXPECT_EQ(capped.Size(), 128u);
}

TEST(IPAddressTest, ConstructionForms) {
  IPAddress none;
  EXPECT_EQ(std::memcmp(none.Data(), "\0\0\0\0", 4), 0);  // 0.0.0.0 means no address
  IPAddress loopback(127, 0, 0, 1);
  EXPECT_EQ(std::memcmp(loopback.Data(), "\x7F\x00\x00\x01", 4), 0);
  const uint8_t raw[] = {10, 1, 2, 3, 99};
  IPAddress fromRaw(raw);
  IPAddress fromView(ByteArray(raw, 5));
  EXPECT_EQ(fromRaw.Compare(fromView), 0);
  IPAddress copy(fromView);
  EXPECT_EQ(copy.Compare(fromRaw), 0);
  EXPECT_NE(copy.Data(), fromView.Data());
  EXPECT_EQ(copy.ByteAt(4), nullptr);

  StatusCode status = MSUCCESS;
  IPAddress shortView(status, ByteArray(raw, 3));
  EXPECT_EQ(status, MERR_MALFORMED);
  EXPECT_EQ(std::memcmp(shortView.Data(), "\x0A\x01\x02\x00", 4), 0);

  IPAddress assigned;
  assigned = ByteArray(raw, 5);
  EXPECT_EQ(assigned.Compare(fromRaw), 0);
  assigned = loopback;
  EXPECT_EQ(assigned.Compare(loopback), 0);
}

TEST(IPAddressTest, CompareIsNumericOrder) {
  EXPECT_LT(IPAddress(10, 0, 0, 1).Compare(IPAddress(10, 0, 0, 2)), 0);
  EXPECT_LT(IPAddress(9, 255, 255, 255).Compare(IPAddress(10, 0, 0, 0)), 0);
  EXPECT_GT(IPAddress(192, 168, 0, 1).Compare(IPAddress(10, 0, 0, 1)), 0);
  EXPECT_TRUE(IPAddress(1, 2, 3, 4) == IPAddress(1, 2, 3, 4));
}

TEST(DynamicByteArrayTest, GrowsToAtLeast256ThenDoubles) {
  DynamicByteArray array;
  EXPECT_EQ(array.Capacity(), 0u);
  EXPECT_EQ(array.Data(), nullptr);
  ASSERT_EQ(array.AppendByte(0), MSUCCESS);
  EXPECT_EQ(array.Size(), 1u);
  EXPECT_EQ(array.Capacity(), 256u);
  for (int i = 1; i < 257; ++i) ASSERT_EQ(array.AppendByte(static_cast<uint8_t>(i)), MSUCCESS);
  EXPECT_EQ(array.Size(), 257u);
  EXPECT_EQ(array.Capacity(), 512u);
  for (uint32_t i = 0; i < 257; ++i) ASSERT_EQ(array.Data()[i], static_cast<uint8_t>(i)) << i;

  StatusCode status = MSUCCESS;
  DynamicByteArray sized(status, 300);
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(sized.Capacity(), 300u);
  ASSERT_EQ(sized.SetSize(301, true), MSUCCESS);
  EXPECT_EQ(sized.Capacity(), 600u);
  ASSERT_EQ(sized.SetSize(1000, true), MSUCCESS);
  EXPECT_EQ(sized.Capacity(), 1200u);
}

TEST(DynamicByteArrayTest, ExactSizingKeepsOnlyTheFirstBytes) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  StatusCode status = MSUCCESS;
  DynamicByteArray array(status, ByteArray(bytes, 6));
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_EQ(array.SetSizeExact(3, true), MSUCCESS);
  EXPECT_EQ(array.Size(), 3u);
  EXPECT_EQ(array.Capacity(), 3u);
  EXPECT_EQ(array.Compare(ByteArray(bytes, 3)), 0);
  ASSERT_EQ(array.SetSizeExact(0, true), MSUCCESS);
  EXPECT_EQ(array.Data(), nullptr);
  EXPECT_EQ(array.Capacity(), 0u);
}

TEST(DynamicByteArrayTest, AssignAndAppendFromItself) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  StatusCode status = MSUCCESS;
  DynamicByteArray array(status, ByteArray(bytes, 6));
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_EQ(array.Assign(ByteArraySlice(array, 2, 3), true), MSUCCESS);
  const uint8_t middle[] = {3, 4, 5};
  EXPECT_EQ(array.Compare(ByteArray(middle, 3)), 0);

  // Appending its own bytes while the buffer moves: full to its capacity, so it must grow.
  DynamicByteArray full(status, 3);
  ASSERT_EQ(status, MSUCCESS);
  std::memcpy(full.Data(), middle, 3);
  ASSERT_EQ(full.Capacity(), full.Size());
  const uint8_t* before = full.Data();
  ASSERT_EQ(full.Append(ConstByteArray(full)), MSUCCESS);
  EXPECT_NE(full.Data(), before);
  const uint8_t twice[] = {3, 4, 5, 3, 4, 5};
  EXPECT_EQ(full.Compare(ByteArray(twice, 6)), 0);
}

TEST(DynamicByteArrayTest, LengthNeverWrapsPast32Bits) {
  const uint8_t bytes[] = {7, 8};
  StatusCode status = MSUCCESS;
  DynamicByteArray array(status, ByteArray(bytes, 2));
  ASSERT_EQ(status, MSUCCESS);
  // Views as long as a length can be; none of their bytes is ever read.
  EXPECT_EQ(array.Append(ByteArray(bytes, 0xFFFFFFFFu)), MERR_TOO_LARGE);
  EXPECT_EQ(array.Append(ByteArray(bytes, 0xFFFFFFFEu)), MERR_TOO_LARGE);
  EXPECT_EQ(array.Compare(ByteArray(bytes, 2)), 0);
}

TEST(DynamicByteArrayTest, SharedThroughReferences) {
  TRefPointer<DynamicByteArray> rpArray(new DynamicByteArray(true));
  EXPECT_EQ(rpArray->RefCount(), 1);
  TRefPointer<DynamicByteArray> rpOther = rpArray;
  ASSERT_EQ(rpOther->AppendByte(42), MSUCCESS);
  EXPECT_EQ(rpArray->Data()[0], 42);
  EXPECT_TRUE(rpArray->Wipes());
}

}  // namespace
