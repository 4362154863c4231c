#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "mcrypto/wrapper_faults.h"
#include "securestore_support.h"

namespace ssftest {
namespace {

class SecureStoreFileTest : public SecureStoreTest {};

// The record sizes and bytes of the format, read back by the independent reader.
TEST_F(SecureStoreFileTest, OneRecordFilesHaveTheFormatsSizes) {
  struct Case {
    const char* name;
    std::uint32_t dataLength;
    bool encrypt;
    std::uint32_t word;
    std::size_t fileSize;
  } cases[] = {
      {"plain, 12 bytes, no padding", 12, false, 0x20, 100},
      {"encrypted, 12 bytes", 12, true, 0x41, 132},
      {"plain, 13 bytes, 15 padding bytes", 13, false, 0x30, 116},
      {"encrypted, 13 bytes", 13, true, 0x51, 148},
  };
  const Bytes key = MakeKey(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StorePath());
    TRefPointer<C_SmallSecureStore> store = OpenOk(key);
    Bytes data(c.dataLength);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    const SSID ssid = MakeSSID(9);
    StatusCode status = 0;
    store->Put(status, ssid, View(data), c.encrypt);
    ASSERT_GE(status, 0);
    store->Commit(status);
    ASSERT_GE(status, 0);
    const Bytes file = ReadHost(StorePath());
    ASSERT_EQ(file.size(), c.fileSize);
    EXPECT_EQ(Hex(Bytes(file.begin() + 64, file.begin() + 68)), Hex({0, 0, 0, static_cast<std::uint8_t>(c.word)}));
    const CheckedFile checked = CheckWithReader(StorePath(), key);
    ASSERT_TRUE(checked.ok) << checked.message;
    ASSERT_EQ(checked.records.size(), 1u);
    EXPECT_EQ(checked.records[0].encrypted, c.encrypt);
    EXPECT_EQ(checked.records[0].ssid, Hex(ToBytes(ssid)));
    EXPECT_EQ(checked.records[0].data, Hex(data));
    if (!c.encrypt) {
      // Padding bytes 0, 1, 2, ... follow the data in the clear.
      const std::size_t pad = RecordPadding(c.dataLength);
      for (std::size_t i = 0; i < pad; ++i) EXPECT_EQ(file[68 + 20 + c.dataLength + i], i);
    }
  }
}

TEST_F(SecureStoreFileTest, RecordsAreWrittenInDescendingLookupKeyOrder) {
  const Bytes key = MakeKey(2);
  TRefPointer<C_SmallSecureStore> store = OpenOk(key);
  StatusCode status = 0;
  for (std::uint8_t i = 1; i <= 12; ++i) store->Put(status, MakeSSID(i), View(Text("record " + std::to_string(i))), i % 3 != 0);
  store->Commit(status);
  ASSERT_GE(status, 0);
  const CheckedFile checked = CheckWithReader(StorePath(), key);
  ASSERT_TRUE(checked.ok) << checked.message;
  ASSERT_EQ(checked.records.size(), 12u);
  std::vector<std::string> lookupKeys;
  for (const FileRecord& record : checked.records) {
    Bytes ssid(16);
    for (int i = 0; i < 16; ++i) ssid[i] = static_cast<std::uint8_t>(std::stoi(record.ssid.substr(2 * i, 2), nullptr, 16));
    lookupKeys.push_back(Hex(LookupKeyOf(key, ssid)));
    EXPECT_EQ(record.encrypted, ssid[15] % 3 != 0);
    EXPECT_EQ(record.data, Hex(Text("record " + std::to_string(ssid[15]))));
  }
  EXPECT_TRUE(std::is_sorted(lookupKeys.begin(), lookupKeys.end(), std::greater<>()));
}

TEST_F(SecureStoreFileTest, UnchangedRecordsKeepTheirIVAndCipherTextAcrossCommits) {
  const Bytes key = MakeKey(3);
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(key);
    store->Put(status, MakeSSID(1), View(Text("kept")), true);
    store->Put(status, MakeSSID(2), View(Text("changed")), true);
    store->Commit(status);
    ASSERT_GE(status, 0);
  }
  auto ivOf = [&](const std::string& ssidHex) {
    for (const FileRecord& r : CheckWithReader(StorePath(), key).records)
      if (r.ssid == ssidHex) return r.iv;
    return std::string("missing");
  };
  const std::string kept = Hex(ToBytes(MakeSSID(1)));
  const std::string changed = Hex(ToBytes(MakeSSID(2)));
  const std::string keptIV = ivOf(kept);
  const std::string changedIV = ivOf(changed);
  const Bytes before = ReadHost(StorePath());
  // Reopened (records only in their encrypted form), then one record changes, one is added.
  TRefPointer<C_SmallSecureStore> store = OpenOk(key, false);
  store->Put(status, MakeSSID(2), View(Text("changed again")), true);
  store->Put(status, MakeSSID(3), View(Text("new")), true);
  store->Commit(status);
  ASSERT_GE(status, 0);
  EXPECT_EQ(ivOf(kept), keptIV);
  EXPECT_NE(ivOf(changed), changedIV);
  // The kept record's bytes (word, lookup key, IV, cipher text) appear unchanged in the new file.
  const Bytes after = ReadHost(StorePath());
  const Bytes keptLookup = LookupKeyOf(key, ToBytes(MakeSSID(1)));
  auto recordAt = [&](const Bytes& file) {
    for (std::size_t pos = 64; pos + 4 <= file.size();) {
      const std::uint32_t word = (file[pos] << 24) | (file[pos + 1] << 16) | (file[pos + 2] << 8) | file[pos + 3];
      const std::size_t length = word & ~0xFu;
      if (std::equal(keptLookup.begin(), keptLookup.end(), file.begin() + pos + 4))
        return Bytes(file.begin() + pos, file.begin() + pos + 4 + length);
      pos += 4 + length;
    }
    return Bytes();
  };
  EXPECT_FALSE(recordAt(before).empty());
  EXPECT_EQ(Hex(recordAt(after)), Hex(recordAt(before)));
}

