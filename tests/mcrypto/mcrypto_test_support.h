// Shared test helpers: the crypto library started over a module log in a temporary device root,
// hex helpers and output streams to catch what an engine writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvvcrypto/known_answers.h"
#include "mcrypto/cryptolib.h"
#include "mlib/stream.h"
#include "tests/mlib/mlib_test_support.h"
#include "wrapper_faults.h"

namespace mcryptotest {

using kvvcrypto_known_answers::Bytes;
using kvvcrypto_known_answers::FromHex;

inline std::string Hex(const Bytes& bytes) { return kvvcrypto_known_answers::ToHex(bytes.data(), bytes.size()); }
inline std::string Hex(const ByteArray& view) { return kvvcrypto_known_answers::ToHex(view.Data(), view.Size()); }
inline ConstByteArray View(const Bytes& bytes) {
  return ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Collects what is written; can be told to fail one write.
class CollectingStream : public OutputStream {
 public:
  StatusCode Write(const ByteArray& view) override {
    ++writes;
    if (failAtWrite == writes) return failWith;
    bytes.insert(bytes.end(), view.Data(), view.Data() + view.Size());
    return MSUCCESS;
  }
  StatusCode Flush() override {
    ++flushes;
    return MSUCCESS;
  }

  Bytes bytes;
  int writes = 0;
  int flushes = 0;
  int failAtWrite = 0;  // 1-based; 0 never
  StatusCode failWith = MERR_IO;
};

// The module log at full level and an initialised crypto library for each test.
class CryptoLibTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    lib_ = mCrypto::CryptoLib::m_grpInstance;
    ASSERT_NE(lib_.Get(), nullptr);
  }
  void TearDown() override {
    wrapfaults::Clear();
    lib_.Reset();
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }
  // Whether some line of the log ends with the level, the message number and the text.
  bool LoggedAs(int level, std::uint32_t number, const std::string& text) const {
    char header[40];
    std::snprintf(header, sizeof header, "Level: %02X Msg: %08u ", static_cast<unsigned>(level), number);
    return Logged(header + text);
  }

  TRefPointer<mCrypto::CryptoLib> lib_;
};

}  // namespace mcryptotest
