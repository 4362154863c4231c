// kvfl's roads: received frames and packets to the engine (three receive roads), the engine's
// packets up to the stack and down to the adapter, and every packet back to its owner.
//
// Who owns what: a packet of the adapter stays the adapter's and goes back with
// NdisReturnPackets; a packet of the stack goes back with NdisMSendComplete; the driver's own
// wrappers and copies are freed by the driver. The record handed to the engine with a packet
// lives in the packet itself: the protocol-reserved words of a received packet (adapter, packet),
// the miniport-reserved words of a stack packet (adapter, send flags).
#include <cstring>

#include "kvfl/kvfl_driver.h"
#include "kvfl/kvfl_filter.h"

using kvfw::ImAdapter;
using kvfw::ImDriver;

namespace {

constexpr ULONG kTag = NdisTag('K', 'v', 'F', 'l');

ImAdapter* AdapterOf(NDIS_HANDLE context) { return static_cast<ImAdapter*>(context); }

// Copies slot `index` out with memcpy, because the area is a plain byte array with no promise of
// pointer alignment. Slot 1 starts at byte sizeof(PVOID).
PVOID Word(const UCHAR* area, int index) {
  PVOID word = nullptr;
  std::memcpy(&word, area + index * sizeof(PVOID), sizeof word);
  return word;
}
void SetWord(UCHAR* area, int index, PVOID word) { std::memcpy(area + index * sizeof(PVOID), &word, sizeof word); }

// The record of a received packet, in its protocol-reserved words.
KVIPSecPacketContext ReceiveRecord(ImAdapter* adapter, PNDIS_PACKET packet) {
  // Both words are in place before the engine sees the packet, so that IsReceiveRecord can later
  // recognise the pair.
  SetWord(packet->ProtocolReserved, 0, adapter);
  SetWord(packet->ProtocolReserved, 1, packet);
  return packet->ProtocolReserved;
}
// The length is tested first: two words need 2 * sizeof(PVOID) bytes, and the order of the &&
// keeps Word from reading past a shorter area.
bool IsReceiveRecord(ImAdapter* adapter, PNDIS_PACKET packet, KVIPSecPacketContext record) {
  return packet->ProtocolReservedLength >= 2 * sizeof(PVOID) && record == packet->ProtocolReserved &&
         Word(packet->ProtocolReserved, 0) == adapter && Word(packet->ProtocolReserved, 1) == packet;
}
// The record of a stack packet, in its miniport-reserved words.
KVIPSecPacketContext SendRecord(ImAdapter* adapter, PNDIS_PACKET packet, UINT flags) {
  SetWord(packet->MiniportReserved, 0, adapter);
  // The flags travel as an integer in a pointer-sized slot; KvFl_SendPacket casts them back when
  // it wraps the packet.
  SetWord(packet->MiniportReserved, 1, reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(flags)));
  return packet->MiniportReserved;
}
// Only the area and the adapter are compared, since word 1 holds send flags and identifies
// nothing.
bool IsSendRecord(ImAdapter* adapter, PNDIS_PACKET packet, KVIPSecPacketContext record) {
  return record == packet->MiniportReserved && Word(packet->MiniportReserved, 0) == adapter;
}

// A wrapper of `wrapped` from `pool`: the same buffers, the out-of-band data copied.
PNDIS_PACKET Wrap(NDIS_HANDLE pool, PNDIS_PACKET wrapped, NDIS_STATUS* status) {
  PNDIS_PACKET wrapper = nullptr;
  NdisAllocatePacket(status, &wrapper, pool);
  // Null goes with a failing code in *status, so callers test the wrapper first. The wrapper only
  // borrows the buffer chain: the wrapped packet must outlive it, and Unwrap must release it.
  if (*status != NDIS_STATUS_SUCCESS) return nullptr;
  wrapper->Private.Head = wrapped->Private.Head;
  wrapper->Private.Tail = wrapped->Private.Tail;
  // Makes NDIS recount buffers and length from the borrowed chain instead of trusting cached
  // counts.
  wrapper->Private.ValidCounts = FALSE;
  wrapper->Private.Flags = wrapped->Private.Flags;
  // A packet that already names an original passes that one on; otherwise the wrapped packet is
  // the original itself.
  PVOID original = NDIS_PER_PACKET_INFO_FROM_PACKET(wrapped, OriginalPacketInfo);
  NDIS_PER_PACKET_INFO_FROM_PACKET(wrapper, OriginalPacketInfo) = original != nullptr ? original : wrapped;
  NDIS_SET_PACKET_STATUS(wrapper, NDIS_GET_PACKET_STATUS(wrapped));
  NDIS_SET_PACKET_HEADER_SIZE(wrapper, NDIS_GET_PACKET_HEADER_SIZE(wrapped));
  return wrapper;
}

