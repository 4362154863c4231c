// The client's side of the bench, for the real-tunnel tests and the main job alike (no test
// framework needed): a fresh device root, kvfl's start profile, the device host as a process in
// the client's namespace with kvfl bound to the client's wire link, and the client's address and
// default route on kvfl's stack-side TAP.
//
// The wire link (cli0 of a GatewayNetwork made with clientAddressOnLink false) keeps no address:
// kvfl takes its frames, and the stack sees the link only through the TAP the device host makes
// for it. The default route carries the metric the bench is given: 0 as `ip route add default via`
// leaves it (the metric of the virtual adapter's connected route), or 100.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/gateway_bench.h"

namespace kvtest {

// The profile kvfl starts with, read from the device root at its load: profile 3 lets IKE
// (UDP 500 and 4500) and ping through, where the default profile 0 blocks inbound IKE.
inline constexpr std::uint8_t kFilterProfileIke = 3;
// The profile file: one byte, below the device root (device path "\Program Files\kestrova\kvx.kvx").
inline constexpr const char* kFilterProfileFile = "Program Files/kestrova/kvx.kvx";
// The address, prefix and default route of the client as the gateway network places them.
inline constexpr const char* kClientPrefix = "/24";
inline constexpr int kClientDefaultRouteMetric = 100;
// The default-route metrics the real tunnel is shown with.
inline constexpr int kClientDefaultRouteMetrics[] = {0, 100};

// Writes kvfl's start profile under the device root: the file holds the one byte, 0644 (kvfl
// refuses a group- or world-writable one); its folder, and the "Windows" folder where the
// filter keeps its flag file, are made when missing. False with the reason.
inline bool WriteFilterProfile(const std::string& root, std::uint8_t profile = kFilterProfileIke,
                               std::string* error = nullptr) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::error_code made;
  const std::filesystem::path file = std::filesystem::path(root) / kFilterProfileFile;
  std::filesystem::create_directories(file.parent_path(), made);
  std::filesystem::create_directories(std::filesystem::path(root) / "Windows", made);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(profile));
    if (!out) return fail("cannot write " + file.string());
  }
  if (chmod(file.c_str(), 0644) != 0) return fail("cannot set the mode of " + file.string());
  return true;
}

// A fresh device root: a new folder (mkdtemp, 0700, owned by this user, as the registry asks)
// named "<prefix>-XXXXXX" in the temporary folder, removed with the object. Folders of the same
// prefix whose process ("<prefix>-<pid>-...") is gone are swept first.
class DeviceRootFolder {
 public:
  explicit DeviceRootFolder(const std::string& prefix = "kv-bench-root") {
    SweepEnded(prefix);
    m_path = MakeTempFolder(prefix + "-" + std::to_string(getpid()));
  }
  ~DeviceRootFolder() { RemoveFolder(m_path); }
  DeviceRootFolder(const DeviceRootFolder&) = delete;
  DeviceRootFolder& operator=(const DeviceRootFolder&) = delete;

  bool Ok() const { return !m_path.empty(); }
  const std::string& Path() const { return m_path; }

 private:
  static void SweepEnded(const std::string& prefix) {
    std::error_code error;
    const std::string start = prefix + "-";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, start.size(), start) != 0) continue;
      const std::string rest = name.substr(start.size());
      const std::string pid = rest.substr(0, rest.find('-'));
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!std::filesystem::exists("/proc/" + pid)) std::filesystem::remove_all(entry.path(), error);
    }
  }
  std::string m_path;
};

// The device host (kvdevhost) as a process in a namespace: the engine with its virtual adapter's
// TAP, kvfl bound to the wire link with its stack-side TAP, and the device host's DHCP client on
// the virtual TAP while a call is connected. Its output goes to a file in the device root.
// Stopped by its process id (SIGTERM, SIGKILL after 10 s); a device host started from the main
// thread gets SIGTERM when its parent dies.
class DeviceHostProcess {
 public:
  struct Settings {
    std::string kvdevhost;   // the program
    std::string kvtp;        // the engine library (absolute path)
    std::string kvfl;        // the filter driver library (absolute path)
    std::string root;        // the device root
    std::string ns;          // the namespace it runs in
    std::string tap = "kvtap0";      // the virtual adapter's TAP
    std::string link = "cli0";       // the wire link kvfl binds to
    std::string linkTap = "kvlan0";  // kvfl's stack-side TAP
    bool dhcp = true;
  };