TEST_F(SecureStoreFileTest, ReopenFindsWhatTheCommitWrote) {
  const Bytes key = MakeKey(4);
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(key);
    store->Put(status, MakeSSID(1), View(Text("one")), true);
    store->Put(status, MakeSSID(2), View(Text("two")), false);
    store->Put(status, MakeSSID(3), View(Text("three")), true);
    store->Commit(status);
    store->Erase(status, MakeSSID(3));
    // Not committed: the reopened store still has it.
  }
  TRefPointer<C_SmallSecureStore> store = OpenOk(key, false);
  EXPECT_EQ(GetData(*store, MakeSSID(1), status), Text("one"));
  EXPECT_EQ(GetData(*store, MakeSSID(2), status), Text("two"));
  EXPECT_EQ(GetData(*store, MakeSSID(3), status), Text("three"));
  EXPECT_EQ(StoreFolder(), std::vector<std::string>{"test.ssf"});
}

// What an open refuses, with the reason its creator acts on.
TEST_F(SecureStoreFileTest, OpenRefusesBadFilesWithTheirReason) {
  const Bytes key = MakeKey(5);
  struct Case {
    const char* name;
    void (*mutate)(Bytes& file);
    Bytes key;
    E_SecureStoreErrorReason reason;
  } cases[] = {
      {"wrong key", [](Bytes&) {}, MakeKey(6), INVALID_KEY},
      {"corrupted body byte", [](Bytes& f) { f[f.size() - 3] ^= 0x01; }, key, INVALID_FILE},
      {"body check changed", [](Bytes& f) { f[45] ^= 0x80; }, key, INVALID_FILE},
      {"body check's first byte", [](Bytes& f) { f[40] ^= 0x01; }, key, INVALID_FILE},
      {"body check's last byte", [](Bytes& f) { f[59] ^= 0x01; }, key, INVALID_FILE},
      {"key check's last byte", [](Bytes& f) { f[39] ^= 0x01; }, key, INVALID_KEY},
      {"magic", [](Bytes& f) { f[0] = 'p'; }, key, INVALID_FILE},
      {"version 0.2", [](Bytes& f) { f[63] = 2; }, key, INVALID_FILE},
      {"version 1.1", [](Bytes& f) { f[61] = 1; }, key, INVALID_FILE},
      {"shorter than the header", [](Bytes& f) { f.resize(63); }, key, INVALID_FILE},
      {"truncated body", [](Bytes& f) { f.pop_back(); }, key, INVALID_FILE},
  };
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(key);
    store->Put(status, MakeSSID(1), View(Text("payload")), true);
    store->Commit(status);
  }
  const Bytes good = ReadHost(StorePath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = good;
    c.mutate(file);
    WriteHost(StorePath(), file);
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    Open(status, reason, c.key, false);
    EXPECT_EQ(status, MERR_CREATE_FAILED);
    EXPECT_EQ(reason, c.reason);
    // Without start-clean nothing on disk changes.
    EXPECT_EQ(ReadHost(StorePath()), file);
  }
  EXPECT_TRUE(Logged("File '/store/test.ssf' is not valid. Bad version: 0.1 got 0.2"));
  EXPECT_TRUE(Logged("Secure Store: File '/store/test.ssf' is not valid. Bad Hash"));
}

