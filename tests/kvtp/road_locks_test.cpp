// The spin locks one packet takes: the look-ups and releases of the SAD, the SPD and the ARP table
// take none once the policy cache holds the packet's answer, and an outbound ESP packet takes one
// (the SA's per-packet state lock), a bypass packet at most one, and an inbound ESP packet one
// (the replay window's commit and the lifetime count together).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvtp/road/arp.h"
#include "kvtp/engine_context.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "support/road_driver.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kDevice[4] = {192, 168, 1, 10};
const UCHAR kRemote[4] = {10, 1, 2, 3};

std::vector<UCHAR> Frame(std::size_t length) { return kvroad::UdpFrame(kMac, kDevice, kRemote, length); }

class RoadLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver_.ok());
    IPSecEngineContext* engine = driver_.Engine();
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kDevice, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    ASSERT_EQ(IPSecEngine_set_ip_info(engine, &info), 0u);
    addARPEntry(engine->arp, kDevice, kMac);  // the tunnel's end is on the link, already known
  }

  // An ESP tunnel to the device's own address protecting everything both ways.
  void Protect() {
    IPSecEngineContext* engine = driver_.Engine();
    SADescription d = kvtest::TunnelEspSa(0x1001, kDevice);
    d.ipsec.padding_kind = 2;
    ASSERT_EQ(SAD_insert_sa(engine->sad, &d, 1, nullptr), 0u);
    ClearPolicies();
    Selector any{};
    for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
      SPDEntry* entry = nullptr;
      ASSERT_EQ(SPD_insert(engine->spd, direction, &any, SPD_ACTION_PROTECT, 2, nullptr, &entry), 0u);
      ASSERT_EQ(SABundle_insert(engine->spd, entry, &any, &d.index, 1, 3, nullptr, nullptr), 0u);
      SPDEntry_release(engine->spd, entry);
    }
  }

  void ClearPolicies() {
    IPSecEngineContext* engine = driver_.Engine();
    for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
      SPDEntry* entry = nullptr;
      while (SPD_enumerate(&entry, engine->spd, direction, nullptr) == 0) SPD_delete(engine->spd, entry);
    }
  }

  // The locks of one send through the road and its completion; the frame handed down is kept.
  std::uint64_t Outbound(const std::vector<UCHAR>& frame, std::vector<UCHAR>* sent = nullptr) {
    std::uint64_t before = os_spinlock_thread_count();
    EXPECT_EQ(driver_.Send(frame.data(), static_cast<UINT>(frame.size())), 0u);
    EXPECT_EQ(driver_.Sent().size(), 1u);
    if (sent != nullptr && !driver_.Sent().empty()) *sent = driver_.Sent().back().bytes;
    driver_.Complete();
    return os_spinlock_thread_count() - before;
  }

  kvroad::RoadDriver driver_{kMac, 64, 512, true};
};

TEST_F(RoadLocks, DatabaseLookupsAndReleasesTakeNoLock) {
  Protect();
  IPSecEngineContext* engine = driver_.Engine();
  Selector packet{};
  packet.destination_kind = SELECTOR_SINGLE;
  std::memcpy(packet.destination, kRemote, 4);
  packet.presence = SELECTOR_HAS_DESTINATION;
  sa_index index{0x1001, {kDevice[0], kDevice[1], kDevice[2], kDevice[3]}, SA_TYPE_ESP};
  for (int round = 0; round < 3; ++round) {
    std::uint64_t before = os_spinlock_thread_count();
    SPDEntry* entry = nullptr;
    SABundleEntry* bundle = nullptr;
    std::uint32_t entry_event = 0;
    std::uint32_t bundle_event = 0;
    ASSERT_EQ(SPD_lookup(&entry, &bundle, engine->spd, &packet, &entry_event, &bundle_event, 0), 0u);
    ASSERT_NE(bundle, nullptr);
    SADEntry* sa = nullptr;
    ASSERT_EQ(SAD_lookup(&sa, engine->sad, &index), 0u);
    EXPECT_EQ(SADEntry_release(engine->sad, sa), 0u);
    EXPECT_EQ(SPD_release_pair(engine->spd, entry, bundle), 0u);
    ASSERT_EQ(SPD_check_inbound(&entry, &bundle, engine->spd, &packet, &index, 1, &entry_event, &bundle_event, 0), 0u);
    EXPECT_EQ(SPD_release_pair(engine->spd, entry, bundle), 0u);
    // The first round fills the two policy caches under the SPD lock.
    if (round > 0) {
      EXPECT_EQ(os_spinlock_thread_count() - before, 0u) << "round " << round;
    }
  }
}

TEST_F(RoadLocks, AnOutboundEspPacketTakesOneLock) {
  Protect();
  for (std::size_t length : {64u, 1400u}) {
    std::vector<UCHAR> frame = Frame(length);
    std::vector<UCHAR> esp;
    Outbound(frame, &esp);  // the first packet fills the policy cache and makes the SA's contexts
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Outbound(frame, &esp), 1u) << length << " bytes";
    ASSERT_GT(esp.size(), 14u + 9);
    EXPECT_EQ(esp[14 + 9], 50) << "not ESP";
  }
}

TEST_F(RoadLocks, AnInboundEspPacketTakesOneLock) {
  Protect();
  for (std::size_t length : {64u, 1400u}) {
    // ESP frames to the device's own address, made by the outbound road; their inner packets go
    // to another host, so the virtual-adapter fix-up looks through the engine contexts.
    std::vector<std::vector<UCHAR>> esp(5);
    for (std::vector<UCHAR>& frame : esp) Outbound(Frame(length), &frame);
    for (std::size_t i = 0; i < esp.size(); ++i) {
      std::uint64_t before = os_spinlock_thread_count();
      ASSERT_EQ(driver_.Receive(esp[i].data(), static_cast<UINT>(esp[i].size())), 0u);
      ASSERT_EQ(driver_.Indicated().size(), 1u) << "not delivered";
      driver_.Complete();
      std::uint64_t taken = os_spinlock_thread_count() - before;
      if (i > 0 || length != 64) {  // the very first fills the inbound policy cache
        EXPECT_EQ(taken, 1u) << length << " bytes, packet " << i;
      }
    }
    // A replay is still dropped, now before its ICV, without a lock.
    std::uint64_t before = os_spinlock_thread_count();
    ASSERT_EQ(driver_.Receive(esp[2].data(), static_cast<UINT>(esp[2].size())), 0u);
    EXPECT_TRUE(driver_.Indicated().empty());
    driver_.Complete();
    EXPECT_EQ(os_spinlock_thread_count() - before, 0u) << length << " bytes, replay";
  }
}

TEST_F(RoadLocks, ABypassPacketTakesAtMostOneLock) {
  std::vector<UCHAR> frame = Frame(64);
  Outbound(frame);
  EXPECT_LE(Outbound(frame), 1u);
}

}  // namespace