// Frees a wrapper without its borrowed buffers.
void Unwrap(PNDIS_PACKET wrapper) {
  // Clears the chain first, so the wrapper returns to its pool with no hold on buffers that still
  // belong to the wrapped packet.
  NdisReinitializePacket(wrapper);
  NdisFreePacket(wrapper);
}

// A receive-pool packet's own buffers and memory (kinds 3, 4 and the two-buffer frame).
void FreeReceivePacket(PNDIS_PACKET packet, UINT memory_size) {
  // Both words are read before anything is freed. Word 0 is the copy's memory; word 1 is a
  // whole-frame buffer kept out of the chain, which the loop below would therefore miss.
  PVOID memory = Word(packet->MiniportReserved, 0);
  auto* held = static_cast<PNDIS_BUFFER>(Word(packet->MiniportReserved, 1));
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    NdisFreeBuffer(buffer);
  if (held != nullptr) NdisFreeBuffer(held);
  // The memory goes after the buffers that describe it, with the size it was allocated with. Road
  // 2 passes 0 because it allocates no memory.
  if (memory != nullptr) NdisFreeMemory(memory, memory_size, 0);
  NdisFreePacket(packet);
}

// Finds the allocation size from the buffer that spans the whole copy: held in word 1 while a
// transfer is open, at the head of the chain afterwards. A 14-byte header with a 1000-byte body
// gives 1014 either way. Call it before the chain is taken apart.
UINT CopySize(PNDIS_PACKET packet) {
  // The copy's memory size is kept in the header size's packet field and the whole buffer.
  auto* held = static_cast<PNDIS_BUFFER>(Word(packet->MiniportReserved, 1));
  if (held != nullptr) return held->ByteCount;
  return packet->Private.Head != nullptr ? packet->Private.Head->ByteCount : 0;
}

// The record is built as an argument, so it is complete before the engine runs. Callers read 0 as
// accepted and anything else as refused.
std::uint32_t ToEngine(ImAdapter* adapter, PNDIS_PACKET packet) {
  return kvfw::EngineTable()->driver_receive_from_adapter(ImDriver().engine, adapter->engine_context, packet,
                                                          ReceiveRecord(adapter, packet));
}

// The frame, header and IPv4 header of a received packet (its first buffer holds the header).
bool FrameFromPacket(PNDIS_PACKET packet, const UCHAR** header, UINT* header_size, const UCHAR** ip, UINT* ip_size,
                     UINT* total) {
  PNDIS_BUFFER first = nullptr;
  NdisQueryPacket(packet, nullptr, nullptr, &first, total);
  if (first == nullptr) return false;
  *header_size = NDIS_GET_PACKET_HEADER_SIZE(packet);
  // An unset header size is taken as a plain Ethernet header: two 6-byte addresses and the 2-byte
  // EtherType.
  if (*header_size == 0) *header_size = 14;
  const auto* bytes = static_cast<const UCHAR*>(first->VirtualAddress);
  *header = bytes;
  // The IP bytes either follow the header in the same buffer or start the next one. A 60-byte
  // first buffer with a 14-byte header gives 46 bytes at offset 14; a first buffer of exactly 14
  // bytes leads to the second buffer, or to null and size 0 when there is none.
  if (first->ByteCount > *header_size) {
    *ip = bytes + *header_size;
    *ip_size = first->ByteCount - *header_size;
  } else if (first->Next != nullptr) {
    *ip = static_cast<const UCHAR*>(first->Next->VirtualAddress);
    *ip_size = first->Next->ByteCount;
  } else {
    *ip = nullptr;
    *ip_size = 0;
  }
  // False when the header itself is cut short, so that the filter is not handed a header running
  // past its buffer.
  return first->ByteCount >= *header_size;
}

}  // namespace

