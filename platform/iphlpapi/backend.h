// The back ends of IP Helper (private to the layer).
#pragma once

#include <vector>

#include "iphlpapi/iphlpapi.h"

namespace iphlpapi {

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  virtual DWORD Routes(std::vector<MIB_IPFORWARDROW>& rows) = 0;
  virtual DWORD Best(DWORD destination, MIB_IPFORWARDROW& best) = 0;
  virtual DWORD Create(const MIB_IPFORWARDROW& row) = 0;
  virtual DWORD Set(const MIB_IPFORWARDROW& row) = 0;
  virtual DWORD Delete(const MIB_IPFORWARDROW& row) = 0;
  virtual DWORD Adapters(std::vector<AdapterRecord>& adapters) = 0;
  // Blocks until an address change or a cancel.
  virtual DWORD WaitAddressChange() = 0;
  virtual void Cancel() = 0;
  virtual void ClearCancel() = 0;
};

Backend& NetlinkBackend();

// The same route: destination, mask, next hop and interface.
inline bool SameRoute(const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
  return a.dwForwardDest == b.dwForwardDest && a.dwForwardMask == b.dwForwardMask &&
         a.dwForwardNextHop == b.dwForwardNextHop && a.dwForwardIfIndex == b.dwForwardIfIndex;
}

}  // namespace iphlpapi
