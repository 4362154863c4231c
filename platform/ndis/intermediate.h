// The intermediate-driver and protocol side of the layer: a driver that registers a layered
// (virtual) miniport above and a protocol below, binds to adapters, relays requests and passes
// packets between the two. The device's NDIS is played by the host that loads the driver: an
// intermediate driver's driver object is an NdisImHost, whose first member is the NdisWanHost of
// its virtual miniports, and every handle the host gives out (virtual miniport, binding) starts
// with an NdisMiniportHandleHead naming it.
#pragma once

#include "ndis/miniport.h"
#include "ndis/packet.h"
#include "ndis/types.h"
#include "ndis/wan.h"

// Requests.
enum NDIS_REQUEST_TYPE : std::uint32_t {
  NdisRequestQueryInformation = 0,
  NdisRequestSetInformation = 1,
};

struct NDIS_REQUEST {
  NDIS_REQUEST_TYPE RequestType;
  struct {
    NDIS_OID Oid;
    PVOID InformationBuffer;
    UINT InformationBufferLength;
    UINT BytesWrittenOrRead;  // BytesWritten of a query, BytesRead of a set
    UINT BytesNeeded;
  } DATA;
};
using PNDIS_REQUEST = NDIS_REQUEST*;

// Object identifiers of the relay and the frame.
inline constexpr NDIS_OID OID_GEN_SUPPORTED_GUIDS = 0x00010117u;
inline constexpr NDIS_OID OID_GEN_MAC_OPTIONS = 0x00010113u;
inline constexpr NDIS_OID OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114u;
inline constexpr NDIS_OID OID_GEN_PHYSICAL_MEDIUM = 0x00010202u;
inline constexpr NDIS_OID OID_PNP_CAPABILITIES = 0xFD010100u;
inline constexpr NDIS_OID OID_PNP_SET_POWER = 0xFD010101u;
inline constexpr NDIS_OID OID_PNP_QUERY_POWER = 0xFD010102u;
inline constexpr NDIS_OID OID_TCP_TASK_OFFLOAD = 0xFC010201u;

inline constexpr ULONG NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA = 0x00000001u;
inline constexpr ULONG NDIS_MAC_OPTION_NO_LOOPBACK = 0x00000008u;
inline constexpr ULONG NdisPhysicalMediumWirelessLan = 1;

// Attribute flags of NdisMSetAttributesEx.
inline constexpr ULONG NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT = 0x00000001u;
inline constexpr ULONG NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT = 0x00000002u;
inline constexpr ULONG NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER = 0x00000010u;
inline constexpr ULONG NDIS_ATTRIBUTE_DESERIALIZE = 0x00000020u;
inline constexpr ULONG NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND = 0x00000040u;

// Device power states.
enum NDIS_DEVICE_POWER_STATE : std::uint32_t {
  NdisDeviceStateUnspecified = 0,
  NdisDeviceStateD0 = 1,
  NdisDeviceStateD1 = 2,
  NdisDeviceStateD2 = 3,
  NdisDeviceStateD3 = 4,
};

// Plug-and-play events of a protocol.
enum NET_PNP_EVENT_CODE : std::uint32_t {
  NetEventSetPower = 0,
  NetEventQueryPower = 1,
  NetEventQueryRemoveDevice = 2,
  NetEventCancelRemoveDevice = 3,
  NetEventReconfigure = 4,
  NetEventBindList = 5,
  NetEventBindsComplete = 6,
};
struct NET_PNP_EVENT {
  NET_PNP_EVENT_CODE NetEvent;
  PVOID Buffer;
  ULONG BufferLength;
};
using PNET_PNP_EVENT = NET_PNP_EVENT*;

