// kvtestgateway: the gateway side of the main job, on the gateway bench the gateway tests use
// (tests/support/gateway_bench.h: the same namespaces, addresses, charon and swanctl.conf).
//
//   kvtestgateway --cases FILE --case NAME [--set KEY=VALUE]...
//
// It makes the client, gateway and initiator namespaces (each with its own resolv.conf) and the
// network behind the gateway, leaves the client's end of its link without an address (a filter
// driver bound there gives the stack its own adapter), starts charon in the gateway namespace with
// the case's swanctl.conf (--set adds or replaces a key of the case, such as
// gateway.child.rekey_time=30s) and routes the mode-config pool via charon's ipsec0 once a child
// SA is up. It prints what the client side needs as "kvtestgateway: set KEY=VALUE" lines, then
// "kvtestgateway: ready", and serves commands from standard input, one a line, each answered by
// one line "kvtestgateway: <command> ...":
//   mark              the length of the gateway's log now
//   span MARK         milliseconds from the first packet the gateway took after the mark to its
//                     first child SA after it ("none" when there is none)
//   rekeys MARK       child SAs the gateway set up after the mark, less the first
//   initiator up      a charon in the initiator namespace connects the case (XAUTH and mode
//                     config included) and routes its traffic through the tunnel:
//                     "initiator up SPAN ADDRESS" (SPAN as span gives it), or "initiator failed"
//   initiator down    that charon's SAs ended
//   quit              ends the program (so do the end of the input, SIGTERM and SIGINT)
// At the end everything goes: the charons by their process ids, the namespaces and their
// resolv.conf folders. It ends with its parent too (SIGTERM at the parent's death).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/gateway_bench.h"

