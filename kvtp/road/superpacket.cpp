/*
 * Carries one packet through the engine as a SuperPacket: parsed copies of the link and IP
 * headers, plus a cursor at the payload in the buffer chain. A received packet passes
 * SuperPacket_setup, then SuperPacket_ip_setup; code changes the header copies or swaps the
 * payload, and SuperPacket_write_headers finally puts the headers in front of the payload again.
 * The field packet is the engine's own packet, while given_packet is one it was handed and copies
 * before writing. Whenever a new packet replaces the current one, the link to the given packet
 * moves along with it. Records come from a per-thread pool, with one atomic count of those in use.
 */
#include "kvtp/road/superpacket.h"

#include <atomic>

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "ndis/ndis.h"

namespace {

// The LLC/SNAP bytes that precede the ether type in a Token Ring frame; with the 2-byte type they
// fill the 8-byte snap field.
const std::uint8_t kSnapPrefix[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
// The three lengths are sums of fields: 6 + 6 + 2 = 14 for Ethernet, 1 + 1 + 6 + 6 + 8 = 22 for
// Token Ring, and 2 more for the routing field. They must stay different, since LinkHeaderBytes
// chooses the layout by length alone.
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kTokenRingHeader = 22;
constexpr std::uint32_t kTokenRingRoutedHeader = 24;
constexpr std::uint8_t kRoutingPresent = 0x82;

// WAN frames are read and written with the same 14-byte header as Ethernet.
bool EthernetLike(std::uint32_t medium_code) {
  return medium_code == MEDIUM_CODE_802_3 || medium_code == MEDIUM_CODE_WAN;
}

std::uint32_t Medium(const IPSecEngineContext* context) { return context->adapter_info.medium_code; }

// The bytes left in the cursor's buffer, after moving it past buffers that have none; 0 at the
// chain's end.
std::uint32_t Contiguous(PacketCursor* cursor) {
  while (cursor->buffer != nullptr) {
    const std::uint32_t length = buffer_get_length(cursor->buffer);
    if (length > cursor->offset) return length - cursor->offset;
    cursor->buffer = buffer_get_next(cursor->buffer);
    cursor->offset = 0;
  }
  return 0;
}

// Copies n bytes from one cursor to another, run by contiguous run; both advance (to offset 0 of
// the next buffer at a buffer's end). 0xE0000006 when either chain ends first.
std::uint32_t CopyBytes(PacketCursor* to, PacketCursor* from, std::uint32_t n) {
  // Each round copies the smallest of what is left in the source buffer, in the target buffer and
  // in n. With 100 bytes in the source buffer, 60 in the target buffer and n = 80, the runs are 60
  // and then 20, if the next target buffer has room. On failure earlier runs stay copied.
  while (n > 0) {
    const std::uint32_t source = Contiguous(from);
    const std::uint32_t room = Contiguous(to);
    if (source == 0 || room == 0) return IPSEC_TOO_LARGE;
    std::uint32_t run = source < room ? source : room;
    if (run > n) run = n;
    os_memcpy(buffer_get_data(to->buffer) + to->offset, buffer_get_data(from->buffer) + from->offset, run);
    // Both cursors leave a finished buffer at once, so the position handed back to a caller names
    // the buffer where the next byte lies.
    for (PacketCursor* cursor : {to, from}) {
      cursor->offset += run;
      if (cursor->offset == buffer_get_length(cursor->buffer)) {
        cursor->buffer = buffer_get_next(cursor->buffer);
        cursor->offset = 0;
      }
    }
    n -= run;
  }
  return IPSEC_SUCCESS;
}

// A new engine packet of room + the payload, the payload copied behind the room; the cursor it
// returns is at the payload.
std::uint32_t CopyIntoNewPacket(SuperPacket* packet, std::uint32_t room, PNDIS_PACKET* made, PacketCursor* cursor) {
  PNDIS_BUFFER buffer = nullptr;
  std::uint32_t status = packet_allocate_single_buffer(packet->engine, made, &buffer, room + packet->payload_length);
  if (status != IPSEC_SUCCESS) return status;
  // The work is done on cursor copies, so the SuperPacket is unchanged if this fails. The payload
  // position is saved after the skip and before the copy, which moves the target cursor on to the
  // payload's end.
  PacketCursor to{buffer, 0};
  PacketCursor from = packet->cursor;
  status = packet_skip(&to, room);
  PacketCursor payload = to;
  if (status == IPSEC_SUCCESS) status = CopyBytes(&to, &from, packet->payload_length);
  if (status != IPSEC_SUCCESS) {
    // The new packet is not yet known to anyone else, so it is freed here and the caller sees
    // null.
    shim_free_packet(packet->engine, *made);
    *made = nullptr;
    return status;
  }
  *cursor = payload;
  return IPSEC_SUCCESS;
}

// The new packet takes over what the SuperPacket holds of its given packet.
void TakeOverGiven(SuperPacket* packet, PNDIS_PACKET replacement) {
  // Call this while packet->packet still holds the old packet: that field decides whether an
  // existing link is moved or the given packet is wrapped for the first time. It must also come
  // before the old packet is freed, or the link would be lost. Clearing given_packet leaves the
  // replacement as the sole holder.
  if (packet->packet != nullptr) {
    packet_move_wrapped(replacement, packet->packet);
  } else if (packet->given_packet != nullptr) {
    packet_wrap(replacement, packet->given_packet);
    packet->given_packet = nullptr;
  }
}

// Builds an unrouted header from the addresses and ether type, which must be filled in first. The
// routing bytes are zeroed and the length set to 22, so LinkHeaderBytes leaves them out.
void TokenRingFromCommonView(SuperPacket* packet) {
  TokenRingHeader& header = packet->token_ring;
  header.access_control = 0x10;
  header.frame_control = 0x40;
  os_memcpy(header.destination, packet->destination_mac, 6);
  os_memcpy(header.source, packet->source_mac, 6);
  os_memzero(header.routing, sizeof header.routing);
  os_memcpy(header.snap, kSnapPrefix, sizeof kSnapPrefix);
  os_memcpy(header.snap + 6, packet->ether_type, 2);
  packet->link_header_length = kTokenRingHeader;
}

// Leaves the cursor just behind the link header and records its length, which SuperPacket_setup
// then subtracts from the payload. The header goes through local arrays because it may be spread
// over several buffers.
std::uint32_t ReadLinkHeader(SuperPacket* packet) {
  std::uint32_t medium = Medium(packet->engine);
  if (EthernetLike(medium)) {
    std::uint8_t header[kEthernetHeader];
    if (packet_read(&packet->cursor, header, sizeof header) != IPSEC_SUCCESS) return IPSEC_BAD_HEADER;
    os_memcpy(packet->destination_mac, header, 6);
    os_memcpy(packet->source_mac, header + 6, 6);
    os_memcpy(packet->ether_type, header + 12, 2);
    packet->link_header_length = kEthernetHeader;
    return IPSEC_SUCCESS;
  }
  if (medium != MEDIUM_CODE_802_5) return IPSEC_UNSUPPORTED;
  TokenRingHeader& header = packet->token_ring;
  std::uint8_t start[14];
  // The two bytes after the addresses are either the routing field or the start of the SNAP
  // header, so they are read separately and sorted out below.
  std::uint8_t two[2];
  if (packet_read(&packet->cursor, start, sizeof start) != IPSEC_SUCCESS ||
      packet_read(&packet->cursor, two, sizeof two) != IPSEC_SUCCESS)
    return IPSEC_BAD_HEADER;
  header.access_control = start[0];
  header.frame_control = start[1];
  os_memcpy(header.destination, start + 2, 6);
  os_memcpy(header.source, start + 8, 6);
  // Routed: the two bytes are kept and a full 8-byte SNAP header follows, 14 + 2 + 8 = 24.
  // Otherwise they are its first two bytes and 6 more are read, 14 + 2 + 6 = 22. Just this one
  // value is recognised as routing.
  if (two[0] == kRoutingPresent) {
    os_memcpy(header.routing, two, 2);
    if (packet_read(&packet->cursor, header.snap, 8) != IPSEC_SUCCESS) return IPSEC_BAD_HEADER;
    packet->link_header_length = kTokenRingRoutedHeader;
  } else {
    os_memcpy(header.snap, two, 2);
    if (packet_read(&packet->cursor, header.snap + 2, 6) != IPSEC_SUCCESS) return IPSEC_BAD_HEADER;
    packet->link_header_length = kTokenRingHeader;
  }
  // The common fields are filled for Token Ring too, so other code can read addresses and type
  // without asking for the medium.
  os_memcpy(packet->destination_mac, header.destination, 6);
  os_memcpy(packet->source_mac, header.source, 6);
  os_memcpy(packet->ether_type, header.snap + 6, 2);
  return IPSEC_SUCCESS;
}

// The link header as it goes on the wire.
std::uint32_t LinkHeaderBytes(const SuperPacket* packet, std::uint8_t* out) {
  if (packet->link_header_length == kEthernetHeader) {
    os_memcpy(out, packet->destination_mac, 6);
    os_memcpy(out + 6, packet->source_mac, 6);
    os_memcpy(out + 12, packet->ether_type, 2);
    return kEthernetHeader;
  }
  // Addresses and type come from the Token Ring record here, not from the common fields, so a
  // change must be made in both places, as the two MAC setters do.
  const TokenRingHeader& header = packet->token_ring;
  out[0] = header.access_control;
  out[1] = header.frame_control;
  os_memcpy(out + 2, header.destination, 6);
  os_memcpy(out + 8, header.source, 6);
  std::uint32_t at = 14;
  if (packet->link_header_length == kTokenRingRoutedHeader) {
    os_memcpy(out + at, header.routing, 2);
    at += 2;
  }
  os_memcpy(out + at, header.snap, 8);
  return at + 8;
}

// Builds one fragment as a payload-only packet with its own IP header copy; the headers reach the
// chain when SuperPacket_write_headers runs on it. fragment_word replaces the whole flags and
// offset field, so it must be complete.
std::uint32_t MakeFragment(SuperPacket* fragment, SuperPacket* source, const std::uint8_t* header,
                           std::uint32_t header_length, std::uint32_t fragment_length, std::uint16_t fragment_word,
                           PNDIS_BUFFER* cursor_buffer, std::uint32_t* cursor_offset) {
  std::uint32_t status = SuperPacket_create(fragment, source->engine, fragment_length, source->source_mac,
                                            source->destination_mac, ETHER_TYPE_IPV4);
  if (status != IPSEC_SUCCESS) return status;
  os_memcpy(fragment->ip_header, header, header_length);
  fragment->ip_header_length = header_length;
  os_memcpy(fragment->frame_destination, source->frame_destination, 4);
  std::uint8_t* ip = fragment->ip_header;
  // The total covers this fragment alone: 20 + 1480 = 1500 is stored as 0x05, 0xDC. The checksum
  // is set last because it covers the length and the fragment word.
  std::uint32_t total = header_length + fragment_length;
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[6] = static_cast<std::uint8_t>(fragment_word >> 8);
  ip[7] = static_cast<std::uint8_t>(fragment_word);
  IPHeader_set_checksum(ip);
  // Local cursors are used so that the caller's position advances on success alone.
  PacketCursor from{*cursor_buffer, *cursor_offset};
  PacketCursor to = fragment->cursor;
  status = CopyBytes(&to, &from, fragment_length);
  if (status != IPSEC_SUCCESS) {
    shim_free_packet(fragment->engine, fragment->packet);
    // Cleared so that a later SuperPacket_free does not free the packet a second time.
    fragment->packet = nullptr;
    return status;
  }
  *cursor_buffer = from.buffer;
  *cursor_offset = from.offset;
  SuperPacket_read_transport_peek(fragment);
  return IPSEC_SUCCESS;
}

// SuperPacket records kept for reuse by the thread that freed them, so that the road takes and
// gives back one per packet without the heap and without a lock.
constexpr std::uint32_t kPooledRecords = 16;
constexpr ULONG kRecordTag = NdisTag('K', 'V', 's', 'p');
// A record returns to the pool of the thread that frees it, which need not be the one that
// allocated it. The destructor gives the remaining records back to NDIS when the thread ends.
struct RecordPool {
  SuperPacket* records[kPooledRecords];
  std::uint32_t count = 0;
  ~RecordPool() {
    while (count != 0) NdisFreeMemory(records[--count], sizeof(SuperPacket), 0);
  }
};
thread_local RecordPool t_records;
// Counts the records handed out over all threads; those resting in a pool are not included.
std::atomic<std::uint32_t> g_live_records{0};

}  // namespace

SuperPacket* SuperPacket_allocate() {
  SuperPacket* packet = SuperPacket_allocate_for_setup();
  // Cleared because a pooled record still holds its previous packet's fields.
  if (packet != nullptr) os_memzero(packet, sizeof *packet);
  return packet;
}

// Returns a record with stale or uninitialised contents, or null. It must go through a function
// that clears it, such as SuperPacket_setup or SuperPacket_clone, before any field is read;
// SuperPacket_free would otherwise act on old pointers.
SuperPacket* SuperPacket_allocate_for_setup() {
  SuperPacket* packet = nullptr;
  RecordPool& pool = t_records;
  if (pool.count != 0) {
    packet = pool.records[--pool.count];
  } else {
    PVOID memory = nullptr;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(SuperPacket), kRecordTag) != NDIS_STATUS_SUCCESS) return nullptr;
    packet = static_cast<SuperPacket*>(memory);
  }
  g_live_records.fetch_add(1, std::memory_order_relaxed);
  return packet;
}

