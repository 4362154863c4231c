#include "lan_host.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace kvdevhost {
namespace {

constexpr std::size_t kFrameMax = 2048;

bool InterfaceFlags(const std::string& name, short set, short clear) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>((ifr.ifr_flags | set) & ~clear);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

int InterfaceIndex(const std::string& name) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int index = ioctl(s, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
  close(s);
  return index;
}

bool HardwareAddress(const std::string& name, std::uint8_t mac[6]) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool ok = ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
  if (ok) std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  close(s);
  return ok;
}

// The wire link belongs to the driver: the kernel's own stack must take nothing from it (no ARP
// answers, no datagrams for the TAP's address arriving there, no IPv6).
void KeepStackOff(const std::string& name) {
  std::ofstream("/proc/sys/net/ipv4/conf/" + name + "/arp_ignore") << "8";
  std::ofstream("/proc/sys/net/ipv4/conf/" + name + "/rp_filter") << "1";
  std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1";
  std::ofstream("/proc/sys/net/ipv4/conf/all/rp_filter") << "1";
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

bool LanHost::Start(ImDriverEntry driver_entry, const std::string& wire, const std::string& tap_name,
                    std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    Stop();
    return false;
  };
  started_ = true;
  if (!HardwareAddress(wire, mac_)) return fail("the wire link " + wire + " has no hardware address");
  wire_index_ = InterfaceIndex(wire);
  wire_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (wire_ < 0 || wire_index_ == 0) return fail("AF_PACKET socket on " + wire + ": " + std::strerror(errno));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = wire_index_;
  if (bind(wire_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail("bind to " + wire + ": " + std::strerror(errno));
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = wire_index_;
  promiscuous.mr_type = PACKET_MR_PROMISC;
  setsockopt(wire_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous);
  KeepStackOff(wire);
  InterfaceFlags(wire, IFF_UP, 0);

  std::string why;
  if (!tap_.Create(tap_name, mac_, &why)) return fail("TAP device: " + why);
  InterfaceFlags(tap_.Name(), 0, IFF_NOARP);  // a LAN: ARP on
  std::ofstream("/proc/sys/net/ipv6/conf/" + tap_.Name() + "/disable_ipv6") << "1";
  tap_.SetUp(true);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);

  static const char16_t kRegistryPath[] = u"Comm\\KVFL";
  NDIS_STRING path;
  NdisInitUnicodeString(&path, reinterpret_cast<const WCHAR*>(kRegistryPath));
  const NDIS_STATUS status = driver_entry(host_.DriverObject(), &path);
  if (status != NDIS_STATUS_SUCCESS) return fail("kvfl's DriverEntry failed: " + std::to_string(status));
  host_.on_stack_receive = [this](int, const ImHost::Frame& frame) {
    if (tap_.Write(frame.data(), frame.size())) in_.fetch_add(1);
  };
  ImHost::AdapterConfig config;
  config.name = Wide(wire);
  std::memcpy(config.mac, mac_, 6);
  config.on_send = [this](const ImHost::Frame& frame) {
    if (send(wire_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size())) out_.fetch_add(1);
  };
  adapter_ = host_.AddAdapter(config);
  loop_ = std::thread([this] { Loop(); });
  return true;
}

bool LanHost::BoundThroughDriver() { return adapter_ >= 0 && host_.StackBound(adapter_); }

void LanHost::Loop() {
  std::vector<std::uint8_t> buffer(kFrameMax);
  for (;;) {
    pollfd fds[3] = {{wire_, POLLIN, 0}, {tap_.Fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 3, 100) < 0 && errno != EINTR) return;
    if ((fds[2].revents & POLLIN) != 0) return;
    for (;;) {
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(wire_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // what this host sent
      host_.Receive(adapter_, ImHost::Frame(buffer.begin(), buffer.begin() + n), ImHost::Road::Packet);
    }
    for (;;) {
      const long n = tap_.Read(buffer.data(), buffer.size());
      if (n <= 0) break;
      host_.StackSend(adapter_, ImHost::Frame(buffer.begin(), buffer.begin() + n));
    }
    host_.ReturnHeld();
  }
}

void LanHost::Stop() {
  if (!started_) return;
  started_ = false;
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  }
  if (loop_.joinable()) loop_.join();
  host_.Unload();
  tap_.SetUp(false);
  tap_.Close();
  if (wire_ >= 0) close(wire_);
  wire_ = -1;
  if (stop_fd_ >= 0) close(stop_fd_);
  stop_fd_ = -1;
}

}  // namespace kvdevhost
