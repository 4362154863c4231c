/*
 * Makes a TAP interface in the kernel and passes whole Ethernet frames between it and the caller
 * through one descriptor, fd_. Create must succeed before SetUp, Read or Write can work; it leaves
 * the interface down until SetUp raises it. Interface settings go through a short-lived plain
 * socket and find the interface by name_. Closing fd_ removes the interface, as it is not made
 * persistent.
 */
#include "tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvdevhost {
namespace {

// An interface request on a plain socket.
bool Control(unsigned long request, ifreq& ifr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = ioctl(s, request, &ifr) == 0;
  // close may overwrite errno, from which Create makes its error text.
  int saved = errno;
  close(s);
  errno = saved;
  return ok;
}

}  // namespace

Tap::~Tap() { Close(); }

bool Tap::Create(const std::string& name, const std::uint8_t mac[6], std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno);
    Close();
    return false;
  };
  fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return fail("open /dev/net/tun");
  ifreq ifr{};
  // Without IFF_NO_PI the kernel would put 4 bytes of packet information before each frame.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd_, TUNSETIFF, &ifr) != 0) return fail("TUNSETIFF");
  // The kernel writes back the name it settled on: "wan%d" may come back as "wan0".
  name_ = ifr.ifr_name;
  ifreq address{};
  std::strncpy(address.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  address.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(address.ifr_hwaddr.sa_data, mac, 6);
  if (!Control(SIOCSIFHWADDR, address)) return fail("SIOCSIFHWADDR");
  ifreq flags{};
  std::strncpy(flags.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  if (!Control(SIOCGIFFLAGS, flags)) return fail("SIOCGIFFLAGS");
  flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_NOARP);
  if (!Control(SIOCSIFFLAGS, flags)) return fail("SIOCSIFFLAGS");
  return true;
}

bool Tap::SetUp(bool up) {
  if (fd_ < 0) return false;
  ifreq flags{};
  std::strncpy(flags.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  if (!Control(SIOCGIFFLAGS, flags)) return false;
  // Changes one bit of the flags just read, so the IFF_NOARP set by Create survives.
  flags.ifr_flags = static_cast<short>(up ? (flags.ifr_flags | IFF_UP) : (flags.ifr_flags & ~IFF_UP));
  return Control(SIOCSIFFLAGS, flags);
}

long Tap::Read(std::uint8_t* buffer, std::size_t capacity) {
  return fd_ < 0 ? -1 : static_cast<long>(read(fd_, buffer, capacity));
}

bool Tap::Write(const std::uint8_t* frame, std::size_t length) {
  return fd_ >= 0 && write(fd_, frame, length) == static_cast<ssize_t>(length);
}

bool Tap::Write(const std::uint8_t* header, std::size_t header_length, const std::uint8_t* body,
                std::size_t length) {
  if (fd_ < 0) return false;
  // The device takes each write as one frame, so header and body must go in a single writev.
  iovec parts[2] = {{const_cast<std::uint8_t*>(header), header_length}, {const_cast<std::uint8_t*>(body), length}};
  return writev(fd_, parts, 2) == static_cast<ssize_t>(header_length + length);
}

void Tap::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace kvdevhost
