// What the engine knows of an adapter: its IP information and its adapter information, both
// fixed records of the control wire.
#pragma once

#include <cstddef>
#include <cstdint>

// Medium codes of the engine.
inline constexpr std::uint32_t MEDIUM_CODE_802_3 = 0x111;
inline constexpr std::uint32_t MEDIUM_CODE_802_5 = 0x333;
inline constexpr std::uint32_t MEDIUM_CODE_WAN = 0x444;

// IPv4 address and mask of an adapter, network order; zero when unknown.
struct IPSecEngineIPInfo {
  std::uint8_t address[4];
  std::uint8_t mask[4];
};
static_assert(sizeof(IPSecEngineIPInfo) == 8);

// AdapterIdBlock: u32 interface index, then the adapter name NUL-terminated in 128 bytes.
inline constexpr std::uint32_t kAdapterIdBlockSize = 132;
inline constexpr std::uint32_t kAdapterIdNameSize = 128;
// The first word of a block that is to be filled again.
inline constexpr std::uint32_t kAdapterIdBlockReset = 108;

struct IPSecEngineAdapterInfo {
  std::uint32_t medium_code;
  std::uint32_t frame_size;  // the adapter's MTU
  std::uint8_t mac[6];
  char description[64];  // NUL-terminated, at most 63 characters
  std::uint8_t adapter_id_block[kAdapterIdBlockSize];  // unaligned: read and written byte-wise
  std::uint8_t padding[2];
};
static_assert(sizeof(IPSecEngineAdapterInfo) == 212);
static_assert(offsetof(IPSecEngineAdapterInfo, frame_size) == 4 && offsetof(IPSecEngineAdapterInfo, mac) == 8 &&
              offsetof(IPSecEngineAdapterInfo, description) == 14 &&
              offsetof(IPSecEngineAdapterInfo, adapter_id_block) == 78 &&
              offsetof(IPSecEngineAdapterInfo, padding) == 210);
