// The inbound unwrapping, level by level, and the inbound policy check of the innermost packet.
#include "kvtp/road/inbound_security.h"

#include <atomic>

#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/esp_ah.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/icmp_error.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/road/ipcomp.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/road/superpacket.h"

namespace {

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolIpInIp = 4;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kProtocolEsp = 50;
constexpr std::uint8_t kProtocolAh = 51;
constexpr std::uint8_t kProtocolIpcomp = 108;

constexpr std::uint8_t kIcmpRedirect = 5;
constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpFragmentationNeeded = 4;
// The fixed part of an ICMP message; in the error messages read here the quoted IP header starts
// this many bytes into the payload.
constexpr std::uint32_t kIcmpHeader = 8;

// Picks the audit type for a failed SA lookup. The one caller gets this far only with AH, ESP or
// IPComp, because IPSecEngine_read_spi refuses other values first, so 13 stands for IPComp.
std::uint32_t AuditTypeOfProtocol(std::uint32_t protocol) {
  switch (protocol) {
    case SA_TYPE_AH: return 5;
    case SA_TYPE_ESP: return 12;
    default: return 13;
  }
}

// The inbound modules at a stage; a consumed packet is finished here and *finished set.
std::uint32_t Modules(SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle, SADEntry* sa, std::uint32_t stage,
                      bool* finished) {
  *finished = false;
  std::uint32_t status = IPFixup_process_inbound(packet->engine->fixup, packet, entry, bundle, sa, stage);
  if (status == IPSEC_CONSUMED) {
    // The packet is ended here and success is returned in place of IPSEC_CONSUMED, since the road
    // ends a packet itself when it sees that status and would otherwise end this one twice.
    // Callers must test the finished flag and return without using the packet again.
    IPSecEngine_finish_inbound(packet, IPSEC_SUCCESS);
    *finished = true;
    return IPSEC_SUCCESS;
  }
  return status;
}

// Address and mask are packed into one 64-bit word and fetched with a single atomic load, so a
// change made by another thread can never yield the new address with the old mask.
void OwnAddress(IPSecEngineContext* context, IPSecEngineIPInfo* info) {
  const std::uint64_t word = std::atomic_ref<std::uint64_t>(context->ip_info_word).load(std::memory_order_acquire);
  os_memcpy(info, &word, sizeof *info);
}

// A value that cannot be read counts as 0. IPSecEngine_process_icmp takes 0 as the order to drop,
// so a failed read leads to the stricter outcome.
std::uint32_t GlobalPolicyValue(SPD* spd, std::uint32_t index) {
  std::uint32_t value = 0;
  std::uint32_t length = 0;
  if (SPD_get_global_policy_value(spd, index, &value, &length, sizeof value) != IPSEC_SUCCESS) return 0;
  return value;
}

// Must run before the packet is handed on, because it reads the packet's lengths. With a 20-byte
// IP header and 100 payload bytes it adds 120 to the delivered bytes and 100 to the payload bytes.
void CountDelivered(SuperPacket* packet) {
  IPSecEngineCounters& counters = engine_counters(packet->engine);
  engine_count(counters.inbound_delivered);
  engine_count(counters.bytes_delivered, static_cast<std::uint64_t>(packet->ip_header_length + packet->payload_length));
  engine_count(counters.payload_bytes_delivered, static_cast<std::uint64_t>(packet->payload_length));
}

// The policy check of a packet that is not addressed to the engine or carries no further level.
std::uint32_t LinearizeAndCheck(SuperPacket* packet) {
  std::uint32_t status = SuperPacket_linearize(packet, 1);
  if (status != IPSEC_SUCCESS) return status;
  return IPSecEngine_inbound_policy_check(packet);
}

}  // namespace

