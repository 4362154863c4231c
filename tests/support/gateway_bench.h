// A real IKEv1 gateway for tests and for the bench run: Debian's strongSwan charon in network
// namespaces made here. No test framework is needed (support/strongswan_gateway.h adds the
// GoogleTest side); a program can use it as it is.
//
//   GatewayNetwork   uniquely named namespaces: the client (where our engine runs), the gateway
//                    with a network behind it (10.18.9.1/24 on a dummy link), optionally a
//                    masquerading middle namespace between them (NAT cases) and a second
//                    initiator namespace for a charon of its own; veth links and fixed addresses
//                    inside them; each namespace its own resolv.conf (/etc/netns/<ns>/), so no
//                    client or gateway there can rewrite the host's.
//   Charon           one charon in one namespace, with its own /run (a tmpfs), its own
//                    strongswan.conf, vici socket and log file in a temporary folder; loaded with
//                    swanctl, listed with --list-sas, stopped by its process id.
//   GatewayCase      one row of a cases file: the gateway's configuration (gateway.*), our
//                    engine's settings (engine.*), the expected outcome (expect*), which
//                    initiators run it (initiators) and the path (topology). A new case is data.
//   SwanctlConf      the swanctl.conf of a case, for the gateway (responder) or for a charon that
//                    initiates it (the second initiator, or the gateway when it initiates towards
//                    our engine).
//
// The kernel has no XFRM ESP: charon runs with kernel-libipsec (userspace ESP on its ipsec0 TUN
// device) and kernel-netlink. Everything here needs root; GatewayHarnessMissing says why not.
//
// Namespaces and resolv.conf folders go with their GatewayNetwork, at exit and on a fatal signal;
// those a killed process left ("kvgw<pid>-...", its process gone) are swept when the next
// network is made. A charon started from the main thread gets SIGTERM when its parent dies.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/held_namespace.h"
#include "support/shell.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest {

// ---------------------------------------------------------------------------------------------
// How the bench reports a failure and learns whether the run has failed: by default on stderr
// and never (a program); support/strongswan_gateway.h hands them to GoogleTest.

struct BenchReporting {
  void (*fail)(const std::string& message) = [](const std::string& message) { std::cerr << message << "\n"; };
  bool (*failed)() = [] { return false; };
};
inline BenchReporting& Reporting() {
  static BenchReporting reporting;
  return reporting;
}

// ---------------------------------------------------------------------------------------------
// Small process helpers.

// A text for /bin/sh in single quotes.
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// The parts of the text between the separators ("a-b-c" gives a, b, c; an empty last part is
// left out).
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream split(text);
  for (std::string part; std::getline(split, part, separator);) parts.push_back(part);
  return parts;
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls the condition every step until it holds or the time is up; a fine step (such as 200 us)
// adds almost nothing to a wait that is measured.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds,
                    std::chrono::microseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

