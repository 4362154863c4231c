// Processes sharing one registry file.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "registry_helpers.h"

namespace {

using kvtest::Child;
using kvtest::CreateKey;
using kvtest::Dword;
using kvtest::GetValue;
using kvtest::SetValue;
using kvtest::Signal;
using kvtest::Stored;

std::u16string NumberedName(const std::u16string& prefix, int i) {
  const std::string digits = std::to_string(i);
  return prefix + std::u16string(digits.begin(), digits.end());
}

class RegistryProcesses : public testing::Test {
 protected:
  void SetUp() override { coredll::UseFileRegistry(); }
  kvtest::TemporaryDeviceRoot root_;
};

TEST_F(RegistryProcesses, EachSeesTheOthersWritesThroughOpenHandles) {
  HKEY key = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  ASSERT_EQ(SetValue(key, u"Port", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  Signal written;
  Child child([&] {
    if (!written.Await()) return 1;
    // The parent changed the file after this process had read it.
    if (GetValue(key, u"Port") != Stored{REG_DWORD, Dword(2)}) return 2;
    if (SetValue(key, u"FromChild", REG_DWORD, Dword(3)) != ERROR_SUCCESS) return 3;
    if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\Gone") != ERROR_SUCCESS) return 4;
    return 0;
  });
  HKEY gone = CreateKey(u"SOFTWARE\\Kestrova\\Gone");
  EXPECT_EQ(SetValue(key, u"Port", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  written.Send();
  EXPECT_EQ(child.Wait(), 0);  // the child's changes are saved before it ends

  EXPECT_EQ(GetValue(key, u"FromChild"), (Stored{REG_DWORD, Dword(3)}));
  EXPECT_EQ(SetValue(gone, u"x", REG_DWORD, Dword(1)), ERROR_KEY_DELETED);
  RegCloseKey(gone);
  RegCloseKey(key);
}

// Each process writes its own values as fast as it can; a writer that saved a stale tree would
// drop the other's values.
TEST_F(RegistryProcesses, ConcurrentWritersLoseNoValue) {
  constexpr int kEach = 40;
  RegCloseKey(CreateKey(u"Shared"));
  auto writeMine = [&](const std::u16string& prefix) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
          ERROR_SUCCESS) {
        ++failures;
        continue;
      }
      const std::u16string name = NumberedName(prefix, i);
      if (SetValue(key, name.c_str(), REG_DWORD, Dword(static_cast<DWORD>(i))) != ERROR_SUCCESS) ++failures;
      RegCloseKey(key);
    }
    return failures;
  };
  Child child([&] { return writeMine(u"child") == 0 ? 0 : 1; });
  EXPECT_EQ(writeMine(u"parent"), 0);
  EXPECT_EQ(child.Wait(), 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const std::u16string prefix : {u"child", u"parent"}) {
    for (int i = 0; i < kEach; ++i) {
      const std::u16string name = NumberedName(prefix, i);
      EXPECT_EQ(GetValue(key, name.c_str()), (Stored{REG_DWORD, Dword(static_cast<DWORD>(i))}))
          << std::string(name.begin(), name.end());
    }
  }
  RegCloseKey(key);
}

// Both processes count up one value with read-modify-write steps, each step under a lock of the
// test's own: every step must read the other process's latest write.
TEST_F(RegistryProcesses, ReadModifyWriteStepsSeeTheLatestValue) {
  constexpr int kEach = 40;
  const std::string stepLock = root_.path() + "/step.lock";
  auto count = [&] {
    const int lock = open(stepLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return 1;
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      flock(lock, LOCK_EX);
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Counter", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
          ERROR_SUCCESS) {
        DWORD value = 0;
        DWORD size = sizeof value;
        const LONG read = RegQueryValueExW(key, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) ++failures;
        ++value;
        if (RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) != ERROR_SUCCESS) {
          ++failures;
        }
        RegCloseKey(key);
      } else {
        ++failures;
      }
      flock(lock, LOCK_UN);
    }
    close(lock);
    return failures == 0 ? 0 : 1;
  };
  Child child(count);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(child.Wait(), 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Counter", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(GetValue(key, u"Count"), (Stored{REG_DWORD, Dword(2 * kEach)}));
  RegCloseKey(key);
}

// The files in the registry folder other than the registry file and its lock file.
std::vector<std::string> StrayFiles(const std::string& folder) {
  std::vector<std::string> stray;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "HKEY_LOCAL_MACHINE.reg" && name != ".lock") stray.push_back(name);
  }
  return stray;
}

