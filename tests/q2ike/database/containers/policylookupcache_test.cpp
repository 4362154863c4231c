// The lookup cache: which keys are one key, replacement of an entry, flushes on every change of a
// container (through an owner that flushes, as the policy store's does), and the generation rule
// that keeps an answer found before a flush out of the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "memorysecurestore.h"
#include "mlib/ipaddress.h"
#include "q2ike/database/namedobjectcontainers.h"
#include "q2ike/database/policylookupcache.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/policytest_support.h"

namespace {

TRefPointer<C_OtherInfo> Info(const char* name) {
  StatusCode status = 0;
  return TRefPointer<C_OtherInfo>(new C_OtherInfo(status, TStringRef(name), ByteArray(), 0));
}

TRefPointer<C_Identity> Fqdn(const char* name, std::uint16_t port = 0) {
  StatusCode status = 0;
  return TRefPointer<C_Identity>(new C_IdentityFQDN(status, TStringRef(name), 17, port));
}

TRefPointer<C_Identity> Address(std::uint8_t last) {
  StatusCode status = 0;
  return TRefPointer<C_Identity>(new C_IdentityIPv4(status, IPAddress(10, 0, 0, last), 0, 0));
}

C_LookupResults Results(C_NamedObject* a, C_NamedObject* b = nullptr) {
  C_LookupResults results;
  results.m_rpObjects[0] = a;
  results.m_rpObjects[1] = b;
  return results;
}

class LookupCacheTest : public policytest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    StatusCode status = 0;
    cache.reset(new C_PolicyLookupCache(status));
    ASSERT_EQ(status, 0);
  }
  // Enters the key's answer as a search that missed would.
  void Enter(E_LookupMap map, const C_LookupKey& key, const C_LookupResults& results) {
    StatusCode status = 0;
    C_LookupResults unused;
    std::uint64_t generation = 0;
    cache->Find(status, map, key, unused, generation);
    ASSERT_EQ(status, MERR_NOT_FOUND);
    cache->Insert(status, map, key, results, generation);
    ASSERT_EQ(status, 0);
  }
  C_NamedObject* Lookup(E_LookupMap map, const C_LookupKey& key) {
    StatusCode status = 0;
    C_LookupResults results;
    std::uint64_t generation = 0;
    cache->Find(status, map, key, results, generation);
    return status < 0 ? nullptr : results.m_rpObjects[0].Get();
  }

  std::unique_ptr<C_PolicyLookupCache> cache;
};

// A key of the rule search: direction, endpoint, peer identity.
C_LookupKey RuleKey(std::int32_t direction, const C_NamedObject* endpoint, const C_Identity* peer) {
  C_LookupKey key;
  key.AddInt32(direction);
  key.AddObjectName(endpoint);
  key.AddIdentity(peer);
  return key;
}

TEST_F(LookupCacheTest, KeysAreEqualOnlyWhenEveryFieldIs) {
  TRefPointer<C_OtherInfo> rpEndpoint = Info("ep");
  TRefPointer<C_OtherInfo> rpSameName = Info("ep");  // another object of the same name
  TRefPointer<C_OtherInfo> rpOther = Info("ep2");
  TRefPointer<C_Identity> rpPeer = Fqdn("peer.example");
  TRefPointer<C_OtherInfo> rpAnswer = Info("answer");
  Enter(RULE_CACHE, RuleKey(2, rpEndpoint, rpPeer), Results(rpAnswer));

  struct Case {
    const char* what;
    C_LookupKey key;
    bool hit;
  };
  std::vector<Case> cases;
  cases.push_back({"same inputs", RuleKey(2, rpEndpoint, rpPeer), true});
  cases.push_back({"endpoint by name", RuleKey(2, rpSameName, Fqdn("peer.example")), true});
  cases.push_back({"other direction", RuleKey(3, rpEndpoint, rpPeer), false});
  cases.push_back({"negative direction", RuleKey(-2, rpEndpoint, rpPeer), false});
  cases.push_back({"other endpoint", RuleKey(2, rpOther, rpPeer), false});
  cases.push_back({"no endpoint", RuleKey(2, nullptr, rpPeer), false});
  cases.push_back({"identity case", RuleKey(2, rpEndpoint, Fqdn("Peer.example")), false});
  cases.push_back({"identity port", RuleKey(2, rpEndpoint, Fqdn("peer.example", 500)), false});
  cases.push_back({"identity kind", RuleKey(2, rpEndpoint, Address(1)), false});
  cases.push_back({"rule-in-group map", RuleKey(2, rpEndpoint, rpPeer), false});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    E_LookupMap map = i + 1 == cases.size() ? RULE_IN_POLICY_GROUP_CACHE : RULE_CACHE;
    EXPECT_EQ(Lookup(map, cases[i].key), cases[i].hit ? rpAnswer.Get() : nullptr);
  }
  // Fields do not run into each other: ("ab", "c") is not ("a", "bc").
  C_LookupKey split1, split2;
  split1.AddString(TStringRef("ab"));
  split1.AddString(TStringRef("c"));
  split2.AddString(TStringRef("a"));
  split2.AddString(TStringRef("bc"));
  Enter(IDENTITY_CACHE, split1, Results(rpAnswer));
  EXPECT_EQ(Lookup(IDENTITY_CACHE, split2), nullptr);
}

