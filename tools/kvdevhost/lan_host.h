// The physical LAN adapter of the device host: the wire is an AF_PACKET socket on a link of its
// own (a veth with no address), the stack side a TAP device with ARP on that carries the wire
// adapter's hardware address (and, once set up, the namespace's address and default route), and
// the filter driver kvfl sits between them under the intermediate-driver side of the host. The
// namespace's own traffic thus passes through kvfl and the packet engine, as on the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "im_host.h"
#include "tap.h"

namespace kvdevhost {

using ImDriverEntry = NDIS_STATUS (*)(PVOID driver_object, PNDIS_STRING registry_path);

class LanHost {
 public:
  LanHost() = default;
  ~LanHost() { Stop(); }
  LanHost(const LanHost&) = delete;
  LanHost& operator=(const LanHost&) = delete;

  // Loads the driver (its DriverEntry with "Comm\KVFL"), opens the wire link, makes the TAP and
  // offers the adapter (named after the wire link) to the driver. False with the reason.
  bool Start(ImDriverEntry driver_entry, const std::string& wire, const std::string& tap_name, std::string* error);
  void Stop();

  // True once the stack sits on the driver's virtual adapter (after the first offer's rebind).
  bool BoundThroughDriver();
  const std::uint8_t* Mac() const { return mac_; }
  const std::string& TapName() const { return tap_.Name(); }
  std::uint64_t FramesIn() const { return in_.load(); }
  std::uint64_t FramesOut() const { return out_.load(); }

 private:
  void Loop();

  ImHost host_;
  Tap tap_;
  int wire_ = -1;
  int wire_index_ = 0;
  int adapter_ = -1;
  int stop_fd_ = -1;
  std::uint8_t mac_[6] = {};
  std::thread loop_;
  bool started_ = false;
  std::atomic<std::uint64_t> in_{0};
  std::atomic<std::uint64_t> out_{0};
};

}  // namespace kvdevhost
