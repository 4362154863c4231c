// LZS: hand-written bit strings of the format (literals, both offset forms, every length form,
// the end marker and its padding) decoded and produced bit for bit; input and output split at
// any byte; damaged data refused; and the IPComp compression context over it, whose 1024- and
// 128-byte chunks the strings run across.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kvtp/engine_status.h"
#include "kvtp/road/ipcomp.h"
#include "kvtp/road/lzs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs a string of 0 and 1 (blanks ignored) from the top bit down, zero bits to the byte end.
Bytes Pack(const std::string& bits) {
  Bytes out;
  int used = 0;
  for (char b : bits) {
    if (b == ' ') continue;
    // A new byte starts at every eighth bit, already zero, so only the 1 bits need setting and the
    // padding comes for free. Nine bits therefore take two bytes.
    if (used % 8 == 0) out.push_back(0);
    if (b == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
    ++used;
  }
  return out;
}

std::string Byte(unsigned value) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += (value >> i & 1) ? '1' : '0';
  return s;
}
// A 0 bit announces a literal, then its eight bits follow from the top: 'A' (0x41) gives
// "001000001". The trailing blank is only for reading; Pack skips it.
std::string Literal(unsigned value) { return "0" + Byte(value) + " "; }
// Reads as a short-form string (11) whose seven offset bits are all 0, an offset no real string
// can have.
const std::string kEnd = "110000000";

