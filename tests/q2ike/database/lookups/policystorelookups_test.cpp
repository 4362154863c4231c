// The policy store's four searches over the realistic policy: which identity, IKE rule, IKE rule in
// a group and IPsec rule each finds, the counters 0 to 12 (the IKE rule search moves its nested
// group search's counters too), what the cache answers and what a change makes it forget, and
// the selector of a stored condition in the packet engine's form.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "mcrypto/cryptolib.h"
#include "q2ike/database/filterlist.h"
#include "q2ike/database/policystore.h"
#include "q2ike/system/eventqueue.h"
#include "q2ike/util/policytest_support.h"
#include "../policy_fixture.h"

namespace {

using namespace policyfixture;
using Counters = std::array<std::uint32_t, 13>;

const IPAddress kLocal{192, 168, 1, 2};

// Builds a new identity object on each call. The repeated cases therefore look up with a different
// object holding the same address, and their cache hits show that the key is made from the
// identity's contents, not from its pointer.
TRefPointer<C_Identity> IPv4Id(const IPAddress& address) {
  StatusCode s = 0;
  return TRefPointer<C_Identity>(new C_IdentityIPv4(s, address, 0, 0));
}
// Like IPv4Id, gives a fresh object each time, so a hit on a repeated name also depends on equal
// contents.
TRefPointer<C_Identity> FqdnId(const char* name) {
  StatusCode s = 0;
  return TRefPointer<C_Identity>(new C_IdentityFQDN(s, TStringRef(name), 0, 0));
}

// Both ends are single addresses, and SecondAddress stays as the selector's construction leaves
// it. A case that needs a subnet changes SelectorType and SecondAddress on the result. Ports that
// are not given are 0.
C_FiveTupleSelector Flow(const IPAddress& source, const IPAddress& destination, std::uint8_t protocol,
                         std::uint16_t sourcePort = 0, std::uint16_t destinationPort = 0) {
  C_FiveTupleSelector flow;
  flow.Source.SelectorType = flow.Destination.SelectorType = SELECTOR_ADDRESS_SINGLE;
  flow.Source.FirstAddress = source;
  flow.Destination.FirstAddress = destination;
  flow.Source.Port = sourcePort;
  flow.Destination.Port = destinationPort;
  flow.Protocol = protocol;
  return flow;
}

// Gives a null result a printable name, so the tests can compare found and not found answers in
// the same way and a failed search shows as "(none)" instead of dereferencing null. The tables
// write the same outcome as nullptr and translate it before comparing.
std::string Name(const C_NamedObject* object) {
  return object == nullptr ? "(none)" : std::string(object->ObjectName().CStr(), object->ObjectName().Length());
}

// Writes the bytes in memory order, high half first: 0xc0 gives 12 and 0, so "c0". The test on i >
// 0 keeps a space from leading the text; with it, 36 bytes become nine groups of eight digits.
std::string Hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (i > 0 && i % 4 == 0) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Each test gets its own policy and its own store. Put changes only the fixture's copy; the store
// sees nothing of it until InsertInto runs, so a test that adds or replaces objects must insert
// again before it searches.
class LookupTest : public policytest::LoggedTest {
 protected:
  // The extra objects go into the fixture before Open, so the first insertion carries the whole
  // policy. The crypto library is initialised before the store is created and terminated only
  // after the store has been released.
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    // Beside the fixture: a second identity for the same context after the first, one for
    // another context before it, and a second endpoint whose first group has no rule for the
    // gateway.
    policy.Put(Endpoint(kEndpoint, {kGroup}, {"other-identity", kIdentity, "second-identity"}));
    policy.Put(Identity("other-identity", {kSecret}, "other.example.com", "other"));
    policy.Put(Identity("second-identity", {kSecret}, "second.example.com", kIdentityContext));
    // The order of the groups matters: a search for the usual gateway must miss in "branch-group"
    // before it finds the rule in the second group, which is what makes one IKE rule search move
    // two group counters.
    policy.Put(Endpoint("two-groups", {"branch-group", kGroup}, {}));
    policy.Put(Group("branch-group", {"branch-ike-rule"}, {}));
    policy.Put(IKERule("branch-ike-rule", {"branch-condition"}, {kIKEAction}));
    policy.Put(Condition("branch-condition", {"branch-gateway"}));
    policy.Put(Address("branch-gateway", IPAddress(198, 51, 100, 7), true));
    // Neither name is ever put into the policy. The insertion still has to succeed, so a dangling
    // name comes to light only when a search follows the link.
    policy.Put(Endpoint("broken", {"missing-group"}, {"missing-identity"}));
    ASSERT_EQ(policy.failedBuilds, 0);
    Open();
  }
  // Releases in the reverse order of creation: the store was given the queue, so it goes first,
  // and the crypto library is terminated last.
  void TearDown() override {
    store.Reset();
    queue.Reset();
    mCrypto::CryptoLib::Terminate();
    LoggedTest::TearDown();
  }

