// The database calls from several clients at once on the same records: each client, on a session
// of its own, inserts, finds, walks, releases and deletes SAs, policy entries and bundles by
// handle, giving back only what it holds. Afterwards the databases hold exactly their own references.
#include <atomic>
#include <random>
#include <thread>

#include "rpc_calls_fixture.h"

namespace {

using namespace rpccalls;
using RpcDatabaseThreadsTest = RpcDatabaseCallsTest;

constexpr int kThreads = 4;
constexpr int kRounds = 300;

TEST_F(RpcDatabaseThreadsTest, SasByHandleFromSeveralClients) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] { AsClient([this, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<std::uint32_t> held;  // one entry per reference this client holds
      for (int i = 0; i < kRounds; ++i) {
        const SADescription esp = Esp(0x100 + random() % 8);  // the same few SAs for every client
        Bytes insert = Words({sad_, 1});
        PutRecord(insert, esp);
        Put32(insert, 0);
        Put32(insert, 0);
        Result r = Call(32, insert);
        if (r.reply.size() == 336) held.push_back(Get32(r.reply, 328));
        Bytes lookup = Words({sad_});
        PutRecord(lookup, esp.index);
        r = Call(34, lookup);
        if (r.reply.size() == 336) held.push_back(Get32(r.reply, 328));
        r = Call(33, Words({sad_, 0}));
        if (r.reply.size() == 336) held.push_back(Get32(r.reply, 328));
        if (held.empty()) continue;
        std::uint32_t handle = held.back();
        held.pop_back();
        Call(37, Words({sad_, handle}));
        EXPECT_EQ(Call(random() % 3 == 0 ? 35 : 36, Words({sad_, handle})).status(), 0u);
      }
      for (std::uint32_t handle : held) EXPECT_EQ(Call(36, Words({sad_, handle})).status(), 0u);
    }); });
  }
  for (std::thread& thread : threads) thread.join();
  SADStatistics s = SadStatistics();
  EXPECT_GT(s.inserted, 8u);
  EXPECT_GT(s.deleted, 0u);
  EXPECT_EQ(s.references, s.present) << "only the SAD's own references are left";
}

TEST_F(RpcDatabaseThreadsTest, PoliciesAndBundlesByHandleFromSeveralClients) {
  std::atomic<std::uint32_t> shared_entry{0};  // an entry some client made last; it may be gone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &shared_entry] { AsClient([this, t, &shared_entry] {
      std::mt19937 random(static_cast<unsigned>(t) + 100);
      std::vector<std::uint32_t> entries;  // references held
      std::vector<std::uint32_t> bundles;
      for (int i = 0; i < kRounds; ++i) {
        std::uint32_t entry = InsertPolicy(SPD_OUTBOUND, Subnet(static_cast<std::uint8_t>(random())), 0);
        if (entry != 0) {
          entries.push_back(entry);
          shared_entry = entry;
        }
        // A bundle on an entry this client may not hold; it may have been deleted meanwhile.
        Result r = Call(52, BundleInput(spd_, 1, shared_entry.load(), 1 + random() % 3));
        if (r.status() == 0) {
          ASSERT_GE(r.reply.size(), 80u);
          bundles.push_back(Get32(r.reply, 72));
        }
        r = Call(53, Words({spd_, shared_entry.load(), 0}));
        if (r.status() == 0) bundles.push_back(Get32(r.reply, 72));
        r = Call(49, Words({spd_, 0, SPD_OUTBOUND}));
        if (r.status() == 0) entries.push_back(Get32(r.reply, 72));
        if (!bundles.empty() && random() % 2 == 0) {
          std::uint32_t bundle = bundles.back();
          bundles.pop_back();
          Call(61, Words({spd_, bundle}));
          EXPECT_EQ(Call(random() % 2 == 0 ? 54 : 55, Words({spd_, bundle})).status(), 0u);
        }
        if (!entries.empty() && random() % 3 == 0) {
          std::uint32_t held = entries.back();
          entries.pop_back();
          Call(60, Words({spd_, held}));
          EXPECT_EQ(Call(random() % 2 == 0 ? 50 : 51, Words({spd_, held})).status(), 0u);
        }
      }
      for (std::uint32_t bundle : bundles) EXPECT_EQ(Call(55, Words({spd_, bundle})).status(), 0u);
      for (std::uint32_t entry : entries) EXPECT_EQ(Call(51, Words({spd_, entry})).status(), 0u);
    }); });
  }
  for (std::thread& thread : threads) thread.join();
  // Only the lists' references are left: one per live bundle, and per live entry one, plus one
  // for its list of bundles.
  SPDStatistics s = SpdStatistics();
  EXPECT_GE(s.inserted, std::uint32_t{kThreads * kRounds});
  EXPECT_GT(s.bundles_inserted, std::uint32_t{kRounds});
  EXPECT_GT(s.deleted, 0u);
  EXPECT_GT(s.bundles_deleted, 0u);
  EXPECT_EQ(s.bundle_references, s.bundles_present);
  std::uint64_t with_bundles = 0;
  for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
    SPDEntry* entry = nullptr;
    SPDEntry* previous = nullptr;
    while (SPD_enumerate(&entry, context_->spd, direction, previous) == 0) {
      if (previous != nullptr) SPDEntry_release(context_->spd, previous);
      if (entry->first_bundle != nullptr) ++with_bundles;
      previous = entry;
    }
    if (previous != nullptr) SPDEntry_release(context_->spd, previous);
  }
  EXPECT_EQ(s.entry_references, s.inbound_present + s.outbound_present + with_bundles);
}

}  // namespace