// Sorts by pool first and reads the reserved words only in the driver's own pools, since in
// another owner's packet they hold that owner's data. A packet from none of this adapter's pools
// is Foreign.
KvFl_PacketKind KvFl_KindOf(const ImAdapter* adapter, PNDIS_PACKET packet) {
  const NDIS_HANDLE pool = packet->Private.Pool;
  if (pool == adapter->engine_pool) return KvFl_PacketKind::Engine;
  if (pool == adapter->indicate_pool)
    return Word(packet->MiniportReserved, 0) != nullptr ? KvFl_PacketKind::IndicateWrapper : KvFl_PacketKind::Other;
  if (pool == adapter->send_pool)
    return Word(packet->ProtocolReserved, 0) != nullptr ? KvFl_PacketKind::SendWrapper
                                                                            : KvFl_PacketKind::Other;
  if (pool == adapter->receive_pool) {
    // Memory with a held buffer is a copy waiting for its transfer, memory alone a finished copy,
    // and word 1 alone the wrapper of road 1. Road 2 sets neither word, so its packet counts as
    // Other.
    const bool memory = Word(packet->MiniportReserved, 0) != nullptr;
    const bool second = Word(packet->MiniportReserved, 1) != nullptr;
    if (memory) return second ? KvFl_PacketKind::TransferCopy : KvFl_PacketKind::WholeCopy;
    return second ? KvFl_PacketKind::ReceiveWrapper : KvFl_PacketKind::Other;
  }
  return KvFl_PacketKind::Foreign;
}

