// The inbound unwrapping of a complete IPv4 packet from an adapter, level by level (AH, ESP,
// IPComp, tunnels and plain IP in IP addressed to the engine, at most sixteen levels), the
// inbound policy check of the innermost packet against the SAs it came through, and the judging
// of ICMP messages addressed to the engine itself (redirects, fragmentation needed).
//
// Every step returns a status: below 0x80000000 success; 0xE002000D when the step dropped the
// packet or took it over (the road then ends it); 0xE0000006 when the recursion limit or a buffer
// limit was hit; 0xE0000008 for an unsupported value.
#pragma once

#include <cstdint>

#include "kvtp/db/engine_records.h"
#include "kvtp/road/packet_util.h"

struct IPSecEngineContext;
struct SuperPacket;

// The most levels one packet is unwrapped through.
inline constexpr std::uint32_t kInboundLevelsMax = 16;

// The entry of every level; the road calls it with the SA depth at -1, and every unwrapped level
// calls it again.
std::uint32_t IPSecEngine_ip_process_security(SuperPacket* packet);
// One AH (2), ESP (3) or IPComp (4) level: the SA lookup and the level's own processing.
std::uint32_t IPSecEngine_ip_process_sa(SuperPacket* packet, std::uint32_t protocol);
// IP in IP addressed to the engine, without an SA.
std::uint32_t IPSecEngine_process_inner_packet(SuperPacket* packet);
std::uint32_t IPSecEngine_process_ah(SuperPacket* packet);
std::uint32_t IPSecEngine_process_esp(SuperPacket* packet);
std::uint32_t IPSecEngine_process_ipcomp(SuperPacket* packet);
// After an AH, ESP or IPComp level: by the SA's mode the inner packet or the restored transport
// header, the level's fix-ups, then the next level.
std::uint32_t IPSecEngine_decapsulate(SuperPacket* packet, std::uint8_t next_header);
// The innermost packet against the inbound policy; accepted packets go to the stack.
std::uint32_t IPSecEngine_inbound_policy_check(SuperPacket* packet);
// An ICMP message addressed to the engine: sets drop or pass, or neither.
std::uint32_t IPSecEngine_process_icmp(SuperPacket* packet, std::uint32_t* drop, std::uint32_t* pass);
// The SPI (ESP: 4 bytes at 0; AH: 4 bytes at 4) or CPI (IPComp: 2 bytes at 2) at the cursor, the
// cursor left where it is; 0xE0000006 when the packet is too short, 0xE0000008 for another
// protocol.
std::uint32_t IPSecEngine_read_spi(std::uint32_t protocol, PacketCursor cursor, std::uint32_t* spi);
// The selector of a packet (both directions): flags 0x1F, protocol, addresses, and the ports from
// the first 4 payload bytes; no ports for a later fragment or a protocol other than TCP and UDP;
// ICMP adds flag 0x80.
void IPSecEngine_build_selector(IPSecEngineContext* context, const std::uint8_t* ip_header, Selector* selector,
                                const std::uint8_t* first_payload_bytes);