std::uint32_t SuperPacket_live() { return g_live_records.load(); }

void SuperPacket_free(SuperPacket* packet) {
  if (packet == nullptr) return;
  IPSecEngineContext* engine = packet->engine;
  // A record that was cleared but never given an engine has nothing to release. given_packet and
  // driver_context are not released here, so whoever must return them has to do so separately.
  if (engine != nullptr) {
    if (packet->packet != nullptr) shim_free_packet(engine, packet->packet);
    SADEntry_release(engine->sad, packet->current_sa);
    SPD_release_pair(engine->spd, packet->policy_entry, packet->sa_bundle);
  }
  g_live_records.fetch_sub(1, std::memory_order_relaxed);
  RecordPool& pool = t_records;
  // A full pool sends the record to NDIS, so a thread keeps at most 16 idle records.
  if (pool.count < kPooledRecords) {
    pool.records[pool.count++] = packet;
    return;
  }
  NdisFreeMemory(packet, sizeof(SuperPacket), 0);
}

std::uint32_t SuperPacket_setup(SuperPacket* packet, IPSecEngineContext* context, PNDIS_PACKET ndis_packet,
                                std::uint32_t engine_owned, PVOID driver_context) {
  // The clearing makes records from SuperPacket_allocate_for_setup usable and sets all flags and
  // references to zero before anything is filled in.
  os_memzero(packet, sizeof *packet);
  packet->cursor = PacketCursor{packet_get_first_buffer(ndis_packet), 0};
  packet->engine = context;
  // An engine-owned packet already has its headers at the front of the chain, so they may later be
  // overwritten in place. A given packet goes into the other field, which makes
  // SuperPacket_own_packet copy it before headers are written.
  if (engine_owned) {
    packet->packet = ndis_packet;
    packet_clear_wrapped(ndis_packet);
    packet->headers_in_place = 1;
  } else {
    packet->given_packet = ndis_packet;
  }
  packet->payload_length = packet_get_total_length(ndis_packet);
  packet->driver_context = driver_context;
  // On failure the record keeps its packet and engine, so SuperPacket_free still frees an
  // engine-owned packet.
  std::uint32_t status = ReadLinkHeader(packet);
  if (status != IPSEC_SUCCESS) return status;
  packet->payload_length -= packet->link_header_length;
  return IPSEC_SUCCESS;
}

