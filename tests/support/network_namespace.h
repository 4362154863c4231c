// A named network namespace of the test's own, "<prefix><pid>" under /var/run/netns, for tests
// that need one: it goes when the test ends by any road (its guard on return, an exit handler, a
// handler of the fatal signals and the sanitizers' death callback), and a run that was killed
// outright leaves one that the next run of the same prefix sweeps away, since its process id is no
// longer alive.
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

// The sanitizers' hook for the moment they end the process (absent in a plain build).
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace kvtest {

// The removal of a namespace unmounts and unlinks its name, as "ip netns delete" does, with calls
// safe in a signal handler.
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

}  // namespace kvtest
