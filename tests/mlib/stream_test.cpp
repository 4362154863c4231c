// Stream vectors: big-endian integers, string encodings, buffer limits and end-of-data statuses.
#include <clocale>
#include <cuchar>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/bytearraystream.h"
#include "mlib/datastream.h"
#include "mlib/filestream.h"
#include "mlib_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const ConstByteArray& view) { return Bytes(view.Data(), view.Data() + view.Size()); }

std::string Hex(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (uint8_t b : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", b);
    text += piece;
  }
  return text;
}

struct WriteCase {
  const char* name;
  std::function<StatusCode(DataOutputStream&)> write;
  int charEncoding;
  int lengthEncoding;
  Bytes expected;
  int status;
};

TEST(StreamVectorTest, WritesGiveTheseBytes) {
  const WriteCase cases[] = {
      {"U8", [](DataOutputStream& s) { return s.WriteU8(0xAB); }, 0, 1, {0xAB}, 0},
      {"Bool true", [](DataOutputStream& s) { return s.WriteBool(true); }, 0, 1, {1}, 0},
      {"Bool false", [](DataOutputStream& s) { return s.WriteBool(false); }, 0, 1, {0}, 0},
      {"U16BE", [](DataOutputStream& s) { return s.WriteU16BE(0x0102); }, 0, 1, {1, 2}, 0},
      {"U32BE", [](DataOutputStream& s) { return s.WriteU32BE(0x01020304); }, 0, 1, {1, 2, 3, 4}, 0},
      {"U64BE", [](DataOutputStream& s) { return s.WriteU64BE(0x0102030405060708ull); }, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {"string 8-bit terminated", [](DataOutputStream& s) { return s.WriteString(TStringRef("abc")); }, 0, 1,
       {0x61, 0x62, 0x63, 0x00}, 0},
      {"string 8-bit bare", [](DataOutputStream& s) { return s.WriteString(TStringRef("abc")); }, 0, 0,
       {0x61, 0x62, 0x63}, 0},
      {"string cut to maximum", [](DataOutputStream& s) { return s.WriteString(TStringRef("abcdef"), 2); }, 0, 1,
       {0x61, 0x62, 0x00}, 0},
      {"empty string", [](DataOutputStream& s) { return s.WriteString(TStringRef("")); }, 0, 1, {0x00}, 0},
      {"string 16-bit", [](DataOutputStream& s) { return s.WriteString(TStringRef("a\xE9")); }, 1, 1,
       {0x00, 0x61, 0x00, 0xE9, 0x00, 0x00}, 0},
      {"string 32-bit", [](DataOutputStream& s) { return s.WriteString(TStringRef("a")); }, 2, 1,
       {0, 0, 0, 0x61, 0, 0, 0, 0}, 0},
      {"string UTF-8 from 8-bit", [](DataOutputStream& s) { return s.WriteString(TStringRef("a\xE9")); }, 3, 1,
       {0x61, 0xC3, 0xA9, 0x00}, 0},
      {"UTF-8 0x7F", [](DataOutputStream& s) { return s.WriteChar(0x7F); }, 3, 1, {0x7F}, 0},
      {"UTF-8 0x80", [](DataOutputStream& s) { return s.WriteChar(0x80); }, 3, 1, {0xC2, 0x80}, 0},
      {"UTF-8 0xE9", [](DataOutputStream& s) { return s.WriteChar(0xE9); }, 3, 1, {0xC3, 0xA9}, 0},
      {"UTF-8 0x7FF", [](DataOutputStream& s) { return s.WriteChar(0x7FF); }, 3, 1, {0xDF, 0xBF}, 0},
      {"UTF-8 0x800", [](DataOutputStream& s) { return s.WriteChar(0x800); }, 3, 1, {0xE0, 0xA0, 0x80}, 0},
      {"UTF-8 0x20AC", [](DataOutputStream& s) { return s.WriteChar(0x20AC); }, 3, 1, {0xE2, 0x82, 0xAC}, 0},
      {"UTF-8 0xFFFF", [](DataOutputStream& s) { return s.WriteChar(0xFFFF); }, 3, 1, {0xEF, 0xBF, 0xBF}, 0},
      {"UTF-8 0x10348", [](DataOutputStream& s) { return s.WriteChar(0x10348); }, 3, 1, {0xF0, 0x90, 0x8D, 0x88}, 0},
      {"UTF-8 0x1FFFFF", [](DataOutputStream& s) { return s.WriteChar(0x1FFFFF); }, 3, 1, {0xF7, 0xBF, 0xBF, 0xBF}, 0},
      {"UTF-8 0x200000", [](DataOutputStream& s) { return s.WriteChar(0x200000); }, 3, 1,
       {0xF8, 0x88, 0x80, 0x80, 0x80}, 0},
      {"UTF-8 0x3FFFFFF", [](DataOutputStream& s) { return s.WriteChar(0x3FFFFFF); }, 3, 1,
       {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}, 0},
      {"UTF-8 0x4000000", [](DataOutputStream& s) { return s.WriteChar(0x4000000); }, 3, 1,
       {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0},
      {"UTF-8 0x7FFFFFFF", [](DataOutputStream& s) { return s.WriteChar(0x7FFFFFFF); }, 3, 1,
       {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 0},
      {"UTF-8 0x80000000 refused", [](DataOutputStream& s) { return s.WriteChar(0x80000000u); }, 3, 1, {}, -12},
      {"unknown encoding", [](DataOutputStream& s) { return s.WriteChar('a'); }, 7, 1, {}, -10},
      {"decimal maximum", [](DataOutputStream& s) { return s.WriteDecimal(0xFFFFFFFFu); }, 0, 1,
       {'4', '2', '9', '4', '9', '6', '7', '2', '9', '5', 0}, 0},
      {"decimal zero", [](DataOutputStream& s) { return s.WriteDecimal(0); }, 0, 1, {'0', 0}, 0},
  };
  for (const WriteCase& c : cases) {
    ExpandingByteArrayOutputStream target;
    DataOutputStream stream(&target, c.charEncoding, c.lengthEncoding);
    StatusCode status = c.write(stream);
    EXPECT_EQ(static_cast<int>(status), c.status) << c.name;
    EXPECT_EQ(Hex(Of(target.GetByteArray())), Hex(c.expected)) << c.name;
  }
}

TEST(StreamVectorTest, Utf8AgreesWithTheCLibrary) {
  // An independent encoder: the C library's in a UTF-8 locale, over a spread of code points.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no UTF-8 locale on this machine";
  ExpandingByteArrayOutputStream target;
  DataOutputStream stream(&target, STRING_ENCODING_UTF8);
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x1000 ? 1 : 97)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char expected[8];
    std::mbstate_t state{};
    std::size_t n = std::c32rtomb(expected, c, &state);
    ASSERT_NE(n, static_cast<std::size_t>(-1));
    ASSERT_EQ(target.SetPosition(0), MSUCCESS);
    ASSERT_EQ(stream.WriteChar(c), MSUCCESS);
    ASSERT_EQ(Hex(Of(target.GetByteArray())), Hex(Bytes(expected, expected + n))) << std::hex << static_cast<std::uint32_t>(c);
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(StreamVectorTest, BigEndianReads) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
  ByteArrayInputStream input(ByteArray(bytes, sizeof bytes));
  std::uint16_t u16 = 0;
  uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  ASSERT_EQ(input.ReadU32BE(u32), MSUCCESS);
  EXPECT_EQ(u32, 0x01020304u);
  ASSERT_EQ(input.ReadU64BE(u64), MSUCCESS);
  EXPECT_EQ(u64, 0x05060708090A0B0Cull);
  ASSERT_EQ(input.ReadU16BE(u16), MSUCCESS);
  EXPECT_EQ(u16, 0x0D0E);
  ASSERT_EQ(input.ReadBool(flag), MSUCCESS);
  EXPECT_FALSE(flag);
  EXPECT_EQ(input.ReadBool(flag), MERR_END_OF_DATA);
}

class StreamTest : public mlibtest::DeviceRootTest {};

TEST_F(StreamTest, ByteArrayInputEndsWithMinus8AndBoundsItsPosition) {
  StartLog(0x40);
  const uint8_t bytes[] = {1, 2, 3};
  ByteArrayInputStream input(ByteArray(bytes, 3));
  uint32_t value = 0;
  EXPECT_EQ(input.ReadU32BE(value), MERR_END_OF_DATA);
  EXPECT_EQ(input.GetPosition(), 3u);  // the three bytes were consumed
  EXPECT_TRUE(Logged("ByteArrayInputStream::Read() End of stream reached"));
  EXPECT_EQ(input.SetPosition(3), MSUCCESS);
  EXPECT_EQ(input.SetPosition(4), MERR_IO);
  EXPECT_TRUE(Logged("Trying to set position past end of Byte Array Input Stream"));
  ASSERT_EQ(input.SetPosition(1), MSUCCESS);
  EXPECT_EQ(input.Skip(2), MSUCCESS);
  EXPECT_EQ(input.Skip(1), MERR_IO);
  uint8_t byte = 0;
  EXPECT_EQ(input.ReadByte(byte), MERR_END_OF_DATA);

  input.SetByteArray(ByteArray(bytes + 1, 2));
  EXPECT_EQ(input.GetPosition(), 0u);
  ASSERT_EQ(input.ReadByte(byte), MSUCCESS);
  EXPECT_EQ(byte, 2);
}

TEST_F(StreamTest, FixedBufferWritesAllOrNothing) {
  StartLog(0x30);
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ByteArrayOutputStream output(ByteArray(buffer, 4));
  ASSERT_EQ(output.WriteU32BE(0x0A0B0C0D), MSUCCESS);
  EXPECT_EQ(output.WriteByte(1), MERR_IO);
  EXPECT_TRUE(Logged("Trying to write data end of ByteArrayOutputStream"));
  EXPECT_EQ(Hex(Of(output.GetWrittenBytes())), "0A 0B 0C 0D ");

  uint8_t fresh[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ByteArrayOutputStream other(ByteArray(fresh, 4));
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(other.Write(ByteArray(five, 5)), MERR_IO);
  EXPECT_EQ(other.GetPosition(), 0u);
  EXPECT_EQ(fresh[0], 0xEE);
  EXPECT_EQ(other.SetPosition(5), MERR_IO);
  EXPECT_TRUE(Logged("Trying to setp position past end of ByteArrayOutputStream"));
  ASSERT_EQ(other.WriteByte(7), MSUCCESS);
  ASSERT_EQ(other.WriteZero(2), MSUCCESS);
  EXPECT_EQ(Hex(Of(other.GetWrittenBytes())), "07 00 00 ");
  EXPECT_EQ(other.WriteZero(2), MERR_IO);
  EXPECT_EQ(other.GetPosition(), 3u);

  InlineByteArrayOutputStream nested;
  ASSERT_EQ(nested.WriteZero(256), MSUCCESS);
  EXPECT_EQ(nested.WriteByte(0), MERR_IO);
}

TEST_F(StreamTest, ExpandingStreamStopsAtItsMaximum) {
  StartLog(0x30);
  StatusCode status = MSUCCESS;
  ExpandingByteArrayOutputStream output(status, 4, 10, false);
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(output.GetDynamicByteArray().Capacity(), 4u);
  EXPECT_EQ(output.GetPosition(), 0u);
  const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(output.Write(ByteArray(twelve, 12)), MERR_END_OF_DATA);
  EXPECT_EQ(Hex(Of(output.GetByteArray())), Hex(Bytes(twelve, twelve + 10)));
  EXPECT_TRUE(Logged("Trying to expand past set maximum in ExpandingByteArrayOutputStream"));
  EXPECT_EQ(output.WriteByte(0), MERR_END_OF_DATA);
  EXPECT_EQ(output.SetPosition(11), MERR_END_OF_DATA);
  EXPECT_EQ(output.GetPosition(), 10u);
  ASSERT_EQ(output.SetPosition(2), MSUCCESS);
  ASSERT_EQ(output.WriteByte(0x33), MSUCCESS);
  ASSERT_EQ(output.SetPosition(5), MSUCCESS);  // moving forward again keeps the bytes
  EXPECT_EQ(Hex(Of(output.GetByteArray())), "01 02 33 04 05 ");
}

// Every way of moving the position reaches the maximum that Write reaches, and none passes it.
TEST_F(StreamTest, ExpandingStreamReachesItsMaximumEveryWay) {
  struct Case {
    const char* name;
    StatusCode (*move)(ExpandingByteArrayOutputStream&);
    StatusCode status;
    uint32_t position;
  };
  const Case cases[] = {
      {"write the room",
       [](ExpandingByteArrayOutputStream& s) {
         const uint8_t six[6] = {};
         return s.Write(ByteArray(six, 6));
       },
       MSUCCESS, 10},
      {"zeros to fill the room", [](ExpandingByteArrayOutputStream& s) { return s.WriteZero(6); }, MSUCCESS, 10},
      {"zeros past the room", [](ExpandingByteArrayOutputStream& s) { return s.WriteZero(7); }, MERR_END_OF_DATA, 4},
      {"position at the maximum", [](ExpandingByteArrayOutputStream& s) { return s.SetPosition(10); }, MSUCCESS, 10},
      {"position past it", [](ExpandingByteArrayOutputStream& s) { return s.SetPosition(11); }, MERR_END_OF_DATA, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = MSUCCESS;
    ExpandingByteArrayOutputStream output(status, 4, 10, false);
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_EQ(output.WriteU32BE(0x01020304), MSUCCESS);
    EXPECT_EQ(c.move(output), c.status);
    EXPECT_EQ(output.GetPosition(), c.position);
    EXPECT_EQ(output.WriteByte(0), c.position < 10 ? MSUCCESS : MERR_END_OF_DATA);
  }
}

TEST_F(StreamTest, ExpandingStreamGrowsTheArrayByItsRule) {
  ExpandingByteArrayOutputStream output;
  EXPECT_EQ(output.GetDynamicByteArray().Capacity(), 0u);
  ASSERT_EQ(output.WriteByte(1), MSUCCESS);
  EXPECT_EQ(output.GetDynamicByteArray().Capacity(), 256u);
  ASSERT_EQ(output.WriteZero(300), MSUCCESS);
  EXPECT_EQ(output.GetPosition(), 301u);
  EXPECT_EQ(output.GetDynamicByteArray().Capacity(), 512u);
  for (uint32_t i = 1; i < 301; ++i) ASSERT_EQ(output.GetByteArray().Data()[i], 0) << i;

  DynamicByteArray callers;
  ExpandingByteArrayOutputStream over(callers);
  ASSERT_EQ(over.WriteU16BE(0xCAFE), MSUCCESS);
  EXPECT_EQ(Hex(Of(ConstByteArray(callers))), "CA FE ");
}

TEST_F(StreamTest, ClosedExpandingStreamRefusesEveryWrite) {
  StartLog(0x20);
  ExpandingByteArrayOutputStream output;
  output.Close();
  EXPECT_FALSE(output.IsOpen());
  const uint8_t byte = 1;
  EXPECT_EQ(output.Write(ByteArray(&byte, 1)), MERR_WRONG_STATE);
  EXPECT_EQ(output.WriteByte(1), MERR_WRONG_STATE);
  EXPECT_EQ(output.SetPosition(0), MERR_WRONG_STATE);
  EXPECT_EQ(output.WriteZero(1), MERR_WRONG_STATE);
  EXPECT_TRUE(Logged("Write attempted on closed stream."));
  EXPECT_TRUE(Logged("SetPosition attempted on closed stream."));
  EXPECT_TRUE(Logged("WriteZero attempted on closed stream."));
}

TEST_F(StreamTest, ReadStringStopsAtTheTerminatorOrTheEnd) {
  struct Case {
    const char* name;
    Bytes input;
    bool strict;
    int status;
    std::string text;
    uint32_t positionAfter;
  };
  const Case cases[] = {
      {"terminated", {'a', 'b', 'c', 0, 'x'}, true, 0, "abc", 4},
      {"unterminated, lenient", {'a', 'b', 'c'}, false, 0, "abc", 3},
      {"unterminated, strict", {'a', 'b', 'c'}, true, -8, "abc", 3},
      {"empty source, lenient", {}, false, -8, "", 0},
      {"empty string", {0, 'a'}, true, 0, "", 1},
      {"high bytes", {0xE9, 0xFF, 0}, true, 0, "\xE9\xFF", 3},
  };
  for (const Case& c : cases) {
    ByteArrayInputStream source(ByteArray(c.input.data(), static_cast<uint32_t>(c.input.size())));
    DataInputStream input(&source);
    TDynamicString text;
    EXPECT_EQ(static_cast<int>(input.ReadString(text, c.strict)), c.status) << c.name;
    EXPECT_EQ(std::string(text.CStr(), text.Length()), c.text) << c.name;
    EXPECT_EQ(source.GetPosition(), c.positionAfter) << c.name;
  }
}

TEST_F(StreamTest, ReadStringRefusesEncodingsItCannotRead) {
  StartLog(0x30);
  const uint8_t bytes[] = {'a', 0};
  ByteArrayInputStream source(ByteArray(bytes, 2));
  TDynamicString text;
  EXPECT_EQ(DataInputStream(&source, 0, 0).ReadString(text, true), MERR_UNSUPPORTED);
  EXPECT_TRUE(Logged("Invalid string length encoding 0"));
  EXPECT_EQ(DataInputStream(&source, 1, 1).ReadString(text, true), MERR_UNSUPPORTED);
  EXPECT_TRUE(Logged("Invalid string encoding 1"));

  TStaticString<2> tiny;  // one character at most
  const uint8_t longer[] = {'a', 'b', 0};
  ByteArrayInputStream other(ByteArray(longer, 3));
  EXPECT_EQ(DataInputStream(&other).ReadString(tiny, true), MERR_TOO_LARGE);
}

TEST_F(StreamTest, BaseSkipAndWriteZeroGoInPieces) {
  std::vector<uint8_t> bytes(700);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  ByteArrayInputStream source(ByteArray(bytes.data(), 700));
  DataInputStream input(&source);  // uses the base Skip through Read
  ASSERT_EQ(input.Skip(600), MSUCCESS);
  uint8_t byte = 0;
  ASSERT_EQ(input.ReadByte(byte), MSUCCESS);
  EXPECT_EQ(byte, static_cast<uint8_t>(600));
  EXPECT_EQ(input.Skip(100), MERR_END_OF_DATA);

  ExpandingByteArrayOutputStream target;
  DataOutputStream output(&target);
  ASSERT_EQ(output.WriteZero(600), MSUCCESS);
  ASSERT_EQ(output.WriteZero(0), MSUCCESS);
  EXPECT_EQ(target.GetPosition(), 600u);
  ASSERT_EQ(output.Flush(), MSUCCESS);
}

TEST_F(StreamTest, FileStreamsRoundTripAndReportEnds) {
  StatusCode status = MSUCCESS;
  {
    FileOutputStream output(status, "\\data.bin", false);
    ASSERT_EQ(status, MSUCCESS);
    DataOutputStream data(&output);
    ASSERT_EQ(data.WriteU32BE(0x11223344), MSUCCESS);
    ASSERT_EQ(data.WriteString(TStringRef("name")), MSUCCESS);
    ASSERT_EQ(output.Flush(), MSUCCESS);
  }
  {
    FileOutputStream append(status, "\\data.bin", true);
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_EQ(append.WriteByte(0x7E), MSUCCESS);
  }
  EXPECT_EQ(mlibtest::ReadHostFile(Host("/data.bin")), std::string("\x11\x22\x33\x44name\0\x7E", 10));

  FileInputStream input(status, "\\data.bin");
  ASSERT_EQ(status, MSUCCESS);
  DataInputStream data(&input);
  uint32_t value = 0;
  ASSERT_EQ(data.ReadU32BE(value), MSUCCESS);
  EXPECT_EQ(value, 0x11223344u);
  TDynamicString name;
  ASSERT_EQ(data.ReadString(name, true), MSUCCESS);
  EXPECT_STREQ(name.CStr(), "name");
  ASSERT_EQ(input.Skip(1), MSUCCESS);
  uint8_t byte = 0;
  EXPECT_EQ(input.ReadByte(byte), MERR_END_OF_DATA);
  uint8_t buffer[4];
  uint32_t count = 0;
  EXPECT_EQ(input.Read(ByteArray(buffer, 4), count), MERR_END_OF_DATA);
  input.CloseFile();
  EXPECT_EQ(input.ReadByte(byte), MERR_WRONG_STATE);
}

TEST_F(StreamTest, FilesThatCannotBeOpened) {
  StartLog(0x20);
  StatusCode status = MSUCCESS;
  FileOutputStream output(status, "\\no-such-folder\\out.bin", false);
  EXPECT_EQ(status, MERR_OPEN_FOR_WRITE);
  EXPECT_TRUE(Logged("Could not open file '\\no-such-folder\\out.bin' for writing"));
  EXPECT_EQ(output.WriteByte(1), MERR_WRONG_STATE);
  const uint8_t byte = 1;
  EXPECT_EQ(output.Write(ByteArray(&byte, 1)), MERR_WRONG_STATE);
  EXPECT_EQ(output.Flush(), MERR_WRONG_STATE);
  EXPECT_TRUE(Logged("Flush attempted on closed stream."));

  status = MSUCCESS;
  FileInputStream missing(status, "\\missing.bin");
  EXPECT_EQ(status, MERR_NOT_FOUND);
  status = MSUCCESS;
  FileInputStream escaping(status, "\\..\\etc\\passwd");
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_EQ(escaping.Skip(1), MERR_WRONG_STATE);
}

}  // namespace
