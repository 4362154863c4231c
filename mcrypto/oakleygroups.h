// The MODP primes of Oakley groups 1 and 2 (RFC 2409, section 6) and of group 5 (RFC 3526,
// section 2), big-endian, as published. All three use the generator 2.
#pragma once

#include <cstdint>

namespace mCrypto {

inline constexpr std::uint32_t kOakleyGroup1PrimeLength = 96;   // 768 bits
inline constexpr std::uint32_t kOakleyGroup2PrimeLength = 128;  // 1024 bits
inline constexpr std::uint32_t kOakleyGroup5PrimeLength = 192;  // 1536 bits
inline constexpr unsigned long kOakleyGenerator = 2;

extern const std::uint8_t kOakleyGroup1Prime[kOakleyGroup1PrimeLength];
extern const std::uint8_t kOakleyGroup2Prime[kOakleyGroup2PrimeLength];
extern const std::uint8_t kOakleyGroup5Prime[kOakleyGroup5PrimeLength];

}  // namespace mCrypto
