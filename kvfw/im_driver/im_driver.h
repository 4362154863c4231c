// The frame both filter drivers share: the per-binding object `ImAdapter`, the driver-wide
// state, the adapter's pools and list, the packet-engine binding, the request relay with status
// and power, and the adapter binding registry work. Each driver library has its own copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kvtp/interface_driver.h"
#include "ndis/ndis.h"

namespace kvfw {

// A link of an intrusive doubly linked list; a list head links to itself when empty.
struct ImListLink {
  ImListLink* next;
  ImListLink* prev;
};
inline void ImList_Init(ImListLink* head) { head->next = head->prev = head; }
inline bool ImList_Empty(const ImListLink* head) { return head->next == head; }
inline void ImList_Insert(ImListLink* head, ImListLink* link) {
  link->next = head->next;
  link->prev = head;
  head->next->prev = link;
  head->next = link;
}
inline void ImList_Remove(ImListLink* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = link;
}

// One accepted binding: the lower binding to the adapter and the virtual miniport above it.
struct ImAdapter {
  ImAdapter* next = nullptr;
  NDIS_HANDLE binding = nullptr;
  NDIS_HANDLE miniport = nullptr;
  std::atomic<LONG> outstanding_sends{0};
  NDIS_STATUS completion_status = NDIS_STATUS_SUCCESS;
  NDIS_EVENT event{};
  NDIS_MEDIUM lower_medium = NdisMedium802_3;
  ULONG physical_medium = 0;
  // The relay: one request block, reused, and the caller's places for its byte counts.
  NDIS_REQUEST request{};
  PULONG request_done = nullptr;
  PULONG request_needed = nullptr;
  std::atomic<bool> request_outstanding{false};
  std::atomic<bool> request_deferred{false};
  std::atomic<bool> standing_by{false};
  std::atomic<ULONG> miniport_power{NdisDeviceStateD0};
  std::atomic<ULONG> lower_power{NdisDeviceStateD0};
  NDIS_STRING device_name{};  // prefix + adapter name, stored behind the object
  std::atomic<bool> initialization_pending{false};
  std::atomic<NDIS_STATUS> last_media_status{NDIS_STATUS_MEDIA_CONNECT};
  std::atomic<NDIS_STATUS> latest_media_status{NDIS_STATUS_MEDIA_CONNECT};
  ULONG mac_options = 0;
  // kvfw: the WAN address and information of the adapter.
  UCHAR wan_address[6] = {};
  NDIS_WAN_INFO wan_info{};
  // Pools (kvfl uses all; kvfw the send, engine and receive ones).
  NDIS_HANDLE send_pool = nullptr;
  NDIS_HANDLE send_buffer_pool = nullptr;
  NDIS_HANDLE indicate_pool = nullptr;
  NDIS_HANDLE engine_pool = nullptr;
  NDIS_HANDLE engine_buffer_pool = nullptr;
  NDIS_HANDLE receive_pool = nullptr;
  NDIS_HANDLE receive_buffer_pool = nullptr;
  // kvfl: the engine's adapter context of this binding.
  InterfaceAdapterContext* engine_context = nullptr;
  // kvfw: the adapter's lines, under its line lock.
  NDIS_SPIN_LOCK line_lock{};
  ImListLink lines{};
  std::size_t block_size = 0;  // of the allocation that holds the object and its name
};

// The bookkeeping a WAN driver does around the relay: before a query goes down (a failure is the
// query's answer), when a relayed request completes, and before and after a status goes up.
struct ImDriverRelayHooks {
  NDIS_STATUS (*query_before)(ImAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length);
  void (*request_complete)(ImAdapter* adapter, const NDIS_REQUEST* request, NDIS_STATUS status);
  void (*status_before)(ImAdapter* adapter, NDIS_STATUS status, PVOID buffer, UINT size);
  void (*status_after)(ImAdapter* adapter, NDIS_STATUS status, PVOID buffer, UINT size);
};

// What makes one driver of the frame: "KVFW" or "KVFL", its device-name prefix and its tag, and
// its relay bookkeeping (none for kvfl).
struct ImDriverNames {
  const char16_t* driver;
  const char16_t* prefix;
  ULONG tag;
  const ImDriverRelayHooks* hooks;
};

// The driver-wide state.
struct ImDriverState {
  const ImDriverNames* names = nullptr;
  NDIS_HANDLE wrapper = nullptr;
  NDIS_HANDLE driver_handle = nullptr;
  NDIS_HANDLE protocol = nullptr;
  KVIPSecEngineHandle engine = nullptr;
  UINT reserved_size = 0;
  NDIS_HANDLE filter_state = nullptr;
  NDIS_SPIN_LOCK adapter_lock{};
  ImAdapter* adapters = nullptr;
  // kvfw: every line of every adapter, under the line-list lock.
  NDIS_SPIN_LOCK line_list_lock{};
  ImListLink lines{&lines, &lines};
  bool locks_made = false;
};
ImDriverState& ImDriver();

// The engine's operation table of the binding.
inline const KVIPSecEngineTable* EngineTable() { return *ImDriver().engine; }

// The adapter object with its name storage: "prefix" + adapter name, its event made and its
// fields zero. Null when memory runs out.
ImAdapter* ImDriver_AllocateAdapter(const NDIS_STRING* adapter_name);
void ImDriver_FreeAdapter(ImAdapter* adapter);
// The adapter's pools (24 + 24 packets with the engine's reserved bytes + 16, buffer pools of
// 72); `indicate` also makes the indicate pool (kvfl). A failure frees what was made.
NDIS_STATUS ImDriver_AllocatePools(ImAdapter* adapter, bool indicate);
void ImDriver_FreePools(ImAdapter* adapter);
void ImDriver_AddAdapter(ImAdapter* adapter);
void ImDriver_RemoveAdapter(ImAdapter* adapter);
// True when `part` occurs in `text` (case-sensitive, as NdisEqualString compares).
bool ImDriver_ContainsString(const NDIS_STRING* text, const char16_t* part);
bool ImDriver_StartsWith(const NDIS_STRING* text, const char16_t* part);

// Engine binding: the library named by "Dll" under "Comm\KVIPSEC", its registration export.
NDIS_STATUS ImDriver_BindEngine(const KVIPSecInterfaceDriverDescriptor* descriptor, KVIPSecEngineHandle* handle,
                                UINT* reserved_size);
NDIS_STATUS ImDriver_UnbindEngine(KVIPSecEngineHandle handle);
// The pass-through table when no engine is installed (one registration per process).
NDIS_STATUS ImDriver_LocalEngineRegister(const KVIPSecInterfaceDriverDescriptor* descriptor,
                                         KVIPSecEngineHandle* handle, UINT* reserved_size);
void ImDriver_IndicateStatus(NDIS_HANDLE adapter, NDIS_STATUS status, PVOID buffer, UINT length);
// Callback 5 of kvfl (and the frame's synchronous query): a query of the lower adapter that
// waits for its completion.
NDIS_STATUS ImDriver_QueryInformation(NDIS_HANDLE adapter, NDIS_OID oid, PVOID buffer, UINT length,
                                      UINT* bytes_written, UINT* bytes_needed);

// The request relay, status and power (both drivers' handlers).
NDIS_STATUS ImDriver_MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                              PULONG bytes_written, PULONG bytes_needed);
NDIS_STATUS ImDriver_MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                            PULONG bytes_read, PULONG bytes_needed);
NDIS_STATUS ImDriver_MiniportReset(PBOOLEAN addressing_reset, NDIS_HANDLE context);
void ImDriver_RequestComplete(NDIS_HANDLE context, PNDIS_REQUEST request, NDIS_STATUS status);
void ImDriver_Status(NDIS_HANDLE context, NDIS_STATUS status, PVOID buffer, UINT size);
void ImDriver_StatusComplete(NDIS_HANDLE context);
// The lower adapter's set-power event (kvfw's answer; kvfl answers it differently).
NDIS_STATUS ImDriver_SetLowerPower(ImAdapter* adapter, const NET_PNP_EVENT* event);
void ImDriver_OpenAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS open_error);
void ImDriver_CloseAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status);
// True when the virtual miniport is there and both sides are at full power.
bool ImDriver_Ready(const ImAdapter* adapter);
// Completes a deferred relay with the status (at unbind).
void ImDriver_FailDeferredRequest(ImAdapter* adapter);
// Closes the lower binding (waiting for a pending close); the close status.
NDIS_STATUS ImDriver_CloseBinding(ImAdapter* adapter);

