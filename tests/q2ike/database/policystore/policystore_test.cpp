// The policy store object: creation on a new, an existing and an incompatible store file, the
// containers and their accessors, the change count and the cache flush, the endpoint check, the
// link operations' own refusals, and the administrator log-on opening the real store.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "mlib/log.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "q2ike/database/policystore.h"
#include "q2ike/database/policystorefactory.h"
#include "q2ike/database/policystorepersistence.h"
#include "q2ike/database/smallsecurestore/smallsecurestore.h"
#include "q2ike/system/administratorlogon.h"
#include "tests/q2ike/database/policy_fixture.h"
#include "tests/q2ike/database/policystore/policystore_support.h"

namespace {

using namespace policyfixture;
using policystoretest::Bytes;
using policystoretest::Event;
using policystoretest::MakeKey;
using policystoretest::View;

class PolicyStoreObjectTest : public policystoretest::PolicyStoreTest {
 protected:
  // Reads the record under the default SSID straight from the secure store beneath the policy
  // store. A failed read gives an empty vector, which equals no real record and so fails the
  // comparison.
  static Bytes VersionRecord(C_PolicyStore& store) {
    StatusCode status = MSUCCESS;
    TRefPointer<DynamicByteArray> data;
    store.SecureStore()->Get(status, data, SSID(), false);
    if (status < 0) return {};
    return Bytes(data->Data(), data->Data() + data->Size());
  }
  static std::uint32_t ObjectCount(C_PolicyStore& store) {
    std::uint32_t count = 0;
    // Kinds are numbered 1 to 12, one for each container. A null cursor asks for the first object
    // of a kind, and a negative status ends the walk; a new kind would need this bound raised.
    for (std::uint32_t type = 1; type <= 12; ++type) {
      TRefPointer<C_NamedObject> object;
      for (GetNextNamedObject(store, object, type, nullptr); object;) {
        ++count;
        // The successor goes into a separate reference because the current object is the cursor of
        // the same call and must stay alive until it returns.
        TRefPointer<C_NamedObject> next;
        if (GetNextNamedObject(store, next, type, object.Get()) < 0) break;
        object = next;
      }
    }
    return count;
  }
};

TEST_F(PolicyStoreObjectTest, StartCleanMakesAStoreWithOnlyTheVersionRecord) {
  TRefPointer<C_PolicyStore> store = OpenOk(true);
  ASSERT_TRUE(store);
  // The record count belongs to the concrete class, hence the cast. One record means that nothing
  // but the version was written.
  auto* secure = static_cast<C_SmallSecureStore*>(store->SecureStore().Get());
  EXPECT_EQ(secure->RecordCount(), 1u);
  // Major 6 and minor 1, four bytes each with the highest first.
  EXPECT_EQ(VersionRecord(*store), (Bytes{0, 0, 0, 6, 0, 0, 0, 1}));
  EXPECT_EQ(ObjectCount(*store), 0u);
  EXPECT_TRUE(std::filesystem::exists(StorePath()));
  // The empty store validated at construction: valid, no events.
  EXPECT_TRUE(Logged("Policy Store is Valid"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(PolicyStoreObjectTest, OpeningFailuresGiveTheSecureStoresReason) {
  StatusCode status = MSUCCESS;
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  TRefPointer<C_PolicyStore> store = Open(status, reason, false);
  EXPECT_LT(status, 0);
  EXPECT_EQ(reason, FILE_DOES_NOT_EXIST);
  EXPECT_TRUE(store);  // handed out all the same; the caller drops it
  store.Reset();

  // The temporary reference ends with this statement, so the store is closed again and leaves a
  // file made with MakeKey(1) for the wrong key to meet.
  ASSERT_TRUE(OpenOk(true));
  store = Open(status, reason, false, MakeKey(2));
  EXPECT_LT(status, 0);
  EXPECT_EQ(reason, INVALID_KEY);
}

TEST_F(PolicyStoreObjectTest, VersionRecordsSixZeroAndSixOneOpenOthersFailWithReasonFour) {
  struct Case {
    std::uint32_t major, minor;
    StatusCode status;
    const char* line;
  };
  // The major number has to be exactly 6 and the minor at most 1. A null line marks the cases that
  // open; the others also state the log line that tells which of the two numbers was refused.
  const Case cases[] = {
      {6, 0, MSUCCESS, nullptr},
      {6, 1, MSUCCESS, nullptr},
      {6, 2, -12, "RPCMajor is 6, RPCMinor is 2, but must be equal to or less than 1"},
      {7, 1, -12, "Incompatible .ssf file. RPCMajor is 7, but must be 6 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    // Starts the file afresh on each pass, so no case sees the record of the one before. The key
    // is the one Open uses by default, which leaves the version as the only thing to object to.
    WriteVersion(c.major, c.minor, "VPNIKE_test", MakeKey(1));
    StatusCode status = MSUCCESS;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_PolicyStore> store = Open(status, reason, false);
    EXPECT_EQ(status, c.status);
    if (c.line == nullptr) {
      // Index 7, checked next, is the lowest byte of the minor number: a 6.0 file must still show
      // 0 there, although a new store would be given 1.
      EXPECT_EQ(reason, NO_ERROR_REASON);
      // Accepted as it is, not rewritten.
      EXPECT_EQ(VersionRecord(*store)[7], c.minor);
    } else {
      EXPECT_EQ(reason, INCOMPATIBLE_VERSION);
      EXPECT_TRUE(Logged(c.line));
    }
  }
}

TEST_F(PolicyStoreObjectTest, AccessorPairsGiveOneContainerPerKind) {
  TRefPointer<C_PolicyStore> store = OpenOk();
  ASSERT_TRUE(store);
  C_PolicyStore& s = *store;
  const C_PolicyStore& reading = s;
  // Comparing addresses shows that the read-only and the writable accessor return the same
  // container, not a copy or a second one.
  EXPECT_EQ(&reading.GetFilterEntryContainer(), &s.GetFilterEntryContainer());
  EXPECT_EQ(&reading.GetPolicyGroupContainer(), &s.GetPolicyGroupContainer());
  EXPECT_EQ(&reading.GetCredentialManagementServiceContainer(), &s.GetCredentialManagementServiceContainer());
  // Statistics are read through the read-only accessor.
  ASSERT_EQ(StoreNamedObject(s, Address("entry", IPAddress(10, 0, 0, 1), true)), MSUCCESS);
  // The one entry stored above must show up as an insert count of 1, which ties StoreNamedObject
  // to the container that the read-only accessor returns.
  NamedObjectContainerStatistics statistics;
  StatusCode status = -1;
  reading.GetFilterEntryContainer().GetStatistics(status, statistics);
  EXPECT_EQ(status, MSUCCESS);
  EXPECT_EQ(statistics.InsertCount, 1u);
  // The type dispatch reaches the same containers, each holding its own kind.
  const std::pair<C_NamedObjectContainer*, E_NamedObjectType> kinds[] = {
      {&s.GetPolicyGroupContainer(), NAMED_OBJECT_IPSEC_POLICY_GROUP},
      {&s.GetSATransformContainer(), NAMED_OBJECT_SA_TRANSFORM},
      {&s.GetSAProposalContainer(), NAMED_OBJECT_SA_PROPOSAL},
      {&s.GetSAActionContainer(), NAMED_OBJECT_SA_ACTION},
      {&s.GetSARuleContainer(), NAMED_OBJECT_SA_RULE},
      {&s.GetSAConditionContainer(), NAMED_OBJECT_SA_CONDITION},
      {&s.GetFilterEntryContainer(), NAMED_OBJECT_FILTER_ENTRY},
      {&s.GetIPProtocolEndpointContainer(), NAMED_OBJECT_IP_PROTOCOL_ENDPOINT},
      {&s.GetIKEIdentityContainer(), NAMED_OBJECT_IKE_IDENTITY},
      {&s.GetCredentialContainer(), NAMED_OBJECT_CREDENTIAL},
      {&s.GetOtherInfoContainer(), NAMED_OBJECT_OTHER_INFO},
      {&s.GetCredentialManagementServiceContainer(), NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE},
  };
  for (const auto& [container, type] : kinds) {
    // The last argument makes no difference to the container chosen, so both of its values are
    // tried for each kind.
    EXPECT_EQ(SelectContainer(s, type, false), container) << type;
    EXPECT_EQ(SelectContainer(s, type, true), container) << type;
  }
}

TEST_F(PolicyStoreObjectTest, PolicyIsKeptAcrossReopeningAndEveryChangeFlushesTheCache) {
  PolicyFixture policy;
  {
    // The block's end releases the store, so the reopening below reads the policy from the file
    // and not from objects still in memory.
    TRefPointer<C_PolicyStore> store = OpenOk();
    ASSERT_TRUE(store);
    ASSERT_EQ(policy.InsertInto(*store), MSUCCESS);
    StatusCode status = MSUCCESS;
    PolicyStoreStatistics statistics;
    store->GetStatistics(status, statistics);
    EXPECT_EQ(status, MSUCCESS);
    // Each insertion counts as one change, so the figure equals the number of objects in the
    // fixture, 27 if all were built. The version record is not counted.
    EXPECT_EQ(statistics.ChangeCount, policy.objects.size());
  }
  TRefPointer<C_PolicyStore> store = OpenOk(false);
  ASSERT_TRUE(store);
  EXPECT_EQ(ObjectCount(*store), policy.objects.size());
  EXPECT_EQ(Validate(*store), POLICY_STORE_VALID);

  // A search answered from the cache until a change; after it, searched again.
  StatusCode status = MSUCCESS;
  TRefPointer<C_IPProtocolEndpoint> endpoint;
  store->GetIPProtocolEndpointContainer().Find(status, endpoint, TStringRef(kEndpoint));
  ASSERT_TRUE(endpoint);
  // The same search is made three times, so the test tells the cached answer from the worked-out
  // one by the counters, not by the result.
  auto find = [&] {
    TRefPointer<C_IKEIdentity> identity;
    StatusCode found = -1;
    store->FindIKEIdentity(found, identity, endpoint, TStringRef(kIdentityContext), IDENTITY_FQDN);
    EXPECT_EQ(found, MSUCCESS);
    EXPECT_TRUE(identity);
  };
  // Returns a copy, so figures taken before a change can be compared with those after it.
  auto counters = [&] {
    PolicyStoreStatistics statistics;
    StatusCode ignored = MSUCCESS;
    store->GetStatistics(ignored, statistics);
    return statistics;
  };
  find();
  find();
  PolicyStoreStatistics before = counters();
  // Of the two searches, the first was worked out and the second came from the cache, so each
  // counter stands at 1.
  EXPECT_EQ(before.Counters[FIND_IKE_IDENTITY_CACHED], 1u);
  EXPECT_EQ(before.Counters[FIND_IKE_IDENTITY_FOUND], 1u);
  const std::uint64_t generation = store->LookupCache().Generation();
  // The new object has nothing to do with identities, yet the cached answer must go: the cache is
  // flushed as a whole, and its generation rises with it.
  ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Caldrix/Pellamor/ManagerQ2/MaxPhase1Sessions", 8)), MSUCCESS);
  EXPECT_EQ(counters().ChangeCount, before.ChangeCount + 1);
  EXPECT_GT(store->LookupCache().Generation(), generation);
  find();
  // The third search was worked out again, so this counter moves from 1 to 2 while the cached one
  // stays at 1.
  EXPECT_EQ(counters().Counters[FIND_IKE_IDENTITY_FOUND], 2u);
  EXPECT_EQ(counters().Counters[FIND_IKE_IDENTITY_CACHED], 1u);
}

TEST_F(PolicyStoreObjectTest, ConstructionSucceedsOnABrokenPolicyAndLeavesItsEvents) {
  PolicyFixture policy;
  // Replaces the fixture's endpoint, because kind and name match, with one that refers to an
  // identity nobody stored.
  policy.Put(Endpoint(kEndpoint, {kGroup}, {"gone"}));
  {
    TRefPointer<C_PolicyStore> store = OpenOk();
    ASSERT_TRUE(store);
    ASSERT_EQ(policy.InsertInto(*store), MSUCCESS);
  }
  // Discards what the first store queued. The events read after the reopening then come from the
  // validation that runs during construction.
  Events();
  TRefPointer<C_PolicyStore> store = OpenOk(false);
  ASSERT_TRUE(store);
  const std::vector<Event> events = Events();
  // Exactly one event is expected, for the missing name. The fixture's own identity, which no
  // endpoint refers to any more, must not add another.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 1u);
  EXPECT_EQ(events[0].object, "gone");
}

TEST_F(PolicyStoreObjectTest, ObjectsThatDoNotUnmarshalGiveStateThreeExceptServices) {
  PolicyFixture policy;
  policy.Put(CMS("corp-cms", {}));
  {
    TRefPointer<C_PolicyStore> store = OpenOk();
    ASSERT_TRUE(store);
    ASSERT_EQ(policy.InsertInto(*store), MSUCCESS);
  }
  // Spoils the stored record of the first object of a kind.
  auto spoil = [&](E_NamedObjectType type) {
    StatusCode status = MSUCCESS;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SecureStore> secure;
    // Opens the file beneath the policy store, with its key and without starting clean. The policy
    // stores in this test are scoped so that none is open when this runs.
    C_SecureStore::Open(status, reason, secure, View(MakeKey(1)), TStringRef("VPNIKE_test"), false);
    ASSERT_EQ(status, MSUCCESS);
    // Finds out under which SSIDs the objects of this kind are stored. Overwriting the record
    // through the secure store keeps the file itself intact, so it still opens and only the
    // unmarshaling of that object fails.
    C_PolicyStorePersistence persistence(status, secure, type);
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_FALSE(persistence.StoredSSIDs().empty());
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff};
    secure->Put(status, persistence.StoredSSIDs()[0], ConstByteArray(garbage, sizeof garbage), true);
    secure->Commit(status);
    ASSERT_EQ(status, MSUCCESS);
  };
  spoil(NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE);
  {
    TRefPointer<C_PolicyStore> store = OpenOk(false);
    ASSERT_TRUE(store);
    // The fixture's endpoint doesn't depend on the service, and a service that fails to unmarshal
    // does not count against loading, so the policy is still valid.
    EXPECT_EQ(Validate(*store), POLICY_STORE_VALID);
  }
  // The service record is still spoiled at this point; the rule comes on top of it and is what
  // changes the outcome.
  spoil(NAMED_OBJECT_SA_RULE);
  TRefPointer<C_PolicyStore> store = OpenOk(false);
  ASSERT_TRUE(store);
  // Clears the queue after construction so that the last check covers the explicit validation
  // alone. A store that did not load reports its state and a log line, but no configuration event.
  Events();
  EXPECT_EQ(Validate(*store), POLICY_STORE_NOT_LOADED);
  EXPECT_TRUE(Logged(" Unmarshaling of the Secure Store failed."));
  EXPECT_TRUE(Events().empty());
}

TEST_F(PolicyStoreObjectTest, EndpointCheckValidatesOnlyTheNamedEndpoint) {
  PolicyFixture policy;
  // Names a missing identity, which makes this endpoint invalid while the fixture's "default"
  // stays valid beside it.
  policy.Put(Endpoint("dialup", {}, {"gone"}));
  // An unreferenced object does not concern the endpoint check.
  policy.Put(IPSecRule("spare-rule", {kTrafficCondition}, {kTunnelAction}));
  TRefPointer<C_PolicyStore> store = OpenOk();
  ASSERT_TRUE(store);
  ASSERT_EQ(policy.InsertInto(*store), MSUCCESS);
  Events();
  // An endpoint name that the store doesn't hold counts as valid, so there is nothing to report
  // for it.
  EXPECT_EQ(store->ValidateIPProtocolEndpoint(TStringRef("mac_001122334455")), POLICY_STORE_VALID);
  EXPECT_EQ(store->ValidateIPProtocolEndpoint(TStringRef(kEndpoint)), POLICY_STORE_VALID);
  // The spare rule leaves no event here, although validating the whole store reports an
  // unreferenced rule with code 12, as the concurrency test expects.
  EXPECT_TRUE(Events().empty());
  // The broken endpoint gives INVALID_NAMED_OBJECT, and the event names the endpoint as the parent
  // of the missing identity.
  EXPECT_EQ(store->ValidateIPProtocolEndpoint(TStringRef("dialup")), INVALID_NAMED_OBJECT);
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 1u);
  EXPECT_EQ(events[0].parent, "dialup");
  EXPECT_TRUE(Logged(" **** Policy Store is Invalid ****"));
}

TEST_F(PolicyStoreObjectTest, LinkOperationsAppendInListOrderAndRefuseKindsTheyDoNotTake) {
  PolicyFixture policy;
  policy.Put(Endpoint("empty", {}, {}));
  policy.Put(Identity("no-credentials", {}));
  policy.Put(CMS("no-credentials-cms", {}));
  TRefPointer<C_PolicyStore> store = OpenOk();
  ASSERT_TRUE(store);
  ASSERT_EQ(policy.InsertInto(*store), MSUCCESS);
  Events();
  StatusCode status = -1;

  // Empty lists that may be empty resolve to nothing.
  TRefPointer<C_IPProtocolEndpoint> empty;
  store->GetIPProtocolEndpointContainer().Find(status, empty, TStringRef("empty"));
  mTList<C_IPSecPolicyGroup> groups;
  mTList<C_IKEIdentity> identities;
  // An endpoint may have neither groups nor identities: both calls succeed, add nothing and queue
  // no event.
  EXPECT_EQ(store->ResolveIPSecPolicyGroupList(status, groups, empty), MSUCCESS);
  EXPECT_EQ(store->ResolveIKEIdentityList(status, identities, empty), MSUCCESS);
  EXPECT_TRUE(groups.IsEmpty());
  EXPECT_TRUE(identities.IsEmpty());
  TRefPointer<C_CredentialManagementService> service;
  store->GetCredentialManagementServiceContainer().Find(status, service, TStringRef("no-credentials-cms"));
  mTList<C_Credential> credentials;
  EXPECT_EQ(store->ResolveCMSCredentialList(status, credentials, service), MSUCCESS);
  TRefPointer<C_IKEIdentity> bare;
  store->GetIKEIdentityContainer().Find(status, bare, TStringRef("no-credentials"));
  // The same empty credential list that is fine for a service is an error for an identity. The
  // code comes back both as the return value and through status, and one event is queued.
  EXPECT_EQ(store->ResolveIdentityCredentialList(status, credentials, bare), MERR_NOT_FOUND);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  ASSERT_EQ(Events().size(), 1u);

  // The list is appended to, in the order of the names.
  TRefPointer<C_SAAction> action;
  store->GetSAActionContainer().Find(status, action, TStringRef(kTunnelAction));
  mTList<C_SAProposal> proposals;
  ASSERT_EQ(store->ResolveSAProposalList(status, proposals, action), MSUCCESS);
  // Repeated on purpose with the same list: the two names have to appear twice, in order, which
  // shows that the operation doesn't clear the list first.
  ASSERT_EQ(store->ResolveSAProposalList(status, proposals, action), MSUCCESS);
  std::vector<std::string> names;
  for (auto it = proposals.Begin(); it; ++it) names.push_back((*it)->ObjectName().CStr());
  EXPECT_EQ(names, (std::vector<std::string>{kESPProposal, kFullProposal, kESPProposal, kFullProposal}));

  // Kinds an operation does not take: -12, a line, no event.
  TRefPointer<C_SAAction> bypass;
  store->GetSAActionContainer().Find(status, bypass, TStringRef(kBypassAction));
  EXPECT_EQ(store->ResolveSAProposalList(status, proposals, bypass), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("C_SAAction is not a concrete types derived from C_SANegotiationAction. SAActionType() returns 1"));
  TRefPointer<C_SAProposal> ikeProposal;
  store->GetSAProposalContainer().Find(status, ikeProposal, TStringRef(kIKEProposalAES));
  mTList<C_SATransform> transforms;
  EXPECT_EQ(store->ResolveSATransformList(status, transforms, ikeProposal), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("C_SAProposal must be a C_IPSecProposal. SAProposalType() returns 1"));
  EXPECT_TRUE(Events().empty());

  // A null condition for the accepted services: -23, no event.
  mTList<C_CredentialManagementService> services;
  // The null reference is reported as a status of its own, distinct from the MERR_INVALID_ARGUMENT
  // given for a wrong kind.
  EXPECT_EQ(store->ResolveAcceptCredentialsFromList(status, services, TRefPointer<C_SACondition>()), -23);
  EXPECT_TRUE(Events().empty());
}

TEST_F(PolicyStoreObjectTest, FilterEntryChecksDependOnTheRuleKind) {
  PolicyFixture policy;
  policy.Put(UDP("ike-port", true, 500, 500));
  policy.Put(UDP("ike-ports", true, 500, 501));
  // Both conditions are stored without any rule using them. The test hands them to the resolver
  // directly, and the queue is emptied before the cases run.
  policy.Put(Condition("one-port", {"ike-port"}));
  policy.Put(Condition("port-range", {"ike-ports"}));
  TRefPointer<C_PolicyStore> store = OpenOk();
  ASSERT_TRUE(store);
  ASSERT_EQ(policy.InsertInto(*store), MSUCCESS);
  Events();
  struct Case {
    const char* condition;
    std::uint8_t mode;
    StatusCode status;
    std::uint32_t code;
  };
  // The mode decides what an entry may be. The UDP entry for port 500 alone passes in mode 1 and
  // fails in mode 0 with code 35; the range 500 to 501 fails in mode 1 with code 46. The gateway's
  // address entry passes in modes 0 and 7 alike.
  const Case cases[] = {
      {"one-port", 1, MSUCCESS, 0}, {"port-range", 1, MERR_NOT_FOUND, 46}, {"one-port", 0, MERR_NOT_FOUND, 35},
      {kGatewayCondition, 0, MSUCCESS, 0}, {kGatewayCondition, 7, MSUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + " mode " + std::to_string(c.mode));
    StatusCode status = MSUCCESS;
    TRefPointer<C_SACondition> condition;
    store->GetSAConditionContainer().Find(status, condition, TStringRef(c.condition));
    ASSERT_TRUE(condition);
    mTList<C_FilterEntry> entries;
    EXPECT_EQ(store->ResolveSAFilterEntryList(status, entries, condition, c.mode), c.status);
    // Read on every pass, so an event left by one case can't be counted in the next. A refusal
    // gives exactly one event; a success gives none and at least one entry.
    const std::vector<Event> events = Events();
    if (c.status < 0) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].code, c.code);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(entries.IsEmpty());
    }
  }
}

