// Small routines every packet uses: a read-write cursor over a packet's chain of buffers, the
// Internet checksum and its incremental update, the TCP/UDP pseudo-header sum, the UDP header
// builder and the allocation of a packet with one buffer.
#pragma once

#include <cstdint>

#include "ndis/packet.h"

struct IPSecEngineContext;

// A position in a packet's buffer chain: the current buffer (or none) and the offset inside it.
struct PacketCursor {
  PNDIS_BUFFER buffer;
  std::uint32_t offset;
};

// Cursor operations: 0, or 0xE0000006 when the chain ends first. The _at and skip_ forms work on
// a copy, so the caller's cursor does not move. Reading or skipping exactly to the end of a buffer
// leaves the cursor at offset 0 of the next buffer.
std::uint32_t packet_read(PacketCursor* cursor, void* destination, std::uint32_t n);
std::uint32_t packet_read_at(PacketCursor cursor, void* destination, std::uint32_t n);
std::uint32_t packet_skip_read(PacketCursor cursor, std::uint32_t skip, void* destination, std::uint32_t n);
std::uint32_t packet_skip(PacketCursor* cursor, std::uint32_t n);
std::uint32_t packet_write(PacketCursor* cursor, const void* source, std::uint32_t n);
std::uint32_t packet_write_at(PacketCursor cursor, const void* source, std::uint32_t n);
std::uint32_t packet_skip_write(PacketCursor cursor, std::uint32_t skip, const void* source, std::uint32_t n);
// Adds n bytes of the chain at the cursor to the checksum accumulator.
std::uint32_t packet_checksum(std::uint8_t* accumulator, PacketCursor cursor, std::uint32_t n);

// The accumulator is a 2-byte field in network order holding the one's complement of the running
// one's-complement sum; a field of 0 starts a new sum.
// RFC 1071: adds the bytes as big-endian 16-bit words (an odd last byte as a high half).
void ip_checksum(std::uint8_t* accumulator, const void* bytes, std::uint32_t n);
// RFC 1624: takes the old bytes out of the sum and puts the new ones in.
void ip_checksum_update(std::uint8_t* accumulator, const void* old_bytes, std::uint32_t old_count,
                        const void* new_bytes, std::uint32_t new_count);
// Adds the TCP/UDP pseudo header: source, destination, zero, protocol, 16-bit length.
void IP_pseudo_header_sum(std::uint8_t* accumulator, const std::uint8_t* source, const std::uint8_t* destination,
                          std::uint8_t protocol, std::uint16_t length);

// An 8-byte UDP header in a new buffer: the ports as given (network order), length = payload + 8
// (big-endian), checksum 0. 0xE0000006 when the length would pass 65535.
std::uint32_t UDP_build_header(IPSecEngineContext* context, PNDIS_PACKET packet, PNDIS_BUFFER* buffer,
                               std::uint16_t source_port, std::uint16_t destination_port,
                               std::uint32_t payload_length);

// A packet of the adapter's driver with a buffer (chain) of n bytes; on failure everything
// allocated goes back to the driver.
std::uint32_t packet_allocate_single_buffer(IPSecEngineContext* context, PNDIS_PACKET* packet, PNDIS_BUFFER* buffer,
                                            std::uint32_t n);

// 1 when the n bytes are equal, else 0, in a time that depends only on n (for comparing ICVs).
std::uint32_t constant_time_equal(const void* a, const void* b, std::uint32_t n);