// The driver's load: the layered miniport, the filter's profile, the engine binding (the local
// engine when the packet engine is not there) and the protocol, undone in turn when a step fails.
// The characteristics come with the driver's own handlers; the frame adds the shared ones.
NDIS_STATUS ImDriver_Load(PVOID driver_object, PNDIS_STRING registry_path, const ImDriverNames* names,
                          void (*unload)(PVOID), NDIS_MINIPORT_CHARACTERISTICS miniport,
                          const KVIPSecInterfaceDriverDescriptor& descriptor, NDIS_PROTOCOL_CHARACTERISTICS protocol);
// Which of the two goes first when a driver unloads: giving back the engine binding, or taking
// the filter's stream device down.
enum class UnloadOrder { EngineFirst, DeviceFirst };
// The driver's unload: the protocol, the engine binding and the filter device in the driver's
// order, then the layered miniport with the adapter lock.
void ImDriver_Unload(UnloadOrder order);
// The binding frame. Opens the lower binding of an accepted adapter on one of the three media,
// with the adapter's pools (the indicate pool too when asked); null, with *status set, when it
// fails, everything given back.
ImAdapter* ImDriver_OpenLowerBinding(PNDIS_STATUS status, PNDIS_STRING adapter_name, const NDIS_MEDIUM (&media)[3],
                                     bool indicate);
