// The IPsec glue against a scripted engine control server: how the IPsec system finds and
// connects to the engine (registry settings, retries, the stop, a context handed out with a
// failure), the log reader's batches, the mirror of the engine's contexts, and one network
// interface's event and audit pumps.
#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mlib/thread.h"
#include "q2ike/ipsec/q2ipsecglue/controlstatus.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecsystem.h"
#include "scripted_fixture.h"

namespace {

using namespace q2control;
using q2test::Bytes;
using q2test::Put32;
using q2test::Reply;
using Request = q2test::ScriptedEngine::Request;
using Answer = q2test::ScriptedEngine::Answer;

int Entries(const char* folder) {
  int n = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}
int OpenDescriptors() { return Entries("/proc/self/fd"); }
int Threads() { return Entries("/proc/self/task"); }

// A port nothing listens on.
std::uint16_t ClosedPort() {
  q2test::ScriptedEngine probe;
  return probe.port();
}

// Runs the body on a thread of its own in a network namespace of its own (no name, so nothing is
// left behind when the thread ends) with its loopback link up; false when none can be made.
bool InOwnNetworkNamespace(const std::function<void()>& body) {
  bool made = false;
  std::thread runner([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    if (!up) return;
    made = true;
    body();
  });
  runner.join();
  return made;
}

// The context enumeration of a scripted engine with the given contexts (handle, address).
std::function<Answer(const Request&)> Contexts(std::vector<std::pair<std::uint32_t, std::array<std::uint8_t, 4>>> all) {
  return [all](const Request& request) -> Answer {
    std::uint32_t previous = q2test::Get32(request.input, 0);
    std::size_t next = 0;
    if (previous != 0) {
      while (next < all.size() && all[next].first != previous) ++next;
      ++next;
    }
    if (next >= all.size()) return Reply(0xE0000004u);
    Bytes reply = Reply(0);
    Put32(reply, all[next].first);
    reply.resize(228, 0);
    std::memcpy(reply.data() + 8, all[next].second.data(), 4);
    return reply;
  };
}

// Records the waits of ThreadSleep and shortens the long ones. The glue's threads sleep through
// it until their system or interface is torn down, after the test body has ended: the fixtures
// own it and end it last (RecordSleeps).
class SleepRecorder {
 public:
  SleepRecorder() {
    Instance().store(this);
    previous_ = SetSleepFunction(&SleepRecorder::Sleep);
  }
  ~SleepRecorder() {
    SetSleepFunction(previous_);
    Instance().store(nullptr);
  }
  // Called with the length of each wait, before it; its result is kept with the wait. Set it
  // before the threads that sleep start.
  std::function<int(DWORD)> on_sleep = [](DWORD) { return 0; };
  std::vector<std::pair<DWORD, int>> Sleeps() {
    std::lock_guard<std::mutex> hold(lock_);
    return sleeps_;
  }

 private:
  static std::atomic<SleepRecorder*>& Instance() {
    static std::atomic<SleepRecorder*> instance{nullptr};
    return instance;
  }
  static void Sleep(DWORD ms) {
    SleepRecorder* self = Instance().load();
    if (self != nullptr) {
      int note = self->on_sleep(ms);
      std::lock_guard<std::mutex> hold(self->lock_);
      self->sleeps_.emplace_back(ms, note);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 1000 ? 1 : ms));
  }
  SleepFunction previous_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<DWORD, int>> sleeps_;
};

class IPSecSystemScriptedTest : public q2test::ClientTest {
 protected:
  void TearDown() override {
    DestroyIPSecSystem();
    SetControlClientInitializeForTests(nullptr);
    m_bStopRequested.store(0);
    ClientTest::TearDown();
    sleeps_.reset();  // after every thread that could sleep through it
  }
  SleepRecorder& RecordSleeps() {
    sleeps_ = std::make_unique<SleepRecorder>();
    return *sleeps_;
  }
  std::unique_ptr<SleepRecorder> sleeps_;
  void UsePort(std::uint16_t port) { q2test::SetModuleDword("Q2IPSec/ControlRPC/Port", port); }
};

