// kvtestbench: the main job's bench, on the bench the real-tunnel tests use
// (tests/support/gateway_bench.h and client_bench.h: the same namespaces, addresses, charon,
// swanctl.conf, filter profile and device host).
//
//   kvtestbench --root DIR --kvdevhost PATH --kvtp PATH --kvfl PATH [--cases FILE] [--case NAME]
//               [--set KEY=VALUE]...
//
// It makes the client, gateway and initiator namespaces (each with its own resolv.conf) and the
// network behind the gateway, which only traffic out of the tunnel reaches; starts charon in the
// gateway namespace with the case's swanctl.conf (--set adds or replaces a key of the case, such as
// gateway.child.rekey_time=30s); writes kvfl's profile 3 into the device root DIR and starts the
// device host in the client namespace (the engine, kvfl on the client's link, its DHCP client on
// the virtual adapter) with the client's address and default route on kvfl's TAP (metric 100, or
// that of --default-route-metric N: 0 is what `ip route add default via` leaves); and routes the
// mode-config pool via charon's ipsec0 whenever a child SA is up. It prints what the client side
// needs as "kvtestbench: set KEY=VALUE" lines, then "kvtestbench: ready", and serves commands
// from standard input, one a line, each answered by one line "kvtestbench: <command> ...":
//   mark              the length of the gateway's log now
//   span MARK         milliseconds from the first packet the gateway took after the mark to its
//                     first child SA after it ("none" when there is none)
//   rekeys MARK       child SAs the gateway rekeyed after the mark: its rekey job for a child SA,
//                     its quick mode for it answered by the peer, the new child SA up (a fresh
//                     quick mode of the peer's after a refused rekey does not count)
//   netlog off|on     the charons' network logging (a line per datagram) off or back on:
//                     "netlog off", "netlog on" or "netlog failed"
//   direct            the device host stopped and the client's address on its link itself (for
//                     another client in the client namespace): "direct done" or "direct failed"
//   initiator up      a charon in the initiator namespace connects the case (XAUTH and mode
//                     config included) and routes its traffic through the tunnel:
//                     "initiator up SPAN ADDRESS" (SPAN as span gives it), or "initiator failed"
//   initiator down    that charon's SAs ended
//   quit              ends the program (so do the end of the input, SIGTERM and SIGINT)
// At the end everything it started goes by process id (the device host, the charons), then the
// namespaces and their resolv.conf folders. It ends with its parent too (SIGTERM at its death).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/client_bench.h"
#include "support/gateway_bench.h"
#include "tools/kvtestbench/charon_rekeys.h"

