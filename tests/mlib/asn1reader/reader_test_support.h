// Helpers of the reader tests: DER bytes from hex text (and back), and the module log of a fresh
// device root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../asn1/asn1_test_support.h"
#include "../mlib_test_support.h"
#include "mlib/bytearray.h"

namespace readertest {

// "30 03 02 01 05" (spaces optional).
inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char ch : hex)
    if (ch != ' ') digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline ConstByteArray View(const std::vector<uint8_t>& bytes) {
  return ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline std::string Text(const TConstString& text) { return std::string(text.GetBuffer(), text.Length()); }

using asn1test::Hex;

class LoggedTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
  }
};

}  // namespace readertest