// Roads 1 and 2 lend the engine data that is good only during this call and release their packet
// before returning; road 3 makes a copy that can outlive it. When road 1 or 2 cannot get its
// packet or buffers, control falls through to road 3 instead of dropping the frame.
NDIS_STATUS KvFl_Receive(NDIS_HANDLE context, NDIS_HANDLE receive_context, PVOID header, UINT header_size,
                         PVOID lookahead, UINT lookahead_size, UINT packet_size) {
  ImAdapter* adapter = AdapterOf(context);
  if (adapter->miniport == nullptr) return NDIS_STATUS_NOT_ACCEPTED;
  if (KvFl_FilterFrame(ImDriver().filter_state, static_cast<const UCHAR*>(header), header_size,
                       static_cast<const UCHAR*>(lookahead), lookahead_size, packet_size) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_NOT_ACCEPTED;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Road 1: the adapter indicated a packet; a wrapper of it goes to the engine, which copies
  // what it keeps (status resources).
  if (PNDIS_PACKET indicated = NdisGetReceivedPacket(adapter->binding, receive_context)) {
    PNDIS_PACKET wrapper = Wrap(adapter->receive_pool, indicated, &status);
    if (wrapper != nullptr) {
      // Word 1 without word 0 makes this a ReceiveWrapper, which KvFl_ReturnPacket leaves alone,
      // so the Unwrap below is its one release.
      SetWord(wrapper->MiniportReserved, 1, indicated);
      NDIS_SET_PACKET_STATUS(wrapper, NDIS_STATUS_RESOURCES);
      NDIS_SET_PACKET_HEADER_SIZE(wrapper, header_size);
      const std::uint32_t result = ToEngine(adapter, wrapper);
      Unwrap(wrapper);
      return result == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_ACCEPTED;
    }
  } else if (lookahead_size >= packet_size && (adapter->mac_options & NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA) != 0) {
    // Road 2: the lookahead holds the whole frame; two buffers over it, no copy.
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, adapter->receive_pool);
    PNDIS_BUFFER head = nullptr;
    PNDIS_BUFFER body = nullptr;
    // Each step runs only if the one before succeeded, so the final status speaks for the packet
    // and both buffers.
    if (status == NDIS_STATUS_SUCCESS) NdisAllocateBuffer(&status, &head, adapter->receive_buffer_pool, header, header_size);
    if (status == NDIS_STATUS_SUCCESS)
      NdisAllocateBuffer(&status, &body, adapter->receive_buffer_pool, lookahead, lookahead_size);
    if (status == NDIS_STATUS_SUCCESS) {
      NdisChainBufferAtBack(packet, head);
      NdisChainBufferAtBack(packet, body);
      // Marks the packet as one that cannot be kept: header and lookahead are the caller's memory
      // and go away when this handler returns.
      NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
      NDIS_SET_PACKET_HEADER_SIZE(packet, header_size);
      const std::uint32_t result = ToEngine(adapter, packet);
      FreeReceivePacket(packet, 0);
      return result == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_ACCEPTED;
    }
    // Nothing was chained yet, so the pieces are freed one by one. Body cannot be left over here,
    // because its success would have made status a success.
    if (head != nullptr) NdisFreeBuffer(head);
    if (packet != nullptr) NdisFreePacket(packet);
  }
  // Road 3: a copy of the frame, with the rest fetched by NdisTransferData when the lookahead is short.
  const UINT size = header_size + packet_size;
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, adapter->receive_pool);
  if (status != NDIS_STATUS_SUCCESS) return NDIS_STATUS_NOT_ACCEPTED;
  PVOID memory = nullptr;
  if (NdisAllocateMemoryWithTag(&memory, size, kTag) != NDIS_STATUS_SUCCESS) {
    NdisFreePacket(packet);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  auto* bytes = static_cast<UCHAR*>(memory);
  std::memcpy(bytes, header, header_size);
  // The part of the body already at hand, capped so that the copy stays inside the allocation.
  // With a 1000-byte body and 256 bytes of lookahead, kept is 256 and 744 bytes are still to be
  // fetched.
  const UINT kept = lookahead_size < packet_size ? lookahead_size : packet_size;
  if ((adapter->mac_options & NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA) != 0) {
    std::memcpy(bytes + header_size, lookahead, kept);
  } else {
    // Without this option the lookahead may lie in device memory, so it is read byte by byte
    // through a volatile pointer; memcpy makes no promise about its access width.
    const auto* from = static_cast<const volatile UCHAR*>(lookahead);
    for (UINT i = 0; i < kept; ++i) bytes[header_size + i] = from[i];
  }
  // From here the memory hangs on the packet, and FreeReceivePacket releases both on the failure
  // paths below.
  SetWord(packet->MiniportReserved, 0, memory);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_SUCCESS);
  NDIS_SET_PACKET_HEADER_SIZE(packet, header_size);
  PNDIS_BUFFER whole = nullptr;
  NdisAllocateBuffer(&status, &whole, adapter->receive_buffer_pool, memory, size);
  if (status != NDIS_STATUS_SUCCESS) {
    FreeReceivePacket(packet, size);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  if (kept == packet_size) {
    NdisChainBufferAtBack(packet, whole);
    // After a result of 0 the packet is the engine's and must not be touched here, as it may
    // already have come back and been freed.
    if (ToEngine(adapter, packet) == 0) return NDIS_STATUS_SUCCESS;  // it comes back through callback 8
    FreeReceivePacket(packet, size);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  PNDIS_BUFFER rest = nullptr;
  // Covers only the missing part, so the adapter writes it straight into place. With a 14-byte
  // header and 256 of 1000 bytes kept, it starts at byte 270 and spans 744.
  NdisAllocateBuffer(&status, &rest, adapter->receive_buffer_pool, bytes + header_size + kept, packet_size - kept);
  if (status != NDIS_STATUS_SUCCESS) {
    // Not yet chained and not yet in word 1, so FreeReceivePacket could not find this buffer.
    NdisFreeBuffer(whole);
    FreeReceivePacket(packet, size);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  // Held aside because NdisTransferData fills the buffers chained to the packet, and only the
  // missing part may be chained now.
  SetWord(packet->MiniportReserved, 1, whole);
  NdisChainBufferAtBack(packet, rest);
  UINT transferred = 0;
  NdisTransferData(&status, adapter->binding, receive_context, kept, packet_size - kept, packet, &transferred);
  // The transfer is still running and owns the packet; KvFl_TransferDataComplete takes over when
  // it ends.
  if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
  if (status != NDIS_STATUS_SUCCESS) {
    FreeReceivePacket(packet, size);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  // NDIS makes no completion call for a transfer that finished at once, so the same steps are run
  // from here.
  KvFl_TransferDataComplete(adapter, packet, status, transferred);
  return NDIS_STATUS_SUCCESS;
}

void KvFl_TransferDataComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status, UINT transferred) {
  ImAdapter* adapter = AdapterOf(context);
  // Taken while word 1 still leads to the whole-frame buffer; the failure path needs the size to
  // free the memory.
  const UINT size = CopySize(packet);
  // The rest of the frame the adapter did not transfer is handed on as zeros, never as the
  // allocation's old bytes.
  if (PNDIS_BUFFER rest = packet->Private.Head; rest != nullptr && transferred < rest->ByteCount)
    std::memset(static_cast<UCHAR*>(rest->VirtualAddress) + transferred, 0, rest->ByteCount - transferred);
  // The whole-frame buffer becomes the packet's only one: kind 3 becomes kind 4.
  auto* whole = static_cast<PNDIS_BUFFER>(Word(packet->MiniportReserved, 1));
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    NdisFreeBuffer(buffer);
  // Cleared because the buffer moves into the chain: left in both places, FreeReceivePacket would
  // free it twice.
  SetWord(packet->MiniportReserved, 1, nullptr);
  NdisChainBufferAtBack(packet, whole);
  if (status != NDIS_STATUS_SUCCESS) {
    FreeReceivePacket(packet, size);
    return;
  }
  // By now the packet is a WholeCopy, so a refusal makes KvFl_ReturnPacket free the packet, its
  // buffer and the memory.
  if (ToEngine(adapter, packet) != 0) KvFl_ReturnPacket(adapter, packet);
}

// The result is the number of NdisReturnPackets calls NDIS has to wait for: 1 leaves the packet
// with the engine, 0 gives it back at once. Every refusal therefore returns 0.
int KvFl_ReceivePacket(NDIS_HANDLE context, PNDIS_PACKET packet) {
  ImAdapter* adapter = AdapterOf(context);
  if (adapter->miniport == nullptr) return 0;
  const UCHAR* header = nullptr;
  const UCHAR* ip = nullptr;
  UINT header_size = 0;
  UINT ip_size = 0;
  UINT total = 0;
  if (!FrameFromPacket(packet, &header, &header_size, &ip, &ip_size, &total)) return 0;
  // The body length comes from the whole chain: a total of 1514 with a 14-byte header gives 1500.
  // A total not above the header gives 0, where the unsigned subtraction could wrap.
  if (KvFl_FilterFrame(ImDriver().filter_state, header, header_size, ip, ip_size,
                       total > header_size ? total - header_size : 0) != NDIS_STATUS_SUCCESS)
    return 0;
  // Read before the engine call, since an accepted packet may be returned to its owner before
  // control comes back. A resources packet yields 0 even when accepted, as the adapter reclaims it
  // by itself.
  const bool resources = NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_RESOURCES;
  const std::uint32_t result = ToEngine(adapter, packet);
  return !resources && result == 0 ? 1 : 0;
}

// An adapter's packet is wrapped before it goes up, because its miniport-reserved words belong to
// the adapter's driver. The driver's own packets and the engine's go up as they are.
NDIS_STATUS KvFl_IndicateReceive(NDIS_HANDLE context, PNDIS_PACKET packet, KVIPSecPacketContext record) {
  ImAdapter* adapter = AdapterOf(context);
  if (adapter->miniport == nullptr) return NDIS_STATUS_FAILURE;
  if (IsReceiveRecord(adapter, packet, record) && KvFl_KindOf(adapter, packet) == KvFl_PacketKind::Foreign) {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    PNDIS_PACKET wrapper = Wrap(adapter->indicate_pool, packet, &status);
    if (wrapper == nullptr) return status;
    // This link marks the packet as an IndicateWrapper and lets KvFl_MiniportReturnPacket find
    // what it wraps.
    SetWord(wrapper->MiniportReserved, 0, packet);
    NdisMIndicateReceivePacket(adapter->miniport, &wrapper, 1);
    // A packet marked resources was only lent for the indication: the stack has copied it, and
    // its owner takes the wrapped packet back when its own indication returns.
    if (NDIS_GET_PACKET_STATUS(wrapper) == NDIS_STATUS_RESOURCES) Unwrap(wrapper);
    return NDIS_STATUS_SUCCESS;
  }
  NdisMIndicateReceivePacket(adapter->miniport, &packet, 1);
  return NDIS_STATUS_SUCCESS;
}

// The wrapped packet is read out before Unwrap frees the wrapper, so the engine gets back the same
// packet it passed to KvFl_IndicateReceive.
void KvFl_MiniportReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet) {
  ImAdapter* adapter = AdapterOf(context);
  PNDIS_PACKET given = packet;
  if (KvFl_KindOf(adapter, packet) == KvFl_PacketKind::IndicateWrapper) {
    given = static_cast<PNDIS_PACKET>(Word(packet->MiniportReserved, 0));
    Unwrap(packet);
  }
  kvfw::EngineTable()->driver_indicate_receive_complete(ImDriver().engine, adapter->engine_context, given);
}

// Kinds under default are released elsewhere: KvFl_Receive frees the packets of roads 1 and 2 once
// the engine call returns, and the indicate and send wrappers end in their own completion paths.
void KvFl_ReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet) {
  ImAdapter* adapter = AdapterOf(context);
  switch (KvFl_KindOf(adapter, packet)) {
    case KvFl_PacketKind::Foreign:
      NdisReturnPackets(&packet, 1);
      break;
    case KvFl_PacketKind::WholeCopy:
      FreeReceivePacket(packet, CopySize(packet));
      break;
    case KvFl_PacketKind::Engine:
      InterfaceDriver_FreePacket(adapter, packet);
      break;
    default:
      break;
  }
}

