// The gateway network of the bench: a network behind the gateway, a resolv.conf of each
// namespace's own, a client link left bare on request, and nothing left behind however its
// process ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/gateway_bench.h"

namespace kvtest {
namespace {

std::string MissingForNetwork() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (RunShell("command -v ip").status != 0) return "iproute2 is missing";
  return {};
}

// The namespaces and /etc/netns folders named "kvgw<pid>-..." (the list's complaints about
// namespaces that other tests remove meanwhile are not leftovers).
std::string LeftoversOf(pid_t pid) {
  const std::string prefix = std::string(GatewayNetwork::kPrefix) + std::to_string(pid) + "-";
  return Shell("ip netns list 2>/dev/null | grep '^" + prefix + "'; ls /etc/netns 2>/dev/null | grep '^" + prefix +
               "'");
}

TEST(GatewayNetworkTest, TheNetworkBehindTheGatewayAndEachNamespacesOwnResolvConf) {
  const std::string missing = MissingForNetwork();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string hostResolv = ReadTextFile("/etc/resolv.conf");
  {
    GatewayNetwork network(GatewayNetwork::Topology::Direct, true);
    ASSERT_TRUE(network.Ok()) << network.Error();
    const GatewayAddresses& a = network.Addresses();
    EXPECT_EQ(a.behind, "10.18.9.1");
    EXPECT_EQ(a.behindNetwork, "10.18.9.0/24");
    const std::string g = network.GatewayNamespace();
    EXPECT_NE(GatewayNetwork::Exec(g, "ip -4 addr show dev behind0").output.find("inet 10.18.9.1/24"),
              std::string::npos);
    EXPECT_NE(GatewayNetwork::Exec(g, "ip route get 10.18.9.7").output.find("dev behind0"), std::string::npos);
    // The client reaches the gateway over its link, with its address there.
    const CommandResult ping = GatewayNetwork::Exec(network.ClientNamespace(), "ping -c 1 -W 2 " + a.gateway);
    EXPECT_TRUE(ping.ok()) << ping.output;
    for (const std::string& ns : {network.ClientNamespace(), g, network.InitiatorNamespace()}) {
      SCOPED_TRACE(ns);
      EXPECT_TRUE(std::filesystem::exists("/etc/netns/" + ns + "/resolv.conf"));
      // Inside the namespace resolv.conf is its own: a rewrite there leaves the host's alone.
      EXPECT_TRUE(GatewayNetwork::Exec(ns, "sh -c 'echo nameserver 10.18.9.53 > /etc/resolv.conf'").ok());
      EXPECT_NE(GatewayNetwork::Exec(ns, "cat /etc/resolv.conf").output.find("10.18.9.53"), std::string::npos);
    }
    EXPECT_EQ(ReadTextFile("/etc/resolv.conf"), hostResolv);
    EXPECT_NE(LeftoversOf(getpid()), "");
  }
  EXPECT_EQ(LeftoversOf(getpid()), "") << "the namespaces or their resolv.conf folders outlived the network";
}

TEST(GatewayNetworkTest, TheClientLinkCanStayWithoutAnAddress) {
  const std::string missing = MissingForNetwork();
  if (!missing.empty()) GTEST_SKIP() << missing;
  GatewayNetwork network(GatewayNetwork::Topology::Direct, false, false);
  ASSERT_TRUE(network.Ok()) << network.Error();
  const std::string c = network.ClientNamespace();
  EXPECT_EQ(GatewayNetwork::Exec(c, "ip -4 addr show dev cli0").output, "");
  EXPECT_TRUE(GatewayNetwork::Exec(c, "ip link show cli0").output.find("UP") != std::string::npos);
  EXPECT_EQ(GatewayNetwork::Exec(c, "ip -4 route show").output, "");
  EXPECT_FALSE(network.HasInitiator());
}

// A process that builds a network and waits; its parent ends it with the signal.
pid_t StartNetworkHolder() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    GatewayNetwork network(GatewayNetwork::Topology::Direct, false);
    const char state = network.Ok() ? 'y' : 'n';
    if (write(ready[1], &state, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char state = 0;
  const bool built = read(ready[0], &state, 1) == 1 && state == 'y';
  close(ready[0]);
  if (!built && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(GatewayNetworkTest, ASignalledProcessTakesItsNamespacesAlongAndAKilledOnesAreSweptByTheNext) {
  const std::string missing = MissingForNetwork();
  if (!missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"terminated", SIGTERM}, Case{"interrupted", SIGINT}, Case{"killed", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    const pid_t holder = StartNetworkHolder();
    ASSERT_GT(holder, 0);
    EXPECT_NE(LeftoversOf(holder), "");
    kill(holder, c.signal);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    if (c.signal != SIGKILL) {
      EXPECT_EQ(LeftoversOf(holder), "");
      continue;
    }
    // Nothing could run in the killed process: the next network sweeps what it left.
    EXPECT_NE(LeftoversOf(holder), "");
    GatewayNetwork next(GatewayNetwork::Topology::Direct, false);
    EXPECT_TRUE(next.Ok()) << next.Error();
    EXPECT_EQ(LeftoversOf(holder), "");
  }
}

}  // namespace
}  // namespace kvtest