// An event of a driver: set stays set until reset.
struct NDIS_EVENT {
  pthread_mutex_t Lock;
  pthread_cond_t Changed;
  BOOLEAN Signalled;
};
using PNDIS_EVENT = NDIS_EVENT*;
void NdisInitializeEvent(PNDIS_EVENT event);
void NdisSetEvent(PNDIS_EVENT event);
void NdisResetEvent(PNDIS_EVENT event);
// 0 waits without limit; TRUE when the event was set.
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT milliseconds);
void NdisFreeEvent(PNDIS_EVENT event);  // this host's clean-up of the event's lock

// Protocol handlers (the LAN forms; a WAN protocol's receive and send complete take the same
// slots in their own forms).
using OPEN_ADAPTER_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext, NDIS_STATUS status,
                                               NDIS_STATUS openErrorStatus);
using CLOSE_ADAPTER_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext, NDIS_STATUS status);
using SEND_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status);
using TRANSFER_DATA_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status,
                                                UINT bytesTransferred);
using RESET_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext, NDIS_STATUS status);
using REQUEST_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext, PNDIS_REQUEST request, NDIS_STATUS status);
using RECEIVE_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE bindingContext, NDIS_HANDLE receiveContext, PVOID header,
                                        UINT headerSize, PVOID lookahead, UINT lookaheadSize, UINT packetSize);
using RECEIVE_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext);
using STATUS_HANDLER = void (*)(NDIS_HANDLE bindingContext, NDIS_STATUS status, PVOID buffer, UINT size);
using STATUS_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext);
using RECEIVE_PACKET_HANDLER = int (*)(NDIS_HANDLE bindingContext, PNDIS_PACKET packet);
using BIND_HANDLER = void (*)(PNDIS_STATUS status, NDIS_HANDLE bindContext, PNDIS_STRING deviceName,
                              PVOID systemSpecific1, PVOID systemSpecific2);
using UNBIND_HANDLER = void (*)(PNDIS_STATUS status, NDIS_HANDLE bindingContext, NDIS_HANDLE unbindContext);
using PNP_EVENT_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE bindingContext, PNET_PNP_EVENT event);
using UNLOAD_PROTOCOL_HANDLER = void (*)();
// A WAN protocol's forms of the receive, receive-complete and send-complete slots: frames come
// with the link context the protocol gave at line up, sends complete with the WAN packet.
using WAN_RECEIVE_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE linkContext, PUCHAR packet, ULONG size);
using WAN_RECEIVE_COMPLETE_HANDLER = void (*)(NDIS_HANDLE linkContext);
using WAN_SEND_COMPLETE_HANDLER = void (*)(NDIS_HANDLE bindingContext, PNDIS_WAN_PACKET packet, NDIS_STATUS status);

struct NDIS_PROTOCOL_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  USHORT Filler;
  UINT Reserved;
  OPEN_ADAPTER_COMPLETE_HANDLER OpenAdapterCompleteHandler;
  CLOSE_ADAPTER_COMPLETE_HANDLER CloseAdapterCompleteHandler;
  SEND_COMPLETE_HANDLER SendCompleteHandler;
  TRANSFER_DATA_COMPLETE_HANDLER TransferDataCompleteHandler;
  RESET_COMPLETE_HANDLER ResetCompleteHandler;
  REQUEST_COMPLETE_HANDLER RequestCompleteHandler;
  RECEIVE_HANDLER ReceiveHandler;
  RECEIVE_COMPLETE_HANDLER ReceiveCompleteHandler;
  STATUS_HANDLER StatusHandler;
  STATUS_COMPLETE_HANDLER StatusCompleteHandler;
  NDIS_STRING Name;
  RECEIVE_PACKET_HANDLER ReceivePacketHandler;
  BIND_HANDLER BindAdapterHandler;
  UNBIND_HANDLER UnbindAdapterHandler;
  PNP_EVENT_HANDLER PnPEventHandler;
  UNLOAD_PROTOCOL_HANDLER UnloadHandler;
  // A protocol bound to WAN adapters (the device's union with the LAN slots, in their typed forms).
  WAN_RECEIVE_HANDLER WanReceiveHandler;
  WAN_RECEIVE_COMPLETE_HANDLER WanReceiveCompleteHandler;
  WAN_SEND_COMPLETE_HANDLER WanSendCompleteHandler;
};