std::uint32_t SuperPacket_ip_setup(SuperPacket* packet) {
  // Expects the cursor at the IP header, where SuperPacket_setup leaves it. Reading through a copy
  // keeps the cursor and payload_length unchanged if a check fails, though ip_header may already
  // be filled.
  PacketCursor cursor = packet->cursor;
  if (packet->payload_length < 20 || packet_read(&cursor, packet->ip_header, 20) != IPSEC_SUCCESS)
    return IPSEC_BAD_HEADER;
  std::uint8_t version = IPHeader_get_version(packet->ip_header);
  if (version != 4) {
    os_log_printf(OS_LOG_ERROR, 2600,
                  "SuperPacket_ip_setup IPHeader_get_version failed. Version requested (%d) field(%d)\n", 4,
                  packet->ip_header[0]);
    return IPSEC_BAD_HEADER;
  }
  std::uint32_t header_length = IPHeader_get_length(packet->ip_header);
  if (header_length < 20 || header_length > packet->payload_length) return IPSEC_BAD_HEADER;
  // Options are read after the fixed 20 bytes, once the length has been checked against the
  // payload.
  if (header_length > 20 && packet_read(&cursor, packet->ip_header + 20, header_length - 20) != IPSEC_SUCCESS)
    return IPSEC_BAD_HEADER;
  std::uint32_t total = IPHeader_get_total_length(packet->ip_header);
  // Cuts off link padding: with 46 bytes behind an Ethernet header and a total length of 28, the
  // datagram is 28 bytes and a 20-byte header leaves a payload of 8. A total length above what is
  // present is capped.
  std::uint32_t datagram = total < packet->payload_length ? total : packet->payload_length;
  if (datagram < header_length) return IPSEC_BAD_HEADER;  // a total length shorter than the header
  packet->ip_header_length = header_length;
  packet->cursor = cursor;
  // Cursor and length now describe the bytes behind the IP header; the peek below reads through
  // both, so they are set first.
  packet->payload_length = datagram - header_length;
  packet->headers_changed = 0;
  SuperPacket_read_transport_peek(packet);
  return IPSEC_SUCCESS;
}