// The administrator log-on opening the real store through its factory.
class LogonPolicyStoreTest : public policystoretest::PolicyStoreTest {
 protected:
  void SetUp() override {
    PolicyStoreTest::SetUp();
    // The log-on state outlives a single test, so it is cleared before logging on and again in
    // TearDown. The log-on has to succeed before Create is called, because the name of the store
    // file follows from the user.
    q2ikesystem::ClearAdministratorState();
    ASSERT_EQ(q2ikesystem::AdministratorLogon("mallory", "pw", nullptr), MSUCCESS);
  }
  void TearDown() override {
    q2ikesystem::ClearAdministratorState();
    PolicyStoreTest::TearDown();
  }
  // Takes the same path as the running system: CreatePolicyStore obtains the store through the
  // factory, and the test's queue receives the events.
  StatusCode Create(TRefPointer<RefCountedObject>& store) {
    C_PolicyStoreFactory factory;
    return q2ikesystem::CreatePolicyStore(factory, queue_.Get(), store);
  }
};

TEST_F(LogonPolicyStoreTest, CreatePolicyStoreOpensAndReopensTheRealStore) {
  const std::string path = StorePath("VPNIKE_mallory");
  PolicyFixture policy;
  {
    TRefPointer<RefCountedObject> store;
    // The first run: no store file; reason 3 leads to the start-clean retry.
    ASSERT_EQ(Create(store), MSUCCESS);
    ASSERT_TRUE(store);
    ASSERT_TRUE(std::filesystem::exists(path));
    // The factory's result arrives as the general counted type, and a checked cast shows that it
    // is the real policy store. Ownership stays with the reference, so the plain pointer is valid
    // only as long as that lives.
    auto* policyStore = dynamic_cast<C_PolicyStore*>(store.Get());
    ASSERT_NE(policyStore, nullptr);
    ASSERT_EQ(policy.InsertInto(*policyStore), MSUCCESS);
  }
  TRefPointer<RefCountedObject> store;
  // The file exists now, so this call must open it as it is. Finding the identity afterwards shows
  // that the policy was read back and not replaced by an empty store.
  ASSERT_EQ(Create(store), MSUCCESS);
  auto* policyStore = dynamic_cast<C_PolicyStore*>(store.Get());
  ASSERT_NE(policyStore, nullptr);
  StatusCode status = MSUCCESS;
  TRefPointer<C_IKEIdentity> identity;
  policyStore->GetIKEIdentityContainer().Find(status, identity, TStringRef(kIdentity));
  EXPECT_TRUE(identity);
  EXPECT_EQ(Validate(*policyStore), POLICY_STORE_VALID);
}

