// kvtp/road/: the packet road (here) and what it runs: superpackets, ESP and AH with the
// anti-replay window and the crypto glue, IPComp, fragmentation and reassembly, ARP, the IP
// fix-up modules (the virtual adapter's DHCP server among them), inbound unwrapping and ICMP errors.
//
// The packet road through one engine context: its entries (a frame from the adapter, a frame from
// the stack, and the two completions), the outbound policy step with the application of an SA
// bundle, the hand-over to the inbound unwrapping, and its ends (up to the stack, down to the
// adapter, and the finishing of a packet's journey).
//
// Result convention of every step: 0 or a positive NDIS status, the step went on or handed the
// packet on; 0xE002000D, the journey has ended and the given packets have been or must be given
// back; any other negative value, a failure that ends the journey.
#pragma once

#include <cstdint>

#include "ndis/packet.h"

struct IPSecEngineContext;
struct SuperPacket;
struct Selector;
struct SPDEntry;
struct SABundleEntry;

// A frame from the adapter (slot 3) or from the stack (slot 5). engine_owned is 1 for a packet the
// engine allocated itself; the road then owns it on every path, failures included.
std::uint32_t IPSecEngine_receive_frame(IPSecEngineContext* context, PNDIS_PACKET packet, std::uint32_t engine_owned,
                                        PVOID receive_context);
std::uint32_t IPSecEngine_send_frame(IPSecEngineContext* context, PNDIS_PACKET packet, std::uint32_t engine_owned,
                                     PVOID send_context);
// The stack or the adapter has finished with a packet of the engine.
std::uint32_t IPSecEngine_indicate_complete(IPSecEngineContext* context, PNDIS_PACKET packet);
std::uint32_t IPSecEngine_send_complete(IPSecEngineContext* context, PNDIS_PACKET packet, NDIS_STATUS status);

// Events 11 and 12 of the policy step, both directions: {destination, source, protocol, ports}
// of the selector, the direction, the entry's handle, 0 or the bundle's handle, the frame's source.
void IPSecEngine_policy_match_event(IPSecEngineContext* context, std::uint32_t type, const Selector& selector,
                                    std::uint32_t direction, const SPDEntry* entry, const SABundleEntry* bundle,
                                    const std::uint8_t* frame_source);

// Ends of the road.
std::uint32_t IPSecEngine_pass_up(SuperPacket* packet);
std::uint32_t IPSecEngine_pass_down(SuperPacket* packet);
void IPSecEngine_finish_inbound(SuperPacket* packet, std::uint32_t status);
void IPSecEngine_finish_outbound(SuperPacket* packet, std::uint32_t status);

// Steps the engine context hands its fragment states and fix-up chain.
std::uint32_t IPSecEngine_inbound_continue(SuperPacket* packet);
std::uint32_t IPSecEngine_outbound_continue(SuperPacket* packet);
std::uint32_t IPSecEngine_apply_policy(SuperPacket* packet);
// The action of the policy entry the packet holds (bypass, discard, protect).
std::uint32_t IPSecEngine_apply_policy_action(SuperPacket* packet);
// Applies the next SA of the held bundle (the SA depth counts the SAs applied), or sends the
// packet on when all are applied.
std::uint32_t IPSecEngine_apply_sa_bundle(SuperPacket* packet);
// The continuation of an SA applier: the applied SA's fix-ups, then the next SA of the bundle.
std::uint32_t IPSecEngine_next_sa(SuperPacket* packet);
// The packet is ready for the adapter: next hop, fragmentation, then down.
std::uint32_t IPSecEngine_send_resolved(SuperPacket* packet);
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