// What the host offers an intermediate driver. Plain functions, as for NdisWanHost.
struct NdisImHost {
  NdisWanHost Miniport;  // status indications, attributes and the unload routine of the virtual miniports
  NDIS_STATUS (*RegisterLayeredMiniport)(NdisImHost* host, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                         UINT length, PNDIS_HANDLE driverHandle);
  void (*DeregisterLayeredMiniport)(NDIS_HANDLE driverHandle);
  void (*AssociateMiniport)(NDIS_HANDLE driverHandle, NDIS_HANDLE protocolHandle);
  NDIS_STATUS (*InitializeDeviceInstance)(NDIS_HANDLE driverHandle, const NDIS_STRING* deviceName,
                                          NDIS_HANDLE deviceContext);
  NDIS_STATUS (*CancelInitializeDeviceInstance)(NDIS_HANDLE driverHandle, const NDIS_STRING* deviceName);
  NDIS_STATUS (*DeInitializeDeviceInstance)(NDIS_HANDLE miniportHandle);
  NDIS_HANDLE (*GetDeviceContext)(NDIS_HANDLE miniportHandle);
  void (*IndicateReceivePacket)(NDIS_HANDLE miniportHandle, PNDIS_PACKET* packets, UINT count);
  void (*SendComplete)(NDIS_HANDLE miniportHandle, PNDIS_PACKET packet, NDIS_STATUS status);
  void (*QueryInformationComplete)(NDIS_HANDLE miniportHandle, NDIS_STATUS status);
  void (*SetInformationComplete)(NDIS_HANDLE miniportHandle, NDIS_STATUS status);
  void (*RebindProtocolsToMiniport)(NDIS_HANDLE miniportHandle);

  NDIS_STATUS (*RegisterProtocol)(NdisImHost* host, const NDIS_PROTOCOL_CHARACTERISTICS* characteristics, UINT length,
                                  PNDIS_HANDLE protocolHandle);
  void (*DeregisterProtocol)(NDIS_HANDLE protocolHandle);
  void (*ReEnumerateProtocolBindings)(NDIS_HANDLE protocolHandle);
  NDIS_STATUS (*OpenAdapter)(NDIS_HANDLE protocolHandle, PNDIS_HANDLE bindingHandle, PUINT selectedMediumIndex,
                             const NDIS_MEDIUM* media, UINT mediumCount, NDIS_HANDLE bindingContext,
                             const NDIS_STRING* adapterName);
  NDIS_STATUS (*CloseAdapter)(NDIS_HANDLE bindingHandle);
  NDIS_STATUS (*Request)(NDIS_HANDLE bindingHandle, PNDIS_REQUEST request);
  NDIS_STATUS (*Send)(NDIS_HANDLE bindingHandle, PNDIS_PACKET packet);
  NDIS_STATUS (*TransferData)(NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext, UINT byteOffset,
                              UINT bytesToTransfer, PNDIS_PACKET packet, PUINT bytesTransferred);
  void (*ReturnPackets)(NdisImHost* host, PNDIS_PACKET* packets, UINT count);
  PNDIS_PACKET (*GetReceivedPacket)(NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext);
  NDIS_STATUS (*UnbindProtocolsFromAdapter)(NdisImHost* host, const NDIS_STRING* adapterName);
  NDIS_STATUS (*RebindProtocolsToAdapter)(NdisImHost* host, const NDIS_STRING* adapterName);
  NDIS_STATUS (*WanSend)(NDIS_HANDLE bindingHandle, NDIS_HANDLE linkHandle, PNDIS_WAN_PACKET packet);
};

// The layered miniport; the wrapper handle is the NdisImHost of the driver object.
NDIS_STATUS NdisIMRegisterLayeredMiniport(NDIS_HANDLE ndisWrapperHandle,
                                          const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                          UINT characteristicsLength, PNDIS_HANDLE driverHandle);
