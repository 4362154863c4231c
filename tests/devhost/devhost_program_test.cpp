// The device host program in a network namespace of the test's own (root only): it starts the
// engine with its TAP device and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "coredll/registry.h"
#include "support/held_namespace.h"
#include "support/shell.h"
#include "support/temporary_device_root.h"
#include "support/eventually.h"

extern char** environ;

namespace {

using kvtest::RunShell;
using kvtest::Shell;

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The engine library the device registry names for a key ("" when none).
std::string StoredLibrary(const char16_t* keyPath) {
  coredll::UseFileRegistry();  // read the file as it is now
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  char16_t text[512] = {};
  DWORD size = sizeof text - sizeof text[0];
  DWORD type = 0;
  const LONG status = RegQueryValueExW(key, u"Dll", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return "";
  std::string narrow;
  for (const char16_t* c = text; *c != 0; ++c) narrow += static_cast<char>(*c);
  return narrow;
}

// The library path kept in the registry: a relative --kvtp is stored absolute, so a run from
// another folder finds it; a later --kvtp replaces it, a run without one keeps it. (The library
// named here does not exist: each run ends at loading it, after the registry is written.)
TEST(DevhostProgram, KeepsTheEngineLibraryAsAnAbsolutePath) {
  kvtest::TemporaryDeviceRoot root;
  const std::string folder = root.path() + "/elsewhere";
  std::filesystem::create_directories(folder + "/lib");
  const auto run = [&](const std::string& arguments) {
    return RunShell("cd " + folder + " && env " + coredll::kDeviceRootVariable + "=" + root.path() +
                    " " KVDEVHOST_PATH " --tap kvtap9 " + arguments);
  };
  struct Case {
    const char* arguments;
    std::string stored;
  };
  const Case cases[] = {
      {"--kvtp ./lib/../lib/libkvtp-missing.so", folder + "/lib/libkvtp-missing.so"},
      {"", folder + "/lib/libkvtp-missing.so"},
      {"--kvtp /nowhere/libkvtp-other.so", "/nowhere/libkvtp-other.so"},
      {"--kvtp libkvtp-by-name.so", "libkvtp-by-name.so"},  // left for the library path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const kvtest::CommandResult result = run(c.arguments);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(StoredLibrary(u"Comm\\KVTP"), c.stored);
    EXPECT_EQ(StoredLibrary(u"Comm\\KVIPSEC"), c.stored);
  }
}

TEST(DevhostProgram, HelpPrintsTheUsageAndStartsNothing) {
  kvtest::TemporaryDeviceRoot root;
  const kvtest::CommandResult result =
      RunShell(std::string("env ") + coredll::kDeviceRootVariable + "=" + root.path() + " " KVDEVHOST_PATH " --help");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.rfind("usage: kvdevhost [--tap NAME] [--kvtp PATH] [--lan LINK [--lan-tap NAME] [--kvfl PATH]] [--no-dhcp]\n", 0), 0u) << result.output;
  EXPECT_FALSE(std::filesystem::exists(root.registryFile()));
  const kvtest::CommandResult wrong = RunShell(KVDEVHOST_PATH " --no-such-option");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.output.find("usage: kvdevhost"), std::string::npos) << wrong.output;
}

TEST(DevhostProgram, StartsWithItsTapDeviceAndStopsOnSigterm) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TAP devices)";
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  kvtest::TemporaryDeviceRoot root;
  kvtest::HeldNamespace held("kvdevhost-");
  ASSERT_TRUE(held.Ok());
  const std::string ns = held.Name();
  std::string out = root.path() + "/out.txt";
  // The host's registry lives in the test's own device root, never in the default one.
  std::string command = "exec ip netns exec " + ns + " env " + coredll::kDeviceRootVariable + "=" + root.path() +
                        " " KVDEVHOST_PATH " --tap kvtap8 --kvtp " KVTP_PATH " > " +
                        out + " 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // A failed assertion below still ends the host.
  struct Ending {
    pid_t& pid;
    ~Ending() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } ending{pid};
  const bool running = kvtest::Eventually([&] { return Read(out).find("kvdevhost: running") != std::string::npos; });
  EXPECT_TRUE(running) << Read(out);
  std::string link = Shell("ip netns exec " + ns + " ip link show kvtap8");
  EXPECT_NE(link.find("NOARP"), std::string::npos) << link;
  EXPECT_NE(link.find("link/ether 00:02:00:00:00:00"), std::string::npos) << link;
  EXPECT_NE(Read(out).find("hardware address 00:02:00:00:00:00"), std::string::npos);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read(out);
  EXPECT_NE(Read(out).find("0 sends outstanding"), std::string::npos) << Read(out);
  EXPECT_EQ(Shell("ip netns exec " + ns + " ip link show kvtap8").find("NOARP"), std::string::npos)
      << "the TAP device goes with the host";
}

}  // namespace