// Starts a record that has a link header but no buffers yet. The type is a host value stored high
// byte first, so 0x0800 becomes 08 00.
std::uint32_t SuperPacket_init_link(SuperPacket* packet, IPSecEngineContext* context, const std::uint8_t* source_mac,
                                    const std::uint8_t* destination_mac, std::uint16_t type) {
  os_memzero(packet, sizeof *packet);
  packet->engine = context;
  packet->headers_changed = 1;
  os_memcpy(packet->source_mac, source_mac, 6);
  os_memcpy(packet->destination_mac, destination_mac, 6);
  packet->ether_type[0] = static_cast<std::uint8_t>(type >> 8);
  packet->ether_type[1] = static_cast<std::uint8_t>(type);
  std::uint32_t medium = Medium(context);
  if (EthernetLike(medium)) {
    packet->link_header_length = kEthernetHeader;
    return IPSEC_SUCCESS;
  }
  if (medium != MEDIUM_CODE_802_5) return IPSEC_UNSUPPORTED;
  // Runs after the addresses and type are stored, since it copies them.
  TokenRingFromCommonView(packet);
  return IPSEC_SUCCESS;
}

std::uint32_t SuperPacket_create(SuperPacket* packet, IPSecEngineContext* context, std::uint32_t payload_length,
                                 const std::uint8_t* source_mac, const std::uint8_t* destination_mac,
                                 std::uint16_t type) {
  std::uint32_t status = SuperPacket_init_link(packet, context, source_mac, destination_mac, type);
  if (status != IPSEC_SUCCESS) return status;
  PNDIS_BUFFER buffer = nullptr;
  // The buffer has room for the payload alone and headers_in_place stays 0, so
  // SuperPacket_write_headers will chain a header buffer in front. The payload and the IP header
  // are left for the caller to fill. If the allocation fails, packet->packet is null and the
  // record can still be freed.
  status = packet_allocate_single_buffer(context, &packet->packet, &buffer, payload_length);
  if (status != IPSEC_SUCCESS) return status;
  packet->cursor = PacketCursor{buffer, 0};
  packet->payload_length = payload_length;
  return IPSEC_SUCCESS;
}