namespace {

using kvtest::CaseSide;
using kvtest::GatewayCase;
using kvtest::GatewayHarness;
using kvtest::GatewayNetwork;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

constexpr const char* kUsage = "usage: kvtestgateway --cases FILE --case NAME [--set KEY=VALUE]...\n";

void Say(const std::string& line) {
  std::cout << "kvtestgateway: " << line << std::endl;
}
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
};
std::optional<ClientAlgorithms> AlgorithmsOf(const GatewayCase& c) {
  const auto ike = kvtest::ParseIkeProposal(c.Get("gateway.proposals", "aes128-sha1-modp1024"));
  if (!ike) return std::nullopt;
  ClientAlgorithms a;
  a.ikeCipher = ike->encryption == 7 ? "AES" : ike->encryption == 5 ? "3DES" : "DES";
  a.ikeKeyLength = std::to_string(ike->keyBits);
  a.ikeHash = ike->hash == 1 ? "MD5" : "SHA-1";
  a.ikeGroup = ike->group == 1 ? "Group 1 (DH768)" : ike->group == 5 ? "Group 5 (DH1536)" : "Group 2 (DH1024)";
  // ESP: "<cipher>-<integrity>" with the same cipher names.
  const std::vector<std::string> esp = kvtest::Split(c.Get("gateway.esp_proposals", "aes128-sha1"), '-');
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
  return a;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class GatewaySide {
 public:
  explicit GatewaySide(GatewayCase c) : m_case(std::move(c)) {}

  bool Start() {
    if (!m_harness.Network().Ok()) return Fail("the namespaces: " + m_harness.Network().Error());
    const GatewayNetwork& net = m_harness.Network();
    // The filter driver bound to the client's link gives the stack its own adapter.
    if (!GatewayNetwork::Exec(net.ClientNamespace(), "ip addr flush dev cli0").ok()) return Fail("cli0");
    if (!m_harness.LoadCase(m_case)) return Fail("charon: " + m_harness.Gateway().Error());
    return true;
  }

  void Announce() {
    const GatewayNetwork& net = m_harness.Network();
    const auto& addresses = net.Addresses();
    Set("client_ns", net.ClientNamespace());
    Set("gateway_ns", net.GatewayNamespace());
    Set("initiator_ns", net.InitiatorNamespace());
    Set("client_link", "cli0");
    Set("client", addresses.client + "/24");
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
    Set("ike_proposals", m_case.Get("gateway.proposals", "aes128-sha1-modp1024"));
    if (const auto a = AlgorithmsOf(m_case)) {
      Set("ike_cipher", a->ikeCipher);
      Set("ike_key_length", a->ikeKeyLength);
      Set("ike_hash", a->ikeHash);
      Set("ike_group", a->ikeGroup);
      Set("esp_cipher", a->espCipher);
      Set("esp_key_length", a->espKeyLength);
      Set("esp_hash", a->espHash);
    }
    Set("charon_log", m_harness.Gateway().LogPath());
    Set("initiator_log", m_harness.SecondInitiator().LogPath());
  }

  // Routes the pool via ipsec0 whenever a new child SA is up (the gateway's TUN device exists
  // from then on).
  void RoutePool() {
    const std::string log = m_harness.Gateway().Log();
    const std::size_t children = Count(log, kvtest::kChildEstablished);
    if (children == m_routedAt || m_case.Get("gateway.pool").empty()) return;
    m_routedAt = children;
    const auto r = GatewayNetwork::Exec(m_harness.Network().GatewayNamespace(),
                                        "ip route replace " + m_case.Get("gateway.pool") + " dev ipsec0");
    if (!r.ok()) std::cerr << "kvtestgateway: pool route: " << r.output;
  }

  void Command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, argument;
    words >> verb >> argument;
    if (verb == "mark") {
      Say("mark " + std::to_string(m_harness.Gateway().LogMark()));
    } else if (verb == "span") {
      const auto ms = m_harness.Gateway().SpanMilliseconds(Mark(argument), kvtest::kChildEstablished);
      Say("span " + (ms ? std::to_string(static_cast<long>(*ms)) : std::string("none")));
    } else if (verb == "rekeys") {
      const std::string log = m_harness.Gateway().Log();
      const std::size_t mark = Mark(argument);
      const std::size_t children = Count(log.size() > mark ? log.substr(mark) : std::string(), kvtest::kChildEstablished);
      Say("rekeys " + std::to_string(children > 0 ? children - 1 : 0));
    } else if (verb == "initiator" && argument == "up") {
      InitiatorUp();
    } else if (verb == "initiator" && argument == "down") {
      m_harness.SecondInitiator().TerminateAll();
      Say("initiator down");
    } else if (verb == "quit") {
      g_stop = 1;
    } else {
      Say("unknown " + verb);
    }
  }

 private:
  static std::size_t Mark(const std::string& text) {
    return text.find_first_not_of("0123456789") == std::string::npos && !text.empty() ? std::stoull(text) : 0;
  }

  void InitiatorUp() {
    GatewayCase c = m_case;
    c.values["initiator.conn.vips"] = "0.0.0.0";
    // kernel-libipsec routes the policy from the pool's address: charon puts it on ipsec0.
    c.values["initiator.charon.install_virtual_ip"] = "yes";
    const std::size_t mark = m_harness.Gateway().LogMark();
    if (!m_harness.RunSecondInitiatorChild(c, 20)) {
      std::cerr << "kvtestgateway: the initiator did not connect: " << m_harness.LastInitiate().output << "\n";
      m_harness.SecondInitiator().PrintLog();
      Say("initiator failed");
      return;
    }
    const auto span = m_harness.Gateway().SpanMilliseconds(mark, kvtest::kChildEstablished);
    // charon puts the pool's address on its ipsec0 and routes through it (table 220).
    std::smatch found;
    const std::string sas = m_harness.SecondInitiator().ListSAs();
    const std::regex local("local +([0-9.]+)/32");
    if (!std::regex_search(sas, found, local)) {
      std::cerr << "kvtestgateway: no virtual address in\n" << sas;
      Say("initiator failed");
      return;
    }
    const std::string vip = found[1];
    RoutePool();
    Say("initiator up " + (span ? std::to_string(static_cast<long>(*span)) : std::string("none")) + " " + vip);
  }

  bool Fail(const std::string& why) {
    std::cerr << "kvtestgateway: " << why << "\n";
    return false;
  }

  GatewayCase m_case;
  GatewayHarness m_harness{GatewayNetwork::Topology::Direct, true};
  std::size_t m_routedAt = 0;
};

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::string casesFile, caseName;
  std::vector<std::pair<std::string, std::string>> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cases" && i + 1 < argc) {
      casesFile = argv[++i];
    } else if (arg == "--case" && i + 1 < argc) {
      caseName = argv[++i];
    } else if (arg == "--set" && i + 1 < argc) {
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
  if (casesFile.empty() || caseName.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) {
    std::cerr << "kvtestgateway: " << missing << "\n";
    return 1;
  }
  std::string error;
  std::optional<GatewayCase> chosen;
  for (const GatewayCase& c : kvtest::LoadGatewayCases(casesFile, &error))
    if (c.name == caseName) chosen = c;
  if (!chosen) {
    std::cerr << "kvtestgateway: no case \"" << caseName << "\" in " << casesFile << " " << error << "\n";
    return 1;
  }
  for (const auto& [key, value] : settings) chosen->values[key] = value;

  int status = 0;
  {
    GatewaySide side(*chosen);
    // The bench removes the namespaces on a fatal signal; SIGTERM and SIGINT end the loop below
    // instead, so the charons stop first.
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
    if (!side.Start()) {
      status = 1;
    } else {
      side.Announce();
      Say("ready");
      std::string pending;
      while (!g_stop) {
        side.RoutePool();
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) break;  // the input closed: the run is over
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; !g_stop && (end = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          side.Command(line);
        }
      }
    }
    Say("stopping");
  }
  Say("stopped");
  return status;
}
