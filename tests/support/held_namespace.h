// Named network namespaces of a test (or of the bench's programs) that go on every way out: each
// one is registered before it is made, and removed by its owner, at exit, or on a fatal signal
// (unmounted and unlinked as "ip netns delete" does, with its /etc/netns/<name> folder); those a
// killed process left ("<prefix><pid>-...", its process gone) are swept before new ones are made.
// No test framework needed.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include "support/shell.h"

namespace kvtest {

// The named namespaces this process made, kept where a signal handler can read them:
// at exit and on a fatal signal each goes (unmounted and unlinked, as "ip netns delete" does)
// with its resolv.conf folder, by calls that are safe in a signal handler.
namespace heldns {

inline constexpr const char* kNetnsFolder = "/var/run/netns/";
inline constexpr const char* kEtcFolder = "/etc/netns/";
inline constexpr int kSlots = 32;
struct HeldNamespace {
  char mount[128];
  char resolv[128];
  char folder[128];
};
inline HeldNamespace g_held[kSlots] = {};
inline std::mutex g_heldLock;

inline void RemoveHeld(HeldNamespace& held) {
  if (held.mount[0] != '\0') {
    umount2(held.mount, MNT_DETACH);
    unlink(held.mount);
  }
  if (held.resolv[0] != '\0') unlink(held.resolv);
  if (held.folder[0] != '\0') rmdir(held.folder);
  held.mount[0] = held.resolv[0] = held.folder[0] = '\0';
}
inline void RemoveAllHeld() {
  for (HeldNamespace& held : g_held) RemoveHeld(held);
}

inline constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTERM, SIGINT, SIGHUP};
inline struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]] = {};

// Removes the namespaces, puts back the handler that was there before and lets the signal take
// its course: a fault comes again when the handler returns, any other signal is raised again.
inline void OnFatalSignal(int number) {
  RemoveAllHeld();
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    if (kFatalSignals[i] == number) sigaction(number, &g_previous[i], nullptr);
  if (number != SIGSEGV && number != SIGBUS && number != SIGILL && number != SIGFPE) raise(number);
}

inline void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(&RemoveAllHeld);
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
      struct sigaction action = {};
      action.sa_handler = &OnFatalSignal;
      sigemptyset(&action.sa_mask);
      sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
  });
}

// Registers the namespace for removal at exit or on a signal; false when every slot is taken.
inline bool Hold(const std::string& ns) {
  InstallHandlers();
  std::lock_guard<std::mutex> lock(g_heldLock);
  for (HeldNamespace& held : g_held) {
    if (held.mount[0] != '\0' || held.folder[0] != '\0') continue;
    std::snprintf(held.resolv, sizeof held.resolv, "%s%s/resolv.conf", kEtcFolder, ns.c_str());
    std::snprintf(held.folder, sizeof held.folder, "%s%s", kEtcFolder, ns.c_str());
    std::snprintf(held.mount, sizeof held.mount, "%s%s", kNetnsFolder, ns.c_str());
    return true;
  }
  return false;
}
// Forgets the namespace (its owner removes it).
inline void Release(const std::string& ns) {
  std::lock_guard<std::mutex> lock(g_heldLock);
  const std::string mount = kNetnsFolder + ns;
  for (HeldNamespace& held : g_held)
    if (mount == held.mount) held.mount[0] = held.resolv[0] = held.folder[0] = '\0';
}

// The process id in a name "<prefix><pid>-...", or empty.
inline std::string PidOfName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0) return {};
  const std::string pid = rest.substr(0, dash);
  return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

// Removes the namespaces "<prefix><pid>-..." and their resolv.conf folders whose process no
// longer exists.
inline void SweepLeftovers(const std::string& prefix) {
  std::istringstream list(RunShell("ip netns list").output);
  for (std::string line; std::getline(list, line);) {
    const std::string name = line.substr(0, line.find(' '));
    const std::string pid = PidOfName(name, prefix);
    if (!pid.empty() && !std::filesystem::exists("/proc/" + pid)) RunShell("ip netns del " + name);
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kEtcFolder, error)) {
    const std::string name = entry.path().filename().string();
    const std::string pid = PidOfName(name, prefix);
    if (!pid.empty() && !std::filesystem::exists("/proc/" + pid)) std::filesystem::remove_all(entry.path(), error);
  }
}

}  // namespace heldns

// A namespace "<prefix><pid>-<n>" with loopback up, removed with the object (and on every other
// way out, see above); leftovers of the prefix are swept first.
class HeldNamespace {
 public:
  explicit HeldNamespace(const std::string& prefix) {
    static std::atomic<int> counter{0};
    heldns::SweepLeftovers(prefix);
    m_name = prefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (!heldns::Hold(m_name)) return;
    m_ok = RunShell("ip netns add " + m_name).ok() && RunShell("ip -n " + m_name + " link set lo up").ok();
    if (!m_ok) Remove();
  }
  ~HeldNamespace() { Remove(); }
  HeldNamespace(const HeldNamespace&) = delete;
  HeldNamespace& operator=(const HeldNamespace&) = delete;

  bool Ok() const { return m_ok; }
  const std::string& Name() const { return m_name; }

 private:
  void Remove() {
    if (m_name.empty()) return;
    RunShell("ip netns del " + m_name + " 2>/dev/null");
    heldns::Release(m_name);
    m_ok = false;
  }
  std::string m_name;
  bool m_ok = false;
};

}  // namespace kvtest