// The value is assembled in host order from big-endian bytes: 00 00 10 01 gives 0x1001, or 4097.
// On failure *spi is left unwritten.
std::uint32_t IPSecEngine_read_spi(std::uint32_t protocol, PacketCursor cursor, std::uint32_t* spi) {
  std::uint8_t bytes[4];
  switch (protocol) {
    case SA_TYPE_ESP:
      if (packet_read_at(cursor, bytes, 4) != IPSEC_SUCCESS) return IPSEC_TOO_LARGE;
      break;
    case SA_TYPE_AH:
      if (packet_skip_read(cursor, 4, bytes, 4) != IPSEC_SUCCESS) return IPSEC_TOO_LARGE;
      break;
    case SA_TYPE_IPCOMP:
      // A CPI has only 16 bits, so the upper two bytes are zeroed and the result fits the same
      // 32-bit field as an SPI: CPI 0x1234 becomes 0x00001234.
      bytes[0] = bytes[1] = 0;
      if (packet_skip_read(cursor, 2, bytes + 2, 2) != IPSEC_SUCCESS) return IPSEC_TOO_LARGE;
      break;
    default:
      return IPSEC_UNSUPPORTED;
  }
  *spi = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  return IPSEC_SUCCESS;
}

void IPSecEngine_build_selector(IPSecEngineContext* /*context*/, const std::uint8_t* ip_header, Selector* selector,
                                const std::uint8_t* first_payload_bytes) {
  // Zeroing first means that fields without a presence flag, such as the ports of an ICMP packet,
  // hold 0 and not leftovers from the stack.
  os_memzero(selector, sizeof *selector);
  selector->presence = SELECTOR_HAS_DESTINATION | SELECTOR_HAS_SOURCE | SELECTOR_HAS_PROTOCOL |
                       SELECTOR_HAS_SOURCE_PORT | SELECTOR_HAS_DESTINATION_PORT;
  selector->destination_kind = SELECTOR_SINGLE;
  selector->source_kind = SELECTOR_SINGLE;
  // Addresses and ports are copied as they stand in the packet, in network byte order, with no
  // swapping.
  os_memcpy(selector->destination, ip_header + 16, 4);
  os_memcpy(selector->source, ip_header + 12, 4);
  std::uint8_t protocol = ip_header[9];
  selector->protocol = protocol;
  // The low 13 bits of header bytes 6 and 7 are the fragment offset. Bytes 20 00 (more fragments,
  // offset 0) are a first fragment, which still carries the ports; 20 B9 gives offset 185, or 1480
  // bytes, where the payload start is mid-data and must not be read as ports.
  bool later_fragment = (((ip_header[6] & 0x1F) << 8) | ip_header[7]) != 0;
  if (later_fragment || (protocol != kProtocolTcp && protocol != kProtocolUdp)) {
    selector->presence &= ~(SELECTOR_HAS_SOURCE_PORT | SELECTOR_HAS_DESTINATION_PORT);
  } else {
    os_memcpy(&selector->source_port, first_payload_bytes, 2);
    os_memcpy(&selector->destination_port, first_payload_bytes + 2, 2);
  }
  if (protocol == kProtocolIcmp) selector->presence |= SELECTOR_ICMP;
}

