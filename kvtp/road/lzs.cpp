// LZS: a greedy compressor over hash chains of byte pairs (the longest string in the window,
// the nearest of equally long ones) and a decoder that stops at any bit and goes on later.
#include "kvtp/road/lzs.h"

#include <cstring>

namespace {

constexpr std::uint32_t kWindow = 2048;  // a power of two holding every offset
constexpr std::uint32_t kMaxOffset = kWindow - 1;
// The compressor decides on a string only once this much input follows it (or at the flush), so
// its output does not depend on how the input was split.
constexpr std::uint32_t kMaxString = 2048;
constexpr std::uint32_t kInput = kMaxOffset + kMaxString + 1;
constexpr std::uint32_t kHashBits = 12;
constexpr std::uint32_t kHashSize = 1u << kHashBits;
// One token at most: 1 + 1 + 11 offset bits and the length of a kMaxString string in 4-bit
// groups; the end marker with its padding is 2 bytes.
constexpr std::uint32_t kPending = 96;
// Lengths above this are refused by the decoder: no datagram is that long.
constexpr std::uint32_t kLongestLength = 1u << 24;

constexpr std::uint32_t kEndMarker = 0x180;  // 110000000
constexpr std::uint32_t kEndMarkerBits = 9;

struct Compressor {
  std::uint8_t data[kInput];
  std::uint32_t base;    // position of data[0] in the input
  std::uint32_t cursor;  // the next input byte to encode
  std::uint32_t end;     // one past the last input byte taken
  std::uint32_t hashed;  // positions below this are in the chains
  std::uint32_t head[kHashSize];  // per pair hash: the newest position + 1, 0 for none
  std::uint32_t prev[kWindow];    // by position modulo the window: the next older position + 1
  std::uint8_t pending[kPending];  // encoded bytes the destination had no room for
  std::uint32_t pending_start;
  std::uint32_t pending_length;
  std::uint32_t bits;  // fewer than 8 bits not yet a whole byte, in the low end
  std::uint32_t bit_count;
  std::uint8_t ended;
};

enum DecodeState : std::uint8_t {
  kToken,
  kLiteral,
  kOffsetKind,
  kShortOffset,
  kLongOffset,
  kLength,
  kLengthMore,
  kLengthNibble,
  kCopy,
  kEnded,
  kFailed,
};

struct Decompressor {
  std::uint8_t window[kWindow];
  std::uint64_t produced;  // bytes written since the history was made
  std::uint32_t bits;      // source bits not yet used, in the low end
  std::uint32_t bit_count;
  std::uint32_t offset;
  std::uint32_t length;
  std::uint8_t state;
};

struct History {
  Compressor compressor;
  Decompressor decompressor;
};

// --- Compressor ----------------------------------------------------------------------------------

void PutBits(Compressor& c, std::uint32_t value, std::uint32_t count) {
  c.bits = (c.bits << count) | value;
  c.bit_count += count;
  while (c.bit_count >= 8) {
    c.bit_count -= 8;
    c.pending[c.pending_length++] = static_cast<std::uint8_t>(c.bits >> c.bit_count);
  }
  c.bits &= (1u << c.bit_count) - 1;
}

// 00, 01, 10 for 2 to 4; 1100 to 1110 for 5 to 7; from 8 on 1111, a 1111 for every further 15,
// and the rest in four bits.
void PutLength(Compressor& c, std::uint32_t length) {
  if (length <= 4) {
    PutBits(c, length - 2, 2);
    return;
  }
  if (length <= 7) {
    PutBits(c, 0xC | (length - 5), 4);
    return;
  }
  PutBits(c, 0xF, 4);
  length -= 8;
  for (; length >= 15; length -= 15) PutBits(c, 0xF, 4);
  PutBits(c, length, 4);
}

std::uint8_t At(const Compressor& c, std::uint32_t position) { return c.data[position - c.base]; }

std::uint32_t Hash(const Compressor& c, std::uint32_t position) {
  std::uint32_t pair = (std::uint32_t{At(c, position)} << 8) | At(c, position + 1);
  return (pair * 2654435761u) >> (32 - kHashBits);
}

// Needs the byte after the position.
void Insert(Compressor& c, std::uint32_t position) {
  std::uint32_t h = Hash(c, position);
  c.prev[position & kMaxOffset] = c.head[h];
  c.head[h] = position + 1;
}

// Takes what source fits, first dropping input that has left the window.
void Take(Compressor& c, const std::uint8_t** source, std::uint32_t* source_count) {
  if (*source_count == 0) return;
  std::uint32_t used = c.end - c.base;
  if (kInput - used < *source_count) {
    // Keep the window and the positions still to be put in the chains.
    std::uint32_t keep = c.cursor > kMaxOffset ? c.cursor - kMaxOffset : 0;
    if (keep > c.hashed) keep = c.hashed;
    if (keep > c.base) {
      std::uint32_t drop = keep - c.base;
      std::memmove(c.data, c.data + drop, used - drop);
      c.base = keep;
      used -= drop;
    }
  }
  std::uint32_t room = kInput - used;
  std::uint32_t run = *source_count < room ? *source_count : room;
  std::memcpy(c.data + used, *source, run);
  *source += run;
  *source_count -= run;
  c.end += run;
}

void EncodeOne(Compressor& c, std::uint32_t depth) {
  while (c.hashed < c.cursor) Insert(c, c.hashed++);
  std::uint32_t available = c.end - c.cursor;
  std::uint32_t most = available < kMaxString ? available : kMaxString;
  std::uint32_t best_length = 0;
  std::uint32_t best_offset = 0;
  if (most >= 2) {
    std::uint32_t candidate = c.head[Hash(c, c.cursor)];
    for (std::uint32_t steps = 0; candidate != 0 && steps < depth; ++steps) {
      std::uint32_t position = candidate - 1;
      std::uint32_t offset = c.cursor - position;
      // Older positions are further still; their chain slots may have been reused.
      if (offset > kMaxOffset) break;
      std::uint32_t length = 0;
      while (length < most && At(c, position + length) == At(c, c.cursor + length)) ++length;
      if (length > best_length) {
        best_length = length;
        best_offset = offset;
        if (length == most) break;
      }
      candidate = c.prev[position & kMaxOffset];
    }
  }
  if (best_length < 2) {
    PutBits(c, At(c, c.cursor), 9);  // 0 and the byte
    ++c.cursor;
    return;
  }
  if (best_offset < 128) PutBits(c, 0x180 | best_offset, 9);  // 11 and seven bits
  else PutBits(c, 0x1000 | best_offset, 13);                  // 10 and eleven bits
  PutLength(c, best_length);
  c.cursor += best_length;
}

// --- Decompressor --------------------------------------------------------------------------------

bool Fill(Decompressor& d, std::uint32_t need, const std::uint8_t** source, std::uint32_t* source_count) {
  while (d.bit_count < need) {
    if (*source_count == 0) return false;
    d.bits = (d.bits << 8) | **source;
    ++*source;
    --*source_count;
    d.bit_count += 8;
  }
  return true;
}

std::uint32_t Bits(Decompressor& d, std::uint32_t count) {
  d.bit_count -= count;
  std::uint32_t value = d.bits >> d.bit_count;
  d.bits &= (1u << d.bit_count) - 1;
  return value;
}

void Put(Decompressor& d, std::uint8_t byte, std::uint8_t** dest, std::uint32_t* dest_count) {
  d.window[d.produced & kMaxOffset] = byte;
  ++d.produced;
  **dest = byte;
  ++*dest;
  --*dest_count;
}

std::uint16_t Fail(Decompressor& d) {
  d.state = kFailed;
  return 0;
}

}  // namespace