// A writer is killed at random points of its save loop, many times over. A write counts once
// RegSetValueExW returned 0 and the writer said so on a pipe; after each kill the registry must
// load, hold every write that counts, and, once opened, keep no temporary file.
TEST_F(RegistryProcesses, WritersKilledInASaveLoseNoFinishedWrite) {
  constexpr int kRounds = 30;
  HKEY key = CreateKey(u"Killed");
  ASSERT_NE(key, nullptr);
  // Some bulk, so that a save takes a while.
  for (int i = 0; i < 40; ++i) {
    const std::u16string name = NumberedName(u"bulk", i);
    ASSERT_EQ(SetValue(key, name.c_str(), REG_BINARY, kvtest::Bytes(2048, 0xA5)), ERROR_SUCCESS);
  }
  const std::string folder = root_.path() + "/Registry";
  std::mt19937 random(8);  // the same kill times on every run
  std::uniform_int_distribution<int> delayMicroseconds(0, 4000);
  std::map<std::u16string, DWORD> finished;
  int killedInSave = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    Child writer([&] {
      close(reports[0]);
      for (DWORD n = 0;; ++n) {
        const std::u16string name = NumberedName(NumberedName(u"r", round) + u"-", static_cast<int>(n));
        if (SetValue(key, name.c_str(), REG_DWORD, Dword(n)) != ERROR_SUCCESS) return 1;
        if (write(reports[1], &n, sizeof n) != sizeof n) return 2;
      }
    });
    close(reports[1]);
    DWORD n = 0;
    ASSERT_EQ(read(reports[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));  // it is in its loop
    usleep(static_cast<useconds_t>(delayMicroseconds(random)));
    writer.Kill();
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
    do {
      finished[NumberedName(NumberedName(u"r", round) + u"-", static_cast<int>(n))] = n;
    } while (read(reports[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n));
    close(reports[0]);

    const auto stray = StrayFiles(folder);
    EXPECT_LE(stray.size(), 1u) << testing::PrintToString(stray);
    if (!stray.empty()) ++killedInSave;

    coredll::UseFileRegistry();  // as a process starting now
    HKEY check = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Killed", 0, KEY_READ, &check), ERROR_SUCCESS);
    EXPECT_THAT(StrayFiles(folder), testing::IsEmpty());
    for (const auto& [name, data] : finished) {
      EXPECT_EQ(GetValue(check, name.c_str()), (Stored{REG_DWORD, Dword(data)})) << std::string(name.begin(), name.end());
    }
    RegCloseKey(check);
  }
  RecordProperty("kills_in_a_save", killedInSave);
  EXPECT_GT(killedInSave, 0) << "no kill fell in a save";
  RegCloseKey(key);
}

// Several processes each overwrite their own values in one shared key, reading the others' values
// between writes. Every value exists before they start and keeps its length, so the file's size
// never changes while they run: a process that takes a stale copy for current (the file replaced
// within one tick of the file system's clock, its inode handed back) then saves the stale tree
// and drops another's writes.
constexpr int kWriters = 4;
constexpr int kValuesEach = 200;

std::u16string WriterValueName(int writer, int i) { return NumberedName(u"w" + NumberedName(u"", writer) + u"-", i); }
DWORD WrittenData(int writer, int i) { return 0x10000u * static_cast<DWORD>(writer + 1) + static_cast<DWORD>(i) + 1; }

// One writer's run; the number of problems it saw (failed calls, a value of another writer seen
// written and later back at 0, data that no one wrote).
int WriteAndWatch(int writer) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 1;
  std::vector<bool> seenWritten(kWriters * kValuesEach);
  int problems = 0;
  for (int i = 0; i < kValuesEach; ++i) {
    const std::u16string mine = WriterValueName(writer, i);
    if (SetValue(key, mine.c_str(), REG_DWORD, Dword(WrittenData(writer, i))) != ERROR_SUCCESS) ++problems;
    // One value of another writer, each in turn.
    const int other = (writer + 1 + i % (kWriters - 1)) % kWriters;
    const int j = (i * 7 + other * 13) % kValuesEach;
    const std::u16string name = WriterValueName(other, j);
    const auto stored = GetValue(key, name.c_str());
    const std::size_t index = static_cast<std::size_t>(other * kValuesEach + j);
    if (stored == Stored{REG_DWORD, Dword(WrittenData(other, j))}) {
      seenWritten[index] = true;
    } else if (stored != Stored{REG_DWORD, Dword(0)} || seenWritten[index]) {
      ++problems;
    }
  }
  RegCloseKey(key);
  return problems;
}