// Copies headers and payload for an engine that may sit on another medium. SA and policy
// references are not copied and stay null, so freeing the clone does not release the source's
// references.
std::uint32_t SuperPacket_clone(SuperPacket* packet, IPSecEngineContext* context, SuperPacket* source) {
  os_memzero(packet, sizeof *packet);
  packet->engine = context;
  packet->headers_changed = 1;
  os_memcpy(packet->destination_mac, source->destination_mac, 6);
  os_memcpy(packet->source_mac, source->source_mac, 6);
  os_memcpy(packet->ether_type, source->ether_type, 2);
  std::uint32_t medium = Medium(context);
  if (EthernetLike(medium)) {
    packet->link_header_length = kEthernetHeader;
  } else if (medium == MEDIUM_CODE_802_5) {
    // An Ethernet source has no Token Ring record to copy, so one is built; between two Token Ring
    // adapters the record is copied along with its length, which keeps the routing field.
    if (EthernetLike(Medium(source->engine))) {
      TokenRingFromCommonView(packet);
    } else {
      packet->token_ring = source->token_ring;
      packet->link_header_length = source->link_header_length;
    }
  } else {
    return IPSEC_UNSUPPORTED;
  }
  os_memcpy(packet->ip_header, source->ip_header, source->ip_header_length);
  packet->ip_header_length = source->ip_header_length;
  PNDIS_BUFFER buffer = nullptr;
  std::uint32_t status = packet_allocate_single_buffer(context, &packet->packet, &buffer, source->payload_length);
  if (status != IPSEC_SUCCESS) return status;
  PacketCursor to{buffer, 0};
  // A copy of the cursor, so the source still points at its payload afterwards.
  PacketCursor from = source->cursor;
  status = CopyBytes(&to, &from, source->payload_length);
  if (status != IPSEC_SUCCESS) {
    shim_free_packet(context, packet->packet);
    packet->packet = nullptr;
    return status;
  }
  packet->cursor = PacketCursor{buffer, 0};
  os_memcpy(packet->transport_peek, source->transport_peek, sizeof packet->transport_peek);
  packet->payload_length = source->payload_length;
  // Moved, not shared, so that one record holds it at a time; a failed clone leaves it with the
  // source.
  packet->driver_context = source->driver_context;
  source->driver_context = nullptr;
  return IPSEC_SUCCESS;
}