TEST_F(SecureStoreFileTest, KeyOfAnotherLengthIsRefused) {
  StatusCode status = 0;
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  Bytes shortKey(31, 7);
  Open(status, reason, shortKey, true);
  EXPECT_EQ(status, MERR_INVALID_ARGUMENT);
  EXPECT_EQ(reason, INVALID_KEY);
  EXPECT_TRUE(Logged("Exception: Secure Store invalid key size!"));

  TRefPointer<C_SmallSecureStore> store = OpenOk(MakeKey(1));
  for (std::size_t length : {0u, 16u, 31u, 33u}) {
    Bytes key(length, 3);
    store->ChangeKey(status, View(key));
    EXPECT_EQ(status, MERR_INVALID_ARGUMENT) << length;
  }
}

TEST_F(SecureStoreFileTest, MissingStoreFile) {
  StatusCode status = 0;
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  Open(status, reason, MakeKey(1), false);
  EXPECT_EQ(status, MERR_CREATE_FAILED);
  EXPECT_EQ(reason, FILE_DOES_NOT_EXIST);
  // With start-clean: an empty store, nothing written until a commit has something to write.
  TRefPointer<C_SmallSecureStore> store = Open(status, reason, MakeKey(1), true);
  EXPECT_GE(status, 0);
  EXPECT_EQ(reason, NO_ERROR_REASON);
  store->Commit(status);
  EXPECT_TRUE(StoreFolder().empty());
}

// Start-clean tries the backup first; an invalid store file is kept aside, never deleted.
TEST_F(SecureStoreFileTest, StartCleanRestoresTheBackupAndKeepsTheInvalidFile) {
  const Bytes key = MakeKey(7);
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(key);
    store->Put(status, MakeSSID(1), View(Text("backed up")), true);
    store->Commit(status);
  }
  std::filesystem::copy_file(StorePath(), StorePath() + ".bak");
  Bytes corrupt = ReadHost(StorePath());
  corrupt.back() ^= 0xFF;
  WriteHost(StorePath(), corrupt);

  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  TRefPointer<C_SmallSecureStore> store = Open(status, reason, key, true);
  ASSERT_GE(status, 0);
  EXPECT_EQ(GetData(*store, MakeSSID(1), status), Text("backed up"));
  std::vector<std::string> names = StoreFolder();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "test.ssf");
  EXPECT_EQ(names[1].rfind("test.ssf.corrupt-", 0), 0u) << names[1];
  EXPECT_EQ(ReadHost(root_ + "/store/" + names[1]), corrupt);
  EXPECT_TRUE(Logged("Secure Store: the invalid file '/store/test.ssf' is kept as '/store/" + names[1] + "'"));

  // No backup: the store starts empty with reason 2, the invalid file again kept aside.
  WriteHost(StorePath(), corrupt);
  store = Open(status, reason, key, true);
  ASSERT_GE(status, 0);
  EXPECT_EQ(reason, INVALID_FILE);
  EXPECT_EQ(store->RecordCount(), 0u);
  EXPECT_EQ(StoreFolder().size(), 2u);  // two kept files, no store file yet
  store->Put(status, MakeSSID(2), View(Text("fresh")), true);
  store->Commit(status);
  EXPECT_EQ(StoreFolder().size(), 3u);
}

