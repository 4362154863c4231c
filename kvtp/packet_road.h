// The packet road through one engine context: its entries (a frame from the adapter, a frame from
// the stack, and the two completions) and its ends (up to the stack, down to the adapter, and the
// finishing of a packet's journey). Between the entries and the ends the road so far passes every
// frame through unchanged; the policy step, the fix-up modules, fragmentation and ARP join it
// with their own parts.
#pragma once

#include <cstdint>

#include "ndis/packet.h"

struct IPSecEngineContext;
struct SuperPacket;

// A frame from the adapter (slot 3) or from the stack (slot 5). engine_owned is 1 for a packet the
// engine allocated itself; the road then owns it on every path, failures included.
std::uint32_t IPSecEngine_receive_frame(IPSecEngineContext* context, PNDIS_PACKET packet, std::uint32_t engine_owned,
                                        PVOID receive_context);
std::uint32_t IPSecEngine_send_frame(IPSecEngineContext* context, PNDIS_PACKET packet, std::uint32_t engine_owned,
                                     PVOID send_context);
// The stack or the adapter has finished with a packet of the engine.
std::uint32_t IPSecEngine_indicate_complete(IPSecEngineContext* context, PNDIS_PACKET packet);
std::uint32_t IPSecEngine_send_complete(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status);

// Ends of the road.
std::uint32_t IPSecEngine_pass_up(SuperPacket* packet);
std::uint32_t IPSecEngine_pass_down(SuperPacket* packet);
void IPSecEngine_finish_inbound(SuperPacket* packet, std::uint32_t status);
void IPSecEngine_finish_outbound(SuperPacket* packet, std::uint32_t status);

// Steps the engine context hands its fragment states and fix-up chain.
std::uint32_t IPSecEngine_inbound_continue(SuperPacket* packet);
std::uint32_t IPSecEngine_outbound_continue(SuperPacket* packet);
std::uint32_t IPSecEngine_apply_policy(SuperPacket* packet);
std::uint32_t IPSecEngine_fragment_to_stack(SuperPacket* packet);
// The context's send-complete and return-packet callbacks in the fragment states' form.
std::uint32_t IPSecEngine_complete_to_stack(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status);
std::uint32_t IPSecEngine_complete_to_adapter(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status);
// Reassembly time-outs of the adapter side and the stack side (the ICMP errors come with the
// engine's ICMP messages).
void IPSecEngine_reassembly_timeout_to_adapter(IPSecEngineContext* context, const std::uint8_t* header,
                                               std::uint32_t header_length, std::uint32_t data_length,
                                               PNDIS_BUFFER data);
void IPSecEngine_reassembly_timeout_to_stack(IPSecEngineContext* context, const std::uint8_t* header,
                                             std::uint32_t header_length, std::uint32_t data_length,
                                             PNDIS_BUFFER data);
