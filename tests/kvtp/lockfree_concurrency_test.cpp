// The packet road's lock-free reads of the databases against their writers: SA look-ups while
// other SAs come and go and the table grows, policy look-ups while entries and bundles in front
// of the matching one come and go and the caches flush and age, and packets through both roads
// while SAs, policies and ARP entries change; the walk of the active engine contexts while
// contexts come, go and are freed. A record that stays must always be found, every
// reference comes back, and ThreadSanitizer sees every shared word.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kvtp/road/arp.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_context.h"
#include "kvtp/db/event_engine.h"
#include "road_fixture.h"

namespace roadtest {
namespace {

using LockFreeDatabases = EngineTest;

TEST_F(LockFreeDatabases, SaLookupsAlwaysFindTheSasThatStay) {
  EventEngine* events = nullptr;
  AuditEngine* audit = nullptr;
  SAD* sad = nullptr;
  ASSERT_EQ(EventEngine_create(&events, 100), 0u);
  ASSERT_EQ(AuditEngine_create(&audit, 20, events), 0u);
  ASSERT_EQ(SAD_create(&sad, nullptr, audit, events), 0u);
  constexpr std::uint32_t kStaying = 200;
  for (std::uint32_t spi = 1; spi <= kStaying; ++spi) {
    SADescription d = AhTunnelSa(spi);
    ASSERT_EQ(SAD_insert_sa(sad, &d, spi, nullptr), 0u);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> missed{0};
  std::vector<std::thread> writers;
  // Thousands of SAs in and out: the table splits its buckets and doubles its array meanwhile.
  // Every third one stays, and the readers look for it from then on.
  constexpr std::uint32_t kInserts = 6000;
  std::atomic<std::uint32_t> stayed[2] = {0, 0};
  for (std::uint32_t t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kInserts; ++i) {
        SADescription d = AhTunnelSa(100000 * (t + 1) + i);
        SADEntry* entry = nullptr;
        if (SAD_insert_sa(sad, &d, i, &entry) != 0) continue;
        if (i % 3 == 0) {
          SAD_delete(sad, entry);  // the table's reference and this one
        } else if (i % 3 == 1) {
          // Reached again by its handle, deleted with that reference, then this one given back.
          SADEntry* again = nullptr;
          if (SAD_entry_by_handle(&again, sad, entry->handle) == 0) SAD_delete(sad, again);
          SADEntry_release(sad, entry);
        } else {
          SADEntry_release(sad, entry);
          stayed[t].store(i / 3 + 1, std::memory_order_release);
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (std::uint32_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::uint32_t round = t;
      while (!stop) {
        ++round;
        // A staying SA of the first ones or of a writer's.
        std::uint32_t spi = round % kStaying + 1;
        std::uint32_t writer = round % 2;
        std::uint32_t known = stayed[writer].load(std::memory_order_acquire);
        if (round % 3 != 0 && known != 0) spi = 100000 * (writer + 1) + (round * 7919 % known) * 3 + 2;
        sa_index key = AhTunnelSa(spi).index;
        SADEntry* entry = nullptr;
        if (SAD_lookup(&entry, sad, &key) != 0 || entry->description.index.spi != spi) ++missed;
        EXPECT_EQ(SADEntry_release(sad, entry), 0u);
        // One that may be going: found or not, its reference comes back.
        sa_index going = AhTunnelSa(100000 + round % kInserts).index;
        if (SAD_lookup(&entry, sad, &going) == 0) {
          EXPECT_EQ(SADEntry_release(sad, entry), 0u);
        }
      }
    });
  }
  for (auto& thread : writers) thread.join();
  stop = true;
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(missed.load(), 0u) << "an SA that stayed was not found";
  SADStatistics statistics{};
  SAD_get_statistics(sad, &statistics);
  EXPECT_EQ(statistics.references, statistics.present);  // only the table's are left
  EXPECT_EQ(statistics.inserted - statistics.deleted, statistics.present);
  SAD_destroy(sad);
  AuditEngine_destroy(audit);
  EventEngine_destroy(events);
}

Selector ToHost(std::uint8_t third, std::uint8_t fourth) {
  Selector s{};
  s.destination_kind = SELECTOR_SINGLE;
  s.destination[0] = 10;
  s.destination[1] = 9;
  s.destination[2] = third;
  s.destination[3] = fourth;
  s.presence = SELECTOR_HAS_DESTINATION;
  return s;
}

TEST_F(LockFreeDatabases, PolicyLookupsAlwaysFindThePolicyThatStays) {
  SPD* spd = nullptr;
  ASSERT_EQ(SPD_create(&spd), 0u);
  Selector any{};
  const sa_index reference{0x500, {10, 0, 0, 1}, SA_TYPE_ESP};
  // The staying policies, one each way, with a bundle each; the inbound one checks the SA path.
  SPDEntry* kept[2] = {};
  SABundleEntry* kept_bundle[2] = {};
  for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
    Selector own = ToHost(0, 1);
    ASSERT_EQ(SPD_insert(spd, direction, &own, SPD_ACTION_PROTECT, 1, nullptr, &kept[direction]), 0u);
    ASSERT_EQ(SABundle_insert(spd, kept[direction], &any, &reference, 1, 1, nullptr, &kept_bundle[direction]), 0u);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> wrong{0};
  std::vector<std::thread> writers;
  // Entries for other hosts, and for the same host with a path of another SA, go in at the head
  // (each change flushes the cache), with bundles that come and go.
  for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
    writers.emplace_back([&, direction] {
      for (std::uint32_t i = 0; i < 1500; ++i) {
        Selector other = ToHost(static_cast<std::uint8_t>(1 + i % 3), static_cast<std::uint8_t>(i % 5));
        SPDEntry* entry = nullptr;
        ASSERT_EQ(SPD_insert(spd, direction, &other, SPD_ACTION_PROTECT, i, nullptr, &entry), 0u);
        SABundleEntry* bundle = nullptr;
        ASSERT_EQ(SABundle_insert(spd, entry, &any, &reference, 1, i, nullptr, &bundle), 0u);
        if (i % 2 == 0)
          SABundle_delete(spd, bundle);
        else
          SABundleEntry_release(spd, bundle);
        if (i % 3 != 2)
          SPD_delete(spd, entry);
        else if (SPDEntry* again = nullptr; SPD_entry_by_handle(&again, spd, entry->handle) == 0) {
          SPD_delete(spd, again);  // reached again by its handle, then this reference given back
          SPDEntry_release(spd, entry);
        }
      }
    });
  }
  writers.emplace_back([&] {
    while (!stop) SPD_age(spd, 0);
  });
  std::vector<std::thread> readers;
  for (std::uint32_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::uint32_t round = t;
      while (!stop) {
        ++round;
        Selector packet = ToHost(0, 1);
        SPDEntry* entry = nullptr;
        SABundleEntry* bundle = nullptr;
        std::uint32_t entry_event = 0;
        std::uint32_t bundle_event = 0;
        if (round % 2 == 0) {
          if (SPD_lookup(&entry, &bundle, spd, &packet, &entry_event, &bundle_event, round) != 0 ||
              entry != kept[SPD_OUTBOUND] || bundle != kept_bundle[SPD_OUTBOUND])
            ++wrong;
        } else if (SPD_check_inbound(&entry, &bundle, spd, &packet, &reference, 1, &entry_event, &bundle_event,
                                     round) != 0 ||
                   entry != kept[SPD_INBOUND] || bundle != kept_bundle[SPD_INBOUND]) {
          ++wrong;
        }
        EXPECT_EQ(SPD_release_pair(spd, entry, bundle), 0u);
        // A host whose entries come and go: found or not, what was found comes back.
        Selector going = ToHost(static_cast<std::uint8_t>(1 + round % 3), static_cast<std::uint8_t>(round % 5));
        if (SPD_lookup(&entry, &bundle, spd, &going, nullptr, nullptr, round) == 0) {
          EXPECT_EQ(SPD_release_pair(spd, entry, bundle), 0u);
        }
      }
    });
  }
  writers[0].join();
  writers[1].join();
  stop = true;
  writers[2].join();
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(wrong.load(), 0u) << "a look-up missed the policy that stayed";
  // Only the lists' references and this test's are left on the staying records.
  for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
    EXPECT_EQ(kept[direction]->references, 3u);
    EXPECT_EQ(kept_bundle[direction]->holders, 2u);
    EXPECT_EQ(SPD_release_pair(spd, kept[direction], kept_bundle[direction]), 0u);
    // A holder's release never gives back the lists' own.
    EXPECT_EQ(SPD_release_pair(spd, kept[direction], kept_bundle[direction]), 0u);
    EXPECT_EQ(kept[direction]->references, 2u);
    EXPECT_EQ(kept_bundle[direction]->holders, 1u);
  }
  SPDStatistics statistics{};
  SPD_get_statistics(spd, &statistics);
  EXPECT_EQ(statistics.inbound_present + statistics.outbound_present, 2u);
  EXPECT_EQ(statistics.bundle_references, statistics.bundles_present);
  SPD_destroy(spd);
}