TEST_F(SecureStoreFileTest, MissingStoreFileWithBackupNeedsStartClean) {
  const Bytes key = MakeKey(8);
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(key);
    store->Put(status, MakeSSID(1), View(Text("in the backup")), true);
    store->Commit(status);
  }
  std::filesystem::rename(StorePath(), StorePath() + ".bak");
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  Open(status, reason, key, false);
  EXPECT_EQ(reason, FILE_DOES_NOT_EXIST);
  TRefPointer<C_SmallSecureStore> store = Open(status, reason, key, true);
  ASSERT_GE(status, 0);
  EXPECT_EQ(GetData(*store, MakeSSID(1), status), Text("in the backup"));
  EXPECT_EQ(StoreFolder(), std::vector<std::string>{"test.ssf"});
}

TEST_F(SecureStoreFileTest, CommitWritesATemporaryFileAndRenamesItDurably) {
  RecordingFiles files;
  StatusCode status = 0;
  TRefPointer<C_SmallSecureStore> store = OpenOk(MakeKey(9), true, &files);
  store->Put(status, MakeSSID(1), View(Text("first")), true);
  store->Commit(status);
  ASSERT_GE(status, 0);
  files.calls.clear();
  store->Put(status, MakeSSID(2), View(Text("second")), true);
  store->Commit(status);
  ASSERT_GE(status, 0);
  const std::vector<std::string> expected = {
      "Write test.ssf.tmp",   "Read test.ssf.tmp",  "SyncFile test.ssf.tmp",       "Rename test.ssf>test.ssf.bak",
      "Rename test.ssf.tmp>test.ssf", "SyncFolder test.ssf", "Remove test.ssf.bak"};
  EXPECT_EQ(files.calls, expected);
  EXPECT_EQ(StoreFolder(), std::vector<std::string>{"test.ssf"});
}

TEST_F(SecureStoreFileTest, StaleTemporaryFileIsRemovedAtOpen) {
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(MakeKey(1));
    store->Put(status, MakeSSID(1), View(Text("x")), true);
    store->Commit(status);
  }
  WriteHost(StorePath() + ".tmp", Text("half a commit"));
  OpenOk(MakeKey(1), false);
  EXPECT_EQ(StoreFolder(), std::vector<std::string>{"test.ssf"});
}

// A commit that fails at a file step before the rename reports it, and memory and file both hold
// the last completed commit; once the rename has put the new file in place, a folder that cannot
// be put on the disk is logged and the commit stands, in memory and in the file.
TEST_F(SecureStoreFileTest, FailedCommitLeavesMemoryAndFileWithTheLastCompletedCommit) {
  struct Case {
    const char* call;
    const char* argument;
    bool commitStands;
  } cases[] = {{"Write", "tmp", false},   {"Read", "tmp", false},    {"SyncFile", "tmp", false},
               {"Rename", "tmp>", false}, {"SyncFolder", "", true}};
  const Bytes key = MakeKey(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::filesystem::remove_all(root_ + "/store");
    std::filesystem::create_directories(root_ + "/store");
    RecordingFiles files;
    StatusCode status = 0;
    TRefPointer<C_SmallSecureStore> store = OpenOk(key, true, &files);
    store->Put(status, MakeSSID(1), View(Text("committed")), true);
    store->Commit(status);
    ASSERT_GE(status, 0);
    files.failCall = c.call;
    files.failArgument = c.argument;
    store->Put(status, MakeSSID(2), View(Text("new")), true);
    store->Erase(status, MakeSSID(1));
    store->Commit(status);
    files.failCall.clear();
    EXPECT_EQ(status >= 0, c.commitStands) << status;
    EXPECT_FALSE(store->IsChanged());
    const Bytes one = c.commitStands ? Bytes() : Text("committed");
    const Bytes two = c.commitStands ? Text("new") : Bytes();
    // The failed store and a fresh one over the same files both hold that state.
    TRefPointer<C_SmallSecureStore> fresh = OpenOk(key, false);
    for (C_SmallSecureStore* s : {store.Get(), fresh.Get()}) {
      SCOPED_TRACE(s == store.Get() ? "the store" : "a fresh store");
      StatusCode a = 0, b = 0;
      EXPECT_EQ(GetData(*s, MakeSSID(1), a), one);
      EXPECT_EQ(a >= 0, !one.empty());
      EXPECT_EQ(GetData(*s, MakeSSID(2), b), two);
      EXPECT_EQ(b >= 0, !two.empty());
    }
  }
  EXPECT_TRUE(Logged("Secure Store: the folder of '/store/test.ssf' could not be written to the disk; the commit stands"));
}

