// The Diffie-Hellman private value is wiped before its memory goes back, whether phase 1 succeeds
// or fails on the way. This program replaces the allocation functions to look at each block at
// the moment it is freed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvvcrypto/cryptowrap_internal.h"
#include "support/freed_blocks.h"

using kvtest::FreedBlock;

KVTEST_WATCH_FREED_BLOCKS();

namespace {

// A private-value length no other block of the exchange has, so its freed blocks are found by size.
constexpr unsigned kPrivateLength = 77;

const unsigned char kPrime768[] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62, 0x8B,
    0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22,
    0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD, 0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D,
    0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char kGenerator = 2;

class PrivateValueWipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cryptowrap_lib_initialize(&lib_), 0); }
  void TearDown() override {
    kvtest::WatchFrees(nullptr);
    cryptocme_test::ClearFaults();
    cryptowrap_lib_free(lib_);
  }
  // The freed blocks of the private value's size: how many, and how many still hold a nonzero byte.
  std::pair<int, int> PrivateSizedBlocks() const {
    int seen = 0, unwiped = 0;
    for (const FreedBlock& block : freed_) {
      if (block.size() != kPrivateLength) continue;
      ++seen;
      unwiped += std::any_of(block.begin(), block.end(), [](unsigned char b) { return b != 0; });
    }
    return {seen, unwiped};
  }

  CryptoWrap_Lib_Ctx* lib_ = nullptr;
  std::vector<FreedBlock> freed_;
};

TEST_F(PrivateValueWipe, ControlSeesAnUnwipedBlockOfTheLibrary) {
  kvtest::WatchFrees(&freed_);
  auto* block = static_cast<unsigned char*>(cryptowrap_alloc(kPrivateLength));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xA5, kPrivateLength);
  cryptowrap_free(block);
  kvtest::WatchFrees(nullptr);
  EXPECT_EQ(PrivateSizedBlocks(), std::make_pair(1, 1));
}

TEST_F(PrivateValueWipe, OnSuccessAndAfterEachFailure) {
  struct Case {
    const char* fault;  // the kit operation made to fail, or none
    int skip;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"R_PKEY_CTX_new", 0},
      {"R_PKEY_set_info", 2},  // the private value itself
      {"R_CR_key_exchange_init", 0},
      {"R_CR_key_exchange_phase_1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault != nullptr ? c.fault : "success");
    freed_.clear();
    if (c.fault != nullptr) cryptocme_test::FailCall(c.fault, c.skip, 4242);
    CryptoWrap_KeyExchange_Ctx* ctx = nullptr;
    unsigned char publicValue[sizeof kPrime768];
    unsigned length = sizeof publicValue;
    kvtest::WatchFrees(&freed_);
    const CryptoWrapResult result = cryptowrap_key_exchange_phase1(lib_, kPrime768, sizeof kPrime768, &kGenerator, 1,
                                                                   kPrivateLength, &ctx, publicValue, &length);
    kvtest::WatchFrees(nullptr);
    cryptocme_test::ClearFaults();
    EXPECT_EQ(result, c.fault != nullptr ? 4242 : 0);
    if (result == 0) cryptowrap_key_exchange_terminate(ctx);
    const auto [seen, unwiped] = PrivateSizedBlocks();
    EXPECT_GE(seen, 1) << "the private value's block was not freed while watched";
    EXPECT_EQ(unwiped, 0);
  }
}

}  // namespace
