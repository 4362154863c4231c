// The IP fix-up chain of an engine context (tag "IPTX"): the fix-up modules run at fixed points
// of the packet road. Only what the engine context calls is declared so far; the modules come
// with the chain itself.
#pragma once

#include <cstdint>

struct IPSecEngineContext;
struct IPFixupChain;
struct SuperPacket;

// The fix-up block of the engine statistics.
struct IPFixupStatistics {
  std::uint64_t inbound_delivered;
  std::uint64_t inbound_udp;
  std::uint64_t inbound_tcp;
  std::uint64_t inbound_icmp;
  std::uint64_t inbound_reserved[3];
  std::uint64_t outbound_entering;
  std::uint64_t outbound_udp;
  std::uint64_t outbound_tcp;
  std::uint64_t outbound_icmp;
  std::uint64_t outbound_reserved[3];
};
static_assert(sizeof(IPFixupStatistics) == 112);

// A step of the road the chain hands packets to.
using IPFixupStep = std::uint32_t (*)(SuperPacket* packet);

// 0, or 0xE0000003 without memory.
std::uint32_t IPFixup_create_chain(IPFixupChain** chain, IPSecEngineContext* context, IPFixupStep outbound_step,
                                   IPFixupStep stack_side_step);
void IPFixup_destroy_chain(IPFixupChain* chain);
void IPFixup_tick(IPFixupChain* chain, std::uint64_t now);
void IPFixup_get_statistics(IPFixupChain* chain, IPFixupStatistics* statistics);
