// kvtp/device/: the device side of the engine: the virtual WAN miniport (here) with its TAPI
// line, the stream interface "Comm\KVIPSEC" with the address watch, the virtual adapter's claim,
// bind, start and release, and the route-table operations of the control server.
//
// The NDIS entry of kvtp: the virtual WAN miniport. It registers with NDIS as a WAN miniport and
// with the engine as an interface driver; its one adapter carries one TAPI line with one call,
// which is connected exactly while the engine's virtual adapter is started.
#pragma once

#include "kvtp/interface_driver.h"
#include "ndis/miniport.h"
#include "ndis/timer.h"
#include "ndis/wan.h"

inline constexpr ULONG kWanMaxFrame = 1500;
inline constexpr ULONG kWanMaxSend = 1532;  // the largest frame the send path takes
inline constexpr UINT kWanPoolPackets = 24;
inline constexpr UINT kWanPoolBuffers = 72;
inline constexpr ULONG kWanMaxRate = 57600;

extern "C" KVTP_API NDIS_STATUS DriverEntry(PVOID driver_object, PNDIS_STRING registry_path);

// The miniport's handlers, as NDIS reaches them through the registered characteristics.
NDIS_STATUS WanMiniport_Initialize(PNDIS_STATUS open_error, PUINT selected_medium, NDIS_MEDIUM* media,
                                   UINT media_count, NDIS_HANDLE miniport_handle, NDIS_HANDLE configuration);
void WanMiniport_Halt(NDIS_HANDLE adapter);
NDIS_STATUS WanMiniport_Reset(PBOOLEAN addressing_reset, NDIS_HANDLE adapter);
NDIS_STATUS WanMiniport_QueryInformationHandler(NDIS_HANDLE adapter, NDIS_OID oid, PVOID buffer, ULONG length,
                                                PULONG written, PULONG needed);
NDIS_STATUS WanMiniport_SetInformation(NDIS_HANDLE adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                       PULONG needed);
NDIS_STATUS WanMiniport_Send(NDIS_HANDLE adapter, NDIS_HANDLE link, PNDIS_WAN_PACKET packet);

// Test views of the adapter: its line's engine adapter context, call state and link context, and
// the packets of its four pools in use.
InterfaceAdapterContext* WanMiniport_engine_adapter(NDIS_HANDLE adapter);
NDIS_HANDLE WanMiniport_line(NDIS_HANDLE adapter);
ULONG WanMiniport_call_state(NDIS_HANDLE adapter);
NDIS_HANDLE WanMiniport_link_context(NDIS_HANDLE adapter);
UINT WanMiniport_send_packets_in_use(NDIS_HANDLE adapter);
// Raises a line-device state (RINGING, say: nothing in the system rings the line) under the
// adapter's lock, as the engine's status callback does.
void WanMiniport_device_state_event(NDIS_HANDLE adapter, ULONG state);
// The call timer of a line (the driver adapter handle the engine holds for it).
PNDIS_MINIPORT_TIMER WanMiniport_call_timer(NDIS_HANDLE line);
