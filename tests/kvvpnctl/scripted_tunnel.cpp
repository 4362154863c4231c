// The control library's test build: its tunnel set-up is scripted and its status thread polls
// quickly. Set in the environment of the process:
//   KVCTL_TEST_STATES    a file that holds, when a connect starts its set-up, the tunnel states the
//                        polls are to observe, in order, comma separated; the last one stays. "2"
//                        is a set-up still running in its first state, "2f" one that ended there. A
//                        failed state (0) or an ended one stops the scripted set-up.
//   KVCTL_TEST_POLL_MS   the poll period (default 20 ms).
//   KVCTL_TEST_POLL_LOG  a file that gets one line per poll: the connection state the poll found
//                        before it looked at the tunnel.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvvpnctl/librarystate.h"
#include "kvvpnctl/statusthread.h"
#include "mlib/thread.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace {

struct ScriptedState {
  std::uint32_t state;
  bool ended;
};

std::vector<ScriptedState> g_script;
std::size_t g_next = 0;
// Set by the load-time constructor, before any C++ static of this file would be.
char g_pollLog[4096];

std::vector<ScriptedState> ReadScript() {
  std::vector<ScriptedState> script;
  std::string rest = "2";
  if (const char* path = std::getenv("KVCTL_TEST_STATES")) {
    if (FILE* file = std::fopen(path, "r")) {
      char line[4096] = {};
      if (std::fgets(line, sizeof line, file) != nullptr) rest = line;
      std::fclose(file);
    }
  }
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string token = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (token.empty()) continue;
    script.push_back({static_cast<std::uint32_t>(std::strtoul(token.c_str(), nullptr, 10)), token.back() == 'f'});
  }
  if (script.empty()) script.push_back({TUNNEL_CONNECTING, false});
  return script;
}

class ScriptedSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override {
    while (Running()) ThreadSleep(5);
    return 0;
  }
};

Q2TunnelSetup* MakeScriptedSetup(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                                 const TRefPointer<C_TunnelSystem>& rpSystem) {
  // Called under the tunnel's lock, as every poll is.
  g_script = ReadScript();
  g_next = 0;
  return new ScriptedSetup(vnicEnabled, engineClient, rpSystem);
}

TunnelObservation ScriptedObservation() {
  if (g_pollLog[0] != 0) {
    if (FILE* log = std::fopen(g_pollLog, "a")) {
      std::fprintf(log, "%d\n", static_cast<int>(g_connectionState.load()));
      std::fclose(log);
    }
  }
  // A stopped set-up is gone: the utility layer then answers 0.
  if (g_script.empty() || g_pTunnelSetup == nullptr) return {TUNNEL_FAILED, false};
  const ScriptedState step = g_script[g_next < g_script.size() ? g_next : g_script.size() - 1];
  if (g_next < g_script.size()) ++g_next;
  if (g_pTunnelSetup != nullptr) {
    g_pTunnelSetup->m_eState.store(static_cast<Q2TunnelState>(step.state));
    if (step.ended || step.state == TUNNEL_FAILED) g_pTunnelSetup->Stop();
  }
  return {step.state, !step.ended};
}

__attribute__((constructor)) void UseScriptedTunnel() {
  SetTunnelSetupFactory(&MakeScriptedSetup);
  SetTunnelObserver(&ScriptedObservation);
  if (const char* path = std::getenv("KVCTL_TEST_POLL_LOG")) std::snprintf(g_pollLog, sizeof g_pollLog, "%s", path);
  const char* poll = std::getenv("KVCTL_TEST_POLL_MS");
  SetStatusPollMilliseconds(poll != nullptr ? static_cast<DWORD>(std::strtoul(poll, nullptr, 10)) : 20);
}

}  // namespace