NDIS_STATUS KvFl_MiniportSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT flags) {
  ImAdapter* adapter = AdapterOf(context);
  const std::uint32_t result = kvfw::EngineTable()->driver_send_from_stack(
      ImDriver().engine, adapter->engine_context, packet, SendRecord(adapter, packet, flags));
  // Pending promises the stack a later NdisMSendComplete, which KvFl_SendComplete makes. Any other
  // status ends the send here, and no completion may follow it.
  return result == 0 ? NDIS_STATUS_PENDING : static_cast<NDIS_STATUS>(result);
}

// Returns success even when the send itself fails, because the outcome travels through
// driver_send_down_complete: from here if the send ends at once, from KvFl_ProtocolSendComplete if
// it is pending.
NDIS_STATUS KvFl_SendPacket(NDIS_HANDLE context, PNDIS_PACKET packet, KVIPSecPacketContext record) {
  ImAdapter* adapter = AdapterOf(context);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (IsSendRecord(adapter, packet, record) && KvFl_KindOf(adapter, packet) == KvFl_PacketKind::Foreign) {
    // The stack's packet passed down unchanged: a wrapper of it goes to the adapter.
    PNDIS_PACKET wrapper = Wrap(adapter->send_pool, packet, &status);
    if (wrapper != nullptr) {
      const auto flags = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(Word(packet->MiniportReserved, 1)));
      NdisSetPacketFlags(wrapper, flags);
      NdisIMCopySendPerPacketInfo(wrapper, packet);
      PVOID media = nullptr;
      UINT media_size = 0;
      NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(packet, &media, &media_size);
      if (media != nullptr || media_size != 0) NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(wrapper, media, media_size);
      // Towards the adapter this driver is the protocol, so the protocol-reserved words are its
      // own to use. KvFl_ProtocolSendComplete finds the stack's packet here.
      SetWord(wrapper->ProtocolReserved, 0, packet);
      // Counted before NdisSend, because the completion may run before NdisSend returns and would
      // otherwise take off a send not yet counted.
      adapter->outstanding_sends.fetch_add(1);
      NdisSend(&status, adapter->binding, wrapper);
      if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
      adapter->outstanding_sends.fetch_sub(1);
      // A send that ends at once gets no completion call, so the steps of
      // KvFl_ProtocolSendComplete are done here. The information is copied back while the wrapper
      // still exists.
      NdisIMCopySendCompletePerPacketInfo(packet, wrapper);
      Unwrap(wrapper);
    }
  } else {
    adapter->outstanding_sends.fetch_add(1);
    NdisSend(&status, adapter->binding, packet);
    if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
    adapter->outstanding_sends.fetch_sub(1);
  }
  // Also reached when no wrapper could be allocated; status then holds the allocation's failure
  // and the count was never raised.
  kvfw::EngineTable()->driver_send_down_complete(ImDriver().engine, adapter->engine_context, packet, status);
  return NDIS_STATUS_SUCCESS;
}

