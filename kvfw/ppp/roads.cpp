// kvfw's PPP roads: IP datagrams of a link to and from the packet engine as frames with an
// Ethernet header, the engine's frames back into PPP frames, the IPCP and CCP edits, every other
// frame passed through.
#include <algorithm>
#include <cstring>

#include "kvfw/filter/packet_filter.h"
#include "kvfw/ppp/line.h"
#include "kvfw/ppp/ppp_frame.h"

using kvfw::ImAdapter;
using kvfw::ImDriver;

namespace {

constexpr ULONG kTag = NdisTag('K', 'v', 'F', 'w');
constexpr UINT kEthernetHeader = 14;
// Enough for the longest header PppBuildHeader writes: FF 03 and a two-byte protocol.
constexpr UINT kIndicateRoom = 4;

// Pointer slots in the packet's ProtocolReserved area. A receive packet keeps the datagram in word
// 0 and its header memory in word 1; a send packet keeps the stack's WAN packet in word 0.
PVOID& Reserved(PNDIS_PACKET packet, int word) { return reinterpret_cast<PVOID*>(packet->ProtocolReserved)[word]; }

// The record handed to the engine with a driver-made packet, inside the packet.
KVIPSecPacketContext Record(ImAdapter* adapter, PNDIS_PACKET packet) {
  // MiniportReserved is used so that the record does not overwrite the slots of Reserved. It lives
  // exactly as long as the packet.
  auto* words = reinterpret_cast<PVOID*>(packet->MiniportReserved);
  words[0] = adapter;
  words[1] = packet;
  return packet->MiniportReserved;
}

// PPP carries no station addresses, so the adapter's own address serves as both destination and
// source; 08 00 is the EtherType of IPv4.
void EthernetHeader(const ImAdapter* adapter, PUCHAR header) {
  std::memcpy(header, adapter->wan_address, 6);
  std::memcpy(header + 6, adapter->wan_address, 6);
  header[12] = 0x08;
  header[13] = 0x00;
}

void Rewrite(USHORT protocol, PUCHAR payload, ULONG length) {
  if (protocol == kPppIpcp) KvFw_RewriteIpcp(payload, length);
  if (protocol == kPppCcp) KvFw_RewriteCcp(payload, length);
}

// Also takes a half-built packet, as long as word 1 has been set. The buffer descriptors go before
// the header memory that one of them describes; the datagram's bytes belong to the miniport and
// are left alone.
void FreeReceivePacket(PNDIS_PACKET packet) {
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    NdisFreeBuffer(buffer);
  if (Reserved(packet, 1) != nullptr) NdisFreeMemory(Reserved(packet, 1), kEthernetHeader, 0);
  NdisFreePacket(packet);
}

// A packet of the receive pool: the Ethernet header in memory of its own, then the datagram in
// the miniport's buffer.
NDIS_STATUS BuildReceivePacket(ImAdapter* adapter, PUCHAR datagram, ULONG length, PNDIS_PACKET* made) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, adapter->receive_pool);
  if (status != NDIS_STATUS_SUCCESS) return status;
  Reserved(packet, 0) = datagram;
  // Cleared before the first path that can fail, because FreeReceivePacket frees whatever word 1
  // holds.
  Reserved(packet, 1) = nullptr;
  PVOID header = nullptr;
  status = NdisAllocateMemoryWithTag(&header, kEthernetHeader, kTag);
  if (status != NDIS_STATUS_SUCCESS) {
    FreeReceivePacket(packet);
    return status;
  }
  Reserved(packet, 1) = header;
  EthernetHeader(adapter, static_cast<PUCHAR>(header));
  // The order of the pair is the order in the chain: the 14 header bytes must come before the
  // datagram.
  for (auto [memory, size] : {std::pair<PVOID, UINT>{header, kEthernetHeader}, {datagram, static_cast<UINT>(length)}}) {
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(&status, &buffer, adapter->receive_buffer_pool, memory, size);
    if (status != NDIS_STATUS_SUCCESS) {
      FreeReceivePacket(packet);
      return status;
    }
    NdisChainBufferAtBack(packet, buffer);
  }
  NDIS_SET_PACKET_HEADER_SIZE(packet, kEthernetHeader);
  NDIS_PER_PACKET_INFO_FROM_PACKET(packet, OriginalPacketInfo) = packet;
  *made = packet;
  return NDIS_STATUS_SUCCESS;
}