std::uint32_t LZS_SizeOfCompressionHistory() { return sizeof(History); }

void LZS_InitHistory(void* history) { std::memset(history, 0, sizeof(History)); }

std::uint16_t LZS_Compress(const std::uint8_t** source, std::uint8_t** dest, std::uint32_t* source_count,
                           std::uint32_t* dest_count, void* history, std::uint16_t flags, std::uint16_t performance) {
  Compressor& c = static_cast<History*>(history)->compressor;
  std::uint32_t depth = 16u << (performance < 4 ? performance : 4);
  for (;;) {
    while (c.pending_length > 0 && *dest_count > 0) {
      **dest = c.pending[c.pending_start++];
      ++*dest;
      --*dest_count;
      --c.pending_length;
    }
    if (c.pending_length > 0) return LZS_DEST_EXHAUSTED;
    c.pending_start = 0;
    if (c.ended) return LZS_END;
    Take(c, source, source_count);
    std::uint32_t available = c.end - c.cursor;
    bool flush = (flags & LZS_FLUSH) != 0;
    if (available == 0 && flush) {
      PutBits(c, kEndMarker, kEndMarkerBits);
      if (c.bit_count > 0) PutBits(c, 0, 8 - c.bit_count);
      c.ended = 1;
      continue;
    }
    // Take leaves the source empty unless a whole string's worth waits.
    if (available == 0 || (available < kMaxString && !flush)) return LZS_SOURCE_EXHAUSTED;
    EncodeOne(c, depth);
  }
}