std::uint32_t SuperPacket_own_packet(SuperPacket* packet, std::uint32_t with_header_room) {
  // An owned packet is left as it is, whether or not it has header room.
  if (packet->packet != nullptr) return IPSEC_SUCCESS;
  // With a 14-byte link header and a 20-byte IP header the payload starts at offset 34. That space
  // is still unwritten, which is why headers_changed is set below.
  std::uint32_t room = with_header_room ? packet->ip_header_length + packet->link_header_length : 0;
  PNDIS_PACKET made = nullptr;
  PacketCursor cursor{};
  std::uint32_t status = CopyIntoNewPacket(packet, room, &made, &cursor);
  if (status != IPSEC_SUCCESS) return status;
  // Comes before the assignment of packet->packet, which TakeOverGiven examines.
  TakeOverGiven(packet, made);
  packet->packet = made;
  packet->cursor = cursor;
  if (with_header_room) {
    packet->headers_in_place = 1;
    packet->headers_changed = 1;
  }
  return IPSEC_SUCCESS;
}

// Copies even when the engine already owns the packet, giving the payload a fresh chain with
// header space matching the current header lengths. The old packet is freed after the link to the
// given packet has been moved, and on failure everything stays as it was.
std::uint32_t SuperPacket_rebuild(SuperPacket* packet) {
  std::uint32_t room = packet->ip_header_length + packet->link_header_length;
  PNDIS_PACKET made = nullptr;
  PacketCursor cursor{};
  std::uint32_t status = CopyIntoNewPacket(packet, room, &made, &cursor);
  if (status != IPSEC_SUCCESS) return status;
  PNDIS_PACKET old = packet->packet;
  TakeOverGiven(packet, made);
  if (old != nullptr) shim_free_packet(packet->engine, old);
  packet->packet = made;
  packet->cursor = cursor;
  packet->headers_changed = 1;
  packet->headers_in_place = 1;
  return IPSEC_SUCCESS;
}