TEST_F(LogonPolicyStoreTest, BrokenOrForeignStoreFilesTakeTheirActions) {
  const std::string path = StorePath("VPNIKE_mallory");
  {
    TRefPointer<RefCountedObject> store;
    ASSERT_EQ(Create(store), MSUCCESS);
    ASSERT_EQ(PolicyFixture().InsertInto(*dynamic_cast<C_PolicyStore*>(store.Get())), MSUCCESS);
  }
  // An invalid file (reason 2): the retry with start-clean restores a valid backup or starts
  // empty; either way the start goes on.
  {
    // Opening for both reading and writing keeps the contents; writing alone would truncate the
    // file. One byte at offset 40 is overwritten and the length stays the same.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(40);
    file.put('\x5a');
  }
  TRefPointer<RefCountedObject> store;
  EXPECT_EQ(Create(store), MSUCCESS);
  EXPECT_TRUE(store);
  // Lets go of the reopened store before the key is changed, so the next Create works on the file
  // alone.
  store.Reset();

  // "Name" deleted: the store key changes, the file reports a wrong key (reason 1), no retry.
  q2ikesystem::ClearAdministratorState();
  {
    std::string keyPath = std::string(kProductKeyPath) + "/" + GetModuleName().CStr();
    // The registry call takes backslashes and UTF-16, so the path is converted one character at a
    // time. That is enough for plain ASCII, which a constant key path and the module name set in
    // SetUp amount to.
    std::u16string wide;
    for (char c : keyPath) wide += c == '/' ? u'\\' : static_cast<char16_t>(c);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_SET_VALUE, &key), 0);
    ASSERT_EQ(RegDeleteValueW(key, u"Name"), 0);
    RegCloseKey(key);
  }
  // Logging on again after the state was cleared derives the store key anew, now without the
  // deleted value. The user is the same, so the name of the file is too and the old file meets a
  // different key.
  ASSERT_EQ(q2ikesystem::AdministratorLogon("mallory", "pw", nullptr), MSUCCESS);
  EXPECT_EQ(Create(store), MERR_CREATE_FAILED);
  // A wrong key must not cost the user the stored policy: no store is handed out and the file
  // remains in place.
  EXPECT_FALSE(store);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(LogonPolicyStoreTest, IncompatibleVersionFailsOnceMoreAfterTheRetry) {
  std::uint8_t keyBytes[32];
  // The real store key is used for the prepared file. With any other key the opening would already
  // fail on the key and never get as far as the version.
  ASSERT_EQ(q2ikesystem::GetStoreKey(ByteArray(keyBytes, sizeof keyBytes)), MSUCCESS);
  WriteVersion(7, 1, "VPNIKE_mallory", Bytes(keyBytes, keyBytes + sizeof keyBytes));
  TRefPointer<RefCountedObject> store;
  // The status is the -12 of the version cases above. The two log lines checked below show that a
  // start-clean retry was chosen and that the version was the cause; even so, no store is handed
  // out.
  EXPECT_EQ(Create(store), MERR_INVALID_ARGUMENT);
  EXPECT_FALSE(store);
  EXPECT_TRUE(Logged("-- Action to take: DESTROY_CURRENT_SECURE_STORE_AND_START_CLEAN."));
  EXPECT_TRUE(Logged("Incompatible .ssf file. RPCMajor is 7, but must be 6 "));
}

