// Two containers of one store file changed on two threads while a third searches through the
// lookup cache: every change lands, the store file holds exactly the final contents, and no
// answer survives a change.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "mlib/mlib_test_support.h"
#include "mlib/module.h"
#include "q2ike/database/namedobjectcontainers.h"
#include "q2ike/database/policylookupcache.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/satransform.h"

namespace {

class FlushingOwner : public C_NamedObjectContainerOwner {
 public:
  explicit FlushingOwner(C_PolicyLookupCache& cache) : m_cache(cache) {}
  void ObjectChanged(StatusCode& status) override {
    changes.fetch_add(1);
    m_cache.Flush();
    status = 0;
  }
  std::atomic<int> changes{0};

 private:
  C_PolicyLookupCache& m_cache;
};

TRefPointer<C_NamedObject> Info(const std::string& name) {
  StatusCode status = 0;
  return TRefPointer<C_NamedObject>(new C_OtherInfo(status, TStringRef(name.c_str()), ByteArray(), 0));
}

TRefPointer<C_NamedObject> Transform(const std::string& name) {
  StatusCode status = 0;
  return TRefPointer<C_NamedObject>(new C_AHTransform(status, TStringRef(name.c_str()), 0, 0, 0, 2, false, 0, 0));
}

std::set<std::string> Names(C_NamedObjectContainer& container) {
  std::set<std::string> names;
  TRefPointer<C_NamedObject> rpCurrent;
  for (StatusCode status = container.Next(rpCurrent, nullptr); status >= 0;
       status = container.Next(rpCurrent, rpCurrent.Get()))
    names.insert(rpCurrent->ObjectName().CStr());
  return names;
}

class ContainersConcurrencyTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    ASSERT_GE(SetModulePath("/store/kvtest.exe"), 0);
    std::filesystem::create_directories(root_ + "/store");
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    for (std::uint32_t i = 0; i < 32; ++i) key.Data()[i] = static_cast<std::uint8_t>(i + 3);
  }
  void TearDown() override {
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }
  TRefPointer<C_SecureStore> OpenStore(bool startClean) {
    StatusCode status = 0;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SecureStore> store;
    C_SecureStore::Open(status, reason, store, key, TStringRef("concurrent"), startClean);
    EXPECT_GE(status, 0) << reason;
    return store;
  }

  TFixedByteArray<32> key;
};

TEST_F(ContainersConcurrencyTest, ChangesOnTwoThreadsAndSearchesAgree) {
  StatusCode status = 0;
  C_PolicyLookupCache cache(status);
  FlushingOwner owner(cache);
  TRefPointer<C_SecureStore> store = OpenStore(true);
  ASSERT_TRUE(store);
  TNamedObjectContainer<C_OtherInfo> infos(status, store, &owner, NAMED_OBJECT_OTHER_INFO);
  TNamedObjectContainer<C_SATransform> transforms(status, store, &owner, NAMED_OBJECT_SA_TRANSFORM);
  ASSERT_EQ(status, 0);

  constexpr int kRounds = 40;
  auto changer = [&](C_NamedObjectContainer& container, TRefPointer<C_NamedObject> (*make)(const std::string&),
                     const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(container.Insert(make(prefix + std::to_string(i))), 0);
      EXPECT_EQ(container.Insert(make(prefix + std::to_string(i))), 0);  // a replacement
      if (i % 3 == 0) {
        EXPECT_EQ(container.Erase(TStringRef((prefix + std::to_string(i)).c_str())), 0);
      }
    }
  };
  std::atomic<bool> done{false};
  std::atomic<int> staleAnswers{0};
  std::thread searcher([&] {
    C_LookupKey lookupKey;
    lookupKey.AddString(TStringRef("info 1"));
    while (!done.load()) {
      StatusCode found = 0;
      C_LookupResults results;
      std::uint64_t generation = 0;
      cache.Find(found, IDENTITY_CACHE, lookupKey, results, generation);
      if (found >= 0) {
        // An answer in the cache is the object the container holds now, unless a change of the
        // container is under way (it flushes when it is done).
        TRefPointer<C_NamedObject> rpHeld;
        int before = owner.changes.load();
        infos.Find(rpHeld, TStringRef("info 1"));
        if (rpHeld.Get() != results.m_rpObjects[0].Get() && owner.changes.load() == before &&
            cache.Generation() == generation)
          staleAnswers.fetch_add(1);
        continue;
      }
      TRefPointer<C_NamedObject> rpObject;
      if (infos.Find(rpObject, TStringRef("info 1")) < 0) continue;
      C_LookupResults answer;
      answer.m_rpObjects[0] = rpObject;
      cache.Insert(found, IDENTITY_CACHE, lookupKey, answer, generation);
    }
  });
  std::thread first(changer, std::ref(infos), &Info, "info ");
  std::thread second(changer, std::ref(transforms), &Transform, "transform ");
  first.join();
  second.join();
  done = true;
  searcher.join();
  EXPECT_EQ(staleAnswers.load(), 0);

  std::set<std::string> expectedInfos, expectedTransforms;
  for (int i = 0; i < kRounds; ++i)
    if (i % 3 != 0) {
      expectedInfos.insert("info " + std::to_string(i));
      expectedTransforms.insert("transform " + std::to_string(i));
    }
  EXPECT_EQ(Names(infos), expectedInfos);
  EXPECT_EQ(Names(transforms), expectedTransforms);

  // The file holds the same.
  TRefPointer<C_SecureStore> reopened = OpenStore(false);
  ASSERT_TRUE(reopened);
  TNamedObjectContainer<C_OtherInfo> infosAgain(status, reopened, nullptr, NAMED_OBJECT_OTHER_INFO);
  TNamedObjectContainer<C_SATransform> transformsAgain(status, reopened, nullptr, NAMED_OBJECT_SA_TRANSFORM);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Names(infosAgain), expectedInfos);
  EXPECT_EQ(Names(transformsAgain), expectedTransforms);
}

}  // namespace