// In a child between fork and exec: when the test's main thread forked it, the child (and the
// program it becomes: ip netns exec, unshare and sh all exec in place) gets SIGTERM when the test
// process dies, so a crashed or interrupted test leaves no charon behind. A child forked by
// another thread is left alone: the signal would come when that thread ends.
inline void DieWithTheTest(pid_t parent, bool forkedByMainThread) {
  if (!forkedByMainThread) return;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);
}
inline bool OnMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// A new folder of the test's own (mkdtemp: 0700) in the temporary directory, named by the prefix
// and six random characters; empty when it could not be made.
inline std::string MakeTempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}
// Removes the folder and what it holds (nothing for an empty name).
inline void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Starts the command inside the namespace (ip netns exec), its stdout and stderr going to the file
// at outputPath (0600) and the environment entries set first. The child's process id, or -1 when
// fork failed.
inline pid_t StartInNamespace(const std::string& ns, const std::vector<std::string>& command,
                              const std::string& outputPath,
                              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> words = {"ip", "netns", "exec", ns};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const bool mainThread = OnMainThread();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  DieWithTheTest(parent, mainThread);
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

// Whether the child has ended (it is reaped and pid set to -1), or there is none (pid <= 0).
inline bool ChildEnded(pid_t& pid) {
  if (pid <= 0) return true;
  if (waitpid(pid, nullptr, WNOHANG) == pid) {
    pid = -1;
    return true;
  }
  return false;
}

// Ends a child process by its id: the signal (SIGTERM, or SIGINT for a program that finishes its
// file on it), SIGKILL when it has not ended within the time; reaped either way, pid set to -1.
inline void EndProcess(pid_t& pid, int signal, int milliseconds = 5000) {
  if (pid <= 0) return;
  kill(pid, signal);
  if (!WaitFor([&] { return ChildEnded(pid); }, milliseconds)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

inline constexpr const char* kCharon = "/usr/lib/ipsec/charon";
inline constexpr const char* kSwanctl = "/usr/sbin/swanctl";
inline constexpr const char* kIkeScan = "/usr/bin/ike-scan";

// Empty when the gateway tests can run; otherwise why not (for GTEST_SKIP).
inline std::string GatewayHarnessMissing(bool needIkeScan = false, bool needNft = false) {
  if (geteuid() != 0) return "needs root for network namespaces and a strongSwan gateway";
  if (!std::filesystem::exists(kCharon) || !std::filesystem::exists(kSwanctl))
    return "strongSwan is not installed (strongswan-charon, strongswan-swanctl: scripts/setup.sh)";
  if (!std::filesystem::exists("/usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so"))
    return "strongSwan's kernel-libipsec plugin is not installed (libcharon-extra-plugins: scripts/setup.sh)";
  if (RunShell("command -v ip && command -v unshare").status != 0) return "iproute2 or unshare is missing";
  if (needIkeScan && !std::filesystem::exists(kIkeScan)) return "ike-scan is not installed (scripts/setup.sh)";
  if (needNft && RunShell("command -v nft").status != 0) return "nft (nftables) is not installed";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Cases.

class GatewayCase {
 public:
  std::string name;
  std::map<std::string, std::string> values;

  bool Has(const std::string& key) const { return values.count(key) != 0; }
  std::string Get(const std::string& key, const std::string& fallback = {}) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  bool Flag(const std::string& key, bool fallback = false) const {
    if (!Has(key)) return fallback;
    const std::string v = Get(key);
    return v == "yes" || v == "1" || v == "true";
  }
  // The values whose key starts with the prefix, the prefix taken off.
  std::map<std::string, std::string> WithPrefix(const std::string& prefix) const {
    std::map<std::string, std::string> found;
    for (const auto& [key, value] : values)
      if (key.compare(0, prefix.size(), prefix) == 0) found[key.substr(prefix.size())] = value;
    return found;
  }
  // Whether the initiators list (space separated) names this initiator.
  bool RunsWith(const std::string& initiator) const {
    std::istringstream words(Get("initiators", "engine"));
    for (std::string word; words >> word;)
      if (word == initiator) return true;
    return false;
  }
  bool Aggressive() const { return Get("gateway.mode", "main") == "aggressive"; }
  bool Nat() const { return Get("topology", "direct") == "nat"; }
  bool GatewayInitiates() const { return Get("gateway.role", "responder") == "initiator"; }
  // gateway.kernel = libipsec (default) | netlink: see Charon::Start.
  bool Libipsec() const { return Get("gateway.kernel", "libipsec") == "libipsec"; }
};

inline std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// ${name} replaced by the variable's value.
inline std::string Substitute(std::string text, const std::map<std::string, std::string>& variables) {
  for (const auto& [name, value] : variables) {
    const std::string token = "${" + name + "}";
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
  }
  return text;
}

// Parses a cases file:
//   # a comment                 (whole lines only)
//   [case name]                 starts a case; the name may use ${variables}
//   key = value                 one setting; a value may use ${variables}
//   matrix.var = a b c          the case is repeated for every value of var (several matrix keys
//                               give every combination), ${var} replaced in its name and values
// On a syntax error the result holds what was read and error names the line.
inline std::vector<GatewayCase> ParseGatewayCases(const std::string& text, std::string* error = nullptr) {
  if (error != nullptr) error->clear();
  std::vector<GatewayCase> raw;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      raw.push_back(GatewayCase{Trim(t.substr(1, t.size() - 2)), {}});
      continue;
    }
    const auto equals = t.find('=');
    if (equals == std::string::npos || raw.empty()) {
      if (error != nullptr) *error = "line " + std::to_string(number) + ": " + t;
      return raw;
    }
    raw.back().values[Trim(t.substr(0, equals))] = Trim(t.substr(equals + 1));
  }
  std::vector<GatewayCase> cases;
  for (const GatewayCase& c : raw) {
    std::vector<std::map<std::string, std::string>> combinations(1);
    for (const auto& [var, list] : c.WithPrefix("matrix.")) {
      std::vector<std::map<std::string, std::string>> next;
      std::istringstream words(list);
      std::vector<std::string> choices;
      for (std::string word; words >> word;) choices.push_back(word);
      for (const auto& combination : combinations)
        for (const auto& choice : choices) {
          auto grown = combination;
          grown[var] = choice;
          next.push_back(grown);
        }
      combinations = next;
    }
    for (const auto& variables : combinations) {
      GatewayCase expanded{Substitute(c.name, variables), {}};
      for (const auto& [key, value] : c.values)
        if (key.compare(0, 7, "matrix.") != 0) expanded.values[key] = Substitute(value, variables);
      for (const auto& [var, value] : variables) expanded.values["var." + var] = value;
      cases.push_back(expanded);
    }
  }
  return cases;
}

inline std::vector<GatewayCase> LoadGatewayCases(const std::string& path, std::string* error = nullptr) {
  if (!std::filesystem::exists(path)) {
    if (error != nullptr) *error = "no cases file " + path;
    return {};
  }
  return ParseGatewayCases(ReadTextFile(path), error);
}

// ---------------------------------------------------------------------------------------------
// Namespaces.

// Addresses inside the namespaces (private to them, so parallel tests do not collide).
//   direct:  client 10.18.1.2 (cli0) ---- gateway 10.18.1.1 (gw0)
//   nat:     client 10.18.1.2 (cli0) ---- middle 10.18.1.1 (mid0) | middle 10.18.2.1 (mid1,
//            masquerade) ---- gateway 10.18.2.2 (gw0)
//   second initiator: 10.18.3.2 (ini0) ---- gateway 10.18.3.1 (gwi0), routed to the gateway's
//            address
struct GatewayAddresses {
  std::string client = "10.18.1.2";
  std::string gateway = "10.18.1.1";       // the gateway as the client reaches it
  std::string clientSeenByGateway = "10.18.1.2";  // the middle's address with NAT
  std::string initiator = "10.18.3.2";
  // The network behind the gateway: its address there, and the network with its prefix.
  std::string behind = "10.18.9.1";
  std::string behindNetwork = "10.18.9.0/24";
};


class GatewayNetwork {
 public:
  enum class Topology { Direct, Nat };
  // The prefix of every namespace name: "kvgw<pid>-<n>-c", "-g", "-m", "-i".
  static constexpr const char* kPrefix = "kvgw";

  // With clientAddressOnLink false the client's end of its link (cli0) stays without an address
  // and without routes: a filter driver bound to it gives the stack its own adapter for them.
  explicit GatewayNetwork(Topology topology = Topology::Direct, bool secondInitiator = true,
                          bool clientAddressOnLink = true)
      : m_topology(topology), m_clientAddressOnLink(clientAddressOnLink) {
    static std::atomic<int> counter{0};
    m_prefix = kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    heldns::SweepLeftovers(kPrefix);
    m_ok = Build(secondInitiator);
    if (!m_ok) std::cerr << "gateway network: " << m_error << "\n";
  }
  ~GatewayNetwork() {
    for (const std::string& ns : m_namespaces) {
      RunShell("ip netns del " + ns);
      std::error_code ignored;
      std::filesystem::remove_all(std::string(heldns::kEtcFolder) + ns, ignored);
      heldns::Release(ns);
    }
  }
  GatewayNetwork(const GatewayNetwork&) = delete;
  GatewayNetwork& operator=(const GatewayNetwork&) = delete;

  bool Ok() const { return m_ok; }
  const std::string& Error() const { return m_error; }
  Topology GetTopology() const { return m_topology; }
  const GatewayAddresses& Addresses() const { return m_addresses; }
  std::string ClientNamespace() const { return m_prefix + "-c"; }
  std::string GatewayNamespace() const { return m_prefix + "-g"; }
  std::string MiddleNamespace() const { return m_prefix + "-m"; }
  std::string InitiatorNamespace() const { return m_prefix + "-i"; }
  bool HasInitiator() const { return m_hasInitiator; }

  // A command inside a namespace.
  static CommandResult Exec(const std::string& ns, const std::string& command) {
    return RunShell("ip netns exec " + ns + " " + command);
  }
  // Runs the body on a thread that has entered the namespace; sockets and threads made there
  // stay in it.
  // When the namespace cannot be entered the body does not run and the failure is reported.
  static void RunInside(const std::string& ns, const std::function<void()>& body) {
    std::thread thread([&] {
      const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Reporting().fail("no namespace " + ns);
      const int entered = setns(fd, CLONE_NEWNET);
      close(fd);
      if (entered != 0) return Reporting().fail("setns " + ns + ": " + std::strerror(errno));
      body();
    });
    thread.join();
  }
  void RunInClient(const std::function<void()>& body) const { RunInside(ClientNamespace(), body); }

 private:
  bool Step(const std::string& command) {
    if (!m_ok && !m_error.empty()) return false;
    CommandResult r = RunShell(command);
    if (!r.ok()) {
      m_error = command + ": " + r.output;
      return false;
    }
    return true;
  }
  // A namespace with loopback up and a resolv.conf of its own ("ip netns exec" binds
  // /etc/netns/<ns>/resolv.conf over the host's): whatever runs there and rewrites resolv.conf
  // leaves the host's alone.
  bool AddNamespace(const std::string& ns) {
    if (!heldns::Hold(ns)) {
      m_error = "too many gateway networks at once";
      return false;
    }
    if (!Step("ip netns add " + ns)) {
      heldns::Release(ns);
      return false;
    }
    m_namespaces.push_back(ns);
    std::error_code error;
    const std::string folder = heldns::kEtcFolder + ns;
    std::filesystem::create_directories(folder, error);
    std::ofstream(folder + "/resolv.conf") << "# resolv.conf of the namespace " << ns << " alone\n";
    if (!std::filesystem::exists(folder + "/resolv.conf")) {
      m_error = "cannot write " + folder + "/resolv.conf";
      return false;
    }
    return Step("ip -n " + ns + " link set lo up");
  }
  // The network behind the gateway: its address on a dummy link there (a veth pair whose far end
  // stays in the namespace where the kernel has no dummy links).
  bool AddNetworkBehind(const std::string& g) {
    const std::string link = "ip -n " + g + " link ";
    if (!RunShell(link + "add behind0 type dummy").ok() &&
        !Step(link + "add behind0 type veth peer name behind0p"))
      return false;
    if (RunShell(link + "show behind0p").ok() && !Step(link + "set behind0p up")) return false;
    return Step("ip -n " + g + " addr add " + m_addresses.behind + "/24 dev behind0") &&
           Step(link + "set behind0 up");
  }
  // A veth pair between two namespaces, each end with its address, both up.
  bool Link(const std::string& a, const std::string& aName, const std::string& aAddr, const std::string& b,
            const std::string& bName, const std::string& bAddr) {
    return Step("ip -n " + a + " link add " + aName + " type veth peer name " + bName + " netns " + b) &&
           (aAddr.empty() || Step("ip -n " + a + " addr add " + aAddr + " dev " + aName)) &&
           Step("ip -n " + b + " addr add " + bAddr + " dev " + bName) &&
           Step("ip -n " + a + " link set " + aName + " up") && Step("ip -n " + b + " link set " + bName + " up");
  }
  bool Build(bool secondInitiator) {
    const std::string c = ClientNamespace(), g = GatewayNamespace(), m = MiddleNamespace(), i = InitiatorNamespace();
    if (!AddNamespace(c) || !AddNamespace(g) || !AddNetworkBehind(g)) return false;
    const std::string clientAddress = m_clientAddressOnLink ? "10.18.1.2/24" : "";
    if (m_topology == Topology::Direct) {
      if (!Link(c, "cli0", clientAddress, g, "gw0", "10.18.1.1/24")) return false;
    } else {
      m_addresses.gateway = "10.18.2.2";
      m_addresses.clientSeenByGateway = "10.18.2.1";
      if (!AddNamespace(m) || !Link(c, "cli0", clientAddress, m, "mid0", "10.18.1.1/24") ||
          !Link(m, "mid1", "10.18.2.1/24", g, "gw0", "10.18.2.2/24") ||
          (m_clientAddressOnLink && !Step("ip -n " + c + " route add default via 10.18.1.1")) ||
          !Step("ip netns exec " + m + " sysctl -q -w net.ipv4.ip_forward=1"))
        return false;
      const std::string rules = "add table ip nat\n"
                                "add chain ip nat post { type nat hook postrouting priority 100 ; }\n"
                                "add rule ip nat post oifname \"mid1\" masquerade\n";
      if (!Step("printf %s " + ShellQuote(rules) + " | ip netns exec " + m + " nft -f -")) return false;
    }
    if (secondInitiator) {
      if (!AddNamespace(i) || !Link(i, "ini0", "10.18.3.2/24", g, "gwi0", "10.18.3.1/24") ||
          !Step("ip -n " + i + " route add " + m_addresses.gateway + "/32 via 10.18.3.1"))
        return false;
      m_hasInitiator = true;
    }
    return true;
  }

  Topology m_topology;
  bool m_clientAddressOnLink = true;
  std::string m_prefix;
  std::vector<std::string> m_namespaces;
  GatewayAddresses m_addresses;
  bool m_hasInitiator = false;
  bool m_ok = false;
  std::string m_error;
};

// ---------------------------------------------------------------------------------------------
// Configuration of a case.

// The connection's name in every generated swanctl.conf.
inline constexpr const char* kGatewayConnection = "gw";
inline constexpr const char* kGatewayChild = "net";
// What charon logs when a child SA is up ("CHILD_SA net{1} established with SPIs ...").
inline constexpr const char* kChildEstablished = "established with SPIs";

// Which end of a case a charon plays: the gateway, or the client (the mirror of the gateway's
// configuration: a second charon in place of our engine).
enum class CaseSide { Gateway, Client };

// The swanctl.conf of a case for a charon at `self` talking to `peer`, on the gateway's side or
// the client's, initiating (remote_addrs = peer) or responding (remote_addrs = %any).
//
// Keys of the case it reads:
//   gateway.mode          main (default) | aggressive
//   gateway.proposals     IKE proposals, e.g. aes128-sha1-modp1024
//   initiator.proposals   what a client-side charon offers (default gateway.proposals)
//   gateway.esp_proposals ESP proposals (default aes128-sha1)
//   gateway.psk           the pre-shared key of the gateway's side (0x... for hex bytes)
//   gateway.initiator_psk the key a client-side charon uses (default gateway.psk)
//   gateway.id            the gateway's identity (default its address)
//   gateway.remote_id     the identity the client presents (default its address), e.g.
//                         keyid:group (@#<hex> for a binary KEY_ID)
//   gateway.xauth_user, gateway.xauth_password   XAUTH after the PSK round
//   gateway.pool, gateway.dns                     a mode-config pool (addresses, DNS server)
//   gateway.pool.<key>    a further attribute of the pool (nbns, or an attribute number)
//   gateway.encap         yes (default) | no: force UDP encapsulation (kernel-libipsec carries
//                         ESP only in UDP)
//   gateway.kernel        libipsec (default) | netlink: with kernel-libipsec charon always fakes
//                         a NAT; kernel-netlink alone negotiates phase 1 without that, but no
//                         ESP SA can be installed (start-up setting: the charon is restarted)
//   gateway.conn.<key>    any further key of the connection section, as it is
//   initiator.conn.<key>  any further key of a client-side charon's connection (vips = 0.0.0.0
//                         asks the gateway's pool for an address)
//   gateway.child.<key>   any further key of the child section
//   gateway.auth          psk (default) | pubkey: RSA certificates made by openssl
//                         (Charon::EnsureCertificates), the gateway's own in x509/gateway.pem
inline std::string SwanctlConf(const GatewayCase& c, CaseSide side, bool initiates, const std::string& self,
                               const std::string& peer) {
  const bool gatewaySide = side == CaseSide::Gateway;
  const std::string gatewayId = c.Get("gateway.id");
  const std::string clientId = c.Get("gateway.remote_id");
  const std::string localId = gatewaySide ? gatewayId : clientId;
  const std::string remoteId = gatewaySide ? clientId : gatewayId;
  const bool xauth = c.Has("gateway.xauth_user");
  const std::string proposals = c.Get("gateway.proposals", "aes128-sha1-modp1024");
  std::ostringstream conf;
  conf << "connections {\n  " << kGatewayConnection << " {\n";
  conf << "    version = 1\n";
  conf << "    aggressive = " << (c.Aggressive() ? "yes" : "no") << "\n";
  conf << "    local_addrs = " << self << "\n";
  conf << "    remote_addrs = " << (initiates ? peer : std::string("%any")) << "\n";
  conf << "    proposals = " << (gatewaySide ? proposals : c.Get("initiator.proposals", proposals)) << "\n";
  conf << "    encap = " << (c.Flag("gateway.encap", true) ? "yes" : "no") << "\n";
  if (gatewaySide && c.Has("gateway.pool")) conf << "    pools = pool\n";
  if (gatewaySide)
    for (const auto& [key, value] : c.WithPrefix("gateway.conn.")) conf << "    " << key << " = " << value << "\n";
  if (!gatewaySide)
    for (const auto& [key, value] : c.WithPrefix("initiator.conn.")) conf << "    " << key << " = " << value << "\n";
  const bool pubkey = c.Get("gateway.auth", "psk") == "pubkey";
  conf << "    local-1 {\n      auth = " << (pubkey ? "pubkey" : "psk") << "\n";
  if (pubkey) conf << "      certs = gateway.pem\n";
  // Quoted: '#' (as in @#<hex>, a binary KEY_ID) starts a comment in swanctl.conf.
  if (!localId.empty()) conf << "      id = \"" << localId << "\"\n";
  conf << "    }\n";
  if (xauth && !gatewaySide)
    conf << "    local-2 {\n      auth = xauth\n      xauth_id = " << c.Get("gateway.xauth_user") << "\n    }\n";
  conf << "    remote-1 {\n      auth = " << (pubkey ? "pubkey" : "psk") << "\n";
  if (!remoteId.empty()) conf << "      id = \"" << remoteId << "\"\n";
  conf << "    }\n";
  if (xauth && gatewaySide) conf << "    remote-2 {\n      auth = xauth\n    }\n";
  conf << "    children {\n      " << kGatewayChild << " {\n";
  conf << "        esp_proposals = " << c.Get("gateway.esp_proposals", "aes128-sha1") << "\n";
  conf << "        " << (gatewaySide ? "local_ts" : "remote_ts") << " = 0.0.0.0/0\n";
  if (gatewaySide)
    for (const auto& [key, value] : c.WithPrefix("gateway.child.")) conf << "        " << key << " = " << value << "\n";
  conf << "      }\n    }\n  }\n}\n";
  if (gatewaySide && c.Has("gateway.pool")) {
    conf << "pools {\n  pool {\n    addrs = " << c.Get("gateway.pool") << "\n";
    if (c.Has("gateway.dns")) conf << "    dns = " << c.Get("gateway.dns") << "\n";
    // Further pool attributes: nbns, or a number such as 28672 (the banner) or 28674 (the domain).
    for (const auto& [key, value] : c.WithPrefix("gateway.pool.")) conf << "    " << key << " = " << value << "\n";
    conf << "  }\n}\n";
  }
  const std::string psk = gatewaySide ? c.Get("gateway.psk") : c.Get("gateway.initiator_psk", c.Get("gateway.psk"));
  // A key written 0x... is hex (binary keys such as the Contivity form).
  const bool hex = psk.compare(0, 2, "0x") == 0;
  conf << "secrets {\n";
  if (!pubkey) conf << "  ike-1 {\n    secret = " << (hex ? psk : "\"" + psk + "\"") << "\n  }\n";
  if (xauth)
    conf << "  xauth-1 {\n    id = " << c.Get("gateway.xauth_user") << "\n    secret = \""
         << c.Get("gateway.xauth_password") << "\"\n  }\n";
  conf << "}\n";
  return conf.str();
}

// ---------------------------------------------------------------------------------------------
// One charon.

class Charon {
 public:
  // label names it in the log ("gateway", "initiator").
  Charon(std::string ns, std::string label) : m_ns(std::move(ns)), m_label(std::move(label)) {
    RemoveFoldersOfEndedTests();
    m_folder = MakeTempFolder("kv-charon-" + std::to_string(getpid()) + "-" + m_label);
  }
  ~Charon() {
    if (m_started && Reporting().failed()) PrintLog();
    Stop();
    RemoveFolder(m_folder);
  }
  Charon(const Charon&) = delete;
  Charon& operator=(const Charon&) = delete;

  const std::string& Folder() const { return m_folder; }
  std::string LogPath() const { return m_folder + "/charon.log"; }
  std::string ViciUri() const { return "unix://" + m_folder + "/charon.vici"; }
  std::string ConfPath() const { return m_folder + "/strongswan.conf"; }
  std::string Log() const { return ReadTextFile(LogPath()); }
  bool Running() const { return m_pid > 0; }

  // Writes strongswan.conf (extra lines go into the charon section: "key = value" as the case's
  // gateway.charon.<key> values give them), starts charon with its own /run and waits for its
  // vici socket. False with the reason in Error() and the log printed.
  // kernel-libipsec makes charon fake a NAT towards every peer (it needs UDP encapsulation for
  // ESP); without it (libipsec false) charon uses kernel-netlink alone, which negotiates IKE SAs
  // but cannot install ESP SAs on this kernel.
  bool Start(const std::map<std::string, std::string>& charonSettings = {}, bool libipsec = true) {
    if (m_folder.empty()) return Fail("no temporary folder");
    for (const char* sub : {"x509", "x509ca", "x509ocsp", "x509aa", "x509ac", "x509crl", "pubkey", "private", "rsa",
                            "ecdsa", "bliss", "pkcs8", "pkcs12"})
      std::filesystem::create_directories(m_folder + "/" + sub);
    std::ofstream conf(ConfPath());
    conf << "charon {\n"
            "  load_modular = no\n"
            "  load = random nonce openssl pem pkcs1 x509 pubkey hmac md5 sha1 sha2 aes "
         << (libipsec ? "kernel-libipsec " : "")
         << "kernel-netlink socket-default vici attr xauth-generic unity\n"
            "  i_dont_care_about_security_and_use_aggressive_mode_psk = yes\n"
            "  install_routes = no\n"
            // ike-scan leaves half-open SAs behind; many cases run against one gateway.
            "  block_threshold = 100000\n"
            "  install_virtual_ip = no\n";
    for (const auto& [key, value] : charonSettings) conf << "  " << key << " = " << value << "\n";
    conf << "  plugins {\n    vici {\n      socket = " << ViciUri() << "\n    }\n  }\n"
         << "  filelog {\n    log {\n      path = " << LogPath() << "\n"
         << "      time_format = %T\n      time_add_ms = yes\n      flush_line = yes\n"
            "      default = 1\n      ike = 2\n      cfg = 2\n      net = 2\n    }\n  }\n"
            "  syslog {\n    daemon {\n      default = -1\n    }\n  }\n"
            "}\n";
    conf.close();
    const std::string script = "mount -t tmpfs tmpfs /run && exec " + std::string(kCharon);
    const pid_t pid =
        StartInNamespace(m_ns, {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                         m_folder + "/charon.out", {{"STRONGSWAN_CONF", ConfPath()}});
    if (pid < 0) return Fail("fork failed");
    m_pid = pid;
    m_started = true;
    const std::string socket = m_folder + "/charon.vici";
    if (!WaitFor([&] { return Exited() || std::filesystem::exists(socket); }, 10000) || !Running())
      return Fail("charon did not open its vici socket: " + ReadTextFile(m_folder + "/charon.out"));
    // The socket exists a moment before charon answers on it.
    if (!WaitFor([&] { return Swanctl("--stats").ok(); }, 5000)) return Fail("charon does not answer on vici");
    return true;
  }

  // swanctl against this charon, run inside its namespace.
  CommandResult Swanctl(const std::string& arguments) const {
    return GatewayNetwork::Exec(m_ns, "env STRONGSWAN_CONF=" + ConfPath() + " " + kSwanctl + " " + arguments +
                                          " --uri " + ViciUri());
  }

  // Replaces what is loaded by the text (connections, pools, secrets).
  bool Load(const std::string& swanctlConf) {
    const std::string path = m_folder + "/swanctl.conf";
    std::ofstream(path) << swanctlConf;
    CommandResult r = Swanctl("--load-all --file " + path);
    if (!r.ok() || r.output.find("failed") != std::string::npos)
      return Fail("swanctl --load-all: " + r.output + "\n--- swanctl.conf ---\n" + swanctlConf);
    return true;
  }

  // A CA and RSA certificates made by openssl for cases with gateway.auth = pubkey: the CA in
  // x509ca/, the gateway's certificate in x509/gateway.pem with its key in private/, and for our
  // engine in engine/: ca.der, gateway.der, client.der with client.p8.der (its PKCS #8 key).
  // Made once per charon; false with the reason in Error().
  bool EnsureCertificates() {
    if (m_certificates) return true;
    const std::string f = m_folder;
    std::filesystem::create_directories(f + "/engine");
    std::ofstream(f + "/engine/ext.cnf") << "keyUsage=digitalSignature,keyEncipherment\n";
    std::vector<std::string> steps = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key",
        "openssl req -new -x509 -sha1 -key ca.key -subj '/O=Kestrova Test/CN=Kestrova Test CA' -days 3650"
        " -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=keyCertSign' -out ca.pem",
        "cp ca.pem ../x509ca/ca.pem && openssl x509 -in ca.pem -outform DER -out ca.der"};
    for (const char* name : {"gateway", "client"}) {
      const std::string n = name;
      steps.push_back("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + n + ".key");
      steps.push_back("openssl req -new -key " + n + ".key -subj '/O=Kestrova Test/CN=" + n + "' -out " + n + ".csr");
      steps.push_back("openssl x509 -req -sha1 -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650" +
                      " -extfile ext.cnf -out " + n + ".pem");
      steps.push_back("openssl x509 -in " + n + ".pem -outform DER -out " + n + ".der");
      steps.push_back("openssl pkcs8 -topk8 -nocrypt -in " + n + ".key -outform DER -out " + n + ".p8.der");
    }
    steps.push_back("cp gateway.pem ../x509/gateway.pem && cp gateway.key ../private/gateway.key");
    for (const std::string& step : steps) {
      const CommandResult r = RunShell("cd " + ShellQuote(f + "/engine") + " && " + step + " 2>&1");
      if (!r.ok()) return Fail(step + ": " + r.output);
    }
    m_certificates = true;
    return true;
  }
  std::string CertificateFolder() const { return m_folder + "/engine"; }

  std::string ListSAs() const { return Swanctl("--list-sas").output; }
  // Ends every IKE SA of the connection (between cases).
  void TerminateAll() const { Swanctl(std::string("--terminate --ike ") + kGatewayConnection + " --force --timeout 2"); }
  // Initiates the connection's IKE SA and waits for the outcome (swanctl --initiate).
  CommandResult Initiate(int timeoutSeconds = 10) const {
    return Swanctl(std::string("--initiate --ike ") + kGatewayConnection + " --timeout " +
                   std::to_string(timeoutSeconds));
  }
  // Initiates the connection's child SA (with its IKE SA first when there is none) and waits for
  // the outcome.
  CommandResult InitiateChild(int timeoutSeconds = 10) const {
    return Swanctl(std::string("--initiate --child ") + kGatewayChild + " --timeout " + std::to_string(timeoutSeconds));
  }
  // Whether --list-sas shows an established IKE SA (with these algorithms, when given, such as
  // "AES_CBC-128/HMAC_SHA1_96/PRF_HMAC_SHA1/MODP_1024").
  bool HasEstablishedSA(const std::string& algorithms = {}) const {
    const std::string sas = ListSAs();
    return sas.find("ESTABLISHED") != std::string::npos &&
           (algorithms.empty() || sas.find(algorithms) != std::string::npos);
  }
  bool WaitForEstablished(const std::string& algorithms = {}, int milliseconds = 10000) const {
    return WaitFor([&] { return HasEstablishedSA(algorithms); }, milliseconds);
  }
  bool LogContains(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // Stops charon by its process id: SIGTERM, then SIGKILL after 5 s.
  void Stop() { EndProcess(m_pid, SIGTERM); }
  // Kills charon at once (SIGKILL): it sends no deletes, so its peers keep SAs that a charon
  // started afterwards knows nothing of. The stale vici socket is removed for the next Start.
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    std::error_code ignored;
    std::filesystem::remove(m_folder + "/charon.vici", ignored);
  }

  void PrintLog() const {
    std::cerr << "---- charon log (" << m_label << ", namespace " << m_ns << ") ----\n"
              << Log() << ReadTextFile(m_folder + "/charon.out") << "---- end of charon log (" << m_label
              << ") ----\n";
  }
  const std::string& Error() const { return m_error; }

  // Milliseconds from the first "sending packet" line after the mark to the first "established
  // between" line after it; the mark is a log length taken by LogMark before the exchange.
  std::optional<double> Phase1Milliseconds(std::size_t mark = 0) const { return SpanMilliseconds(mark, "established between"); }
  // Milliseconds from the first packet line after the mark to the first line after it that holds
  // the end text (kChildEstablished for the child SA).
  std::optional<double> SpanMilliseconds(std::size_t mark, const std::string& endText) const {
    const std::string log = Log();
    std::istringstream lines(log.size() > mark ? log.substr(mark) : std::string());
    std::optional<double> first;
    for (std::string line; std::getline(lines, line);) {
      const auto stamp = TimeOfLine(line);
      if (!stamp) continue;
      if (!first && (line.find("sending packet") != std::string::npos ||
                     line.find("received packet") != std::string::npos))
        first = stamp;
      if (first && line.find(endText) != std::string::npos) {
        double ms = *stamp - *first;
        if (ms < 0) ms += 24 * 3600 * 1000.0;
        return ms;
      }
    }
    return std::nullopt;
  }
  std::size_t LogMark() const { return Log().size(); }

 private:
  // The folders ("kv-charon-<pid>-...") a killed test process left behind.
  static void RemoveFoldersOfEndedTests() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, 10, "kv-charon-") != 0) continue;
      const std::string rest = name.substr(10);
      const std::string pid = rest.substr(0, rest.find('-'));
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!std::filesystem::exists("/proc/" + pid)) std::filesystem::remove_all(entry.path(), error);
    }
  }
  // "HH:MM:SS.mmm ..." in ms of the day.
  static std::optional<double> TimeOfLine(const std::string& line) {
    int h, m, s, ms;
    if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return std::nullopt;
    return ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
  }
  bool Exited() { return ChildEnded(m_pid); }
  bool Fail(const std::string& why) {
    m_error = m_label + ": " + why;
    std::cerr << m_error << "\n";
    PrintLog();
    return false;
  }

  std::string m_ns;
  std::string m_label;
  std::string m_folder;
  pid_t m_pid = -1;
  bool m_started = false;
  bool m_certificates = false;
  std::string m_error;
};

