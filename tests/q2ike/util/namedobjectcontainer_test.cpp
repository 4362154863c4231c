// The type-dispatch operations over a policy store of small in-memory containers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policytest_support.h"
#include "policyvectors.h"
#include "q2ike/util/namedobjectcontainer.h"
#include "q2ike/util/statusrecords.h"

namespace {

// Keeps objects in insertion order; an object of the same name is replaced in place.
class FakeContainer : public C_NamedObjectContainer {
 public:
  StatusCode Insert(const TRefPointer<C_NamedObject>& rpObject) override {
    refCountSeenByInsert = rpObject->RefCount();
    for (auto& stored : objects)
      if (stored->ObjectName().Equals(rpObject->ObjectName())) {
        stored = rpObject;
        return 0;
      }
    objects.push_back(rpObject);
    return 0;
  }
  StatusCode Erase(const TConstString& name) override {
    for (auto it = objects.begin(); it != objects.end(); ++it)
      if ((*it)->ObjectName().Equals(name)) {
        objects.erase(it);
        return 0;
      }
    return MERR_NOT_FOUND;
  }
  StatusCode Clear() override {
    objects.clear();
    return 0;
  }
  StatusCode Find(TRefPointer<C_NamedObject>& rpResult, const TConstString& name) override {
    for (auto& stored : objects)
      if (stored->ObjectName().Equals(name)) {
        rpResult = stored;
        return 0;
      }
    rpResult.Reset();
    return MERR_NOT_FOUND;
  }
  StatusCode Next(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) override {
    size_t next = 0;
    if (current != nullptr) {
      next = objects.size();
      for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i].Get() == current) next = i + 1;
    }
    if (next >= objects.size()) {
      rpResult.Reset();
      return MERR_NOT_FOUND;
    }
    rpResult = objects[next];
    return 0;
  }
  StatusCode GetStatistics(NamedObjectContainerStatistics& record) override {
    record.ObjectCount = static_cast<uint32_t>(objects.size());
    record.InsertCount = 77;
    return 0;
  }

  std::vector<TRefPointer<C_NamedObject>> objects;
  int32_t refCountSeenByInsert = 0;
};

