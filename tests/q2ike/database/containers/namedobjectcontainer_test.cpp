// The policy store's containers over the real persistence and a secure store in memory: the name
// rules, insertion and replacement, erasure, clearing, the order of Next before and after a
// reload, the statistics, the notes to the owner, and what a failing store leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "memorysecurestore.h"
#include "q2ike/database/namedobjectcontainers.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/policytest_support.h"
#include "q2ike/util/satransform.h"

namespace {

using containertest::MemorySecureStore;
using OtherInfoContainer = TNamedObjectContainer<C_OtherInfo>;

class CountingOwner : public C_NamedObjectContainerOwner {
 public:
  void ObjectChanged(StatusCode& status) override {
    ++changes;
    status = 0;
  }
  int changes = 0;
};

TRefPointer<C_OtherInfo> Info(const std::string& name, const std::string& value = "v") {
  StatusCode status = 0;
  TRefPointer<C_OtherInfo> rpInfo(new C_OtherInfo(
      status, TStringRef(name.c_str(), static_cast<std::uint32_t>(name.size())),
      ByteArray(reinterpret_cast<const std::uint8_t*>(value.data()), static_cast<std::uint32_t>(value.size())), 0));
  EXPECT_EQ(status, 0);
  return rpInfo;
}

std::string ValueOf(const C_OtherInfo& info) {
  return std::string(reinterpret_cast<const char*>(info.Info().Data()), info.Info().Size());
}

class ContainerTest : public policytest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);  // the SSIDs are MD5 digests
    rpStore = new MemorySecureStore();
    Open();
  }
  void TearDown() override {
    container.reset();
    mCrypto::CryptoLib::Terminate();
    LoggedTest::TearDown();
  }
  void Open() {
    StatusCode status = 0;
    container.reset(new OtherInfoContainer(status, TRefPointer<C_SecureStore>(rpStore.Get()), &owner,
                                           NAMED_OBJECT_OTHER_INFO));
    ASSERT_EQ(status, 0);
  }
  StatusCode Insert(const TRefPointer<C_OtherInfo>& rpInfo) {
    StatusCode status = 0;
    return container->Insert(status, rpInfo);
  }
  // The names in Next order.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    StatusCode status = 0;
    TRefPointer<C_OtherInfo> rpCurrent;
    for (container->Next(status, rpCurrent, nullptr); status >= 0;
         container->Next(status, rpCurrent, rpCurrent.Get()))
      names.push_back(rpCurrent->ObjectName().CStr());
    EXPECT_EQ(status, MERR_NOT_FOUND);
    EXPECT_FALSE(rpCurrent);
    return names;
  }
  std::string Find(const std::string& name) {
    StatusCode status = 0;
    TRefPointer<C_OtherInfo> rpFound;
    container->Find(status, rpFound, TStringRef(name.c_str(), static_cast<std::uint32_t>(name.size())));
    return status < 0 ? "<none>" : ValueOf(*rpFound);
  }
  NamedObjectContainerStatistics Statistics() {
    NamedObjectContainerStatistics record;
    StatusCode status = 0;
    container->GetStatistics(status, record);
    return record;
  }

  TRefPointer<MemorySecureStore> rpStore;
  CountingOwner owner;
  std::unique_ptr<OtherInfoContainer> container;
};