// ---------------------------------------------------------------------------------------------
// A gateway for a case: the network of its topology, the gateway's charon and, on demand, the
// second charon that initiates towards the gateway.

class GatewayHarness {
 public:
  explicit GatewayHarness(GatewayNetwork::Topology topology = GatewayNetwork::Topology::Direct,
                          bool secondInitiator = true)
      : m_network(topology, secondInitiator),
        m_gateway(m_network.GatewayNamespace(), "gateway"),
        m_initiator(m_network.InitiatorNamespace(), "initiator"),
        m_clientCharon(m_network.ClientNamespace(), "client") {}

  GatewayNetwork& Network() { return m_network; }
  Charon& Gateway() { return m_gateway; }
  Charon& SecondInitiator() { return m_initiator; }
  const GatewayAddresses& Addresses() const { return m_network.Addresses(); }

  // Starts the gateway (with the case's gateway.charon.* settings) when it is not running, and
  // loads the case: as responder, or, with gateway.role = initiator, as the initiator towards the
  // client. Old IKE SAs are ended first.
  bool LoadCase(const GatewayCase& c) {
    if (!m_network.Ok()) return false;
    if (!Ensure(m_gateway, m_gatewayStart, c.WithPrefix("gateway.charon."), c.Libipsec())) return false;
    if (c.Get("gateway.auth", "psk") == "pubkey" && !m_gateway.EnsureCertificates()) return false;
    m_gateway.TerminateAll();
    return m_gateway.Load(SwanctlConf(c, CaseSide::Gateway, c.GatewayInitiates(), m_network.Addresses().gateway,
                                      m_network.Addresses().clientSeenByGateway));
  }

