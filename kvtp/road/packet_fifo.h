// A FIFO of byte records in one allocation: a 20-byte head and the data area, records linked by
// offset. The engine's message queue is one.
#pragma once

#include <cstdint>

struct PacketFifo {
  std::uint32_t capacity;
  std::uint32_t free_bytes;
  std::uint32_t oldest;  // offset of the oldest record, 0xFFFFFFFF when empty
  std::uint32_t newest;  // offset of the newest record, 0xFFFFFFFF when empty
  std::uint32_t count;
  // the data area follows: records of {u32 length, u32 offset of the next or 0xFFFFFFFF, bytes}
};
static_assert(sizeof(PacketFifo) == 20);

inline constexpr std::uint32_t kFifoNone = 0xFFFFFFFFu;

// 0, or -1 (as u32) without memory.
std::uint32_t PacketFifo_create(PacketFifo** fifo, std::uint32_t capacity);
// The oldest record's data (null when empty) and its length; the record is removed, and its bytes
// stay readable until the next change of the FIFO.
const std::uint8_t* PacketFifo_get(PacketFifo* fifo, std::uint32_t* length);
void PacketFifo_drop_oldest(PacketFifo* fifo);
void PacketFifo_destroy(PacketFifo* fifo);