TEST_F(IPSecSystemScriptedTest, ThePortAloneConnectsInModeOneToTheLoopbackAddress) {
  q2test::ScriptedEngine server;
  UsePort(server.port());
  ASSERT_EQ(CreateIPSecSystem(), 0);
  ASSERT_TRUE(m_grpIPSecSystem);
  EXPECT_EQ(m_grpIPSecSystem->GetClientMode(), kModeAddress);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(m_grpIPSecSystem->GetInterfaceCount(), 1u);
  // The interface's event engine gets the service's mask.
  auto masks = server.Requests(82);
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(q2test::Get32(masks[0].input, 0), q2test::kScriptedEvents);
  EXPECT_EQ(q2test::Get32(masks[0].input, 4), 0x7FFFE5F5u);
  DestroyIPSecSystem();
  EXPECT_TRUE(q2test::Eventually([&server] { return server.OpenConnections() == 0; }));
}

TEST_F(IPSecSystemScriptedTest, NoSettingsConnectInModeZeroToTheLocalEngine) {
  bool ran = InOwnNetworkNamespace([this] {
    q2test::ScriptedEngine server(9876);
    ASSERT_EQ(server.port(), 9876);
    EXPECT_EQ(CreateIPSecSystem(), 0);
    ASSERT_TRUE(m_grpIPSecSystem);
    EXPECT_EQ(m_grpIPSecSystem->GetClientMode(), kModeLocal);
    EXPECT_EQ(server.Connections(), 1);
    DestroyIPSecSystem();
  });
  if (!ran) GTEST_SKIP() << "needs root for a network namespace of its own";
}

// An engine that does not answer: one attempt every 500 ms without a line of the glue's and
// without a descriptor or thread left per attempt; the stop ends the wait within one pause.
TEST_F(IPSecSystemScriptedTest, AnAbsentEngineIsRetriedUntilTheServiceStops) {
  UsePort(ClosedPort());
  SleepRecorder& sleeps = RecordSleeps();
  std::atomic<int> attempts{0};
  std::atomic<int> descriptors_at_2{0};
  std::atomic<int> threads_at_2{0};
  std::atomic<int> descriptors_at_5{0};
  std::atomic<int> threads_at_5{0};
  sleeps.on_sleep = [&](DWORD ms) {
    if (ms != kControlRPCRetryMs) return 0;
    int n = ++attempts;
    if (n == 2) {
      descriptors_at_2 = OpenDescriptors();
      threads_at_2 = Threads();
    }
    if (n == 5) {
      descriptors_at_5 = OpenDescriptors();
      threads_at_5 = Threads();
    }
    return n;
  };
  StatusCode status = MSUCCESS;
  auto started = std::chrono::steady_clock::now();
  std::thread service([&] { status = CreateIPSecSystem(); });
  ASSERT_TRUE(q2test::Eventually([&] { return attempts.load() >= 6; }));
  auto stopped = std::chrono::steady_clock::now();
  const int attempts_at_stop = attempts.load();
  m_bStopRequested.store(1);
  service.join();

  EXPECT_EQ(status, -1);
  EXPECT_FALSE(m_grpIPSecSystem);
  EXPECT_EQ(m_bStopRequested.load(), 0) << "the retry clears the request it acted on";
  EXPECT_LE(attempts.load(), attempts_at_stop + 1) << "the stop ends the wait within one pause";
  // Six pauses of 500 ms, not a tight loop.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - started).count(), 2400);
  EXPECT_EQ(descriptors_at_5.load(), descriptors_at_2.load());
  EXPECT_EQ(threads_at_5.load(), threads_at_2.load());
  std::string log = Log();
  EXPECT_NE(log.find(q2test::Line(8617699, "Q2ControlRPCClient_initialize() service stop called returning")),
            std::string::npos);
  EXPECT_EQ(Count("Msg: 08617699"), 1u) << "the attempts themselves write no line of the glue";
}

