// Connection Manager provisioning through the configuration manager, the Connection Manager's
// requests and the RAS entry's fix-up.
#include "q2vpnclient/connmgr.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// The documents handed to the configuration manager, character for character; %hs and %d are
// filled in by FillDocument.
constexpr char16_t kInetNullProxy[] =
    u"<wap-provisioningdoc><!-- Create a null proxy entry from the private network to internet -->"
    u"<characteristic type=\"CM_ProxyEntries\">"
    u"<characteristic type=\"kvvpn-inet-{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\">"
    u"<parm name=\"Enable\" value=\"1\"/>"
    u"<parm name=\"SrcId\" value=\"{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\"/>"
    u"<parm name=\"DestId\" value=\"{436EF144-B4FB-4863-A041-8F905A62C572}\"/>"
    u"<parm name=\"Type\" value=\"0\"/></characteristic></characteristic></wap-provisioningdoc>";

// Removal works by name: this string has to equal the one in the creating document, or the entry
// stays behind.
constexpr char16_t kInetNullProxyRemoval[] =
    u"<wap-provisioningdoc><characteristic type=\"CM_ProxyEntries\">"
    u"<nocharacteristic type=\"kvvpn-inet-{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\"/></characteristic>"
    u"</wap-provisioningdoc>";

// Defines the network before the proxy whose SrcId refers to it. The same GUID is the SrcId of the
// Internet proxy and the DestId of the VPN entry, so a change here has to be made in those
// documents and in kVpnNetwork as well.
constexpr char16_t kPrivateNetwork[] =
    u"<wap-provisioningdoc><!-- Create a VPN Network Entry --><characteristic type=\"CM_Networks\">"
    u"<characteristic type=\"Kestrova VPN\">"
    u"<parm name=\"DestId\" value=\"{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\"/></characteristic>"
    u"</characteristic><!-- Create a null proxy entry from the VPN Network to Work -->"
    u"<characteristic type=\"CM_ProxyEntries\">"
    u"<characteristic type=\"kvvpn-corp-{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\">"
    u"<parm name=\"Enable\" value=\"1\"/>"
    u"<parm name=\"SrcId\" value=\"{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\"/>"
    u"<parm name=\"DestId\" value=\"{A1182988-0D73-439e-87AD-2A5B369F808B}\"/>"
    u"<parm name=\"Type\" value=\"0\"/></characteristic></characteristic></wap-provisioningdoc>";

// Undoes the creating document in reverse: the proxy goes first, then the network it refers to.
constexpr char16_t kPrivateNetworkRemoval[] =
    u"<wap-provisioningdoc><characteristic type=\"CM_ProxyEntries\">"
    u"<nocharacteristic type=\"kvvpn-corp-{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\"/></characteristic>"
    u"<characteristic type=\"CM_Networks\"><nocharacteristic type=\"Kestrova VPN\"/></characteristic>"
    u"</wap-provisioningdoc>";

// Takes 26 fields in exactly this order: name, phone, enabled flag, device, phone, four address
// octets, the name server flag, then four octets each for two DNS and two WINS servers. Adding a
// placeholder means adding a field at the same position in the caller's list.
constexpr char16_t kPrivateConnectionFormat[] =
    u"<wap-provisioningdoc><!-- Create a VPN connection from Internet to VPN Network -->"
    u"<characteristic type=\"CM_VPNEntries\"><characteristic type=\"%hs\"><parm name=\"Phone\" value=\"%hs\"/>"
    u"<parm name=\"Enabled\" value=\"%d\"/>"
    u"<parm name=\"SrcId\"  value=\"{436EF144-B4FB-4863-A041-8F905A62C572}\"/>"
    u"<parm name=\"DestId\" value=\"{A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}\"/>"
    u"<parm name=\"Type\" value=\"0\"/><parm name=\"RequirePw\" value=\"0\"/>"
    u"<parm name=\"DeviceType\" value=\"vpn\"/><parm name=\"DeviceName\" value=\"%hs\"/>"
    u"<parm name=\"UseCountryAndAreaCodes\" value=\"0\"/><parm name=\"DialAsLocalCall\" value=\"0\"/>"
    u"<parm name=\"Phone\" value=\"%hs\"/><parm name=\"Framing\" value=\"2\"/>"
    u"<parm name=\"FrameSize\" value=\"1006\"/><parm name=\"IpHeaderCompression\" value=\"0\"/>"
    u"<parm name=\"SwCompression\" value=\"0\"/><parm name=\"RemoteDefaultGateway\" value=\"0\"/>"
    u"<parm name=\"SpecificIpAddr\" value=\"1\"/><parm name=\"IpAddr\" value=\"%d.%d.%d.%d\"/>"
    u"<parm name=\"SpecificNameServers\" value=\"%d\"/><parm name=\"DnsAddr\" value=\"%d.%d.%d.%d\"/>"
    u"<parm name=\"AltDnsAddr\" value=\"%d.%d.%d.%d\"/><parm name=\"WinsAddr\" value=\"%d.%d.%d.%d\"/>"
    u"<parm name=\"AltWinsAddr\" value=\"%d.%d.%d.%d\"/></characteristic></characteristic>"
    u"</wap-provisioningdoc>";

