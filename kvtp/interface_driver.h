// The interface-driver registration of the packet engine: the descriptor of ten callbacks an
// interface driver passes in, the engine table of seven operations it gets back, and the export
// that joins them. Callbacks, handles and contexts are pointer-sized on this host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ndis/packet.h"

#if defined(KVTP_BUILD)
#define KVTP_API __attribute__((visibility("default")))
#else
#define KVTP_API
#endif

struct InterfaceAdapterContext;
struct KVIPSecEngineTable;

// The handle of a registration: the address of the word in the engine's driver record that holds
// the engine table's address. Operation n is called as (*handle)->operation(handle, ...).
using KVIPSecEngineHandle = const KVIPSecEngineTable* const*;

// The receive or send context a driver hands in with a frame, handed back unchanged with it.
using KVIPSecPacketContext = PVOID;

// Callbacks of the driver; each first takes the driver's own adapter handle (given to slot 1).
using KVIPSecAllocatePacket = NDIS_STATUS (*)(NDIS_HANDLE adapter, PNDIS_PACKET* packet);
using KVIPSecFreePacket = void (*)(NDIS_HANDLE adapter, PNDIS_PACKET packet);
using KVIPSecAllocateBuffer = NDIS_STATUS (*)(NDIS_HANDLE adapter, UINT length, PNDIS_BUFFER* buffer);
using KVIPSecFreeBuffer = void (*)(NDIS_HANDLE adapter, PNDIS_BUFFER buffer);
using KVIPSecQueryInformation = NDIS_STATUS (*)(NDIS_HANDLE adapter, NDIS_OID oid, PVOID buffer, UINT length,
                                                UINT* bytes_written, UINT* bytes_needed);
using KVIPSecIndicateStatus = void (*)(NDIS_HANDLE adapter, NDIS_STATUS status, PVOID buffer, UINT length);
using KVIPSecIndicateReceive = NDIS_STATUS (*)(NDIS_HANDLE adapter, PNDIS_PACKET packet,
                                               KVIPSecPacketContext receive_context);
using KVIPSecReturnPacket = void (*)(NDIS_HANDLE adapter, PNDIS_PACKET packet);
using KVIPSecSendPacket = NDIS_STATUS (*)(NDIS_HANDLE adapter, PNDIS_PACKET packet, KVIPSecPacketContext send_context);
using KVIPSecSendComplete = void (*)(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status);

// Filled by the driver and copied by the engine at registration. Version 1.0 only.
struct KVIPSecInterfaceDriverDescriptor {
  std::uint16_t major_version;
  std::uint16_t minor_version;
  KVIPSecAllocatePacket AllocatePacket;
  KVIPSecFreePacket FreePacket;
  KVIPSecAllocateBuffer AllocateBuffer;
  KVIPSecFreeBuffer FreeBuffer;
  KVIPSecQueryInformation QueryInformation;
  KVIPSecIndicateStatus IndicateStatus;
  KVIPSecIndicateReceive IndicateReceive;
  KVIPSecReturnPacket ReturnPacket;
  KVIPSecSendPacket SendPacket;
  KVIPSecSendComplete SendComplete;
};
static_assert(offsetof(KVIPSecInterfaceDriverDescriptor, AllocatePacket) == sizeof(void*));
static_assert(sizeof(KVIPSecInterfaceDriverDescriptor) == 11 * sizeof(void*));

// Medium kinds of slot 1.
inline constexpr std::uint32_t KVIPSEC_MEDIUM_802_3 = 0;
inline constexpr std::uint32_t KVIPSEC_MEDIUM_802_5 = 1;
inline constexpr std::uint32_t KVIPSEC_MEDIUM_WAN = 3;

// The engine table, shared by all drivers.
struct KVIPSecEngineTable {
  std::uint32_t (*driver_deregister)(KVIPSecEngineHandle handle);
  std::uint32_t (*driver_create_adapter_context)(KVIPSecEngineHandle handle, std::uint32_t medium_kind,
                                                 const NDIS_STRING* adapter_name, NDIS_HANDLE driver_adapter,
                                                 InterfaceAdapterContext** context);
  std::uint32_t (*driver_destroy_adapter_context)(KVIPSecEngineHandle handle, InterfaceAdapterContext* context);
  std::uint32_t (*driver_receive_from_adapter)(KVIPSecEngineHandle handle, InterfaceAdapterContext* context,
                                               PNDIS_PACKET packet, KVIPSecPacketContext receive_context);
  void (*driver_indicate_receive_complete)(KVIPSecEngineHandle handle, InterfaceAdapterContext* context,
                                           PNDIS_PACKET packet);
  std::uint32_t (*driver_send_from_stack)(KVIPSecEngineHandle handle, InterfaceAdapterContext* context,
                                          PNDIS_PACKET packet, KVIPSecPacketContext send_context);
  void (*driver_send_down_complete)(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                                    NDIS_STATUS status);
};
static_assert(sizeof(KVIPSecEngineTable) == 7 * sizeof(void*));

// The version out of a registration (also the protocol-reserved bytes the engine needs in every
// packet, which a driver adds to its own 16).
inline constexpr UINT KVIPSEC_ENGINE_VERSION = 8;

// Registers an interface driver: 0 with the handle and the engine version; 0xC0010015 for a null
// argument (nothing written); 0xC0010004 for a descriptor version other than 1.0 and 0xC0010005
// for a null callback (handle 0, version 8); or the failing start or allocation status.
extern "C" KVTP_API std::uint32_t KVIPSecRegisterInterfaceDriver(const KVIPSecInterfaceDriverDescriptor* descriptor,
                                                                 KVIPSecEngineHandle* handle, UINT* engine_version);