  DeviceHostProcess() = default;
  ~DeviceHostProcess() { Stop(); }
  DeviceHostProcess(const DeviceHostProcess&) = delete;
  DeviceHostProcess& operator=(const DeviceHostProcess&) = delete;

  // Starts it and waits until the engine runs and kvfl is bound (at most 15 s). False with the
  // reason in Error() (its output included).
  bool Start(const Settings& settings) {
    m_settings = settings;
    m_output = settings.root + "/kvdevhost.out";
    std::vector<std::string> command = {"env",         std::string("KV_DEVICE_ROOT=") + settings.root,
                                        settings.kvdevhost, "--tap",
                                        settings.tap,  "--kvtp",
                                        settings.kvtp, "--lan",
                                        settings.link, "--lan-tap",
                                        settings.linkTap, "--kvfl",
                                        settings.kvfl};
    if (!settings.dhcp) command.push_back("--no-dhcp");
    m_pid = StartInNamespace(settings.ns, command, m_output);
    if (m_pid < 0) return Fail("fork failed");
    const bool ready = WaitFor(
        [&] {
          if (ChildEnded(m_pid)) return true;
          const std::string out = Output();
          return out.find("kvdevhost: running") != std::string::npos &&
                 out.find("bound through KVFL") != std::string::npos;
        },
        15000);
    if (!ready || !Running()) return Fail("the device host did not come up");
    return true;
  }

  // Ends it by its process id; its exit status (0 when it stopped cleanly), -1 when it had to be
  // killed or was not running.
  int Stop() {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGTERM);
    int status = -1;
    const bool ended = WaitFor(
        [&] {
          int raw = 0;
          if (waitpid(m_pid, &raw, WNOHANG) != m_pid) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
          return true;
        },
        10000);
    if (!ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      status = -1;
    }
    m_pid = -1;
    return status;
  }

  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  const Settings& GetSettings() const { return m_settings; }
  std::string Output() const { return ReadTextFile(m_output); }
  const std::string& Error() const { return m_error; }

 private:
  bool Fail(const std::string& why) {
    m_error = why + "\n--- kvdevhost output ---\n" + Output();
    Stop();
    return false;
  }
  Settings m_settings;
  std::string m_output;
  pid_t m_pid = -1;
  std::string m_error;
};

// The client's address on kvfl's stack-side TAP and its default route via the gateway's link
// address with the metric. False with the reason.
inline bool PlaceClientOnFilterTap(const std::string& ns, const std::string& linkTap, const GatewayAddresses& a,
                                   std::string* error = nullptr, int metric = kClientDefaultRouteMetric) {
  for (const std::string& step :
       {"ip -n " + ns + " addr add " + a.client + kClientPrefix + " dev " + linkTap,
        "ip -n " + ns + " link set " + linkTap + " up",
        "ip -n " + ns + " route add default via " + a.gateway + " dev " + linkTap + " metric " +
            std::to_string(metric)}) {
    const CommandResult r = RunShell(step);
    if (!r.ok()) {
      if (error != nullptr) *error = step + ": " + r.output;
      return false;
    }
  }
  return true;
}

// The route towards the client's mode-config pool through charon's ipsec0 in the gateway
// namespace (kernel-libipsec installs none), once the child SA is up. False with the reason.
inline bool RoutePoolThroughIpsec0(const std::string& gatewayNs, const std::string& pool,
                                   std::string* error = nullptr) {
  const CommandResult r = RunShell("ip -n " + gatewayNs + " route replace " + pool + " dev ipsec0");
  if (!r.ok() && error != nullptr) *error = r.output;
  return r.ok();
}

}  // namespace kvtest
