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

#include "support/shell.h"
#include "support/temporary_device_root.h"

extern char** environ;

namespace {

using kvtest::Shell;

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(DevhostProgram, StartsWithItsTapDeviceAndStopsOnSigterm) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TAP devices)";
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  kvtest::TemporaryDeviceRoot root;
  std::string ns = "kvdevhost-" + std::to_string(getpid());
  ASSERT_EQ(Shell("ip netns add " + ns), "");
  std::string out = root.path() + "/out.txt";
  // The host's registry lives in the test's own device root, never in the default one.
  std::string command = "exec ip netns exec " + ns + " env " + coredll::kDeviceRootVariable + "=" + root.path() +
                        " " KVDEVHOST_PATH " --tap kvtap8 --kvtp " KVTP_PATH " > " +
                        out + " 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    running = Read(out).find("kvdevhost: running") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(running) << Read(out);
  std::string link = Shell("ip netns exec " + ns + " ip link show kvtap8");
  EXPECT_NE(link.find("NOARP"), std::string::npos) << link;
  EXPECT_NE(link.find("link/ether 00:02:00:00:00:00"), std::string::npos) << link;
  EXPECT_NE(Read(out).find("hardware address 00:02:00:00:00:00"), std::string::npos);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read(out);
  EXPECT_NE(Read(out).find("0 sends outstanding"), std::string::npos) << Read(out);
  EXPECT_EQ(Shell("ip netns exec " + ns + " ip link show kvtap8").find("NOARP"), std::string::npos)
      << "the TAP device goes with the host";
  Shell("ip netns del " + ns);
}

}  // namespace