  // An ASSERT that fails here returns from this helper only, not from SetUp. Since Open is the
  // last step of SetUp nothing runs after it there, and googletest then skips the test body
  // because of the fatal failure.
  void Open() {
    StatusCode status = 0;
    queue = new EventQueue(status, 500);
    ASSERT_EQ(status, 0);
    std::uint8_t keyBytes[32];
    // The largest value is 31 * 7 + 1 = 218, so the cast to a byte loses nothing and all 32 key
    // bytes differ.
    for (int i = 0; i < 32; ++i) keyBytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    E_SecureStoreErrorReason reason{};
    C_PolicyStore::Create(status, reason, store, TStringRef("VPNIKE_lookups"), ConstByteArray(keyBytes, 32), queue, 1);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(policy.InsertInto(*store), 0);
  }

  // Puts the change count behind the twelve search counters as index 12, so that Moved reports an
  // insertion in the same way as a search, as "12+n".
  Counters Read() {
    PolicyStoreStatistics statistics;
    StatusCode status = 0;
    store->GetStatistics(status, statistics);
    Counters counters{};
    for (int i = 0; i < 12; ++i) counters[i] = statistics.Counters[i];
    counters[12] = statistics.ChangeCount;
    return counters;
  }
  // The counters moved since the last call, as "index+count" pairs.
  std::string Moved() {
    // Each call compares with the previous one and then moves the baseline, so a case sees only
    // its own searches. Pairs come in index order, not in the order of events: a miss in the first
    // group followed by a find in the second reads "7+1 8+1". The subtraction is unsigned and
    // stays right even if a counter wraps.
    Counters now = Read();
    std::string text;
    for (int i = 0; i < 13; ++i) {
      if (now[i] == before[i]) continue;
      if (!text.empty()) text += ' ';
      text += std::to_string(i) + "+" + std::to_string(now[i] - before[i]);
    }
    before = now;
    return text;
  }

  // A failed lookup is reported with the object's name, but the test goes on with whatever Find
  // left in the reference; ASSERT cannot be used in a function that returns a value. The tests
  // call this between two readings of the counters and still expect an empty string in some cases,
  // so fetching an object by name must not move any of the thirteen.
  template <class T>
  TRefPointer<T> Get(TNamedObjectContainer<T>& container, const char* name) {
    StatusCode status = 0;
    TRefPointer<T> object;
    container.Find(status, object, TStringRef(name));
    EXPECT_EQ(status, 0) << name;
    return object;
  }
  TRefPointer<C_IPProtocolEndpoint> EndpointNamed(const char* name) {
    return Get(store->GetIPProtocolEndpointContainer(), name);
  }
  TRefPointer<C_IPSecPolicyGroup> GroupNamed(const char* name) { return Get(store->GetPolicyGroupContainer(), name); }

  PolicyFixture policy;
  TRefPointer<EventQueue> queue;
  TRefPointer<C_PolicyStore> store;
  // The baseline for Moved. A test sets it from Read after its last insertion; otherwise the first
  // case would also report the changes made while the policy was stored.
  Counters before{};
};