std::uint32_t SuperPacket_linearize(SuperPacket* packet, std::uint32_t force) {
  // Nothing to do when the packet is the engine's own, carries no headers in its chain and the
  // payload starts at the beginning of a buffer. force copies regardless.
  if (!force && packet->packet != nullptr && !packet->headers_in_place && packet->cursor.offset == 0)
    return IPSEC_SUCCESS;
  PNDIS_PACKET made = nullptr;
  PacketCursor cursor{};
  std::uint32_t status = CopyIntoNewPacket(packet, 0, &made, &cursor);
  if (status != IPSEC_SUCCESS) return status;
  return SuperPacket_replace_packet(packet, made, 1);
}

// The replacement must hold the payload and nothing else, since its whole length becomes
// payload_length. With free_old at 0 the old packet is left to the caller.
std::uint32_t SuperPacket_replace_packet(SuperPacket* packet, PNDIS_PACKET replacement, std::uint32_t free_old) {
  PNDIS_PACKET old = packet->packet;
  TakeOverGiven(packet, replacement);
  if (old != nullptr && free_old) shim_free_packet(packet->engine, old);
  packet->packet = replacement;
  // The cursor and length are set before the peek, which reads through them.
  packet->cursor = PacketCursor{packet_get_first_buffer(replacement), 0};
  packet->payload_length = packet_get_total_length(replacement);
  SuperPacket_read_transport_peek(packet);
  packet->headers_in_place = 0;
  return IPSEC_SUCCESS;
}

std::uint32_t SuperPacket_write_headers(SuperPacket* packet) {
  std::uint32_t status = IPSEC_SUCCESS;
  // The steps build on each other: a requested copy first, then ownership of the packet, then
  // header space. After a rebuild the next two find nothing to do.
  if (packet->needs_copy) {
    status = SuperPacket_rebuild(packet);
    if (status != IPSEC_SUCCESS) return status;
    packet->needs_copy = 0;
  }
  status = SuperPacket_own_packet(packet, 1);
  if (status != IPSEC_SUCCESS) return status;
  std::uint32_t header_bytes = packet->ip_header_length + packet->link_header_length;
  // A payload-only packet gets a separate buffer for the headers. The cursor stays valid, because
  // it names the payload's buffer and not a distance from the front.
  if (!packet->headers_in_place) {
    PNDIS_BUFFER front = nullptr;
    NDIS_STATUS allocation = shim_allocate_buffer(packet->engine, &front, header_bytes);
    if (allocation != NDIS_STATUS_SUCCESS) return static_cast<std::uint32_t>(allocation);
    packet_chain_at_front(packet->packet, front);
    packet->headers_in_place = 1;
    packet->headers_changed = 1;
  }
  PNDIS_BUFFER first = packet_get_first_buffer(packet->packet);
  if (first == nullptr) {
    os_log_printf(OS_LOG_ERROR, 2601, "packet_get_first_buffer returned NULL.\n");
    return IPSEC_FAILURE;
  }
  // The headers are joined in a local array and written through a cursor, as the space may span
  // buffers. Writing starts at the front of the chain and does not look at the payload, so space
  // already in place must be exactly as long as both headers; when a header changes length, the
  // packet needs a rebuild first.
  std::uint8_t headers[kTokenRingRoutedHeader + kIpHeaderMax];
  std::uint32_t link = LinkHeaderBytes(packet, headers);
  os_memcpy(headers + link, packet->ip_header, packet->ip_header_length);
  status = packet_write_at(PacketCursor{first, 0}, headers, link + packet->ip_header_length);
  if (status != IPSEC_SUCCESS) return status;
  packet->headers_changed = 0;
  return IPSEC_SUCCESS;
}