constexpr char16_t kPrivateConnectionRemovalFormat[] =
    u"<wap-provisioningdoc><characteristic type=\"CM_VPNEntries\"><nocharacteristic type=\"%hs\"/>"
    u"</characteristic></wap-provisioningdoc>";

// {436EF144-B4FB-4863-A041-8F905A62C572}, the platform's Internet network.
constexpr GUID kInternetNetwork = {0x436EF144, 0xB4FB, 0x4863, {0xA0, 0x41, 0x8F, 0x90, 0x5A, 0x62, 0xC5, 0x72}};
// {A63FE122-93AE-4591-9E60-A9C9CE2B0B9C}, the VPN network of our own.
constexpr GUID kVpnNetwork = {0xA63FE122, 0x93AE, 0x4591, {0x9E, 0x60, 0xA9, 0xC9, 0xCE, 0x2B, 0x0B, 0x9C}};

// The private request has a fixed limit of ten seconds, while the public one takes its limit from
// the caller.
constexpr DWORD kPrivateConnectionTimeoutMs = 10000;
// Seconds the Connection Manager may keep a released path: the public one briefly when the private
// one takes over, any other at once.
constexpr LONG kCacheOnHandOver = 30;
constexpr LONG kCacheOnRelease = 1;

// The process's connections, null when not held.
HANDLE g_publicConnection = nullptr;
HANDLE g_privateConnection = nullptr;

using Field = std::variant<std::string_view, long>;

// 8-bit text as UTF-16, character for character.
std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// A text placed in an attribute value: the markup characters as references, so a name cannot
// change the document's structure, and the provider reads back the name itself.
void AppendEscaped(std::u16string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += u"&amp;"; break;
      case '<': out += u"&lt;"; break;
      case '>': out += u"&gt;"; break;
      case '"': out += u"&quot;"; break;
      case '\'': out += u"&apos;"; break;
      // The step through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, where a
      // signed char would give U+FFE9.
      default: out += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
  }
}

// Measures by doing the escaping once into a scratch string: "A&B" gives 7, since the ampersand
// grows to five characters. It allocates, so callers keep it inside their bad_alloc handler.
std::size_t EscapedLength(std::string_view text) {
  std::u16string out;
  AppendEscaped(out, text);
  return out.size();
}

// The format with each %hs and %d replaced by the next field, in order, into `out`, whose room was
// reserved by the caller.
void FillDocument(std::u16string& out, std::u16string_view format, std::initializer_list<Field> fields) {
  // The format is walked once and inserted text is never scanned again, so a connection name that
  // contains "%d" stays literal and cannot take a later field. When the fields run out, remaining
  // placeholders are copied as they stand.
  auto next = fields.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.substr(i, 3) == u"%hs" && next != fields.end()) {
      // The field's type must match the placeholder: std::get throws bad_variant_access on a
      // mismatch, and the callers catch only bad_alloc.
      AppendEscaped(out, std::get<std::string_view>(*next++));
      // Two here and one from the loop skip the three characters of the placeholder.
      i += 2;
    } else if (format.substr(i, 2) == u"%d" && next != fields.end()) {
      for (char c : std::to_string(std::get<long>(*next++))) out += static_cast<char16_t>(c);
      i += 1;
    } else {
      out += format[i];
    }
  }
}

