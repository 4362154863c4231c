// The searches on three threads while a fourth keeps changing the policy: every search is counted
// exactly once, the answers are always ones the policy gave at some moment, and once the changes
// stop no search gives an answer of the policy before the last change.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "q2ike/database/policystore.h"
#include "q2ike/system/eventqueue.h"
#include "q2ike/util/policytest_support.h"
#include "../policy_fixture.h"

namespace {

using namespace policyfixture;

const IPAddress kLocal{192, 168, 1, 2};
const IPAddress kOtherGateway{192, 0, 2, 99};

class LookupConcurrencyTest : public policytest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    StatusCode status = 0;
    queue = new EventQueue(status, 500);
    ASSERT_EQ(status, 0);
    std::uint8_t key[32] = {1, 2, 3};
    E_SecureStoreErrorReason reason{};
    C_PolicyStore::Create(status, reason, store, TStringRef("VPNIKE_race"), ConstByteArray(key, 32), queue, 1);
    ASSERT_EQ(status, 0);
    PolicyFixture policy;
    ASSERT_EQ(policy.InsertInto(*store), 0);
  }
  void TearDown() override {
    store.Reset();
    queue.Reset();
    mCrypto::CryptoLib::Terminate();
    LoggedTest::TearDown();
  }

  // The IKE rule for outgoing traffic to the gateway's usual address; the search's status.
  StatusCode FindGatewayRule(const TRefPointer<C_IPProtocolEndpoint>& endpoint, TRefPointer<C_SARule>& rule) {
    StatusCode r = 0;
    TRefPointer<C_Identity> peer = new C_IdentityIPv4(r, kGateway, 0, 0);
    TRefPointer<C_IPSecPolicyGroup> found;
    TRefPointer<C_SACondition> condition;
    store->FindIKERule(r, rule, endpoint, peer, SA_CONDITION_OUTGOING, found, condition);
    return r;
  }

  TRefPointer<EventQueue> queue;
  TRefPointer<C_PolicyStore> store;
};

TEST_F(LookupConcurrencyTest, SearchesBesideChanges) {
  constexpr int kRounds = 150;
  constexpr int kChanges = 40;
  StatusCode status = 0;
  TRefPointer<C_IPProtocolEndpoint> endpoint;
  store->GetIPProtocolEndpointContainer().Find(status, endpoint, TStringRef(kEndpoint));
  TRefPointer<C_IPSecPolicyGroup> group;
  store->GetPolicyGroupContainer().Find(status, group, TStringRef(kGroup));
  ASSERT_EQ(status, 0);

  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  auto searcher = [&] {
    for (int i = 0; i < kRounds; ++i) {
      StatusCode s = 0;
      TRefPointer<C_IKEIdentity> identity;
      store->FindIKEIdentity(s, identity, endpoint, TStringRef(kIdentityContext), IDENTITY_FQDN);
      if (s != 0 || !identity || !identity->ObjectName().Equals(TStringRef(kIdentity))) ++wrong;

      TRefPointer<C_SARule> rule;
      const StatusCode r = FindGatewayRule(endpoint, rule);
      // While the gateway's entry changes, either answer is one the policy gave.
      if (r == 0 ? !rule->ObjectName().Equals(TStringRef(kIKERule)) : (r != -5 || rule)) ++wrong;

      StatusCode p = 0;
      TRefPointer<C_SACondition> condition;
      C_FiveTupleSelector flow;
      flow.Source.SelectorType = flow.Destination.SelectorType = SELECTOR_ADDRESS_SINGLE;
      flow.Source.FirstAddress = kLocal;
      flow.Destination.FirstAddress = IPAddress(10, 1, 7, static_cast<std::uint8_t>(i % 4));
      flow.Protocol = 6;
      store->FindIPSecRule(p, rule, group, flow, SA_CONDITION_OUTGOING, kLocal, condition);
      if (p != 0 || !rule->ObjectName().Equals(TStringRef(kTunnelRule))) ++wrong;
    }
  };
  std::thread writer([&] {
    for (int i = 0; i < kChanges && !stop.load(); ++i) {
      // Ends with the gateway's entry on the other address.
      Object entry = Address(kGatewayAddress, i % 2 == 0 ? kOtherGateway : kGateway, true);
      if (StoreNamedObject(*store, entry) != 0) ++wrong;
      std::this_thread::yield();
    }
    // The searchers may end the changes early: the last one always moves the entry away.
    if (StoreNamedObject(*store, Address(kGatewayAddress, kOtherGateway, true)) != 0) ++wrong;
  });
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) searchers.emplace_back(searcher);
  for (auto& thread : searchers) thread.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);

  PolicyStoreStatistics statistics;
  store->GetStatistics(status, statistics);
  const std::uint32_t* c = statistics.Counters;
  EXPECT_EQ(c[0] + c[1] + c[2], 3u * kRounds);
  EXPECT_EQ(c[3] + c[4] + c[5], 3u * kRounds);
  EXPECT_EQ(c[9] + c[10] + c[11], 3u * kRounds);
  EXPECT_EQ(c[2] + c[11], 0u);

  // After the last change the gateway's old address has no rule: no answer survived it.
  TRefPointer<C_SARule> rule;
  EXPECT_EQ(FindGatewayRule(endpoint, rule), -5);
  EXPECT_FALSE(rule);
}

}  // namespace