// Dispatches on the protocol byte of the current IP header. Each unwrapping step rewrites or
// replaces that header and comes back here, so the levels are a mutual recursion that ends in a
// policy check, a drop or an error.
std::uint32_t IPSecEngine_ip_process_security(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  // The depth enters as -1, so the outermost header is level 0. It is also the index of the next
  // free sa_path slot and therefore the number of levels already unwrapped: after one ESP layer
  // the second call sees 1, with slot 0 filled.
  packet->sa_depth += 1;
  // Has to come before any use of sa_path at this depth. Depths 0 to 15 go on and 16 is refused,
  // which also bounds the recursion when packets are nested deeply.
  if (packet->sa_depth >= kInboundLevelsMax) {
    os_log_printf(OS_LOG_ERROR, 2900,
                  "   IPSecEngine_ip_process_security: *ERROR* Inbound packet unwrapping exceeded %d levels of "
                  "recursion\n",
                  kInboundLevelsMax);
    return IPSEC_TOO_LARGE;
  }
  IPSecEngineIPInfo own{};
  OwnAddress(context, &own);
  // Only packets for the engine's own address or a broadcast are unwrapped. Anything else is
  // judged as it is, even if it carries ESP or AH for another host.
  if (!IPAddress_is_local_or_broadcast(packet->ip_header + 16, own.address, own.mask)) {
    if (packet->sa_depth == 0) return IPSecEngine_inbound_policy_check(packet);
    return LinearizeAndCheck(packet);
  }
  switch (packet->ip_header[9]) {
    case kProtocolEsp: return IPSecEngine_ip_process_sa(packet, SA_TYPE_ESP);
    case kProtocolAh: return IPSecEngine_ip_process_sa(packet, SA_TYPE_AH);
    case kProtocolIpcomp: return IPSecEngine_ip_process_sa(packet, SA_TYPE_IPCOMP);
    case kProtocolIpInIp: return IPSecEngine_process_inner_packet(packet);
    case kProtocolIcmp:
      // Only ICMP that arrived unprotected gets this special treatment. An ICMP message that came
      // out of an SA or an inner packet goes straight to the policy check.
      if (packet->sa_depth == 0) {
        std::uint32_t drop = 0;
        std::uint32_t pass = 0;
        IPSecEngine_process_icmp(packet, &drop, &pass);
        // A passed message is delivered without consulting the inbound policy, so the delivery
        // counters that the policy check would update are updated here.
        if (pass) {
          engine_count(engine_counters(context).icmp_let_through);
          std::uint32_t status = SuperPacket_linearize(packet, 1);
          if (status != IPSEC_SUCCESS) return status;
          CountDelivered(packet);
          return IPFixup_deliver_inbound(context->fixup, packet);
        }
        if (drop) {
          engine_count(engine_counters(context).icmp_consumed);
          return IPSEC_CONSUMED;
        }
      }
      // Also reached at level 0 when neither flag was set, which includes a fragmentation-needed
      // message whose MTU has just been learned: the policy still decides whether the stack sees
      // it.
      return LinearizeAndCheck(packet);
    default:
      return LinearizeAndCheck(packet);
  }
}

// Handles one SA level: reads the SPI, records the level in sa_path, finds the SA, runs the
// fix-ups and hands over to the protocol's own step. A packet too short to hold an SPI is dropped.
std::uint32_t IPSecEngine_ip_process_sa(SuperPacket* packet, std::uint32_t protocol) {
  IPSecEngineContext* context = packet->engine;
  std::uint32_t spi = 0;
  if (IPSecEngine_read_spi(protocol, packet->cursor, &spi) != IPSEC_SUCCESS) return IPSEC_CONSUMED;
  // The slot serves twice, as the key of the lookup below and as the record of this level that the
  // policy check later compares with the policy. The destination comes from the header of this
  // level, which differs from the outer one inside a tunnel.
  sa_index& slot = packet->sa_path[packet->sa_depth];
  slot.spi = spi;
  os_memcpy(slot.destination, packet->ip_header + 16, 4);
  slot.sa_type = protocol;

  // The packet holds one SA at a time. The previous level's entry is given back before the new
  // lookup, and the pointer is cleared so that a failed lookup does not leave a released entry
  // behind.
  SADEntry_release(context->sad, packet->current_sa);
  packet->current_sa = nullptr;
  if (SAD_lookup(&packet->current_sa, context->sad, &slot) != IPSEC_SUCCESS) {
    engine_count(engine_counters(context).inbound_sa_lookups_failed);
    os_log_printf(OS_LOG_INFO, 2901, "SAD Entry not found\n");
    std::uint32_t audit = AuditEngine_add_entry(context->audit, AuditTypeOfProtocol(protocol), packet->ip_header + 12,
                                                packet->ip_header + 16, spi, 0, 0, nullptr);
    // An unknown SA normally just drops the packet; a failure to write the audit record takes
    // precedence and is returned instead.
    return ipsec_negative(audit) ? audit : IPSEC_CONSUMED;
  }
  IPSecEngineCounters& counters = engine_counters(context);
  // Counts packets, while the next counter counts levels: a packet with AH around ESP adds 1 here
  // and 2 there.
  if (packet->sa_depth == 0) engine_count(counters.inbound_protected);
  engine_count(counters.inbound_sa_applications);

  bool finished = false;
  // The stage number includes the depth, so the modules can tell which level they are called for.
  // They run after the SA is known but before its data is authenticated, decrypted or
  // decompressed.
  std::uint32_t status =
      Modules(packet, nullptr, nullptr, packet->current_sa, packet->sa_depth + FIXUP_STAGE_LOOKED_UP, &finished);
  if (finished || ipsec_negative(status)) return status;
  switch (protocol) {
    case SA_TYPE_AH:
      engine_count(counters.inbound_ah);
      return IPSecEngine_process_ah(packet);
    case SA_TYPE_ESP:
      engine_count(counters.inbound_esp);
      return IPSecEngine_process_esp(packet);
    default:
      engine_count(counters.inbound_ipcomp);
      return IPSecEngine_process_ipcomp(packet);
  }
}

