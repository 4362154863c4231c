#include <openssl/evp.h>

#include "q2ike/database/namedobjectcontainerbase.h"
#include "q2ike/database/policystorepersistence.h"
#include "q2ike/util/otherinfo.h"
#include "securestore_support.h"

namespace ssftest {
namespace {

TRefPointer<C_NamedObject> MakeInfo(const std::string& name, const std::string& value) {
  StatusCode status = 0;
  TRefPointer<C_NamedObject> object = new C_OtherInfo(status, TStringRef(name.c_str()), View(Text(value)), 0);
  EXPECT_GE(status, 0);
  return object;
}

std::string InfoOf(const C_NamedObject& object) {
  const ByteArray& info = static_cast<const C_OtherInfo&>(object).Info();
  return std::string(reinterpret_cast<const char*>(info.Data()), info.Size());
}

// The container's objects in set order, as name=value.
std::vector<std::string> Objects(C_PolicyStorePersistence& persistence) {
  std::vector<std::string> out;
  StatusCode status = 0;
  TRefPointer<C_NamedObject> previous;
  for (;;) {
    TRefPointer<C_NamedObject> object;
    persistence.GetNext(status, object, previous);
    if (status < 0) break;
    out.push_back(std::string(object->ObjectName().GetBuffer()) + "=" + InfoOf(*object));
    previous = object;
  }
  EXPECT_EQ(status, MERR_NOT_FOUND);
  return out;
}

Bytes Md5(const Bytes& input) {
  Bytes digest(16);
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

class PersistenceTest : public SecureStoreTest {
 protected:
  TRefPointer<C_SecureStore> OpenPolicy(StatusCode& status, E_SecureStoreErrorReason& reason, bool startClean) {
    TRefPointer<C_SecureStore> store;
    OpenPolicyStoreSecureStore(status, reason, store, TStringRef("test"), View(key_), startClean);
    return store;
  }
  TRefPointer<C_SecureStore> OpenPolicyOk(bool startClean = true) {
    StatusCode status = 0;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SecureStore> store = OpenPolicy(status, reason, startClean);
    EXPECT_GE(status, 0) << "reason " << reason;
    return store;
  }
  const FileRecord* RecordOf(const CheckedFile& file, const Bytes& ssid) {
    for (const FileRecord& r : file.records)
      if (r.ssid == Hex(ssid)) return &r;
    return nullptr;
  }
  Bytes key_ = MakeKey(40);
};

TEST_F(PersistenceTest, SSIDIsTheMD5OfNameAndTypeByte) {
  TRefPointer<C_SecureStore> store = OpenPolicyOk();
  StatusCode status = 0;
  C_PolicyStorePersistence actions(status, store, NAMED_OBJECT_SA_ACTION);
  status = 0;
  C_PolicyStorePersistence conditions(status, store, NAMED_OBJECT_SA_CONDITION);
  ASSERT_GE(status, 0);
  SSID a, c;
  actions.ComputeSSID(status, TStringRef("Rule A"), a);
  conditions.ComputeSSID(status, TStringRef("Rule A"), c);
  ASSERT_GE(status, 0);
  Bytes input = Text("Rule A");
  input.push_back(3);
  EXPECT_EQ(Hex(ToBytes(a)), Hex(Md5(input)));
  input.back() = 4;
  EXPECT_EQ(Hex(ToBytes(c)), Hex(Md5(input)));
  // The empty name is a name like any other.
  SSID empty;
  actions.ComputeSSID(status, TStringRef(""), empty);
  EXPECT_EQ(Hex(ToBytes(empty)), Hex(Md5({3})));
}

TEST_F(PersistenceTest, VersionRecordIsWrittenOnceAndChecked) {
  OpenPolicyOk();
  CheckedFile file = CheckWithReader(StorePath(), key_);
  ASSERT_TRUE(file.ok) << file.message;
  ASSERT_EQ(file.records.size(), 1u);
  EXPECT_EQ(file.records[0].ssid, std::string(32, '0'));
  EXPECT_EQ(file.records[0].data, "0000000600000001");
  EXPECT_TRUE(file.records[0].encrypted);

  struct Case {
    std::uint32_t major, minor;
    StatusCode status;
    E_SecureStoreErrorReason reason;
  } cases[] = {{6, 0, 0, NO_ERROR_REASON},
               {6, 1, 0, NO_ERROR_REASON},
               {6, 2, MERR_INVALID_ARGUMENT, INCOMPATIBLE_VERSION},
               {7, 1, MERR_INVALID_ARGUMENT, INCOMPATIBLE_VERSION},
               {5, 1, MERR_INVALID_ARGUMENT, INCOMPATIBLE_VERSION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    StatusCode status = 0;
    {
      TRefPointer<C_SmallSecureStore> raw = OpenOk(key_, false);
      std::uint8_t record[8];
      StoreU32BE(c.major, record);
      StoreU32BE(c.minor, record + 4);
      raw->Put(status, SSID(), ConstByteArray(record, 8), true);
      raw->Commit(status);
    }
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    // Start-clean finds the same valid file again: an incompatible version stays refused.
    for (bool startClean : {false, true}) {
      TRefPointer<C_SecureStore> store = OpenPolicy(status, reason, startClean);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(reason, c.reason);
      EXPECT_EQ(!store, c.status < 0);
    }
    // An accepted record is not rewritten.
    if (c.status >= 0) {
      EXPECT_EQ(RecordOf(CheckWithReader(StorePath(), key_), Bytes(16))->data,
                Hex({0, 0, 0, static_cast<std::uint8_t>(c.major), 0, 0, 0, static_cast<std::uint8_t>(c.minor)}));
    }
  }
  EXPECT_TRUE(Logged("RPCMajor is 6, RPCMinor is 2, but must be equal to or less than 1"));
  EXPECT_TRUE(Logged("Incompatible .ssf file. RPCMajor is 7, but must be 6 "));
}

TEST_F(PersistenceTest, ObjectsPersistInSetOrderAcrossReopen) {
  StatusCode status = 0;
  SSID ssidB;
  {
    TRefPointer<C_SecureStore> store = OpenPolicyOk();
    status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    for (const char* name : {"b", "a", "c"}) {
      infos.Insert(status, *MakeInfo(name, std::string("value of ") + name));
      ASSERT_GE(status, 0);
    }
    infos.ComputeSSID(status, TStringRef("b"), ssidB);
    // A second insert of a stored name changes nothing.
    infos.Insert(status, *MakeInfo("a", "again"));
    EXPECT_EQ(status, MERR_OPEN_FOR_WRITE);
    // An erase of a name never stored leaves the set as it was.
    infos.Erase(status, TStringRef("never"));
    EXPECT_EQ(status, MERR_NOT_FOUND);
    EXPECT_EQ(Objects(infos), (std::vector<std::string>{"b=value of b", "a=value of a", "c=value of c"}));
  }
  TRefPointer<C_SecureStore> store = OpenPolicyOk(false);
  status = 0;
  C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
  ASSERT_GE(status, 0);
  EXPECT_EQ(Objects(infos), (std::vector<std::string>{"b=value of b", "a=value of a", "c=value of c"}));
  // Every object record is encrypted; the set record lists the SSIDs in order.
  CheckedFile file = CheckWithReader(StorePath(), key_);
  ASSERT_TRUE(file.ok) << file.message;
  EXPECT_EQ(file.records.size(), 5u);  // version, set, three objects
  for (const FileRecord& r : file.records) EXPECT_TRUE(r.encrypted);
  Bytes setSSID(16);
  setSSID[15] = NAMED_OBJECT_OTHER_INFO;
  const FileRecord* set = RecordOf(file, setSSID);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->data.substr(0, 8), "00000003");
  EXPECT_EQ(set->data.substr(8, 32), Hex(ToBytes(ssidB)));
  // Another container of the store sees none of them.
  status = 0;
  C_PolicyStorePersistence rules(status, store, NAMED_OBJECT_SA_RULE);
  EXPECT_TRUE(Objects(rules).empty());
}

TEST_F(PersistenceTest, ReplaceKeepsTheNameAndMovesItLast) {
  StatusCode status = 0;
  {
    TRefPointer<C_SecureStore> store = OpenPolicyOk();
    status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    infos.Insert(status, *MakeInfo("x", "1"));
    infos.Insert(status, *MakeInfo("y", "2"));
    infos.Replace(status, *MakeInfo("x", "3"));
    ASSERT_GE(status, 0);
    infos.Replace(status, *MakeInfo("z", "4"));
    EXPECT_EQ(status, MERR_NOT_FOUND);
  }
  TRefPointer<C_SecureStore> store = OpenPolicyOk(false);
  status = 0;
  C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
  EXPECT_EQ(Objects(infos), (std::vector<std::string>{"y=2", "x=3"}));
}

TEST_F(PersistenceTest, EraseAndClearPersist) {
  StatusCode status = 0;
  {
    TRefPointer<C_SecureStore> store = OpenPolicyOk();
    status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    for (const char* name : {"p", "q", "r"}) infos.Insert(status, *MakeInfo(name, name));
    infos.Erase(status, TStringRef("q"));
    ASSERT_GE(status, 0);
    EXPECT_EQ(Objects(infos), (std::vector<std::string>{"p=p", "r=r"}));
  }
  {
    TRefPointer<C_SecureStore> store = OpenPolicyOk(false);
    status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    EXPECT_EQ(Objects(infos), (std::vector<std::string>{"p=p", "r=r"}));
    infos.Clear(status);
    ASSERT_GE(status, 0);
  }
  CheckedFile file = CheckWithReader(StorePath(), key_);
  ASSERT_TRUE(file.ok) << file.message;
  ASSERT_EQ(file.records.size(), 2u);  // the version record and the set, with count 0
  Bytes setSSID(16);
  setSSID[15] = NAMED_OBJECT_OTHER_INFO;
  ASSERT_NE(RecordOf(file, setSSID), nullptr);
  EXPECT_EQ(RecordOf(file, setSSID)->data, "00000000");
}

// A walk after each change of the same persistence follows the list as it now stands (the
// positions that GetNext looks up must not be those of an earlier list).
TEST_F(PersistenceTest, WalkFollowsEveryChange) {
  StatusCode status = 0;
  TRefPointer<C_SecureStore> store = OpenPolicyOk();
  C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
  ASSERT_GE(status, 0);
  struct Step {
    const char* op;
    const char* name;
    std::vector<std::string> walk;
  };
  const std::vector<Step> steps = {
      {"insert", "a", {"a=a"}},
      {"insert", "b", {"a=a", "b=b"}},
      {"insert", "c", {"a=a", "b=b", "c=c"}},
      {"replace", "a", {"b=b", "c=c", "a=a2"}},
      {"erase", "c", {"b=b", "a=a2"}},
      {"insert", "c", {"b=b", "a=a2", "c=c"}},
      {"replace", "a", {"b=b", "c=c", "a=a2"}},
      {"clear", "", {}},
      {"insert", "d", {"d=d"}},
  };
  for (const Step& step : steps) {
    const std::string op = step.op;
    status = 0;
    if (op == "insert") infos.Insert(status, *MakeInfo(step.name, step.name));
    if (op == "replace") infos.Replace(status, *MakeInfo(step.name, std::string(step.name) + "2"));
    if (op == "erase") infos.Erase(status, TStringRef(step.name));
    if (op == "clear") infos.Clear(status);
    ASSERT_GE(status, 0) << op << " " << step.name;
    EXPECT_EQ(Objects(infos), step.walk) << "after " << op << " " << step.name;
  }
  // A walk from an object that is no longer stored ends there.
  TRefPointer<C_NamedObject> gone = MakeInfo("a", "a");
  TRefPointer<C_NamedObject> next;
  infos.GetNext(status, next, gone.Get());
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_FALSE(next);
}

// An erase whose record is already gone fails, and the SSID stands last in the list.
TEST_F(PersistenceTest, FailedEraseMovesTheSSIDToTheEnd) {
  StatusCode status = 0;
  TRefPointer<C_SecureStore> store = OpenPolicyOk();
  C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
  for (const char* name : {"a", "b", "c"}) infos.Insert(status, *MakeInfo(name, name));
  SSID a, b, c;
  infos.ComputeSSID(status, TStringRef("a"), a);
  infos.ComputeSSID(status, TStringRef("b"), b);
  infos.ComputeSSID(status, TStringRef("c"), c);
  store->Erase(status, b);
  store->Commit(status);
  infos.Erase(status, TStringRef("b"));
  EXPECT_EQ(status, MERR_NOT_FOUND);
  ASSERT_EQ(infos.StoredSSIDs().size(), 3u);
  EXPECT_EQ(infos.StoredSSIDs()[0], a);
  EXPECT_EQ(infos.StoredSSIDs()[1], c);
  EXPECT_EQ(infos.StoredSSIDs()[2], b);
  // GetNext stops at the missing record, keeping what it read before it.
  EXPECT_EQ(Objects(infos), (std::vector<std::string>{"a=a", "c=c"}));
}

TEST_F(PersistenceTest, ContainerWithoutSetRecordStartsEmpty) {
  StatusCode status = 0;
  {
    TRefPointer<C_SecureStore> store = OpenPolicyOk();
    status = 0;
    C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
    infos.Insert(status, *MakeInfo("orphan", "o"));
    SSID set;
    set.Data()[15] = NAMED_OBJECT_OTHER_INFO;
    store->Erase(status, set);
    store->Commit(status);
  }
  TRefPointer<C_SecureStore> store = OpenPolicyOk(false);
  status = 0;
  C_PolicyStorePersistence infos(status, store, NAMED_OBJECT_OTHER_INFO);
  ASSERT_GE(status, 0);
  EXPECT_TRUE(Objects(infos).empty());
}

// A store whose Put of the SSID list fails: the insert must fail and leave nothing behind.
class FailingSetPut : public C_SecureStore {
 public:
  explicit FailingSetPut(TRefPointer<C_SecureStore> inner) : m_inner(std::move(inner)) {}
  void Commit(StatusCode& s) override { m_inner->Commit(s); }
  void Put(StatusCode& s, const SSID& ssid, const ByteArray& data, bool encrypt) override {
    bool isSet = true;
    for (uint32_t i = 0; i < 15; ++i) isSet = isSet && ssid.Data()[i] == 0;
    if (isSet && failSet) {
      s = MERR_NO_MEMORY;
      return;
    }
    m_inner->Put(s, ssid, data, encrypt);
  }
  void Get(StatusCode& s, TRefPointer<DynamicByteArray>& d, const SSID& ssid, bool take) override {
    m_inner->Get(s, d, ssid, take);
  }
  void Erase(StatusCode& s, const SSID& ssid) override { m_inner->Erase(s, ssid); }
  void Move(StatusCode& s, const SSID& a, const SSID& b) override { m_inner->Move(s, a, b); }
  void ChangeKey(StatusCode& s, const ByteArray& k) override { m_inner->ChangeKey(s, k); }
  void Undo(StatusCode& s) override { m_inner->Undo(s); }
  bool failSet = false;

 private:
  TRefPointer<C_SecureStore> m_inner;
};

TEST_F(PersistenceTest, FailedSetRecordPutFailsTheChange) {
  StatusCode status = 0;
  TRefPointer<FailingSetPut> store = new FailingSetPut(OpenPolicyOk());
  status = 0;
  C_PolicyStorePersistence infos(status, TRefPointer<C_SecureStore>(store.Get()), NAMED_OBJECT_OTHER_INFO);
  infos.Insert(status, *MakeInfo("kept", "k"));
  ASSERT_GE(status, 0);
  store->failSet = true;
  infos.Insert(status, *MakeInfo("lost", "l"));
  EXPECT_EQ(status, MERR_NO_MEMORY);
  infos.Erase(status, TStringRef("kept"));
  EXPECT_EQ(status, MERR_NO_MEMORY);
  infos.Replace(status, *MakeInfo("kept", "changed"));
  EXPECT_EQ(status, MERR_NO_MEMORY);
  infos.Clear(status);
  EXPECT_EQ(status, MERR_NO_MEMORY);
  EXPECT_EQ(Objects(infos), std::vector<std::string>{"kept=k"});
  store->failSet = false;
  TRefPointer<C_SecureStore> reopened = OpenPolicyOk(false);
  status = 0;
  C_PolicyStorePersistence again(status, reopened, NAMED_OBJECT_OTHER_INFO);
  EXPECT_EQ(Objects(again), std::vector<std::string>{"kept=k"});
  EXPECT_EQ(CheckWithReader(StorePath(), key_).records.size(), 3u);
}

// A container over the real store and files: which objects it holds after a commit that failed
// before the rename (the last completed commit) and after one whose folder could not be put on
// the disk (the commit stands), and what the file holds, read by a fresh store.
TEST_F(PersistenceTest, ContainerHoldsWhatTheFileHoldsAfterEveryCommitFailure) {
  struct Case {
    const char* call;
    const char* argument;
    bool commitStands;
  } cases[] = {{"SyncFile", "tmp", false}, {"Rename", "tmp>", false}, {"SyncFolder", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::filesystem::remove_all(root_ + "/store");
    std::filesystem::create_directories(root_ + "/store");
    RecordingFiles files;
    StatusCode status = 0;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SecureStore> store;
    C_SecureStore::Open(status, reason, store, View(key_), TStringRef("test"), true, &files);
    ASSERT_GE(status, 0);
    C_NamedObjectContainerBase infos(status, store, nullptr, NAMED_OBJECT_OTHER_INFO);
    ASSERT_GE(status, 0);
    infos.Insert(status, MakeInfo("kept", "k").Get());
    ASSERT_GE(status, 0);

    files.failCall = c.call;
    files.failArgument = c.argument;
    infos.Insert(status, MakeInfo("added", "a").Get());
    EXPECT_EQ(status, c.commitStands ? MSUCCESS : MERR_OPEN_FOR_WRITE);
    infos.Erase(status, TStringRef("kept"));
    EXPECT_EQ(status, c.commitStands ? MSUCCESS : MERR_NOT_FOUND);
    files.failCall.clear();

    const std::vector<std::string> expected =
        c.commitStands ? std::vector<std::string>{"added=a"} : std::vector<std::string>{"kept=k"};
    std::vector<std::string> held;
    TRefPointer<C_NamedObject> previous;
    for (;;) {
      TRefPointer<C_NamedObject> object;
      infos.Next(status, object, previous.Get());
      if (status < 0) break;
      held.push_back(std::string(object->ObjectName().GetBuffer()) + "=" + InfoOf(*object));
      previous = object;
    }
    EXPECT_EQ(held, expected);
    TRefPointer<C_SecureStore> reopened = OpenPolicyOk(false);
    status = 0;
    C_PolicyStorePersistence fresh(status, reopened, NAMED_OBJECT_OTHER_INFO);
    EXPECT_EQ(Objects(fresh), expected);

    // The container and the file go on together: the name that was not added can be, the
    // object that was not erased can be.
    const char* name = c.commitStands ? "kept" : "added";
    infos.Insert(status, MakeInfo(name, "again").Get());
    EXPECT_EQ(status, MSUCCESS);
    infos.Erase(status, TStringRef(name));
    EXPECT_EQ(status, MSUCCESS);
  }
}

}  // namespace
}  // namespace ssftest
