// The engine under the device host in a network namespace of the test process alone (root only;
// the kernel removes the namespace with the process, on every way out): a veth LAN adapter there,
// and the engine started with its virtual WAN adapter as a TAP device.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "coredll/coredll.h"
#include "coredll/registry.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/wan_miniport.h"
#include "kvtp/os/debuglog.h"
#include "support/shell.h"
#include "tools/kvdevhost/device_host.h"

namespace kvtest {

inline bool HaveTool(const char* name) {
  return Shell(std::string("command -v ") + name).find('/') != std::string::npos;
}

// Why the test cannot run here, or empty.
inline std::string DeviceHostNamespaceSkipReason() {
  if (geteuid() != 0) return "needs root (network namespaces, TAP devices, routes)";
  if (!std::filesystem::exists("/dev/net/tun") || !HaveTool("ip")) return "needs /dev/net/tun and ip";
  return "";
}

// Moves the process into a new network namespace with loopback up and the LAN adapter `lan`
// (a veth whose peer is `lan` + "p") up with the MAC address `mac`.
inline ::testing::AssertionResult EnterNamespaceWithLan(const std::string& lan, const std::string& mac) {
  if (unshare(CLONE_NEWNET) != 0) return ::testing::AssertionFailure() << "unshare: " << std::strerror(errno);
  Shell("ip link set lo up");
  Shell("ip link add " + lan + " type veth peer name " + lan + "p");
  Shell("ip link set " + lan + "p up");
  Shell("ip link set " + lan + " address " + mac);
  Shell("ip link set " + lan + " up");
  return ::testing::AssertionSuccess();
}

inline HANDLE ActivateThroughDeviceHost(LPCWSTR key, DWORD /*info*/) {
  kvdevhost::DeviceManager* manager = kvdevhost::DeviceManager::Current();
  return manager != nullptr ? manager->Activate(key) : nullptr;
}

// Starts the engine under the device host, its virtual WAN adapter on the TAP device `tap`: the
// engine's registry key, the debug log, the rtnetlink address watch and the stream device.
inline bool StartEngineUnderDeviceHost(kvdevhost::DeviceManager& devices, kvdevhost::DeviceHost& host,
                                       const char* tap, std::string* error) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(key);
  DebugLogInit();
  iphlpapi::UseNetlink();
  driver_forget_stream_device();
  coredll::SetDeviceManager(ActivateThroughDeviceHost);
  devices.AddStreamDriver(u"Comm\\KVIPSEC", KVI_Init, KVI_Deinit);
  return host.Start(DriverEntry, u"Comm\\KVTP\\Parms", tap, error);
}

}  // namespace kvtest