// No SA is looked up, yet the level takes a sa_path slot like the others, so the policy check sees
// that the packet came through a tunnel.
std::uint32_t IPSecEngine_process_inner_packet(SuperPacket* packet) {
  IPSecEngineCounters& counters = engine_counters(packet->engine);
  sa_index& slot = packet->sa_path[packet->sa_depth];
  slot.spi = 0;
  os_memcpy(slot.destination, packet->ip_header + 16, 4);
  slot.sa_type = SA_TYPE_IPCOMP;  // protocol 4 with SPI 0: plain IP in IP
  if (packet->sa_depth == 0) engine_count(counters.inbound_protected);
  engine_count(counters.inbound_sa_applications);
  engine_count(counters.inbound_tunnel);
  std::uint32_t status = SuperPacket_linearize(packet, 1);
  if (status != IPSEC_SUCCESS) return status;
  // From here the packet's header fields describe the inner packet, which is why the outer
  // destination had to be saved in the slot before this call.
  status = SuperPacket_ip_setup(packet);
  if (status != IPSEC_SUCCESS) return status;
  return IPSecEngine_ip_process_security(packet);
}

// AH_input reports what followed the AH header, and that value tells IPSecEngine_decapsulate how
// to go on. A negative status stops before any header is rewritten.
std::uint32_t IPSecEngine_process_ah(SuperPacket* packet) {
  std::uint8_t next_header = 0;
  std::uint32_t status = AH_input(packet, &next_header);
  if (ipsec_negative(status)) return status;
  return IPSecEngine_decapsulate(packet, next_header);
}

// Unlike AH and IPComp this step does not call IPSecEngine_decapsulate itself; the status of
// ESP_process_incoming_payload is the result of the level.
std::uint32_t IPSecEngine_process_esp(SuperPacket* packet) {
  std::uint32_t status = SuperPacket_linearize(packet, 1);
  if (status != IPSEC_SUCCESS) return status;
  return ESP_process_incoming_payload(packet);
}

std::uint32_t IPSecEngine_process_ipcomp(SuperPacket* packet) {
  std::uint8_t header[4];
  // The length is tested first so that the subtraction below cannot wrap. The read moves the
  // packet's own cursor past the IPComp header, and payload_length must shrink with it: 100
  // becomes 96.
  if (packet->payload_length < 4 || packet_read(&packet->cursor, header, 4) != IPSEC_SUCCESS) return IPSEC_CONSUMED;
  packet->payload_length -= 4;
  std::uint32_t status = IPComp_input(packet, header);
  if (ipsec_negative(status)) return status;
  // The first byte of the IPComp header names the protocol of the data that was compressed.
  return IPSecEngine_decapsulate(packet, header[0]);
}