// The walk of the active contexts (the virtual-adapter fix-up's look for a packet's virtual
// adapter) against contexts made, unlinked and freed beside it: every walk sees the context that
// stays exactly once and only contexts that are alive, in the list's order (newest first).
TEST_F(LockFreeDatabases, ActiveContextWalksWhileContextsComeAndGo) {
  FakeDriver driver;
  ASSERT_EQ(driver.Register(), 0u);
  const UCHAR stay_mac[6] = {0, 8, 8, 8, 8, 1};
  const UCHAR churn_mac[6] = {0, 8, 8, 8, 8, 2};
  FakeAdapter* stay = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, stay_mac);
  FakeAdapter* churn = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, churn_mac);
  ASSERT_EQ(driver.CreateContext(stay, KVIPSEC_MEDIUM_802_3, u"staying"), 0u);
  IPSecEngineContext* staying = EngineOf(stay->context);
  IPSecEngineIPInfo info{{10, 0, 0, 1}, {255, 0, 0, 0}};
  ASSERT_EQ(IPSecEngine_set_ip_info(staying, &info), 0u);

  struct Walk {
    IPSecEngineContext* staying;
    int seen_staying = 0;
    int seen = 0;
    bool dead = false;
    bool staying_first = false;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> walks{0};
  std::vector<std::thread> walkers;
  for (int t = 0; t < 3; ++t)
    walkers.emplace_back([&] {
      while (!stop.load()) {
        Walk walk{staying};
        IPSecEngine_visit_active(
            [](IPSecEngineContext* context, void* data) {
              auto* w = static_cast<Walk*>(data);
              if (context->tag != kEngineContextTag) w->dead = true;
              // What the fix-up reads of each context.
              const IPSecEngineIPInfo address = IPSecEngine_ip_info_unlocked(context);
              (void)address;
              (void)std::atomic_ref<std::uint32_t>(context->virtual_state).load();
              if (context == w->staying) {
                ++w->seen_staying;
                if (w->seen == 0) w->staying_first = true;
              }
              ++w->seen;
              return false;
            },
            &walk);
        if (walk.dead || walk.seen_staying != 1 || walk.seen > 2 || (walk.seen == 1) != walk.staying_first) ++bad;
        ++walks;
      }
    });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(driver.CreateContext(churn, KVIPSEC_MEDIUM_802_3, u"churn"), 0u);
    IPSecEngineContext* coming = EngineOf(churn->context);
    IPSecEngineIPInfo other{{10, 0, 1, static_cast<std::uint8_t>(i)}, {255, 255, 0, 0}};
    IPSecEngine_set_ip_info(coming, &other);
    ASSERT_EQ(driver.DestroyContext(churn), 0u);
    IPSecEngine_free_context(coming);
  }
  stop = true;
  for (std::thread& thread : walkers) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(walks.load(), 0);
  ASSERT_EQ(driver.DestroyContext(stay), 0u);
  EXPECT_EQ(driver.Deregister(), 0u);
}

