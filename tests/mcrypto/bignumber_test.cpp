// Big numbers: conversions to and from big-endian bytes, lengths, additions and their errors.
#include <climits>

#include "mcrypto/bnbignumber.h"
#include "mcrypto_test_support.h"

namespace {

using mcryptotest::Bytes;
using mcryptotest::FromHex;
using mcryptotest::Hex;
using mcryptotest::View;

// Fixture for the number tests. They compare values through Read, as fixed-width hex, so width and
// leading zeros are checked along with the value.
class BigNumberTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, and the log is started in every test because some of them look
    // for messages in it.
    DeviceRootTest::SetUp();
    StartLog();
  }
  // The number read into a view of the given size, as hex; "refused" when GetBytes fails.
  static std::string Read(const BNBigNumber& number, uint32_t size) {
    // The 0xAA fill makes a byte that GetBytes leaves unwritten show up as "aa" instead of passing
    // for a zero.
    Bytes bytes(size, 0xAA);
    if (number.GetBytes(MutableByteArray(bytes.data(), size)) != MSUCCESS) return "refused";
    return Hex(bytes);
  }
};

TEST_F(BigNumberTest, WordsAndBytesConvertRightAligned) {
  struct Case {
    const char* from;  // hex bytes, or "word:<decimal>"
    uint32_t length;
    uint32_t viewSize;
    const char* read;
  };
  // GetLength counts the bytes without leading zeros, but 0 still has length 1. A view wider than
  // the number is filled from the right: 256 has length 2, and 000100 in three bytes.
  const Case cases[] = {
      {"word:0", 1, 3, "000000"},
      {"word:2", 1, 4, "00000002"},
      {"word:255", 1, 1, "ff"},
      {"word:256", 2, 2, "0100"},
      {"word:18446744073709551615", 8, 9, "00ffffffffffffffff"},
      {"000005", 1, 1, "05"},  // leading zero bytes are not kept
      {"0100", 2, 3, "000100"},
      {"", 1, 2, "0000"},  // no bytes at all is 0
      {"0000", 1, 1, "00"},
      {"80000000000000000001", 10, 10, "80000000000000000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    StatusCode status = MSUCCESS;
    const std::string from = c.from;
    const Bytes bytes = from.rfind("word:", 0) == 0 ? Bytes{} : FromHex(from);
    // The largest word row needs a 64-bit unsigned long; with a 32-bit one std::stoul throws
    // std::out_of_range.
    BNBigNumber number = from.rfind("word:", 0) == 0 ? BNBigNumber(status, std::stoul(from.substr(5)))
                                                     : BNBigNumber(status, View(bytes));
    ASSERT_EQ(status, MSUCCESS);
    EXPECT_EQ(number.GetLength(), c.length);
    EXPECT_EQ(Read(number, c.viewSize), c.read);
  }
}

TEST_F(BigNumberTest, ShortViewIsRefusedAndLeftAlone) {
  StatusCode status = MSUCCESS;
  const Bytes big = FromHex("c3*128");
  BNBigNumber number(status, View(big));
  ASSERT_EQ(number.GetLength(), 128u);
  EXPECT_EQ(Read(number, 127), "refused");
  // Read hides the status and the buffer on failure, so the call is repeated here to check the
  // exact error and that no byte was touched.
  Bytes view(127, 0xAA);
  EXPECT_EQ(number.GetBytes(MutableByteArray(view.data(), 127)), MERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(view, Bytes(127, 0xAA));
  EXPECT_TRUE(Logged("Level: 20 Msg: 24935676 BNBigNumber::GetBytes() - Buffer to small to get Big Number was 127 needed 128"));
  EXPECT_EQ(Read(number, 128), Hex(big));
}

TEST_F(BigNumberTest, AdditionsCarryAcrossWords) {
  StatusCode status = MSUCCESS;
  BNBigNumber number(status, 255ul);
  ASSERT_EQ(number.AddAssign(1ul), MSUCCESS);
  EXPECT_EQ(Read(number, 2), "0100");

  // ULONG_MAX + 1 is 2^64, a one followed by eight zero bytes, so the length grows from 8 to 9.
  BNBigNumber allOnes(status, ULONG_MAX);
  BNBigNumber one(status, 1ul);
  ASSERT_EQ(allOnes.AddAssign(one), MSUCCESS);
  EXPECT_EQ(allOnes.GetLength(), 9u);
  EXPECT_EQ(Read(allOnes, 9), "010000000000000000");

  const Bytes ones = FromHex("ff*20");
  ASSERT_EQ(allOnes.AddAssign(View(ones)), MSUCCESS);  // 2^64 + (2^160 - 1)
  // The sum equals 2^160 + (2^64 - 1): 01, twelve zero bytes, then eight ff bytes.
  EXPECT_EQ(Read(allOnes, 21), "01000000000000000000000000ffffffffffffffff");
  // One check covers all the constructors above, since a constructor leaves an error it finds in
  // status unchanged.
  ASSERT_EQ(status, MSUCCESS);
}

TEST_F(BigNumberTest, ClearThenAddAssignStoresTheBytes) {
  StatusCode status = MSUCCESS;
  const Bytes big = FromHex("77*192");
  BNBigNumber number(status, View(big));
  number.Clear();
  EXPECT_EQ(number.GetLength(), 1u);
  EXPECT_EQ(Read(number, 2), "0000");
  const Bytes value = FromHex("0100");
  // Adding to the cleared number gives 0 + 256. Any leftover of the 192 bytes would show in the
  // length or the value.
  ASSERT_EQ(number.AddAssign(View(value)), MSUCCESS);
  EXPECT_EQ(number.GetLength(), 2u);
  EXPECT_EQ(Read(number, 2), "0100");
}

// The status is read as well as written: with an error already in it, a constructor ignores its
// value, keeps the error and makes 0.
TEST_F(BigNumberTest, NegativeStatusOnlyMakesZero) {
  StatusCode status = MERR_NOT_FOUND;
  const Bytes bytes = FromHex("1234");
  BNBigNumber fromBytes(status, View(bytes));
  BNBigNumber fromWord(status, 99ul);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_EQ(Read(fromBytes, 2), "0000");
  EXPECT_EQ(Read(fromWord, 1), "00");
  // Still a working number.
  ASSERT_EQ(fromWord.AddAssign(5ul), MSUCCESS);
  EXPECT_EQ(Read(fromWord, 1), "05");
}

}  // namespace