// Expects the security header to be removed already, with payload_length covering just what is
// left. The mode comes from the SA and not from the packet, so the packet cannot choose how it is
// unwrapped.
std::uint32_t IPSecEngine_decapsulate(SuperPacket* packet, std::uint8_t next_header) {
  IPSecEngineCounters& counters = engine_counters(packet->engine);
  SADEntry* sa = packet->current_sa;
  if (sa == nullptr) return IPSEC_BAD_ARGUMENT;
  if (sa->description.mode == SA_MODE_TUNNEL) {
    engine_count(counters.inbound_tunnel);
    // A tunnel SA must contain a whole IP packet; any other content is dropped and not
    // reinterpreted as transport mode.
    if (next_header != kProtocolIpInIp) {
      os_log_printf(OS_LOG_INFO, 2902, "Supposed tunnel packet - was not ip protocol\n");
      return IPSEC_CONSUMED;
    }
    std::uint32_t status = SuperPacket_ip_setup(packet);
    if (status != IPSEC_SUCCESS) return IPSEC_CONSUMED;  // an inner packet that cannot be read is dropped
  } else if (sa->description.mode == SA_MODE_TRANSPORT) {
    engine_count(counters.inbound_transport);
    // The outer IP header stays in use in transport mode, but its length and protocol still
    // describe the protected packet. With a 20-byte header and 1000 bytes left the total becomes
    // 1020; a sum above 65535 does not fit the 16-bit field and is dropped.
    std::uint32_t total = packet->ip_header_length + packet->payload_length;
    if (total > 0xFFFF) return IPSEC_CONSUMED;
    IPHeader_set_total_length(packet->ip_header, static_cast<std::uint16_t>(total));
    // The next level dispatches on this byte. Left at the AH or IPComp number, the payload would
    // be taken for another security header.
    IPHeader_set_protocol(packet->ip_header, next_header);
    packet->headers_changed = 1;
    // The policy check takes the ports from this peek, so it has to be read again now that the
    // transport header is at the front of the payload.
    SuperPacket_read_transport_peek(packet);
  } else {
    return IPSEC_UNSUPPORTED;
  }
  bool finished = false;
  std::uint32_t status =
      Modules(packet, nullptr, nullptr, sa, packet->sa_depth + FIXUP_STAGE_APPLIED, &finished);
  if (finished || ipsec_negative(status)) return status;
  return IPSecEngine_ip_process_security(packet);
}

