// The packet road: the entries, the inbound road to the unwrapping, the outbound road through the
// fix-ups and the policy step to the SAs of a bundle, and the ends of the road.
//
// Ownership of a SuperPacket: a step that returns a non-negative status has handed the packet on
// or finished it; a step that returns a negative status (consumed included) leaves the SuperPacket
// to its caller, and the entry frees it then.
#include "kvtp/road/packet_road.h"

#include <atomic>

#include "kvtp/road/arp.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/esp_ah.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/icmp_error.h"
#include "kvtp/road/inbound_security.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_frag.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/road/superpacket.h"

namespace {

constexpr std::uint8_t kProtocolIpInIp = 4;

bool HoldsGiven(SuperPacket* packet) {
  return packet->given_packet != nullptr || (packet->packet != nullptr && packet_get_wrapped(packet->packet) != nullptr);
}

// What an entry reports once its SuperPacket has gone as far as it goes. A non-negative status:
// the SuperPacket was handed on or finished, 0. A negative one leaves the SuperPacket here: it is
// freed, and the status is reported while the given packet is still held (so that the slot gives
// it back for a consumed packet, or leaves it with the driver for a failure), else 0.
std::uint32_t Settle(SuperPacket* packet, std::uint32_t status) {
  if (!ipsec_negative(status)) return IPSEC_SUCCESS;
  bool held = HoldsGiven(packet);
  SuperPacket_free(packet);
  return held ? status : IPSEC_SUCCESS;
}

// Starts a journey: a SuperPacket over the frame. An engine-owned packet belongs to the road from
// here on, so every failure frees it.
std::uint32_t Enter(IPSecEngineContext* context, PNDIS_PACKET ndis_packet, std::uint32_t engine_owned, PVOID driver_context,
                    SuperPacket** out) {
  *out = nullptr;
  SuperPacket* packet = SuperPacket_allocate_for_setup();
  if (packet == nullptr) {
    if (engine_owned) shim_free_packet(context, ndis_packet);
    return IPSEC_NO_MEMORY;
  }
  std::uint32_t status = SuperPacket_setup(packet, context, ndis_packet, engine_owned, driver_context);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(packet);  // frees an engine-owned packet with it
    return status;
  }
  *out = packet;
  return IPSEC_SUCCESS;
}

bool EngineEnabled(IPSecEngineContext* context) {
  return std::atomic_ref<std::uint32_t>(context->engine_enabled).load(std::memory_order_relaxed) != 0;
}

// Runs the inbound or outbound modules at a stage; a module that consumed the packet has it
// finished here (the result is then 0 and *finished true).
std::uint32_t InboundModules(SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle, SADEntry* sa,
                             std::uint32_t stage, bool* finished) {
  *finished = false;
  std::uint32_t status = IPFixup_process_inbound(packet->engine->fixup, packet, entry, bundle, sa, stage);
  if (status == IPSEC_CONSUMED) {
    IPSecEngine_finish_inbound(packet, IPSEC_SUCCESS);
    *finished = true;
    return IPSEC_SUCCESS;
  }
  return status;
}

std::uint32_t OutboundModules(SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle, SADEntry* sa,
                              std::uint32_t stage, bool* finished) {
  *finished = false;
  std::uint32_t status = IPFixup_run_outbound(packet->engine->fixup, packet, entry, bundle, sa, stage);
  if (status == IPSEC_CONSUMED) {
    IPSecEngine_finish_outbound(packet, IPSEC_SUCCESS);
    *finished = true;
    return IPSEC_SUCCESS;
  }
  return status;
}

// The frame's IP addresses, as it reached the engine.
void RememberAddresses(SuperPacket* packet) {
  os_memcpy(packet->frame_destination, packet->ip_header + 16, 4);
  os_memcpy(packet->frame_source, packet->ip_header + 12, 4);
}

// The driver said it did not take the packet: the road ends its journey as a drop.
bool NotTaken(std::uint32_t status) { return status == static_cast<std::uint32_t>(NDIS_STATUS_NOT_ACCEPTED); }

void OwnAddress(IPSecEngineContext* context, std::uint8_t* address) {
  const std::uint64_t word = std::atomic_ref<std::uint64_t>(context->ip_info_word).load(std::memory_order_acquire);
  os_memcpy(address, &word, 4);  // the address is the first four bytes of the info
}