// Every kind's names in the store's order, and each other-info value, as the store shows them.
std::vector<std::string> Contents(C_PolicyStore& store) {
  // Gives one line per object, so two snapshots can be compared as a whole, order included. The
  // walk is the same as in ObjectCount.
  std::vector<std::string> contents;
  for (std::uint32_t type = 1; type <= 12; ++type) {
    TRefPointer<C_NamedObject> object;
    for (GetNextNamedObject(store, object, type, nullptr); object;) {
      std::string line = std::to_string(type) + " " + object->ObjectName().CStr();
      // For these objects the bytes are added as decimal numbers, so "Set/New" with value 3 ends
      // in 0 0 0 3. Without them, replacing a value under the same name would leave the snapshot
      // unchanged.
      if (type == NAMED_OBJECT_OTHER_INFO) {
        const DynamicByteArray& info = static_cast<C_OtherInfo&>(*object).Info();
        for (std::uint32_t i = 0; i < info.Size(); ++i) line += " " + std::to_string(info.Data()[i]);
      }
      contents.push_back(line);
      TRefPointer<C_NamedObject> next;
      if (GetNextNamedObject(store, next, type, object.Get()) < 0) break;
      object = next;
    }
  }
  return contents;
}

// A change set's inserts, replacements, erasures and clears stay out of the store file until its
// end: committed, the file holds exactly what the store showed (its order too); dropped, the
// store in memory and its file are as they were at the begin.
TEST_F(PolicyStoreObjectTest, AChangeSetReachesTheFileInOneCommitOrNotAtAll) {
  PolicyFixture policy;
  TRefPointer<C_PolicyStore> store = OpenOk();
  ASSERT_TRUE(store);
  ASSERT_EQ(policy.InsertInto(*store), MSUCCESS);
  // These two must exist before the set begins, so that the change can replace one and erase the
  // other.
  ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Set/Replaced", 1)), MSUCCESS);
  ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Set/Erased", 2)), MSUCCESS);
  const std::vector<std::string> before = Contents(*store);
  const std::string fileBefore = mlibtest::ReadHostFile(StorePath());
  // Covers each kind of change: a new object, a replacement, an erasure, clearing a whole kind,
  // and one more insertion after the clear. It runs twice, once to be dropped and once to be
  // committed.
  auto change = [&] {
    ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Set/New", 3)), MSUCCESS);
    ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Set/Replaced", 4)), MSUCCESS);
    ASSERT_EQ(EraseNamedObject(*store, NAMED_OBJECT_OTHER_INFO, TStringRef("Set/Erased")), MSUCCESS);
    ASSERT_EQ(ClearNamedObjects(*store, NAMED_OBJECT_CREDENTIAL), MSUCCESS);
    ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Set/Last", 5)), MSUCCESS);
  };
  StatusCode status = -1;
  // Without a begin there is no set to end, and the call is refused.
  EXPECT_EQ(store->EndChangeSet(status, false), MERR_WRONG_STATE);

  ASSERT_EQ(store->BeginChangeSet(status), MSUCCESS);
  // Sets don't nest. The refused second begin leaves the first one open, as the changes and the
  // successful end below depend on it.
  EXPECT_EQ(store->BeginChangeSet(status), MERR_WRONG_STATE);
  // An ASSERT inside the lambda leaves only the lambda; this wrapper makes such a failure end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(change());
  // Taken while the set is open: the store already shows the changes, while the file still has its
  // old bytes.
  const std::vector<std::string> changed = Contents(*store);
  EXPECT_NE(changed, before);
  EXPECT_EQ(mlibtest::ReadHostFile(StorePath()), fileBefore);
  EXPECT_EQ(store->EndChangeSet(status, false), MSUCCESS);
  EXPECT_EQ(Contents(*store), before);
  EXPECT_EQ(mlibtest::ReadHostFile(StorePath()), fileBefore);
  // The change cleared the credentials, among them the secret that the fixture's identity refers
  // to. A valid policy shows that dropping the set brought them back.
  EXPECT_EQ(Validate(*store), POLICY_STORE_VALID);

  ASSERT_EQ(store->BeginChangeSet(status), MSUCCESS);
  ASSERT_NO_FATAL_FAILURE(change());
  // The same changes from the same starting point must give the same contents and order as in the
  // dropped run, so that run left nothing behind.
  EXPECT_EQ(Contents(*store), changed);
  EXPECT_EQ(mlibtest::ReadHostFile(StorePath()), fileBefore);
  EXPECT_EQ(store->EndChangeSet(status, true), MSUCCESS);
  EXPECT_EQ(Contents(*store), changed);
  // The old store is released before the file is opened again, so the comparison after it rests on
  // what was committed.
  store.Reset();
  store = OpenOk(false);
  ASSERT_TRUE(store);
  EXPECT_EQ(Contents(*store), changed);
  // Outside a set each change is committed at once again.
  ASSERT_EQ(StoreNamedObject(*store, OtherInfo("Set/After", 6)), MSUCCESS);
  // One change made after the set ended, then a reopening without a further commit: the file must
  // hold it already, which shows that the store has left the set.
  const std::vector<std::string> after = Contents(*store);
  store.Reset();
  store = OpenOk(false);
  ASSERT_TRUE(store);
  EXPECT_EQ(Contents(*store), after);
}

}  // namespace
