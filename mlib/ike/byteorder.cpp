#include "mlib/ike/byteorder.h"

std::uint16_t LoadU16BE(const uint8_t* source) {
  return static_cast<std::uint16_t>((source[0] << 8) | source[1]);
}

std::uint32_t LoadU32BE(const uint8_t* source) {
  return (std::uint32_t{source[0]} << 24) | (std::uint32_t{source[1]} << 16) | (std::uint32_t{source[2]} << 8) |
         std::uint32_t{source[3]};
}