// The cases share one store and run in order, so some depend on earlier ones: the second is a hit
// only because the first entered the answer. Counter 0 stands for an answer from the cache, 1 for
// one found by searching and 2 for none found. Moving a row can change the expected counters of
// others.
TEST_F(LookupTest, OwnIdentityByTypeAndContext) {
  struct Case {
    const char* name;
    const char* endpoint;
    const char* context;
    E_IdentityType type;
    int status;
    const char* found;
    const char* moved;  // counters
  } cases[] = {
      {"the first of the context's FQDN identities", kEndpoint, "corp", IDENTITY_FQDN, 0, kIdentity, "1+1"},
      {"asked again: from the cache", kEndpoint, "corp", IDENTITY_FQDN, 0, kIdentity, "0+1"},
      {"another context", kEndpoint, "other", IDENTITY_FQDN, 0, "other-identity", "1+1"},
      {"a context is compared whole", kEndpoint, "cor", IDENTITY_FQDN, -5, nullptr, "2+1"},
      {"case counts in a context", kEndpoint, "CORP", IDENTITY_FQDN, -5, nullptr, "2+1"},
      {"no identity of the type", kEndpoint, "corp", IDENTITY_IPV4_ADDR, -5, nullptr, "2+1"},
      {"not found is not cached", kEndpoint, "corp", IDENTITY_IPV4_ADDR, -5, nullptr, "2+1"},
      {"an endpoint without identities", "two-groups", "corp", IDENTITY_FQDN, -5, nullptr, "2+1"},
      {"an identity list naming a missing identity: the link's status, no counter", "broken", "corp", IDENTITY_FQDN,
       -5, nullptr, ""},
  };
  before = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = 0;
    // The result starts out holding an unrelated identity. The failing cases expect "(none)", so a
    // search that returned -5 but left the caller's old reference in place would be caught.
    TRefPointer<C_IKEIdentity> found = new C_IKEIdentity(status, TStringRef("stale"), FqdnId("x"), TStringRef(""),
                                                         MStringList(), 0);
    store->FindIKEIdentity(status, found, EndpointNamed(c.endpoint), TStringRef(c.context), c.type);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Name(found.Get()), c.found == nullptr ? "(none)" : c.found);
    EXPECT_EQ(Moved(), c.moved);
  }
  // Found answers only: the FQDN of "corp" and of "other".
  EXPECT_EQ(store->LookupCache().EntryCount(IDENTITY_CACHE), 2u);
}

// Counters 3 to 5 belong to the search over an endpoint's groups and 6 to 8 to the nested search
// in one group. Order matters here too: the "two-groups" case expects 7 for the main group because
// the gateway was asked before only for both ways and for incoming traffic. An earlier outgoing
// search for it would have filled the group cache and turned that 7 into a 6.
TEST_F(LookupTest, IKERuleForAPeer) {
  struct Case {
    const char* name;
    const char* endpoint;
    TRefPointer<C_Identity> peer;
    std::uint32_t direction;
    int status;
    const char* group;
    const char* condition;
    const char* rule;
    const char* moved;
  } cases[] = {
      {"the gateway, both ways", kEndpoint, IPv4Id(kGateway), SA_CONDITION_BIDIRECTIONAL, 0, kGroup,
       kGatewayCondition, kIKERule, "4+1 7+1"},
      {"again: the outer cache answers, the group search is not asked", kEndpoint, IPv4Id(kGateway),
       SA_CONDITION_BIDIRECTIONAL, 0, kGroup, kGatewayCondition, kIKERule, "3+1"},
      {"another direction is another key; the group search is asked anew", kEndpoint, IPv4Id(kGateway),
       SA_CONDITION_INCOMING, 0, kGroup, kGatewayCondition, kIKERule, "4+1 7+1"},
      {"another address", kEndpoint, IPv4Id(IPAddress(192, 0, 2, 2)), SA_CONDITION_OUTGOING, -5, nullptr, nullptr,
       nullptr, "5+1 8+1"},
      {"an FQDN peer against an address entry", kEndpoint, FqdnId("gw.example.net"), SA_CONDITION_OUTGOING, -5,
       nullptr, nullptr, nullptr, "5+1 8+1"},
      {"the second group has the rule: both group searches move", "two-groups", IPv4Id(kGateway),
       SA_CONDITION_OUTGOING, 0, kGroup, kGatewayCondition, kIKERule, "4+1 7+1 8+1"},
      {"the first group's rule", "two-groups", IPv4Id(IPAddress(198, 51, 100, 7)), SA_CONDITION_OUTGOING, 0,
       "branch-group", "branch-condition", "branch-ike-rule", "4+1 7+1"},
      {"a group list naming a missing group: the link's status, no counter", "broken", IPv4Id(kGateway),
       SA_CONDITION_OUTGOING, -5, nullptr, nullptr, nullptr, ""},
  };
  before = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = 0;
    TRefPointer<C_SARule> rule;
    // Starts with a real group so that the failing cases prove the search clears it. The
    // "branch-group" case likewise proves that it is overwritten; where the main group is the
    // expected answer, this check alone could not tell.
    TRefPointer<C_IPSecPolicyGroup> group = GroupNamed(kGroup);
    TRefPointer<C_SACondition> condition;
    store->FindIKERule(status, rule, EndpointNamed(c.endpoint), c.peer, c.direction, group, condition);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Name(group.Get()), c.group == nullptr ? "(none)" : c.group);
    EXPECT_EQ(Name(condition.Get()), c.condition == nullptr ? "(none)" : c.condition);
    EXPECT_EQ(Name(rule.Get()), c.rule == nullptr ? "(none)" : c.rule);
    EXPECT_EQ(Moved(), c.moved);
  }
}

