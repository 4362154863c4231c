// The engine side of the interface-driver registration: the driver and adapter records, the
// slots of the engine table, the shims through which the engine reaches a driver, the
// reference-counted start and stop of the engine module and the 50 ms tick thread.
#pragma once

#include <cstdint>

#include "kvtp/adapter_info.h"
#include "kvtp/interface_driver.h"
#include "ndis/locks.h"

struct IPSecEngineContext;
struct InterfaceDriverRecord;

// An adapter name kept by the engine: 8-bit characters (the low byte of each UTF-16 unit).
struct CountedName {
  std::uint16_t length;
  std::uint16_t capacity;
  char* text;
};

struct InterfaceAdapterContext {
  std::uint32_t tag;  // 'KVif'
  NDIS_SPIN_LOCK lock;
  std::uint32_t medium_kind;
  CountedName name;
  InterfaceDriverRecord* driver;
  InterfaceAdapterContext* driver_next;  // the driver's adapter list
  InterfaceAdapterContext* module_next;  // the module's adapter list (walked by the tick)
  NDIS_HANDLE driver_adapter;
  std::uint32_t interface_index;  // atomic access; set by the address watch
  IPSecEngineContext* engine;
  IPSecEngineAdapterInfo adapter_info;
  IPSecEngineIPInfo ip_info;
  // the name bytes follow
};

struct InterfaceDriverRecord {
  std::uint32_t tag;  // 'KVen'
  NDIS_SPIN_LOCK lock;  // guards the adapter list
  InterfaceDriverRecord* next;
  const KVIPSecEngineTable* engine_table;  // the registration's handle points here
  KVIPSecInterfaceDriverDescriptor descriptor;
  InterfaceAdapterContext* adapters;
};

inline constexpr std::uint32_t kPathMtuLifetime = 900000;
inline constexpr std::uint32_t kTickMilliseconds = 50;

// Takes an engine reference; the first starts the engine module and the tick thread. 0, or
// 0xC0000001 (and the reference count as it was) when the first start fails.
std::uint32_t driver_engine_start();
// Gives an engine reference back; the last stops the tick thread, deregisters every driver still
// registered and frees the module. A stop without a reference to give back does nothing.
void driver_engine_stop();
// The engine reference count, and the passes the tick thread has made over a non-empty adapter
// list (tests).
std::int32_t driver_engine_references();
std::uint64_t driver_tick_passes();

// Runs `visit` for every adapter of the module's list, in list order, under the list's read lock.
void driver_for_each_adapter(void (*visit)(InterfaceAdapterContext* adapter, void* data), void* data);

// The slots of the engine table.
std::uint32_t driver_deregister(KVIPSecEngineHandle handle);
std::uint32_t driver_create_adapter_context(KVIPSecEngineHandle handle, std::uint32_t medium_kind,
                                            const NDIS_STRING* adapter_name, NDIS_HANDLE driver_adapter,
                                            InterfaceAdapterContext** context);
std::uint32_t driver_destroy_adapter_context(KVIPSecEngineHandle handle, InterfaceAdapterContext* context);
std::uint32_t driver_receive_from_adapter(KVIPSecEngineHandle handle, InterfaceAdapterContext* context,
                                          PNDIS_PACKET packet, KVIPSecPacketContext receive_context);
void driver_indicate_receive_complete(KVIPSecEngineHandle handle, InterfaceAdapterContext* context,
                                      PNDIS_PACKET packet);
std::uint32_t driver_send_from_stack(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                                     KVIPSecPacketContext send_context);
void driver_send_down_complete(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                               NDIS_STATUS status);

// Shims on an adapter context (the engine context's callbacks).
NDIS_STATUS shim_send_down(InterfaceAdapterContext* adapter, PNDIS_PACKET packet, PVOID send_context);
NDIS_STATUS shim_indicate_up(InterfaceAdapterContext* adapter, PNDIS_PACKET packet, PVOID receive_context);
NDIS_STATUS shim_return_packet(InterfaceAdapterContext* adapter, PNDIS_PACKET packet);
NDIS_STATUS shim_send_complete(InterfaceAdapterContext* adapter, PNDIS_PACKET packet, NDIS_STATUS status);
// The engine's status for the adapter (the virtual adapter's start and release).
void shim_indicate_status(InterfaceAdapterContext* adapter, NDIS_STATUS status, PVOID buffer, UINT length);
NDIS_STATUS shim_get_adapter_id(InterfaceAdapterContext* adapter, const std::uint8_t* mac,
                                const IPSecEngineIPInfo* ip_info, std::uint8_t* block, std::uint32_t length);
// Shims on an engine context (the driver's pools). They fail with NDIS_STATUS_FAILURE for a
// context without an adapter.
NDIS_STATUS shim_allocate_packet(IPSecEngineContext* context, PNDIS_PACKET* packet);
NDIS_STATUS shim_free_packet(IPSecEngineContext* context, PNDIS_PACKET packet);
NDIS_STATUS shim_allocate_buffer(IPSecEngineContext* context, PNDIS_BUFFER* buffer, std::uint32_t length);
NDIS_STATUS shim_free_buffer(IPSecEngineContext* context, PNDIS_BUFFER buffer);
// Fills the adapter information through the driver's QueryInformation.
NDIS_STATUS shim_get_adapter_properties(InterfaceAdapterContext* adapter);