// A packet of the send pool over the stack's datagram with the header written in front of it.
NDIS_STATUS BuildSendPacket(ImAdapter* adapter, PNDIS_WAN_PACKET wan, PNDIS_PACKET* made) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, adapter->send_pool);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PUCHAR frame = wan->CurrentBuffer - kEthernetHeader;
  PNDIS_BUFFER buffer = nullptr;
  NdisAllocateBuffer(&status, &buffer, adapter->send_buffer_pool, frame, wan->CurrentLength + kEthernetHeader);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreePacket(packet);
    return status;
  }
  // This overwrites the PPP header that stood before the datagram, so it waits until the
  // allocations have succeeded.
  EthernetHeader(adapter, frame);
  NdisChainBufferAtBack(packet, buffer);
  // KvFw_SendComplete reads this back to know which WAN packet to complete to the stack.
  Reserved(packet, 0) = wan;
  NDIS_SET_PACKET_HEADER_SIZE(packet, kEthernetHeader);
  NDIS_PER_PACKET_INFO_FROM_PACKET(packet, OriginalPacketInfo) = packet;
  *made = packet;
  return NDIS_STATUS_SUCCESS;
}

// Frees the descriptors and the packet, not the bytes, which are still the stack's.
void FreeSendPacket(PNDIS_PACKET packet) {
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    NdisFreeBuffer(buffer);
  NdisFreePacket(packet);
}

PNDIS_WAN_PACKET AllocateWrapper(ImAdapter* adapter) {
  PVOID block = nullptr;
  if (NdisAllocateMemoryWithTag(&block, sizeof(NDIS_WAN_PACKET), kTag) != NDIS_STATUS_SUCCESS) return nullptr;
  // The zeros matter: a null ProtocolReserved2 tells ReleaseWrapper that there is no flat buffer,
  // and KvFw_WanSendComplete that the send came from the stack.
  NdisZeroMemory(block, sizeof(NDIS_WAN_PACKET));
  // Counted only once the allocation has succeeded, so each wrapper handed out is matched by one
  // ReleaseWrapper.
  adapter->outstanding_sends.fetch_add(1);
  return static_cast<PNDIS_WAN_PACKET>(block);
}

// The wrapper and its flat buffer given back; the outstanding-send count drops.
void ReleaseWrapper(ImAdapter* adapter, PNDIS_WAN_PACKET wrapper) {
  // ProtocolReserved2 is the flat buffer and ProtocolReserved4 its allocated size, which
  // NdisFreeMemory needs.
  if (wrapper->ProtocolReserved2 != nullptr)
    NdisFreeMemory(wrapper->ProtocolReserved2, static_cast<UINT>(reinterpret_cast<std::uintptr_t>(wrapper->ProtocolReserved4)), 0);
  NdisFreeMemory(wrapper, sizeof(NDIS_WAN_PACKET), 0);
  adapter->outstanding_sends.fetch_sub(1);
}

KvFwLine* LineOf(NDIS_HANDLE line) { return static_cast<KvFwLine*>(line); }

}  // namespace

