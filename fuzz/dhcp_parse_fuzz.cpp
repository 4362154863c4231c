// libFuzzer target: the virtual adapter's DHCP parser over any BOOTP message. Every option it
// reports lies inside the bytes given, and the message type is option 53's single byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvtp/road/ip_fixup_virtual_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  DHCPParseInfo* info = DHCP_parse_bytes(data, static_cast<std::uint32_t>(size));
  if (info == nullptr) return 0;
  if (size < kBootpHeader || info->options_length != size - kBootpHeader) __builtin_trap();
  for (unsigned code = 0; code < 256; ++code) {
    const std::uint8_t* option = nullptr;
    std::uint32_t length = 0;
    if (!DHCP_option(info, static_cast<std::uint8_t>(code), &option, &length)) continue;
    const std::uint8_t* start = info->options;
    if (code == 0 || code == 255 || option < start + 2 || option + length > start + info->options_length)
      __builtin_trap();
    // The bytes are the message's own.
    if (std::memcmp(option, data + kBootpHeader + (option - start), length) != 0) __builtin_trap();
  }
  const std::uint8_t* type = nullptr;
  std::uint32_t type_length = 0;
  bool has_type = DHCP_option(info, 53, &type, &type_length) && type_length == 1;
  if (info->message_type != (has_type ? type[0] : 255)) __builtin_trap();
  DHCP_free(info);
  return 0;
}