// Runs the writers on the current device root; the values missing or wrong at the end.
void ExpectSharedKeyWritersLoseNothing() {
  HKEY key = CreateKey(u"Shared");
  ASSERT_NE(key, nullptr);
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kValuesEach; ++i) {
      const std::u16string name = WriterValueName(writer, i);
      ASSERT_EQ(SetValue(key, name.c_str(), REG_DWORD, Dword(0)), ERROR_SUCCESS);
    }
  }
  Signal start;
  std::vector<std::unique_ptr<Child>> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.push_back(std::make_unique<Child>([&start, writer] {
      if (!start.Await()) return 255;
      const int problems = WriteAndWatch(writer);
      return problems < 255 ? problems : 254;
    }));
  }
  for (int writer = 0; writer < kWriters; ++writer) start.Send();
  for (int writer = 0; writer < kWriters; ++writer) {
    EXPECT_EQ(writers[static_cast<std::size_t>(writer)]->Wait(), 0) << "problems seen by writer " << writer;
  }

  coredll::UseFileRegistry();  // read the file afresh
  int lost = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kValuesEach; ++i) {
      const std::u16string name = WriterValueName(writer, i);
      if (GetValue(key, name.c_str()) != Stored{REG_DWORD, Dword(WrittenData(writer, i))}) ++lost;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kWriters * kValuesEach << " writes";
  RegCloseKey(key);
}

TEST_F(RegistryProcesses, WritersOfOneKeyLoseNoWrite) { ExpectSharedKeyWritersLoseNothing(); }

// A file system whose file times have whole seconds (ext4 with 128-byte inodes), loop-mounted
// in a mount namespace of this test process's own, so the mount goes when the process does.
class CoarseTimesFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    coredll::UseFileRegistry();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount an ext4 image with 1-second file times";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    // The image lives in memory where there is a memory file system, so syncs cost nothing.
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "kv-ext4-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    const std::string image = folder_ + "/ext4.img";
    mountPoint_ = folder_ + "/mnt";
    ASSERT_EQ(mkdir(mountPoint_.c_str(), 0700), 0);
    const std::string make = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4 from e2fsprogs)";
    const std::string attach = "mount -o loop '" + image + "' '" + mountPoint_ + "' >/dev/null 2>&1";
    if (std::system(attach.c_str()) != 0) GTEST_SKIP() << "cannot loop-mount an ext4 image";
    mounted_ = true;

    // The point of the exercise: file times of whole seconds.
    const std::string probe = mountPoint_ + "/probe";
    kvtest::WriteText(probe, "x");
    struct stat info{};
    ASSERT_EQ(stat(probe.c_str(), &info), 0);
    ASSERT_EQ(info.st_mtim.tv_nsec, 0) << "file times finer than a second";
    const std::string device = mountPoint_ + "/device";
    ASSERT_EQ(mkdir(device.c_str(), 0700), 0);
    coredll::SetDeviceRoot(device);
  }
  void TearDown() override {
    coredll::UseFileRegistry();
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  std::string folder_;
  std::string mountPoint_;
  bool mounted_ = false;
};

TEST_F(CoarseTimesFileSystem, WritersOfOneKeyLoseNoWrite) { ExpectSharedKeyWritersLoseNothing(); }

}  // namespace