// Tunnel mode: the inner header becomes the first payload bytes and a new outer header takes its
// place. ESP copies the payload into a buffer of its own, so for an ESP SA the inner header waits
// in the record; for the others it goes into a buffer of its own in front of the payload.
std::uint32_t PutOuterHeader(SuperPacket* packet, SADEntry* sa, const std::uint8_t* own_address) {
  std::uint32_t inner_length = packet->ip_header_length;
  std::uint32_t inner_total = inner_length + packet->payload_length;
  if (inner_total > kIpPayloadMax) return IPSEC_TOO_LARGE;
  const bool waits = sa->description.index.sa_type == SA_TYPE_ESP;
  if (waits) {
    os_memcpy(packet->inner_header, packet->ip_header, inner_length);
    packet->inner_header_length = inner_length;
    os_memcpy(packet->transport_peek, packet->ip_header, sizeof packet->transport_peek);
  } else {
    PNDIS_BUFFER buffer = nullptr;
    NDIS_STATUS allocation = shim_allocate_buffer(packet->engine, &buffer, inner_length);
    if (allocation != NDIS_STATUS_SUCCESS) return static_cast<std::uint32_t>(allocation);
    os_memcpy(buffer_get_data(buffer), packet->ip_header, inner_length);
    packet_chain_at_front(packet->packet, buffer);
    packet->cursor = PacketCursor{buffer, 0};
  }
  packet->payload_length = inner_total;

  const std::uint8_t* inner = packet->ip_header;
  auto identification = static_cast<std::uint16_t>((inner[4] << 8) | inner[5]);
  bool dont_fragment = (inner[6] & 0x40) != 0;
  if (sa->description.dont_fragment_mode == 2) dont_fragment = true;
  else if (sa->description.dont_fragment_mode == 3) dont_fragment = false;
  std::uint8_t outer[kIpHeaderMax];
  std::uint32_t status = IPHeader_build(outer, own_address, sa->description.index.destination,
                                        static_cast<std::uint16_t>(inner_total), identification, kProtocolIpInIp,
                                        dont_fragment);
  if (status != IPSEC_SUCCESS) return status;  // the buffer is chained: it goes with the packet
  os_memcpy(packet->ip_header, outer, 20);
  packet->ip_header_length = 20;
  packet->headers_changed = 1;
  if (!waits) SuperPacket_read_transport_peek(packet);
  return IPSEC_SUCCESS;
}

// The payload alone in a packet of the engine's own, starting at the first byte of its first
// buffer, so that the SA appliers may put buffers in front of it and behind it.
std::uint32_t OwnPayload(SuperPacket* packet) {
  if (packet->packet == nullptr) return SuperPacket_own_packet(packet, 0);
  if (!packet->headers_in_place && packet->cursor.offset == 0 &&
      packet->cursor.buffer == packet_get_first_buffer(packet->packet))
    return IPSEC_SUCCESS;
  return SuperPacket_linearize(packet, 1);
}

}  // namespace

// Events 11 and 12 of the policy step: {destination, source, protocol, ports} of the selector,
// the direction, the entry's handle, 0 or the bundle's handle, the frame's source.
void IPSecEngine_policy_match_event(IPSecEngineContext* context, std::uint32_t type, const Selector& selector,
                                    std::uint32_t direction, const SPDEntry* entry, const SABundleEntry* bundle,
                                    const std::uint8_t* frame_source) {
  EngineEvent event{};
  event.type = type;
  event.time = os_get_time();
  os_memcpy(event.data, selector.destination, 4);
  os_memcpy(event.data + 4, selector.source, 4);
  os_memcpy(event.data + 8, &selector.protocol, 4);
  os_memcpy(event.data + 12, &selector.source_port, 2);
  os_memcpy(event.data + 14, &selector.destination_port, 2);
  os_memcpy(event.data + 16, &direction, 4);
  os_memcpy(event.data + 20, &entry->handle, 4);
  std::uint32_t bundle_handle = bundle != nullptr ? bundle->handle : 0;
  os_memcpy(event.data + 24, &bundle_handle, 4);
  os_memcpy(event.data + 28, frame_source, 4);
  EventEngine_add_event(context->events, &event);
}