NDIS_STATUS KvFw_ReceivePPP(NDIS_HANDLE link_context, PUCHAR frame, ULONG length) {
  KvFwLine* line = nullptr;
  // The miniport passes just its link context, so the search runs over the driver-wide list with
  // no adapter given.
  if (ImDriver_FindLine(nullptr, KvFwLineKey::LinkContext, reinterpret_cast<std::uintptr_t>(link_context), &line) !=
          NDIS_STATUS_SUCCESS ||
      line->adapter->miniport == nullptr)
    return NDIS_STATUS_NOT_ACCEPTED;
  ImAdapter* adapter = line->adapter;
  USHORT protocol = 0;
  PUCHAR payload = nullptr;
  ULONG payload_length = 0;
  const bool parsed = frame != nullptr && PppParseHeader(frame, length, &protocol, &payload, &payload_length) ==
                                              NDIS_STATUS_SUCCESS;
  if (parsed && protocol == kPppIp) {
    if (kvfw::KvFw_FilterPacket(ImDriver().filter_state, payload, payload_length) != NDIS_STATUS_SUCCESS)
      return NDIS_STATUS_NOT_ACCEPTED;
    // The filter has decided (and logged); without an engine context the engine cannot take it.
    InterfaceAdapterContext* context = line->engine_context;
    if (context == nullptr) return NDIS_STATUS_NOT_ACCEPTED;
    PNDIS_PACKET packet = nullptr;
    if (BuildReceivePacket(adapter, payload, payload_length, &packet) != NDIS_STATUS_SUCCESS)
      return NDIS_STATUS_NOT_ACCEPTED;
    // By NDIS convention this status means the receiver may not keep the packet after the call.
    // That is what lets it be freed right below, whatever the engine answers, while the datagram
    // still lies in the miniport's buffer.
    NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
    const std::uint32_t result =
        kvfw::EngineTable()->driver_receive_from_adapter(ImDriver().engine, context, packet, Record(adapter, packet));
    FreeReceivePacket(packet);
    return result == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_ACCEPTED;
  }
  // The edit is made in the miniport's buffer before the indication. A frame whose header could
  // not be read goes up unchanged.
  if (parsed) Rewrite(protocol, payload, payload_length);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisMWanIndicateReceive(&status, adapter->miniport, line->link_context, frame, length);
  // Marks that KvFw_ReceiveComplete has something to report. The IP road does not set it, since
  // KvFw_IndicateReceive signals completion itself.
  line->receive_complete_owed.store(true);
  return status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_ACCEPTED;
}

void KvFw_ReceiveComplete(NDIS_HANDLE link_context) {
  KvFwLine* line = nullptr;
  if (ImDriver_FindLine(nullptr, KvFwLineKey::LinkContext, reinterpret_cast<std::uintptr_t>(link_context), &line) !=
      NDIS_STATUS_SUCCESS)
    return;
  // The exchange reads and clears in one step, so several frames indicated in a row lead to one
  // receive-complete, and a second call with nothing new does nothing.
  if (line->receive_complete_owed.exchange(false) && line->adapter->miniport != nullptr)
    NdisMWanIndicateReceiveComplete(line->adapter->miniport, line->link_context);
}