Bytes Repeat(std::size_t n, std::uint8_t value) { return Bytes(n, value); }
// Up to 256 bytes no value occurs twice, so a compressor finds no string in it and must write
// literals only.
Bytes Counting(unsigned n) {
  Bytes out;
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string Literals(const Bytes& data) {
  std::string s;
  for (std::uint8_t b : data) s += Literal(b);
  return s;
}

struct History {
  // The codec tells the size of its history at run time. Each pass builds a new History, so
  // nothing carries over from one pass to the next.
  std::vector<std::uint8_t> area = std::vector<std::uint8_t>(LZS_SizeOfCompressionHistory());
  History() { LZS_InitHistory(area.data()); }
};

// One codec pass with the source given `piece` bytes at a time and `room`-byte destinations;
// the status of the last call (0 on a failure).
std::uint16_t Compress(const Bytes& data, Bytes* out, std::size_t piece = 1 << 20, std::size_t room = 1 << 20,
                       std::uint16_t performance = 0) {
  History h;
  out->clear();
  std::vector<std::uint8_t> chunk(room);
  std::size_t at = 0;
  std::uint16_t status = 0;
  bool end = false;
  // Runs at least once, so empty data still makes one call with no input before the flush.
  do {
    std::uint32_t give = static_cast<std::uint32_t>(std::min(piece, data.size() - at));
    end = at + give == data.size();
    const std::uint8_t* source = data.data() + at;
    std::uint32_t left = give;
    for (;;) {
      std::uint8_t* dest = chunk.data();
      std::uint32_t free_room = static_cast<std::uint32_t>(room);
      // The codec moves source and dest and counts left and free_room down. Source and left
      // therefore carry over to the next round, while dest and the room start afresh.
      status = LZS_Compress(&source, &dest, &left, &free_room, h.area.data(), 0x18, performance);
      out->insert(out->end(), chunk.data(), dest);
      if (status == 0) return 0;
      // Tested as a bit, since other flags may be set with it. While it is set, the same piece
      // goes on with an emptied destination.
      if (!(status & LZS_DEST_EXHAUSTED)) break;
    }
    // The step by give below is right only if the codec took the whole piece.
    EXPECT_EQ(left, 0u);
    at += give;
  } while (!end);
  // With no input left, LZS_FLUSH brings out what the codec still holds and the end marker. Only a
  // status of exactly LZS_DEST_EXHAUSTED asks for another round; LZS_END or 0 stops the loop.
  do {
    std::uint8_t* dest = chunk.data();
    std::uint32_t free_room = static_cast<std::uint32_t>(room);
    std::uint32_t none = 0;
    const std::uint8_t* source = nullptr;
    status = LZS_Compress(&source, &dest, &none, &free_room, h.area.data(), 0x18 | LZS_FLUSH, performance);
    out->insert(out->end(), chunk.data(), dest);
  } while (status == LZS_DEST_EXHAUSTED);
  return status;
}

std::uint16_t Decompress(const Bytes& data, Bytes* out, std::size_t piece = 1 << 20, std::size_t room = 1 << 20) {
  History h;
  out->clear();
  std::vector<std::uint8_t> chunk(room);
  std::size_t at = 0;
  std::uint16_t status = 0;
  // Empty data skips this loop altogether, so the flush below is then the only call and gives the
  // verdict.
  while (at < data.size()) {
    std::uint32_t give = static_cast<std::uint32_t>(std::min(piece, data.size() - at));
    const std::uint8_t* source = data.data() + at;
    std::uint32_t left = give;
    do {
      std::uint8_t* dest = chunk.data();
      std::uint32_t free_room = static_cast<std::uint32_t>(room);
      status = LZS_Decompress(&source, &dest, &left, &free_room, h.area.data(), 0);
      out->insert(out->end(), chunk.data(), dest);
      if (status == 0) return 0;
    } while (status & LZS_DEST_EXHAUSTED);
    EXPECT_EQ(left, 0u);
    at += give;
  }
  // The status of this flush is what the caller gets. Data that stops before its end marker must
  // come out as 0 here, even when each call above succeeded.
  do {
    std::uint8_t* dest = chunk.data();
    std::uint32_t free_room = static_cast<std::uint32_t>(room);
    std::uint32_t none = 0;
    const std::uint8_t* source = nullptr;
    status = LZS_Decompress(&source, &dest, &none, &free_room, h.area.data(), LZS_FLUSH);
    out->insert(out->end(), chunk.data(), dest);
  } while (status == LZS_DEST_EXHAUSTED);
  return status;
}

struct Vector {
  const char* what;
  Bytes data;
  std::string bits;  // without the end marker
};

// What a greedy compressor taking the longest, then the nearest, string must write.
std::vector<Vector> Vectors() {
  // In the length vectors the first 'a' is a literal and the others are copied from one byte back,
  // so Repeat(n, 'a') holds a string of length n - 1.
  const std::string a = Literal('a');
  const std::string one = "11 0000001 ";  // offset 1, the short form
  // Lengths 2 to 4 take two bits, 5 to 7 take four, and from 8 on 1111 is followed by groups of
  // four: each 1111 adds 15 and the first other group ends the length. So 37 = 8 + 15 + 14 is 1111
  // 1111 1110, and 38 = 8 + 15 + 15 + 0 needs one more group, 0000. Offsets up to 127 use 11 and
  // seven bits, larger ones 10 and eleven bits.
  return {
      {"nothing: the end marker alone", {}, ""},
      {"one literal", {'A'}, Literal('A')},
      {"two literals", {'A', 0xFF}, Literal('A') + Literal(0xFF)},
      {"offset 2, length 8", {'A', 'B', 'A', 'B', 'A', 'B', 'A', 'B', 'A', 'B'},
       Literal('A') + Literal('B') + "11 0000010 1111 0000"},
      {"length 2", Repeat(3, 'a'), a + one + "00"},
      {"length 3", Repeat(4, 'a'), a + one + "01"},
      {"length 4", Repeat(5, 'a'), a + one + "10"},
      {"length 5", Repeat(6, 'a'), a + one + "1100"},
      {"length 6", Repeat(7, 'a'), a + one + "1101"},
      {"length 7", Repeat(8, 'a'), a + one + "1110"},
      {"length 8", Repeat(9, 'a'), a + one + "1111 0000"},
      {"length 22", Repeat(23, 'a'), a + one + "1111 1110"},
      {"length 23", Repeat(24, 'a'), a + one + "1111 1111 0000"},
      {"length 37", Repeat(38, 'a'), a + one + "1111 1111 1110"},
      {"length 38", Repeat(39, 'a'), a + one + "1111 1111 1111 0000"},
      {"offset 127, the last short one", Counting(127) + Bytes{0, 1}, Literals(Counting(127)) + "11 1111111 00"},
      {"offset 128, the first long one", Counting(128) + Bytes{0, 1}, Literals(Counting(128)) + "10 00010000000 00"},
      {"offset 150, length 3, then a literal", Counting(150) + Bytes{0, 1, 2, 0xAA},
       Literals(Counting(150)) + "10 00010010110 01" + Literal(0xAA)},
  };
}

TEST(LzsCodec, HandWrittenBitStringsDecodeAndAreProducedBitForBit) {
  for (const Vector& v : Vectors()) {
    Bytes wire = Pack(v.bits + kEnd);
    Bytes made;
    EXPECT_EQ(Compress(v.data, &made), LZS_END) << v.what;
    EXPECT_EQ(made, wire) << v.what;
    Bytes back;
    // With the wire given whole, the final status must carry both flags. The byte-by-byte passes
    // below ask only for a status other than 0 and compare the bytes.
    EXPECT_EQ(Decompress(wire, &back), LZS_END | LZS_SOURCE_EXHAUSTED) << v.what;
    EXPECT_EQ(back, v.data) << v.what;
    // One byte in and one byte out at a time.
    EXPECT_NE(Decompress(wire, &back, 1, 1), 0) << v.what;
    EXPECT_EQ(back, v.data) << v.what;
    EXPECT_NE(Compress(v.data, &made, 1, 1), 0) << v.what;
    EXPECT_EQ(made, wire) << v.what;
  }
  EXPECT_EQ(Pack(kEnd), (Bytes{0xC0, 0x00}));
}

TEST(LzsCodec, ForeignEncodingsAndBadDataAreDecodedAsTheFormatSays) {
  const std::string a = Literal('a');
  struct Case {
    const char* what;
    std::string bits;
    bool ok;
    Bytes data;
  };
  // The refused offsets reach just one byte too far: 2 after one literal, and 201 (00011001001)
  // after 200. Offset 2 after two literals is the furthest allowed and copies 1, 2 again.
  const Case cases[] = {
      // Another encoder may use the long form for a near offset, and end with bytes behind the marker.
      {"long form for offset 1", a + "10 00000000001 01" + kEnd, true, Repeat(4, 'a')},
      {"bytes behind the end marker are ignored", a + kEnd + "1111111 11111111", true, {'a'}},
      {"offset equal to the output so far", Literal(1) + Literal(2) + "11 0000010 00" + kEnd, true, {1, 2, 1, 2}},
      {"offset before the output start, short form", Literal(1) + "11 0000010 00" + kEnd, false, {}},
      {"offset before the output start, long form", Literals(Counting(200)) + "10 00011001001 00" + kEnd, false, {}},
      {"a string first", "11 0000001 00" + kEnd, false, {}},
      {"long offset 0", a + "10 00000000000 00" + kEnd, false, {}},
      {"no end marker", a + a, false, {}},
      {"cut inside a length", a + "11 0000001 1111 11", false, {}},
      {"nothing at all", "", false, {}},
  };
  for (const Case& c : cases) {
    Bytes back;
    // Pieces of 3 bytes and room for 2 make the longer cases cross input and output borders as
    // well.
    std::uint16_t status = Decompress(Pack(c.bits), &back, 3, 2);
    // Only the status counts for bad data, as bytes decoded ahead of the fault may already have
    // been written.
    if (!c.ok) {
      EXPECT_EQ(status, 0) << c.what;
      continue;
    }
    EXPECT_NE(status, 0) << c.what;
    EXPECT_EQ(back, c.data) << c.what;
  }
}

Bytes Mixed(std::size_t n, unsigned seed) {
  // A fixed seed gives the same data on every run with the same arguments.
  std::mt19937 generator(seed);
  Bytes out;
  while (out.size() < n) {
    if (out.size() > 16 && generator() % 3 != 0) {
      // A copy of earlier bytes, some far, some beyond the window.
      std::size_t back = 1 + generator() % std::min<std::size_t>(out.size(), 3000);
      std::size_t length = 2 + generator() % 40;
      // The vector grows with each push, so the index moves on while the distance stays the same.
      // A length greater than back repeats bytes this very copy has just written.
      for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - back]);
    } else {
      out.push_back(static_cast<std::uint8_t>(generator()));
    }
  }
  // The last copy can overshoot n by up to 40 bytes.
  out.resize(n);
  return out;
}

