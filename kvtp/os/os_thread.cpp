// The engine's clock, thread start and sleep.
#include <atomic>
#include <cstring>

#include "coredll/coredll.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"

namespace {

// Milliseconds of the high-resolution counter, or of the tick count when the counter cannot be
// read or reads 0.
std::uint64_t DeviceTime() {
  LARGE_INTEGER count{};
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || count.QuadPart == 0 ||
      frequency.QuadPart <= 0)
    return GetTickCount();
  // count × 1000 / frequency, without overflowing for a large count.
  auto counts = static_cast<std::uint64_t>(count.QuadPart);
  auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
  return counts / perSecond * 1000 + counts % perSecond * 1000 / perSecond;
}

// The device clock: its time is DeviceTime, and its waits sleep on an event that WakeAll sets.
// Steps of at most 50 ms bound what a wake-up lost between two waiters can cost.
class DeviceClock final : public ndis::Clock {
 public:
  DeviceClock() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  std::uint64_t NowMs() override { return DeviceTime(); }

  void WaitUntil(std::uint64_t deadlineMs, const std::atomic<bool>& wake) override {
    for (;;) {
      if (wake.load()) return;
      std::uint64_t now = NowMs();
      if (now >= deadlineMs) return;
      std::uint64_t left = deadlineMs - now;
      WaitForSingleObject(wake_, left > 50 ? 50 : static_cast<DWORD>(left));
    }
  }

  void WakeAll() override { SetEvent(wake_); }

 private:
  HANDLE wake_;
};

ndis::Clock& DeviceClockInstance() {
  // Made once and kept for the life of the process: the tick thread may wait on it to the end.
  static DeviceClock* clock = new DeviceClock;
  return *clock;
}

std::atomic<ndis::Clock*> g_testClock{nullptr};

// The parameter block of a started thread: the routine, the length and the copied data.
struct ThreadBlock {
  os_thread_routine routine;
  std::uint32_t length;
  std::uint32_t reserved;
  // the data follows
};

// The start routine of every thread the layer starts.
DWORD ThreadStartRoutine(void* parameter) {
  auto* block = static_cast<ThreadBlock*>(parameter);
  block->routine(block + 1, block->length);
  os_free(block);
  return 0;
}

}  // namespace

std::uint64_t os_get_time() { return os_clock().NowMs(); }

ndis::Clock& os_clock() {
  ndis::Clock* clock = g_testClock.load();
  return clock != nullptr ? *clock : DeviceClockInstance();
}

void os_set_clock(ndis::Clock* clock) { g_testClock.store(clock); }

std::uint32_t os_thread_start(os_thread_routine routine, const void* data, std::uint32_t length) {
  if (length > 0xFFFFFFFFu - sizeof(ThreadBlock)) return IPSEC_OUT_OF_MEMORY;
  auto* block = static_cast<ThreadBlock*>(os_malloc(static_cast<std::uint32_t>(sizeof(ThreadBlock)) + length));
  if (block == nullptr) return IPSEC_OUT_OF_MEMORY;
  block->routine = routine;
  block->length = length;
  block->reserved = 0;
  os_memcpy(block + 1, data, length);
  // The smallest stack is asked for; the host gives what threads need.
  HANDLE thread = CreateThread(nullptr, 1024, ThreadStartRoutine, block, 0, nullptr);
  if (thread == nullptr) {
    os_free(block);
    return IPSEC_FAILURE;
  }
  CloseHandle(thread);  // detached: the starter keeps no handle
  return IPSEC_SUCCESS;
}

void os_sleep(std::uint32_t milliseconds) { Sleep(milliseconds); }
