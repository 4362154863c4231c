#include "kvtp/device/stream_interface.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "iphlpapi/iphlpapi.h"
#include "kvtp/os/debuglog.h"
#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/rpc/rpc_server.h"

namespace {

std::atomic<ControlServerStart> g_serverStart{RPCInit};
std::atomic<ControlServerStop> g_serverStop{RPCTerm};

// Module state: the activated stream device and the address-watch thread.
std::mutex g_deviceLock;
HANDLE g_device = nullptr;
HANDLE g_watchThread = nullptr;
std::atomic<bool> g_watchStop{false};
// Orders the watch's server start against KVI_Deinit's stop: a start after the stop never runs.
std::mutex g_serverLock;

// The adapter table of IP Helper in a block of the OS layer (freed by the caller), or null.
iphlpapi::IP_ADAPTER_INFO* ReadAdapters() {
  iphlpapi::IP_ADAPTER_INFO* buffer = nullptr;
  DWORD size = 0;
  for (;;) {
    DWORD error = iphlpapi::GetAdaptersInfo(buffer, &size);
    if (error != iphlpapi::kErrorBufferOverflow) return error == iphlpapi::kNoError ? buffer : (os_free(buffer), nullptr);
    os_free(buffer);
    buffer = static_cast<iphlpapi::IP_ADAPTER_INFO*>(os_malloc(size));
    if (buffer == nullptr) return nullptr;
    os_memzero(buffer, size);
  }
}

bool TypeFits(UINT type, std::uint32_t medium) {
  switch (type) {
    case iphlpapi::kAdapterEthernet:
      return medium == MEDIUM_CODE_802_3;
    case iphlpapi::kAdapterTokenRing:
      return medium == MEDIUM_CODE_802_5;
    case iphlpapi::kAdapterPpp:
    case iphlpapi::kAdapterSlip:
      return medium == MEDIUM_CODE_WAN;
    default:
      return false;
  }
}

bool SameName(const char* a, const CountedName& b) {
  std::size_t n = std::strlen(a);
  if (n != b.length) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b.text[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HoldsAddress(const iphlpapi::IP_ADAPTER_INFO* entry) {
  return entry->CurrentIpAddress != nullptr &&
         os_ip_address_from_string(entry->CurrentIpAddress->IpAddress.String, 16) != 0;
}

// The adapter's entry: one of its name or its hardware address. A filter driver's wire link and
// the stack's adapter above it share the hardware address, and only the stack's one holds an
// address, so an entry holding one is taken before one that does not; otherwise the first in
// the table.
void Match(InterfaceAdapterContext* adapter, void* data) {
  const auto* entries = static_cast<const iphlpapi::IP_ADAPTER_INFO*>(data);
  IPSecEngineIPInfo info{};
  std::uint32_t medium = adapter->adapter_info.medium_code;
  const iphlpapi::IP_ADAPTER_INFO* best = nullptr;
  int bestRank = 0;
  for (const iphlpapi::IP_ADAPTER_INFO* entry = entries; entry != nullptr; entry = entry->Next) {
    if (!TypeFits(entry->Type, medium)) continue;
    const bool named = SameName(entry->AdapterName, adapter->name);
    const bool sameMac = entry->AddressLength == 6 && os_memcmp(entry->Address, adapter->adapter_info.mac, 6) == 0;
    if (!named && !sameMac) continue;
    const int rank = HoldsAddress(entry) ? 2 : 1;
    if (rank > bestRank) {
      best = entry;
      bestRank = rank;
    }
  }
  if (best != nullptr) {
    std::atomic_ref<std::uint32_t>(adapter->interface_index).store(best->Index);
    if (best->CurrentIpAddress != nullptr) {
      std::uint32_t address = os_ip_address_from_string(best->CurrentIpAddress->IpAddress.String, 16);
      std::uint32_t mask = os_ip_address_from_string(best->CurrentIpAddress->IpMask.String, 16);
      os_memcpy(info.address, &address, 4);
      os_memcpy(info.mask, &mask, 4);
    }
  }
  if (os_memcmp(&info, &adapter->ip_info, sizeof info) == 0) return;
  adapter->ip_info = info;
  IPSecEngine_set_ip_info(adapter->engine, &info);
}

DWORD address_watch_thread(void* /*parameter*/) {
  for (;;) {
    if (g_watchStop.load()) return 0;
    {
      std::lock_guard<std::mutex> hold(g_serverLock);
      if (g_watchStop.load()) return 0;
      ControlServerStart start = g_serverStart.load();
      if (start == nullptr || start() == 0) break;
    }
    ndis::Clock& clock = os_clock();
    clock.WaitUntil(clock.NowMs() + kControlServerRetryMs, g_watchStop);
  }
  while (!g_watchStop.load()) {
    address_watch_pass();
    if (iphlpapi::NotifyAddrChange(nullptr, nullptr) != iphlpapi::kNoError) break;
  }
  return 0;
}

}  // namespace

void stream_set_control_server(ControlServerStart start, ControlServerStop stop) {
  g_serverStart.store(start != nullptr ? start : RPCInit);
  g_serverStop.store(stop != nullptr ? stop : RPCTerm);
}

void address_watch_pass() {
  iphlpapi::IP_ADAPTER_INFO* entries = ReadAdapters();
  // Without a table every adapter is matched against none, and loses its address.
  driver_for_each_adapter(Match, entries);
  os_free(entries);
}

extern "C" BOOL DllMain(HINSTANCE module, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
    DebugLogInit();
  }
  return TRUE;
}

HANDLE driver_activate_stream_device() {
  std::lock_guard<std::mutex> hold(g_deviceLock);
  if (g_device == nullptr) g_device = ActivateDevice(u"Comm\\KVIPSEC", 0);
  return g_device;
}

void driver_forget_stream_device() {
  std::lock_guard<std::mutex> hold(g_deviceLock);
  g_device = nullptr;
}

extern "C" KVTP_API std::uintptr_t KVI_Init(std::uintptr_t /*device_context*/) {
  if (driver_engine_start() != IPSEC_SUCCESS) return 0;
  g_watchStop.store(false);
  iphlpapi::ClearNotifyAddrChangeCancel();
  HANDLE thread = CreateThread(nullptr, 0, address_watch_thread, nullptr, 0, nullptr);
  if (thread == nullptr) {
    driver_engine_stop();
    return 0;
  }
  g_watchThread = thread;
  return kStreamDeviceContext;
}

extern "C" KVTP_API BOOL KVI_Deinit(std::uintptr_t /*device_context*/) {
  {
    std::lock_guard<std::mutex> hold(g_serverLock);
    g_watchStop.store(true);
    ControlServerStop stop = g_serverStop.load();
    if (stop != nullptr) stop();
  }
  // The watch is woken out of its wait rather than killed, so it frees what it holds.
  if (g_watchThread != nullptr) {
    os_clock().WakeAll();
    iphlpapi::CancelNotifyAddrChange();
    WaitForSingleObject(g_watchThread, INFINITE);
    CloseHandle(g_watchThread);
    g_watchThread = nullptr;
  }
  driver_engine_stop();
  return TRUE;
}

extern "C" KVTP_API std::uintptr_t KVI_Open(std::uintptr_t /*device_context*/, DWORD /*access*/, DWORD /*share_mode*/) {
  return kStreamOpenContext;
}

extern "C" KVTP_API BOOL KVI_Close(std::uintptr_t /*open_context*/) { return 0; }

extern "C" KVTP_API DWORD KVI_Read(std::uintptr_t /*open_context*/, void* /*buffer*/, DWORD /*count*/) { return 0; }

extern "C" KVTP_API DWORD KVI_Write(std::uintptr_t /*open_context*/, const void* /*buffer*/, DWORD /*count*/) {
  return 0;
}

extern "C" KVTP_API DWORD KVI_Seek(std::uintptr_t /*open_context*/, LONG /*amount*/, DWORD /*type*/) {
  return 0xFFFFFFFFu;
}

// The device has no control codes: all control goes through the control server.
extern "C" KVTP_API BOOL KVI_IOControl(std::uintptr_t /*open_context*/, DWORD /*code*/, BYTE* /*in*/,
                                       DWORD /*in_length*/, BYTE* /*out*/, DWORD /*out_length*/,
                                       DWORD* /*actual_out*/) {
  return FALSE;
}

extern "C" KVTP_API void KVI_PowerUp(std::uintptr_t /*device_context*/) {}

extern "C" KVTP_API void KVI_PowerDown(std::uintptr_t /*device_context*/) {}

std::uint32_t driver_get_stats(IPSecEngineContext* context, std::uint8_t* out, std::uint32_t /*length*/) {
  if (out == nullptr) return IPSEC_BAD_ARGUMENT;
  if (!IPSecEngine_context_ok(context)) {
    os_log_printf(OS_LOG_ERROR, 0, "driver_get_stats: bad engine context");
    return IPSEC_BAD_ARGUMENT;
  }
  os_memzero(out, 176);
  return IPSEC_SUCCESS;
}
