// The packet-engine binding: the engine library named in the registry, or the local
// pass-through table when no engine is installed.
#include <atomic>
#include <cstring>
#include <mutex>

#include "coredll/registry.h"
#include "kvfw/im_driver/im_driver.h"

namespace kvfw {
namespace {

using RegisterFunction = std::uint32_t (*)(const KVIPSecInterfaceDriverDescriptor*, KVIPSecEngineHandle*, UINT*);

HMODULE g_engine_library = nullptr;  // the library the binding loaded, freed once at unbind

// The local pass-through state.
std::atomic<int> g_local_users{0};
// A copy of the registered driver's callbacks. The local table turns each engine call round into
// one of them.
KVIPSecInterfaceDriverDescriptor g_local_descriptor{};

// Declared ahead because the handle is the address of this pointer. Callers reach the table with
// (*handle)->, just as they do with an installed engine's handle.
extern const KVIPSecEngineTable* const kLocalWord;
KVIPSecEngineHandle LocalHandle() { return &kLocalWord; }
bool Local(KVIPSecEngineHandle handle) { return handle == LocalHandle(); }
constexpr std::uint32_t kInvalid = static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA);

// Ends the local registration when the count goes from 1 to 0, and clears the callbacks with it. A
// handle other than the local one is refused before the count is touched.
std::uint32_t LocalDeregister(KVIPSecEngineHandle handle) {
  if (!Local(handle)) return kInvalid;
  if (--g_local_users != 0) return static_cast<std::uint32_t>(NDIS_STATUS_FAILURE);
  g_local_descriptor = {};
  return 0;
}
// The driver's own adapter object becomes the engine context, so the callbacks later receive that
// same object back without any lookup.
std::uint32_t LocalCreate(KVIPSecEngineHandle handle, std::uint32_t, const NDIS_STRING*, NDIS_HANDLE driver_adapter,
                          InterfaceAdapterContext** context) {
  if (!Local(handle)) return kInvalid;
  *context = static_cast<InterfaceAdapterContext*>(driver_adapter);
  return 0;
}
std::uint32_t LocalDestroy(KVIPSecEngineHandle handle, InterfaceAdapterContext*) { return Local(handle) ? 0 : kInvalid; }
// The packet goes back up through the driver's IndicateReceive within the same call, unchanged,
// and the callback's status is the answer. LocalSend does the same downwards with SendPacket.
std::uint32_t LocalReceive(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                           KVIPSecPacketContext record) {
  if (!Local(handle)) return kInvalid;
  return static_cast<std::uint32_t>(g_local_descriptor.IndicateReceive(context, packet, record));
}
void LocalIndicateComplete(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet) {
  if (Local(handle)) g_local_descriptor.ReturnPacket(context, packet);
}
std::uint32_t LocalSend(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                        KVIPSecPacketContext record) {
  if (!Local(handle)) return kInvalid;
  return static_cast<std::uint32_t>(g_local_descriptor.SendPacket(context, packet, record));
}
void LocalSendComplete(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                       NDIS_STATUS status) {
  if (Local(handle)) g_local_descriptor.SendComplete(context, packet, status);
}

const KVIPSecEngineTable kLocalTable = {LocalDeregister, LocalCreate,       LocalDestroy,     LocalReceive,
                                        LocalIndicateComplete, LocalSend, LocalSendComplete};
const KVIPSecEngineTable* const kLocalWord = &kLocalTable;

}  // namespace

NDIS_STATUS ImDriver_BindEngine(const KVIPSecInterfaceDriverDescriptor* descriptor, KVIPSecEngineHandle* handle,
                                UINT* reserved_size) {
  HKEY key = nullptr;
  // NDIS_STATUS_FILE_NOT_FOUND is the status that makes ImDriver_Load turn to the local engine. It
  // is returned here for a missing key and below for a missing or wrongly typed value or a library
  // that does not load.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVIPSEC", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return NDIS_STATUS_FILE_NOT_FOUND;
  BYTE path[522] = {};
  // Two bytes are held back from the query: at most 520 of the 522 can be filled, so the zeroed
  // last character still ends a path stored without a terminator.
  DWORD size = sizeof path - sizeof(WCHAR);
  DWORD type = 0;
  HMODULE library = nullptr;
  if (RegQueryValueExW(key, u"Dll", nullptr, &type, path, &size) == ERROR_SUCCESS && type == REG_SZ)
    library = LoadLibraryW(reinterpret_cast<LPCWSTR>(path));
  RegCloseKey(key);
  if (library == nullptr) return NDIS_STATUS_FILE_NOT_FOUND;
  auto registration = reinterpret_cast<RegisterFunction>(GetProcAddressW(library, u"KVIPSecRegisterInterfaceDriver"));
  // A library that loads but lacks the export is an error of its own, which ends the driver's load
  // instead of selecting the local engine.
  if (registration == nullptr) {
    FreeLibrary(library);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  const std::uint32_t result = registration(descriptor, handle, reserved_size);
  if (result != 0) {
    FreeLibrary(library);
    return static_cast<NDIS_STATUS>(result);
  }
  // Kept loaded for as long as the binding lasts, since the export that filled in the handle
  // belongs to this library.
  g_engine_library = library;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ImDriver_UnbindEngine(KVIPSecEngineHandle handle) {
  if (handle == nullptr) return NDIS_STATUS_SUCCESS;
  // Deregistering calls through the engine's table, so it has to come before the library is freed.
  // When the engine refuses, the library stays loaded and the handle remains usable.
  const std::uint32_t result = (*handle)->driver_deregister(handle);
  if (result != 0) return static_cast<NDIS_STATUS>(result);
  if (g_engine_library != nullptr) {
    FreeLibrary(g_engine_library);
    g_engine_library = nullptr;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ImDriver_LocalEngineRegister(const KVIPSecInterfaceDriverDescriptor* descriptor,
                                         KVIPSecEngineHandle* handle, UINT* reserved_size) {
  // The atomic increment decides who gets the single registration: the first caller sees 1, while
  // a second sees 2, takes its count back and fails without changing the callbacks.
  if (++g_local_users != 1) {
    --g_local_users;
    return NDIS_STATUS_FAILURE;
  }
  // Copied by value, so the caller's descriptor need not outlive this call.
  g_local_descriptor = *descriptor;
  *handle = LocalHandle();
  *reserved_size = 0;
  return NDIS_STATUS_SUCCESS;
}

void ImDriver_IndicateStatus(NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}

}  // namespace kvfw