TEST(LzsCodec, SplitInputAndOutputGiveTheSameBytesAndRoundTrip) {
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case cases[] = {
      {"mixed copies and literals", Mixed(40000, 7)},
      {"one long run: strings of the longest length", Repeat(9000, 0)},
      {"random bytes", Mixed(5000, 0) + Bytes(Counting(256))},
  };
  for (const Case& c : cases) {
    // Each performance value is compared with its own uncut output, not with the others, since a
    // different setting may choose different strings.
    for (std::uint16_t performance : {0, 1, 4}) {
      Bytes whole;
      ASSERT_EQ(Compress(c.data, &whole, 1 << 20, 1 << 20, performance), LZS_END) << c.what;
      Bytes split;
      ASSERT_EQ(Compress(c.data, &split, 333, 7, performance), LZS_END) << c.what;
      EXPECT_EQ(split, whole) << c.what << ": the output depends on where the input was cut";
      Bytes back;
      ASSERT_NE(Decompress(whole, &back, 5, 11), 0) << c.what;
      EXPECT_TRUE(back == c.data) << c.what;
    }
  }
  Bytes small;
  ASSERT_EQ(Compress(Repeat(9000, 0), &small), LZS_END);
  // Long strings cost four length bits for every 15 bytes.
  EXPECT_LT(small.size(), 9000u * 4 / 15 / 8 + 20);
}

