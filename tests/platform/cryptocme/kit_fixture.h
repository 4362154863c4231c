// Shared helpers of the crypto kit's tests: hex conversion and a fixture that owns a library and
// a crypto context and checks that a test leaves no kit allocation behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cryptocme/cryptocme.h"

namespace kvtest {

using Bytes = std::vector<unsigned char>;

// Reads two digits per byte, so "0aff" gives 0x0a, 0xff. A lone last digit is dropped, an empty
// string gives no bytes, and std::stoi throws when a pair does not start with a hex digit.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The high nibble goes first, so 0xa5 becomes "a5". The digits are lower case, which expected
// strings have to match.
inline std::string ToHex(const unsigned char* data, std::size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}
inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The item points into the vector and owns nothing. The vector must outlive it and must not be
// resized meanwhile, so don't pass a temporary whose item is kept.
inline R_ITEM Item(const Bytes& bytes) {
  return R_ITEM{static_cast<unsigned int>(bytes.size()), bytes.data()};
}

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Catches a leak from earlier in the process here, before this test adds objects of its own.
    ASSERT_EQ(cryptocme_test::LiveObjects(), 0);
    ASSERT_EQ(CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &lib_), 0);
    ASSERT_EQ(R_CR_CTX_new(lib_, 0, &ctx_), 0);
  }

  void TearDown() override {
    // Faults are cleared first so that none set by the test can hit the cleanup. Objects and keys
    // then go before the crypto context, and that before the library, because a context with live
    // objects refuses to be freed with R_ERROR_BAD_STATE.
    cryptocme_test::ClearFaults();
    for (R_CR* obj : objects_) EXPECT_EQ(R_CR_free(obj), 0);
    for (R_SKEY* key : keys_) EXPECT_EQ(R_SKEY_free(key), 0);
    // Null if SetUp stopped early, as TearDown still runs then, and freeing null returns an error.
    if (ctx_ != nullptr) {
      EXPECT_EQ(R_CR_CTX_free(ctx_), 0);
    }
    if (lib_ != nullptr) {
      EXPECT_EQ(CRYPTOC_ME_library_free(lib_), 0);
    }
    EXPECT_EQ(cryptocme_test::LiveObjects(), 0);
  }

  // A new object that the fixture frees at the end of the test.
  R_CR* NewObject(int type, int id, int sub = R_CR_SUB_NONE) {
    R_CR* obj = nullptr;
    const int rc = R_CR_new(ctx_, type, id, sub, &obj);
    EXPECT_EQ(rc, 0) << "R_CR_new(" << type << ", " << id << ", " << sub << ")";
    // The fixture now owns the object, so a test must not free it itself. A null is not stored,
    // since R_CR_free(nullptr) would fail TearDown.
    if (obj != nullptr) objects_.push_back(obj);
    return obj;
  }

  R_SKEY* NewKey(const Bytes& bytes) {
    R_SKEY* key = nullptr;
    const R_ITEM item = Item(bytes);
    EXPECT_EQ(R_SKEY_new(lib_, R_SKEY_FLAG_COPY, &item, &key), 0);
    if (key != nullptr) keys_.push_back(key);
    return key;
  }

  // A std::string must not be built from a null pointer, so a missing text reads as an empty one.
  static std::string Text(const char* text) { return text != nullptr ? text : ""; }

  static std::string ErrorText(R_CR* obj) {
    const char* text = nullptr;
    EXPECT_EQ(R_CR_get_error_string(obj, &text), 0);
    return Text(text);
  }
  static std::string FunctionText(R_CR* obj) {
    const char* text = nullptr;
    EXPECT_EQ(R_CR_get_function_string(obj, &text), 0);
    return Text(text);
  }
  static std::string ReasonText(R_CR* obj) {
    const char* text = nullptr;
    EXPECT_EQ(R_CR_get_reason_string(obj, &text), 0);
    return Text(text);
  }
  static std::string DetailText(R_CR* obj) {
    const char* text = nullptr;
    EXPECT_EQ(R_CR_get_detail_string(obj, &text), 0);
    return Text(text);
  }

  R_LIB_CTX* lib_ = nullptr;
  R_CR_CTX* ctx_ = nullptr;

 private:
  std::vector<R_CR*> objects_;
  std::vector<R_SKEY*> keys_;
};

}  // namespace kvtest
