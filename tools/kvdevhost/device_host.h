// The device host: the device manager, NDIS's WAN side for the virtual WAN miniport with its TAP
// device, and the RAS stand-in that keeps the VPN call dialled. Frames the Linux stack sends on the
// TAP go to the miniport's send; blocks the miniport indicates go to the TAP behind an Ethernet
// header to the adapter's own address. The TAP is up while the call is connected (the engine's
// virtual adapter started) and down otherwise. While it is connected a DHCP client (udhcpc), when
// enabled, asks the engine's DHCP server on the TAP for the adapter's address; its script sets
// the address and mask and nothing else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "device_manager.h"
#include "tap.h"
#include "wan_host.h"

namespace kvdevhost {

using DriverEntryFunction = NDIS_STATUS (*)(PVOID driver_object, PNDIS_STRING registry_path);

// The DHCP client of the virtual adapter's TAP.
struct DhcpClientSettings {
  bool enabled = false;
  // The script udhcpc runs (kvdevhost-dhcp.script, installed beside kvdevhost).
  std::string script;
  // The client program; empty: udhcpc, else busybox's, from the system folders.
  std::string program;
};

class DeviceHost {
 public:
  explicit DeviceHost(DeviceManager& devices) : devices_(devices) {}
  ~DeviceHost() { Stop(); }
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  // Loads the miniport (its DriverEntry), initialises its adapter with the parameters key,
  // makes the TAP device, activates "Comm\KVIPSEC" and dials the line. False with the reason.
  bool Start(DriverEntryFunction driver_entry, const std::u16string& parameters_key, const std::string& tap_name,
             std::string* error);
  // Hangs up, ends the stream devices, halts and unloads the miniport, joins every thread.
  void Stop();

  // Before Start: a DHCP client runs on the TAP while the call is connected.
  void SetDhcpClient(const DhcpClientSettings& settings) { dhcp_ = settings; }
  // The running DHCP client's process id, 0 when none runs.
  pid_t DhcpClientPid() const { return dhcp_pid_.load(); }

  WanHost& Wan() { return wan_; }
  Tap& TapDevice() { return tap_; }
  const std::uint8_t* Mac() const { return mac_; }
  // Frames the TAP handed the miniport, and blocks written to the TAP.
  std::uint64_t FramesSent() const { return sent_.load(); }
  std::uint64_t FramesReceived() const { return received_.load(); }

 private:
  void ReadLoop();
  void RasLoop();
  void OnReceive(const std::uint8_t* block, std::size_t length);
  void OnCallState(ULONG state);
  void StartDhcpClient();
  void EndDhcpClient();

  DeviceManager& devices_;
  WanHost wan_;
  Tap tap_;
  std::uint8_t mac_[6] = {};
  // The Ethernet header of every block written to the TAP: to and from the adapter's address, IPv4.
  std::uint8_t header_[14] = {};
  bool started_ = false;
  int stop_fd_ = -1;
  std::thread reader_;
  std::thread ras_;
  std::mutex ras_lock_;
  std::condition_variable ras_changed_;
  std::deque<ULONG> ras_states_;
  bool ras_stop_ = false;
  DhcpClientSettings dhcp_;
  std::atomic<pid_t> dhcp_pid_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace kvdevhost