// A context handed out with a failure status (its change event could not be made) holds a
// connection and the event thread: it is closed before the next attempt.
TEST_F(IPSecSystemScriptedTest, AContextHandedOutWithAFailureIsClosedBeforeTheRetry) {
  q2test::ScriptedEngine server;
  UsePort(server.port());
  RecordSleeps();  // the retries' pauses shortened
  static std::atomic<int> failures{0};
  failures = 3;
  SetControlClientInitializeForTests([](Q2ControlRPCClientContext** context, std::uint32_t mode,
                                        Q2ControlRPCVersion* client, Q2ControlRPCVersion* server_version,
                                        std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                                        const std::uint8_t* address, const std::uint16_t* port,
                                        std::uint32_t order) -> std::uint32_t {
    std::uint32_t status = Q2ControlRPCClient_initialize(context, mode, client, server_version, major, minor, build,
                                                         address, port, order);
    if (status == 0 && failures.fetch_sub(1) > 0) return 0xE0000003u;  // as a failed change event
    return status;
  });
  ASSERT_EQ(CreateIPSecSystem(), 0);
  // The scripted server counts a connection on its own thread, maybe after the client has moved on.
  EXPECT_TRUE(q2test::Eventually([&server] { return server.Connections() >= 4; }));
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_TRUE(q2test::Eventually([&server] { return server.OpenConnections() == 1; }))
      << server.OpenConnections() << " connections still open";
}

// More engine lines than one batch: 101 lines, a 100 ms pause, 101 more, the rest.
TEST_F(IPSecSystemScriptedTest, TheLogReaderWritesTheEnginesLinesInBatchesOf101) {
  q2test::ScriptedEngine server;
  UsePort(server.port());
  std::atomic<int> served{0};
  server.Handle(144, [&served](const Request&) -> Answer {
    int n = served.load();
    if (n >= 250) return Reply(0xE0000004u);
    served = n + 1;
    Bytes reply = Reply(0);
    std::string text = "engine line " + std::to_string(n + 1);
    reply.insert(reply.end(), text.begin(), text.end());
    return reply;
  });
  SleepRecorder& sleeps = RecordSleeps();
  sleeps.on_sleep = [&server](DWORD) { return static_cast<int>(server.Requests(144).size()); };
  ASSERT_EQ(CreateIPSecSystem(), 0);
  ASSERT_TRUE(q2test::Eventually([&sleeps] {
    int rounds = 0;
    for (auto& s : sleeps.Sleeps()) rounds += s.first == kLogReaderRoundMs ? 1 : 0;
    return rounds >= 4;
  }));
  DestroyIPSecSystem();
  std::vector<int> at_pause;
  for (auto& s : sleeps.Sleeps())
    if (s.first == kLogReaderRoundMs) at_pause.push_back(s.second);
  ASSERT_GE(at_pause.size(), 4u);
  EXPECT_EQ(at_pause[0], 101);
  EXPECT_EQ(at_pause[1], 202);
  EXPECT_EQ(at_pause[2], 251) << "the 49 left and the call that found the queue empty";
  EXPECT_EQ(at_pause[3], 252);
  for (int line : {1, 101, 102, 250})
    EXPECT_EQ(Count(q2test::Line(20892525, "engine line " + std::to_string(line)) + "\n"), 1u) << line;
  auto requests = server.Requests(144);
  EXPECT_EQ(requests[0].capacity, 515u);
}

struct AddedObserver : C_Q2IPSecSystemObserver {
  StatusCode NetworkInterfaceAdded(const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface) override {
    added.push_back(rpInterface);
    return MSUCCESS;
  }
  std::vector<TRefPointer<C_Q2IPSecNetworkInterface>> added;
};

TEST_F(IPSecSystemScriptedTest, TheLoopbackContextIsMirroredAtStartAndDroppedByTheFirstChange) {
  q2test::ScriptedEngine server;
  UsePort(server.port());
  server.Handle(69, Contexts({{0x11, {192, 168, 7, 2}}, {0x12, {127, 0, 0, 1}}}));
  ASSERT_EQ(CreateIPSecSystem(), 0);
  // Both contexts were made interfaces while the system was built.
  std::vector<std::uint32_t> fetched;
  for (auto& r : server.Requests(64)) fetched.push_back(q2test::Get32(r.input, 0));
  EXPECT_EQ(fetched, (std::vector<std::uint32_t>{0x11, 0x12}));
  EXPECT_TRUE(q2test::Eventually([] { return m_grpIPSecSystem->GetInterfaceCount() == 1; }));
  AddedObserver observer;
  EXPECT_EQ(m_grpIPSecSystem->RegisterObserver(&observer), 0);
  ASSERT_EQ(observer.added.size(), 1u);
  EXPECT_EQ(observer.added[0]->GetEngineContext()->engine_handle, 0x11u);
  EXPECT_EQ(m_grpIPSecSystem->DeregisterObserver(&observer), 0);
  observer.added.clear();
}