  // The second charon (own namespace) runs the same phase 1 towards the gateway. Returns the
  // initiator's time from its first message to the established IKE SA, or nothing when it did not
  // get there (the logs are printed when the test fails).
  // With fromClient the charon runs in the client namespace instead (the path through the NAT;
  // only while our engine does not hold the client's ports).
  std::optional<double> RunSecondInitiator(const GatewayCase& c, int timeoutSeconds = 10, bool fromClient = false) {
    if (!fromClient && !m_network.HasInitiator()) return std::nullopt;
    Charon& charon = fromClient ? m_clientCharon : m_initiator;
    const std::string self = fromClient ? m_network.Addresses().client : m_network.Addresses().initiator;
    if (!Ensure(charon, fromClient ? m_clientStart : m_initiatorStart, {}, c.Libipsec())) return std::nullopt;
    charon.TerminateAll();
    if (!charon.Load(SwanctlConf(c, CaseSide::Client, true, self, m_network.Addresses().gateway))) return std::nullopt;
    const std::size_t mark = charon.LogMark();
    m_lastInitiate = charon.Initiate(timeoutSeconds);
    if (!m_lastInitiate.ok()) return std::nullopt;
    return charon.Phase1Milliseconds(mark);
  }
  Charon& ClientCharon() { return m_clientCharon; }

