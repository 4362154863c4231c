// The device's connection services in our own small form: the configuration manager
// (DMProcessConfigXML with the Connection Manager's configuration service providers CM_Networks,
// CM_ProxyEntries and CM_VPNEntries), the Connection Manager's connection requests and the RAS
// phone book. One in-process model holds the provisioned networks, proxies and VPN entries, the
// RAS entries and connections and the held Connection Manager connections, and records every call
// it is asked, for tests to read.
//
// What the Connection Manager decides is simulated from the kernel's state, in the calling
// thread's network namespace:
//   - the Internet network connects when IP Helper finds a route to the Internet destination (the
//     VPN gateway, SetInternetDestination; a default route without one);
//   - a network reached by a VPN entry (CM_VPNEntries, DestId) connects once the entry's device is
//     up and holds the entry's address (IpAddr), waiting for that at most 20 s on the layer's
//     clock; the device "KVTP Line N" is the virtual WAN adapter's TAP, the link whose hardware
//     address is 00:02:00:00:00:xx;
//   - any other network has no path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coredll/coredll.h"

// Results of the configuration manager and the Connection Manager: negative is failure.
using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// A Win32 error number as a result (0 stays 0).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}
inline constexpr bool FAILED(HRESULT result) { return result < 0; }
inline constexpr bool SUCCEEDED(HRESULT result) { return result >= 0; }

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(a.Data4, a.Data4 + 8, b.Data4);
}

// ---- Configuration manager ----------------------------------------------------------------------

inline constexpr DWORD CFGFLAG_PROCESS = 0x0001;
// A document that is not well-formed, or not a provisioning document of the form the providers
// take; a removal or change of an object that is not there.
inline constexpr HRESULT CONFIG_E_BAD_XML = static_cast<HRESULT>(0x8004200Au);
inline constexpr HRESULT CONFIG_E_ENTRYNOTFOUND = static_cast<HRESULT>(0x80042004u);

// Processes the provisioning document (UTF-16, NUL-terminated) with CFGFLAG_PROCESS: every
// characteristic takes effect, or none does. *result gets the result document in a LocalAlloc
// block the caller frees with LocalFree (null on failure).
HRESULT DMProcessConfigXML(LPCWSTR document, DWORD flags, LPWSTR* result);

// ---- Connection Manager ---------------------------------------------------------------------------

inline constexpr DWORD CONNMGR_PARAM_GUIDDESTNET = 0x1;
inline constexpr DWORD CONNMGR_PRIORITY_USERINTERACTIVE = 0x8000;
inline constexpr DWORD CONNMGR_STATUS_UNKNOWN = 0x00;
inline constexpr DWORD CONNMGR_STATUS_CONNECTED = 0x10;
inline constexpr DWORD CONNMGR_STATUS_CONNECTIONFAILED = 0x21;
inline constexpr DWORD CONNMGR_STATUS_NOPATHTODESTINATION = 0x24;

// A connection request (on this host its window fields are pointer-sized).
struct CONNMGR_CONNECTIONINFO {
  DWORD cbSize;
  DWORD dwParams;
  DWORD dwFlags;
  DWORD dwPriority;
  BOOL bExclusive;
  BOOL bDisabled;
  GUID guidDestNet;
  HANDLE hWnd;
  UINT uMsg;
  std::intptr_t lParam;
  DWORD ulMaxCost;
  DWORD ulMinRcvBw;
  DWORD ulMaxConnLatency;
};
static_assert(sizeof(CONNMGR_CONNECTIONINFO) == 80);

// Connects to the request's destination network, waiting as the network needs (see above): S_OK
// with CONNMGR_STATUS_CONNECTED and the connection's handle, else E_FAIL with the status and a
// null handle; E_INVALIDARG for a request of another size or without a destination network.
HRESULT ConnMgrEstablishConnectionSync(const CONNMGR_CONNECTIONINFO* info, HANDLE* connection, DWORD timeout,
                                       DWORD* status);
// Gives the connection up; the cache value (seconds the Connection Manager may keep the path) is
// recorded. E_INVALIDARG for a handle that is not held.
HRESULT ConnMgrReleaseConnection(HANDLE connection, LONG cache);

// ---- RAS ------------------------------------------------------------------------------------------

inline constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
inline constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
inline constexpr DWORD ERROR_INVALID_SIZE = 632;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_OBJECT_NOT_FOUND = 4312;