// Restores the adapter's WZC values and closes its lower binding if open; the close status.
NDIS_STATUS ImDriver_CloseLowerBinding(ImAdapter* adapter);
// Asks NDIS for the adapter's upper device instance and lists the adapter; the failure status,
// the adapter not listed, when NDIS refuses.
NDIS_STATUS ImDriver_InitializeDeviceInstance(ImAdapter* adapter);
NDIS_STATUS ImDriver_MiniportInitialize(PUINT selected, NDIS_MEDIUM* media, UINT count, NDIS_HANDLE miniport);
// Unbind and halt; `release` gives back what the driver's binding holds.
void ImDriver_UnbindAdapter(PNDIS_STATUS status, ImAdapter* adapter, NDIS_STATUS (*release)(ImAdapter*));
void ImDriver_MiniportHalt(ImAdapter* adapter, NDIS_STATUS (*release)(ImAdapter*));
// The packet's bytes in one buffer of max(skip, head room) + tail room + its length bytes (tag
// "KVpx"), its byte number `skip` at offset max(skip, head room): that offset and the length less
// `skip`. NDIS_STATUS_INVALID_LENGTH for a packet shorter than `skip`, NDIS_STATUS_FAILURE for a
// buffer without an address; nothing stays allocated on failure.
NDIS_STATUS ImDriver_FlattenPacket(PNDIS_PACKET packet, UINT skip, UINT head_room, UINT tail_room, PUCHAR* buffer,
                                   UINT* allocated, UINT* payload_offset, UINT* payload_length);

// Frees an engine buffer (its memory too) and an engine packet with its chained buffers.
void ImDriver_FreeBuffer(PNDIS_BUFFER buffer);
void ImDriver_FreePacket(PNDIS_PACKET packet);

// Registry work (HKEY_LOCAL_MACHINE).
NDIS_STATUS ImDriver_ScheduleRebind(const char16_t* driver, const NDIS_STRING* adapter, const char16_t* prefix);
void ImDriver_SetWirelessFlag(const NDIS_STRING* adapter, NDIS_MEDIUM lower_medium, ULONG physical_medium);
void ImDriver_RestoreWzcValues(const char16_t* driver, const NDIS_STRING* adapter, const char16_t* prefix);
void ImDriver_CopyWzcValues(const std::u16string& source, const char16_t* source_prefix,
                            const std::u16string& destination, const char16_t* destination_prefix);
NDIS_STATUS ImDriver_MoveUpperBindings(const std::u16string& virtual_parms, const std::u16string& adapter_parms,
                                       const char16_t* driver);
std::u16string ImDriver_BuildParmsPath(const std::u16string& adapter, const char16_t* prefix);
std::u16string ImDriver_BuildWzcPath(const std::u16string& adapter, const char16_t* prefix);
std::u16string ImDriver_BuildPowerName(const std::u16string& adapter);
std::u16string ImDriver_Text(const NDIS_STRING* text);

}  // namespace kvfw
