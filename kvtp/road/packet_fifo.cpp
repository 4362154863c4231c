/*
 * Takes records out oldest first: get reads the head record, has drop unlink it, and returns a
 * pointer into the FIFO's own block, not a copy.
 */
#include "kvtp/road/packet_fifo.h"

#include "kvtp/os/os_layer.h"

namespace {

struct FifoRecord {
  std::uint32_t length;
  std::uint32_t next;
};

// Record offsets count from here, so offset 0 is byte 20 of the allocation.
std::uint8_t* DataArea(PacketFifo* fifo) { return reinterpret_cast<std::uint8_t*>(fifo + 1); }

FifoRecord ReadRecord(PacketFifo* fifo, std::uint32_t offset) {
  FifoRecord record;
  // Copying the record head works at any alignment of the offset.
  os_memcpy(&record, DataArea(fifo) + offset, sizeof record);
  return record;
}

}  // namespace

std::uint32_t PacketFifo_create(PacketFifo** fifo, std::uint32_t capacity) {
  auto* made = static_cast<PacketFifo*>(os_malloc(static_cast<std::uint32_t>(sizeof(PacketFifo)) + capacity));
  if (made == nullptr) return 0xFFFFFFFFu;
  made->capacity = capacity;
  made->free_bytes = capacity;
  made->oldest = kFifoNone;
  made->newest = kFifoNone;
  made->count = 0;
  *fifo = made;
  return 0;
}

const std::uint8_t* PacketFifo_get(PacketFifo* fifo, std::uint32_t* length) {
  *length = 0;
  if (fifo->count == 0 || fifo->oldest == kFifoNone) return nullptr;
  std::uint32_t offset = fifo->oldest;
  FifoRecord record = ReadRecord(fifo, offset);
  *length = record.length;
  // Drop moves oldest on but leaves the data area untouched, so the offset saved above still finds
  // the bytes.
  PacketFifo_drop_oldest(fifo);
  return DataArea(fifo) + offset + sizeof(FifoRecord);
}

void PacketFifo_drop_oldest(PacketFifo* fifo) {
  if (fifo->count == 0 || fifo->oldest == kFifoNone) return;
  FifoRecord record = ReadRecord(fifo, fifo->oldest);
  // A 100-byte record gives back 108.
  fifo->free_bytes += record.length + static_cast<std::uint32_t>(sizeof(FifoRecord));
  --fifo->count;
  fifo->oldest = record.next;
  // After the last record, newest would otherwise still name the removed one.
  if (fifo->oldest == kFifoNone) fifo->newest = kFifoNone;
}

void PacketFifo_destroy(PacketFifo* fifo) { os_free(fifo); }