// --- The IPComp compression context over LZS ---------------------------------------------------

struct Recorder {
  Bytes bytes;
  std::vector<std::uint32_t> runs;
  // The most bytes Record accepts in total; the default lets through everything these tests write.
  std::uint32_t refuse_after = 0xFFFFFFFF;
};
std::uint32_t Record(void* data, const std::uint8_t* bytes, std::uint32_t length) {
  auto* r = static_cast<Recorder*>(data);
  // Checked before anything is stored, so a refused run leaves no trace in bytes or runs. A total
  // of exactly refuse_after is still accepted.
  if (r->bytes.size() + length > r->refuse_after) return IPSEC_TOO_LARGE;
  r->bytes.insert(r->bytes.end(), bytes, bytes + length);
  r->runs.push_back(length);
  return IPSEC_SUCCESS;
}

// Runs a context over the data in `piece`-byte steps; the runs the writer saw in the steps and
// in the finish.
std::uint32_t Context(std::uint32_t direction, const Bytes& data, std::size_t piece, Recorder* r,
                      std::vector<std::uint32_t>* finish_runs, const Bytes& parameters = {3, 0}) {
  IPCompContext* context = nullptr;
  std::uint32_t status = IPCompContext_create(&context, IPCOMP_LZS, direction, Record, r, parameters.data(),
                                              static_cast<std::uint32_t>(parameters.size()));
  // No context was made, so there is nothing to free, and finish_runs keeps whatever the caller
  // had in it.
  if (status != 0) return status;
  for (std::size_t at = 0; at < data.size() && status == 0; at += piece) {
    std::uint32_t give = static_cast<std::uint32_t>(std::min(piece, data.size() - at));
    status = IPCompContext_process(context, data.data() + at, give);
  }
  // Marks where the steps end, so that the runs written by the finish can be cut out below. If a
  // step failed, no finish runs and the slice is empty.
  std::size_t before = r->runs.size();
  if (status == 0) status = IPCompContext_finish(context);
  finish_runs->assign(r->runs.begin() + static_cast<std::ptrdiff_t>(before), r->runs.end());
  IPCompContext_free(context);
  return status;
}

