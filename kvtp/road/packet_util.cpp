/*
 * Moves bytes between flat memory and a packet's chain of NDIS buffers, and computes Internet
 * checksums over either. Reading, writing and skipping all end in Walk, which differs just by
 * which of its two pointers is set. The checksum routines share one pattern: load the 2-byte
 * accumulator into a plain sum, add words, store the complement back. packet_checksum joins the
 * two halves by reading the chain in chunks and feeding them to ip_checksum. The builders at the
 * end allocate through the shim calls and hand out their results once everything has succeeded.
 */
#include "kvtp/road/packet_util.h"

#include "kvtp/driver.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"

namespace {

// Moves the cursor over n bytes, copying them out of (or into) the chain when a buffer is given.
std::uint32_t Walk(PacketCursor* cursor, std::uint8_t* read_into, const std::uint8_t* write_from, std::uint32_t n) {
  // Most walks stay inside the cursor's buffer, short of its end: one copy, no loop.
  if (PNDIS_BUFFER buffer = cursor->buffer;
      buffer != nullptr && cursor->offset < buffer->ByteCount && n < buffer->ByteCount - cursor->offset) {
    // The test above is strict because a walk ending exactly at the buffer's end must also step to
    // the next buffer, which the loop below does.
    auto* data = static_cast<std::uint8_t*>(buffer->VirtualAddress) + cursor->offset;
    if (read_into != nullptr) os_memcpy(read_into, data, n);
    if (write_from != nullptr) os_memcpy(data, write_from, n);
    cursor->offset += n;
    return IPSEC_SUCCESS;
  }
  // A walk of 0 bytes succeeds even with no buffer. When the chain ends early, the bytes before
  // the end are already copied and the cursor has moved, so a caller that wants to retry must keep
  // its own copy of the cursor.
  while (n > 0) {
    PNDIS_BUFFER buffer = cursor->buffer;
    if (buffer == nullptr) return IPSEC_TOO_LARGE;
    std::uint32_t here = buffer->ByteCount > cursor->offset ? buffer->ByteCount - cursor->offset : 0;
    // Covers empty buffers and an offset at or beyond the end; an excess offset is dropped, not
    // carried into the next buffer.
    if (here == 0) {
      cursor->buffer = buffer->Next;
      cursor->offset = 0;
      continue;
    }
    std::uint32_t run = n < here ? n : here;
    auto* data = static_cast<std::uint8_t*>(buffer->VirtualAddress) + cursor->offset;
    if (read_into != nullptr) {
      os_memcpy(read_into, data, run);
      read_into += run;
    }
    if (write_from != nullptr) {
      os_memcpy(data, write_from, run);
      write_from += run;
    }
    n -= run;
    cursor->offset += run;
    if (cursor->offset == buffer->ByteCount) {
      cursor->buffer = buffer->Next;
      cursor->offset = 0;
    }
  }
  return IPSEC_SUCCESS;
}

// One round may not be enough: 0x1FFFF gives 0xFFFF + 1 = 0x10000, and the second round gives 1.
std::uint32_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return sum;
}

// A field of 0 loads as 0xFFFF, which is zero in one's-complement arithmetic: adding 0x1234 gives
// 0x11233, folded to 0x1234. That is why a cleared field starts a new sum.
std::uint32_t LoadAccumulator(const std::uint8_t* accumulator) {
  return ~((static_cast<std::uint32_t>(accumulator[0]) << 8) | accumulator[1]) & 0xFFFFu;
}

void StoreAccumulator(std::uint8_t* accumulator, std::uint32_t sum) {
  std::uint32_t field = ~Fold(sum) & 0xFFFFu;
  accumulator[0] = static_cast<std::uint8_t>(field >> 8);
  accumulator[1] = static_cast<std::uint8_t>(field);
}

