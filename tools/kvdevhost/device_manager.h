// The device manager of the host: the drivers named in the registry under
// HKEY_LOCAL_MACHINE\Comm (each key with a "Dll" value), loaded from their libraries, and the
// stream devices among them (keys with a "Prefix") activated by key and brought down in reverse
// order. A stream driver may also be given by its entry points (a driver linked into the program).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "coredll/coredll.h"

namespace kvdevhost {

using StreamInit = std::uintptr_t (*)(std::uintptr_t device_context);
using StreamDeinit = BOOL (*)(std::uintptr_t device_context);

class DeviceManager {
 public:
  struct Driver {
    std::u16string key;  // "Comm\\KVIPSEC"
    std::string dll;
    std::string prefix;
    void* library = nullptr;
    StreamInit init = nullptr;
    StreamDeinit deinit = nullptr;
  };

  DeviceManager();
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Reads the keys under Comm and loads every driver's library; false (with the reason in
  // `error`) when a library or a stream entry cannot be loaded.
  bool LoadFromRegistry(std::string* error);
  // A stream driver linked into the program.
  void AddStreamDriver(const std::u16string& key, StreamInit init, StreamDeinit deinit);
  // A symbol of the library loaded for the key (null when there is none).
  void* Symbol(const std::u16string& key, const char* name);

  // Activates the stream device of the key once (its Init with the key's path); the handle, or
  // null when the key names no stream driver or its Init fails.
  HANDLE Activate(const std::u16string& key);
  bool Active(const std::u16string& key);
  // Deinit of every active device, the last activated first.
  void DeactivateAll();
  // Closes the libraries.
  void UnloadAll();

  // The device manager that ActivateDevice reaches in this process.
  static DeviceManager* Current();

 private:
  Driver* Find(const std::u16string& key);

  std::mutex lock_;
  std::vector<Driver> drivers_;
  struct ActiveDevice {
    std::u16string key;
    std::uintptr_t context;
    StreamDeinit deinit;
  };
  std::vector<ActiveDevice> active_;
};

// The device manager's activation as modules of the process reach it (exported by the program).
extern "C" __attribute__((visibility("default"))) HANDLE KvDeviceManager_ActivateDevice(LPCWSTR key, DWORD info);

}  // namespace kvdevhost