std::uint32_t IPSecEngine_receive_frame(IPSecEngineContext* context, PNDIS_PACKET ndis_packet,
                                        std::uint32_t engine_owned, PVOID receive_context) {
  if (context == nullptr) return IPSEC_NOT_INITIALISED;
  SuperPacket* packet = nullptr;
  std::uint32_t status = Enter(context, ndis_packet, engine_owned, receive_context, &packet);
  engine_count(engine_counters(context).frames_received);
  if (status != IPSEC_SUCCESS) return status;
  if (!EngineEnabled(context)) return Settle(packet, IPSecEngine_pass_up(packet));

  bool finished = false;
  status = InboundModules(packet, nullptr, nullptr, nullptr, FIXUP_STAGE_ENTERED, &finished);
  if (finished) return IPSEC_SUCCESS;
  if (ipsec_negative(status)) return Settle(packet, status);

  if (!context->wan && !MAC_is_group(packet->destination_mac) &&
      !MAC_is_for_adapter(packet->destination_mac, context->adapter_info.mac))
    return Settle(packet, IPSecEngine_pass_up(packet));
  engine_count(engine_counters(context).frames_accepted);
  engine_count(engine_counters(context).bytes_accepted,
               static_cast<std::uint64_t>(packet->payload_length + packet->link_header_length));

  std::uint16_t type = static_cast<std::uint16_t>((packet->ether_type[0] << 8) | packet->ether_type[1]);
  if (type == ETHER_TYPE_IPV4) {
    status = SuperPacket_ip_setup(packet);
    if (status != IPSEC_SUCCESS) return Settle(packet, status);
    RememberAddresses(packet);
    engine_count(engine_counters(context).ipv4_in);
    status = IPFrag_ip_input(context->adapter_fragments, packet);
  } else if (type == ETHER_TYPE_ARP) {
    ARP_input(context->arp, packet);
    status = IPSecEngine_pass_up(packet);
  } else {
    engine_count(engine_counters(context).other_in);
    status = IPSecEngine_pass_up(packet);
  }
  return Settle(packet, status);
}

std::uint32_t IPSecEngine_send_frame(IPSecEngineContext* context, PNDIS_PACKET ndis_packet, std::uint32_t engine_owned,
                                     PVOID send_context) {
  if (context == nullptr) return IPSEC_NOT_INITIALISED;
  engine_count(engine_counters(context).frames_from_stack);
  engine_count(engine_counters(context).bytes_from_stack, static_cast<std::uint64_t>(packet_get_total_length(ndis_packet)));
  SuperPacket* packet = nullptr;
  std::uint32_t status = Enter(context, ndis_packet, engine_owned, send_context, &packet);
  if (status != IPSEC_SUCCESS) return status;
  if (!EngineEnabled(context)) return Settle(packet, IPSecEngine_pass_down(packet));

  std::uint16_t type = static_cast<std::uint16_t>((packet->ether_type[0] << 8) | packet->ether_type[1]);
  if (type == ETHER_TYPE_IPV4) {
    status = SuperPacket_ip_setup(packet);
    if (status != IPSEC_SUCCESS) return Settle(packet, status);
    RememberAddresses(packet);
    ICMP_quote_packet(packet, &packet->icmp_quote);
    engine_count(engine_counters(context).ipv4_from_stack);
    status = IPFrag_ip_input(context->stack_fragments, packet);
  } else if (type == ETHER_TYPE_ARP) {
    status = ARP_input(context->arp, packet);
    if (status != IPSEC_CONSUMED) status = IPSecEngine_pass_down(packet);
  } else {
    engine_count(engine_counters(context).other_from_stack);
    status = IPSecEngine_pass_down(packet);
  }
  return Settle(packet, status);
}

std::uint32_t IPSecEngine_indicate_complete(IPSecEngineContext* context, PNDIS_PACKET packet) {
  if (context == nullptr || context->adapter == nullptr) return IPSEC_NOT_INITIALISED;
  PNDIS_PACKET given = packet_get_wrapped(packet);
  if (given != nullptr) {
    packet_clear_wrapped(packet);
    context->return_packet(context->adapter, given);
  }
  shim_free_packet(context, packet);
  return IPSEC_SUCCESS;
}

std::uint32_t IPSecEngine_send_complete(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status) {
  if (context == nullptr || context->adapter == nullptr) return IPSEC_NOT_INITIALISED;
  PNDIS_PACKET given = packet_get_wrapped(packet);
  if (given != nullptr) {
    packet_clear_wrapped(packet);
    context->send_complete(context->adapter, given, status);
  }
  shim_free_packet(context, packet);
  return IPSEC_SUCCESS;
}

