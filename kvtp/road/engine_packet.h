// NDIS packet and buffer helpers of the engine: buffer chains and lengths, the wrap word (the
// given packet that an engine packet replaces, kept in the engine's bytes of the
// protocol-reserved area), and the copying of packet attributes.
#pragma once

#include <cstdint>

#include "ndis/packet.h"

PNDIS_BUFFER packet_get_first_buffer(PNDIS_PACKET packet);
PNDIS_BUFFER buffer_get_next(PNDIS_BUFFER buffer);
// Data address and length of a buffer; null and 0 for none.
std::uint8_t* buffer_get_data(PNDIS_BUFFER buffer);
std::uint32_t buffer_get_length(PNDIS_BUFFER buffer);
// Both make the packet's cached counts stale.
void packet_chain_at_back(PNDIS_PACKET packet, PNDIS_BUFFER chain);
void packet_chain_at_front(PNDIS_PACKET packet, PNDIS_BUFFER chain);
// From the cached counts while they are valid, else counted and cached.
std::uint32_t packet_get_total_length(PNDIS_PACKET packet);

PNDIS_PACKET packet_get_wrapped(PNDIS_PACKET packet);
void packet_set_wrapped(PNDIS_PACKET packet, PNDIS_PACKET given);
void packet_clear_wrapped(PNDIS_PACKET packet);
// Wraps the given packet into the engine packet and copies its attributes.
void packet_wrap(PNDIS_PACKET packet, PNDIS_PACKET given);
// The target takes the source's wrapped packet (and its attributes); the source's word is cleared.
void packet_move_wrapped(PNDIS_PACKET target, PNDIS_PACKET source);
// ORs the flags, copies the first 32 out-of-band bytes and, between NDIS-allocated packets, the
// media-specific information.
void packet_copy_attributes(PNDIS_PACKET target, PNDIS_PACKET source);
