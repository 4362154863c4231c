// kvfw: the filter driver frame for PPP dial-up adapters (NDIS name "KVFW", adapters of
// ASYNCMAC), with its engine callbacks that are not the PPP roads' (kvfw/ppp/line.h).
#pragma once

#include "kvfw/im_driver/im_driver.h"
#include "kvfw/ppp/line.h"

extern "C" __attribute__((visibility("default"))) NDIS_STATUS DriverEntry(PVOID driver_object,
                                                                          PNDIS_STRING registry_path);
void KvFw_Unload(PVOID driver_object);

void KvFw_BindAdapter(PNDIS_STATUS status, NDIS_HANDLE bind_context, PNDIS_STRING adapter_name, PVOID system1,
                      PVOID system2);
void KvFw_UnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE unbind_context);
NDIS_STATUS KvFw_PnPEvent(NDIS_HANDLE context, PNET_PNP_EVENT event);
NDIS_STATUS KvFw_MiniportInitialize(PNDIS_STATUS open_error, PUINT selected, NDIS_MEDIUM* media, UINT count,
                                    NDIS_HANDLE miniport, NDIS_HANDLE configuration);
void KvFw_MiniportHalt(NDIS_HANDLE context);

// Engine callbacks 1, 3 and 5 (the context is a KvFwLine).
NDIS_STATUS KvFw_AllocatePacket(NDIS_HANDLE line, PNDIS_PACKET* packet);
NDIS_STATUS KvFw_AllocateBuffer(NDIS_HANDLE line, UINT length, PNDIS_BUFFER* buffer);
NDIS_STATUS KvFw_QueryInformation(NDIS_HANDLE line, NDIS_OID oid, PVOID buffer, UINT length, UINT* bytes_written,
                                  UINT* bytes_needed);

// The descriptor kvfw registers with the engine.
KVIPSecInterfaceDriverDescriptor KvFw_Descriptor();

namespace kvfw::testing {
kvfw::ImAdapter* KvFwAdapters();
}  // namespace kvfw::testing
