// Big-endian loads from raw memory, for the IKE service's payload code. The matching stores
// (StoreU16BE, StoreU32BE) are the base library's (mlib/bytearray.h).
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"

// Two bytes, the first the high one.
std::uint16_t LoadU16BE(const uint8_t* source);
// Four bytes, the first the highest.
std::uint32_t LoadU32BE(const uint8_t* source);