namespace {

using kvtest::CaseSide;
using kvtest::Charon;
using kvtest::CommandResult;
using kvtest::GatewayCase;
using kvtest::GatewayNetwork;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

constexpr const char* kUsage =
    "usage: kvtestbench --root DIR --kvdevhost PATH --kvtp PATH --kvfl PATH [--cases FILE] [--case NAME]\n"
    "                   [--default-route-metric N] [--set KEY=VALUE]...\n";
constexpr const char* kDefaultCase = "tunnel aggressive xauth mode config";

void Say(const std::string& line) { std::cout << "kvtestbench: " << line << std::endl; }
void Set(const std::string& key, const std::string& value) { Say("set " + key + "=" + value); }

// "10.18.9.0/24" as "10.18.9.0:255.255.255.0" (the form of a tunnel subnet).
std::string SubnetWithMask(const std::string& network) {
  const auto slash = network.find('/');
  const int bits = slash == std::string::npos ? 32 : std::stoi(network.substr(slash + 1));
  const std::uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
  return network.substr(0, slash) + ":" + text;
}

// The case's first IKE proposal and its ESP proposal in the texts of the client's settings.
struct ClientAlgorithms {
  std::string ikeCipher, ikeKeyLength, ikeHash, ikeGroup, espCipher, espKeyLength, espHash;
  std::string pfs = "0", pfsGroup;  // the first ESP proposal's group, when it has one
};

std::string GroupText(const std::string& modp) {
  return modp == "modp768" ? "Group 1 (DH768)" : modp == "modp1536" ? "Group 5 (DH1536)" : "Group 2 (DH1024)";
}
std::optional<ClientAlgorithms> AlgorithmsOf(const GatewayCase& c) {
  const auto ike = kvtest::ParseIkeProposal(c.Get("gateway.proposals", "aes128-sha1-modp1024"));
  if (!ike) return std::nullopt;
  ClientAlgorithms a;
  a.ikeCipher = ike->encryption == 7 ? "AES" : ike->encryption == 5 ? "3DES" : "DES";
  a.ikeKeyLength = std::to_string(ike->keyBits);
  a.ikeHash = ike->hash == 1 ? "MD5" : "SHA-1";
  a.ikeGroup = ike->group == 1 ? "Group 1 (DH768)" : ike->group == 5 ? "Group 5 (DH1536)" : "Group 2 (DH1024)";
  a.pfsGroup = a.ikeGroup;
  // ESP: the first proposal, "<cipher>-<integrity>[-<group>]" with the same cipher names; a
  // group there is perfect forward secrecy, which the gateway then also asks for when it rekeys.
  const std::string proposals = c.Get("gateway.esp_proposals", "aes128-sha1");
  const std::vector<std::string> esp = kvtest::Split(proposals.substr(0, proposals.find(',')), '-');
  if (esp.size() < 2) return std::nullopt;
  if (esp[0].compare(0, 3, "aes") == 0) {
    a.espCipher = "AES";
    a.espKeyLength = esp[0].size() > 3 ? esp[0].substr(3) : "128";
  } else if (esp[0] == "3des") {
    a.espCipher = "3DES";
    a.espKeyLength = "0";
  } else {
    return std::nullopt;
  }
  a.espHash = esp[1] == "md5" ? "MD5" : "SHA-1";
  if (esp.size() > 2 && esp[2].compare(0, 4, "modp") == 0) {
    a.pfs = "1";
    a.pfsGroup = GroupText(esp[2]);
  }
  return a;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Paths {
  std::string root, kvdevhost, kvtp, kvfl;
  int defaultRouteMetric = kvtest::kClientDefaultRouteMetric;  // the client's default route
};

class Bench {
 public:
  Bench(GatewayCase c, Paths paths) : m_case(std::move(c)), m_paths(std::move(paths)) {}
  ~Bench() {
    // The device host before the charons, the charons before their namespaces.
    m_host.reset();
    m_initiator.reset();
    m_gateway.reset();
    m_network.reset();
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  bool Start() {
    std::string error;
    m_network = std::make_unique<GatewayNetwork>(GatewayNetwork::Topology::Direct, true, false);
    if (!m_network->Ok()) return Fail("the namespaces: " + m_network->Error());
    // Only what comes out of the tunnel reaches the network behind the gateway: a ping that is
    // answered went through ESP.
    const std::string rules = "add table ip kvbench\n"
                              "add chain ip kvbench input { type filter hook input priority 0 ; }\n"
                              "add rule ip kvbench input iifname { \"gw0\", \"gwi0\" } ip daddr " +
                              Addresses().behindNetwork + " drop\n";
    const CommandResult nft = kvtest::RunShell("printf %s " + kvtest::ShellQuote(rules) + " | ip netns exec " +
                                               m_network->GatewayNamespace() + " nft -f -");
    if (!nft.ok()) return Fail("nft: " + nft.output);
    m_gateway = std::make_unique<Charon>(m_network->GatewayNamespace(), "gateway");
    if (!m_gateway->Start(m_case.WithPrefix("gateway.charon."), m_case.Libipsec()))
      return Fail("charon: " + m_gateway->Error());
    if (!m_gateway->Load(kvtest::SwanctlConf(m_case, CaseSide::Gateway, false, Addresses().gateway,
                                             Addresses().clientSeenByGateway)))
      return Fail("charon: " + m_gateway->Error());
    m_initiator = std::make_unique<Charon>(m_network->InitiatorNamespace(), "initiator");
    if (!kvtest::WriteFilterProfile(m_paths.root, kvtest::kFilterProfileIke, &error)) return Fail(error);
    m_host = std::make_unique<kvtest::DeviceHostProcess>();
    kvtest::DeviceHostProcess::Settings settings;
    settings.kvdevhost = m_paths.kvdevhost;
    settings.kvtp = m_paths.kvtp;
    settings.kvfl = m_paths.kvfl;
    settings.root = m_paths.root;
    settings.ns = m_network->ClientNamespace();
    if (!m_host->Start(settings)) return Fail("the device host: " + m_host->Error());
    if (!kvtest::PlaceClientOnFilterTap(settings.ns, settings.linkTap, Addresses(), &error, m_paths.defaultRouteMetric))
      return Fail("the client's address: " + error);
    return true;
  }

  void Announce() {
    const auto& addresses = Addresses();
    Set("client_ns", m_network->ClientNamespace());
    Set("gateway_ns", m_network->GatewayNamespace());
    Set("initiator_ns", m_network->InitiatorNamespace());
    Set("client_link", m_host->GetSettings().link);
    Set("client", addresses.client + kvtest::kClientPrefix);
    Set("gateway", addresses.gateway);
    Set("behind", addresses.behind);
    Set("behind_prefix", addresses.behindNetwork);
    Set("behind_network", SubnetWithMask(addresses.behindNetwork));
    Set("pool", m_case.Get("gateway.pool"));
    std::string identity = m_case.Get("gateway.remote_id");
    if (identity.compare(0, 6, "keyid:") == 0) identity = identity.substr(6);
    Set("identity", identity);
    Set("psk", m_case.Get("gateway.psk"));
    Set("xauth_user", m_case.Get("gateway.xauth_user"));
    Set("xauth_password", m_case.Get("gateway.xauth_password"));
    if (const auto a = AlgorithmsOf(m_case)) {
      Set("ike_cipher", a->ikeCipher);
      Set("ike_key_length", a->ikeKeyLength);
      Set("ike_hash", a->ikeHash);
      Set("ike_group", a->ikeGroup);
      Set("esp_cipher", a->espCipher);
      Set("esp_key_length", a->espKeyLength);
      Set("esp_hash", a->espHash);
      Set("pfs", a->pfs);
      Set("pfs_group", a->pfsGroup);
    }
    Set("devhost_pid", std::to_string(m_host->Pid()));
    Set("devhost_out", m_paths.root + "/kvdevhost.out");
    Set("charon_log", m_gateway->LogPath());
    Set("initiator_log", m_initiator->LogPath());
  }

  // Routes the pool via ipsec0 whenever a new child SA is up (the gateway's TUN device exists
  // from then on).
  void RoutePool() {
    const std::size_t children = Count(m_gateway->Log(), kvtest::kChildEstablished);
    if (children == m_routedAt || m_case.Get("gateway.pool").empty()) return;
    m_routedAt = children;
    std::string error;
    if (!kvtest::RoutePoolThroughIpsec0(m_network->GatewayNamespace(), m_case.Get("gateway.pool"), &error))
      std::cerr << "kvtestbench: pool route: " << error;
  }

  void Command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, argument;
    words >> verb >> argument;
    if (verb == "mark") {
      Say("mark " + std::to_string(m_gateway->LogMark()));
    } else if (verb == "span") {
      const auto ms = m_gateway->SpanMilliseconds(Mark(argument), kvtest::kChildEstablished);
      Say("span " + (ms ? std::to_string(static_cast<long>(*ms)) : std::string("none")));
    } else if (verb == "rekeys") {
      const std::string log = m_gateway->Log();
      const std::size_t mark = Mark(argument);
      Say("rekeys " + std::to_string(kvtestbench::CountRekeys(log.size() > mark ? log.substr(mark) : std::string())));
    } else if (verb == "netlog" && (argument == "off" || argument == "on")) {
      const bool on = argument == "on";
      bool ok = NetworkLogging(*m_gateway, on);
      if (m_initiator->Running()) ok = NetworkLogging(*m_initiator, on) && ok;
      Say(ok ? "netlog " + argument : std::string("netlog failed"));
    } else if (verb == "direct") {
      Direct();
    } else if (verb == "initiator" && argument == "up") {
      InitiatorUp();
    } else if (verb == "initiator" && argument == "down") {
      m_initiator->TerminateAll();
      Say("initiator down");
    } else if (verb == "quit") {
      g_stop = 1;
    } else {
      Say("unknown " + verb);
    }
  }

 private:
  const kvtest::GatewayAddresses& Addresses() const { return m_network->Addresses(); }
  static std::size_t Mark(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos ? std::stoull(text) : 0;
  }

  void Direct() {
    const int stopped = m_host->Stop();
    const std::string ns = m_network->ClientNamespace();
    const std::string link = m_host->GetSettings().link;
    const CommandResult placed = kvtest::RunShell(
        "ip -n " + ns + " addr add " + Addresses().client + kvtest::kClientPrefix + " dev " + link + " && ip -n " +
        ns + " route replace default via " + Addresses().gateway + " dev " + link + " metric " +
        std::to_string(m_paths.defaultRouteMetric));
    if (!placed.ok()) std::cerr << "kvtestbench: the client's link: " << placed.output;
    Say(std::string("direct ") + (placed.ok() ? "done" : "failed") + " (device host exit status " +
        std::to_string(stopped) + ")");
  }

  void InitiatorUp() {
    GatewayCase c = m_case;
    c.values["initiator.conn.vips"] = "0.0.0.0";
    // kernel-libipsec routes the policy from the pool's address: charon puts it on ipsec0.
    std::map<std::string, std::string> settings = c.WithPrefix("initiator.charon.");
    settings["install_virtual_ip"] = "yes";
    if (!m_initiator->Running() && !m_initiator->Start(settings, c.Libipsec())) {
      Say("initiator failed");
      return;
    }
    m_initiator->TerminateAll();
    if (!m_initiator->Load(kvtest::SwanctlConf(c, CaseSide::Client, true, Addresses().initiator, Addresses().gateway))) {
      Say("initiator failed");
      return;
    }
    const std::size_t mark = m_gateway->LogMark();
    const CommandResult initiated = m_initiator->InitiateChild(20);
    if (!initiated.ok()) {
      std::cerr << "kvtestbench: the initiator did not connect: " << initiated.output << "\n";
      m_initiator->PrintLog();
      Say("initiator failed");
      return;
    }
    RoutePool();
    const auto span = m_gateway->SpanMilliseconds(mark, kvtest::kChildEstablished);
    std::smatch found;
    const std::string sas = m_initiator->ListSAs();
    if (!std::regex_search(sas, found, std::regex("local +([0-9.]+)/32"))) {
      std::cerr << "kvtestbench: no virtual address in\n" << sas;
      Say("initiator failed");
      return;
    }
    Say("initiator up " + (span ? std::to_string(static_cast<long>(*span)) : std::string("none")) + " " +
        std::string(found[1]));
  }

  // Sets the charon's network logging in its strongswan.conf and has it read its settings again
  // (its log file is reopened for appending).
  static bool NetworkLogging(const Charon& charon, bool on) {
    std::string conf = kvtest::ReadTextFile(charon.ConfPath());
    const std::string from = on ? kNetQuiet : kNetLogged;
    const std::string to = on ? kNetLogged : kNetQuiet;
    const auto at = conf.find(from);
    if (at != std::string::npos) {
      conf.replace(at, from.size(), to);
      std::ofstream(charon.ConfPath()) << conf;
    } else if (conf.find(to) == std::string::npos) {
      std::cerr << "kvtestbench: no network log level in " << charon.ConfPath() << "\n";
      return false;
    }
    const CommandResult reloaded = charon.Swanctl("--reload-settings");
    if (!reloaded.ok()) std::cerr << "kvtestbench: swanctl --reload-settings: " << reloaded.output;
    return reloaded.ok();
  }
  static constexpr const char* kNetLogged = "      net = 2\n";
  static constexpr const char* kNetQuiet = "      net = -1\n";

  bool Fail(const std::string& why) {
    std::cerr << "kvtestbench: " << why << "\n";
    return false;
  }

  GatewayCase m_case;
  Paths m_paths;
  std::unique_ptr<GatewayNetwork> m_network;
  std::unique_ptr<Charon> m_gateway;
  std::unique_ptr<Charon> m_initiator;
  std::unique_ptr<kvtest::DeviceHostProcess> m_host;
  std::size_t m_routedAt = 0;
};

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::string casesFile, caseName = kDefaultCase;
  Paths paths;
  std::vector<std::pair<std::string, std::string>> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--cases" && hasValue) {
      casesFile = argv[++i];
    } else if (arg == "--case" && hasValue) {
      caseName = argv[++i];
    } else if (arg == "--root" && hasValue) {
      paths.root = argv[++i];
    } else if (arg == "--kvdevhost" && hasValue) {
      paths.kvdevhost = argv[++i];
    } else if (arg == "--kvtp" && hasValue) {
      paths.kvtp = argv[++i];
    } else if (arg == "--kvfl" && hasValue) {
      paths.kvfl = argv[++i];
    } else if (arg == "--default-route-metric" && hasValue) {
      const std::string metric = argv[++i];
      if (metric.empty() || metric.size() > 9 || metric.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << kUsage;
        return 2;
      }
      paths.defaultRouteMetric = std::stoi(metric);
    } else if (arg == "--set" && hasValue) {
      const std::string setting = argv[++i];
      const auto equals = setting.find('=');
      if (equals == std::string::npos) {
        std::cerr << kUsage;
        return 2;
      }
      settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (paths.root.empty() || paths.kvdevhost.empty() || paths.kvtp.empty() || paths.kvfl.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (casesFile.empty())
    casesFile = (std::filesystem::path(KV_SOURCE_DIR) / "tests/q2ike/engine/gateway_cases.txt").string();
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) {
    std::cerr << "kvtestbench: " << missing << "\n";
    return 1;
  }
  std::string error;
  std::optional<GatewayCase> chosen;
  for (const GatewayCase& c : kvtest::LoadGatewayCases(casesFile, &error))
    if (c.name == caseName) chosen = c;
  if (!chosen) {
    std::cerr << "kvtestbench: no case \"" << caseName << "\" in " << casesFile << " " << error << "\n";
    return 1;
  }
  for (const auto& [key, value] : settings) chosen->values[key] = value;

  int status = 0;
  {
    Bench bench(*chosen, paths);
    // The bench removes the namespaces on a fatal signal; SIGTERM and SIGINT end the loop below
    // instead, so that what runs in them stops first.
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
    if (!bench.Start()) {
      status = 1;
    } else {
      bench.Announce();
      Say("ready");
      std::string pending;
      while (!g_stop) {
        bench.RoutePool();
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) break;  // the input closed: the run is over
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; !g_stop && (end = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          bench.Command(line);
        }
      }
    }
    Say("stopping");
  }
  Say("stopped");
  return status;
}