TEST_F(ContainerTest, IllegalNamesAreRefusedAndChangeNothing) {
  ASSERT_EQ(Insert(Info("kept")), 0);
  struct Case {
    std::string name;
    std::string logged;
  };
  for (const Case& c : {Case{"", "X_IllegalObjectName: Object's Name is an empty string."},
                        Case{"a:b", "The name 'a:b' is illegal. It contains a colon (:)."},
                        Case{":", "The name ':' is illegal. It contains a colon (:)."},
                        Case{"end:", "The name 'end:' is illegal. It contains a colon (:)."}}) {
    SCOPED_TRACE(c.name);
    Mark();
    int commits = rpStore->commits;
    EXPECT_EQ(Insert(Info(c.name)), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(CountLogged(c.logged), 1);
    EXPECT_EQ(rpStore->commits, commits);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept"}));
  NamedObjectContainerStatistics statistics = Statistics();
  EXPECT_EQ(statistics.InsertCount, 5u);
  EXPECT_EQ(statistics.ObjectCount, 1u);
  EXPECT_EQ(owner.changes, 1);
  // Anything else is a name: spaces, other bytes, any length, case apart.
  for (const std::string& name : std::vector<std::string>{"a b", "\xc3\xa9t\xc3\xa9", std::string(300, 'n'), "Kept"}) EXPECT_EQ(Insert(Info(name)), 0);
  EXPECT_EQ(Find("KEPT"), "<none>");
}

TEST_F(ContainerTest, ReplacementKeepsOneEntryCommitsOnceAndSurvivesAReload) {
  ASSERT_EQ(Insert(Info("a", "old")), 0);
  ASSERT_EQ(Insert(Info("b")), 0);
  ASSERT_EQ(Insert(Info("c")), 0);
  int commits = rpStore->commits;
  int changes = owner.changes;
  ASSERT_EQ(Insert(Info("a", "new")), 0);
  EXPECT_EQ(rpStore->commits, commits + 1);
  EXPECT_EQ(owner.changes, changes + 1);
  EXPECT_EQ(Find("a"), "new");
  NamedObjectContainerStatistics statistics = Statistics();
  EXPECT_EQ(statistics.InsertCount, 4u);
  EXPECT_EQ(statistics.EraseCount, 1u);
  EXPECT_EQ(statistics.ObjectCount, 3u);
  // The replaced object is the newest, in memory and in the stored order.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c", "b"}));
  Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(Find("a"), "new");
  EXPECT_EQ(Statistics().ObjectCount, 3u);
  EXPECT_EQ(Statistics().InsertCount, 0u);  // reading back counts no insertion
}

TEST_F(ContainerTest, AFailedReplacementLeavesTheOldObjectInMemoryAndInTheFile) {
  ASSERT_EQ(Insert(Info("a", "old")), 0);
  ASSERT_EQ(Insert(Info("b")), 0);
  for (int failure = 0; failure < 2; ++failure) {
    SCOPED_TRACE(failure);
    rpStore->failPuts = failure == 0;
    rpStore->failCommits = failure == 1;
    int changes = owner.changes;
    EXPECT_EQ(Insert(Info("a", "new")), MERR_OPEN_FOR_WRITE);
    rpStore->failPuts = rpStore->failCommits = false;
    EXPECT_EQ(Find("a"), "old");
    EXPECT_EQ(owner.changes, changes);
    EXPECT_EQ(rpStore->records, rpStore->committed);  // memory agrees with the file
    EXPECT_EQ(Statistics().ObjectCount, 2u);
  }
  Open();
  EXPECT_EQ(Find("a"), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(ContainerTest, AFailedNewInsertHoldsNothing) {
  ASSERT_EQ(Insert(Info("a")), 0);
  rpStore->failPuts = true;
  Mark();
  EXPECT_EQ(Insert(Info("b")), MERR_OPEN_FOR_WRITE);
  EXPECT_EQ(CountLogged("C_NamedObjectContainerBase: Insert of 'b' failed"), 1);
  EXPECT_EQ(CountLogged("NamedObject Insert failed."), 1);
  rpStore->failPuts = false;
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Statistics().ObjectCount, 1u);
  EXPECT_EQ(Statistics().InsertCount, 2u);
  Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
}

TEST_F(ContainerTest, EraseOfUnknownAndOfUnerasableNamesKeepsEverything) {
  ASSERT_EQ(Insert(Info("a")), 0);
  ASSERT_EQ(Insert(Info("b")), 0);
  ASSERT_EQ(Insert(Info("c")), 0);
  StatusCode status = 0;
  EXPECT_EQ(container->Erase(status, TStringRef("B")), MERR_NOT_FOUND);
  rpStore->failErases = true;
  Mark();
  EXPECT_EQ(container->Erase(status, TStringRef("b")), MERR_NOT_FOUND);
  EXPECT_EQ(CountLogged("C_NamedObjectContainerBase: EraseLocked of 'b' failed"), 1);
  rpStore->failErases = false;
  // Still held, and now the newest: the record went to the end of the stored order.
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(Statistics().EraseFailureCount, 2u);
  EXPECT_EQ(Statistics().ObjectCount, 3u);
  EXPECT_EQ(owner.changes, 3);
  EXPECT_EQ(container->Erase(status, TStringRef("b")), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "a"}));
  NamedObjectContainerStatistics statistics = Statistics();
  EXPECT_EQ(statistics.EraseCount, 1u);
  EXPECT_EQ(statistics.ObjectCount, 2u);
  EXPECT_EQ(owner.changes, 4);
  Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "a"}));
}