TEST_F(IPSecSystemScriptedTest, ObserversHearOfEveryKnownInterfaceWhenTheyRegister) {
  q2test::ScriptedEngine server;
  UsePort(server.port());
  server.Handle(69, Contexts({{0x11, {10, 0, 0, 1}}, {0x12, {10, 0, 0, 2}}, {0x13, {10, 0, 0, 3}}}));
  ASSERT_EQ(CreateIPSecSystem(), 0);
  AddedObserver observer;
  EXPECT_EQ(m_grpIPSecSystem->RegisterObserver(&observer), 0);
  ASSERT_EQ(observer.added.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(observer.added[i]->GetEngineContext()->engine_handle, 0x11u + i);
  AddedObserver stranger;
  EXPECT_EQ(m_grpIPSecSystem->DeregisterObserver(&stranger), -5);
  EXPECT_TRUE(Logged(q2test::Line(21234571, "C_Q2IPSecSystem::DeregisterObserver Failed")));
  EXPECT_EQ(m_grpIPSecSystem->DeregisterObserver(&observer), 0);
  observer.added.clear();
}

// ---- one network interface and its pumps ----

struct RecordingObserver : C_Q2IPSecNetworkInterfaceObserver {
  void NetworkInterfaceRemoved() override { Note("removed", 0); }
  void SASoftLifetimeExceeded(const EngineEvent& e) override { Note("soft", e.type); }
  void SALifetimeExceeded(const EngineEvent& e) override { Note("hard", e.type); }
  void SAIdleTimeExceeded(const EngineEvent& e) override { Note("idle", e.type); }
  void SABundleNeeded(const EngineEvent& e) override { Note("acquire", e.type); }
  void IPAddressChanged(const EngineEvent& e) override { Note("address", e.type); }
  void IPAddressRemoved(const EngineEvent& e) override { Note("no address", e.type); }
  void OtherEngineEvent(const EngineEvent& e) override { Note("other", e.type); }
  void AuditRecordReceived(const AuditRecord& r) override { Note("audit", r.id); }
  void Note(const std::string& what, std::uint32_t type) {
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back(what + " " + std::to_string(type));
      count = seen.size();
    }
    if (on_note) on_note(count);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
  std::mutex lock;
  std::vector<std::string> seen;
  std::function<void(std::size_t)> on_note;
};

class IPSecInterfaceScriptedTest : public q2test::ScriptedTest {
 protected:
  void SetUp() override {
    ScriptedTest::SetUp();
    server_->Handle(80, [this](const Request&) -> Answer { return Next(events_); });
    server_->Handle(16, [this](const Request&) -> Answer { return Next(audits_); });
    StatusCode status = MSUCCESS;
    const std::uint8_t address[8] = {192, 168, 7, 2, 255, 255, 255, 0};
    std::uint8_t description[212] = {};
    for (int i = 0; i < 6; ++i) description[8 + i] = static_cast<std::uint8_t>(0xA0 + i);
    interface_ = new C_Q2IPSecNetworkInterface(status, nullptr, engine_, address, description);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(interface_->RegisterObserver(&observer_), 0);
  }
  void TearDown() override {
    if (interface_) interface_->DeregisterObserver(&observer_);
    interface_.Reset();
    ScriptedTest::TearDown();
    sleeps_.reset();  // after the pumps, which sleep through it
  }
  SleepRecorder& RecordSleeps() {
    sleeps_ = std::make_unique<SleepRecorder>();
    return *sleeps_;
  }
  std::unique_ptr<SleepRecorder> sleeps_;

  Answer Next(std::deque<Bytes>& queue) {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (queue.empty()) return Reply(0xE0000004u);
    Bytes reply = queue.front();
    queue.pop_front();
    return reply;
  }
  void Event(std::uint32_t type, std::array<std::uint8_t, 8> payload = {}) {
    Bytes reply = Reply(0, 56);
    std::memcpy(reply.data() + 8, &type, 4);
    std::memcpy(reply.data() + 8 + 16, payload.data(), 8);
    std::lock_guard<std::mutex> hold(queue_lock_);
    events_.push_back(reply);
  }
  // Waits until the engine's queues are drained by the pumps.
  void Drained() {
    const std::size_t asked = server_->Requests(80).size();
    ASSERT_TRUE(q2test::Eventually([&] {
      const std::size_t now = server_->Requests(80).size();
      std::lock_guard<std::mutex> hold(queue_lock_);
      return events_.empty() && audits_.empty() && now > asked + 1;
    }));
  }

  std::mutex queue_lock_;
  std::deque<Bytes> events_;
  std::deque<Bytes> audits_;
  RecordingObserver observer_;
  TRefPointer<C_Q2IPSecNetworkInterface> interface_;
};

TEST_F(IPSecInterfaceScriptedTest, AddressEventsChangeTheAddressOnlyWhenItDiffers) {
  SleepRecorder& sleeps = RecordSleeps();
  // The virtual adapter module reports a state and a value of 0: the adapter is released.
  server_->Handle(97, [](const Request& r) -> Answer {
    Bytes reply = Reply(0);
    Put32(reply, q2test::Get32(r.input, 8) == 3 ? 1 : 0);
    return reply;
  });
  server_->Handle(114, [](const Request&) -> Answer { return Reply(0); });

  Event(4, {192, 168, 7, 2, 255, 255, 255, 0});  // the interface's own address
  Drained();
  EXPECT_TRUE(observer_.Seen().empty());
  auto parameters = server_->Requests(97);
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(q2test::Get32(parameters[0].input, 4), 4u);
  EXPECT_EQ(q2test::Get32(parameters[0].input, 8), 3u);
  EXPECT_EQ(q2test::Get32(parameters[1].input, 8), 2u);
  EXPECT_EQ(server_->Requests(114).size(), 1u) << "the virtual adapter was released";
  bool waited = false;
  for (auto& s : sleeps.Sleeps()) waited = waited || s.first == 3000;
  EXPECT_TRUE(waited);

  Event(5);
  Event(4, {10, 9, 8, 7, 255, 0, 0, 0});
  Event(5);
  Event(5);  // already cleared
  Drained();
  EXPECT_EQ(observer_.Seen(), (std::vector<std::string>{"no address 5", "address 4", "no address 5"}));
  IPAddress now;
  interface_->GetAddress(now);
  EXPECT_EQ(now, IPAddress());
}

TEST_F(IPSecInterfaceScriptedTest, EventsReachTheirOperationAndAuditRecordsFollow) {
  for (std::uint32_t type : {0u, 2u, 6u, 7u, 8u, 10u, 13u, 14u, 30u}) Event(type);
  Bytes audit = Reply(0, 104);
  audit[8 + 8] = 9;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    audits_.push_back(audit);
  }
  Drained();
  ASSERT_TRUE(q2test::Eventually([this] { return observer_.Seen().size() == 7; }));
  EXPECT_EQ(observer_.Seen(), (std::vector<std::string>{"hard 2", "acquire 6", "soft 10", "idle 13", "other 14",
                                                         "other 30", "audit 9"}));
  EXPECT_EQ(interface_->GetMACAddress()[0], 0xA0);
  EXPECT_EQ(interface_->GetMACAddress()[5], 0xA5);

  RecordingObserver stranger;
  Mark();
  EXPECT_EQ(interface_->DeregisterObserver(&stranger), -5);
  EXPECT_TRUE(Logged(q2test::Line(59368054, "C_Q2IPSecNetworkInterface::DeregisterObserver Failed")));
}

TEST_F(IPSecInterfaceScriptedTest, SetRemovedDuringARoundStopsThePumpAfterTheEventInHand) {
  observer_.on_note = [this](std::size_t count) {
    if (count == 1) interface_->SetRemoved();
  };
  Event(14);
  Event(14);
  Event(14);
  ASSERT_TRUE(q2test::Eventually([this] { return observer_.Seen().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(observer_.Seen(), (std::vector<std::string>{"other 14", "removed 0"}));
  EXPECT_TRUE(interface_->IsRemoved());
  std::lock_guard<std::mutex> hold(queue_lock_);
  EXPECT_EQ(events_.size(), 2u) << "no more events are fetched";
}

TEST_F(IPSecInterfaceScriptedTest, TheInterfaceUnhooksItsPumpsAsItGoes) {
  auto nodes = [this] {
    int n = 0;
    for (Q2CallbackEntry* e = context_->dispatcher->entries; e != nullptr; e = e->next) ++n;
    return n;
  };
  EXPECT_EQ(nodes(), 2);
  interface_->DeregisterObserver(&observer_);
  interface_.Reset();
  EXPECT_EQ(nodes(), 0);
}

}  // namespace
