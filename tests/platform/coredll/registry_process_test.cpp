// Two processes sharing one registry file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "registry_helpers.h"

namespace {

using kvtest::CreateKey;
using kvtest::Dword;
using kvtest::GetValue;
using kvtest::SetValue;
using kvtest::Stored;

// A forked process running `body`; its result is its exit status (0 for success). The child
// inherits this process's view of the registry, stale once the parent writes.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) _exit(body());
  }
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

// A one-way signal from the parent to a child. The child drops its copy of the sending end, so
// it sees the end of the pipe, not a hang, should the parent stop without signalling.
class Signal {
 public:
  Signal() { EXPECT_EQ(pipe(fds_), 0); }
  ~Signal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Send() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
  bool Await() {
    close(fds_[1]);
    fds_[1] = -1;
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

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

}  // namespace
