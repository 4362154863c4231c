// vpnc (Debian's vpnc) as a second road-warrior client for the gateway tests: it runs aggressive
// mode with a group key, XAUTH, mode config and quick mode against the gateway from a namespace
// of the test. Its configuration file and a script of ours in place of vpnc-script live in a
// temporary folder; the script only records what vpnc hands it (one file per call, named by the
// reason) and exits 0, so the host's resolv.conf and routes are never touched. vpnc's tunnel
// device is made inside the namespace (it needs /dev/net/tun). Root only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/strongswan_gateway.h"

namespace kvtest {

inline constexpr const char* kVpnc = "/usr/sbin/vpnc";

// Empty when vpnc can run; otherwise why not (for a skip).
inline std::string VpncMissing() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (!std::filesystem::exists(kVpnc)) return "vpnc is not installed (scripts/setup.sh)";
  if (!std::filesystem::exists("/dev/net/tun")) return "no /dev/net/tun for vpnc's tunnel device";
  return {};
}

class VpncClient {
 public:
  struct Settings {
    std::string gateway;
    std::string groupId;      // IPSec ID: the group name, sent as a KEY_ID
    std::string groupSecret;  // IPSec secret
    std::string user;
    std::string password;
    std::string dhGroup = "dh2";  // phase 1
    std::string pfs = "nopfs";    // quick mode: nopfs, dh1, dh2, dh5
  };

  VpncClient() : m_folder(MakeTempFolder("kv-vpnc")) {}
  ~VpncClient() {
    Stop();
    RemoveFolder(m_folder);
  }
  VpncClient(const VpncClient&) = delete;
  VpncClient& operator=(const VpncClient&) = delete;

  // Writes the configuration and the script and starts vpnc in the namespace (in the foreground,
  // never asking anything). False when the folder or the process could not be made.
  bool Start(const std::string& ns, const Settings& s) {
    if (m_folder.empty() || m_pid > 0) return false;
    const std::string script = m_folder + "/record.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
             "# Called by vpnc with reason=pre-init, connect, disconnect, ...: records the time and the\n"
             "# configuration, changes nothing.\n"
             "f=" << ShellQuote(m_folder) << "/reason-\"$reason\"\n"
             "{ date +%s%N; env | grep -E '^(INTERNAL_IP4_|CISCO_|TUNDEV=|VPNGATEWAY=)'; } > \"$f.part\"\n"
             "mv \"$f.part\" \"$f\"\n"
             "exit 0\n";
    }
    chmod(script.c_str(), 0700);
    {
      // The folder is the test's own (mkdtemp: 0700); the file holds the passwords.
      const int fd = open(ConfPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) return false;
      close(fd);
      std::ofstream conf(ConfPath());
      conf << "IPSec gateway " << s.gateway << "\n"
           << "IPSec ID " << s.groupId << "\n"
           << "IPSec secret " << s.groupSecret << "\n"
           << "Xauth username " << s.user << "\n"
           << "Xauth password " << s.password << "\n"
           << "IKE Authmode psk\n"
           << "IKE DH Group " << s.dhGroup << "\n"
           << "Perfect Forward Secrecy " << s.pfs << "\n"
           << "Script " << script << "\n"
           << "Pidfile " << m_folder << "/vpnc.pid\n"
           << "No Detach\n";
    }
    m_started = std::chrono::system_clock::now();
    const pid_t pid = StartInNamespace(ns, {kVpnc, "--non-inter", ConfPath()}, m_folder + "/vpnc.out");
    if (pid < 0) return false;
    m_pid = pid;
    return true;
  }

  // Waits until vpnc has called the script with reason=connect (it does so once mode config has
  // given it the tunnel's configuration, before its quick mode); the milliseconds from the start
  // of vpnc to that call, or nothing when it did not come (or vpnc ended first).
  std::optional<double> WaitForConnect(int milliseconds) {
    const std::string path = m_folder + "/reason-connect";
    if (!WaitFor([&] { return std::filesystem::exists(path) || Exited(); }, milliseconds) ||
        !std::filesystem::exists(path))
      return std::nullopt;
    std::istringstream in(ReadTextFile(path));
    long long nanoseconds = 0;
    if (!(in >> nanoseconds)) return std::nullopt;
    const long long started =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_started.time_since_epoch()).count();
    return (nanoseconds - started) / 1e6;
  }

  // The variables of the connect call (INTERNAL_IP4_ADDRESS, INTERNAL_IP4_DNS, CISCO_BANNER, ...).
  std::map<std::string, std::string> Configuration() const {
    std::map<std::string, std::string> found;
    std::istringstream lines(ReadTextFile(m_folder + "/reason-connect"));
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) found[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return found;
  }

  // vpnc's own output (for a failure message).
  std::string Output() const { return ReadTextFile(m_folder + "/vpnc.out"); }

  // Ends vpnc by its process id: SIGTERM (it deletes its SAs at the gateway), SIGKILL after 5 s.
  void Stop() { EndProcess(m_pid, SIGTERM); }

 private:
  std::string ConfPath() const { return m_folder + "/vpnc.conf"; }
  bool Exited() { return ChildEnded(m_pid); }

  std::string m_folder;
  pid_t m_pid = -1;
  std::chrono::system_clock::time_point m_started;
};

}  // namespace kvtest
