// Claims of the virtual adapters from many threads at once: each adapter goes to one claimer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/device/virtual_adapter.h"

namespace {

TEST_F(EngineTest, ConcurrentClaimsAreExclusive) {
  FakeDriver driver(16, 32);
  ASSERT_EQ(driver.Register(), 0u);
  constexpr int kAdapters = 4;
  constexpr int kClaimers = 8;
  for (int i = 0; i < kAdapters; ++i) {
    const UCHAR mac[6] = {0x00, 0x02, 0x00, 0x00, 0x00, static_cast<UCHAR>(i + 1)};
    FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_WAN, mac);
    std::u16string name = u"KVTP Line ";
    name.push_back(static_cast<char16_t>(u'0' + i));
    ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_WAN, name), 0u);
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<IPSecEngineContext*> claimed(kClaimers, nullptr);
    std::vector<std::uint32_t> results(kClaimers, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClaimers; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        results[t] = IPSecEngine_claim_unused_virtual_adapter(nullptr, &claimed[t]);
      });
    go.store(true);
    for (auto& thread : threads) thread.join();
    std::set<IPSecEngineContext*> distinct;
    int refused = 0;
    for (int t = 0; t < kClaimers; ++t) {
      if (results[t] == 0) {
        EXPECT_TRUE(distinct.insert(claimed[t]).second) << "a context claimed twice";
      } else {
        EXPECT_EQ(results[t], IPSEC_NOT_FOUND);
        EXPECT_EQ(claimed[t], nullptr);
        ++refused;
      }
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kAdapters));
    EXPECT_EQ(refused, kClaimers - kAdapters);
    for (IPSecEngineContext* context : distinct) EXPECT_EQ(VirtualAdapter_release(context), 0u);
  }
  driver.Deregister();
}

}  // namespace