TEST_F(LookupCacheTest, AnEqualKeyReplacesTheAnswerAndAMissLeavesTheResults) {
  TRefPointer<C_OtherInfo> rpFirst = Info("first");
  TRefPointer<C_OtherInfo> rpSecond = Info("second");
  C_LookupKey key = RuleKey(1, nullptr, Address(7));
  Enter(IPSEC_RULE_CACHE, key, Results(rpFirst));
  StatusCode status = 0;
  cache->Insert(status, IPSEC_RULE_CACHE, key, Results(rpSecond, rpFirst), cache->Generation());
  EXPECT_EQ(cache->EntryCount(IPSEC_RULE_CACHE), 1u);
  EXPECT_EQ(Lookup(IPSEC_RULE_CACHE, key), rpSecond.Get());
  EXPECT_EQ(rpFirst->RefCount(), 2);  // held as the second result now
  // A miss leaves the outputs as they were, but empties those of the IPsec rule search.
  C_LookupResults results = Results(rpFirst);
  std::uint64_t generation = 0;
  cache->Find(status, RULE_CACHE, RuleKey(1, nullptr, Address(8)), results, generation);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_EQ(results.m_rpObjects[0].Get(), rpFirst.Get());
  C_LookupResults emptied = Results(rpSecond, rpSecond);
  cache->Find(status, IPSEC_RULE_CACHE, RuleKey(1, nullptr, Address(8)), emptied, generation);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_FALSE(emptied.m_rpObjects[0]);
  EXPECT_FALSE(emptied.m_rpObjects[1]);
  cache->Flush();
  EXPECT_EQ(rpFirst->RefCount(), 2);  // the cache let go; results still holds one
  EXPECT_EQ(rpSecond->RefCount(), 1);
}

TEST_F(LookupCacheTest, AnAnswerFoundBeforeAFlushIsNotEntered) {
  TRefPointer<C_OtherInfo> rpStale = Info("stale");
  C_LookupKey key = RuleKey(1, nullptr, Address(1));
  StatusCode status = 0;
  C_LookupResults results;
  std::uint64_t generation = 0;
  cache->Find(status, RULE_CACHE, key, results, generation);
  ASSERT_EQ(status, MERR_NOT_FOUND);
  cache->Flush();  // a container changed while the search ran
  EXPECT_GT(cache->Generation(), generation);
  cache->Insert(status, RULE_CACHE, key, Results(rpStale), generation);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Lookup(RULE_CACHE, key), nullptr);
  EXPECT_EQ(rpStale->RefCount(), 1);
}

// Searches on one thread while another changes the contents and flushes, in rounds: once the
// changes stop, whatever the cache holds must describe the last contents. Without the generation
// rule a search that read the contents before the last change enters its answer after the last
// flush, and it stays.
TEST_F(LookupCacheTest, ConcurrentChangesNeverLeaveAStaleAnswer) {
  TRefPointer<C_OtherInfo> answers[2] = {Info("even"), Info("odd")};
  C_LookupKey key = RuleKey(1, nullptr, Address(1));
  int stale = 0;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> version{round};
    std::atomic<bool> done{false};
    std::thread searcher([&] {
      while (!done.load()) {
        StatusCode status = 0;
        C_LookupResults results;
        std::uint64_t generation = 0;
        cache->Find(status, RULE_CACHE, key, results, generation);
        if (status >= 0) continue;
        int contents = version.load();  // the search reads the contents after its miss
        std::this_thread::yield();
        cache->Insert(status, RULE_CACHE, key, Results(answers[contents % 2]), generation);
      }
    });
    for (int change = 0; change < 20; ++change) {
      version.fetch_add(1);  // the change, then the container's flush
      cache->Flush();
      std::this_thread::yield();
    }
    done = true;
    searcher.join();
    C_NamedObject* held = Lookup(RULE_CACHE, key);
    if (held != nullptr && held != answers[version.load() % 2].Get()) ++stale;
    cache->Flush();
  }
  EXPECT_EQ(stale, 0);
}

// What the policy store does on a container's change: count it and flush its cache.
class FlushingOwner : public C_NamedObjectContainerOwner {
 public:
  explicit FlushingOwner(C_PolicyLookupCache& cache) : m_cache(cache) {}
  void ObjectChanged(StatusCode& status) override {
    m_cache.Flush();
    status = 0;
  }

 private:
  C_PolicyLookupCache& m_cache;
};

TEST_F(LookupCacheTest, EveryChangeOfAContainerFlushesTheCacheClearIncluded) {
  ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
  FlushingOwner owner(*cache);
  TRefPointer<containertest::MemorySecureStore> rpStore(new containertest::MemorySecureStore());
  StatusCode status = 0;
  TNamedObjectContainer<C_OtherInfo> container(status, TRefPointer<C_SecureStore>(rpStore.Get()), &owner,
                                               NAMED_OBJECT_OTHER_INFO);
  ASSERT_EQ(status, 0);
  container.Insert(status, Info("a"));
  TRefPointer<C_OtherInfo> rpAnswer = Info("answer");
  C_LookupKey key = RuleKey(1, nullptr, Address(1));
  std::vector<std::pair<const char*, std::function<StatusCode()>>> changes = {
      {"insert", [&] { return container.Insert(status, Info("b")); }},
      {"replace", [&] { return container.Insert(status, Info("b")); }},
      {"erase", [&] { return container.Erase(status, TStringRef("b")); }},
      {"clear", [&] { return container.Clear(status); }},
  };
  for (auto& change : changes) {
    SCOPED_TRACE(change.first);
    Enter(RULE_CACHE, key, Results(rpAnswer));
    ASSERT_EQ(change.second(), 0);
    EXPECT_EQ(Lookup(RULE_CACHE, key), nullptr);
  }
  // A refused change leaves the cache alone.
  Enter(RULE_CACHE, key, Results(rpAnswer));
  EXPECT_EQ(container.Insert(status, Info("x:y")), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(Lookup(RULE_CACHE, key), rpAnswer.Get());
  mCrypto::CryptoLib::Terminate();
}

}  // namespace