// The one's-complement sum of the bytes as big-endian words, added to sum (folded to 16 bits).
// The words are added up in 64 bits and the carries folded in once at the end, which gives the
// same sum as folding after every word.
std::uint32_t AddWords(std::uint32_t sum, const std::uint8_t* bytes, std::uint32_t n, bool complement) {
  // Even the largest n gives fewer than 2^31 + 1 words of 16 bits, so the 64-bit total cannot
  // overflow.
  std::uint64_t total = sum;
  const std::uint32_t even = n & ~1u;
  for (std::uint32_t i = 0; i < even; i += 2) {
    const std::uint32_t word = (static_cast<std::uint32_t>(bytes[i]) << 8) | bytes[i + 1];
    total += complement ? (~word & 0xFFFFu) : word;
  }
  // The complement covers the padding zero too: a last byte 0xAB counts as 0xAB00 and is taken out
  // as 0x54FF, so the two cancel.
  if (even != n) {
    const std::uint32_t word = static_cast<std::uint32_t>(bytes[even]) << 8;
    total += complement ? (~word & 0xFFFFu) : word;
  }
  while (total >> 16) total = (total & 0xFFFFu) + (total >> 16);
  return static_cast<std::uint32_t>(total);
}

}  // namespace

std::uint32_t packet_read(PacketCursor* cursor, void* destination, std::uint32_t n) {
  return Walk(cursor, static_cast<std::uint8_t*>(destination), nullptr, n);
}

std::uint32_t packet_read_at(PacketCursor cursor, void* destination, std::uint32_t n) {
  return packet_read(&cursor, destination, n);
}

std::uint32_t packet_skip_read(PacketCursor cursor, std::uint32_t skip, void* destination, std::uint32_t n) {
  // A skip beyond the chain's end returns before destination is touched.
  std::uint32_t status = packet_skip(&cursor, skip);
  return status != IPSEC_SUCCESS ? status : packet_read(&cursor, destination, n);
}

std::uint32_t packet_skip(PacketCursor* cursor, std::uint32_t n) { return Walk(cursor, nullptr, nullptr, n); }

std::uint32_t packet_write(PacketCursor* cursor, const void* source, std::uint32_t n) {
  return Walk(cursor, nullptr, static_cast<const std::uint8_t*>(source), n);
}

std::uint32_t packet_write_at(PacketCursor cursor, const void* source, std::uint32_t n) {
  return packet_write(&cursor, source, n);
}

std::uint32_t packet_skip_write(PacketCursor cursor, std::uint32_t skip, const void* source, std::uint32_t n) {
  std::uint32_t status = packet_skip(&cursor, skip);
  return status != IPSEC_SUCCESS ? status : packet_write(&cursor, source, n);
}

std::uint32_t packet_checksum(std::uint8_t* accumulator, PacketCursor cursor, std::uint32_t n) {
  // Copying into a flat chunk keeps the byte pairs right when a word straddles two buffers. On
  // failure the accumulator already includes the chunks read before it.
  std::uint8_t chunk[64];
  while (n > 0) {
    std::uint32_t run = n < sizeof chunk ? n : static_cast<std::uint32_t>(sizeof chunk);
    std::uint32_t status = packet_read(&cursor, chunk, run);
    if (status != IPSEC_SUCCESS) return status;
    ip_checksum(accumulator, chunk, run);  // whole chunks are even, so the sums chain
    n -= run;
  }
  return IPSEC_SUCCESS;
}

void ip_checksum(std::uint8_t* accumulator, const void* bytes, std::uint32_t n) {
  std::uint32_t sum = AddWords(LoadAccumulator(accumulator), static_cast<const std::uint8_t*>(bytes), n, false);
  StoreAccumulator(accumulator, sum);
}

void ip_checksum_update(std::uint8_t* accumulator, const void* old_bytes, std::uint32_t old_count,
                        const void* new_bytes, std::uint32_t new_count) {
  // HC' = ~(~HC + ~m + m')
  std::uint32_t sum = LoadAccumulator(accumulator);
  // Example: field 0xEDCB holds the sum 0x1234. Replacing the word 0x1234 by 0x1235 adds 0xEDCB
  // (0xFFFF), then 0x1235 (0x11234, folded to 0x1235), and stores 0xEDCA. Both byte runs must
  // start at an even offset of the summed data, or their high and low halves would be swapped.
  sum = AddWords(sum, static_cast<const std::uint8_t*>(old_bytes), old_count, true);
  sum = AddWords(sum, static_cast<const std::uint8_t*>(new_bytes), new_count, false);
  StoreAccumulator(accumulator, sum);
}