// On NDIS_STATUS_PENDING the stack gets its packet back later, from KvFw_SendComplete for IP or
// KvFw_WanSendComplete for a passed frame. With other results the packet is done when this
// returns.
NDIS_STATUS KvFw_MiniportWanSend(NDIS_HANDLE context, NDIS_HANDLE link_handle, PNDIS_WAN_PACKET packet) {
  auto* adapter = static_cast<ImAdapter*>(context);
  KvFwLine* line = nullptr;
  const NDIS_STATUS found =
      ImDriver_FindLine(adapter, KvFwLineKey::LinkHandle, reinterpret_cast<std::uintptr_t>(link_handle), &line);
  if (found != NDIS_STATUS_SUCCESS) return found;
  USHORT protocol = 0;
  PUCHAR payload = nullptr;
  ULONG payload_length = 0;
  const bool parsed = packet->CurrentBuffer != nullptr &&
                      PppParseHeader(packet->CurrentBuffer, packet->CurrentLength, &protocol, &payload,
                                     &payload_length) == NDIS_STATUS_SUCCESS;
  if (!parsed || protocol != kPppIp) {
    if (parsed) Rewrite(protocol, payload, payload_length);
    return KvFw_PassDown(line, packet);
  }
  InterfaceAdapterContext* engine_context = line->engine_context;
  if (engine_context == nullptr) return NDIS_STATUS_NOT_ACCEPTED;  // no engine context: the datagram is dropped
  // The header goes into the 14 bytes in front of the datagram, which must be the packet's own.
  if (packet->StartBuffer == nullptr || payload < packet->StartBuffer ||
      static_cast<std::size_t>(payload - packet->StartBuffer) < kEthernetHeader)
    return NDIS_STATUS_INVALID_LENGTH;
  // Strips the PPP header from the WAN packet, because BuildSendPacket measures from these two
  // fields.
  packet->CurrentBuffer = payload;
  packet->CurrentLength = payload_length;
  PNDIS_PACKET send = nullptr;
  const NDIS_STATUS built = BuildSendPacket(adapter, packet, &send);
  if (built != NDIS_STATUS_SUCCESS) return built;
  const auto result = static_cast<NDIS_STATUS>(
      kvfw::EngineTable()->driver_send_from_stack(ImDriver().engine, engine_context, send, Record(adapter, send)));
  // Success is also reported as pending: the packet is completed through KvFw_SendComplete, and
  // returning success here would complete it to the stack twice.
  if (result == NDIS_STATUS_SUCCESS || result == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;
  FreeSendPacket(send);
  return result;
}

// Sends the frame under a wrapper that shares the stack's buffer pointers, so no bytes are copied
// and the stack's packet must stay alive until the send is done.
NDIS_STATUS KvFw_PassDown(KvFwLine* line, PNDIS_WAN_PACKET packet) {
  ImAdapter* adapter = line->adapter;
  PNDIS_WAN_PACKET wrapper = AllocateWrapper(adapter);
  if (wrapper == nullptr) return NDIS_STATUS_RESOURCES;
  wrapper->CurrentBuffer = packet->CurrentBuffer;
  wrapper->CurrentLength = packet->CurrentLength;
  wrapper->StartBuffer = packet->StartBuffer;
  wrapper->EndBuffer = packet->EndBuffer;
  wrapper->ProtocolReserved1 = line;
  wrapper->ProtocolReserved3 = packet;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisWanSend(&status, adapter->binding, line->link_handle, wrapper);
  // After a pending send the wrapper belongs to KvFw_WanSendComplete, which may already have freed
  // it, so it must not be touched here. Otherwise no completion call follows and it is released at
  // once.
  if (status != NDIS_STATUS_PENDING) ReleaseWrapper(adapter, wrapper);
  return status;
}

void KvFw_WanSendComplete(NDIS_HANDLE context, PNDIS_WAN_PACKET wrapper, NDIS_STATUS status) {
  auto* adapter = static_cast<ImAdapter*>(context);
  if (wrapper == nullptr) return;
  KvFwLine* line = static_cast<KvFwLine*>(wrapper->ProtocolReserved1);
  const bool engine = wrapper->ProtocolReserved2 != nullptr;
  PVOID original = wrapper->ProtocolReserved3;
  // The line, the origin and the original packet are read out above because this frees the wrapper
  // that holds them.
  ReleaseWrapper(adapter, wrapper);
  if (engine)
    kvfw::EngineTable()->driver_send_down_complete(ImDriver().engine, line->engine_context,
                                                   static_cast<PNDIS_PACKET>(original), status);
  else
    NdisMWanSendComplete(adapter->miniport, static_cast<PNDIS_WAN_PACKET>(original), status);
}

// On success the caller owns the wrapper and its flat copy of the datagram, and gives both back
// with ReleaseWrapper. On failure `made` stays null and everything allocated here is already
// released.
NDIS_STATUS KvFw_BuildWanFrame(KvFwLine* line, PNDIS_PACKET packet, PNDIS_WAN_PACKET* made) {
  ImAdapter* adapter = line->adapter;
  *made = nullptr;
  PNDIS_WAN_PACKET wrapper = AllocateWrapper(adapter);
  if (wrapper == nullptr) return NDIS_STATUS_RESOURCES;
  // The larger padding wins, plus 4 for the longest PPP header: paddings of 8 and 12 ask for 16
  // bytes of head room.
  const UINT head = std::max(adapter->wan_info.HeaderPadding, line->link.header_padding) + 4;
  const UINT tail = std::max(adapter->wan_info.TailPadding, line->link.tail_padding);
  PUCHAR flat = nullptr;
  UINT allocated = 0;
  UINT offset = 0;
  UINT length = 0;
  NDIS_STATUS status = kvfw::ImDriver_FlattenPacket(packet, kEthernetHeader, head, tail, &flat, &allocated, &offset,
                                                    &length);
  if (status != NDIS_STATUS_SUCCESS) {
    ReleaseWrapper(adapter, wrapper);
    return status;
  }
  wrapper->StartBuffer = flat;
  // EndBuffer points at the last byte of the block, not one past it.
  wrapper->EndBuffer = flat + allocated - 1;
  wrapper->ProtocolReserved1 = line;
  // From here on ReleaseWrapper frees the flat buffer too, so the failure path below needs no free
  // of its own.
  wrapper->ProtocolReserved2 = flat;
  wrapper->ProtocolReserved3 = packet;
  wrapper->ProtocolReserved4 = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(allocated));
  // The header takes the four bytes of the head room that lie in front of the padding.
  PUCHAR frame = nullptr;
  ULONG frame_length = 0;
  status = PppBuildHeader(flat + offset, length, kPppIp, offset, line->link.send_framing_bits, &frame, &frame_length);
  if (status != NDIS_STATUS_SUCCESS) {
    ReleaseWrapper(adapter, wrapper);
    return status;
  }
  wrapper->CurrentBuffer = frame;
  wrapper->CurrentLength = frame_length;
  *made = wrapper;
  return NDIS_STATUS_SUCCESS;
}