std::uint16_t LZS_Decompress(const std::uint8_t** source, std::uint8_t** dest, std::uint32_t* source_count,
                             std::uint32_t* dest_count, void* history, std::uint16_t flags) {
  Decompressor& d = static_cast<History*>(history)->decompressor;
  // Out of source bits in the middle of the data: wait for more, or fail at the end.
  auto starved = [&]() -> std::uint16_t { return (flags & LZS_FLUSH) != 0 ? Fail(d) : LZS_SOURCE_EXHAUSTED; };
  for (;;) {
    switch (d.state) {
      case kFailed:
        return 0;
      case kEnded:
        *source += *source_count;
        *source_count = 0;
        return LZS_END | LZS_SOURCE_EXHAUSTED;
      case kToken:
        if (!Fill(d, 1, source, source_count)) return starved();
        d.state = Bits(d, 1) == 0 ? kLiteral : kOffsetKind;
        break;
      case kLiteral:
        if (!Fill(d, 8, source, source_count)) return starved();
        if (*dest_count == 0) return LZS_DEST_EXHAUSTED;
        Put(d, static_cast<std::uint8_t>(Bits(d, 8)), dest, dest_count);
        d.state = kToken;
        break;
      case kOffsetKind:
        if (!Fill(d, 1, source, source_count)) return starved();
        d.state = Bits(d, 1) == 1 ? kShortOffset : kLongOffset;
        break;
      case kShortOffset:
      case kLongOffset: {
        std::uint32_t width = d.state == kShortOffset ? 7 : 11;
        if (!Fill(d, width, source, source_count)) return starved();
        d.offset = Bits(d, width);
        if (d.offset == 0) {
          if (d.state == kLongOffset) return Fail(d);
          // The end marker: the rest of its byte is padding.
          d.bits = 0;
          d.bit_count = 0;
          d.state = kEnded;
          break;
        }
        // An offset before the first byte of the output would read outside the history.
        if (d.offset > d.produced) return Fail(d);
        d.state = kLength;
        break;
      }
      case kLength:
        if (!Fill(d, 2, source, source_count)) return starved();
        d.length = Bits(d, 2);
        if (d.length < 3) {
          d.length += 2;
          d.state = kCopy;
        } else {
          d.state = kLengthMore;
        }
        break;
      case kLengthMore:
        if (!Fill(d, 2, source, source_count)) return starved();
        d.length = Bits(d, 2);
        if (d.length < 3) {
          d.length += 5;
          d.state = kCopy;
        } else {
          d.length = 8;
          d.state = kLengthNibble;
        }
        break;
      case kLengthNibble: {
        if (!Fill(d, 4, source, source_count)) return starved();
        std::uint32_t nibble = Bits(d, 4);
        d.length += nibble;
        if (d.length > kLongestLength) return Fail(d);
        if (nibble != 0xF) d.state = kCopy;
        break;
      }
      case kCopy:
        while (d.length > 0 && *dest_count > 0) {
          Put(d, d.window[(d.produced - d.offset) & kMaxOffset], dest, dest_count);
          --d.length;
        }
        if (d.length > 0) return LZS_DEST_EXHAUSTED;
        d.state = kToken;
        break;
      default:
        return Fail(d);
    }
  }
}