std::uint32_t IPSecEngine_pass_up(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  std::uint32_t status = SuperPacket_write_headers(packet);
  if (status != IPSEC_SUCCESS) return status;
  auto indicated = static_cast<std::uint32_t>(context->indicate_up(context->adapter, packet->packet, packet->driver_context));
  if (ipsec_negative(indicated)) return indicated;
  if (NotTaken(indicated)) return IPSEC_CONSUMED;
  // The packet is the stack's now; it comes back through IPSecEngine_indicate_complete.
  packet->packet = nullptr;
  if (packet->given_packet != nullptr) {
    context->return_packet(context->adapter, packet->given_packet);
    packet->given_packet = nullptr;
  }
  SuperPacket_free(packet);
  return indicated;
}

std::uint32_t IPSecEngine_pass_down(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  std::uint32_t status = SuperPacket_write_headers(packet);
  if (status != IPSEC_SUCCESS) return status;
  auto sent = static_cast<std::uint32_t>(context->send_down(context->adapter, packet->packet, packet->driver_context));
  if (ipsec_negative(sent)) return sent;
  if (NotTaken(sent)) return IPSEC_CONSUMED;
  // The packet is the driver's now, with the given packet it wraps; it comes back through
  // IPSecEngine_send_complete, which completes the given packet then.
  packet->packet = nullptr;
  IPSecEngine_finish_outbound(packet, sent);
  return sent;
}

void IPSecEngine_finish_inbound(SuperPacket* packet, std::uint32_t status) {
  IPSecEngineContext* context = packet->engine;
  if (!ipsec_negative(status) && context->adapter != nullptr) {
    if (packet->given_packet != nullptr) {
      context->return_packet(context->adapter, packet->given_packet);
      packet->given_packet = nullptr;
    }
    PNDIS_PACKET given = packet->packet != nullptr ? packet_get_wrapped(packet->packet) : nullptr;
    if (given != nullptr) {
      packet_clear_wrapped(packet->packet);
      context->return_packet(context->adapter, given);
    }
  }
  SuperPacket_free(packet);
}

void IPSecEngine_finish_outbound(SuperPacket* packet, std::uint32_t status) {
  IPSecEngineContext* context = packet->engine;
  if (!ipsec_negative(status) && context->adapter != nullptr) {
    auto result = static_cast<NDIS_STATUS>(status);
    if (packet->given_packet != nullptr) {
      context->send_complete(context->adapter, packet->given_packet, result);
      packet->given_packet = nullptr;
    }
    PNDIS_PACKET given = packet->packet != nullptr ? packet_get_wrapped(packet->packet) : nullptr;
    if (given != nullptr) {
      packet_clear_wrapped(packet->packet);
      context->send_complete(context->adapter, given, result);
    }
  }
  SuperPacket_free(packet);
}

std::uint32_t IPSecEngine_inbound_continue(SuperPacket* packet) {
  bool finished = false;
  std::uint32_t status = InboundModules(packet, nullptr, nullptr, nullptr, FIXUP_STAGE_WHOLE, &finished);
  if (finished || ipsec_negative(status)) return status;
  packet->sa_depth = static_cast<std::uint32_t>(-1);
  return IPSecEngine_ip_process_security(packet);
}

std::uint32_t IPSecEngine_fragment_to_stack(SuperPacket* packet) {
  return IPFrag_fragment(packet->engine->stack_fragments, packet);
}

std::uint32_t IPSecEngine_outbound_continue(SuperPacket* packet) {
  engine_count(engine_counters(packet->engine).ipv4_from_stack);
  return IPFixup_process_outbound(packet->engine->fixup, packet);
}

