// The engine control calls' results as the service's status codes, and the service's stop request
// that the control connection's retry loop watches.
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/mstatus.h"

// Success (below 0x80000000) is 0; out of memory -2; "no more" and "not found" -5; any other
// failure -1.
inline StatusCode ControlStatusToStatusCode(std::uint32_t status) {
  if (static_cast<std::int32_t>(status) >= 0) return MSUCCESS;
  if (status == 0xE0000003u) return MERR_NO_MEMORY;
  if (status == 0xE0000004u) return MERR_NOT_FOUND;
  return MERR_FAILED;
}

// Set by the service's stop; read and cleared only by the IPsec system's connection retry.
extern std::atomic<std::uint8_t> m_bStopRequested;