TEST_F(ContainerTest, NextGoesNewestFirstAndOnlyFromHeldObjects) {
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(Insert(Info(name)), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "b", "a"}));
  // An object of a held name that is not the held object has no successor.
  StatusCode status = 0;
  TRefPointer<C_OtherInfo> rpResult = Info("x");
  TRefPointer<C_OtherInfo> rpLookalike = Info("b");
  container->Next(status, rpResult, rpLookalike.Get());
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_FALSE(rpResult);
  // Objects read back come in the reverse of the stored order; new ones go in front of them.
  Open();
  ASSERT_EQ(Insert(Info("d")), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST_F(ContainerTest, FindCountsHitsAndMissesAndEmptiesTheResultOnAMiss) {
  ASSERT_EQ(Insert(Info("a", "1")), 0);
  StatusCode status = 0;
  TRefPointer<C_OtherInfo> rpResult = Info("x");
  C_OtherInfo* before = rpResult.Get();
  TRefPointer<C_OtherInfo> rpWatch = before;
  container->Find(status, rpResult, TStringRef("A"));
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_FALSE(rpResult);
  EXPECT_EQ(rpWatch->RefCount(), 1);  // the result let its old object go
  container->Find(status, rpResult, TStringRef("a"));
  EXPECT_EQ(status, 0);
  NamedObjectContainerStatistics statistics = Statistics();
  EXPECT_EQ(statistics.FindCount, 1u);
  EXPECT_EQ(statistics.FindMissCount, 1u);
}

TEST_F(ContainerTest, ClearEmptiesTellsTheOwnerAndAFailedClearKeepsAll) {
  for (const char* name : {"a", "b"}) ASSERT_EQ(Insert(Info(name)), 0);
  rpStore->failErases = true;
  StatusCode status = 0;
  Mark();
  EXPECT_EQ(container->Clear(status), MERR_NOT_FOUND);
  EXPECT_EQ(CountLogged("C_NamedObjectContainerBase: Clear failed."), 1);
  rpStore->failErases = false;
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(owner.changes, 2);
  EXPECT_EQ(container->Clear(status), 0);
  EXPECT_EQ(owner.changes, 3);  // the lookup cache must forget the cleared objects too
  EXPECT_TRUE(Names().empty());
  NamedObjectContainerStatistics statistics = Statistics();
  EXPECT_EQ(statistics.ClearCount, 1u);
  EXPECT_EQ(statistics.ObjectCount, 0u);
  Open();
  EXPECT_TRUE(Names().empty());
  ASSERT_EQ(Insert(Info("a", "again")), 0);
  EXPECT_EQ(Find("a"), "again");
}

TEST_F(ContainerTest, AnUnreadableRecordStopsTheReadAndClearsTheIntactFlag) {
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(Insert(Info(name)), 0);
  // The record of b becomes rubbish.
  SSID ssid;
  StatusCode status = 0;
  C_PolicyStorePersistence persistence(status, TRefPointer<C_SecureStore>(rpStore.Get()), NAMED_OBJECT_OTHER_INFO);
  persistence.ComputeSSID(status, TStringRef("b"), ssid);
  ASSERT_EQ(status, 0);
  rpStore->records[MemorySecureStore::Key(ssid)] = "\x0b";
  Mark();
  Open();
  EXPECT_EQ(CountLogged("Unmarshal of E_NamedObjectType 11 container failed"), 1);
  EXPECT_FALSE(container->Base().LoadedIntact());
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(container->Clear(status), 0);
  EXPECT_TRUE(container->Base().LoadedIntact());
}

TEST_F(ContainerTest, TheUntypedFaceRefusesAnotherKindAndSharesTheContents) {
  C_NamedObjectContainer& untyped = *container;
  StatusCode status = 0;
  TRefPointer<C_NamedObject> rpTransform(new C_AHTransform(status, TStringRef("t"), 0, 0, 0, 2, false, 0, 0));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(untyped.Insert(rpTransform), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(untyped.Insert(TRefPointer<C_NamedObject>(Info("a", "u").Get())), 0);
  EXPECT_EQ(Find("a"), "u");
  TRefPointer<C_NamedObject> rpFound;
  EXPECT_EQ(untyped.Next(rpFound, nullptr), 0);
  EXPECT_EQ(untyped.Erase(TStringRef("a")), 0);
  EXPECT_EQ(untyped.Find(rpFound, TStringRef("a")), MERR_NOT_FOUND);
  EXPECT_FALSE(rpFound);
}

}  // namespace