std::uint32_t IPSecEngine_apply_policy(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  std::uint64_t now = os_get_time();
  packet->policy_time = now;
  Selector selector{};
  IPSecEngine_build_selector(context, packet->ip_header, &selector, packet->transport_peek);
  SPD_release_pair(context->spd, packet->policy_entry, packet->sa_bundle);
  packet->sa_bundle = nullptr;
  packet->policy_entry = nullptr;

  std::uint32_t entry_event = 0;
  std::uint32_t bundle_event = 0;
  std::uint32_t status = SPD_lookup(&packet->policy_entry, &packet->sa_bundle, context->spd, &selector, &entry_event,
                                    &bundle_event, now);
  if (status == IPSEC_NOT_FOUND) {
    std::uint32_t audit = AuditEngine_add_entry(context->audit, AUDIT_SPD_DISCARD, packet->ip_header + 12,
                                                packet->ip_header + 16, 0, 0, 2, nullptr);
    engine_count(engine_counters(context).outbound_no_policy);
    return ipsec_negative(audit) ? audit : IPSEC_CONSUMED;
  }
  if (status != IPSEC_SUCCESS) return status;
  if (!entry_event)
    IPSecEngine_policy_match_event(context, ENGINE_EVENT_POLICY_MATCH, selector, SPD_OUTBOUND, packet->policy_entry,
                                   nullptr, packet->frame_source);
  if (packet->sa_bundle != nullptr && !bundle_event)
    IPSecEngine_policy_match_event(context, ENGINE_EVENT_BUNDLE_MATCH, selector, SPD_OUTBOUND, packet->policy_entry,
                                   packet->sa_bundle, packet->frame_source);
  return IPSecEngine_apply_policy_action(packet);
}

std::uint32_t IPSecEngine_apply_policy_action(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  IPSecEngineCounters& counters = engine_counters(context);
  SPDEntry* entry = packet->policy_entry;
  switch (entry->action) {
    case SPD_ACTION_BYPASS: {
      bool finished = false;
      std::uint32_t status = OutboundModules(packet, entry, nullptr, nullptr, FIXUP_STAGE_BYPASS, &finished);
      if (finished || ipsec_negative(status)) return status;
      auto payload = static_cast<std::uint64_t>(packet->payload_length);
      engine_count(counters.outbound_bypass);
      engine_count(counters.outbound_bypass_bytes, payload);
      engine_count(counters.outbound_sent);
      engine_count(counters.outbound_bytes_sent, payload + packet->ip_header_length);
      engine_count(counters.outbound_bypass_bytes_second, payload);
      return IPSecEngine_send_resolved(packet);
    }
    case SPD_ACTION_DISCARD: {
      std::uint32_t audit = AuditEngine_add_entry(context->audit, AUDIT_SPD_DISCARD, packet->ip_header + 12,
                                                  packet->ip_header + 16, 0, 0, 3, nullptr);
      engine_count(counters.outbound_discarded);
      return ipsec_negative(audit) ? audit : IPSEC_CONSUMED;
    }
    case SPD_ACTION_PROTECT:
      if (packet->sa_bundle == nullptr) {
        EngineEvent event{};
        event.type = ENGINE_EVENT_SA_ACQUIRE;
        event.time = os_get_time();
        os_memcpy(event.data, packet->ip_header + 16, 4);
        os_memcpy(event.data + 4, packet->ip_header + 12, 4);
        std::uint32_t protocol = packet->ip_header[9];
        os_memcpy(event.data + 8, &protocol, 4);
        os_memcpy(event.data + 12, packet->transport_peek, 4);
        os_memcpy(event.data + 16, &entry->handle, 4);
        EventEngine_add_event(context->events, &event);
        return IPSEC_CONSUMED;
      }
      if (packet->sa_bundle->reference_count == 0) {
        engine_count(counters.outbound_empty_bundle);
        return IPSEC_CONSUMED;
      }
      packet->sa_depth = 0;
      return IPSecEngine_apply_sa_bundle(packet);
    default:
      return IPSEC_BAD_ARGUMENT;
  }
}