inline constexpr std::size_t RAS_MaxEntryName = 20;
inline constexpr std::size_t RAS_MaxDeviceType = 16;
inline constexpr std::size_t RAS_MaxDeviceName = 128;
inline constexpr std::size_t RAS_MaxPhoneNumber = 128;
inline constexpr std::size_t RAS_MaxCallbackNumber = 48;
inline constexpr std::size_t RAS_MaxAreaCode = 10;
inline constexpr std::size_t RAS_MaxPadType = 32;
inline constexpr std::size_t RAS_MaxX25Address = 200;
inline constexpr std::size_t RAS_MaxFacilities = 200;
inline constexpr std::size_t RAS_MaxUserData = 200;
inline constexpr std::size_t UNLEN = 256;
inline constexpr std::size_t PWLEN = 256;
inline constexpr std::size_t DNLEN = 15;
inline constexpr std::size_t RAS_MaxPath = 260;

// Entry options (dwfOptions).
inline constexpr DWORD RASEO_UseCountryAndAreaCodes = 0x00000001;
inline constexpr DWORD RASEO_SpecificIpAddr = 0x00000002;
inline constexpr DWORD RASEO_SpecificNameServers = 0x00000004;
inline constexpr DWORD RASEO_IpHeaderCompression = 0x00000008;
inline constexpr DWORD RASEO_RemoteDefaultGateway = 0x00000010;
inline constexpr DWORD RASEO_SwCompression = 0x00000200;

// An IPv4 address of an entry: a 32-bit value whose most significant byte is the first octet.
using RASIPADDR = DWORD;

// A phone-book entry (3472 bytes).
struct RASENTRY {
  DWORD dwSize;
  DWORD dwfOptions;
  DWORD dwCountryID;
  DWORD dwCountryCode;
  WCHAR szAreaCode[RAS_MaxAreaCode + 1];
  WCHAR szLocalPhoneNumber[RAS_MaxPhoneNumber + 1];
  DWORD dwAlternateOffset;
  RASIPADDR ipaddr;
  RASIPADDR ipaddrDns;
  RASIPADDR ipaddrDnsAlt;
  RASIPADDR ipaddrWins;
  RASIPADDR ipaddrWinsAlt;
  DWORD dwFrameSize;
  DWORD dwfNetProtocols;
  DWORD dwFramingProtocol;
  WCHAR szScript[RAS_MaxPath];
  WCHAR szAutodialDll[RAS_MaxPath];
  WCHAR szAutodialFunc[RAS_MaxPath];
  WCHAR szDeviceType[RAS_MaxDeviceType + 1];
  WCHAR szDeviceName[RAS_MaxDeviceName + 1];
  WCHAR szX25PadType[RAS_MaxPadType + 1];
  WCHAR szX25Address[RAS_MaxX25Address + 1];
  WCHAR szX25Facilities[RAS_MaxFacilities + 1];
  WCHAR szX25UserData[RAS_MaxUserData + 1];
  DWORD dwChannels;
  DWORD dwReserved1;
  DWORD dwReserved2;
  DWORD dwCustomAuthKey;
};
static_assert(sizeof(RASENTRY) == 3472 && offsetof(RASENTRY, dwAlternateOffset) == 296 &&
              offsetof(RASENTRY, szDeviceType) == 1892 && offsetof(RASENTRY, dwChannels) == 3456);

// The dial parameters of an entry (1464 bytes).
struct RASDIALPARAMS {
  DWORD dwSize;
  WCHAR szEntryName[RAS_MaxEntryName + 1];
  WCHAR szPhoneNumber[RAS_MaxPhoneNumber + 1];
  WCHAR szCallbackNumber[RAS_MaxCallbackNumber + 1];
  WCHAR szUserName[UNLEN + 1];
  WCHAR szPassword[PWLEN + 1];
  WCHAR szDomain[DNLEN + 1];
};
static_assert(sizeof(RASDIALPARAMS) == 1464);

// An active RAS connection (on this host its handle is pointer-sized).
using HRASCONN = HANDLE;
struct RASCONN {
  DWORD dwSize;
  HRASCONN hrasconn;
  WCHAR szEntryName[RAS_MaxEntryName + 1];
};
static_assert(sizeof(RASCONN) == 64);