  // The second charon (own namespace, started with the case's initiator.charon.* settings)
  // initiates the case's child SA: phase 1, XAUTH and mode config when the case has them, then
  // quick mode. Returns the initiator's time from its first message to its "CHILD_SA ...
  // established" line, or nothing when it did not get there; Initiator().Error() or
  // LastInitiate() says why.
  std::optional<double> RunSecondInitiatorChild(const GatewayCase& c, int timeoutSeconds = 10) {
    if (!m_network.HasInitiator()) return std::nullopt;
    if (!Ensure(m_initiator, m_initiatorStart, c.WithPrefix("initiator.charon."), c.Libipsec())) return std::nullopt;
    m_initiator.TerminateAll();
    if (!m_initiator.Load(SwanctlConf(c, CaseSide::Client, true, m_network.Addresses().initiator,
                                      m_network.Addresses().gateway)))
      return std::nullopt;
    const std::size_t mark = m_initiator.LogMark();
    m_lastInitiate = m_initiator.InitiateChild(timeoutSeconds);
    if (!m_lastInitiate.ok()) return std::nullopt;
    return m_initiator.SpanMilliseconds(mark, kChildEstablished);
  }

  // A charon in the client namespace answers the case in place of our engine (gateway.role =
  // initiator); the gateway then initiates with Gateway().Initiate().
  bool LoadClientResponder(const GatewayCase& c) {
    if (!Ensure(m_clientCharon, m_clientStart, {}, c.Libipsec())) return false;
    m_clientCharon.TerminateAll();
    return m_clientCharon.Load(SwanctlConf(c, CaseSide::Client, false, m_network.Addresses().client,
                                           m_network.Addresses().gateway));
  }
  const CommandResult& LastInitiate() const { return m_lastInitiate; }
  // The gateway dies without a word (Charon::Kill) and a new one starts with the case loaded:
  // a gateway that lost every SA its peers still hold. Its log goes on in the same file.
  bool RestartGatewayLosingItsSAs(const GatewayCase& c) {
    m_gateway.Kill();
    m_gatewayStart.clear();
    return LoadCase(c);
  }
  // The same span as the gateway logs it (the first packet it received after the mark to its
  // "established between" line): one yardstick for our engine and for charon as initiators (in
  // aggressive mode it ends with the third message, after the initiator has finished). Take the
  // mark with Gateway().LogMark() before the exchange.
  std::optional<double> GatewayPhase1Milliseconds(std::size_t mark) const { return m_gateway.Phase1Milliseconds(mark); }

