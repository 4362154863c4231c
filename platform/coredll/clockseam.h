// The test seam of the calendar clock: tests fix "now" for GetSystemTime (and everything above it,
// such as GetUnixTime) without touching the machine's clock.
#pragma once

#include <cstdint>

namespace coredll {

// From now on GetSystemTime reports this UTC time (seconds since 1970-01-01 00:00:00, negative
// before), until ResetSystemTime.
void FixSystemTime(std::int64_t unixSeconds);
// Back to the real clock.
void ResetSystemTime();

}  // namespace coredll
