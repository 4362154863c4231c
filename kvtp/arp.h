// ARP for the engine's adapters (one state per engine context). Resolution itself comes with the
// ARP tables; until then ARP frames pass through and IP packets keep the addresses they have.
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
std::uint32_t ARP_tick(ARPState* state, std::uint64_t now);
void ARP_get_statistics(ARPState* state, ARPStatistics* statistics);
// An ARP frame on the road: 0xE002000D when the engine answered it itself, else 0 (the frame
// goes on).
std::uint32_t ARP_input(ARPState* state, SuperPacket* packet);
// An IPv4 packet for the adapter: the next hop's MAC, then the adapter-side fragment state.
std::uint32_t ARP_output(ARPState* state, SuperPacket* packet);
