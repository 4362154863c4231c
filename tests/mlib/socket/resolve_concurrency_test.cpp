// Name resolution from many threads: the name service's one shared record is only ever used by
// one thread at a time, under the module's global Mutex.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/mlibinit.h"
#include "mlib/socket/resolvename.h"
#include "mlib_test_support.h"
#include "winsock/winsock.h"

namespace {

std::atomic<int> g_inside{0};
std::atomic<int> g_mostInside{0};

// Answers "host-N" with 10.0.0.N, slowly enough that unserialised callers would overlap.
int SlowLookup(const char* name, std::uint8_t address[4]) {
  int now = ++g_inside;
  int most = g_mostInside.load();
  while (now > most && !g_mostInside.compare_exchange_weak(most, now)) {
  }
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  const std::uint8_t found[4] = {10, 0, 0, static_cast<std::uint8_t>(std::atoi(name + 5))};
  std::memcpy(address, found, 4);
  --g_inside;
  return 0;
}

class ResolveConcurrencyTest : public mlibtest::DeviceRootTest {};

TEST_F(ResolveConcurrencyTest, LookupsAreSerialised) {
  std::filesystem::create_directory(Host("/Windows"));
  ASSERT_EQ(mLib::Initialize(), MSUCCESS);
  winsock::SetHostLookup(SlowLookup);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 25; ++i) {
        const int n = t * 25 + i + 1;
        const std::string name = "host-" + std::to_string(n);
        IPAddress address;
        if (address.ResolveName(name.c_str()) != MSUCCESS || address != IPAddress(10, 0, 0, static_cast<uint8_t>(n)))
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g_mostInside.load(), 1);

  winsock::SetHostLookup(nullptr);
  mLib::Terminate();
}

}  // namespace