TEST_F(LookupTest, IKERuleInOneGroupAndConditionDirections) {
  // A rule ahead of the fixture's whose conditions cannot match: one for incoming traffic only,
  // one with a direction outside 1 to 3, one whose filter list names a missing entry, one with no
  // filter entries at all.
  policy.Put(Group(kGroup, {"picky-rule", kIKERule}, {kTunnelRule, kBypassRule}));
  // The order of the conditions decides what is logged. An incoming FQDN search stops at
  // "incoming-only" and never reaches the three faulty ones, while the other FQDN searches walk
  // through them all and then fail on the address entry of the fixture's own rule.
  policy.Put(IKERule("picky-rule", {"incoming-only", "bad-direction", "missing-entry", "empty-condition"},
                     {kIKEAction}));
  policy.Put(Condition("empty-condition", {}));
  policy.Put(Condition("incoming-only", {"peer-fqdn"}, {}, SA_CONDITION_INCOMING));
  // Uses the same filter entry that matches the peer in "incoming-only", so only the direction can
  // keep this condition from matching.
  policy.Put(Condition("bad-direction", {"peer-fqdn"}, {}, 7));
  policy.Put(Condition("missing-entry", {"no-such-entry"}));
  policy.Put(PeerID("peer-fqdn", IDENTITY_FQDN, "*.example.net"));
  // Stores the changed policy before the baseline is read, so the changes it counts stay out of
  // the first case's result.
  ASSERT_EQ(policy.InsertInto(*store), 0);
  struct Case {
    const char* name;
    TRefPointer<C_Identity> peer;
    std::uint32_t direction;
    int status;
    const char* condition;
    const char* rule;
    const char* moved;
    const char* logged;
    int times;
  } cases[] = {
      {"incoming matches the incoming-only condition", FqdnId("gw.example.net"), SA_CONDITION_INCOMING, 0,
       "incoming-only", "picky-rule", "7+1", nullptr, 0},
      {"cached", FqdnId("gw.example.net"), SA_CONDITION_INCOMING, 0, "incoming-only", "picky-rule", "6+1", nullptr, 0},
      {"a request for both ways does not match incoming-only", FqdnId("gw.example.net"), SA_CONDITION_BIDIRECTIONAL,
       -5, nullptr, nullptr, "8+1", "Invalid Condition Direction 7", 1},
      {"a missing entry and an empty list each skip their condition", FqdnId("gw.example.net"),
       SA_CONDITION_OUTGOING, -5, nullptr, nullptr, "8+1", "FilterEntryList failed. mstatus = -5", 2},
      {"the gateway's address passes the picky rule to the next", IPv4Id(kGateway), SA_CONDITION_OUTGOING, 0,
       kGatewayCondition, kIKERule, "7+1", nullptr, 0},
  };
  before = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    StatusCode status = 0;
    TRefPointer<C_SARule> rule;
    TRefPointer<C_SACondition> condition;
    store->FindIKERuleInPolicyGroup(status, rule, GroupNamed(kGroup), c.peer, c.direction, condition);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Name(condition.Get()), c.condition == nullptr ? "(none)" : c.condition);
    EXPECT_EQ(Name(rule.Get()), c.rule == nullptr ? "(none)" : c.rule);
    EXPECT_EQ(Moved(), c.moved);
    // A null text means the log is not checked for that case, not that nothing may be logged.
    if (c.logged != nullptr) {
      EXPECT_EQ(CountLogged(c.logged), c.times) << c.logged;
    }
  }
}