// A pending send counts as success to the engine, which hears the outcome from
// KvFw_WanSendComplete. A send that succeeds at once gets no such call, so the completion is
// reported here; a failed one is told by the return value alone.
NDIS_STATUS KvFw_SendPacket(NDIS_HANDLE context, PNDIS_PACKET packet, KVIPSecPacketContext /*record*/) {
  KvFwLine* line = LineOf(context);
  ImAdapter* adapter = line->adapter;
  PNDIS_WAN_PACKET wrapper = nullptr;
  const NDIS_STATUS built = KvFw_BuildWanFrame(line, packet, &wrapper);
  if (built != NDIS_STATUS_SUCCESS) return built;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisWanSend(&status, adapter->binding, line->link_handle, wrapper);
  if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
  ReleaseWrapper(adapter, wrapper);
  if (status != NDIS_STATUS_SUCCESS) return status;
  kvfw::EngineTable()->driver_send_down_complete(ImDriver().engine, line->engine_context, packet, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_SUCCESS;
}

// Copies the engine's frame into one contiguous block without its Ethernet header, puts a PPP
// header in front and indicates it on the link. The engine is told of completion after the
// indication whatever its status, but not when building the frame fails.
NDIS_STATUS KvFw_IndicateReceive(NDIS_HANDLE context, PNDIS_PACKET packet, KVIPSecPacketContext /*record*/) {
  KvFwLine* line = LineOf(context);
  ImAdapter* adapter = line->adapter;
  PUCHAR flat = nullptr;
  UINT allocated = 0;
  UINT offset = 0;
  UINT length = 0;
  NDIS_STATUS status =
      kvfw::ImDriver_FlattenPacket(packet, kEthernetHeader, kIndicateRoom, 0, &flat, &allocated, &offset, &length);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PUCHAR frame = nullptr;
  ULONG frame_length = 0;
  status = PppBuildHeader(flat + offset, length, kPppIp, kIndicateRoom, line->link.recv_framing_bits, &frame,
                          &frame_length);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreeMemory(flat, allocated, 0);
    return status;
  }
  NDIS_STATUS indicated = NDIS_STATUS_FAILURE;
  NdisMWanIndicateReceive(&indicated, adapter->miniport, line->link_context, frame, frame_length);
  NdisMWanIndicateReceiveComplete(adapter->miniport, line->link_context);
  // The copy may go now because the indication has returned; the engine's own packet was not lent
  // to the stack.
  NdisFreeMemory(flat, allocated, 0);
  kvfw::EngineTable()->driver_indicate_receive_complete(ImDriver().engine, line->engine_context, packet);
  return indicated;
}

// The pool tells who made the packet. Those of the send and receive pools are left alone, since
// KvFw_SendComplete and KvFw_ReceivePPP free them, and a second free here would corrupt the pool.
void KvFw_ReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet) {
  ImAdapter* adapter = LineOf(context)->adapter;
  NDIS_HANDLE pool = packet->Private.Pool;
  if (pool == adapter->engine_pool) {
    kvfw::ImDriver_FreePacket(packet);
  } else if (pool != adapter->send_pool && pool != adapter->receive_pool) {
    NdisReturnPackets(&packet, 1);
  }
}

void KvFw_SendComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status) {
  ImAdapter* adapter = LineOf(context)->adapter;
  // Only packets from BuildSendPacket hold a WAN packet in word 0; in one of another pool the slot
  // would mean something else.
  if (packet->Private.Pool != adapter->send_pool) return;
  auto* wan = static_cast<PNDIS_WAN_PACKET>(Reserved(packet, 0));
  // The WAN packet is fetched first, as the slot goes with the packet. The descriptors over the
  // stack's memory are freed before the stack gets that memory back.
  FreeSendPacket(packet);
  NdisMWanSendComplete(adapter->miniport, wan, status);
}