void NdisIMDeregisterLayeredMiniport(NDIS_HANDLE driverHandle);
void NdisIMAssociateMiniport(NDIS_HANDLE driverHandle, NDIS_HANDLE protocolHandle);
// The host runs the initialize handler of the instance, at once or later; the device context is
// what NdisIMGetDeviceContext gives its miniport handle.
NDIS_STATUS NdisIMInitializeDeviceInstanceEx(NDIS_HANDLE driverHandle, PNDIS_STRING deviceInstance,
                                             NDIS_HANDLE deviceContext);
// Fails when the initialization is already running (or done).
NDIS_STATUS NdisIMCancelInitializeDeviceInstance(NDIS_HANDLE driverHandle, PNDIS_STRING deviceInstance);
// The host halts the instance (its halt handler) before it returns.
NDIS_STATUS NdisIMDeInitializeDeviceInstance(NDIS_HANDLE miniportHandle);
NDIS_HANDLE NdisIMGetDeviceContext(NDIS_HANDLE miniportHandle);
void NdisMIndicateReceivePacket(NDIS_HANDLE miniportHandle, PNDIS_PACKET* packets, UINT count);
void NdisMSendComplete(NDIS_HANDLE miniportHandle, PNDIS_PACKET packet, NDIS_STATUS status);
void NdisMQueryInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status);
void NdisMSetInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status);
void NdisMRebindProtocolsToAdapter(NDIS_HANDLE miniportHandle);

// The protocol.
void NdisRegisterProtocol(PNDIS_STATUS status, PNDIS_HANDLE protocolHandle,
                          const NDIS_PROTOCOL_CHARACTERISTICS* characteristics, UINT characteristicsLength);
void NdisDeregisterProtocol(PNDIS_STATUS status, NDIS_HANDLE protocolHandle);
void NdisReEnumerateProtocolBindings(NDIS_HANDLE protocolHandle);
// Pending opens and closes complete through the protocol's completion handlers.
void NdisOpenAdapter(PNDIS_STATUS status, PNDIS_STATUS openErrorStatus, PNDIS_HANDLE bindingHandle,
                     PUINT selectedMediumIndex, const NDIS_MEDIUM* mediumArray, UINT mediumArraySize,
                     NDIS_HANDLE protocolHandle, NDIS_HANDLE protocolBindingContext, PNDIS_STRING adapterName,
                     UINT openOptions, PVOID addressingInformation);
void NdisCloseAdapter(PNDIS_STATUS status, NDIS_HANDLE bindingHandle);
void NdisRequest(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, PNDIS_REQUEST request);
void NdisSend(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, PNDIS_PACKET packet);
// A frame to a WAN adapter's link; a pending send completes through the WAN send-complete slot.
void NdisWanSend(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, NDIS_HANDLE linkHandle, PNDIS_WAN_PACKET packet);
void NdisTransferData(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext, UINT byteOffset,
                      UINT bytesToTransfer, PNDIS_PACKET packet, PUINT bytesTransferred);
// Gives packets that a receive-packet handler kept back to the adapter that indicated them.
void NdisReturnPackets(PNDIS_PACKET* packets, UINT count);
// The packet behind a receive indication, or null when the adapter indicated a frame only.
PNDIS_PACKET NdisGetReceivedPacket(NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext);
void NdisUnbindProtocolsFromAdapter(PNDIS_STATUS status, PNDIS_STRING adapterName);
void NdisRebindProtocolsToAdapter(PNDIS_STATUS status, PNDIS_STRING adapterName);

// Out-of-band data between a packet and its wrapper.
void NdisIMCopySendPerPacketInfo(PNDIS_PACKET destination, PNDIS_PACKET source);
void NdisIMCopySendCompletePerPacketInfo(PNDIS_PACKET destination, PNDIS_PACKET source);