TEST_F(LookupTest, IPSecRuleForAFlow) {
  const IPAddress corpHost{10, 1, 2, 3};
  const IPAddress broadcast{255, 255, 255, 255};
  struct Case {
    const char* name;
    C_FiveTupleSelector flow;
    std::uint32_t direction;
    IPAddress local;
    int status;
    const char* condition;
    const char* rule;
    const char* moved;
  } cases[] = {
      {"from the local address into the company network", Flow(kLocal, corpHost, 6, 1025, 80), SA_CONDITION_OUTGOING,
       kLocal, 0, kTrafficCondition, kTunnelRule, "10+1"},
      {"the same flow: cached", Flow(kLocal, corpHost, 6, 1025, 80), SA_CONDITION_OUTGOING, kLocal, 0,
       kTrafficCondition, kTunnelRule, "9+1"},
      {"the same flow in another direction is searched again", Flow(kLocal, corpHost, 6, 1025, 80),
       SA_CONDITION_INCOMING, kLocal, 0, kTrafficCondition, kTunnelRule, "10+1"},
      {"the same flow with another local address", Flow(kLocal, corpHost, 6, 1025, 80), SA_CONDITION_OUTGOING,
       IPAddress(192, 168, 1, 3), -5, nullptr, nullptr, "11+1"},
      {"another port of the same hosts is another key", Flow(kLocal, corpHost, 6, 1026, 80), SA_CONDITION_OUTGOING,
       kLocal, 0, kTrafficCondition, kTunnelRule, "10+1"},
      {"outside the company network", Flow(kLocal, IPAddress(10, 2, 0, 1), 6, 1025, 80), SA_CONDITION_OUTGOING,
       kLocal, -5, nullptr, nullptr, "11+1"},
      {"a flow to the whole company network", [] {
         C_FiveTupleSelector flow = Flow(kLocal, IPAddress(10, 1, 0, 0), 0);
         flow.Destination.SelectorType = SELECTOR_ADDRESS_SUBNET;
         flow.Destination.SecondAddress = IPAddress(255, 255, 0, 0);
         return flow;
       }(), SA_CONDITION_OUTGOING, kLocal, 0, kTrafficCondition, kTunnelRule, "10+1"},
      {"a flow wider than the company network", [] {
         C_FiveTupleSelector flow = Flow(kLocal, IPAddress(10, 0, 0, 0), 0);
         flow.Destination.SelectorType = SELECTOR_ADDRESS_SUBNET;
         flow.Destination.SecondAddress = IPAddress(255, 0, 0, 0);
         return flow;
       }(), SA_CONDITION_OUTGOING, kLocal, -5, nullptr, nullptr, "11+1"},
      {"a DHCP request outwards", Flow(IPAddress(0, 0, 0, 0), broadcast, 17, 68, 67), SA_CONDITION_OUTGOING, kLocal, 0,
       kDHCPCondition, kBypassRule, "10+1"},
      {"a DHCP answer inwards: the bypass is outgoing only", Flow(IPAddress(0, 0, 0, 0), broadcast, 17, 68, 67),
       SA_CONDITION_INCOMING, kLocal, -5, nullptr, nullptr, "11+1"},
      {"DHCP over TCP", Flow(IPAddress(0, 0, 0, 0), broadcast, 6, 68, 67), SA_CONDITION_OUTGOING, kLocal, -5, nullptr,
       nullptr, "11+1"},
  };
  before = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = 0;
    TRefPointer<C_SARule> rule;
    TRefPointer<C_SACondition> condition;
    store->FindIPSecRule(status, rule, GroupNamed(kGroup), c.flow, c.direction, c.local, condition);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Name(condition.Get()), c.condition == nullptr ? "(none)" : c.condition);
    EXPECT_EQ(Name(rule.Get()), c.rule == nullptr ? "(none)" : c.rule);
    EXPECT_EQ(Moved(), c.moved);
  }
}