// Every file of the store is its owner's alone: the store file, its temporary file and its backup
// as the commit makes them, and a store file of a wider mode left from before once it is committed.
TEST_F(SecureStoreFileTest, StoreFilesAreMadeForTheOwnerOnly) {
  const Bytes key = MakeKey(11);
  const auto mode = [](const std::string& path) {
    return std::filesystem::exists(path) ? static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u
                                         : 01000u;  // missing
  };
  RecordingFiles files;
  unsigned temporaryMode = 0, backupMode = 0;
  files.beforeCall = [&](const std::string& entry) {
    if (entry != "Rename test.ssf.tmp>test.ssf") return;
    temporaryMode = mode(StorePath() + ".tmp");
    backupMode = mode(StorePath() + ".bak");
  };
  const mode_t mask = umask(0);  // the modes are the store's own, not the mask's
  StatusCode status = 0;
  TRefPointer<C_SmallSecureStore> store = OpenOk(key, true, &files);
  store->Put(status, MakeSSID(1), View(Text("first")), true);
  store->Commit(status);
  ASSERT_GE(status, 0);
  EXPECT_EQ(mode(StorePath()), 0600u);
  EXPECT_EQ(temporaryMode, 0600u);
  EXPECT_EQ(backupMode, 01000u);  // no store file before the first commit

  std::filesystem::permissions(StorePath(), static_cast<std::filesystem::perms>(0644));
  WriteHost(StorePath() + ".tmp", Text("left from an interrupted commit"));
  std::filesystem::permissions(StorePath() + ".tmp", static_cast<std::filesystem::perms>(0666));
  store->Put(status, MakeSSID(2), View(Text("second")), true);
  store->Commit(status);
  umask(mask);
  ASSERT_GE(status, 0);
  EXPECT_EQ(mode(StorePath()), 0600u);
  EXPECT_EQ(temporaryMode, 0600u);
  EXPECT_EQ(backupMode, 0600u);
  EXPECT_EQ(StoreFolder(), std::vector<std::string>{"test.ssf"});
}

// A record that cannot be encrypted fails the commit; it is not left out of the file.
TEST_F(SecureStoreFileTest, RecordThatCannotBeWrittenFailsTheCommit) {
  const Bytes key = MakeKey(15);
  StatusCode status = 0;
  TRefPointer<C_SmallSecureStore> store = OpenOk(key);
  store->Put(status, MakeSSID(1), View(Text("committed")), true);
  store->Commit(status);
  ASSERT_GE(status, 0);
  const Bytes before = ReadHost(StorePath());
  store->Put(status, MakeSSID(2), View(Text("needs an IV")), true);
  wrapfaults::FailNext("cryptowrap_random_generate", CRYPTOWRAP_ERR_FAILED);
  store->Commit(status);
  wrapfaults::Clear();
  EXPECT_LT(status, 0);
  EXPECT_EQ(ReadHost(StorePath()), before);
  GetData(*store, MakeSSID(2), status);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_EQ(GetData(*store, MakeSSID(1), status), Text("committed"));
}

