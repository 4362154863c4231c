// The engine's threads: the 50 ms tick on a manual clock, start and stop under concurrent
// registrations, and counters and lists shared between the roads, the tick and enumeration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/os/os_layer.h"
#include "support/eventually.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

using EngineThreadsTest = EngineTest;

TEST_F(EngineThreadsTest, TickRunsEvery50MillisecondsOfTheClock) {
  FakeDriver driver;
  ASSERT_EQ(driver.Register(), 0u);
  FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  IPSecEngineContext* context = EngineOf(adapter->context);
  clock_.WaitForSleepers(1);  // the tick thread sleeps
  std::uint64_t passes = driver_tick_passes();

  clock_.Advance(49);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(driver_tick_passes(), passes);
  clock_.Advance(1);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(driver_tick_passes(), passes + 1);

  // The tick drives the context's own work: its statistics events come at the interval.
  std::uint32_t interval = 100;
  IPSecEngine_set_parameter(context, 3, &interval, 4);
  engine_count(engine_counters(context).outbound_bundles_completed, std::uint64_t{2});
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(50);
    clock_.WaitForSleepers(1);
  }
  EXPECT_EQ(driver_tick_passes(), passes + 11);
  EngineEvent event{};
  int statistics = 0;
  while (EventEngine_get_next_event(context->events, &event) == 0)
    if (event.type == ENGINE_EVENT_STATISTICS) ++statistics;
  EXPECT_EQ(statistics, 2);  // the increase, then one with zeros

  EXPECT_EQ(driver.Deregister(), 0u);  // the last reference: the tick thread stops and is joined
  EXPECT_EQ(driver_engine_references(), 0);
}

TEST_F(EngineThreadsTest, ConcurrentRegistrationsStartTheEngineOnce) {
  constexpr int kDrivers = 8;
  std::vector<std::unique_ptr<FakeDriver>> drivers;
  for (int i = 0; i < kDrivers; ++i) drivers.push_back(std::make_unique<FakeDriver>());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (auto& driver : drivers)
      threads.emplace_back([&driver, &failures] {
        if (driver->Register() != 0) ++failures;
        FakeAdapter* adapter = driver->AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
        if (driver->CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth") != 0) ++failures;
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(driver_engine_references(), kDrivers);
    threads.clear();
    for (auto& driver : drivers)
      threads.emplace_back([&driver, &failures] {
        if (driver->Deregister() != 0) ++failures;
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(driver_engine_references(), 0);
    EXPECT_EQ(os_allocation_total(), 0u);
  }
}

TEST_F(EngineThreadsTest, CountersAndListsHoldUnderTrafficTicksAndEnumeration) {
  FakeDriver driver(64, 128);
  ASSERT_EQ(driver.Register(), 0u);
  FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  IPSecEngineContext* context = EngineOf(adapter->context);
  const KVIPSecEngineTable* table = driver.Table();
  std::atomic<bool> stop{false};

  // Ticks and enumeration run beside the traffic; other adapters come and go.
  std::thread ticker([&] {
    while (!stop) {
      clock_.Advance(50);
      std::this_thread::yield();
    }
  });
  std::thread enumerator([&] {
    while (!stop) {
      IPSecEngineContext* found = nullptr;
      IPSecEngineIPInfo ip{};
      for (std::uint32_t status = IPSecEngine_enumerate_contexts(nullptr, &found, &ip, nullptr, nullptr); status == 0;
           status = IPSecEngine_enumerate_contexts(nullptr, &found, &ip, nullptr, found)) {
      }
      IPSecEngineStatistics statistics;
      IPSecEngine_get_statistics(context, &statistics);
    }
  });
  std::thread churn([&] {
    FakeDriver other;
    ASSERT_EQ(other.Register(), 0u);
    const UCHAR mac[6] = {0, 9, 9, 9, 9, 9};
    FakeAdapter* extra = other.AddAdapter(KVIPSEC_MEDIUM_802_3, mac);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(other.CreateContext(extra, KVIPSEC_MEDIUM_802_3, u"churn"), 0u);
      IPSecEngineIPInfo info{{10, 0, 0, static_cast<std::uint8_t>(i)}, {255, 0, 0, 0}};
      IPSecEngine_set_ip_info(EngineOf(extra->context), &info);
      ASSERT_EQ(other.DestroyContext(extra), 0u);
    }
    ASSERT_EQ(other.Deregister(), 0u);
  });

  constexpr int kSenders = 4;
  constexpr int kFrames = 200;
  driver.complete_inline = true;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < kFrames; ++i) {
        PNDIS_PACKET packet = driver.MakeFrame(std::vector<UCHAR>(60, 0x11));
        EXPECT_EQ(table->driver_send_from_stack(driver.Handle(), adapter->context, packet, nullptr), 0u);
        driver.Free(packet);  // its send was completed before the slot returned
      }
    });
  for (auto& sender : senders) sender.join();
  churn.join();
  stop = true;
  ticker.join();
  enumerator.join();

  EXPECT_EQ(engine_total(context, &IPSecEngineCounters::frames_from_stack), std::uint64_t{kSenders * kFrames});
  EXPECT_EQ(engine_total(context, &IPSecEngineCounters::bytes_from_stack), std::uint64_t{kSenders * kFrames * 60});
  EXPECT_EQ(driver.Completed().size(), std::size_t{kSenders * kFrames});
  EXPECT_EQ(driver.Deregister(), 0u);
  EXPECT_EQ(driver.PacketsInUse(), 0u);
}