// A link that fails at the top ends the search with its status and counts nothing; one that fails
// further down only passes over that rule.
TEST_F(LookupTest, IPSecRuleLinkFailures) {
  policy.Put(Group("shaky-group", {}, {"shaky-rule", "wrong-kind-rule", kTunnelRule}));
  policy.Put(IPSecRule("shaky-rule", {"no-such-condition"}, {kTunnelAction}));
  policy.Put(IKERule("wrong-kind-rule", {kGatewayCondition}, {kIKEAction}));
  policy.Put(Group("broken-group", {}, {"no-such-rule"}));
  ASSERT_EQ(policy.InsertInto(*store), 0);
  struct Case {
    const char* name;
    const char* group;
    int status;
    const char* rule;
    const char* moved;
  } cases[] = {
      {"an IKE rule in the group's IPsec list, after a good one", "shaky-group", -5, nullptr, ""},
      {"a missing rule in the group's list", "broken-group", -5, nullptr, ""},
  };
  before = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = 0;
    TRefPointer<C_SARule> rule;
    TRefPointer<C_SACondition> condition;
    store->FindIPSecRule(status, rule, GroupNamed(c.group), Flow(kLocal, IPAddress(10, 1, 0, 1), 6),
                         SA_CONDITION_OUTGOING, kLocal, condition);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Name(rule.Get()), c.rule == nullptr ? "(none)" : c.rule);
    EXPECT_FALSE(condition);
    EXPECT_EQ(Moved(), c.moved);
  }
  // Neither failure may leave an entry behind; a cached failure would go on answering after the
  // policy had been repaired.
  EXPECT_EQ(store->LookupCache().EntryCount(IPSEC_RULE_CACHE), 0u);

  // With the rule of the wrong kind gone, the group's list resolves: the missing condition only
  // passes over its rule, and the tunnel rule after it answers.
  policy.Put(Group("shaky-group", {}, {"shaky-rule", kTunnelRule}));
  ASSERT_EQ(policy.InsertInto(*store), 0);
  // Taken again because the insertion just above moved the change count, which would otherwise
  // appear as a "12+n" pair in the result.
  before = Read();
  StatusCode status = 0;
  TRefPointer<C_SARule> rule;
  TRefPointer<C_SACondition> condition;
  Mark();
  store->FindIPSecRule(status, rule, GroupNamed("shaky-group"), Flow(kLocal, IPAddress(10, 1, 0, 1), 6),
                       SA_CONDITION_OUTGOING, kLocal, condition);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Name(rule.Get()), kTunnelRule);
  EXPECT_EQ(Name(condition.Get()), kTrafficCondition);
  EXPECT_EQ(Moved(), "10+1");
}

