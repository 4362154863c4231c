// The Connection Manager's connection requests, decided from the kernel's state in the calling
// thread's network namespace (see cellcore.h).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "cellcore/model.h"
#include "iphlpapi/iphlpapi.h"

namespace cellcore {

namespace {

// The device host gives the virtual WAN adapter's TAP the miniport's hardware address.
constexpr BYTE kVirtualWanPrefix[5] = {0x00, 0x02, 0x00, 0x00, 0x00};
constexpr char kVirtualWanLine[] = "KVTP Line ";

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

bool InternetReachable(DWORD destination) {
  if (destination != 0) {
    iphlpapi::MIB_IPFORWARDROW best{};
    return iphlpapi::GetBestRoute(destination, 0, &best) == iphlpapi::kNoError;
  }
  DWORD size = 0;
  if (iphlpapi::GetIpForwardTable(nullptr, &size, FALSE) != iphlpapi::kErrorInsufficientBuffer) return false;
  std::vector<BYTE> buffer(size);
  auto* table = reinterpret_cast<iphlpapi::MIB_IPFORWARDTABLE*>(buffer.data());
  if (iphlpapi::GetIpForwardTable(table, &size, FALSE) != iphlpapi::kNoError) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (table->table[i].dwForwardDest == 0 && table->table[i].dwForwardMask == 0) return true;
  }
  return false;
}

// Whether the device is up and holds the address (network order).
bool DeviceReady(const std::string& device, in_addr_t address) {
  if (device.compare(0, sizeof kVirtualWanLine - 1, kVirtualWanLine) != 0) return false;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  std::string link;
  bool up = false;
  for (ifaddrs* a = all; a != nullptr && link.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* hardware = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (hardware->sll_halen == 6 && std::memcmp(hardware->sll_addr, kVirtualWanPrefix, 5) == 0) {
      link = a->ifa_name;
      up = (a->ifa_flags & IFF_UP) != 0;
    }
  }
  bool holds = false;
  for (ifaddrs* a = all; a != nullptr && !holds; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || link != a->ifa_name) continue;
    holds = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(all);
  return up && holds;
}

HANDLE Hold(Model& m, const std::string& network, const std::u16string& ras_name) {
  const std::uintptr_t handle = m.next_handle++;
  m.held[handle] = HeldConnection{network, ras_name};
  if (!ras_name.empty()) m.ras_connections.emplace_back(handle, ras_name);
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

}  // namespace cellcore

HRESULT ConnMgrEstablishConnectionSync(const CONNMGR_CONNECTIONINFO* info, HANDLE* connection, DWORD timeout,
                                       DWORD* status) {
  using namespace cellcore;
  if (connection != nullptr) *connection = nullptr;
  if (status != nullptr) *status = CONNMGR_STATUS_UNKNOWN;
  if (info == nullptr || connection == nullptr || status == nullptr || info->cbSize != sizeof *info ||
      (info->dwParams & CONNMGR_PARAM_GUIDDESTNET) == 0)
    return E_INVALIDARG;
  const std::string network = GuidText(info->guidDestNet);
  Model& m = TheModel();
  std::unique_lock<std::mutex> hold(m.lock);
  Record(m, "ConnMgrEstablishConnectionSync " + network + " timeout " + std::to_string(timeout) +
                    " priority " + Hex(info->dwPriority) + " flags " + Hex(info->dwFlags) + " exclusive " +
                    std::to_string(info->bExclusive) + " disabled " + std::to_string(info->bDisabled));

  if (SameText(network, kInternetNetwork)) {
    const DWORD destination = m.internet_destination;
    hold.unlock();
    const bool reachable = InternetReachable(destination);
    hold.lock();
    if (!reachable) {
      *status = CONNMGR_STATUS_NOPATHTODESTINATION;
      return E_FAIL;
    }
    *connection = Hold(m, kInternetNetwork, u"");
    *status = CONNMGR_STATUS_CONNECTED;
    return S_OK;
  }

  // A network that a VPN entry reaches: the last one provisioned, when enabled.
  const ProvisionedObject* vpn = nullptr;
  for (const ProvisionedObject& o : m.provisioned.vpns) {
    if (SameText(o.Parm("DestId"), network)) vpn = &o;
  }
  in_addr address{};
  if (vpn == nullptr || vpn->Parm("Enabled") != "1" || inet_pton(AF_INET, vpn->Parm("IpAddr").c_str(), &address) != 1) {
    *status = CONNMGR_STATUS_NOPATHTODESTINATION;
    return E_FAIL;
  }
  const std::string device = vpn->Parm("DeviceName");
  const std::u16string ras_name = Utf16(vpn->name).substr(0, RAS_MaxEntryName);
  if (m.vpn_device_ready) {
    *connection = Hold(m, network, ras_name);
    *status = CONNMGR_STATUS_CONNECTED;
    return S_OK;
  }
  hold.unlock();

  Clock& clock = CurrentClock();
  const std::uint64_t start = clock.NowMs();
  bool ready = DeviceReady(device, address.s_addr);
  while (!ready && clock.NowMs() - start < kVpnDeviceWaitMs) {
    clock.SleepMs(kVpnDevicePollMs);
    ready = DeviceReady(device, address.s_addr);
  }
  hold.lock();
  if (!ready) {
    *status = CONNMGR_STATUS_CONNECTIONFAILED;
    return E_FAIL;
  }
  *connection = Hold(m, network, ras_name);
  *status = CONNMGR_STATUS_CONNECTED;
  return S_OK;
}

HRESULT ConnMgrReleaseConnection(HANDLE connection, LONG cache) {
  using namespace cellcore;
  Model& m = TheModel();
  std::lock_guard<std::mutex> hold(m.lock);
  auto it = m.held.find(reinterpret_cast<std::uintptr_t>(connection));
  if (it == m.held.end()) {
    Record(m, "ConnMgrReleaseConnection (not held) cache " + std::to_string(cache));
    return E_INVALIDARG;
  }
  Record(m, "ConnMgrReleaseConnection " + it->second.network + " cache " + std::to_string(cache));
  std::erase_if(m.ras_connections, [&](const auto& c) { return c.first == it->first; });
  m.held.erase(it);
  return S_OK;
}
