// kvfw's lines: one KvFwLine per TAPI line device of an adapter, kept from the TAPI and WAN
// requests of the upper protocol and the line-up and TAPI-event indications, with the engine's
// adapter context of an opened line. And the PPP roads that carry a line's frames.
#pragma once

#include <atomic>

#include "kvfw/im_driver/im_driver.h"
#include "kvtp/interface_driver.h"
#include "ndis/ndis.h"

// The link information as NDIS_WAN_GET_LINK_INFO and NDIS_WAN_SET_LINK_INFO carry it.
struct KvFwLinkInfo {
  ULONG max_send_frame_size;
  ULONG max_recv_frame_size;
  ULONG header_padding;
  ULONG tail_padding;
  ULONG send_framing_bits;
  ULONG recv_framing_bits;
  ULONG send_compression_bits;
  ULONG recv_compression_bits;
  ULONG send_accm;
  ULONG recv_accm;
};

inline constexpr std::size_t kKvFwLineNameBytes = 256;

struct KvFwLine {
  kvfw::ImListLink driver_link;
  kvfw::ImListLink adapter_link;
  kvfw::ImAdapter* adapter;
  KvFwLinkInfo link;
  std::atomic<bool> receive_complete_owed;
  ULONG device_id;
  HTAPI_LINE tapi_line;
  HDRV_LINE miniport_line;
  HTAPI_CALL tapi_call;
  HDRV_CALL miniport_call;
  NDIS_HANDLE link_context;
  NDIS_HANDLE link_handle;
  InterfaceAdapterContext* engine_context;
  NDIS_STRING name;
  WCHAR name_storage[kKvFwLineNameBytes / sizeof(WCHAR)];
};

// The fields a line is found by.
enum class KvFwLineKey {
  DeviceId,
  TapiLine,
  MiniportLine,
  TapiCall,
  MiniportCall,
  LinkContext,
  LinkHandle,
};

// The line whose key field holds the value, in the adapter's list (under its line lock) or, with
// no adapter, in the driver-wide list (under the line-list lock); NDIS_STATUS_ADAPTER_NOT_FOUND.
NDIS_STATUS ImDriver_FindLine(kvfw::ImAdapter* adapter, KvFwLineKey key, std::uintptr_t value, KvFwLine** line);
// A new line of the adapter for the TAPI device, in both lists; null when memory runs out.
KvFwLine* KvFw_CreateLine(kvfw::ImAdapter* adapter, ULONG device_id);
// Frees every line of the adapter, destroying an engine context that is still open.
void ImDriver_FreeLines(kvfw::ImAdapter* adapter);

// The relay bookkeeping of the TAPI and WAN requests and the line-up and TAPI-event statuses.
NDIS_STATUS KvFw_QueryBefore(kvfw::ImAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length);
void KvFw_RequestDone(kvfw::ImAdapter* adapter, const NDIS_REQUEST* request, NDIS_STATUS status);
void KvFw_StatusBefore(kvfw::ImAdapter* adapter, NDIS_STATUS status, PVOID buffer, UINT size);
void KvFw_StatusAfter(kvfw::ImAdapter* adapter, NDIS_STATUS status, PVOID buffer, UINT size);
extern const kvfw::ImDriverRelayHooks kKvFwRelayHooks;

// The roads.
NDIS_STATUS KvFw_ReceivePPP(NDIS_HANDLE link_context, PUCHAR frame, ULONG length);
void KvFw_ReceiveComplete(NDIS_HANDLE link_context);
NDIS_STATUS KvFw_MiniportWanSend(NDIS_HANDLE adapter, NDIS_HANDLE link_handle, PNDIS_WAN_PACKET packet);
void KvFw_WanSendComplete(NDIS_HANDLE adapter, PNDIS_WAN_PACKET wrapper, NDIS_STATUS status);
NDIS_STATUS KvFw_PassDown(KvFwLine* line, PNDIS_WAN_PACKET packet);
NDIS_STATUS KvFw_BuildWanFrame(KvFwLine* line, PNDIS_PACKET packet, PNDIS_WAN_PACKET* wrapper);
// Engine callbacks 7 to 10 (the context is the line).
NDIS_STATUS KvFw_IndicateReceive(NDIS_HANDLE line, PNDIS_PACKET packet, KVIPSecPacketContext record);
void KvFw_ReturnPacket(NDIS_HANDLE line, PNDIS_PACKET packet);
NDIS_STATUS KvFw_SendPacket(NDIS_HANDLE line, PNDIS_PACKET packet, KVIPSecPacketContext record);
void KvFw_SendComplete(NDIS_HANDLE line, PNDIS_PACKET packet, NDIS_STATUS status);
