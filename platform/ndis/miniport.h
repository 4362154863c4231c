// The miniport side of the layer: the wrapper, miniport registration, status indications, the
// WAN receive and send-complete paths and error-log entries. The device's NDIS and NDISWAN are
// played by the host program that loads the miniport: it hands DriverEntry a driver object that is
// an NdisWanHost, and every miniport adapter handle it gives out starts with a pointer to it.
#pragma once

#include "ndis/types.h"

// The frame NDISWAN hands a WAN miniport: CurrentLength bytes at CurrentBuffer, with the header
// padding the miniport asked for in front of it (from StartBuffer).
struct NDIS_WAN_PACKET {
  NDIS_WAN_PACKET* Next;
  PUCHAR CurrentBuffer;
  ULONG CurrentLength;
  PUCHAR StartBuffer;
  PUCHAR EndBuffer;
  PVOID ProtocolReserved1;
  PVOID ProtocolReserved2;
  PVOID ProtocolReserved3;
  PVOID ProtocolReserved4;
  PVOID MacReserved1;
  PVOID MacReserved2;
  PVOID MacReserved3;
  PVOID MacReserved4;
};
using PNDIS_WAN_PACKET = NDIS_WAN_PACKET*;

using W_HALT_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext);
using W_INITIALIZE_HANDLER = NDIS_STATUS (*)(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex,
                                             NDIS_MEDIUM* mediumArray, UINT mediumArraySize,
                                             NDIS_HANDLE miniportAdapterHandle,
                                             NDIS_HANDLE wrapperConfigurationContext);
using W_QUERY_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid,
                                                    PVOID informationBuffer, ULONG informationBufferLength,
                                                    PULONG bytesWritten, PULONG bytesNeeded);
using W_SET_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid,
                                                  PVOID informationBuffer, ULONG informationBufferLength,
                                                  PULONG bytesRead, PULONG bytesNeeded);
using W_RESET_HANDLER = NDIS_STATUS (*)(PBOOLEAN addressingReset, NDIS_HANDLE miniportAdapterContext);
using W_WAN_SEND_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE macBindingHandle, NDIS_HANDLE linkHandle,
                                           PNDIS_WAN_PACKET packet);
using W_CHECK_FOR_HANG_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniportAdapterContext);
struct NDIS_PACKET;
// A LAN miniport's send, transfer-data and return-packet handlers.
using W_SEND_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext, NDIS_PACKET* packet, UINT flags);
using W_TRANSFER_DATA_HANDLER = NDIS_STATUS (*)(NDIS_PACKET* packet, PUINT bytesTransferred,
                                                NDIS_HANDLE miniportAdapterContext,
                                                NDIS_HANDLE miniportReceiveContext, UINT byteOffset,
                                                UINT bytesToTransfer);
using W_RETURN_PACKET_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext, NDIS_PACKET* packet);

inline constexpr UINT NDIS_USE_WAN_WRAPPER = 1;

struct NDIS_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  USHORT Filler;
  UINT Reserved;  // NDIS_USE_WAN_WRAPPER for a WAN miniport
  W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
  PVOID DisableInterruptHandler;
  PVOID EnableInterruptHandler;
  W_HALT_HANDLER HaltHandler;
  PVOID HandleInterruptHandler;
  W_INITIALIZE_HANDLER InitializeHandler;
  PVOID ISRHandler;
  W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
  PVOID ReconfigureHandler;
  W_RESET_HANDLER ResetHandler;
  W_WAN_SEND_HANDLER WanSendHandler;
  W_SET_INFORMATION_HANDLER SetInformationHandler;
  PVOID WanTransferDataHandler;
  PVOID ReturnPacketHandler;
  PVOID SendPacketsHandler;
  PVOID AllocateCompleteHandler;
  // A LAN miniport's (the device's union with the WAN send handler, and its typed forms).
  W_SEND_HANDLER SendHandler;
  W_TRANSFER_DATA_HANDLER TransferDataHandler;
  W_RETURN_PACKET_HANDLER ReturnPacket;
};

// What the host offers a miniport (its NDIS and NDISWAN). Plain functions, so that the host and
// a miniport loaded from a library of its own meet only through this record.
struct NdisWanHost {
  NDIS_STATUS (*RegisterMiniport)(NdisWanHost* host, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                  UINT length);
  void (*IndicateStatus)(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status, PVOID buffer, UINT length);
  void (*IndicateStatusComplete)(NDIS_HANDLE miniportAdapterHandle);
  void (*WanIndicateReceive)(PNDIS_STATUS status, NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE linkContext,
                             PUCHAR packet, ULONG size);
  void (*WanIndicateReceiveComplete)(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE linkContext);
  void (*WanSendComplete)(NDIS_HANDLE miniportAdapterHandle, PNDIS_WAN_PACKET packet, NDIS_STATUS status);
  void (*WriteErrorLogEntry)(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS code, ULONG count, const ULONG* values);
  // The miniport's context for the adapter, which the host hands each handler.
  void (*SetAttributes)(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext, ULONG attributeFlags);
  // The routine the host calls when it unloads the driver.
  void (*RegisterUnload)(NdisWanHost* host, void (*unload)(PVOID driverObject));
  PVOID Context;  // the host's own
};

// A miniport adapter handle of the host starts with this.
struct NdisMiniportHandleHead {
  NdisWanHost* Host;
};

// The wrapper handle is the host the driver object names.
void NdisMInitializeWrapper(PNDIS_HANDLE ndisWrapperHandle, PVOID systemSpecific1, PVOID systemSpecific2,
                            PVOID systemSpecific3);
void NdisTerminateWrapper(NDIS_HANDLE ndisWrapperHandle, PVOID systemSpecific);
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE ndisWrapperHandle, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                  UINT characteristicsLength);
// The host keeps the adapter's context and its attribute flags.
void NdisMSetAttributesEx(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext,
                          UINT checkForHangTimeInSeconds, ULONG attributeFlags, UINT adapterType);
// The driver's unload routine (NDIS 5's form), run when the host unloads the driver.
void NdisMRegisterUnloadHandler(NDIS_HANDLE ndisWrapperHandle, void (*unloadHandler)(PVOID driverObject));
void NdisMIndicateStatus(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS generalStatus, PVOID statusBuffer,
                         UINT statusBufferSize);
void NdisMIndicateStatusComplete(NDIS_HANDLE miniportAdapterHandle);
void NdisMWanIndicateReceive(PNDIS_STATUS status, NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE ndisLinkContext,
                             PUCHAR packet, ULONG packetSize);
void NdisMWanIndicateReceiveComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE ndisLinkContext);
void NdisMWanSendComplete(NDIS_HANDLE miniportAdapterHandle, PNDIS_WAN_PACKET packet, NDIS_STATUS status);
void NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS errorCode, ULONG numberOfErrorValues, ...);
