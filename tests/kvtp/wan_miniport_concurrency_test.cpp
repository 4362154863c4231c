// The WAN miniport's call timer against a status indication of the engine: the timer routine has
// started and waits for the adapter's lock while the indication, holding that lock, cancels the
// timer. Both must return. A clock whose reads the test holds back pins the timer thread at the
// moment the routine is about to start; the dial is held in the DIALING state by the RAS
// stand-in's listener, so that the routine goes for the lock.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/virtual_adapter.h"
#include "kvtp/device/wan_miniport.h"
#include "kvtp/engine_context.h"
#include "kvtp/interface_driver.h"
#include "support/engine_contexts.h"
#include "tools/kvdevhost/wan_host.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// A clock that stands still; while it is closed, the thread that sleeps on it (the layer's timer
// thread) is held in its next read of the time, with the layer's timer lock held.
class GatedClock final : public ndis::Clock {
 public:
  std::uint64_t NowMs() override {
    std::unique_lock<std::mutex> hold(lock_);
    if (!open_ && std::this_thread::get_id() == sleeper_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return open_; });
      held_ = false;
    }
    return 5000;
  }
  void WaitUntil(std::uint64_t deadline, const std::atomic<bool>& wake) override {
    std::unique_lock<std::mutex> hold(lock_);
    sleeper_ = std::this_thread::get_id();
    changed_.notify_all();
    changed_.wait(hold, [&] { return wake.load() || deadline <= 5000; });
  }
  void WakeAll() override {
    std::lock_guard<std::mutex> hold(lock_);
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 1s, [&] { return held_; });
  }
  bool WaitSleeper() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 1s, [&] { return sleeper_ != std::thread::id(); });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  bool held_ = false;
  std::thread::id sleeper_;
};

// What must come within a second; otherwise the run ends here, so that the test fails instead of
// waiting for ever (its threads could not be joined).
void MustHappen(bool happened, const char* what) {
  if (happened) return;
  ADD_FAILURE() << what;
  std::fflush(stdout);
  std::_Exit(1);
}

void MustReturn(std::future<void>& step, const char* what) {
  MustHappen(step.wait_for(1s) == std::future_status::ready,
             (std::string(what) + " did not return within a second: the timer routine and the status "
                                  "indication wait for each other").c_str());
}

// Whether the thread sleeps (blocked on a lock, here).
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

class WanMiniportTimerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
    driver_forget_stream_device();
    ASSERT_EQ(DriverEntry(host_.DriverObject(), nullptr), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host_.Initialize(u"Comm\\KVTP\\Parms"), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    host_.Halt();
    host_.Unload();
    driver_forget_stream_device();
    EngineTest::TearDown();
  }

  kvdevhost::WanHost host_;
};

TEST_F(WanMiniportTimerTest, TimerRoutineWaitingForTheLockDoesNotHoldUpAStatusIndicationThatCancelsIt) {
  NDIS_HANDLE line = kvtest::WanContext()->adapter->driver_adapter;
  const KVIPSecInterfaceDriverDescriptor& callbacks = kvtest::WanContext()->adapter->driver->descriptor;
  PNDIS_MINIPORT_TIMER timer = WanMiniport_call_timer(line);
  ASSERT_EQ(host_.ProviderInitialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(host_.Open(), NDIS_STATUS_SUCCESS);
  GatedClock clock;
  ndis::SetClock(&clock);
  // The layer's timer thread runs and sleeps on the clock.
  NDIS_TIMER wake_up;
  NdisInitializeTimer(&wake_up, [](PVOID, PVOID, PVOID, PVOID) {}, nullptr);
  NdisSetTimer(&wake_up, 1000000);
  MustHappen(clock.WaitSleeper(), "the timer thread sleeps on the clock");
  BOOLEAN cancelled = 0;
  NdisCancelTimer(&wake_up, &cancelled);

  // The dial stops at DIALING until the test lets it go on.
  std::mutex lock;
  std::condition_variable changed;
  bool dialing = false;
  bool go_on = false;
  host_.SetCallStateListener([&](ULONG state) {
    if (state != LINECALLSTATE_DIALING) return;
    std::unique_lock<std::mutex> hold(lock);
    dialing = true;
    changed.notify_all();
    changed.wait(hold, [&] { return go_on; });
  });
  std::future<void> dial = std::async(std::launch::async, [&] { host_.MakeCall(); });
  {
    std::unique_lock<std::mutex> hold(lock);
    MustHappen(changed.wait_for(hold, 1s, [&] { return dialing; }), "the dial reaches DIALING");
  }

  // The timer falls due; the timer thread is held just before it starts the routine.
  clock.Close();
  NdisMSetTimer(timer, 0);
  MustHappen(clock.WaitHeld(), "the timer thread comes to the time");

  // The engine releases the virtual adapter: the indication takes the adapter's lock and cancels
  // the timer, which needs the timer lock the held thread has.
  std::atomic<pid_t> indicating{0};
  std::future<void> indication = std::async(std::launch::async, [&] {
    indicating = static_cast<pid_t>(syscall(SYS_gettid));
    callbacks.IndicateStatus(line, kVirtualAdapterReleased, nullptr, 0);
  });
  kvtest::Eventually([&] { return indicating != 0 && Sleeping(indicating); });

  // The routine starts, sees DIALING and waits for the adapter's lock.
  clock.Open();
  MustReturn(indication, "the status indication");
  std::future<void> cancel = std::async(std::launch::async, [&] {
    BOOLEAN was_armed = 0;
    NdisMCancelTimer(timer, &was_armed);  // returns once the routine has finished
  });
  MustReturn(cancel, "the timer routine");
  {
    std::lock_guard<std::mutex> hold(lock);
    go_on = true;
  }
  changed.notify_all();
  MustReturn(dial, "the dial");
  NdisMCancelTimer(timer, &cancelled);  // the dial's own timer, before time moves on

  bool disconnected = false;
  for (const NDIS_TAPI_EVENT& e : host_.Events())
    disconnected = disconnected || (e.ulMsg == LINE_CALLSTATE && e.ulParam1 == LINECALLSTATE_DISCONNECTED);
  EXPECT_TRUE(disconnected) << "the release ended the call";
  host_.SetCallStateListener(nullptr);
  ndis::SetClock(&clock_);
}

// A drop of the call that races the engine's release of the virtual adapter takes the line
// down once: both change the call's state under the adapter's lock.
TEST_F(WanMiniportTimerTest, ADropRacingTheEnginesReleaseTakesTheLineDownOnce) {
  NDIS_HANDLE line = kvtest::WanContext()->adapter->driver_adapter;
  const KVIPSecInterfaceDriverDescriptor& callbacks = kvtest::WanContext()->adapter->driver->descriptor;
  ASSERT_EQ(host_.ProviderInitialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(host_.Open(), NDIS_STATUS_SUCCESS);
  auto line_downs = [&] {
    const std::vector<NDIS_STATUS> statuses = host_.Statuses();
    return std::count(statuses.begin(), statuses.end(), NDIS_STATUS_WAN_LINE_DOWN);
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(host_.MakeCall(), NDIS_STATUS_SUCCESS);
    const auto before = line_downs();
    std::atomic<int> ready{0};
    auto together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread drop([&] {
      together();
      host_.Drop();
    });
    std::thread release([&] {
      together();
      callbacks.IndicateStatus(line, kVirtualAdapterReleased, nullptr, 0);
    });
    drop.join();
    release.join();
    EXPECT_EQ(line_downs() - before, 1);
    ASSERT_EQ(host_.CloseCall(), NDIS_STATUS_SUCCESS);
  }
}

}  // namespace
