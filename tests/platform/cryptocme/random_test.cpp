// Random objects: filled buffers, seeds of any length, and the argument checks.
#include <set>

#include "kit_fixture.h"

namespace {

using kvtest::Bytes;

class KitRandomTest : public kvtest::KitTest {};

TEST_F(KitRandomTest, FillsTheWholeBufferAndReportsTheCount) {
  R_CR* random = NewObject(R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL);
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    // Zero-filled going in; 100 kB is more than one DRBG request.
    Bytes out(100000, 0);
    unsigned int outLen = 0;
    ASSERT_EQ(R_CR_random_bytes(random, static_cast<unsigned int>(out.size()), out.data(), &outLen),
              0);
    EXPECT_EQ(outLen, out.size());
    // A zero tail of 64 bytes would mean a part left unfilled.
    EXPECT_NE(Bytes(out.end() - 64, out.end()), Bytes(64, 0));
    seen.insert(out);
  }
  EXPECT_EQ(seen.size(), 8U);

  unsigned int outLen = 7;
  EXPECT_EQ(R_CR_random_bytes(random, 0, nullptr, &outLen), 0);
  EXPECT_EQ(outLen, 0U);
}

TEST_F(KitRandomTest, SeedsOfAnyLengthAreMixedIn) {
  R_CR* random = NewObject(R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL);
  EXPECT_EQ(R_CR_random_seed(random, nullptr, 0), 0);
  const Bytes seed(10000, 0x11);  // more than one reseed's worth
  ASSERT_EQ(R_CR_random_seed(random, seed.data(), static_cast<unsigned int>(seed.size())), 0);

  // The same seed in another object does not make the two generate alike: one generator, seeded
  // from the system, with the seed on top.
  R_CR* other = NewObject(R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL);
  ASSERT_EQ(R_CR_random_seed(other, seed.data(), 32), 0);
  Bytes a(32);
  Bytes b(32);
  unsigned int outLen = 0;
  ASSERT_EQ(R_CR_random_bytes(random, 32, a.data(), &outLen), 0);
  ASSERT_EQ(R_CR_random_seed(random, seed.data(), 32), 0);
  ASSERT_EQ(R_CR_random_bytes(other, 32, b.data(), &outLen), 0);
  EXPECT_NE(a, b);
}

TEST_F(KitRandomTest, ArgumentsAndClass) {
  R_CR* random = NewObject(R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL);
  unsigned char out[4];
  unsigned int outLen = 0;
  EXPECT_EQ(R_CR_random_bytes(random, 4, nullptr, &outLen), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_CR_random_bytes(random, 4, out, nullptr), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_CR_random_seed(random, nullptr, 4), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_CR_random_bytes(nullptr, 4, out, &outLen), R_ERROR_NULL_ARG);
  R_CR* digest = NewObject(R_CR_TYPE_DIGEST, R_CR_ID_SHA1);
  EXPECT_EQ(R_CR_random_bytes(digest, 4, out, &outLen), R_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(R_CR_random_seed(digest, out, 4), R_ERROR_NOT_SUPPORTED);
}

}  // namespace
