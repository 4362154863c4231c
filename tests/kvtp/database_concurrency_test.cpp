// The databases under concurrent callers: packet lookups, the control server's inserts and
// deletes, and the tick's lifetimes, each with its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"

namespace {

using DatabaseThreadsTest = EngineTest;

SADescription Ah(std::uint32_t spi) {
  SADescription d = AhTunnelSa(spi);
  d.hard_flags = SA_LIMIT_TIME;
  d.hard_time = spi % 3 == 0 ? 0 : 1000000;
  return d;
}

TEST_F(DatabaseThreadsTest, SadLookupsInsertsDeletesAndTicks) {
  EventEngine* events = nullptr;
  AuditEngine* audit = nullptr;
  SAD* sad = nullptr;
  ASSERT_EQ(EventEngine_create(&events, 100), 0u);
  ASSERT_EQ(AuditEngine_create(&audit, 20, events), 0u);
  ASSERT_EQ(SAD_create(&sad, nullptr, audit, events), 0u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 1; i <= 2000; ++i) {
        SADescription d = Ah(t * 100000 + i);
        SADEntry* entry = nullptr;
        if (SAD_insert_sa(sad, &d, i, &entry) == 0 && i % 2 == 0)
          SAD_delete(sad, entry);
        else
          SADEntry_release(sad, entry);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      for (std::uint32_t i = 1; i <= 2000; i += 7) {
        sa_index key = Ah(i).index;
        SADEntry* entry = nullptr;
        if (SAD_lookup(&entry, sad, &key) == 0) SADEntry_release(sad, entry);
      }
      SADEntry* entry = nullptr;
      SADEntry* previous = nullptr;
      while (SAD_enumerate(&entry, sad, previous) == 0) {
        SADEntry_release(sad, previous);
        previous = entry;
      }
      SADEntry_release(sad, previous);
    }
  });
  threads.emplace_back([&] {
    std::uint64_t now = clock_.NowMs();
    while (!stop) SAD_tick(sad, now += 50);
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  SADStatistics statistics{};
  SAD_get_statistics(sad, &statistics);
  EXPECT_EQ(statistics.inserted, 4000u);
  EXPECT_EQ(statistics.references, statistics.present);  // only the table's are left
  SAD_destroy(sad);
  AuditEngine_destroy(audit);
  EventEngine_destroy(events);
}

TEST_F(DatabaseThreadsTest, SpdLookupsBesideInsertsDeletesAndAging) {
  SPD* spd = nullptr;
  ASSERT_EQ(SPD_create(&spd), 0u);
  Selector any{};
  ASSERT_EQ(SPD_insert(spd, SPD_OUTBOUND, &any, SPD_ACTION_BYPASS, 1, nullptr, nullptr), 0u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (std::uint32_t i = 0; i < 500; ++i) {
      Selector s{};
      s.protocol = i % 50;
      s.presence = SELECTOR_HAS_PROTOCOL;
      SPDEntry* entry = nullptr;
      ASSERT_EQ(SPD_insert(spd, SPD_OUTBOUND, &s, SPD_ACTION_PROTECT, i, nullptr, &entry), 0u);
      sa_index reference{i + 1, {10, 0, 0, 1}, SA_TYPE_ESP};
      SABundleEntry* bundle = nullptr;
      ASSERT_EQ(SABundle_insert(spd, entry, &any, &reference, 1, i, nullptr, &bundle), 0u);
      if (i % 2 == 0)
        SABundle_delete(spd, bundle);
      else
        SABundleEntry_release(spd, bundle);
      if (i % 3 == 0)
        SPD_delete(spd, entry);
      else
        SPDEntry_release(spd, entry);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      std::uint32_t flow = 0;
      while (!stop) {
        Selector packet{};
        packet.protocol = ++flow % 60;
        packet.source_port = static_cast<std::uint16_t>(flow % 300);
        packet.presence = 0x1F;
        SPDEntry* entry = nullptr;
        SABundleEntry* bundle = nullptr;
        std::uint32_t event = 0;
        ASSERT_EQ(SPD_lookup(&entry, &bundle, spd, &packet, &event, &event, 0), 0u);
        SABundleEntry_release(spd, bundle);
        SPDEntry_release(spd, entry);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) SPD_age(spd, 0);
  });
  threads[0].join();
  stop = true;
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  SPDStatistics statistics{};
  SPD_get_statistics(spd, &statistics);
  EXPECT_EQ(statistics.inserted, 501u);
  EXPECT_EQ(statistics.bundle_references, statistics.bundles_present);
  SPD_destroy(spd);
}

}  // namespace