// An address of the configuration (network order) as four fields, 0.0.0.0 when absent.
struct Octets {
  // Long members, because that is the numeric alternative of Field and the values go straight into
  // the field list.
  long a, b, c, d;
};
Octets OctetsOf(const std::uint8_t* address, bool present) {
  // The bytes are not read when the address is absent, so stale content of an unused server slot
  // cannot reach the document.
  if (!present) return {0, 0, 0, 0};
  return {address[0], address[1], address[2], address[3]};
}

// An address (network order) as RAS keeps it: a 32-bit value whose most significant byte is the
// first octet.
RASIPADDR RasAddress(const std::uint8_t* address) {
  return (static_cast<DWORD>(address[0]) << 24) | (static_cast<DWORD>(address[1]) << 16) |
         (static_cast<DWORD>(address[2]) << 8) | address[3];
}

// The connection name as RAS knows it: UTF-16, at most RAS_MaxEntryName characters.
std::u16string RasEntryName(const char* connectionName) {
  // The cut leaves room for the terminator when the name is copied into a RAS record's fixed
  // array. The name must not be null; callers test that first.
  return Widen(connectionName).substr(0, RAS_MaxEntryName);
}

// Zero maps to S_OK, so a RAS result can be returned directly; error 8 becomes 0x80070008.
HRESULT FromWin32(DWORD error) { return HRESULT_FROM_WIN32(error); }

// Blocks the calling thread until the connection is up or the time has passed. The detailed
// connection status is dropped, leaving the HRESULT as the only outcome. A handle obtained here
// belongs to the caller, who gives it back through ConnMgrReleaseConnection.
HRESULT Establish(const GUID& network, DWORD timeoutMs, HANDLE* connection) {
  CONNMGR_CONNECTIONINFO info{};
  info.cbSize = sizeof info;
  // Marks guidDestNet as the member that is filled in; without the bit the Connection Manager
  // would not use the network set below.
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  info.dwFlags = 0;
  info.dwPriority = CONNMGR_PRIORITY_USERINTERACTIVE;
  info.bExclusive = FALSE;
  info.bDisabled = FALSE;
  info.guidDestNet = network;
  DWORD status = 0;
  return ConnMgrEstablishConnectionSync(&info, connection, timeoutMs, &status);
}

// Takes the global by reference so that it can be cleared, and treats a handle that is not held as
// success, which makes a repeated release harmless.
HRESULT Release(HANDLE& connection) {
  if (connection == nullptr) return S_OK;
  HRESULT result = ConnMgrReleaseConnection(connection, kCacheOnRelease);
  // Cleared even when the release failed: the handle is not used twice, and the next establish
  // call makes a new request instead of reporting an old one as held.
  connection = nullptr;
  return result;
}

}  // namespace

HRESULT KvProcessConfigXML(LPCWSTR document, DWORD flags) {
  // Starts as null because it is freed on the failure path too, where the call may have left it
  // unwritten. The response text is dropped, so callers see only the HRESULT.
  LPWSTR result = nullptr;
  HRESULT hr = DMProcessConfigXML(document, flags, &result);
  LocalFree(result);
  return hr;
}

HRESULT KvProvisionConnMgrInetNullProxy() { return KvProcessConfigXML(kInetNullProxy, CFGFLAG_PROCESS); }
HRESULT KvRemoveConnMgrInetNullProxy() { return KvProcessConfigXML(kInetNullProxyRemoval, CFGFLAG_PROCESS); }
// Belongs before the private connection's provisioning, whose VPN entry names this network as its
// destination.
HRESULT KvProvisionConnMgrPrivateNetwork() { return KvProcessConfigXML(kPrivateNetwork, CFGFLAG_PROCESS); }
HRESULT KvRemoveConnMgrPrivateNetwork() { return KvProcessConfigXML(kPrivateNetworkRemoval, CFGFLAG_PROCESS); }

