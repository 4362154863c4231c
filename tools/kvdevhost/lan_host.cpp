/*
 * Carries Ethernet frames between an AF_PACKET socket on the wire link and a TAP device, with a
 * filter driver between the two. Start opens both ends, runs the driver's entry routine, adds the
 * adapter and then starts the thread that runs Loop. Loop reads whichever end is ready and hands
 * the frames to host_; what comes out on the other side returns through the two callbacks set in
 * Start, which write to the TAP or the wire and count the frames. Stop ends the thread before it
 * unloads the driver, and closes the descriptors last, because the callbacks use them.
 */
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

// SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and changed. A
// bit named in both masks ends up cleared.
bool InterfaceFlags(const std::string& name, short set, short clear) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>((ifr.ifr_flags | set) & ~clear);
  // The write is skipped when the read failed, since the other flags would then be written as
  // zeros.
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Returns 0 on failure, which is no valid index because Linux numbers its links from 1.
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
  // Strict reverse-path filtering drops a datagram whose source would be routed back over another
  // link.
  std::ofstream("/proc/sys/net/ipv4/conf/" + name + "/rp_filter") << "1";
  std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1";
  // The kernel applies the larger of this value and the link's own, so this also raises a 0 on
  // every other link of the namespace.
  std::ofstream("/proc/sys/net/ipv4/conf/all/rp_filter") << "1";
}

// Each byte becomes one unit without decoding, which keeps ASCII names only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Adds big-endian 16-bit words to a running sum without folding the carries. An odd last byte
// counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Only the last piece
// of a chained sum may therefore have an odd length.
std::uint32_t Sum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (length % 2 == 1) sum += bytes[length - 1] << 8;
  return sum;
}

// A frame that a local link hands over with its transport checksum left to the hardware
// (a veth peer's offload) gets the checksum a wire would carry: TCP and UDP over IPv4.
void CompleteChecksum(std::vector<std::uint8_t>& frame) {
  // 34 bytes are the Ethernet header (14) and the shortest IPv4 header (20).
  if (frame.size() < 34 || frame[12] != 0x08 || frame[13] != 0x00) return;
  std::uint8_t* ip = frame.data() + 14;
  const std::size_t header = 4u * (ip[0] & 0x0F);
  const std::size_t total = (ip[2] << 8) | ip[3];
  // A nonzero fragment offset means that the payload does not begin with a transport header.
  if (header < 20 || total < header || 14 + total > frame.size() || ((ip[6] & 0x1F) | ip[7]) != 0) return;
  const std::uint8_t protocol = ip[9];
  const std::size_t field = protocol == 6 ? 16 : protocol == 17 ? 6 : 0;
  // Taken from the IP total length, so Ethernet padding behind a short datagram stays out of the
  // sum.
  const std::size_t length = total - header;
  if (field == 0 || length < field + 2) return;
  std::uint8_t* transport = ip + header;
  // The field may already hold a partial sum, which would be counted again if it were not zeroed.
  transport[field] = 0;
  transport[field + 1] = 0;
  // The pseudo-header: both addresses are summed, with protocol and length as the starting value,
  // so a 12-byte UDP segment starts at 17 + 12 = 29.
  std::uint32_t sum = Sum(ip + 12, 8, protocol + static_cast<std::uint32_t>(length));
  sum = Sum(transport, length, sum);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  // In UDP a zero field means that no checksum was computed, so a computed zero is sent as its
  // ones' complement equal, 0xFFFF.
  if (checksum == 0 && protocol == 17) checksum = 0xFFFF;
  transport[field] = static_cast<std::uint8_t>(checksum >> 8);
  transport[field + 1] = static_cast<std::uint8_t>(checksum);
}

}  // namespace