 private:
  // Starts the charon, or restarts it when it runs with other start-up settings.
  static bool Ensure(Charon& charon, std::string& started, const std::map<std::string, std::string>& settings,
                     bool libipsec) {
    std::string wanted = libipsec ? "libipsec" : "netlink";
    for (const auto& [key, value] : settings) wanted += ";" + key + "=" + value;
    if (charon.Running() && started == wanted) return true;
    charon.Stop();
    started = wanted;
    return charon.Start(settings, libipsec);
  }

  GatewayNetwork m_network;
  Charon m_gateway;
  Charon m_initiator;
  Charon m_clientCharon;
  std::string m_gatewayStart, m_initiatorStart, m_clientStart;
  CommandResult m_lastInitiate;
};

// ---------------------------------------------------------------------------------------------
// Loss on the IKE traffic of a namespace: nftables drops every n-th datagram to UDP port 500 or
// 4500 on input and, counted apart, every n-th on output (numgen inc mod n == 0: the first of
// each way is dropped). Named counters give what passed the rule and what it dropped; the table
// goes with the object.

class IkeDatagramLoss {
 public:
  struct Counts {
    std::uint64_t inputSeen = 0, inputDropped = 0, outputSeen = 0, outputDropped = 0;
  };

  IkeDatagramLoss(std::string ns, int every) : m_ns(std::move(ns)) {
    const std::string n = std::to_string(every);
    const std::string t = std::string("inet ") + kTable;
    const std::string rules = "add table " + t + "\n"
                              "add counter " + t + " input_seen\n"
                              "add counter " + t + " input_dropped\n"
                              "add counter " + t + " output_seen\n"
                              "add counter " + t + " output_dropped\n"
                              "add chain " + t + " input { type filter hook input priority 0 ; }\n"
                              "add chain " + t + " output { type filter hook output priority 0 ; }\n"
                              "add rule " + t + " input udp dport { 500, 4500 } counter name input_seen\n"
                              "add rule " + t + " input udp dport { 500, 4500 } numgen inc mod " + n +
                              " == 0 counter name input_dropped drop\n"
                              "add rule " + t + " output udp dport { 500, 4500 } counter name output_seen\n"
                              "add rule " + t + " output udp dport { 500, 4500 } numgen inc mod " + n +
                              " == 0 counter name output_dropped drop\n";
    const CommandResult r = RunShell("printf %s " + ShellQuote(rules) + " | ip netns exec " + m_ns + " nft -f -");
    m_ok = r.ok();
    if (!m_ok) m_error = r.output;
  }
  ~IkeDatagramLoss() {
    if (m_ok) GatewayNetwork::Exec(m_ns, std::string("nft delete table inet ") + kTable);
  }
  IkeDatagramLoss(const IkeDatagramLoss&) = delete;
  IkeDatagramLoss& operator=(const IkeDatagramLoss&) = delete;

