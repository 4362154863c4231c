// IP Helper as the system calls it: the IPv4 forward table and the best-route look-up. The table
// is kept in memory by this layer for now; every process has its own.
//
// Addresses and masks are in network byte order, as on the device. Results are Win32 error
// numbers (kNoError for success).
#pragma once

#include <cstdint>

#include "coredll/coredll.h"

namespace iphlpapi {

// One row of the forward table (MIB_IPFORWARDROW, 56 bytes).
struct MIB_IPFORWARDROW {
  DWORD dwForwardDest;
  DWORD dwForwardMask;
  DWORD dwForwardPolicy;
  DWORD dwForwardNextHop;
  DWORD dwForwardIfIndex;
  DWORD dwForwardType;
  DWORD dwForwardProto;
  DWORD dwForwardAge;
  DWORD dwForwardNextHopAS;
  DWORD dwForwardMetric1;
  DWORD dwForwardMetric2;
  DWORD dwForwardMetric3;
  DWORD dwForwardMetric4;
  DWORD dwForwardMetric5;
};
static_assert(sizeof(MIB_IPFORWARDROW) == 56);

inline constexpr DWORD kNoError = 0;
inline constexpr DWORD kErrorNotFound = 1168;         // ERROR_NOT_FOUND
inline constexpr DWORD kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
inline constexpr DWORD kErrorObjectExists = 5010;     // ERROR_OBJECT_ALREADY_EXISTS

// The row of the longest prefix that holds the destination (the lowest first metric among
// equals); kErrorNotFound when no route holds it. The source address is not looked at.
DWORD GetBestRoute(DWORD destination, DWORD source, MIB_IPFORWARDROW* best);
// Adds a row; a row with the same destination, mask, next hop and interface already there gives
// kErrorObjectExists.
DWORD CreateIpForwardEntry(const MIB_IPFORWARDROW* row);
// Removes the row with the same destination, mask, next hop and interface; kErrorNotFound if none.
DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* row);

}  // namespace iphlpapi