TEST_F(SecureStoreFileTest, ErasingEveryRecordPersists) {
  const Bytes key = MakeKey(11);
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(key);
    store->Put(status, MakeSSID(1), View(Text("a")), true);
    store->Put(status, MakeSSID(2), View(Text("b")), false);
    store->Commit(status);
    store->Erase(status, MakeSSID(1));
    store->Erase(status, MakeSSID(2));
    store->Commit(status);
    ASSERT_GE(status, 0);
  }
  EXPECT_EQ(ReadHost(StorePath()).size(), 64u);
  const CheckedFile checked = CheckWithReader(StorePath(), key);
  EXPECT_TRUE(checked.ok) << checked.message;
  EXPECT_TRUE(checked.records.empty());
  TRefPointer<C_SmallSecureStore> store = OpenOk(key, false);
  EXPECT_EQ(store->RecordCount(), 0u);
}

TEST_F(SecureStoreFileTest, ChangeKeyRewritesTheFileUnderTheNewKey) {
  const Bytes oldKey = MakeKey(12);
  const Bytes newKey = MakeKey(13);
  StatusCode status = 0;
  {
    TRefPointer<C_SmallSecureStore> store = OpenOk(oldKey);
    store->Put(status, MakeSSID(1), View(Text("secret")), true);
    store->Put(status, MakeSSID(2), View(Text("plain")), false);
    store->Commit(status);
    store->ChangeKey(status, View(newKey));
    ASSERT_GE(status, 0);
  }
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  Open(status, reason, oldKey, false);
  EXPECT_EQ(reason, INVALID_KEY);
  TRefPointer<C_SmallSecureStore> store = OpenOk(newKey, false);
  EXPECT_EQ(GetData(*store, MakeSSID(1), status), Text("secret"));
  EXPECT_EQ(GetData(*store, MakeSSID(2), status), Text("plain"));
  EXPECT_TRUE(CheckWithReader(StorePath(), newKey).ok);
}

// The record operations in memory: get before commit, replace, take, move, undo.
TEST_F(SecureStoreFileTest, RecordOperations) {
  const Bytes key = MakeKey(14);
  StatusCode status = 0;
  TRefPointer<C_SmallSecureStore> store = OpenOk(key);
  store->Put(status, MakeSSID(1), View(Text("one")), true);
  store->Put(status, MakeSSID(1), View(Text("uno")), true);
  EXPECT_EQ(GetData(*store, MakeSSID(1), status), Text("uno"));
  EXPECT_EQ(store->RecordCount(), 1u);
  EXPECT_TRUE(StoreFolder().empty());
  store->Put(status, MakeSSID(2), View(Text("two")), false);
  store->Commit(status);

  store->Move(status, MakeSSID(1), MakeSSID(2));  // replaces the record under 2
  EXPECT_GE(status, 0);
  EXPECT_EQ(GetData(*store, MakeSSID(2), status), Text("uno"));
  GetData(*store, MakeSSID(1), status);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  store->Undo(status);
  EXPECT_EQ(GetData(*store, MakeSSID(1), status), Text("uno"));
  EXPECT_EQ(GetData(*store, MakeSSID(2), status), Text("two"));

  // Take removes from memory but is no change: the next commit writes nothing.
  const auto written = std::filesystem::last_write_time(StorePath());
  TRefPointer<DynamicByteArray> taken;
  store->Get(status, taken, MakeSSID(1), true);
  EXPECT_EQ(ToBytes(*taken), Text("uno"));
  EXPECT_FALSE(store->IsChanged());
  store->Commit(status);
  EXPECT_EQ(std::filesystem::last_write_time(StorePath()), written);

  store->Erase(status, MakeSSID(9));
  EXPECT_EQ(status, MERR_NOT_FOUND);
  store->Move(status, MakeSSID(9), MakeSSID(3));
  EXPECT_EQ(status, MERR_NOT_FOUND);
}

}  // namespace
}  // namespace ssftest