TEST(LzsContext, StringsRunAcrossTheChunksAndBadDataIsRefused) {
  // Decompressing: a few strings fill 1024-byte chunks and run on into the next.
  Bytes run_wire;
  ASSERT_EQ(Compress(Repeat(5000, 'z'), &run_wire), LZS_END);
  Recorder out;
  std::vector<std::uint32_t> finish;
  ASSERT_EQ(Context(IPCOMP_DECOMPRESS, run_wire, run_wire.size(), &out, &finish), 0u);
  EXPECT_TRUE(out.bytes == Repeat(5000, 'z'));
  // 4 * 1024 = 4096 bytes fill four chunks and 904 remain. The empty finish list shows that even
  // this rest was written during the step itself.
  EXPECT_EQ(out.runs, (std::vector<std::uint32_t>{1024, 1024, 1024, 1024, 904}));
  EXPECT_TRUE(finish.empty());

  // Compressing: the input still waiting at the finish leaves in 128-byte chunks.
  Bytes data = Mixed(6000, 3);
  Bytes whole;
  ASSERT_EQ(Compress(data, &whole), LZS_END);
  Recorder made;
  ASSERT_EQ(Context(IPCOMP_COMPRESS, data, 1000, &made, &finish), 0u);
  // The context must add nothing of its own: its output is the bare codec's, although the input
  // came in 1000-byte steps.
  EXPECT_EQ(made.bytes, whole);
  // At least three runs, so the loop below checks two or more full chunks; the last run is left
  // out because it holds only the rest.
  ASSERT_GT(finish.size(), 2u);
  for (std::size_t i = 0; i + 1 < finish.size(); ++i) EXPECT_EQ(finish[i], 128u);
  // Covers the runs before the finish. The sum on the left avoids a subtraction of unsigned sizes.
  // Both loops must come before the next Context call, which overwrites finish.
  for (std::size_t i = 0; i + finish.size() < made.runs.size(); ++i) EXPECT_LE(made.runs[i], 1024u);
  Recorder back;
  ASSERT_EQ(Context(IPCOMP_DECOMPRESS, made.bytes, 999, &back, &finish), 0u);
  EXPECT_TRUE(back.bytes == data);

  struct Case {
    const char* what;
    Bytes wire;
    Bytes parameters;
    std::uint32_t status;
  };
  // The wire of both parameter cases is a valid empty stream, so their error can come only from
  // the parameter count. The first case asks for offset 3 with one byte written.
  const Case cases[] = {
      {"offset before the output start", Pack(Literal(1) + "11 0000011 00" + kEnd), {3, 0}, IPSEC_FAILURE},
      {"cut short", Pack(Literal(1)), {3, 0}, IPSEC_FAILURE},
      {"one parameter byte", Pack(kEnd), {3}, IPSEC_BAD_ARGUMENT},
      {"three parameter bytes", Pack(kEnd), {3, 0, 0}, IPSEC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_EQ(Context(IPCOMP_DECOMPRESS, c.wire, 100, &r, &finish, c.parameters), c.status) << c.what;
  }
  // The writer's refusal is the context's result.
  Recorder limited;
  limited.refuse_after = 3000;
  // The 5000 bytes pass the limit of 3000 on the way, and the writer's own code has to come back,
  // not the IPSEC_FAILURE that damaged data gives.
  EXPECT_EQ(Context(IPCOMP_DECOMPRESS, run_wire, 100, &limited, &finish), IPSEC_TOO_LARGE);
}

}  // namespace
