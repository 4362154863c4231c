// ICMP error messages the engine itself sends towards a packet's source: fragmentation needed,
// time exceeded, and reassembly time exceeded, each quoting the offending packet's IP header and
// the first 8 bytes of its payload.
#pragma once

#include <cstdint>

#include "ndis/packet.h"

struct IPSecEngineContext;
struct IcmpQuote;
struct SuperPacket;

inline constexpr std::uint8_t ICMP_TYPE_DESTINATION_UNREACHABLE = 3;
inline constexpr std::uint8_t ICMP_CODE_FRAGMENTATION_NEEDED = 4;
inline constexpr std::uint8_t ICMP_TYPE_TIME_EXCEEDED = 11;
inline constexpr std::uint8_t ICMP_CODE_TTL_EXCEEDED = 0;
inline constexpr std::uint8_t ICMP_CODE_REASSEMBLY_TIMEOUT = 1;

// The smallest next-hop MTU a fragmentation-needed message may teach (the IPv4 minimum); a smaller
// value from outside is ignored.
inline constexpr std::uint32_t kIcmpMinimumNextHopMtu = 68;

// The quote record of a packet: its IP header with options, up to 8 payload bytes and the source
// hardware address of its frame.
std::uint32_t ICMP_quote_packet(SuperPacket* packet, IcmpQuote* quote);

// Builds and sends an ICMP error (type, code, the 4 bytes after the checksum from `extra`, zero
// when absent, then the quote): towards the adapter when to_adapter is nonzero, else towards the
// stack. 0xE0000002 when the new packet cannot be allocated; a send failure finishes the new
// packet and is returned. The offending packet is not touched.
std::uint32_t ICMP_send_error(IPSecEngineContext* context, const IcmpQuote* quote, std::uint32_t to_adapter,
                              std::uint8_t type, std::uint8_t code, const std::uint8_t* extra,
                              std::uint32_t extra_length);
std::uint32_t ICMP_send_fragmentation_needed(IPSecEngineContext* context, const IcmpQuote* quote,
                                             std::uint32_t to_adapter, std::uint32_t mtu);
std::uint32_t ICMP_send_ttl_exceeded(IPSecEngineContext* context, const IcmpQuote* quote, std::uint32_t to_adapter);
std::uint32_t ICMP_send_reassembly_timeout(IPSecEngineContext* context, const IcmpQuote* quote,
                                           std::uint32_t to_adapter);
// Quotes one held fragment of a timed-out reassembly (its header and the first 8 bytes of its data)
// and sends type 11 code 1.
std::uint32_t ICMP_send_reassembly_timeout_raw(IPSecEngineContext* context, const std::uint8_t* header,
                                               std::uint32_t header_length, std::uint32_t data_length,
                                               PNDIS_BUFFER data, std::uint32_t to_adapter);
