// The device host's LAN side as the program runs it: the registry keys of kvfl ("Comm\KVFL"
// with its "Dll" and "Prefix", and "Comm\KVFL\Parms"), the physical adapter with kvfl, the XNF
// stream socket, and one line on the standard output once the adapter is bound through kvfl.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "device_manager.h"
#include "lan_host.h"
#include "stream_socket.h"

namespace kvdevhost {

class LanSide {
 public:
  ~LanSide() { Stop(); }
  // Writes the keys the registry does not hold yet: kvfl's (`kvfl` is the driver library's path)
  // and the adapter's parameters key of the wire link, which binds the stack ("TCPIP") at first.
  static void DefaultKeys(const std::string& kvfl, const std::string& wire);
  bool Start(DeviceManager& devices, const std::string& wire, const std::string& tap, std::string* error);
  void Stop();
  LanHost& Host() { return lan_; }

 private:
  LanHost lan_;
  StreamSocket stream_;
  std::thread reporter_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace kvdevhost
