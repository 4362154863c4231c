// The stream interface of a driver's stream device for other processes: a Unix stream socket
// under the device root ("<root>/.devices/<key's last name>"). A request is the I/O control code
// and the input length (two little-endian u32) followed by the input (at most 256 bytes); the
// answer is the call's BOOL result and its returned byte count (two u32). The caller's user id comes
// from the socket's peer credentials, so the driver can tell root from everyone else. Clients are
// served side by side (up to 16 at once), a connection that stays silent or leaves its answer
// untaken for a second is ended, and `Stop` ends every connection.
#pragma once

#include <string>
#include <thread>

#include "device_manager.h"

namespace kvdevhost {

using StreamIOControl = BOOL (*)(std::uintptr_t open_context, DWORD code, const BYTE* input, DWORD input_length,
                                 BYTE* output, DWORD output_length, DWORD* returned);

class StreamSocket {
 public:
  StreamSocket() = default;
  ~StreamSocket() { Stop(); }
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // Serves the I/O control of the stream driver of `key` ("Comm\\KVFL", its prefix's
  // "<prefix>_IOControl" and "<prefix>_Open").
  bool Start(DeviceManager& devices, const std::u16string& key, std::string* error);
  void Stop();
  const std::string& Path() const { return path_; }

 private:
  void Serve();

  StreamIOControl control_ = nullptr;
  std::uintptr_t open_context_ = 0;
  int listener_ = -1;
  int stop_fd_ = -1;
  std::string path_;
  std::thread thread_;
};

}  // namespace kvdevhost

// The user id of the process whose stream request runs on this thread (the process's own outside
// a request); the drivers reach it through coredll's GetCallerUserId.
extern "C" __attribute__((visibility("default"))) DWORD KvDeviceManager_CallerUserId();
