// The bytes of a record as lowercase hex, a space after every four bytes: the form the policy
// tests write expected wire records in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace policytest {

inline std::string Hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0 && i % 4 == 0) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace policytest