void IP_pseudo_header_sum(std::uint8_t* accumulator, const std::uint8_t* source, const std::uint8_t* destination,
                          std::uint8_t protocol, std::uint16_t length) {
  std::uint8_t pseudo[12];
  os_memcpy(pseudo, source, 4);
  os_memcpy(pseudo + 4, destination, 4);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  pseudo[10] = static_cast<std::uint8_t>(length >> 8);
  pseudo[11] = static_cast<std::uint8_t>(length);
  ip_checksum(accumulator, pseudo, sizeof pseudo);
}

std::uint32_t UDP_build_header(IPSecEngineContext* context, PNDIS_PACKET /*packet*/, PNDIS_BUFFER* buffer,
                               std::uint16_t source_port, std::uint16_t destination_port,
                               std::uint32_t payload_length) {
  *buffer = nullptr;
  // Tested before the 8 is added, so a huge payload_length cannot wrap; 65527 is the largest
  // accepted and gives a length of 65535.
  if (payload_length > 65535 - 8) return IPSEC_TOO_LARGE;
  PNDIS_BUFFER made = nullptr;
  NDIS_STATUS status = shim_allocate_buffer(context, &made, 8);
  if (status != NDIS_STATUS_SUCCESS) return static_cast<std::uint32_t>(status);
  auto length = static_cast<std::uint16_t>(payload_length + 8);
  std::uint8_t header[8] = {0, 0, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0,
                            0};
  // The ports are copied as they lie in memory, without a swap, unlike the length above, which is
  // split by value.
  os_memcpy(header, &source_port, 2);
  os_memcpy(header + 2, &destination_port, 2);
  PacketCursor cursor{made, 0};
  packet_write(&cursor, header, sizeof header);
  *buffer = made;
  return IPSEC_SUCCESS;
}

std::uint32_t packet_allocate_single_buffer(IPSecEngineContext* context, PNDIS_PACKET* packet, PNDIS_BUFFER* buffer,
                                            std::uint32_t n) {
  *packet = nullptr;
  *buffer = nullptr;
  // The caller's pointers stay null until both allocations have succeeded.
  PNDIS_PACKET made = nullptr;
  NDIS_STATUS status = shim_allocate_packet(context, &made);
  if (status != NDIS_STATUS_SUCCESS) return static_cast<std::uint32_t>(status);
  PNDIS_BUFFER data = nullptr;
  status = shim_allocate_buffer(context, &data, n);
  if (status != NDIS_STATUS_SUCCESS) {
    shim_free_packet(context, made);
    return static_cast<std::uint32_t>(status);
  }
  NdisChainBufferAtBack(made, data);
  *packet = made;
  *buffer = data;
  return IPSEC_SUCCESS;
}

std::uint32_t constant_time_equal(const void* a, const void* b, std::uint32_t n) {
  // The volatile reads keep the compiler from ending the loop at the first difference.
  const auto* x = static_cast<const volatile std::uint8_t*>(a);
  const auto* y = static_cast<const volatile std::uint8_t*>(b);
  // Differences are collected with OR and never cleared. At the end 0 becomes 0xFFFFFFFF, whose
  // top bit gives 1, while 1 to 255 become 0 to 254 and give 0. With n = 0 the result is 1.
  std::uint8_t difference = 0;
  for (std::uint32_t i = 0; i < n; ++i) difference = static_cast<std::uint8_t>(difference | (x[i] ^ y[i]));
  // 1 for no difference without a branch on the bytes: (d - 1) >> 8 has its low bit set only for 0.
  return (static_cast<std::uint32_t>(difference) - 1u) >> 31;
}
