// The entries and ends of the packet road. Until the policy step, fix-ups, fragmentation and ARP
// join the road, every frame passes through the engine unchanged, as with the engine disabled:
// into a SuperPacket, then straight to the other side.
#include "kvtp/packet_road.h"

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/superpacket.h"

namespace {

bool HoldsGiven(SuperPacket* packet) {
  return packet->given_packet != nullptr || (packet->packet != nullptr && packet_get_wrapped(packet->packet) != nullptr);
}

// What an entry reports once its SuperPacket has gone as far as it goes. A SuperPacket handed on
// (pass up or down took the packet) is gone, and the given packet is wrapped in what went on, so
// the engine gives it back later: 0. A failure leaves the SuperPacket here: it is freed, and the
// failure is reported while the given packet is still the driver's, else 0.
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
  SuperPacket* packet = SuperPacket_allocate();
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

}  // namespace

std::uint32_t IPSecEngine_receive_frame(IPSecEngineContext* context, PNDIS_PACKET ndis_packet,
                                        std::uint32_t engine_owned, PVOID receive_context) {
  if (context == nullptr) return IPSEC_NOT_INITIALISED;
  engine_count(context->counters.frames_received);
  SuperPacket* packet = nullptr;
  std::uint32_t status = Enter(context, ndis_packet, engine_owned, receive_context, &packet);
  if (status != IPSEC_SUCCESS) return status;
  status = IPSecEngine_pass_up(packet);
  return Settle(packet, status);
}

std::uint32_t IPSecEngine_send_frame(IPSecEngineContext* context, PNDIS_PACKET ndis_packet, std::uint32_t engine_owned,
                                     PVOID send_context) {
  if (context == nullptr) return IPSEC_NOT_INITIALISED;
  engine_count(context->counters.frames_from_stack);
  engine_count(context->counters.bytes_from_stack, static_cast<std::uint64_t>(packet_get_total_length(ndis_packet)));
  SuperPacket* packet = nullptr;
  std::uint32_t status = Enter(context, ndis_packet, engine_owned, send_context, &packet);
  if (status != IPSEC_SUCCESS) return status;
  status = IPSecEngine_pass_down(packet);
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

// Until the inbound unwrapping and the policy step exist, packets go on unchanged.
std::uint32_t IPSecEngine_inbound_continue(SuperPacket* packet) { return IPSecEngine_pass_up(packet); }
std::uint32_t IPSecEngine_outbound_continue(SuperPacket* packet) { return IPSecEngine_pass_down(packet); }
std::uint32_t IPSecEngine_apply_policy(SuperPacket* packet) { return IPSecEngine_pass_down(packet); }
std::uint32_t IPSecEngine_fragment_to_stack(SuperPacket* packet) { return IPSecEngine_pass_up(packet); }

std::uint32_t IPSecEngine_complete_to_stack(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status) {
  if (context->adapter == nullptr) return IPSEC_NOT_INITIALISED;
  return static_cast<std::uint32_t>(context->send_complete(context->adapter, packet, status));
}

std::uint32_t IPSecEngine_complete_to_adapter(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS /*status*/) {
  if (context->adapter == nullptr) return IPSEC_NOT_INITIALISED;
  return static_cast<std::uint32_t>(context->return_packet(context->adapter, packet));
}

void IPSecEngine_reassembly_timeout_to_adapter(IPSecEngineContext* /*context*/, const std::uint8_t* /*header*/,
                                               std::uint32_t /*header_length*/, std::uint32_t /*data_length*/,
                                               PNDIS_BUFFER /*data*/) {}

void IPSecEngine_reassembly_timeout_to_stack(IPSecEngineContext* /*context*/, const std::uint8_t* /*header*/,
                                             std::uint32_t /*header_length*/, std::uint32_t /*data_length*/,
                                             PNDIS_BUFFER /*data*/) {}