// Every counter in one run: the three of each search and the change count, and a change makes
// every search search again.
TEST_F(LookupTest, CountersZeroToTwelve) {
  auto identity = [&](const char* context) {
    StatusCode status = 0;
    TRefPointer<C_IKEIdentity> found;
    return static_cast<int>(store->FindIKEIdentity(status, found, EndpointNamed(kEndpoint), TStringRef(context),
                                                   IDENTITY_FQDN));
  };
  // Goes through "two-groups", so each search that the outer cache does not answer asks
  // "branch-group" first and counts a miss there before it reaches the main group.
  auto ikeRule = [&](const IPAddress& peer) {
    StatusCode status = 0;
    TRefPointer<C_SARule> rule;
    TRefPointer<C_IPSecPolicyGroup> group;
    TRefPointer<C_SACondition> condition;
    return static_cast<int>(store->FindIKERule(status, rule, EndpointNamed("two-groups"), IPv4Id(peer),
                                               SA_CONDITION_OUTGOING, group, condition));
  };
  auto ipsecRule = [&](const IPAddress& destination) {
    StatusCode status = 0;
    TRefPointer<C_SARule> rule;
    TRefPointer<C_SACondition> condition;
    return static_cast<int>(store->FindIPSecRule(status, rule, GroupNamed(kGroup), Flow(kLocal, destination, 6),
                                                 SA_CONDITION_OUTGOING, kLocal, condition));
  };
  const Counters start = Read();
  EXPECT_EQ(identity("corp"), 0);             // 1
  EXPECT_EQ(identity("corp"), 0);             // 0
  EXPECT_EQ(identity("nobody"), -5);          // 2
  EXPECT_EQ(ikeRule(kGateway), 0);            // 4; 8 (first group), 7 (second group)
  EXPECT_EQ(ikeRule(kGateway), 0);            // 3
  EXPECT_EQ(ikeRule(IPAddress(1, 2, 3, 4)), -5);  // 5; 8 and 8
  {
    // Asks the main group directly with the same peer and direction as the gateway search above.
    // The hit shows that both ways in share one group cache.
    StatusCode status = 0;
    TRefPointer<C_SARule> rule;
    TRefPointer<C_SACondition> condition;
    store->FindIKERuleInPolicyGroup(status, rule, GroupNamed(kGroup), IPv4Id(kGateway), SA_CONDITION_OUTGOING,
                                    condition);
    EXPECT_EQ(status, 0);  // 6: the IKE rule search entered it
  }
  EXPECT_EQ(ipsecRule(IPAddress(10, 1, 0, 9)), 0);  // 10
  EXPECT_EQ(ipsecRule(IPAddress(10, 1, 0, 9)), 0);  // 9
  EXPECT_EQ(ipsecRule(IPAddress(10, 3, 0, 9)), -5);  // 11
  Counters now = Read();
  const Counters expected = {1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 1, 0};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(now[i] - start[i], expected[i]) << "counter " << i;

  // Any insertion counts a change and empties all four caches.
  ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Some/Other/Value", 1)), 0);
  // The value stored has nothing to do with identities or rules, yet all four caches must come out
  // empty: a change drops everything and does not look for the entries it affects. The previous
  // reading was taken before the insertion, so the gap in index 12 is that one change.
  before = Read();
  EXPECT_EQ(before[12] - now[12], 1u);
  for (E_LookupMap map : {IDENTITY_CACHE, RULE_CACHE, RULE_IN_POLICY_GROUP_CACHE, IPSEC_RULE_CACHE})
    EXPECT_EQ(store->LookupCache().EntryCount(map), 0u) << map;
  EXPECT_EQ(identity("corp"), 0);
  EXPECT_EQ(ikeRule(kGateway), 0);
  EXPECT_EQ(ipsecRule(IPAddress(10, 1, 0, 9)), 0);
  // The 7 matters: had only the outer cache been emptied, the main group would have answered from
  // its own cache and moved 6 instead. Index 12 is absent because the baseline was read after the
  // insertion.
  EXPECT_EQ(Moved(), "1+1 4+1 7+1 8+1 10+1");
}

// A stored condition's selector, and its engine record byte for byte.
TEST_F(LookupTest, SelectorOfAStoredCondition) {
  policy.Put(Condition("negated-condition", {"negated-address"}));
  policy.Put(Address("negated-address", kGateway, true, true));
  policy.Put(Condition("peer-condition", {"peer-any"}));
  policy.Put(PeerID("peer-any", IDENTITY_MATCH_ANY, ""));
  ASSERT_EQ(policy.InsertInto(*store), 0);
  struct Case {
    const char* name;
    const char* condition;
    int status;
    const char* bytes;
  } cases[] = {
      {"company network from the local address", kTrafficCondition, 0,
       "02000000 0a010000 ffff0000 00000000 c0a80102 00000000 00000000 00000000 03000000"},
      {"DHCP ports", kDHCPCondition, 0,
       "00000000 00000000 00000000 00000000 00000000 00000000 11000000 00440043 1c000000"},
      {"a negated entry is refused for an IPsec rule", "negated-condition", -5,
       "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"},
      {"a peer ID entry is refused for an IPsec rule", "peer-condition", -5,
       "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = 0;
    C_FiveTupleSelector selector;
    // A leftover value that the build has to replace. In the refused cases the whole record must
    // be zero, so a protocol left from before would show up as 63, which is 99 in hex.
    selector.Protocol = 99;
    selector.BuildFromFilterEntries(status, *store, Get(store->GetSAConditionContainer(), c.condition), kLocal);
    EXPECT_EQ(status, c.status);
    SPDSelector record;
    selector.ToIPSecSelector(record);
    // Compares the full size of the record, so a changed field order, byte order or size fails
    // here even if the selector itself is right.
    EXPECT_EQ(Hex(&record, sizeof(record)), c.bytes);
  }
}

}  // namespace
