// A packet's buffers copied into one flat buffer with room in front and behind.
#include <algorithm>

#include "kvfw/im_driver/im_driver.h"

namespace kvfw {

NDIS_STATUS ImDriver_FlattenPacket(PNDIS_PACKET packet, UINT skip, UINT head_room, UINT tail_room, PUCHAR* buffer,
                                   UINT* allocated, UINT* payload_offset, UINT* payload_length) {
  *buffer = nullptr;
  // Summed in 64 bits, because the 32-bit byte counts of a long chain could wrap and make the
  // buffer too small for the copy.
  std::uint64_t counted = 0;
  for (PNDIS_BUFFER piece = packet->Private.Head; piece != nullptr; piece = piece->Next) counted += piece->ByteCount;
  if (counted > 0xFFFFFFFFu) return NDIS_STATUS_INVALID_LENGTH;
  const UINT total = static_cast<UINT>(counted);
  // A packet shorter than what is to be skipped has no payload to speak of.
  if (total < skip) return NDIS_STATUS_INVALID_LENGTH;
  // With skip 14, head room 40, tail room 16 and 114 bytes, front is 40 and the size 170. Copying
  // starts at 26, so byte 14 lands at 40 and the payload length is 100. With head room 4, front is
  // 14 and copying starts at 0.
  const UINT front = std::max(skip, head_room);
  const std::uint64_t size = static_cast<std::uint64_t>(front) + tail_room + total;
  if (size > 0xFFFFFFFFu) return NDIS_STATUS_INVALID_LENGTH;
  PVOID memory = nullptr;
  // An empty result still takes one byte, though 0 is reported as its size; ImDriver_FreeBuffer
  // makes the same change from 0 to 1 when freeing.
  const NDIS_STATUS status =
      NdisAllocateMemoryWithTag(&memory, static_cast<UINT>(size == 0 ? 1 : size), NdisTag('K', 'V', 'p', 'x'));
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* flat = static_cast<PUCHAR>(memory);
  UINT at = front - skip;
  for (PNDIS_BUFFER piece = packet->Private.Head; piece != nullptr; piece = piece->Next) {
    if (piece->ByteCount == 0) continue;
    if (piece->VirtualAddress == nullptr) {
      NdisFreeMemory(memory, static_cast<UINT>(size), 0);
      return NDIS_STATUS_FAILURE;
    }
    std::memcpy(flat + at, piece->VirtualAddress, piece->ByteCount);
    at += piece->ByteCount;
  }
  *buffer = flat;
  *allocated = static_cast<UINT>(size);
  *payload_offset = front;
  *payload_length = total - skip;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace kvfw