bool LanHost::Start(ImDriverEntry driver_entry, const std::string& wire, const std::string& tap_name,
                    std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    Stop();
    return false;
  };
  // Set before the first step that can fail, because Stop, which fail calls, returns at once
  // without it.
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
  const int on = 1;
  setsockopt(wire_, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
  // The frames this host sends are not copied back to the socket (on kernels without the option
  // they still are, and the loop passes them over).
  setsockopt(wire_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  // Done before the link is raised, so that a link that was down never comes up with the kernel's
  // stack answering on it.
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
  // Both callbacks are set before AddAdapter offers the adapter to the driver.
  host_.on_stack_receive = [this](int, const ImHost::Frame& frame) {
    if (tap_.Write(frame.data(), frame.size())) in_.fetch_add(1);
  };
  ImHost::AdapterConfig config;
  config.name = Wide(wire);
  std::memcpy(config.mac, mac_, 6);
  config.on_send = [this](const ImHost::Frame& frame) {
    if (send(wire_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size())) out_.fetch_add(1);
  };
  // The thread starts only after this assignment, since Loop reads adapter_ without a lock.
  adapter_ = host_.AddAdapter(config);
  loop_ = std::thread([this] { Loop(); });
  return true;
}

bool LanHost::BoundThroughDriver() { return adapter_ >= 0 && host_.StackBound(adapter_); }

// The wire's frames come several to a system call (up to kBatch at each wake-up), into buffers
// kept for the host's life; the frames handed on reuse their storage.
void LanHost::Loop() {
  constexpr unsigned kBatch = 16;
  std::vector<std::uint8_t> buffers(kBatch * kFrameMax);
  sockaddr_ll from[kBatch];
  iovec data[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(tpacket_auxdata))];
  mmsghdr messages[kBatch];
  ImHost::Frame frame;
  frame.reserve(kFrameMax);
  for (;;) {
    pollfd fds[3] = {{wire_, POLLIN, 0}, {tap_.Fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // After EINTR the revents fields are still zero, so the pass reads nothing and polls again.
    if (poll(fds, 3, 100) < 0 && errno != EINTR) return;
    if ((fds[2].revents & POLLIN) != 0) return;
    // Only a side that has frames is read: a wake-up for one costs no empty read of the other.
    const bool wire_ready = fds[0].revents != 0;
    const bool tap_ready = fds[1].revents != 0;
    while (wire_ready) {
      // The headers are rebuilt before each call because recvmmsg overwrites the name and control
      // lengths with what it received.
      for (unsigned i = 0; i < kBatch; ++i) {
        data[i] = {buffers.data() + i * kFrameMax, kFrameMax};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &data[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = sizeof control[i];
      }
      const int count = recvmmsg(wire_, messages, kBatch, MSG_DONTWAIT, nullptr);
      if (count <= 0) break;
      for (int i = 0; i < count; ++i) {
        if (from[i].sll_pkttype == PACKET_OUTGOING) continue;  // what this host sent
        const std::uint8_t* bytes = buffers.data() + static_cast<std::size_t>(i) * kFrameMax;
        // Without MSG_TRUNC, msg_len counts only the bytes stored, so the copy stays within this
        // slot.
        frame.assign(bytes, bytes + messages[i].msg_len);
        msghdr& message = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
          tpacket_auxdata aux{};
          std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
          if ((aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0) CompleteChecksum(frame);
        }
        host_.Receive(adapter_, frame, ImHost::Road::Packet);
      }
      // A short batch means the queue was drained: 35 waiting frames come as 16, 16 and 3, with no
      // further empty call.
      if (static_cast<unsigned>(count) < kBatch) break;
    }
    while (tap_ready) {
      const long n = tap_.Read(buffers.data(), kFrameMax);
      if (n <= 0) break;
      frame.assign(buffers.data(), buffers.data() + n);
      host_.StackSend(adapter_, frame);
    }
    host_.ReturnHeld();
  }
}

void LanHost::Stop() {
  if (!started_) return;
  started_ = false;
  if (stop_fd_ >= 0) {
    // An eventfd takes exactly eight bytes. Loop never reads the counter, so the descriptor stays
    // readable until the thread has seen it.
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
