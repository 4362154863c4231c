// For tests that run two of our engines against each other on one loopback: a network namespace
// of the test's own (each engine's peer answers on port 500, so each side needs that port:
// 127.0.0.1 and 127.0.0.2 on the namespace's loopback), and the sockets, crypto library and
// global log the engines need around the test's body.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "mlib/socket/msocket.h"
#include "q2ike/engine/phase1/phase1session.h"

// The sanitizers' hook for the moment they end the process (absent in a plain build).
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace enginetest {

// The namespaces of InNetworkNamespace: "<prefix><pid>" under /var/run/netns, gone when the test
// ends by any road: its guard on return, an exit handler, a handler of the fatal signals and the
// sanitizers' death callback (each unmounts and unlinks the name, as "ip netns delete" does,
// with calls safe in a signal handler); and a run that was killed outright leaves one the next
// run of the same prefix sweeps away, since its process id is no longer alive.
namespace netns {

inline constexpr const char* kFolder = "/var/run/netns/";

// The path of the namespace this process holds, kept where a signal handler can read it.
inline char g_path[128] = {};

inline void RemoveHeld() {
  if (g_path[0] == '\0') return;
  umount2(g_path, MNT_DETACH);
  unlink(g_path);
  g_path[0] = '\0';
}

inline constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTERM, SIGINT, SIGHUP};
inline struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]] = {};

// Removes the namespace, puts back the handler that was there before (the default, or a
// sanitizer's) and lets the signal take its course: a fault comes again when the handler
// returns, any other signal is raised again.
inline void OnFatalSignal(int number) {
  RemoveHeld();
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    if (kFatalSignals[i] == number) sigaction(number, &g_previous[i], nullptr);
  }
  if (number != SIGSEGV && number != SIGBUS && number != SIGILL && number != SIGFPE) raise(number);
}

inline void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(&RemoveHeld);
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    struct sigaction action = {};
    action.sa_handler = &OnFatalSignal;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &g_previous[i]);
  }
  if (&__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&RemoveHeld);
}

// Removes "<prefix><pid>" and "<prefix><pid>-<n>" namespaces whose process no longer exists.
inline void SweepLeftovers(const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kFolder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::string pid = rest.substr(0, rest.find('-'));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::exists("/proc/" + pid)) continue;
    std::system(("ip netns delete " + name + " 2>/dev/null").c_str());
  }
}

// Deletes the namespace when the scope ends.
class Held {
 public:
  explicit Held(const std::string& name) : m_name(name) {
    std::snprintf(g_path, sizeof g_path, "%s%s", kFolder, name.c_str());
  }
  ~Held() {
    g_path[0] = '\0';
    std::system(("ip netns delete " + m_name + " 2>/dev/null").c_str());
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::string m_name;
};

}  // namespace netns

// Runs the body on a thread inside a new network namespace named from the prefix and the
// process id, its loopback up; the namespace goes afterwards, however the test ends.
inline void InNetworkNamespace(const std::string& prefix, const std::function<void()>& body) {
  netns::InstallHandlers();
  netns::SweepLeftovers(prefix);
  const std::string name = prefix + std::to_string(getpid());
  ASSERT_EQ(std::system(("ip netns add " + name).c_str()), 0);
  netns::Held held(name);
  ASSERT_EQ(std::system(("ip -n " + name + " link set lo up").c_str()), 0);
  std::thread thread([&] {
    const int fd = open((netns::kFolder + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    body();
  });
  thread.join();
}

// Every phase-1 session of every peer of the interface, in list order.
inline std::vector<TRefPointer<C_Phase1Session>> EveryPhase1Session(C_NetworkInterface* networkInterface) {
  std::vector<TRefPointer<C_Phase1Session>> out;
  TRefPointer<C_Peer> rpPeer;
  TRefPointer<C_Peer> rpNext;
  while (networkInterface->GetNextPeer(rpNext, rpPeer.Get()) >= 0) {
    rpPeer = rpNext;
    TRefPointer<C_Phase1SessionBase> rpSession;
    TRefPointer<C_Phase1SessionBase> rpSessionNext;
    while (rpPeer->GetNextPhase1Session(rpSessionNext, rpSession.Get()) >= 0) {
      rpSession = rpSessionNext;
      out.emplace_back(static_cast<C_Phase1Session*>(rpSession.Get()));
    }
  }
  return out;
}

// Runs the body with the sockets and the crypto library started and a global log (traced at
// the info level where KV_TRACE is set), each ended afterwards.
inline void WithEngineRuntime(const std::function<void()>& body) {
  ASSERT_EQ(SocketsStartup(), MSUCCESS);
  ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
  bool ownLog = false;
  if (GetGlobalLog() == nullptr) {
    ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
    ownLog = true;
  }
  if (std::getenv("KV_TRACE") != nullptr) GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  body();
  if (ownLog) DestroyGlobalLog();
  mCrypto::CryptoLib::Terminate();
  SocketsCleanup();
}

}  // namespace enginetest