// Builds the VPN entry's document, has it applied, then corrects the RAS entry that results.
// Nothing is rolled back: when the correction fails, its error is returned and the VPN entry
// remains until the removal function is called with the same name.
HRESULT KvProvisionConnMgrPrivateConnection(const char* connectionName, const char* deviceName,
                                            const q2control::VirtualAdapterConfiguration* configuration,
                                            BOOL enabled) {
  if (connectionName == nullptr || deviceName == nullptr || configuration == nullptr) return E_INVALIDARG;
  const std::string_view name = connectionName;
  const std::string_view device = deviceName;
  const auto& c = *configuration;
  const Octets address = OctetsOf(c.address, true);
  // The counts decide, not the bytes: with dns_count 1 the first server is written as given and
  // the alternate as 0.0.0.0.
  const Octets dns = OctetsOf(c.dns[0], c.dns_count >= 1);
  const Octets dnsAlt = OctetsOf(c.dns[1], c.dns_count >= 2);
  const Octets wins = OctetsOf(c.wins[0], c.wins_count >= 1);
  const Octets winsAlt = OctetsOf(c.wins[1], c.wins_count >= 2);
  std::u16string document;
  try {
    // Four texts go in, the device once and the name three times. The spare 256 covers the
    // numbers: at most 11 characters for the flag, 60 for twenty octets and one for the name
    // server flag.
    document.reserve(EscapedLength(device) + 3 * EscapedLength(name) + std::size(kPrivateConnectionFormat) + 256);
    FillDocument(document, kPrivateConnectionFormat,
                 {name, name, static_cast<long>(enabled), device, name, address.a, address.b, address.c, address.d,
                  c.dns_count >= 1 ? 1L : 0L, dns.a, dns.b, dns.c, dns.d, dnsAlt.a, dnsAlt.b, dnsAlt.c, dnsAlt.d,
                  wins.a, wins.b, wins.c, wins.d, winsAlt.a, winsAlt.b, winsAlt.c, winsAlt.d});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Only an accepted document leads on to the fix-up, since that works on the RAS entry the VPN
  // entry brings into being.
  HRESULT hr = KvProcessConfigXML(document.c_str(), CFGFLAG_PROCESS);
  if (FAILED(hr)) return hr;
  return KvFixupConnMgrPrivateConnection(connectionName, deviceName, configuration);
}

// The name passes through the same escaping as at creation, so one with markup characters still
// matches its entry.
HRESULT KvRemoveConnMgrPrivateConnection(const char* connectionName) {
  if (connectionName == nullptr) return E_INVALIDARG;
  const std::string_view name = connectionName;
  std::u16string document;
  try {
    document.reserve(EscapedLength(name) + std::size(kPrivateConnectionRemovalFormat) + 64);
    FillDocument(document, kPrivateConnectionRemovalFormat, {name});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return KvProcessConfigXML(document.c_str(), CFGFLAG_PROCESS);
}

HRESULT KvEstablishConnMgrPublicConnection(DWORD timeoutMs) {
  // Connection already established.
  if (g_publicConnection != nullptr) return S_OK;
  return Establish(kInternetNetwork, timeoutMs, &g_publicConnection);
}

HRESULT KvReleaseConnMgrPublicConnection() { return Release(g_publicConnection); }

// The network's GUID selects the target, so the name plays no part. The order is a hand-over: the
// public connection is given up first, with the longer cache time so that its path can serve the
// tunnel. If the private request then fails, the public connection is already gone and has to be
// requested again.
HRESULT KvEstablishConnMgrPrivateConnection(const char* /*connectionName*/) {
  if (g_privateConnection != nullptr) return S_OK;
  if (g_publicConnection != nullptr) {
    ConnMgrReleaseConnection(g_publicConnection, kCacheOnHandOver);
    g_publicConnection = nullptr;
  }
  return Establish(kVpnNetwork, kPrivateConnectionTimeoutMs, &g_privateConnection);
}

HRESULT KvReleaseConnMgrPrivateConnection() { return Release(g_privateConnection); }

HRESULT KvDisconnectConnMgrPrivateConnection(const char* connectionName) {
  if (connectionName == nullptr) return E_INVALIDARG;
  // A first guess of eight records; when more are needed, RAS writes the required byte count here
  // and the loop comes round again with it.
  DWORD size = 8 * sizeof(RASCONN);
  std::vector<RASCONN> connections;
  for (;;) {
    try {
      // Rounds up to whole records, so a size one byte over eight records gives nine. Each pass
      // also zeroes the records.
      connections.assign((size + sizeof(RASCONN) - 1) / sizeof(RASCONN), RASCONN{});
    } catch (const std::bad_alloc&) {
      return FromWin32(ERROR_NOT_ENOUGH_MEMORY);
    }
    // RAS reads the structure version from the first record's size. It is set on every pass
    // because the assignment above wiped it.
    connections[0].dwSize = sizeof(RASCONN);
    DWORD count = 0;
    const DWORD error = RasEnumConnections(connections.data(), &size, &count);
    if (error == ERROR_BUFFER_TOO_SMALL) continue;
    if (error != 0) return FromWin32(error);
    // Skipping big-hammer disconnect: the Connection Manager ends the VPN entry's connection
    // itself when the private connection is released.
    return FromWin32(ERROR_OBJECT_NOT_FOUND);
  }
}

// Reads the whole entry, changes selected fields and writes it back, so settings not named here
// survive. The values repeat those of the provisioning document and have to be kept in step with
// it.
HRESULT KvFixupConnMgrPrivateConnection(const char* connectionName, const char* deviceName,
                                        const q2control::VirtualAdapterConfiguration* configuration) {
  if (connectionName == nullptr || deviceName == nullptr || configuration == nullptr) return E_INVALIDARG;
  const std::u16string name = RasEntryName(connectionName);
  DWORD size = 0;
  // With no buffer and size 0 this call only asks for the size, so "buffer too small" is the
  // expected answer. Another result, such as an unknown entry, ends the work here.
  DWORD error = RasGetEntryProperties(nullptr, name.c_str(), nullptr, &size, nullptr, nullptr);
  if (error != ERROR_BUFFER_TOO_SMALL) return FromWin32(error);

  // At least the whole record, whatever size RAS named: every field below is written.
  std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[std::max<std::size_t>(size, sizeof(RASENTRY))]());
  if (block == nullptr) return E_OUTOFMEMORY;
  auto* entry = reinterpret_cast<RASENTRY*>(block.get());
  entry->dwSize = sizeof(RASENTRY);
  error = RasGetEntryProperties(nullptr, name.c_str(), entry, &size, nullptr, nullptr);
  if (error != 0) return FromWin32(error);

  const auto& c = *configuration;
  // Clearing the array first removes the tail of a longer old value and supplies the terminator,
  // which the three-character copy does not write.
  std::fill(std::begin(entry->szDeviceType), std::end(entry->szDeviceType), u'\0');
  std::copy_n(u"vpn", 3, entry->szDeviceType);
  // Cut to one less than the array holds, so the last element stays zero as terminator.
  const std::u16string device = Widen(deviceName).substr(0, RAS_MaxDeviceName);
  std::fill(std::begin(entry->szDeviceName), std::end(entry->szDeviceName), u'\0');
  std::copy(device.begin(), device.end(), entry->szDeviceName);
  entry->dwFramingProtocol = 2;
  // Clears before setting, and touches only these bits; the entry's other options stay as RAS had
  // them.
  entry->dwfOptions &= ~(RASEO_IpHeaderCompression | RASEO_RemoteDefaultGateway | RASEO_SwCompression);
  entry->dwfOptions |= RASEO_SpecificIpAddr | RASEO_SpecificNameServers;
  entry->ipaddr = RasAddress(c.address);
  if (c.dns_count >= 1) entry->ipaddrDns = RasAddress(c.dns[0]);
  if (c.dns_count >= 2) entry->ipaddrDnsAlt = RasAddress(c.dns[1]);
  if (c.wins_count >= 1) entry->ipaddrWins = RasAddress(c.wins[0]);
  if (c.wins_count >= 2) entry->ipaddrWinsAlt = RasAddress(c.wins[1]);
  error = RasSetEntryProperties(nullptr, name.c_str(), entry, size, nullptr, 0);
  if (error != 0) return FromWin32(error);

  // Zeroed, so user name, password and the other texts are empty; only the entry name is filled
  // in.
  RASDIALPARAMS parameters{};
  parameters.dwSize = sizeof parameters;
  std::copy(name.begin(), name.end(), parameters.szEntryName);
  error = RasSetEntryDialParams(nullptr, &parameters, FALSE);
  return FromWin32(error);
}