// Decides the fate of a fully unwrapped packet. Nothing is accepted by default: no matching entry,
// a discard entry and an unknown action all end in a drop.
std::uint32_t IPSecEngine_inbound_policy_check(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  IPSecEngineCounters& counters = engine_counters(context);
  Selector selector{};
  IPSecEngine_build_selector(context, packet->ip_header, &selector, packet->transport_peek);
  // The pair left from an earlier check is released and cleared before the lookup stores new
  // pointers into the same fields.
  SPD_release_pair(context->spd, packet->policy_entry, packet->sa_bundle);
  packet->sa_bundle = nullptr;
  packet->policy_entry = nullptr;
  std::uint32_t entry_event = 0;
  std::uint32_t bundle_event = 0;
  // sa_depth is passed as the number of filled path slots, so an unprotected packet is checked
  // with an empty path.
  std::uint32_t status = SPD_check_inbound(&packet->policy_entry, &packet->sa_bundle, context->spd, &selector,
                                           packet->sa_path, packet->sa_depth, &entry_event, &bundle_event,
                                           SuperPacket_time(packet));
  if (status == IPSEC_NOT_FOUND) {
    std::uint32_t audit = AuditEngine_add_entry(context->audit, AUDIT_SPD_DISCARD, packet->ip_header + 12,
                                                packet->ip_header + 16, 0, 0, 0, nullptr);
    engine_count(counters.inbound_no_policy);
    return ipsec_negative(audit) ? audit : IPSEC_CONSUMED;
  }
  if (status != IPSEC_SUCCESS) return status;
  SPDEntry* entry = packet->policy_entry;
  SABundleEntry* bundle = packet->sa_bundle;
  // A nonzero entry_event suppresses the match event; the bundle event further down follows the
  // same rule.
  if (!entry_event)
    IPSecEngine_policy_match_event(context, ENGINE_EVENT_POLICY_MATCH, selector, SPD_INBOUND, entry, nullptr,
                                   packet->frame_source);

  bool finished = false;
  switch (entry->action) {
    case SPD_ACTION_PROTECT:
      // The policy demands protection, so a packet that arrived in the clear, or whose SAs matched
      // no bundle, is dropped even though its addresses and ports fit the entry.
      if (packet->sa_depth == 0 || bundle == nullptr) {
        engine_count(counters.inbound_unprotected_dropped);
        return IPSEC_CONSUMED;
      }
      if (!bundle_event)
        IPSecEngine_policy_match_event(context, ENGINE_EVENT_BUNDLE_MATCH, selector, SPD_INBOUND, entry, bundle,
                                       packet->frame_source);
      status = Modules(packet, entry, bundle, packet->current_sa, packet->sa_depth + FIXUP_STAGE_LAST, &finished);
      if (finished) return IPSEC_SUCCESS;
      if (!ipsec_negative(status)) engine_count(counters.inbound_protected_accepted);
      break;
    case SPD_ACTION_DISCARD: {
      std::uint32_t audit = AuditEngine_add_entry(context->audit, AUDIT_SPD_DISCARD, packet->ip_header + 12,
                                                  packet->ip_header + 16, 0, 0, 1, nullptr);
      engine_count(counters.inbound_discarded);
      return ipsec_negative(audit) ? audit : IPSEC_CONSUMED;
    }
    case SPD_ACTION_BYPASS:
      status = Modules(packet, entry, nullptr, nullptr, FIXUP_STAGE_BYPASS, &finished);
      if (finished) return IPSEC_SUCCESS;
      if (!ipsec_negative(status)) {
        engine_count(counters.inbound_bypass);
        engine_count(counters.inbound_bypass_bytes,
                     static_cast<std::uint64_t>(packet->ip_header_length + packet->payload_length));
      }
      break;
    default:
      return IPSEC_CONSUMED;
  }
  // Reached only from the protect and bypass cases. The modules use entry and bundle, so the
  // release has to wait until they have run, and it happens before a module's failure is returned
  // so that both outcomes give the pair back.
  SPD_release_pair(context->spd, packet->policy_entry, packet->sa_bundle);
  packet->sa_bundle = nullptr;
  packet->policy_entry = nullptr;
  if (ipsec_negative(status)) return status;
  CountDelivered(packet);
  return IPFixup_deliver_inbound(context->fixup, packet);
}

