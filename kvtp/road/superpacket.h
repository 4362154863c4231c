// The SuperPacket: the engine's record of one packet in flight, beside the NDIS packet. Headers
// are edited in the record and written into the packet only when it leaves the engine; payloads
// are read and written in place across the packet's buffers.
#pragma once

#include <cstdint>

#include "kvtp/db/engine_records.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/road/packet_util.h"
#include "ndis/packet.h"

struct IPSecEngineContext;
struct SPDEntry;
struct SABundleEntry;
struct SADEntry;

inline constexpr std::uint32_t kSaPathSlots = 16;
inline constexpr std::uint16_t ETHER_TYPE_IPV4 = 0x0800;
inline constexpr std::uint16_t ETHER_TYPE_ARP = 0x0806;

// The 802.5 header as it is kept: access and frame control, the addresses, two bytes that are
// routing bytes or the start of the LLC/SNAP header, and the LLC/SNAP header.
struct TokenRingHeader {
  std::uint8_t access_control;
  std::uint8_t frame_control;
  std::uint8_t destination[6];
  std::uint8_t source[6];
  std::uint8_t routing[2];
  std::uint8_t snap[8];  // AA AA 03 00 00 00 and the type
};

// What an ICMP error quotes of the packet.
struct IcmpQuote {
  std::uint8_t ip_header[kIpHeaderMax];
  std::uint32_t ip_header_length;
  std::uint8_t payload[8];
  std::uint32_t payload_length;
  std::uint8_t source_mac[6];
};

struct SuperPacket {
  PNDIS_PACKET given_packet;  // the driver's or the stack's packet while not wrapped in `packet`
  std::uint32_t link_header_length;
  TokenRingHeader token_ring;
  std::uint8_t destination_mac[6];
  std::uint8_t source_mac[6];
  std::uint8_t ether_type[2];  // as on the wire
  std::uint32_t headers_changed;
  std::uint32_t ip_header_length;
  std::uint8_t ip_header[kIpHeaderMax];
  std::uint8_t transport_peek[8];
  std::uint32_t payload_length;
  // Tunnel mode before ESP: the inner IP header, counted in payload_length as its first bytes but
  // not in the chain; the ESP step puts it in front of the payload in its own buffer. 0 when the
  // chain holds the whole payload.
  std::uint32_t inner_header_length;
  std::uint8_t inner_header[kIpHeaderMax];
  PacketCursor cursor;  // the first payload byte
  std::uint32_t path_mtu;
  PNDIS_PACKET packet;  // the engine's own packet, which may wrap the given one
  std::uint8_t frame_destination[4];
  std::uint8_t frame_source[4];
  std::uint32_t headers_in_place;
  std::uint32_t needs_copy;
  IPSecEngineContext* engine;
  SPDEntry* policy_entry;
  SABundleEntry* sa_bundle;
  std::uint32_t sa_depth;
  SADEntry* current_sa;
  // The engine clock as the road read it for this packet: when the outbound policy step took it,
  // or on the first step that needed the time; 0 before.
  std::uint64_t policy_time;
  sa_index sa_path[kSaPathSlots];
  IcmpQuote icmp_quote;
  PVOID driver_context;  // handed back with the packet; null for packets the engine built
};

// A zeroed record (null without memory), and its release. Records are kept per thread for
// reuse, so the road takes no heap block and no lock per packet.
SuperPacket* SuperPacket_allocate();
// A record for SuperPacket_setup, which zeroes it: the same record, not zeroed twice.
SuperPacket* SuperPacket_allocate_for_setup();
// Frees the engine packet through FreePacket and the references, then the record; the given
// packet is not touched.
void SuperPacket_free(SuperPacket* packet);
// Records allocated and not yet freed (tests).
std::uint32_t SuperPacket_live();

std::uint32_t SuperPacket_setup(SuperPacket* packet, IPSecEngineContext* context, PNDIS_PACKET ndis_packet,
                                std::uint32_t engine_owned, PVOID driver_context);
std::uint32_t SuperPacket_ip_setup(SuperPacket* packet);
std::uint32_t SuperPacket_init_link(SuperPacket* packet, IPSecEngineContext* context, const std::uint8_t* source_mac,
                                    const std::uint8_t* destination_mac, std::uint16_t type);
std::uint32_t SuperPacket_create(SuperPacket* packet, IPSecEngineContext* context, std::uint32_t payload_length,
                                 const std::uint8_t* source_mac, const std::uint8_t* destination_mac,
                                 std::uint16_t type);
std::uint32_t SuperPacket_clone(SuperPacket* packet, IPSecEngineContext* context, SuperPacket* source);

std::uint32_t SuperPacket_own_packet(SuperPacket* packet, std::uint32_t with_header_room);
std::uint32_t SuperPacket_rebuild(SuperPacket* packet);
std::uint32_t SuperPacket_linearize(SuperPacket* packet, std::uint32_t force);
std::uint32_t SuperPacket_replace_packet(SuperPacket* packet, PNDIS_PACKET replacement, std::uint32_t free_old);
std::uint32_t SuperPacket_write_headers(SuperPacket* packet);
void SuperPacket_read_transport_peek(SuperPacket* packet);
// The engine clock for the packet's steps: read once, on the first step that asks, and kept in
// policy_time (the clock counts milliseconds, a packet's journey takes a few microseconds).
std::uint64_t SuperPacket_time(SuperPacket* packet);
std::uint32_t SuperPacket_set_destination_mac(SuperPacket* packet, const std::uint8_t* mac);
std::uint32_t SuperPacket_set_source_mac(SuperPacket* packet, const std::uint8_t* mac);

// Fragments: the first copies the source's header (more fragments, offset 0); a later one takes a
// fragment header (IPHeader_fragment_header) and its byte offset. Each copies its payload from the
// cursor given in (the source's cursor for the first), which is left behind the bytes copied. The
// last fragment takes over the source's given packet and driver context.
std::uint32_t SuperPacket_first_fragment(SuperPacket* fragment, SuperPacket* source, std::uint32_t fragment_length,
                                         PNDIS_BUFFER* cursor_buffer, std::uint32_t* cursor_offset);
std::uint32_t SuperPacket_next_fragment(SuperPacket* fragment, SuperPacket* source, const std::uint8_t* header,
                                        std::uint32_t fragment_length, PNDIS_BUFFER* cursor_buffer,
                                        std::uint32_t* cursor_offset, std::uint32_t byte_offset, std::uint32_t last);