// Records which accessor each call used: the reading ones serve Next and GetStatistics, the
// changing ones Insert, Erase, Clear and Find.
class FakeStore : public C_PolicyStoreAccess {
 public:
  FakeContainer containers[13];
  std::vector<std::string> used;

#define KV_FAKE_ACCESSORS(reading, changing, type)                            \
  C_NamedObjectContainer& reading() override { return Use(#reading, type); }  \
  C_NamedObjectContainer& changing() override { return Use(#changing, type); }
  KV_FAKE_ACCESSORS(IPSecPolicyGroups, ChangeIPSecPolicyGroups, 2)
  KV_FAKE_ACCESSORS(SATransforms, ChangeSATransforms, 7)
  KV_FAKE_ACCESSORS(SAProposals, ChangeSAProposals, 5)
  KV_FAKE_ACCESSORS(SAActions, ChangeSAActions, 3)
  KV_FAKE_ACCESSORS(SARules, ChangeSARules, 6)
  KV_FAKE_ACCESSORS(SAConditions, ChangeSAConditions, 4)
  KV_FAKE_ACCESSORS(FilterEntries, ChangeFilterEntries, 1)
  KV_FAKE_ACCESSORS(IPProtocolEndpoints, ChangeIPProtocolEndpoints, 8)
  KV_FAKE_ACCESSORS(IKEIdentities, ChangeIKEIdentities, 9)
  KV_FAKE_ACCESSORS(Credentials, ChangeCredentials, 10)
  KV_FAKE_ACCESSORS(OtherInfos, ChangeOtherInfos, 11)
  KV_FAKE_ACCESSORS(CredentialManagementServices, ChangeCredentialManagementServices, 12)
#undef KV_FAKE_ACCESSORS

 private:
  C_NamedObjectContainer& Use(const char* accessor, int type) {
    used.emplace_back(accessor);
    return containers[type];
  }
};

class DispatchTest : public policytest::LoggedTest {
 protected:
  TRefPointer<C_NamedObject> Rule(const char* name) {
    StatusCode s = 0;
    MStringList empty;
    return policytest::Built(s, new C_IPSecSARule(s, TStringRef(name), 2, empty, empty, 0));
  }
  FakeStore store;
};

TEST_F(DispatchTest, OperationsReachTheContainerOfTheirKind) {
  TRefPointer<C_NamedObject> first = Rule("first");
  TRefPointer<C_NamedObject> second = Rule("second");
  ASSERT_EQ(StoreNamedObject(store, first), 0);
  ASSERT_EQ(StoreNamedObject(store, second), 0);
  // The call holds a reference of its own while the container takes its copy.
  EXPECT_EQ(store.containers[6].refCountSeenByInsert, 2);
  EXPECT_EQ(first->RefCount(), 2);
  ASSERT_EQ(store.containers[6].objects.size(), 2u);

  TRefPointer<C_NamedObject> walked;
  ASSERT_EQ(GetNextNamedObject(store, walked, NAMED_OBJECT_SA_RULE, nullptr), 0);
  EXPECT_EQ(walked.Get(), first.Get());
  ASSERT_EQ(GetNextNamedObject(store, walked, NAMED_OBJECT_SA_RULE, walked.Get()), 0);
  EXPECT_EQ(walked.Get(), second.Get());
  EXPECT_EQ(GetNextNamedObject(store, walked, NAMED_OBJECT_SA_RULE, walked.Get()), MERR_NOT_FOUND);

  TRefPointer<C_NamedObject> found;
  ASSERT_EQ(store.FindObject(found, NAMED_OBJECT_SA_RULE, TStringRef("second")), 0);
  EXPECT_EQ(found.Get(), second.Get());
  EXPECT_EQ(store.FindObject(found, NAMED_OBJECT_SA_RULE, TStringRef("none")), MERR_NOT_FOUND);
  EXPECT_FALSE(found);

  NamedObjectContainerStatistics statistics;
  ASSERT_EQ(store.GetContainerStatistics(statistics, NAMED_OBJECT_SA_RULE), 0);
  EXPECT_EQ(statistics.ObjectCount, 2u);
  EXPECT_EQ(statistics.InsertCount, 77u);

  EXPECT_EQ(EraseNamedObject(store, NAMED_OBJECT_SA_RULE, TStringRef("none")), MERR_NOT_FOUND);
  ASSERT_EQ(EraseNamedObject(store, NAMED_OBJECT_SA_RULE, TStringRef("first")), 0);
  EXPECT_EQ(first->RefCount(), 1);
  ASSERT_EQ(ClearNamedObjects(store, NAMED_OBJECT_SA_RULE), 0);
  EXPECT_TRUE(store.containers[6].objects.empty());

  const std::vector<std::string> expected = {
      "ChangeSARules", "ChangeSARules", "SARules", "SARules", "SARules", "ChangeSARules",
      "ChangeSARules", "SARules",       "ChangeSARules", "ChangeSARules", "ChangeSARules"};
  EXPECT_EQ(store.used, expected);
}

TEST_F(DispatchTest, EveryTypePicksItsOwnContainer) {
  const char* changing[] = {nullptr,           "ChangeFilterEntries", "ChangeIPSecPolicyGroups",
                            "ChangeSAActions", "ChangeSAConditions",  "ChangeSAProposals",
                            "ChangeSARules",   "ChangeSATransforms",  "ChangeIPProtocolEndpoints",
                            "ChangeIKEIdentities", "ChangeCredentials", "ChangeOtherInfos",
                            "ChangeCredentialManagementServices"};
  for (uint32_t type = 1; type <= 12; ++type) {
    store.used.clear();
    EXPECT_EQ(ClearNamedObjects(store, type), 0);
    ASSERT_EQ(store.used.size(), 1u);
    EXPECT_EQ(store.used[0], changing[type]);
    store.used.clear();
    TRefPointer<C_NamedObject> none;
    EXPECT_EQ(GetNextNamedObject(store, none, type, nullptr), MERR_NOT_FOUND);
    EXPECT_EQ(store.used[0], std::string(changing[type]).substr(6));
  }
}

TEST_F(DispatchTest, TypesOutsideTheTableAreRefused) {
  TRefPointer<C_NamedObject> kept = Rule("kept");
  ASSERT_EQ(StoreNamedObject(store, kept), 0);
  store.used.clear();
  for (uint32_t type : {0u, 13u}) {
    SCOPED_TRACE(type);
    TRefPointer<C_NamedObject> result = kept;
    NamedObjectContainerStatistics statistics;
    EXPECT_EQ(EraseNamedObject(store, type, TStringRef("kept")), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(ClearNamedObjects(store, type), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetNextNamedObject(store, result, type, nullptr), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(store.FindObject(result, type, TStringRef("kept")), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(store.GetContainerStatistics(statistics, type), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(CountLogged("Unsupported Named Object Type " + std::to_string(type)), 5);
  }
  EXPECT_TRUE(store.used.empty());
  EXPECT_EQ(store.containers[6].objects.size(), 1u);
}

}  // namespace