// Finishes a send that KvFl_SendPacket left pending. The wrapper is swapped for the stack's
// packet, so the engine hears of the packet it sent.
void KvFl_ProtocolSendComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status) {
  ImAdapter* adapter = AdapterOf(context);
  adapter->outstanding_sends.fetch_sub(1);
  PNDIS_PACKET given = packet;
  if (KvFl_KindOf(adapter, packet) == KvFl_PacketKind::SendWrapper) {
    given = static_cast<PNDIS_PACKET>(Word(packet->ProtocolReserved, 0));
    NdisIMCopySendCompletePerPacketInfo(given, packet);
    Unwrap(packet);
  }
  kvfw::EngineTable()->driver_send_down_complete(ImDriver().engine, adapter->engine_context, given, status);
}

void KvFl_SendComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status) {
  NdisMSendComplete(AdapterOf(context)->miniport, packet, status);
}

NDIS_STATUS KvFl_AllocatePacket(NDIS_HANDLE context, PNDIS_PACKET* packet) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Coming from engine_pool is what makes KvFl_KindOf call this packet Engine and
  // KvFl_ReturnPacket free it the matching way.
  NdisAllocatePacket(&status, packet, AdapterOf(context)->engine_pool);
  return status;
}

NDIS_STATUS KvFl_AllocateBuffer(NDIS_HANDLE context, UINT length, PNDIS_BUFFER* buffer) {
  *buffer = nullptr;
  PVOID memory = nullptr;
  // A length of 0 still allocates one byte, so the buffer has memory to describe while its own
  // length stays 0.
  const UINT room = length == 0 ? 1 : length;
  NDIS_STATUS status = NdisAllocateMemoryWithTag(&memory, room, kTag);
  if (status != NDIS_STATUS_SUCCESS) return status;
  NdisAllocateBuffer(&status, buffer, AdapterOf(context)->engine_buffer_pool, memory, length);
  // Only a failure frees the memory here; after success it stays in use under the buffer.
  if (status != NDIS_STATUS_SUCCESS) NdisFreeMemory(memory, room, 0);
  return status;
}

void InterfaceDriver_FreeBuffer(NDIS_HANDLE /*adapter*/, PNDIS_BUFFER buffer) { kvfw::ImDriver_FreeBuffer(buffer); }

void InterfaceDriver_FreePacket(NDIS_HANDLE /*adapter*/, PNDIS_PACKET packet) { kvfw::ImDriver_FreePacket(packet); }
