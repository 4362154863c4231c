// The 1024-byte output buffer in front of a stream: when it hands bytes on, and how many at once.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/socket/bufferedoutputstream.h"
#include "mlib_test_support.h"

namespace {

// Keeps every Write it is given, with the address the bytes came from.
class RecordingStream : public OutputStream {
 public:
  struct Piece {
    const uint8_t* source;
    std::vector<uint8_t> bytes;
  };

  StatusCode Write(const ByteArray& view) override {
    pieces.push_back({view.Data(), std::vector<uint8_t>(view.Data(), view.Data() + view.Size())});
    return result;
  }
  StatusCode Flush() override {
    ++flushes;
    return MSUCCESS;
  }

  std::vector<Piece> pieces;
  int flushes = 0;
  StatusCode result = MSUCCESS;
};

std::vector<uint8_t> Pattern(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class BufferedOutputStreamTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
  }
};

TEST_F(BufferedOutputStreamTest, SmallWritesFillTheBufferBeforeAnyWrite) {
  RecordingStream target;
  StatusCode status = MSUCCESS;
  BufferedOutputStream out(status, target);
  ASSERT_EQ(status, MSUCCESS);

  std::vector<uint8_t> first = Pattern(1000, 1);
  std::vector<uint8_t> second = Pattern(100, 50);
  ASSERT_EQ(out.Write(ConstByteArray(first.data(), 1000)), MSUCCESS);
  EXPECT_TRUE(target.pieces.empty());
  EXPECT_EQ(out.HeldCount(), 1000u);

  // The second write completes the buffer: 1024 bytes go out in one piece, 76 stay.
  ASSERT_EQ(out.Write(ConstByteArray(second.data(), 100)), MSUCCESS);
  ASSERT_EQ(target.pieces.size(), 1u);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.begin() + 24);
  EXPECT_EQ(target.pieces[0].bytes, expected);
  EXPECT_EQ(out.HeldCount(), 76u);

  ASSERT_EQ(out.Flush(), MSUCCESS);
  ASSERT_EQ(target.pieces.size(), 2u);
  EXPECT_EQ(target.pieces[1].bytes, std::vector<uint8_t>(second.begin() + 24, second.end()));
  EXPECT_EQ(target.flushes, 1);
  EXPECT_EQ(out.HeldCount(), 0u);
}

TEST_F(BufferedOutputStreamTest, LargeWritesBypassTheBuffer) {
  RecordingStream target;
  StatusCode status = MSUCCESS;
  BufferedOutputStream out(status, target);
  std::vector<uint8_t> large = Pattern(2000, 3);

  // Into an empty buffer: handed on at once, the caller's own bytes, never copied.
  ASSERT_EQ(out.Write(ConstByteArray(large.data(), 2000)), MSUCCESS);
  ASSERT_EQ(target.pieces.size(), 1u);
  EXPECT_EQ(target.pieces[0].source, large.data());
  EXPECT_EQ(target.pieces[0].bytes, large);

  // Behind held bytes: those go first, in order.
  ASSERT_EQ(out.WriteByte(0xAA), MSUCCESS);
  ASSERT_EQ(out.Write(ConstByteArray(large.data(), 1024)), MSUCCESS);
  ASSERT_EQ(target.pieces.size(), 3u);
  EXPECT_EQ(target.pieces[1].bytes, std::vector<uint8_t>{0xAA});
  EXPECT_EQ(target.pieces[2].source, large.data());
  EXPECT_EQ(out.HeldCount(), 0u);
}

TEST_F(BufferedOutputStreamTest, SingleBytesFlushWhenTheBufferIsFull) {
  RecordingStream target;
  StatusCode status = MSUCCESS;
  BufferedOutputStream out(status, target);
  for (uint32_t i = 0; i < BufferedOutputStream::kBufferSize - 1; ++i) ASSERT_EQ(out.WriteByte(static_cast<uint8_t>(i)), 0);
  EXPECT_TRUE(target.pieces.empty());
  ASSERT_EQ(out.WriteByte(0xFF), MSUCCESS);
  ASSERT_EQ(target.pieces.size(), 1u);
  EXPECT_EQ(target.pieces[0].bytes.size(), 1024u);
  EXPECT_EQ(target.pieces[0].bytes.back(), 0xFF);

  // An exact fit by Write also goes out at once.
  std::vector<uint8_t> rest = Pattern(1020, 9);
  ASSERT_EQ(out.WriteU32BE(0x01020304), MSUCCESS);
  ASSERT_EQ(out.Write(ConstByteArray(rest.data(), 1020)), MSUCCESS);
  ASSERT_EQ(target.pieces.size(), 2u);
  EXPECT_EQ(target.pieces[1].bytes.size(), 1024u);
  EXPECT_EQ(out.HeldCount(), 0u);
}

TEST_F(BufferedOutputStreamTest, WriteZeroFlushesFirst) {
  RecordingStream target;
  StatusCode status = MSUCCESS;
  BufferedOutputStream out(status, target);
  ASSERT_EQ(out.WriteByte(7), MSUCCESS);
  ASSERT_EQ(out.WriteZero(3), MSUCCESS);
  ASSERT_EQ(target.pieces.size(), 2u);
  EXPECT_EQ(target.pieces[0].bytes, std::vector<uint8_t>{7});
  EXPECT_EQ(target.pieces[1].bytes, std::vector<uint8_t>(3, 0));
}

TEST_F(BufferedOutputStreamTest, AFailedFlushDropsTheHeldBytesAndStopsTheWrite) {
  RecordingStream target;
  StatusCode status = MSUCCESS;
  BufferedOutputStream out(status, target);
  ASSERT_EQ(out.Write(ConstByteArray("abc", 3)), MSUCCESS);
  target.result = MERR_IO;
  EXPECT_EQ(out.Flush(), MERR_IO);
  EXPECT_EQ(out.HeldCount(), 0u);
  EXPECT_EQ(target.flushes, 0);

  // A large write behind a failed flush must not reach the target as if nothing were missing.
  std::vector<uint8_t> large = Pattern(1500, 1);
  ASSERT_EQ(out.Write(ConstByteArray("d", 1)), MSUCCESS);
  target.pieces.clear();
  EXPECT_EQ(out.Write(ConstByteArray(large.data(), 1500)), MERR_IO);
  ASSERT_EQ(target.pieces.size(), 1u);
  EXPECT_EQ(target.pieces[0].bytes, std::vector<uint8_t>{'d'});
}

TEST_F(BufferedOutputStreamTest, ClosedStreamRefusesWrites) {
  RecordingStream target;
  StatusCode status = MSUCCESS;
  BufferedOutputStream out(status, target);
  out.Close();
  EXPECT_EQ(out.WriteByte(1), MERR_WRONG_STATE);
  EXPECT_EQ(out.Write(ConstByteArray("ab", 2)), MERR_WRONG_STATE);
  EXPECT_TRUE(target.pieces.empty());
  EXPECT_TRUE(Logged("Write attempted on closed stream."));
}

TEST_F(BufferedOutputStreamTest, DestructionFlushes) {
  RecordingStream target;
  {
    StatusCode status = MSUCCESS;
    BufferedOutputStream out(status, target);
    ASSERT_EQ(out.Write(ConstByteArray("tail", 4)), MSUCCESS);
  }
  ASSERT_EQ(target.pieces.size(), 1u);
  EXPECT_EQ(target.pieces[0].bytes, (std::vector<uint8_t>{'t', 'a', 'i', 'l'}));
}

}  // namespace
