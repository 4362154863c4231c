// IP fragmentation and reassembly (two states per engine context: the adapter side and the stack
// side). Each state cuts packets that do not fit its MTU and rebuilds datagrams from their
// fragments, keyed by source, destination, protocol and identification (RFC 791).
#pragma once

#include <cstdint>

#include "ndis/packet.h"

struct IPSecEngineContext;
struct IPFragState;
struct SuperPacket;

// The fragmentation block of the engine statistics.
struct IPFragStatistics {
  std::uint32_t held_fragments;
  std::uint32_t held_reassemblies;
  std::uint64_t passed_whole;
  std::uint64_t fragmented;
  std::uint64_t dropped_dont_fragment;
  std::uint64_t fragments_sent;
  std::uint64_t dropped_bad_checksum;
  std::uint64_t unfragmented_received;
  std::uint64_t fragments_received;
  std::uint64_t reassembled;
  std::uint64_t fragments_reassembled;
  std::uint64_t fragments_timed_out;
  std::uint64_t reassemblies_timed_out;
};
static_assert(sizeof(IPFragStatistics) == 96);

// Hands on a packet that fits the MTU, or a complete packet.
using IPFragPacketFn = std::uint32_t (*)(SuperPacket* packet);
// Completes a fragment's NDIS packet of the engine context.
using IPFragCompletionFn = std::uint32_t (*)(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status);
// Told of each fragment of a reassembly that timed out.
using IPFragTimeoutFn = void (*)(IPSecEngineContext* context, const std::uint8_t* header, std::uint32_t header_length,
                                 std::uint32_t data_length, PNDIS_BUFFER data);

// 0, or 0xE0000003 when memory fails.
std::uint32_t IPFrag_create(IPFragState** state, std::uint32_t timeout_ms, std::uint32_t mtu,
                            std::uint32_t check_checksum, IPFragPacketFn send, IPFragPacketFn continue_with,
                            IPFragCompletionFn completion1, IPFragCompletionFn completion2,
                            IPFragTimeoutFn timeout_notice, IPSecEngineContext* context);
void IPFrag_destroy(IPFragState* state);
// Drops every reassembly, counted as timed out, without ICMP (the adapter is going away: the
// buffers go back to its driver while it is still there).
void IPFrag_flush(IPFragState* state);
std::uint32_t IPFrag_tick(IPFragState* state, std::uint64_t now);
void IPFrag_get_statistics(IPFragState* state, IPFragStatistics* statistics);
// An IPv4 packet into the state: a complete packet goes on to the state's continue step.
std::uint32_t IPFrag_ip_input(IPFragState* state, SuperPacket* packet);
// A packet out of the state: the packet whole, or each of its fragments, goes to the send step.
std::uint32_t IPFrag_fragment(IPFragState* state, SuperPacket* packet);

// Bounds on what one state holds while it rebuilds datagrams: a new reassembly beyond the count,
// or a fragment beyond the bytes (its data and 128 bytes for its record), first drops the oldest reassemblies (counted as timed out,
// without ICMP).
inline constexpr std::uint32_t kIPFragDefaultMaxReassemblies = 64;
inline constexpr std::uint32_t kIPFragDefaultMaxHeldBytes = 256 * 1024;
void IPFrag_set_limits(IPFragState* state, std::uint32_t max_reassemblies, std::uint32_t max_held_bytes);
// The fragments one datagram may hold (a 65535-byte datagram cut at an MTU of 576 needs 118): the
// fragment over it drops the datagram's reassembly, counted as timed out, without ICMP.
inline constexpr std::uint32_t kIPFragMaxFragmentsPerDatagram = 128;
// Datagrams dropped because they would rebuild to more than 65535 bytes.
std::uint64_t IPFrag_oversized_drops(IPFragState* state);
