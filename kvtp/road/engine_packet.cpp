/*
 * Gives the engine its access to NDIS packets and their buffer chains. A walk starts at the
 * packet's head buffer and follows the Next links; a null buffer reads as no data and zero length.
 * The wrap functions share one pointer slot in ProtocolReserved, and packet_wrap and
 * packet_move_wrapped fill it before they copy the packet's attributes.
 */
#include "kvtp/road/engine_packet.h"

#include "kvtp/os/os_layer.h"

namespace {

// The slot runs from byte 16 for the size of one pointer; the bytes below it are not touched here.
constexpr UINT kWrapOffset = 16;

}  // namespace

PNDIS_BUFFER packet_get_first_buffer(PNDIS_PACKET packet) { return packet->Private.Head; }

PNDIS_BUFFER buffer_get_next(PNDIS_BUFFER buffer) { return buffer != nullptr ? buffer->Next : nullptr; }

std::uint8_t* buffer_get_data(PNDIS_BUFFER buffer) {
  return buffer != nullptr ? static_cast<std::uint8_t*>(buffer->VirtualAddress) : nullptr;
}

std::uint32_t buffer_get_length(PNDIS_BUFFER buffer) { return buffer != nullptr ? buffer->ByteCount : 0; }

void packet_chain_at_back(PNDIS_PACKET packet, PNDIS_BUFFER chain) { NdisChainBufferAtBack(packet, chain); }

void packet_chain_at_front(PNDIS_PACKET packet, PNDIS_BUFFER chain) { NdisChainBufferAtFront(packet, chain); }

std::uint32_t packet_get_total_length(PNDIS_PACKET packet) {
  UINT total = 0;
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
  return total;
}

PNDIS_PACKET packet_get_wrapped(PNDIS_PACKET packet) {
  PNDIS_PACKET given = nullptr;
  // Copied as bytes because the slot lies in a byte array, which need not be aligned for a
  // pointer.
  os_memcpy(&given, packet->ProtocolReserved + kWrapOffset, sizeof given);
  return given;
}

void packet_set_wrapped(PNDIS_PACKET packet, PNDIS_PACKET given) {
  os_memcpy(packet->ProtocolReserved + kWrapOffset, &given, sizeof given);
}

void packet_clear_wrapped(PNDIS_PACKET packet) { packet_set_wrapped(packet, nullptr); }

void packet_wrap(PNDIS_PACKET packet, PNDIS_PACKET given) {
  packet_set_wrapped(packet, given);
  packet_copy_attributes(packet, given);
}

void packet_move_wrapped(PNDIS_PACKET target, PNDIS_PACKET source) {
  // Target and source must be different packets: with one packet as both, the clear would wipe the
  // word just set.
  PNDIS_PACKET given = packet_get_wrapped(source);
  packet_set_wrapped(target, given);
  packet_clear_wrapped(source);
  packet_copy_attributes(target, source);
}

void packet_copy_attributes(PNDIS_PACKET target, PNDIS_PACKET source) {
  NdisSetPacketFlags(target, NdisGetPacketFlags(source));
  os_memcpy(NDIS_OOB_DATA_FROM_PACKET(target), NDIS_OOB_DATA_FROM_PACKET(source), 32);
  PVOID information = nullptr;
  UINT size = 0;
  NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(source, &information, &size);
  // A source that fails this test leaves the target's own media information as it was.
  bool sourceCarries = (source->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS) &&
                       (source->Private.NdisPacketFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO) &&
                       (information != nullptr || size != 0);
  if (sourceCarries && (target->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS))
    NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(target, information, size);
}
