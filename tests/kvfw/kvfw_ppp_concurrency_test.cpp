// kvfw's PPP roads from several threads at once on one line: frames from the wire and from the
// stack cross the engine while receive completions come in; every frame arrives, every send
// completes and the pools and counts end empty.
#include <thread>

#include "tests/kvfw/ppp_fixture.h"

namespace kvtest {
namespace {

constexpr UCHAR kDevice[4] = {10, 0, 0, 2};
constexpr UCHAR kGateway[4] = {10, 0, 0, 1};
const Bytes kAddressControlIp = {0xFF, 0x03, 0x00, 0x21};

class KvFwPppConcurrency : public PppFixture {};

TEST_F(KvFwPppConcurrency, ReceiveAndSendOnOneLineFromManyThreads) {
  ndis::AsyncMac::Config config;
  Bind(config);
  Dial();
  ASSERT_EQ(SetLinkInfo(PPP_COMPRESS_ADDRESS_CONTROL, 0), NDIS_STATUS_SUCCESS);
  constexpr int kFrames = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const Bytes frame = Framed(kAddressControlIp, IcmpEcho(kGateway, kDevice, 8, static_cast<std::uint16_t>(t * kFrames + i)));
        if (mac_->Receive(frame) != NDIS_STATUS_SUCCESS) failures.fetch_add(1);
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const Bytes frame = Framed(kAddressControlIp, IcmpEcho(kDevice, kGateway, 0, static_cast<std::uint16_t>(t * kFrames + i)));
        if (wan_.Send(frame.data(), frame.size()) != NDIS_STATUS_PENDING) failures.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kFrames; ++i) KvFw_ReceiveComplete(mac_->LinkContext(0));
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Stack().size(), 2u * kFrames);
  EXPECT_EQ(mac_->Sent().size(), 2u * kFrames);
  for (const Bytes& sent : mac_->Sent()) ASSERT_EQ(sent[0], 0x00) << "compressed address and control";
  EXPECT_EQ(wan_.SendsOutstanding(), 0u);
  EXPECT_EQ(adapter_->outstanding_sends.load(), 0);
  for (NDIS_HANDLE pool : {adapter_->send_pool, adapter_->receive_pool, adapter_->engine_pool})
    EXPECT_EQ(NdisPacketPoolUsage(pool), 0u);
}

}  // namespace
}  // namespace kvtest
