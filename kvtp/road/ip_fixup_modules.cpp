// The fix-up modules of kinds 6, 7 and 9. Their instances hold only a few 16- and 32-bit values
// that the control server may change while packets pass; each is read and written whole.
#include "kvtp/road/ip_fixup_modules.h"

#include <atomic>

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_util.h"
#include "kvtp/db/sad.h"
#include "kvtp/road/superpacket.h"

namespace {

// Alters packets at the stages where the fix-up chain calls it: it recomputes TCP/UDP checksums
// after decapsulation, swaps a configured pair of UDP ports, and puts ESP into UDP or takes it out
// again. An operation tests the stage word first and the packet next, and returns success with the
// packet untouched when either does not concern it. After a change to the transport bytes or the
// cursor the transport peek is read again, because it is a copy that other steps look at.
// Instances come zeroed from one shared create helper, and their settings are read with single
// atomic loads, so packets take no lock here.
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kProtocolEsp = 50;
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint32_t kTcpHeader = 20;
constexpr std::uint32_t kNonEspMarker = 4;  // the zero SPI in front of IKE on the encapsulation port

// Swaps the two bytes, which gives network order on a little-endian machine: 4500 is 0x1194,
// becomes 0x9411, and lies in memory as 11 94.
std::uint16_t NetworkOrder(std::uint16_t host) {
  return static_cast<std::uint16_t>(((host & 0xFF) << 8) | (host >> 8));
}

// The fragment offset is the low 13 bits of bytes 6 and 7. A nonzero offset means the payload does
// not start with a transport header, so no ports or checksum can be read from it.
bool LaterFragment(const std::uint8_t* ip) { return ((ip[6] & 0x1F) | ip[7]) != 0; }
// Adds the first fragment, which has offset 0 but the more-fragments bit 0x20 set. It does have a
// transport header, but not the whole segment.
bool Fragment(const std::uint8_t* ip) { return LaterFragment(ip) || (ip[6] & 0x20) != 0; }

// Relaxed order is enough because a value stands on its own: the atomic access prevents a torn
// read, and no other data is published through it.
std::uint16_t Load16(std::uint16_t& value) { return std::atomic_ref<std::uint16_t>(value).load(std::memory_order_relaxed); }
void Store16(std::uint16_t& value, std::uint16_t v) {
  std::atomic_ref<std::uint16_t>(value).store(v, std::memory_order_relaxed);
}
std::uint32_t Load32(std::uint32_t& value) { return std::atomic_ref<std::uint32_t>(value).load(std::memory_order_relaxed); }
void Store32(std::uint32_t& value, std::uint32_t v) {
  std::atomic_ref<std::uint32_t>(value).store(v, std::memory_order_relaxed);
}

// A get operation's common part: the length is always set.
std::uint32_t GetValue(const void* bytes, std::uint32_t size, void* value, std::uint32_t* length,
                       std::uint32_t capacity) {
  *length = size;
  // A caller can ask for the size with a null value or capacity 0, since the length has been
  // stored by then.
  if (capacity < size || value == nullptr) return IPSEC_BUFFER_TOO_SMALL;
  os_memcpy(value, bytes, size);
  return IPSEC_SUCCESS;
}

// Shared create of the three modules. The result pointer is nulled first, so a failed create
// leaves no stale instance behind.
template <typename Instance>
std::uint32_t Create(void** instance, IPSecEngineContext* context, std::uint32_t kind, std::uint32_t own_kind) {
  *instance = nullptr;
  if (kind != own_kind) return IPSEC_BAD_ARGUMENT;
  auto* made = static_cast<Instance*>(os_malloc(sizeof(Instance)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  // Zero is a meaningful start: a port mapper with both ports 0 does nothing until it is
  // configured.
  os_memzero(made, sizeof *made);
  made->context = context;
  *instance = made;
  return IPSEC_SUCCESS;
}

// Replaces one 16-bit field of a transport header in place, with the incremental checksum update
// of the header's checksum at checksum_at. A UDP checksum of 0 means none and stays 0; a computed
// 0 is sent as 0xFFFF (RFC 768).
std::uint32_t RewritePort(SuperPacket* packet, std::uint8_t* udp, std::uint32_t port_at, std::uint16_t new_port) {
  // The old bytes must be saved before the new port overwrites them, because the incremental
  // update needs both the value leaving the sum and the one entering it.
  std::uint8_t old_bytes[2] = {udp[port_at], udp[port_at + 1]};
  os_memcpy(udp + port_at, &new_port, 2);
  if (udp[6] != 0 || udp[7] != 0) {
    ip_checksum_update(udp + 6, old_bytes, 2, udp + port_at, 2);
    if (udp[6] == 0 && udp[7] == 0) udp[6] = udp[7] = 0xFF;
  }
  std::uint32_t status = packet_write_at(packet->cursor, udp, kUdpHeader);
  if (status != IPSEC_SUCCESS) return status;
  // The peek still holds the old port until it is read again, and later port tests look there and
  // not at the cursor.
  SuperPacket_read_transport_peek(packet);
  return IPSEC_SUCCESS;
}

// The UDP header of a UDP packet that is not a later fragment, or false.
bool ReadUdpHeader(SuperPacket* packet, std::uint8_t* udp) {
  // Byte 9 of the IP header is the protocol. The header is read from the cursor into the caller's
  // 8-byte buffer, so the caller may edit it and write it back.
  if (packet->ip_header[9] != kProtocolUdp || LaterFragment(packet->ip_header)) return false;
  if (packet->payload_length < kUdpHeader) return false;
  return packet_read_at(packet->cursor, udp, kUdpHeader) == IPSEC_SUCCESS;
}

}  // namespace

// --- Kind 6: the TCP/UDP checksum fix-up -------------------------------------------------------

namespace {
struct ChecksumFixup {
  IPSecEngineContext* context;
};
}  // namespace

std::uint32_t IPFixupTCPUDPChecksum_initialize(void** instance, IPSecEngineContext* context, std::uint32_t kind) {
  os_log_printf(OS_LOG_TRACE, 2710, "IPFixupTCPUDPChecksum_initialize\n");
  return Create<ChecksumFixup>(instance, context, kind, FIXUP_CHECKSUM);
}

void IPFixupTCPUDPChecksum_free(void* instance) { os_free(instance); }

// Needed where a NAT changed the outer addresses of transport-mode ESP: the protected checksum
// still covers the old addresses through the pseudo header, so it is computed again over the
// present ones. Packets that cannot be summed pass unchanged, and no path here drops one.
std::uint32_t IPFixupTCPUDPChecksum_inbound(void* /*instance*/, SuperPacket* packet, SPDEntry* /*entry*/,
                                            SABundleEntry* /*bundle*/, SADEntry* sa, std::uint32_t stage) {
  // At the entered stage the packet is neither reassembled nor decrypted, so there is no plain
  // segment to sum. The flag tested next belongs to an SA, hence the null test.
  if (stage == FIXUP_STAGE_ENTERED || sa == nullptr) return IPSEC_SUCCESS;
  if ((sa->description.flags & SA_FLAG_RECOMPUTE_CHECKSUMS) == 0) return IPSEC_SUCCESS;
  const std::uint8_t* ip = packet->ip_header;
  std::uint8_t protocol = ip[9];
  std::uint32_t header_size = 0;
  std::uint32_t checksum_at = 0;
  if (protocol == kProtocolUdp) {
    header_size = kUdpHeader;
    checksum_at = 6;
  } else if (protocol == kProtocolTcp) {
    header_size = kTcpHeader;
    checksum_at = 16;
  } else {
    return IPSEC_SUCCESS;
  }
  // A fragment carries only part of the segment its checksum covers.
  if (Fragment(ip)) return IPSEC_SUCCESS;
  // The segment length comes from the IP header and not from the payload, which may carry trailing
  // padding: total 40 with a 20-byte header gives a segment of 20, even if 26 payload bytes are
  // present. A segment longer than the payload is left alone.
  std::uint32_t total = IPHeader_get_total_length(ip);
  if (total < packet->ip_header_length) return IPSEC_SUCCESS;
  std::uint32_t segment = total - packet->ip_header_length;
  if (segment < header_size || segment > packet->payload_length) return IPSEC_SUCCESS;
  // Sized for the larger of the two headers; UDP fills just the first 8 bytes. TCP options lie
  // beyond byte 20 and are summed with the data.
  std::uint8_t header[kTcpHeader];
  if (packet_read_at(packet->cursor, header, header_size) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  auto received = static_cast<std::uint16_t>((header[checksum_at] << 8) | header[checksum_at + 1]);
  if (received == 0) return IPSEC_SUCCESS;  // none (UDP), or left as it came (TCP)

  std::uint8_t sum[2] = {0, 0};
  IP_pseudo_header_sum(sum, ip + 12, ip + 16, protocol, static_cast<std::uint16_t>(segment));
  // The checksum field has to count as zero in its own sum. Only the local copy is cleared, so the
  // packet keeps its old value if a step below fails.
  header[checksum_at] = header[checksum_at + 1] = 0;
  ip_checksum(sum, header, header_size);
  // A copy of the cursor is advanced, so the packet's own stays on the transport header for the
  // write below. Both header sizes are even, which keeps the 16-bit words aligned between the two
  // parts of the sum.
  PacketCursor data = packet->cursor;
  if (packet_skip(&data, header_size) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  if (packet_checksum(sum, data, segment - header_size) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  auto computed = static_cast<std::uint16_t>((sum[0] << 8) | sum[1]);
  // In one's complement arithmetic 0 and 0xFFFF are equal, but a UDP field of 0 would mean that
  // there is no checksum.
  if (computed == 0) computed = 0xFFFF;
  if (computed != received) {
    if (protocol == kProtocolUdp) os_log_printf(OS_LOG_ERROR, 2711, "UDP Checksum %04x == %04x\n", computed, received);
    else os_log_printf(OS_LOG_ERROR, 2711, "TCP Checksum %04x == %04x\n", computed, received);
  }
  std::uint8_t bytes[2] = {static_cast<std::uint8_t>(computed >> 8), static_cast<std::uint8_t>(computed)};
  // The two bytes are written even if they equal the received ones; a mismatch is logged and then
  // replaced.
  packet_skip_write(packet->cursor, checksum_at, bytes, 2);
  SuperPacket_read_transport_peek(packet);
  return IPSEC_SUCCESS;
}

// --- Kind 7: the UDP port mapper ---------------------------------------------------------------

namespace {
// Maps source port A to B on the way out and destination port B back to A on the way in. With A
// 500 and B 5000, the stack keeps using 500 while the other side sees 5000.
struct PortMapper {
  IPSecEngineContext* context;
  std::uint32_t ports;  // port A then port B as in memory, network order; one word, so set together
};

// Both ports come from one load, so a packet cannot pair the old A with a new B while the control
// server changes them.
void PortsOf(PortMapper* mapper, std::uint16_t* a, std::uint16_t* b) {
  std::uint32_t word = Load32(mapper->ports);
  std::uint8_t bytes[4];
  os_memcpy(bytes, &word, 4);
  os_memcpy(a, bytes, 2);
  os_memcpy(b, bytes + 2, 2);
}
}  // namespace

std::uint32_t IPFixupUDPPortMapper_initialize(void** instance, IPSecEngineContext* context, std::uint32_t kind) {
  os_log_printf(OS_LOG_TRACE, 2712, "IPFixupUDPPortMapper_initialize\n");
  return Create<PortMapper>(instance, context, kind, FIXUP_PORT_MAPPER);
}

void IPFixupUDPPortMapper_free(void* instance) { os_free(instance); }

std::uint32_t IPFixupUDPPortMapper_get(void* instance, std::uint32_t type, void* value, std::uint32_t* length,
                                       std::uint32_t capacity) {
  auto* mapper = static_cast<PortMapper*>(instance);
  if (type != UDP_PORT_MAPPER_PORTS) {
    *length = 0;
    return IPSEC_UNSUPPORTED;
  }
  std::uint32_t word = Load32(mapper->ports);
  return GetValue(&word, 4, value, length, capacity);
}

std::uint32_t IPFixupUDPPortMapper_set(void* instance, std::uint32_t type, const void* value, std::uint32_t length) {
  auto* mapper = static_cast<PortMapper*>(instance);
  if (type != UDP_PORT_MAPPER_PORTS) return IPSEC_UNSUPPORTED;
  // The value is the two ports in network order: 500 and 5000 are the bytes 01 F4 13 88. Four zero
  // bytes switch the mapping off.
  if (length != 4 || value == nullptr) return IPSEC_TOO_LARGE;
  std::uint32_t word = 0;
  os_memcpy(&word, value, 4);
  Store32(mapper->ports, word);
  return IPSEC_SUCCESS;
}

std::uint32_t IPFixupUDPPortMapper_outbound(void* instance, SuperPacket* packet, SPDEntry* /*entry*/,
                                            SABundleEntry* /*bundle*/, SADEntry* /*sa*/, std::uint32_t stage) {
  // Rewrites at the policy step, before any SA is applied, while the UDP header is still in the
  // clear.
  if (stage != FIXUP_STAGE_WHOLE) return IPSEC_SUCCESS;
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  PortsOf(static_cast<PortMapper*>(instance), &a, &b);
  if (a == 0 && b == 0) return IPSEC_SUCCESS;
  std::uint8_t udp[kUdpHeader];
  // Both sides of the comparison are in network order, so no swap is needed.
  if (!ReadUdpHeader(packet, udp) || os_memcmp(udp, &a, 2) != 0) return IPSEC_SUCCESS;
  RewritePort(packet, udp, 0, b);
  return IPSEC_SUCCESS;
}

std::uint32_t IPFixupUDPPortMapper_inbound(void* instance, SuperPacket* packet, SPDEntry* /*entry*/,
                                           SABundleEntry* /*bundle*/, SADEntry* /*sa*/, std::uint32_t stage) {
  // Accepts stages with bit 0x20 below 0x100: 0x20 plus the depth after the policy accepted the
  // packet, and also the bypass stage 0xE0, which contains that bit. By then the UDP header is
  // plain.
  if ((stage & FIXUP_STAGE_LAST) == 0 || stage >= FIXUP_STAGE_WHOLE) return IPSEC_SUCCESS;
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  PortsOf(static_cast<PortMapper*>(instance), &a, &b);
  if (a == 0 && b == 0) return IPSEC_SUCCESS;
  std::uint8_t udp[kUdpHeader];
  if (!ReadUdpHeader(packet, udp) || os_memcmp(udp + 2, &b, 2) != 0) return IPSEC_SUCCESS;
  RewritePort(packet, udp, 2, a);
  return IPSEC_SUCCESS;
}

// --- Kind 9: UDP encapsulation of ESP (RFC 3948) ----------------------------------------------

namespace {
// The two ports play different parts: port_1 is the peer's port for SAs that give none, port_2 is
// the own port, used for sending and to recognise arriving packets.
struct UdpEncapsulation {
  IPSecEngineContext* context;
  std::uint32_t last_destination;  // as in memory, network order
  std::uint16_t port_1;            // network order
  std::uint16_t port_2;
};
}  // namespace

// The zeroed ports are replaced by 4500 before the instance is used, so encapsulation works
// without any set call.
std::uint32_t IPFixupUDPEncapsulation_initialize(void** instance, IPSecEngineContext* context, std::uint32_t kind) {
  std::uint32_t status = Create<UdpEncapsulation>(instance, context, kind, FIXUP_UDP_ENCAPSULATION);
  if (status != IPSEC_SUCCESS) return status;
  auto* made = static_cast<UdpEncapsulation*>(*instance);
  made->port_1 = NetworkOrder(kUdpEncapsulationPort);
  made->port_2 = NetworkOrder(kUdpEncapsulationPort);
  return IPSEC_SUCCESS;
}

void IPFixupUDPEncapsulation_free(void* instance) { os_free(instance); }

// The stored network-order bytes are handed out unswapped. An unknown type sets the length to 0.
std::uint32_t IPFixupUDPEncapsulation_get(void* instance, std::uint32_t type, void* value, std::uint32_t* length,
                                          std::uint32_t capacity) {
  auto* module = static_cast<UdpEncapsulation*>(instance);
  switch (type) {
    case UDP_ENCAPSULATION_LAST_DESTINATION: {
      std::uint32_t destination = Load32(module->last_destination);
      return GetValue(&destination, 4, value, length, capacity);
    }
    case UDP_ENCAPSULATION_PORT_1: {
      std::uint16_t port = Load16(module->port_1);
      return GetValue(&port, 2, value, length, capacity);
    }
    case UDP_ENCAPSULATION_PORT_2: {
      std::uint16_t port = Load16(module->port_2);
      return GetValue(&port, 2, value, length, capacity);
    }
    default:
      *length = 0;
      return IPSEC_UNSUPPORTED;
  }
}

// The last destination is refused here because the outbound path alone writes it.
std::uint32_t IPFixupUDPEncapsulation_set(void* instance, std::uint32_t type, const void* value,
                                          std::uint32_t length) {
  auto* module = static_cast<UdpEncapsulation*>(instance);
  if (type != UDP_ENCAPSULATION_PORT_1 && type != UDP_ENCAPSULATION_PORT_2) return IPSEC_UNSUPPORTED;
  if (length != 2 || value == nullptr) return IPSEC_TOO_LARGE;
  std::uint16_t port = 0;
  os_memcpy(&port, value, 2);
  Store16(type == UDP_ENCAPSULATION_PORT_1 ? module->port_1 : module->port_2, port);
  return IPSEC_SUCCESS;
}

std::uint32_t IPFixupUDPEncapsulation_outbound(void* instance, SuperPacket* packet, SPDEntry* /*entry*/,
                                               SABundleEntry* /*bundle*/, SADEntry* sa, std::uint32_t stage) {
  // Only the call after a bundle's last SA has 0x20 with an SA: only an outermost ESP is wrapped.
  if ((stage & FIXUP_STAGE_LAST) == 0 || sa == nullptr) return IPSEC_SUCCESS;
  if (sa->description.index.sa_type != SA_TYPE_ESP) return IPSEC_SUCCESS;
  if ((sa->description.flags & SA_FLAG_UDP_ENCAPSULATION) == 0) return IPSEC_SUCCESS;
  auto* module = static_cast<UdpEncapsulation*>(instance);
  IPSecEngineContext* context = packet->engine;
  engine_count(engine_counters(context).udp_esp_sent);
  std::uint32_t destination = 0;
  os_memcpy(&destination, packet->ip_header + 16, 4);
  // Recorded together with the count before the checks below, so both also cover a packet that
  // then fails.
  Store32(module->last_destination, destination);

  // The IP total length has 16 bits. With a 20-byte header, a payload of 65507 just fits (20 +
  // 65507 + 8 = 65535) and 65508 is refused.
  if (packet->ip_header_length + packet->payload_length + kUdpHeader > 0xFFFF) return IPSEC_TOO_LARGE;
  if (packet->packet == nullptr) {  // the ESP step leaves the payload in a packet of the engine's own
    std::uint32_t owned = SuperPacket_own_packet(packet, 0);
    if (owned != IPSEC_SUCCESS) return owned;
  }
  // A port given by the SA wins over the module's default, so peers behind different NAT mappings
  // can have different ports.
  std::uint16_t peer_port = sa->description.peer_port_given != 0 ? sa->description.peer_port : Load16(module->port_1);
  PNDIS_BUFFER buffer = nullptr;
  std::uint32_t status =
      UDP_build_header(context, packet->packet, &buffer, Load16(module->port_2), peer_port, packet->payload_length);
  if (status != IPSEC_SUCCESS) return status;
  // The header goes in as a buffer of its own in front of the ESP data, which therefore need not
  // be moved. The cursor then has to point at this buffer, or later steps would start at the ESP
  // header.
  packet_chain_at_front(packet->packet, buffer);
  packet->cursor = PacketCursor{buffer, 0};
  // Raised after the header was built, since the build call takes the length without the UDP
  // header.
  packet->payload_length += kUdpHeader;
  packet->headers_changed = 1;
  IPHeader_add_total_length(packet->ip_header, static_cast<std::int32_t>(kUdpHeader));
  IPHeader_set_protocol(packet->ip_header, kProtocolUdp);
  SuperPacket_read_transport_peek(packet);
  return IPSEC_SUCCESS;
}

std::uint32_t IPFixupUDPEncapsulation_inbound(void* instance, SuperPacket* packet, SPDEntry* /*entry*/,
                                              SABundleEntry* /*bundle*/, SADEntry* /*sa*/, std::uint32_t stage) {
  // Runs on the reassembled packet, before an SA is looked up, so that the rest of the road sees
  // plain ESP.
  if (stage != FIXUP_STAGE_WHOLE) return IPSEC_SUCCESS;
  auto* module = static_cast<UdpEncapsulation*>(instance);
  std::uint8_t udp[kUdpHeader];
  if (!ReadUdpHeader(packet, udp)) return IPSEC_SUCCESS;
  std::uint16_t own_port = Load16(module->port_2);
  // UDP to other ports is ordinary traffic and passes untouched.
  if (os_memcmp(udp + 2, &own_port, 2) != 0) return IPSEC_SUCCESS;
  IPSecEngineContext* context = packet->engine;
  std::uint8_t marker[kNonEspMarker];
  // Needs 12 bytes, the UDP header and one SPI; a keep-alive has 9. Such packets are consumed and
  // do not reach the stack.
  if (packet->payload_length < kUdpHeader + kNonEspMarker ||
      packet_skip_read(packet->cursor, kUdpHeader, marker, kNonEspMarker) != IPSEC_SUCCESS) {
    // A NAT keep-alive (one byte 0xFF) or anything else too short to hold an SPI.
    engine_count(engine_counters(context).udp_encapsulation_too_short);
    return IPSEC_CONSUMED;
  }
  if ((marker[0] | marker[1] | marker[2] | marker[3]) == 0) return IPSEC_SUCCESS;  // IKE: the stack's
  engine_count(engine_counters(context).udp_esp_received);
  // Removes the header by moving the cursor, with no copying. If this fails, neither lengths nor
  // protocol have been changed yet.
  std::uint32_t status = packet_skip(&packet->cursor, kUdpHeader);
  if (status != IPSEC_SUCCESS) return status;
  packet->payload_length -= kUdpHeader;
  SuperPacket_read_transport_peek(packet);
  IPHeader_set_protocol(packet->ip_header, kProtocolEsp);
  // Payload and IP total length must shrink by the same 8 bytes: a total of 128 becomes 120.
  IPHeader_add_total_length(packet->ip_header, -static_cast<std::int32_t>(kUdpHeader));
  packet->headers_changed = 1;
  return IPSEC_SUCCESS;
}