// The entry named (at most RAS_MaxEntryName characters) of the one phone book (the phone book's
// name is ignored): without a buffer, or with *entrySize under sizeof(RASENTRY),
// ERROR_BUFFER_TOO_SMALL and the size; ERROR_INVALID_SIZE when entry->dwSize is not it;
// ERROR_CANNOT_FIND_PHONEBOOK_ENTRY when there is no such entry. No device information is kept:
// *deviceInfoSize, when given, becomes 0.
DWORD RasGetEntryProperties(LPCWSTR phoneBook, LPCWSTR entryName, RASENTRY* entry, DWORD* entrySize,
                            BYTE* deviceInfo, DWORD* deviceInfoSize);
// Makes or replaces the entry; ERROR_INVALID_NAME for an empty name or one over RAS_MaxEntryName
// characters.
DWORD RasSetEntryProperties(LPCWSTR phoneBook, LPCWSTR entryName, const RASENTRY* entry, DWORD entrySize,
                            const BYTE* deviceInfo, DWORD deviceInfoSize);
// Keeps the dial parameters of the entry szEntryName names; with removePassword its password goes.
DWORD RasSetEntryDialParams(LPCWSTR phoneBook, const RASDIALPARAMS* parameters, BOOL removePassword);
// The active connections into connections[0..] (connections[0].dwSize must be sizeof(RASCONN)):
// *size bytes given; ERROR_BUFFER_TOO_SMALL with the size needed in *size when they are too few.
DWORD RasEnumConnections(RASCONN* connections, DWORD* size, DWORD* count);

namespace cellcore {

// The platform's own networks. Networks are told by their GUID text, in any letter case.
inline constexpr const char* kInternetNetwork = "{436EF144-B4FB-4863-A041-8F905A62C572}";
inline constexpr const char* kWorkNetwork = "{A1182988-0D73-439e-87AD-2A5B369F808B}";
// A GUID as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidText(const GUID& guid);

// One provisioned object: its name (the characteristic's type) and its parameters in document
// order (a name given twice is kept twice; the last one counts).
struct ProvisionedObject {
  std::string name;
  std::vector<std::pair<std::string, std::string>> parms;
  // The last value of the parameter, or empty.
  std::string Parm(const std::string& parm) const;
};

// The model as it stands (copies).
std::vector<ProvisionedObject> Networks();      // CM_Networks
std::vector<ProvisionedObject> ProxyEntries();  // CM_ProxyEntries
std::vector<ProvisionedObject> VpnEntries();    // CM_VPNEntries
// The RAS entry, false when there is none.
bool RasEntry(const std::u16string& name, RASENTRY* entry);
// The dial parameters kept for the entry, false when none were set.
bool RasDialParameters(const std::u16string& name, RASDIALPARAMS* parameters);
// The names of the active RAS connections.
std::vector<std::u16string> RasConnections();
// The destination networks of the held Connection Manager connections (GUID text).
std::vector<std::string> HeldConnections();

// Every call asked of the layer, one line each in the order asked, such as
// "ConnMgrEstablishConnectionSync {436EF144-B4FB-4863-A041-8F905A62C572} timeout 90000 priority
// 0x8000 flags 0x0 exclusive 0 disabled 0" or "ConnMgrReleaseConnection {…} cache 30".
std::vector<std::string> Calls();
// The documents DMProcessConfigXML was given, whole, in order.
std::vector<std::u16string> Documents();

// The address (network order) whose route decides the Internet connection; 0 asks for a default
// route.
void SetInternetDestination(DWORD address);

// The clock of the layer's waits. The system clock is monotonic; tests put one of their own in its
// place, so no test waits for real time.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  virtual std::uint64_t NowMs() = 0;
  virtual void SleepMs(DWORD milliseconds) = 0;
};
// Null restores the system clock.
void SetClock(Clock* clock);

// How long a VPN entry's device may take to be up with its address, and how often it is looked at.
inline constexpr DWORD kVpnDeviceWaitMs = 20000;
inline constexpr DWORD kVpnDevicePollMs = 100;

// Empties the model and the records, forgets the Internet destination and every failure below.
void Reset();

namespace fake {

// The calls a test can make fail: from now on the call answers the error (0 ends it) without
// changing the model.
enum class Call { kRasGetEntryProperties, kRasSetEntryProperties, kRasSetEntryDialParams, kRasEnumConnections };
void Fail(Call call, DWORD error);
// From now on a VPN entry's device counts as up with the entry's address, without a device being
// looked at (for tests whose packet engine has no TAP device); false ends it.
void ReadyVpnDevice(bool ready);
// An active RAS connection that no Connection Manager request made (another dial-up, say).
void AddRasConnection(const std::u16string& name);

}  // namespace fake

}  // namespace cellcore
