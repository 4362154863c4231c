// kvfl: the filter driver frame for LAN adapters (NDIS name "KVFL"), its engine callbacks and
// its Ethernet receive and send roads.
#pragma once

#include "kvfw/im_driver/im_driver.h"

extern "C" __attribute__((visibility("default"))) NDIS_STATUS DriverEntry(PVOID driver_object,
                                                                          PNDIS_STRING registry_path);
void KvFl_Unload(PVOID driver_object);

// Protocol side.
void KvFl_BindAdapter(PNDIS_STATUS status, NDIS_HANDLE bind_context, PNDIS_STRING adapter_name, PVOID system1,
                      PVOID system2);
void KvFl_UnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE unbind_context);
NDIS_STATUS KvFl_PnPEvent(NDIS_HANDLE context, PNET_PNP_EVENT event);
NDIS_STATUS KvFl_Receive(NDIS_HANDLE context, NDIS_HANDLE receive_context, PVOID header, UINT header_size,
                         PVOID lookahead, UINT lookahead_size, UINT packet_size);
void KvFl_TransferDataComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status, UINT transferred);
int KvFl_ReceivePacket(NDIS_HANDLE context, PNDIS_PACKET packet);
void KvFl_ProtocolSendComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status);

// Virtual miniport side.
NDIS_STATUS KvFl_MiniportInitialize(PNDIS_STATUS open_error, PUINT selected, NDIS_MEDIUM* media, UINT count,
                                    NDIS_HANDLE miniport, NDIS_HANDLE configuration);
void KvFl_MiniportHalt(NDIS_HANDLE context);
NDIS_STATUS KvFl_MiniportSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT flags);
void KvFl_MiniportReturnPacket(NDIS_HANDLE context, PNDIS_PACKET packet);

// Engine callbacks (the context is the ImAdapter).
NDIS_STATUS KvFl_AllocatePacket(NDIS_HANDLE adapter, PNDIS_PACKET* packet);
NDIS_STATUS KvFl_AllocateBuffer(NDIS_HANDLE adapter, UINT length, PNDIS_BUFFER* buffer);
void InterfaceDriver_FreePacket(NDIS_HANDLE adapter, PNDIS_PACKET packet);
void InterfaceDriver_FreeBuffer(NDIS_HANDLE adapter, PNDIS_BUFFER buffer);
NDIS_STATUS KvFl_IndicateReceive(NDIS_HANDLE adapter, PNDIS_PACKET packet, KVIPSecPacketContext record);
void KvFl_ReturnPacket(NDIS_HANDLE adapter, PNDIS_PACKET packet);
NDIS_STATUS KvFl_SendPacket(NDIS_HANDLE adapter, PNDIS_PACKET packet, KVIPSecPacketContext record);
void KvFl_SendComplete(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status);

// Packet kinds by pool and reserved words.
enum class KvFl_PacketKind {
  Foreign = 0,          // the adapter's or the stack's own
  IndicateWrapper = 1,  // an adapter packet passed up unchanged
  SendWrapper = 2,      // a stack packet passed down unchanged
  TransferCopy = 3,     // a copy waiting for NdisTransferData
  WholeCopy = 4,        // a copy holding the whole frame
  ReceiveWrapper = 5,   // an adapter packet handed to the engine
  Engine = 6,           // the engine's own
  Other = 7,
};
KvFl_PacketKind KvFl_KindOf(const kvfw::ImAdapter* adapter, PNDIS_PACKET packet);

namespace kvfl::testing {
// Adapters bound now (newest first).
kvfw::ImAdapter* Adapters();
}  // namespace kvfl::testing