// Gives its verdict only through drop and pass; the status is success on every path. Messages that
// are malformed or of no interest leave both at 0 and so fall to the ordinary policy check. The
// packet's cursor is not moved.
std::uint32_t IPSecEngine_process_icmp(SuperPacket* packet, std::uint32_t* drop, std::uint32_t* pass) {
  *drop = 0;
  *pass = 0;
  IPSecEngineContext* context = packet->engine;
  std::uint8_t icmp[kIcmpHeader];
  if (packet_read_at(packet->cursor, icmp, sizeof icmp) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  std::uint8_t type = icmp[0];
  std::uint8_t code = icmp[1];
  if (type != kIcmpUnreachable && type != kIcmpRedirect) return IPSEC_SUCCESS;
  // 36 is the 8-byte ICMP header, a 20-byte quoted IP header and 8 bytes of quoted payload, enough
  // to hold the SPI of ESP, AH or IPComp.
  if (packet->payload_length < 36) return IPSEC_SUCCESS;
  std::uint8_t quoted[kIpHeaderMax];
  if (packet_skip_read(packet->cursor, kIcmpHeader, quoted, 20) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  std::uint32_t quoted_length = IPHeader_get_length(quoted);
  if (quoted_length < 20) return IPSEC_SUCCESS;
  if (quoted_length > 20) {
    // Options lengthen the quoted header, so the minimum is checked again: a 24-byte header needs
    // 8 + 24 + 8 = 40 bytes.
    if (packet->payload_length < kIcmpHeader + quoted_length + 8) return IPSEC_SUCCESS;
    if (packet_skip_read(packet->cursor, kIcmpHeader + 20, quoted + 20, quoted_length - 20) != IPSEC_SUCCESS)
      return IPSEC_SUCCESS;
  }

  if (type == kIcmpRedirect) {
    // Codes 0 and 1 are redirects for a network and for a host; other codes are left to the
    // policy.
    if (code != 0 && code != 1) return IPSEC_SUCCESS;
    if (GlobalPolicyValue(context->spd, 0) == 0) *drop = 1;
    else *pass = 1;
    return IPSEC_SUCCESS;
  }
  if (code != kIcmpFragmentationNeeded) return IPSEC_SUCCESS;
  if (GlobalPolicyValue(context->spd, 1) == 0) {
    *drop = 1;
    return IPSEC_SUCCESS;
  }
  std::uint32_t protocol = 0;
  // Only packets that went out under an SA have a path MTU to adjust here, so a quote of any other
  // protocol is left to the policy.
  switch (quoted[9]) {
    case kProtocolEsp: protocol = SA_TYPE_ESP; break;
    case kProtocolAh: protocol = SA_TYPE_AH; break;
    case kProtocolIpcomp: protocol = SA_TYPE_IPCOMP; break;
    default: return IPSEC_SUCCESS;
  }
  // The quoted SPI or CPI behind the quoted header.
  PacketCursor behind = packet->cursor;
  if (packet_skip(&behind, kIcmpHeader + quoted_length) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  sa_index index{};
  if (IPSecEngine_read_spi(protocol, behind, &index.spi) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  // The quote is of a packet that was sent, so its destination is the remote end and the key finds
  // the outbound SA.
  os_memcpy(index.destination, quoted + 16, 4);
  index.sa_type = protocol;
  // The next-hop MTU is the last 16 bits of the ICMP header, big-endian: 05 78 gives 1400.
  std::uint32_t mtu = (std::uint32_t{icmp[6]} << 8) | icmp[7];
  // A next-hop MTU below the IPv4 minimum teaches nothing: the SA keeps its path MTU.
  if (mtu < kIcmpMinimumNextHopMtu) return IPSEC_SUCCESS;
  SADEntry* sa = nullptr;
  if (SAD_lookup(&sa, context->sad, &index) != IPSEC_SUCCESS) return IPSEC_SUCCESS;
  std::uint64_t now = os_get_time();
  // An expired value is forgotten first, since 0 means unknown. Without this a path that has
  // recovered could never get a larger MTU again.
  if (sa->path_mtu != 0 && sa->path_mtu_expiry < now) sa->path_mtu = 0;
  // A live value can only go down. With 1400 stored, 1300 replaces it and restarts the lifetime,
  // while 1450 or a repeated 1400 changes nothing and does not extend the expiry.
  if (sa->path_mtu == 0 || sa->path_mtu > mtu) {
    sa->path_mtu = mtu;
    sa->path_mtu_expiry = now + context->path_mtu_lifetime;
    os_log_printf(OS_LOG_INFO, 2903, "Path MTU set for new SA spi=%d mtu=%d\n", index.spi, mtu);
  }
  // Gives back the reference taken by the lookup; this SA is separate from the packet's
  // current_sa.
  SADEntry_release(context->sad, sa);
  return IPSEC_SUCCESS;
}