std::uint32_t IPSecEngine_apply_sa_bundle(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  IPSecEngineCounters& counters = engine_counters(context);
  SABundleEntry* bundle = packet->sa_bundle;
  std::uint32_t number = packet->sa_depth + 1;
  if (number > bundle->reference_count) {
    engine_count(counters.outbound_bundles_completed);
    engine_count(counters.outbound_sent);
    engine_count(counters.outbound_bytes_sent, static_cast<std::uint64_t>(packet->payload_length));
    return IPSecEngine_send_resolved(packet);
  }
  packet->sa_depth = number;
  SADEntry_release(context->sad, packet->current_sa);
  packet->current_sa = nullptr;

  const sa_index& reference = bundle->references[number - 1];
  if (SAD_lookup(&packet->current_sa, context->sad, &reference) != IPSEC_SUCCESS) {
    engine_count(counters.outbound_sa_missing);
    EngineEvent event = engine_event_for_sa(ENGINE_EVENT_SA_REMOVED, reference, 0);
    EventEngine_add_event(context->events, &event);
    return IPSEC_CONSUMED;
  }
  SADEntry* sa = packet->current_sa;
  // ESP copies the payload from wherever it lies into a packet of its own; the other SAs put
  // buffers in front of the payload and behind it, so it must sit in one of the engine's packets.
  std::uint32_t status = IPSEC_SUCCESS;
  if (sa->description.index.sa_type != SA_TYPE_ESP) {
    status = OwnPayload(packet);
    if (status != IPSEC_SUCCESS) return status;
  }
  if (number == 1) engine_count(counters.outbound_protected);
  engine_count(counters.outbound_sa_applications);

  // The path MTU: an expired value is cleared; the smallest of the bundle's SAs holds.
  if (sa->path_mtu != 0 && sa->path_mtu_expiry < SuperPacket_time(packet)) sa->path_mtu = 0;
  if (sa->path_mtu != 0 && (packet->path_mtu == 0 || sa->path_mtu < packet->path_mtu)) packet->path_mtu = sa->path_mtu;

  bool finished = false;
  status = OutboundModules(packet, packet->policy_entry, bundle, sa, (number - 1) | FIXUP_STAGE_LOOKED_UP, &finished);
  if (finished || ipsec_negative(status)) return status;

  if (sa->description.mode == SA_MODE_TUNNEL) {
    engine_count(counters.outbound_tunnel);
    std::uint8_t own[4];
    OwnAddress(context, own);
    if (os_memcmp(packet->ip_header + 12, own, 4) != 0) {
      // A forwarded packet: one hop more.
      IPHeader_decrement_ttl(packet->ip_header);
      packet->headers_changed = 1;
      if (packet->ip_header[8] == 0) {
        ICMP_send_ttl_exceeded(context, &packet->icmp_quote, 0);
        return IPSEC_CONSUMED;
      }
    }
    status = PutOuterHeader(packet, sa, own);
    if (status != IPSEC_SUCCESS) return status;
  } else if (sa->description.mode == SA_MODE_TRANSPORT) {
    engine_count(counters.outbound_transport);
  } else {
    return IPSEC_UNSUPPORTED;
  }
  return IPSecEngine_apply_sa(packet);
}

std::uint32_t IPSecEngine_next_sa(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  std::uint32_t number = packet->sa_depth;
  std::uint32_t stage = (number - 1) | FIXUP_STAGE_APPLIED;
  if (number == packet->sa_bundle->reference_count) stage |= FIXUP_STAGE_LAST;
  bool finished = false;
  std::uint32_t status =
      OutboundModules(packet, packet->policy_entry, packet->sa_bundle, packet->current_sa, stage, &finished);
  if (finished || ipsec_negative(status)) return status;
  SADEntry_release(context->sad, packet->current_sa);
  packet->current_sa = nullptr;
  return IPSecEngine_apply_sa_bundle(packet);
}

std::uint32_t IPSecEngine_send_resolved(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  if (context->arp != nullptr) return ARP_output(context->arp, packet);
  return IPFrag_fragment(context->adapter_fragments, packet);
}

std::uint32_t IPSecEngine_complete_to_stack(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status) {
  if (context->adapter == nullptr) return IPSEC_NOT_INITIALISED;
  return static_cast<std::uint32_t>(context->send_complete(context->adapter, packet, status));
}

std::uint32_t IPSecEngine_complete_to_adapter(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS /*status*/) {
  if (context->adapter == nullptr) return IPSEC_NOT_INITIALISED;
  return static_cast<std::uint32_t>(context->return_packet(context->adapter, packet));
}

void IPSecEngine_reassembly_timeout_to_adapter(IPSecEngineContext* context, const std::uint8_t* header,
                                               std::uint32_t header_length, std::uint32_t data_length,
                                               PNDIS_BUFFER data) {
  ICMP_send_reassembly_timeout_raw(context, header, header_length, data_length, data, 1);
}

void IPSecEngine_reassembly_timeout_to_stack(IPSecEngineContext* context, const std::uint8_t* header,
                                             std::uint32_t header_length, std::uint32_t data_length,
                                             PNDIS_BUFFER data) {
  ICMP_send_reassembly_timeout_raw(context, header, header_length, data_length, data, 0);
}