// Threads log while the file is moved away again and again: every line lands whole and once, in
// the file at the path or in one moved away, and the writers share the open file between moves.
TEST_F(EngineThreadsTest, LogLinesOfManyThreadsSurviveTheFileMovingAway) {
  constexpr int kWriters = 4;
  constexpr int kLines = 400;
  const std::string folder = root_ + "/Windows/KestrovaVPNLogs";
  const std::string host = folder + "/kvfl_Log.txt";
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([w, &running] {
      for (int i = 0; i < kLines; ++i) os_log_printf(0x20, 9, "writer %d line %d", w, i);
      running.fetch_sub(1);
    });
  int moved = 0;
  while (running.load() > 0) {
    std::error_code error;
    std::filesystem::rename(host, folder + "/moved" + std::to_string(moved) + ".txt", error);
    if (!error) ++moved;
    std::this_thread::yield();
  }
  for (std::thread& writer : writers) writer.join();

  std::set<std::string> seen;
  std::size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::istringstream each(text.str());
    for (std::string line; std::getline(each, line);) {
      ++lines;
      const auto body = line.find(":         9:");
      ASSERT_NE(body, std::string::npos) << "a torn line: " << line;
      ASSERT_EQ(line.back(), '\r') << line;
      seen.insert(line.substr(body));
    }
  }
  EXPECT_EQ(lines, std::size_t{kWriters * kLines});
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kLines});
}

// Readers on more threads than the domain has slots (so some share one) each hold a section; a
// synchronize made meanwhile returns only once the last of them has left.
TEST(OsReadSections, SynchronizeWaitsForReadersOfEveryThread) {
  static os_read_domain domain{};
  os_read_domain_init(&domain);
  constexpr int kReaders = static_cast<int>(kOsReadSlots) + 4;
  std::atomic<int> in{0};
  std::atomic<int> let_go{-1};  // readers with a lower number leave
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::uint32_t token = os_read_enter(&domain);
      ++in;
      for (int seen = let_go.load(); seen < r; seen = let_go.load()) let_go.wait(seen);
      os_read_leave(&domain, token);
    });
  }
  while (in.load() != kReaders) std::this_thread::yield();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    os_read_synchronize(&domain);
    done = true;
  });
  for (int r = 0; r < kReaders; ++r) {
    // Time for a synchronize that missed a reader to return (it must not).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "returned with reader " << r << " and later ones still in";
    let_go = r;
    let_go.notify_all();
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(done.load());
}

