// The Connection Manager's decisions from the kernel's state, in a network namespace of the test's
// own (root only): the public connection by the route to the gateway (IP Helper over rtnetlink),
// the VPN network by the virtual WAN adapter's TAP being up with the configured address, waited
// for on a clock of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cellcore/cellcore.h"
#include "iphlpapi/iphlpapi.h"
#include "q2vpnclient/connmgr.h"
#include "support/network_namespace.h"
#include "support/shell.h"

namespace {

constexpr char kPrefix[] = "kvcm";

std::string SkipReason() {
  if (geteuid() != 0) return "needs root (network namespaces, TAP devices, routes)";
  if (!std::filesystem::exists("/dev/net/tun")) return "needs /dev/net/tun";
  if (!kvtest::RunShell("command -v ip").ok()) return "needs ip";
  return "";
}

std::string Namespace() { return kPrefix + std::to_string(getpid()); }

// Runs the command in the test's namespace; a failure fails the test with its output.
void In(const std::string& command) {
  const kvtest::CommandResult r = kvtest::RunShell("ip -n " + Namespace() + " " + command);
  EXPECT_TRUE(r.ok()) << command << ": " << r.output;
}

DWORD Address(const char* text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  const BYTE bytes[4] = {static_cast<BYTE>(a), static_cast<BYTE>(b), static_cast<BYTE>(c), static_cast<BYTE>(d)};
  DWORD value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

// A clock that moves only as the waits sleep, running each planned step once its time has come.
class StepClock final : public cellcore::Clock {
 public:
  std::uint64_t NowMs() override { return now_; }
  void SleepMs(DWORD milliseconds) override {
    now_ += milliseconds;
    ++sleeps_;
    for (auto& [at, step] : plan_) {
      if (step && now_ >= at) {
        step();
        step = nullptr;
      }
    }
  }
  void At(std::uint64_t ms, std::function<void()> step) { plan_.emplace_back(now_ + ms, std::move(step)); }
  void Restart() {
    sleeps_ = 0;
    plan_.clear();
  }
  std::uint64_t now_ = 1000000;
  int sleeps_ = 0;

 private:
  std::vector<std::pair<std::uint64_t, std::function<void()>>> plan_;
};

class ConnMgrNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    cellcore::Reset();
    iphlpapi::UseNetlink();
    cellcore::SetClock(&clock_);
  }
  void TearDown() override {
    KvReleaseConnMgrPrivateConnection();
    KvReleaseConnMgrPublicConnection();
    cellcore::SetClock(nullptr);
    cellcore::Reset();
    iphlpapi::UseMemory();
  }
  StepClock clock_;
};

TEST_F(ConnMgrNamespaceTest, ThePublicConnectionNeedsARouteToTheGateway) {
  kvtest::InNetworkNamespace(kPrefix, [&] {
    cellcore::SetInternetDestination(Address("198.51.100.10"));
    EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), E_FAIL);  // only loopback

    In("link add kvcm0 type veth peer name kvcm0p");
    In("link set kvcm0p up");
    In("addr add 192.0.2.2/24 dev kvcm0");
    In("link set kvcm0 up");
    EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), E_FAIL);  // its subnet only
    In("route add default via 192.0.2.1 dev kvcm0 metric 100");
    EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), S_OK);
    EXPECT_EQ(cellcore::HeldConnections(), std::vector<std::string>{cellcore::kInternetNetwork});
    EXPECT_EQ(KvReleaseConnMgrPublicConnection(), S_OK);

    // A gateway on the link's own subnet needs no default route; without a gateway named, a
    // default route is what counts.
    In("route del default");
    cellcore::SetInternetDestination(Address("192.0.2.50"));
    EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), S_OK);
    EXPECT_EQ(KvReleaseConnMgrPublicConnection(), S_OK);
    cellcore::SetInternetDestination(0);
    EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), E_FAIL);
    In("route add default via 192.0.2.1 dev kvcm0 metric 100");
    EXPECT_EQ(KvEstablishConnMgrPublicConnection(90000), S_OK);
  });
}

q2control::VirtualAdapterConfiguration Configuration() {
  q2control::VirtualAdapterConfiguration c{};
  const BYTE address[4] = {10, 8, 0, 5};
  std::memcpy(c.address, address, 4);
  const BYTE mask[4] = {255, 255, 255, 0};
  std::memcpy(c.mask, mask, 4);
  return c;
}

