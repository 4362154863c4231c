// The clocks the base library offers.
#pragma once

#include <cstdint>

// Milliseconds of the high-resolution counter; never goes back.
std::uint64_t GetMillisecondCounter();

// The current UTC time in whole seconds since 1970-01-01 00:00:00.
std::int64_t GetUnixTime();
