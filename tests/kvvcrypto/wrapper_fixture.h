// A library context per test, and the messages the library logged meanwhile.
#pragma once

#include "kvvcrypto/cryptowrap_internal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

class CapturedLog {
 public:
  static void Start() {
    Clear();
    cryptowrap_test::SetLogHook(&Record);
  }
  static void Stop() { cryptowrap_test::SetLogHook(nullptr); }
  static void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  static std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when some logged line contains the text.
  static bool Contains(const std::string& text) {
    for (const auto& line : Lines())
      if (line.second.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string All() {
    std::string all;
    for (const auto& line : Lines()) all += std::to_string(line.first) + ": " + line.second + "\n";
    return all;
  }

 private:
  static void Record(int level, const char* message) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, message);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::pair<int, std::string>> lines_;
};

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Start();
    liveBefore_ = cryptocme_test::LiveObjects();
    ASSERT_EQ(cryptowrap_lib_initialize(&lib_), 0);
  }
  void TearDown() override {
    cryptocme_test::ClearFaults();
    cryptowrap_test::FailAllocation(-1);
    cryptowrap_lib_free(lib_);
    EXPECT_EQ(cryptocme_test::LiveObjects(), liveBefore_) << "kit objects leaked";
    EXPECT_EQ(cryptowrap_test::CallbackReferences(), 0);
    CapturedLog::Stop();
  }
  CryptoWrap_Lib_Ctx* lib_ = nullptr;
  long liveBefore_ = 0;
};
