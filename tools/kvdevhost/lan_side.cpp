/*
 * Writes the registry defaults for the filter driver and its adapter, then runs the LAN host, the
 * stream socket and a thread that reports the binding. DefaultKeys has to run before the device
 * manager loads the registry, because Start takes the driver's entry point from that manager. Stop
 * ends the reporter first, since it reads lan_, and then stops the stream and the LAN host in the
 * reverse of their starting order.
 */
#include "lan_side.h"

#include <chrono>
#include <cstdio>

#include "coredll/registry.h"

namespace kvdevhost {

void LanSide::DefaultKeys(const std::string& kvfl, const std::string& wire) {
  // Passing no data buffer only asks whether the value exists, and an existing one is kept. The
  // stored size includes the terminator, so "XNF" takes (3 + 1) * 2 = 8 bytes.
  auto set = [](HKEY key, const char16_t* name, const std::string& value) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) return;
    const std::u16string wide(value.begin(), value.end());
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
  };
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVFL\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
  const std::u16string adapter = u"Comm\\" + std::u16string(wire.begin(), wire.end()) + u"\\Parms";
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, adapter.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) ==
      ERROR_SUCCESS) {
    // A REG_MULTI_SZ list ends with two zeros: the written one and the literal's own, which makes
    // 7 units or 14 bytes.
    static const char16_t kStack[] = u"TCPIP\0";
    // Only a newly created key gets the default, so a binding changed later survives the next run.
    if (disposition == REG_CREATED_NEW_KEY)
      RegSetValueExW(key, u"UpperBind", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kStack), sizeof kStack);
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVFL", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    set(key, u"Dll", kvfl);
    set(key, u"Prefix", "XNF");
    RegCloseKey(key);
  }
}

bool LanSide::Start(DeviceManager& devices, const std::string& wire, const std::string& tap, std::string* error) {
  auto entry = reinterpret_cast<ImDriverEntry>(devices.Symbol(u"Comm\\KVFL", "DriverEntry"));
  if (entry == nullptr) {
    if (error != nullptr) *error = "Comm\\KVFL names no driver with a DriverEntry";
    return false;
  }
  // Set before the parts start, so that Stop also cleans up after a Start that failed halfway.
  started_ = true;
  if (!lan_.Start(entry, wire, tap, error)) return false;
  if (!stream_.Start(devices, u"Comm\\KVFL", error)) return false;
  // The thread outlives this call, so it captures a copy of wire.
  reporter_ = std::thread([this, wire] {
    while (!stopping_.load() && !lan_.BoundThroughDriver()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stopping_.load()) return;
    const std::uint8_t* mac = lan_.Mac();
    std::printf("kvdevhost: LAN adapter %s bound through KVFL, TAP %s, hardware address %02x:%02x:%02x:%02x:%02x:%02x\n",
                wire.c_str(), lan_.TapName().c_str(), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    std::fflush(stdout);
  });
  return true;
}

void LanSide::Stop() {
  if (!started_) return;
  started_ = false;
  stopping_.store(true);
  if (reporter_.joinable()) reporter_.join();
  stream_.Stop();
  lan_.Stop();
}

}  // namespace kvdevhost
