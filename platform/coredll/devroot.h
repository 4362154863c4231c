// The device's file system lives under one folder of the host, the device root. Every device
// path ("\Windows\kvpfla.kvp", "/Windows/x": both separators are accepted) maps below it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace coredll {

// Environment variable that names the device root.
inline constexpr const char* kDeviceRootVariable = "KV_DEVICE_ROOT";

// The device root: the setting, or a default below the user's home (or /tmp when there is none).
// Read once; SetDeviceRoot replaces it (tests use a temporary folder).
const std::string& DeviceRoot();
void SetDeviceRoot(std::string hostFolder);

// The host path of a device path, or nothing when the path would leave the root (a ".."
// component) or holds a NUL.
std::optional<std::string> DevicePathToHost(std::string_view devicePath);

}  // namespace coredll