void SuperPacket_read_transport_peek(SuperPacket* packet) {
  // A payload under 8 bytes leaves zeros behind it: 5 bytes are followed by 3 zeros. Call this
  // again whenever the payload's start changes.
  os_memzero(packet->transport_peek, sizeof packet->transport_peek);
  std::uint32_t n = packet->payload_length < 8 ? packet->payload_length : 8;
  packet_read_at(packet->cursor, packet->transport_peek, n);
}

std::uint64_t SuperPacket_time(SuperPacket* packet) {
  // The clock is read once and kept, so later calls for this packet see the same time; 0 stands
  // for not yet read.
  if (packet->policy_time == 0) packet->policy_time = os_get_time();
  return packet->policy_time;
}

std::uint32_t SuperPacket_set_destination_mac(SuperPacket* packet, const std::uint8_t* mac) {
  packet->headers_changed = 1;
  os_memcpy(packet->destination_mac, mac, 6);
  // Without this second copy a Token Ring frame would go out with the old address, because
  // LinkHeaderBytes reads the Token Ring record.
  if (Medium(packet->engine) == MEDIUM_CODE_802_5) os_memcpy(packet->token_ring.destination, mac, 6);
  return IPSEC_SUCCESS;
}

std::uint32_t SuperPacket_set_source_mac(SuperPacket* packet, const std::uint8_t* mac) {
  packet->headers_changed = 1;
  os_memcpy(packet->source_mac, mac, 6);
  // Kept in step for the same reason as the destination address.
  if (Medium(packet->engine) == MEDIUM_CODE_802_5) os_memcpy(packet->token_ring.source, mac, 6);
  return IPSEC_SUCCESS;
}

// Starts the shared position at the source's payload and leaves it behind the first fragment,
// ready for SuperPacket_next_fragment. The word 0x2000 is offset 0 with the more-fragments bit, so
// at least one further fragment must follow.
std::uint32_t SuperPacket_first_fragment(SuperPacket* fragment, SuperPacket* source, std::uint32_t fragment_length,
                                         PNDIS_BUFFER* cursor_buffer, std::uint32_t* cursor_offset) {
  *cursor_buffer = source->cursor.buffer;
  *cursor_offset = source->cursor.offset;
  std::uint32_t status = MakeFragment(fragment, source, source->ip_header, source->ip_header_length, fragment_length,
                                      0x2000, cursor_buffer, cursor_offset);
  if (status == IPSEC_SUCCESS) source->cursor = PacketCursor{*cursor_buffer, *cursor_offset};
  return status;
}

std::uint32_t SuperPacket_next_fragment(SuperPacket* fragment, SuperPacket* source, const std::uint8_t* header,
                                        std::uint32_t fragment_length, PNDIS_BUFFER* cursor_buffer,
                                        std::uint32_t* cursor_offset, std::uint32_t byte_offset, std::uint32_t last) {
  // The offset counts units of 8 bytes, so byte_offset must be a multiple of 8. For 1480 it is 185
  // (0xB9), giving 0x20B9, or 0x00B9 for the last fragment.
  auto word = static_cast<std::uint16_t>(((byte_offset / 8) & 0x1FFF) | (last ? 0 : 0x2000));
  // The header is passed in separately and its length read from it, so later fragments may use a
  // header of a different length than the first.
  std::uint32_t status = MakeFragment(fragment, source, header, IPHeader_get_length(header), fragment_length, word,
                                      cursor_buffer, cursor_offset);
  if (status != IPSEC_SUCCESS || !last) return status;
  // The given packet goes back when the last fragment has been handed on.
  if (source->packet != nullptr) {
    packet_move_wrapped(fragment->packet, source->packet);
  } else if (source->given_packet != nullptr) {
    packet_wrap(fragment->packet, source->given_packet);
    source->given_packet = nullptr;
  }
  // The driver's context travels with the last fragment and is cleared in the source, so it has a
  // single holder; earlier fragments carry none.
  fragment->driver_context = source->driver_context;
  source->driver_context = nullptr;
  return IPSEC_SUCCESS;
}
