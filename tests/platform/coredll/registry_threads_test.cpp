// Threads of one process sharing the registry.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "registry_helpers.h"

namespace {

using kvtest::Dword;
using kvtest::GetValue;
using kvtest::SetValue;
using kvtest::Stored;

// Each char becomes one UTF-16 unit with no decoding, so this is right only for ASCII, which is
// what the callers here pass.
std::u16string Widened(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The thread number keeps names apart: thread 2 at step 7 writes "thread2-7", so no two writes
// share a value.
std::u16string ValueName(int thread, int i) {
  return Widened("thread" + std::to_string(thread) + "-" + std::to_string(i));
}

// The bool parameter picks the store, so each test body runs once in memory and once on files.
class RegistryThreads : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      coredll::UseInMemoryRegistry();
    } else {
      coredll::UseFileRegistry();
    }
  }
  // The choice of store outlives a test, so the file store is put back even after an in-memory
  // run.
  void TearDown() override { coredll::UseFileRegistry(); }
  // As a member it is built before SetUp and destroyed after TearDown, so it spans the whole test.
  kvtest::TemporaryDeviceRoot root_;
};

INSTANTIATE_TEST_SUITE_P(Stores, RegistryThreads, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Memory" : "File"; });

// Each thread opens, writes and closes its own values and deletes a scratch key; every value
// is there at the end.
TEST_P(RegistryThreads, LoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own scratch key, so none deletes a key another is using.
        const std::u16string path = Widened("Shared\\Scratch" + std::to_string(t));
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
          // Skipping leaves this step's value unwritten, so a failed create shows up in the final
          // comparison.
          continue;
        }
        RegCloseKey(key);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
        // All the threads create the same key; whoever comes later opens the existing one.
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        SetValue(key, ValueName(t, i).c_str(), REG_DWORD, Dword(static_cast<DWORD>(i)));
        RegCloseKey(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(GetValue(key, ValueName(t, i).c_str()), (Stored{REG_DWORD, Dword(static_cast<DWORD>(i))}))
          << t << " " << i;
    }
  }
  HKEY scratch = nullptr;
  // The path is relative to the open Shared key, so this looks for the scratch key of thread 0.
  EXPECT_EQ(RegOpenKeyExW(key, u"Scratch0", 0, KEY_READ, &scratch), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

}  // namespace
