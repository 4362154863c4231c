#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "coredll/devroot.h"

namespace {

TEST(DevicePathToHost, MapsBelowTheRoot) {
  coredll::SetDeviceRoot("/dev-root/");
  EXPECT_EQ(coredll::DeviceRoot(), "/dev-root");
  const struct {
    std::string_view device;
    std::optional<std::string> host;
  } cases[] = {
      {"\\Windows\\kvpfla.kvp", "/dev-root/Windows/kvpfla.kvp"},
      {"/Windows/kvvpn.txt", "/dev-root/Windows/kvvpn.txt"},
      {"Windows\\x", "/dev-root/Windows/x"},
      {"\\Windows/sub\\file", "/dev-root/Windows/sub/file"},
      {"\\\\Windows\\\\\\x\\", "/dev-root/Windows/x"},
      {"\\.\\Windows\\.\\x", "/dev-root/Windows/x"},
      {"\\Windows\\...\\a..b", "/dev-root/Windows/.../a..b"},
      {"", "/dev-root"},
      {"\\", "/dev-root"},
      {"..", std::nullopt},
      {"\\Windows\\..\\..\\etc\\passwd", std::nullopt},
      {"/Windows/../x", std::nullopt},
      {"\\Windows\\..", std::nullopt},
      {std::string_view("\\Windows\\x\0.txt", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coredll::DevicePathToHost(c.device), c.host) << c.device;
  }
}

// Runs the probe in a clean environment with the given settings and returns what it printed.
std::string RootSeenWith(const std::string& environment) {
  const std::string command = "env -i " + environment + " " + KV_DEVROOT_PROBE;
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return "popen failed";
  std::array<char, 4096> line{};
  const bool read = std::fgets(line.data(), line.size(), output) != nullptr;
  pclose(output);
  std::string text = read ? line.data() : "";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(DeviceRoot, ComesFromTheSettingElseHomeElseTmp) {
  EXPECT_EQ(RootSeenWith("KV_DEVICE_ROOT=/srv/device HOME=/home/u"), "/srv/device");
  EXPECT_EQ(RootSeenWith("KV_DEVICE_ROOT= HOME=/home/u"), "/home/u/.local/share/kestrova-vpn/device");
  EXPECT_EQ(RootSeenWith("HOME=/home/u"), "/home/u/.local/share/kestrova-vpn/device");
  EXPECT_EQ(RootSeenWith("HOME="), "/tmp/kestrova-vpn-device-" + std::to_string(getuid()));
  EXPECT_EQ(RootSeenWith(""), "/tmp/kestrova-vpn-device-" + std::to_string(getuid()));
}

}  // namespace
