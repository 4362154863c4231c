// kvdevhost: the device host. It plays the device manager and NDIS's WAN side for the packet
// engine: it loads the drivers named under HKEY_LOCAL_MACHINE\Comm, starts the virtual WAN
// miniport with a TAP device for its adapter, activates "Comm\KVIPSEC", and runs until SIGTERM or
// SIGINT, when it stops every driver and joins its threads.
//
//   kvdevhost [--tap NAME] [--kvtp PATH] [--lan LINK [--lan-tap NAME] [--kvfl PATH]] [--no-dhcp]
//
// --kvtp names the engine library the registry keeps for the engine's keys: a path is stored as
// an absolute one, so a later run from another folder finds it; without --kvtp a library the
// registry names already stays, and one it does not name is "libkvtp.so" from the library path.
// --lan gives the device a physical LAN adapter on the wire link LINK (a veth with no address),
// with kvfl (the library --kvfl names, stored as an absolute path) between it and the stack's TAP device
// (--lan-tap, "kvlan0").
// While the VPN call is connected a DHCP client (udhcpc) runs on the TAP with the script
// "kvdevhost-dhcp.script" from the program's folder, which sets the address and mask of the
// engine's lease only; --no-dhcp leaves the TAP to others.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "coredll/registry.h"
#include "device_host.h"
#include "device_manager.h"
#include "lan_side.h"

namespace {

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void SetString(HKEY key, const char16_t* name, const std::string& value) {
  std::u16string wide = Widen(value);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                 static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
}

bool HasValue(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  return RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
}

// The engine's keys, when the registry does not hold them yet: the miniport ("Comm\KVTP" with
// its "Parms") and the stream device ("Comm\KVIPSEC", prefix "KVI"), both in the engine library.
// A library given on the command line replaces the one the registry names.
void DefaultKeys(const std::string& kvtp, bool given) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVIPSEC", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    if (given || !HasValue(key, u"Dll")) SetString(key, u"Dll", kvtp);
    if (!HasValue(key, u"Prefix")) SetString(key, u"Prefix", "KVI");
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    if (given || !HasValue(key, u"Dll")) SetString(key, u"Dll", kvtp);
    RegCloseKey(key);
  }
}

// A name without a folder is left for the library path; a path becomes an absolute one.
std::string EngineLibrary(const std::string& given) {
  if (given.find('/') == std::string::npos) return given;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(given, error);
  return error ? given : absolute.lexically_normal().string();
}

// The DHCP client's script, installed beside the program.
std::string DhcpScript() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("kvdevhost-dhcp.script") : (self.parent_path() / "kvdevhost-dhcp.script").string();
}

constexpr const char* kUsage =
    "usage: kvdevhost [--tap NAME] [--kvtp PATH] [--lan LINK [--lan-tap NAME] [--kvfl PATH]] [--no-dhcp]\n"
    "Runs the packet engine as the device would: loads the drivers the device registry names under\n"
    "Comm, starts the virtual WAN miniport with the TAP device NAME (default kvtap0) and runs until\n"
    "SIGTERM or SIGINT. Needs root. The registry lives in the device root ($KV_DEVICE_ROOT).\n"
    "  --tap NAME   the TAP device of the virtual WAN adapter\n"
    "  --kvtp PATH  the engine library to keep in the registry, stored as an absolute path; it\n"
    "               replaces the one stored before (without it: the stored one, else libkvtp.so)\n"
    "  --lan LINK   a physical LAN adapter on the wire link LINK (a veth without an address), with\n"
    "               kvfl between it and the stack's TAP device\n"
    "  --lan-tap NAME  the stack's TAP device of that adapter (default kvlan0)\n"
    "  --kvfl PATH  the filter driver library for that adapter (default libkvfl.so)\n"
    "  --no-dhcp    no DHCP client on the TAP (by default udhcpc asks the engine for its address\n"
    "               while the VPN call is connected)\n"
    "  --help       this text\n";

}  // namespace

int main(int argc, char** argv) {
  std::string tap = "kvtap0";
  std::string kvtp = "libkvtp.so";
  bool kvtpGiven = false;
  std::string lan;
  std::string lan_tap = "kvlan0";
  std::string kvfl = "libkvfl.so";
  bool dhcp = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--tap" && i + 1 < argc) {
      tap = argv[++i];
    } else if (arg == "--kvtp" && i + 1 < argc) {
      kvtp = EngineLibrary(argv[++i]);
      kvtpGiven = true;
    } else if (arg == "--lan" && i + 1 < argc) {
      lan = argv[++i];
    } else if (arg == "--lan-tap" && i + 1 < argc) {
      lan_tap = argv[++i];
    } else if (arg == "--kvfl" && i + 1 < argc) {
      kvfl = EngineLibrary(argv[++i]);
    } else if (arg == "--no-dhcp") {
      dhcp = false;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The signals are taken by sigwait below, so every thread starts with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DefaultKeys(kvtp, kvtpGiven);
  if (!lan.empty()) kvdevhost::LanSide::DefaultKeys(kvfl, lan);
  kvdevhost::DeviceManager devices;
  std::string error;
  if (!devices.LoadFromRegistry(&error)) {
    std::fprintf(stderr, "kvdevhost: %s\n", error.c_str());
    return 1;
  }
  auto entry = reinterpret_cast<kvdevhost::DriverEntryFunction>(devices.Symbol(u"Comm\\KVTP", "DriverEntry"));
  if (entry == nullptr) {
    std::fprintf(stderr, "kvdevhost: Comm\\KVTP names no miniport with a DriverEntry\n");
    return 1;
  }
  int result = 0;
  {
    kvdevhost::LanSide lan_side;
    kvdevhost::DeviceHost host(devices);
    kvdevhost::DhcpClientSettings client;
    client.enabled = dhcp;
    client.script = DhcpScript();
    host.SetDhcpClient(client);
    if (!host.Start(entry, u"Comm\\KVTP\\Parms", tap, &error)) {
      std::fprintf(stderr, "kvdevhost: %s\n", error.c_str());
      result = 1;
    } else {
      std::printf("kvdevhost: running, TAP %s, hardware address %02x:%02x:%02x:%02x:%02x:%02x\n",
                  host.TapDevice().Name().c_str(), host.Mac()[0], host.Mac()[1], host.Mac()[2], host.Mac()[3],
                  host.Mac()[4], host.Mac()[5]);
      std::fflush(stdout);
      if (!lan.empty() && !lan_side.Start(devices, lan, lan_tap, &error)) {
        std::fprintf(stderr, "kvdevhost: LAN adapter: %s\n", error.c_str());
        result = 1;
      }
      int signal = 0;
      if (result == 0) sigwait(&signals, &signal);
      lan_side.Stop();
      host.Stop();
      std::size_t outstanding = host.Wan().SendsOutstanding();
      std::printf("kvdevhost: stopped on signal %d, %zu frames sent, %zu received, %zu sends outstanding\n", signal,
                  static_cast<std::size_t>(host.FramesSent()), static_cast<std::size_t>(host.FramesReceived()),
                  outstanding);
      std::fflush(stdout);
      if (outstanding != 0) result = 3;
    }
  }
  devices.UnloadAll();
  return result;
}