using LockFreeRoad = RoadFixture;

// Packets out through an ESP tunnel from several threads, while other SAs, policies in front of
// the tunnel's and ARP entries (the table full, so entries are dropped) change beside them.
TEST_F(LockFreeRoad, PacketsBesideChangingDatabases) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 20;  // the fake driver's pools hold them and what the engine makes
  SADescription sa = EspSa(0xC001, kGateway);
  sa.ipsec.replay_window = 256;
  Sa(Device(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  ARP_set_limits(Device()->arp, 8, 8, 64);

  std::vector<std::vector<PNDIS_PACKET>> frames(kThreads);
  for (auto& list : frames)
    for (int i = 0; i < kPerThread; ++i) {
      list.push_back(driver_.MakeFrame(Frame(kGatewayMac, kDeviceMac, Ping(kDevice, kRemoteHost, 1))));
      given_.push_back(list.back());
    }
  std::atomic<bool> stop{false};
  std::vector<std::thread> changers;
  changers.emplace_back([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      SADescription other = EspSa(0xD000 + i % 64, kGateway);
      SADEntry* entry = nullptr;
      if (SAD_insert_sa(Device()->sad, &other, 1, &entry) == 0) SAD_delete(Device()->sad, entry);
    }
  });
  changers.emplace_back([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      Selector other = ToHost(static_cast<std::uint8_t>(i % 7), 9);
      SPDEntry* entry = nullptr;
      if (SPD_insert(Device()->spd, SPD_OUTBOUND, &other, SPD_ACTION_DISCARD, i, nullptr, &entry) == 0)
        SPD_delete(Device()->spd, entry);
    }
  });
  changers.emplace_back([&] {
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0, 1};
    for (std::uint32_t i = 0; !stop; ++i) {
      const UCHAR neighbour[4] = {192, 168, 1, static_cast<UCHAR>(20 + i % 40)};
      addARPEntry(Device()->arp, neighbour, mac);
      addARPEntry(Device()->arp, kGateway.data(), kGatewayMac);
    }
  });
  std::vector<std::thread> senders;
  for (auto& list : frames)
    senders.emplace_back([&, list] {
      for (PNDIS_PACKET packet : list)
        EXPECT_EQ(driver_.Table()->driver_send_from_stack(driver_.Handle(), device_->context, packet, nullptr), 0u);
    });
  for (auto& thread : senders) thread.join();
  stop = true;
  for (auto& thread : changers) thread.join();

  // A packet whose next hop was dropped meanwhile waits for an answer; the flush ends its wait.
  ARP_flush(Device()->arp);
  std::size_t esp = 0;
  for (auto& handed : driver_.Sent())
    if (handed.bytes.size() > 14 + 9 && handed.bytes[12] == 0x08 && handed.bytes[14 + 9] == 50) ++esp;
  EXPECT_GT(esp, 0u);
  ExpectEveryGivenPacketBackOnce();
  SADStatistics sad{};
  SAD_get_statistics(Device()->sad, &sad);
  EXPECT_EQ(sad.references, sad.present);
}

}  // namespace
}  // namespace roadtest
