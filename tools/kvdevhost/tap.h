// A TAP device of the host: the virtual WAN adapter's link as the Linux stack sees it (an
// Ethernet link without ARP, carrying the adapter's hardware address).
#pragma once

#include <cstdint>
#include <string>

namespace kvdevhost {

class Tap {
 public:
  Tap() = default;
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Makes the device (down) with ARP off and the hardware address; false with errno's text.
  bool Create(const std::string& name, const std::uint8_t mac[6], std::string* error);
  bool SetUp(bool up);
  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }
  // One frame, or -1; the descriptor is non-blocking.
  long Read(std::uint8_t* buffer, std::size_t capacity);
  bool Write(const std::uint8_t* frame, std::size_t length);
  // One frame of a header and a body from their own places, in one write.
  bool Write(const std::uint8_t* header, std::size_t header_length, const std::uint8_t* body, std::size_t length);
  void Close();

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace kvdevhost
