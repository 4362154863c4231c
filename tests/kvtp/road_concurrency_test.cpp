// The packet road from several threads at once on one SA: every outbound packet gets its own
// sequence number, every given packet comes back once, and the inbound road accepts or drops
// each packet exactly once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "road_fixture.h"

namespace roadtest {
namespace {

using RoadConcurrencyTest = RoadFixture;

TEST_F(RoadConcurrencyTest, ThreadsShareOneSaBothWays) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 30;  // the fake driver's pool holds 256 packets
  SADescription sa = EspSa(0xC001, kGateway);
  sa.ipsec.replay_window = 256;
  Sa(Device(), sa);
  Sa(Gateway(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {sa.index});

  // The frames are made first: MakeFrame is not the engine's to share.
  std::vector<std::vector<PNDIS_PACKET>> frames(kThreads);
  for (auto& list : frames)
    for (int i = 0; i < kPerThread; ++i) {
      Bytes ip = Ping(kDevice, kRemoteHost, static_cast<std::uint16_t>(i));
      list.push_back(driver_.MakeFrame(Frame(kGatewayMac, kDeviceMac, ip)));
      given_.push_back(list.back());
    }
  std::vector<std::thread> threads;
  for (auto& list : frames)
    threads.emplace_back([&, list] {
      for (PNDIS_PACKET packet : list)
        EXPECT_EQ(driver_.Table()->driver_send_from_stack(driver_.Handle(), device_->context, packet, nullptr), 0u);
    });
  for (auto& thread : threads) thread.join();
  threads.clear();

  auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), std::size_t{kThreads * kPerThread});
  std::set<std::uint32_t> sequences;
  for (auto& handed : sent) sequences.insert(Be32(handed.bytes, 14 + 24));
  EXPECT_EQ(sequences.size(), sent.size()) << "a sequence number was used twice";
  EXPECT_EQ(*sequences.begin(), 1u);
  EXPECT_EQ(*sequences.rbegin(), static_cast<std::uint32_t>(sent.size()));

  ExpectEveryGivenPacketBackOnce();
  ReleaseGiven();

  // In order by sequence number, dealt to the threads in turn.
  std::vector<Bytes> ordered(sent.size());
  for (auto& handed : sent) ordered[Be32(handed.bytes, 14 + 24) - 1] = handed.bytes;
  std::vector<std::vector<PNDIS_PACKET>> inbound(kThreads);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    inbound[i % kThreads].push_back(driver_.MakeFrame(ordered[i]));
    given_.push_back(inbound[i % kThreads].back());
  }
  for (auto& list : inbound)
    threads.emplace_back([&, list] {
      for (PNDIS_PACKET packet : list)
        EXPECT_EQ(driver_.Table()->driver_receive_from_adapter(driver_.Handle(), gateway_->context, packet, nullptr),
                  0u);
    });
  for (auto& thread : threads) thread.join();
  std::uint64_t replayed = engine_total(Gateway(), &IPSecEngineCounters::replay_below_window) +
                           engine_total(Gateway(), &IPSecEngineCounters::replay_seen);
  EXPECT_EQ(driver_.Indicated().size() + replayed, ordered.size());
  EXPECT_GE(driver_.Indicated().size(), ordered.size() / 2) << "most arrive within the window";
  ExpectEveryGivenPacketBackOnce();
}

}  // namespace
}  // namespace roadtest
