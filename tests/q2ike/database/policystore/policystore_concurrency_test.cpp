// The store on several threads: validations and link operations (each under the store lock)
// while another thread inserts and erases an object no walk reaches. Every validation finds the
// policy valid, and the events of the orphan never exceed one per validation.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "q2ike/database/policystore.h"
#include "tests/q2ike/database/policy_fixture.h"
#include "tests/q2ike/database/policystore/policystore_support.h"

namespace {

using namespace policyfixture;

class PolicyStoreConcurrencyTest : public policystoretest::PolicyStoreTest {};

TEST_F(PolicyStoreConcurrencyTest, ValidationsAndLinksBesideChanges) {
  TRefPointer<C_PolicyStore> store = OpenOk();
  ASSERT_TRUE(store);
  ASSERT_EQ(PolicyFixture().InsertInto(*store), MSUCCESS);
  Events();
  constexpr int kRounds = 10;
  std::atomic<int> invalid{0};
  std::atomic<int> validations{0};

  auto validator = [&] {
    for (int i = 0; i < kRounds; ++i) {
      StatusCode status = MSUCCESS;
      E_PolicyStoreState state = POLICY_STORE_NOT_LOADED;
      store->ValidatePolicyStoreConfiguration(status, state);
      if (state != POLICY_STORE_VALID) ++invalid;
      ++validations;
      if (store->ValidateIPProtocolEndpoint(TStringRef(kEndpoint)) != POLICY_STORE_VALID) ++invalid;
    }
  };
  auto changer = [&] {
    for (int i = 0; i < kRounds; ++i) {
      StoreNamedObject(*store, IPSecRule("orphan", {kTrafficCondition}, {kTunnelAction}));
      EraseNamedObject(*store, NAMED_OBJECT_SA_RULE, TStringRef("orphan"));
    }
  };
  std::thread first(validator);
  std::thread second(validator);
  std::thread third(changer);
  first.join();
  second.join();
  third.join();

  EXPECT_EQ(invalid.load(), 0);
  const std::vector<policystoretest::Event> events = Events();
  EXPECT_LE(events.size(), static_cast<std::size_t>(validations.load()));
  for (const auto& event : events) {
    EXPECT_EQ(event.code, 12u);
    EXPECT_EQ(event.object, "orphan");
  }
}

}  // namespace
