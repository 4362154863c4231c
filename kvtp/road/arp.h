// ARP for the engine's adapters (one state per engine context): next hops learned from ARP frames,
// packets that wait for a next hop's answer, and the proxy answers of the virtual adapter.
#pragma once

#include <cstdint>

#include "kvtp/adapter_info.h"

struct IPSecEngineContext;
struct ARPState;
struct SuperPacket;

// The ARP block of the engine statistics.
struct ARPStatistics {
  std::uint32_t pending_requests;
  std::uint32_t entries;
  std::uint64_t added;
  std::uint64_t learned;
  std::uint64_t queued;
  std::uint64_t given_up;
  std::uint64_t retried_requests;
  std::uint64_t retries;
  std::uint64_t requests_sent;
  std::uint64_t replies_sent;
};
static_assert(sizeof(ARPStatistics) == 72);

// 0, or 0xE0000003 when memory fails.
std::uint32_t ARP_create(ARPState** state, std::uint32_t arp_timeout, std::uint32_t request_timeout,
                         std::uint32_t request_retry, IPSecEngineContext* context, std::uint32_t answer_flag,
                         std::uint32_t any_subnet_flag);
void ARP_destroy(ARPState* state);
// Flushes both tables; resolution is on while IP information is given.
void ARP_reset(ARPState* state, const IPSecEngineIPInfo* info);
// Drops every waiting packet (the adapter is going away); entries and resolution stay.
void ARP_flush(ARPState* state);
std::uint32_t ARP_tick(ARPState* state, std::uint64_t now);
void ARP_get_statistics(ARPState* state, ARPStatistics* statistics);
// An ARP frame on the road: 0xE002000D when the engine answered it itself, else 0 (the frame
// goes on).
std::uint32_t ARP_input(ARPState* state, SuperPacket* packet);
// An IPv4 packet for the adapter: the next hop's MAC, then the adapter-side fragment state. 0 when
// the packet waits for an answer; 0xE002000D when it was dropped (no route, or its next hop's
// queue is full).
std::uint32_t ARP_output(ARPState* state, SuperPacket* packet);

// Learns an address (and sends on every packet that waited for it).
std::uint32_t addARPEntry(ARPState* state, const std::uint8_t* ip, const std::uint8_t* mac);
// A broadcast request for the address, down to the adapter.
std::uint32_t ARP_send_request(ARPState* state, const std::uint8_t* ip);
// The reply to a request (its frame and its 28-byte message) with the hardware address given, up
// to the stack.
std::uint32_t sendARPResponse(ARPState* state, SuperPacket* request, const std::uint8_t* message,
                              const std::uint8_t* mac);

// Bounds on what one state holds: learned entries (a full table first drops an expired entry,
// else the one that expires first), packets waiting for one next hop and waiting in all (a packet
// beyond either is dropped).
inline constexpr std::uint32_t kARPDefaultMaxEntries = 256;
inline constexpr std::uint32_t kARPDefaultMaxQueuedPerHop = 8;
inline constexpr std::uint32_t kARPDefaultMaxPending = 64;
void ARP_set_limits(ARPState* state, std::uint32_t max_entries, std::uint32_t max_queued_per_hop,
                    std::uint32_t max_pending);
