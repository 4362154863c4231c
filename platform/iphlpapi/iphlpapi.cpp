// The in-memory forward table of IP Helper.
#include "iphlpapi/iphlpapi.h"

#include <mutex>
#include <vector>

namespace iphlpapi {
namespace {

std::mutex g_lock;
std::vector<MIB_IPFORWARDROW>& Table() {
  static std::vector<MIB_IPFORWARDROW> table;
  return table;
}

bool SameRoute(const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
  return a.dwForwardDest == b.dwForwardDest && a.dwForwardMask == b.dwForwardMask &&
         a.dwForwardNextHop == b.dwForwardNextHop && a.dwForwardIfIndex == b.dwForwardIfIndex;
}

int PrefixLength(DWORD mask) { return __builtin_popcount(mask); }

}  // namespace

DWORD GetBestRoute(DWORD destination, DWORD /*source*/, MIB_IPFORWARDROW* best) {
  if (best == nullptr) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> hold(g_lock);
  const MIB_IPFORWARDROW* chosen = nullptr;
  for (const MIB_IPFORWARDROW& row : Table()) {
    if ((destination & row.dwForwardMask) != (row.dwForwardDest & row.dwForwardMask)) continue;
    if (chosen == nullptr || PrefixLength(row.dwForwardMask) > PrefixLength(chosen->dwForwardMask) ||
        (PrefixLength(row.dwForwardMask) == PrefixLength(chosen->dwForwardMask) &&
         row.dwForwardMetric1 < chosen->dwForwardMetric1))
      chosen = &row;
  }
  if (chosen == nullptr) return kErrorNotFound;
  *best = *chosen;
  return kNoError;
}

DWORD CreateIpForwardEntry(const MIB_IPFORWARDROW* row) {
  if (row == nullptr) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> hold(g_lock);
  for (const MIB_IPFORWARDROW& present : Table())
    if (SameRoute(present, *row)) return kErrorObjectExists;
  Table().push_back(*row);
  return kNoError;
}

DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* row) {
  if (row == nullptr) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> hold(g_lock);
  auto& table = Table();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!SameRoute(*it, *row)) continue;
    table.erase(it);
    return kNoError;
  }
  return kErrorNotFound;
}

}  // namespace iphlpapi