TEST_F(ConnMgrNamespaceTest, TheVpnNetworkNeedsTheEntryAndTheTapUpWithItsAddressWithin20Seconds) {
  kvtest::InNetworkNamespace(kPrefix, [&] {
    In("tuntap add dev kvcmtap mode tap");
    In("link set kvcmtap address 00:02:00:00:00:00");
    In("addr add 10.8.0.5/24 dev kvcmtap");
    In("link set kvcmtap up");

    // Before the VPN entry: no path, no wait, even with the TAP ready.
    EXPECT_EQ(KvEstablishConnMgrPrivateConnection("Office"), E_FAIL);
    EXPECT_EQ(clock_.sleeps_, 0);
    const auto configuration = Configuration();
    ASSERT_EQ(KvProvisionConnMgrPrivateConnection("Office", "KVTP Line 0", &configuration, TRUE), S_OK);

    struct Case {
      const char* what;
      std::vector<std::string> setUp;  // after the TAP is taken down and emptied
      std::uint64_t stepAt;             // 0: no step
      const char* step;
      HRESULT expected;
      std::uint64_t waitedMs;
    };
    const Case cases[] = {
        {"up with the address", {"link set kvcmtap up", "addr add 10.8.0.5/24 dev kvcmtap"}, 0, "", S_OK, 0},
        {"down", {"addr add 10.8.0.5/24 dev kvcmtap"}, 0, "", E_FAIL, 20000},
        {"up without an address", {"link set kvcmtap up"}, 0, "", E_FAIL, 20000},
        {"up with another address", {"link set kvcmtap up", "addr add 10.8.0.6/24 dev kvcmtap"}, 0, "", E_FAIL, 20000},
        {"the address after 5 s", {"link set kvcmtap up"}, 5000, "addr add 10.8.0.5/24 dev kvcmtap", S_OK, 5000},
        {"up after 19.9 s", {"addr add 10.8.0.5/24 dev kvcmtap"}, 19900, "link set kvcmtap up", S_OK, 19900},
        {"the address after 20.1 s", {"link set kvcmtap up"}, 20100, "addr add 10.8.0.5/24 dev kvcmtap", E_FAIL, 20000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      In("link set kvcmtap down");
      In("addr flush dev kvcmtap");
      for (const std::string& command : c.setUp) In(command);
      clock_.Restart();
      if (c.stepAt != 0) {
        const std::string step = c.step;
        clock_.At(c.stepAt, [step] { In(step); });
      }
      const std::uint64_t start = clock_.now_;
      EXPECT_EQ(KvEstablishConnMgrPrivateConnection("Office"), c.expected);
      EXPECT_EQ(clock_.now_ - start, c.waitedMs);
      if (c.expected == S_OK) {
        EXPECT_EQ(cellcore::RasConnections(), std::vector<std::u16string>{u"Office"});
        EXPECT_EQ(KvDisconnectConnMgrPrivateConnection("Office"), HRESULT_FROM_WIN32(ERROR_OBJECT_NOT_FOUND));
        EXPECT_EQ(cellcore::RasConnections().size(), 1u);  // listed, not hung up
        EXPECT_EQ(KvReleaseConnMgrPrivateConnection(), S_OK);
      }
      EXPECT_TRUE(cellcore::RasConnections().empty());
      EXPECT_TRUE(cellcore::HeldConnections().empty());
    }

    // A second request while the private connection is held asks nothing more.
    In("link set kvcmtap up");
    In("addr add 10.8.0.5/24 dev kvcmtap");
    ASSERT_EQ(KvEstablishConnMgrPrivateConnection("Office"), S_OK);
    const std::size_t asked = cellcore::Calls().size();
    EXPECT_EQ(KvEstablishConnMgrPrivateConnection("Office"), S_OK);
    EXPECT_EQ(cellcore::Calls().size(), asked);
    EXPECT_EQ(KvReleaseConnMgrPrivateConnection(), S_OK);

    // After the entry's removal the VPN network has no path again.
    ASSERT_EQ(KvRemoveConnMgrPrivateConnection("Office"), S_OK);
    clock_.Restart();
    EXPECT_EQ(KvEstablishConnMgrPrivateConnection("Office"), E_FAIL);
    EXPECT_EQ(clock_.sleeps_, 0);
  });
}

}  // namespace
