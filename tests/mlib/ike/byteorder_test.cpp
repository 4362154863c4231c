// Big-endian loads, and that they read what the base library's stores write.
#include <gtest/gtest.h>

#include "mlib/ike/byteorder.h"

namespace {

TEST(ByteOrderTest, LoadsAndStores) {
  const uint8_t two[] = {0x01, 0x02};
  const uint8_t four[] = {0x00, 0x00, 0x01, 0x02};
  const uint8_t high[] = {0xFE, 0xDC, 0xBA, 0x98};
  EXPECT_EQ(LoadU16BE(two), 258);
  EXPECT_EQ(LoadU16BE(high), 0xFEDC);
  EXPECT_EQ(LoadU32BE(four), 258u);
  EXPECT_EQ(LoadU32BE(high), 0xFEDCBA98u);

  uint8_t stored[4] = {};
  StoreU32BE(258, stored);
  EXPECT_EQ(std::memcmp(stored, four, 4), 0);
  for (uint32_t value : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
    StoreU32BE(value, stored);
    EXPECT_EQ(LoadU32BE(stored), value);
    StoreU16BE(static_cast<std::uint16_t>(value), stored);
    EXPECT_EQ(LoadU16BE(stored), static_cast<std::uint16_t>(value));
  }
}

}  // namespace