  bool Ok() const { return m_ok; }
  const std::string& Error() const { return m_error; }
  Counts Read() const {
    Counts c;
    c.inputSeen = Packets("input_seen");
    c.inputDropped = Packets("input_dropped");
    c.outputSeen = Packets("output_seen");
    c.outputDropped = Packets("output_dropped");
    return c;
  }
  // nft's own listing of the table (for a failure message).
  std::string Listing() const { return GatewayNetwork::Exec(m_ns, std::string("nft list table inet ") + kTable).output; }

 private:
  static constexpr const char* kTable = "kvloss";
  std::uint64_t Packets(const std::string& counter) const {
    const std::string text =
        GatewayNetwork::Exec(m_ns, std::string("nft list counter inet ") + kTable + " " + counter).output;
    const auto at = text.find("packets ");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 8, nullptr, 10);
  }

  std::string m_ns;
  bool m_ok = false;
  std::string m_error;
};

// ---------------------------------------------------------------------------------------------
// A packet capture on one link of a namespace (tshark), read back with a display filter.

class PacketCapture {
 public:
  // Starts tshark on the interface (cli0, gw0, mid1, ...) and waits until it captures.
  PacketCapture(const std::string& ns, const std::string& interface) : m_ns(ns) {
    m_folder = MakeTempFolder("kv-capture");
    if (m_folder.empty()) return;
    m_pid = StartInNamespace(ns, {"tshark", "-n", "-i", interface, "-w", m_folder + "/capture.pcapng"},
                             m_folder + "/tshark.out");
    // tshark says "Capturing on ..." once the interface is open.
    WaitFor([&] { return ReadTextFile(m_folder + "/tshark.out").find("Capturing on") != std::string::npos; }, 10000);
  }
  ~PacketCapture() {
    Stop();
    RemoveFolder(m_folder);
  }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool Ok() const { return m_pid > 0; }
  // Ends the capture (SIGINT lets tshark finish its file).
  void Stop() { EndProcess(m_pid, SIGINT); }
  // Whether a packet captured so far passes the display filter; the capture goes on. tshark says
  // "Capturing on" a moment before it takes packets: a test that needs its first packet sends
  // probes until one shows here.
  bool HasCaptured(const std::string& filter) const {
    const std::string command = "tshark -n -r " + m_folder + "/capture.pcapng -Y " + ShellQuote(filter) +
                                " -T fields -e frame.number 2>/dev/null";
    return RunShell(command).output.find_first_of("0123456789") != std::string::npos;
  }
  // Pings the address from the capture's namespace until the capture shows that echo, of a size
  // of its own for each call. Packets reach the file a moment after they pass: once the echo is
  // there, so is every packet that passed the link before it. False if none shows within 10 s.
  bool Mark(const std::string& address) {
    const int size = 100 + m_marks++;
    const std::string filter =
        "icmp.type == 8 && ip.dst == " + address + " && ip.len == " + std::to_string(20 + 8 + size);
    return WaitFor(
        [&] {
          GatewayNetwork::Exec(m_ns, "ping -n -c 1 -W 1 -s " + std::to_string(size) + " " + address);
          return HasCaptured(filter);
        },
        10000);
  }
  // The fields of every captured packet that passes the display filter, one line per packet
  // (tab-separated); the capture is stopped first. Options go to tshark as they are (such as
  // TsharkEspOptions, support/isakmp_tshark.h).
  std::vector<std::string> Fields(const std::string& filter, const std::vector<std::string>& fields,
                                  const std::string& options = {}) {
    Stop();
    std::string command = "tshark -n -r " + m_folder + "/capture.pcapng " + options + " -Y " + ShellQuote(filter) +
                          " -T fields";
    for (const auto& field : fields) command += " -e " + field;
    std::vector<std::string> lines;
    std::istringstream out(RunShell(command + " 2>/dev/null").output);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string m_ns;
  std::string m_folder;
  pid_t m_pid = -1;
  int m_marks = 0;
};

// ---------------------------------------------------------------------------------------------
// ike-scan: a second, independent initiator of main and aggressive mode (first messages only).

// The first proposal of a strongSwan proposal string ("aes128-sha1-modp1024,...") as IKE
// attribute values (RFC 2409 Appendix A), with the text --list-sas shows for an IKE SA of it.
struct IkeProposal {
  std::uint32_t encryption = 0;  // 1 DES, 5 3DES, 7 AES
  std::uint32_t keyBits = 0;     // AES only
  std::uint32_t hash = 0;        // 1 MD5, 2 SHA-1
  std::uint32_t group = 0;       // 1, 2 or 5
  std::string listed;            // "AES_CBC-128/HMAC_SHA1_96/PRF_HMAC_SHA1/MODP_1024"
};

inline std::optional<IkeProposal> ParseIkeProposal(const std::string& proposals) {
  const std::vector<std::string> parts = Split(proposals.substr(0, proposals.find(',')), '-');
  if (parts.size() != 3) return std::nullopt;
  IkeProposal p;
  std::string cipherText;
  if (parts[0] == "des") {
    p.encryption = 1;
    cipherText = "DES_CBC";
  } else if (parts[0] == "3des") {
    p.encryption = 5;
    cipherText = "3DES_CBC";
  } else if (parts[0] == "aes128" || parts[0] == "aes192" || parts[0] == "aes256") {
    p.encryption = 7;
    p.keyBits = static_cast<std::uint32_t>(std::stoul(parts[0].substr(3)));
    cipherText = "AES_CBC-" + parts[0].substr(3);
  } else {
    return std::nullopt;
  }
  std::string hashText;
  if (parts[1] == "md5") {
    p.hash = 1;
    hashText = "HMAC_MD5_96/PRF_HMAC_MD5";
  } else if (parts[1] == "sha1") {
    p.hash = 2;
    hashText = "HMAC_SHA1_96/PRF_HMAC_SHA1";
  } else {
    return std::nullopt;
  }
  if (parts[2] == "modp768") p.group = 1;
  else if (parts[2] == "modp1024") p.group = 2;
  else if (parts[2] == "modp1536") p.group = 5;
  else return std::nullopt;
  p.listed = cipherText + "/" + hashText + "/MODP_" + parts[2].substr(4);
  return p;
}

// The ike-scan transform of the first proposal ("aes128-sha1-modp1024" gives
// "(1=7,14=128,2=2,3=1,4=2)"); empty when it is not understood.
inline std::string IkeScanTransform(const std::string& proposals) {
  const auto p = ParseIkeProposal(proposals);
  if (!p) return {};
  std::string t = "(1=" + std::to_string(p->encryption);
  if (p->keyBits != 0) t += ",14=" + std::to_string(p->keyBits);
  return t + ",2=" + std::to_string(p->hash) + ",3=1,4=" + std::to_string(p->group) + ")";
}

// Runs ike-scan from the namespace towards the gateway with the case's mode and first proposal;
// aggressive mode sends ike-scan.id (or the KEY_ID of gateway.remote_id) as the identity.
inline CommandResult RunIkeScan(const std::string& ns, const std::string& gateway, const GatewayCase& c) {
  const std::string transform =
      IkeScanTransform(c.Get("ike-scan.proposals", c.Get("gateway.proposals", "aes128-sha1-modp1024")));
  const auto proposal = ParseIkeProposal(c.Get("ike-scan.proposals", c.Get("gateway.proposals", "aes128-sha1-modp1024")));
  const std::uint32_t group = proposal ? proposal->group : 2;
  std::string command = std::string(kIkeScan) + " --retry=2 --timeout=1000 --trans=" + ShellQuote(transform);
  if (c.Aggressive()) {
    std::string id = c.Get("ike-scan.id");
    std::string idType = c.Get("ike-scan.idtype", "3");
    const std::string remote = c.Get("gateway.remote_id");
    if (id.empty() && remote.compare(0, 6, "keyid:") == 0) {
      id = remote.substr(6);
      idType = "11";
    }
    if (id.empty()) id = "client@example.net";
    command += " --aggressive --id=" + ShellQuote(id) + " --idtype=" + idType + " --dhgroup=" +
               std::to_string(group);
  }
  return GatewayNetwork::Exec(ns, command + " " + gateway);
}

}  // namespace kvtest