// Readers on many threads follow a published record while a writer replaces it, waits for the
// readers and frees the old one: no reader sees a record freed under it (the sanitizers check).
TEST(OsReadSections, ReadersNeverSeeAFreedRecord) {
  struct Record {
    std::uint64_t value;
    std::uint64_t check;
  };
  static os_read_domain domain{};
  os_read_domain_init(&domain);
  std::atomic<Record*> current{new Record{0, ~std::uint64_t{0}}};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::uint32_t token = os_read_enter(&domain);
        Record* record = current.load(std::memory_order_acquire);
        if (record->check != ~record->value) ++bad;
        os_read_leave(&domain, token);
      }
    });
  }
  for (std::uint64_t n = 1; n <= 2000; ++n) {
    Record* old = current.exchange(new Record{n, ~n}, std::memory_order_acq_rel);
    os_read_synchronize(&domain);
    old->value = 1;  // a reader still on it would see the check fail, and the sanitizers the write
    delete old;
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  delete current.load();
  EXPECT_EQ(bad.load(), 0u);
}

// Counts made on more threads than there are shards (so some share one), and SAD and SPD look-ups
// on each, add up whole in the statistics record and the databases' statistics.
TEST_F(EngineThreadsTest, CountsOnManyThreadsAddUpInTheStatistics) {
  FakeDriver driver;
  ASSERT_EQ(driver.Register(), 0u);
  FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
  ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  IPSecEngineContext* context = EngineOf(adapter->context);
  IPSecEngineStatistics before{};
  ASSERT_EQ(IPSecEngine_get_statistics(context, &before), 0u);
  constexpr int kThreads = static_cast<int>(kEngineCounterShards) + 5;
  constexpr int kCounts = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([context] {
      const sa_index missing{0x9999, {10, 9, 9, 9}, SA_TYPE_ESP};
      Selector packet{};
      for (int i = 0; i < kCounts; ++i) {
        engine_count(engine_counters(context).frames_received);
        engine_count(engine_counters(context).replay_seen);
        SADEntry* sa = nullptr;
        SAD_lookup(&sa, context->sad, &missing);
        SPDEntry* entry = nullptr;
        SABundleEntry* bundle = nullptr;
        std::uint32_t entry_event = 0, bundle_event = 0;
        if (SPD_lookup(&entry, &bundle, context->spd, &packet, &entry_event, &bundle_event, 0) == 0)
          SPD_release_pair(context->spd, entry, bundle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  constexpr std::uint64_t kAll = std::uint64_t{kThreads} * kCounts;
  IPSecEngineStatistics after{};
  ASSERT_EQ(IPSecEngine_get_statistics(context, &after), 0u);
  EXPECT_EQ(after.counters.frames_received - before.counters.frames_received, kAll);
  EXPECT_EQ(after.counters.replay_seen - before.counters.replay_seen, kAll);
  EXPECT_EQ(engine_total(context, &IPSecEngineCounters::frames_received) - before.counters.frames_received, kAll);
  EXPECT_EQ(after.sad.lookups - before.sad.lookups, kAll);
  EXPECT_EQ(after.sad.lookups_failed - before.sad.lookups_failed, kAll);
  EXPECT_EQ(after.spd.outbound_lookups - before.spd.outbound_lookups, kAll);
  // Every reference the look-ups took was given back, whichever thread counted it.
  EXPECT_EQ(after.spd.entry_references, before.spd.entry_references);
  EXPECT_EQ(after.spd.bundle_references, before.spd.bundle_references);
  EXPECT_EQ(after.sad.references, before.sad.references);
  EXPECT_EQ(driver.Deregister(), 0u);
}

TEST(OsThread, RunsOnACopyOfItsDataAndFreesIt) {
  static std::atomic<int> seen{0};
  static std::atomic<bool> done{false};
  std::uint32_t before = os_allocation_total();
  int data[3] = {4, 5, 6};
  ASSERT_EQ(os_thread_start(
                [](void* copy, std::uint32_t length) {
                  auto* values = static_cast<int*>(copy);
                  seen = (length == sizeof(int) * 3) ? values[0] + values[1] + values[2] : -1;
                  done = true;
                },
                data, sizeof data),
            0u);
  data[0] = 100;  // the thread has its own copy
  while (!done) std::this_thread::yield();
  EXPECT_EQ(seen.load(), 15);
  // The block is freed when the routine returns, just after it set the flag.
  kvtest::Eventually([before] { return os_allocation_total() == before; });
  EXPECT_EQ(os_allocation_total(), before);
}

}  // namespace
