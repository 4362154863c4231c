// Status codes of the packet engine (unsigned 32-bit). Codes with the top bit set are failures,
// apart from IPSEC_CONSUMED, which tells that a packet's journey has ended.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t IPSEC_SUCCESS = 0;
inline constexpr std::uint32_t IPSEC_FAILURE = 0xE0000001u;
inline constexpr std::uint32_t IPSEC_NO_MEMORY = 0xE0000002u;
inline constexpr std::uint32_t IPSEC_OUT_OF_MEMORY = 0xE0000003u;
inline constexpr std::uint32_t IPSEC_NOT_FOUND = 0xE0000004u;  // also: no more items
inline constexpr std::uint32_t IPSEC_BAD_ARGUMENT = 0xE0000005u;
inline constexpr std::uint32_t IPSEC_TOO_LARGE = 0xE0000006u;
inline constexpr std::uint32_t IPSEC_BAD_HEADER = 0xE0000007u;
inline constexpr std::uint32_t IPSEC_UNSUPPORTED = 0xE0000008u;
inline constexpr std::uint32_t IPSEC_NOT_INITIALISED = 0xE0000009u;
inline constexpr std::uint32_t IPSEC_BUFFER_TOO_SMALL = 0xE000000Cu;
inline constexpr std::uint32_t IPSEC_CONSUMED = 0xE002000Du;

// Negative as a signed value: a failure, "consumed" included.
inline bool ipsec_negative(std::uint32_t status) { return static_cast<std::int32_t>(status) < 0; }

// A record tag from its four characters, in memory order.
constexpr std::uint32_t ipsec_tag(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24);
}
