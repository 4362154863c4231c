// IP Helper as the system calls it: the IPv4 forward table, the best-route look-up, the adapter
// list and the address-change notification. Two back ends carry it: an in-memory table for unit
// tests (the default; every process has its own), and the host's own tables over rtnetlink
// (UseNetlink, for the device host).
//
// Addresses and masks are in network byte order, as on the device. Results are Win32 error
// numbers (kNoError for success).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The forward table: the row count, then the rows (4 + 56 × rows bytes).
struct MIB_IPFORWARDTABLE {
  DWORD dwNumEntries;
  MIB_IPFORWARDROW table[1];
};
static_assert(sizeof(MIB_IPFORWARDTABLE) == 60);

// Route types of a row.
inline constexpr DWORD kRouteDirect = 3;    // on-link: the next hop is the interface's own address
inline constexpr DWORD kRouteIndirect = 4;  // through a gateway

// Adapter types of IP_ADAPTER_INFO.
inline constexpr DWORD kAdapterEthernet = 6;
inline constexpr DWORD kAdapterTokenRing = 9;
inline constexpr DWORD kAdapterPpp = 23;
inline constexpr DWORD kAdapterLoopback = 24;
inline constexpr DWORD kAdapterSlip = 28;

struct IP_ADDRESS_STRING {
  char String[16];  // dotted, NUL-terminated
};

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_ADDRESS_STRING IpMask;
  DWORD Context;
};

// One adapter of GetAdaptersInfo; the records of one answer are chained through Next, all inside
// the caller's buffer.
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[260];
  char Description[132];
  UINT AddressLength;
  BYTE Address[8];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;  // the first address, or null without one
  IP_ADDR_STRING IpAddressList;      // "0.0.0.0" without an address
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  std::int64_t LeaseObtained;
  std::int64_t LeaseExpires;
};

inline constexpr DWORD kNoError = 0;
inline constexpr DWORD kErrorInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr DWORD kErrorBufferOverflow = 111;     // ERROR_BUFFER_OVERFLOW
inline constexpr DWORD kErrorInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr DWORD kErrorNoData = 232;             // ERROR_NO_DATA
inline constexpr DWORD kErrorOperationAborted = 995;   // ERROR_OPERATION_ABORTED
inline constexpr DWORD kErrorNotFound = 1168;          // ERROR_NOT_FOUND
inline constexpr DWORD kErrorGenFailure = 31;          // ERROR_GEN_FAILURE
inline constexpr DWORD kErrorObjectExists = 5010;      // ERROR_OBJECT_ALREADY_EXISTS

// The forward table into a buffer of *size bytes; kErrorInsufficientBuffer with the size needed
// in *size when it is smaller. With order, rows are sorted by destination, mask and next hop.
DWORD GetIpForwardTable(MIB_IPFORWARDTABLE* table, DWORD* size, BOOL order);
// The row of the longest prefix that holds the destination (the lowest first metric among
// equals); kErrorNotFound when no route holds it. The source address is not looked at.
DWORD GetBestRoute(DWORD destination, DWORD source, MIB_IPFORWARDROW* best);
// Adds a row; a row with the same destination, mask, next hop and interface already there gives
// kErrorObjectExists.
DWORD CreateIpForwardEntry(const MIB_IPFORWARDROW* row);
// Changes the metric of the row with the same destination, mask, next hop and interface;
// kErrorNotFound if none.
DWORD SetIpForwardEntry(const MIB_IPFORWARDROW* row);
// Removes the row with the same destination, mask, next hop and interface; kErrorNotFound if none.
DWORD DeleteIpForwardEntry(const MIB_IPFORWARDROW* row);
// The adapters (loopback left out) into a buffer of *size bytes; kErrorBufferOverflow with the
// size needed when it is smaller, kErrorNoData when there is no adapter.
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* adapters, DWORD* size);
// Blocks until an adapter's IPv4 address changes: kNoError. A change made since the last wait
// returned counts, so none falls between two waits; the first wait of a watch may return at once.
// Only the blocking form is offered (handle and overlapped must be null). kErrorOperationAborted
// after CancelNotifyAddrChange.
DWORD NotifyAddrChange(HANDLE* handle, void* overlapped);
// Ends one wait of NotifyAddrChange (the one running, else the next one), for shut-down.
void CancelNotifyAddrChange();
// Forgets a cancel that no wait has taken.
void ClearNotifyAddrChangeCancel();

// What a back end knows of an adapter.
struct AdapterRecord {
  std::string name;
  std::string description;
  std::vector<BYTE> mac;
  DWORD index = 0;
  DWORD type = kAdapterEthernet;
  DWORD address = 0;  // network order; 0 without one
  DWORD mask = 0;
};

// The host's tables over rtnetlink from now on, for the whole process. A link whose hardware
// address is 00:02:00:00:00:xx (the virtual WAN adapter's TAP device) is reported as a PPP
// adapter (type 23). Routes of the main table only.
void UseNetlink();
// Back to the in-memory tables.
void UseMemory();

namespace fake {

// The in-memory back end's adapter list; changing it signals an address change.
void SetAdapters(const std::vector<AdapterRecord>& adapters);
// Empties the forward table and the adapter list, and ends every failure set below.
void Reset();

// The calls a test can make fail: the forward table's size query (GetIpForwardTable without a
// buffer large enough) and its read (with one), the best route, the three row changes and the
// adapter list.
enum class Call { kForwardTableSize, kForwardTableRead, kBestRoute, kCreate, kSet, kDelete, kAdapters };
// From now on the call answers the error (kNoError ends it) instead of going to the in-memory
// back end.
void Fail(Call call, DWORD error);

}  // namespace fake

}  // namespace iphlpapi
