// ActivateDevice: the call goes to the process's device manager, which the device host exports
// from its executable, or to one a module set for itself.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include "coredll/coredll.h"

namespace {
std::atomic<coredll::ActivateDeviceFunction> g_manager{nullptr};
}  // namespace

HANDLE ActivateDevice(LPCWSTR key, DWORD clientInfo) {
  coredll::ActivateDeviceFunction activate = g_manager.load();
  if (activate == nullptr)
    activate = reinterpret_cast<coredll::ActivateDeviceFunction>(dlsym(RTLD_DEFAULT, "KvDeviceManager_ActivateDevice"));
  if (activate == nullptr || key == nullptr) return nullptr;
  return activate(key, clientInfo);
}

DWORD GetCallerUserId() {
  using CallerFunction = DWORD (*)();
  static const auto caller = reinterpret_cast<CallerFunction>(dlsym(RTLD_DEFAULT, "KvDeviceManager_CallerUserId"));
  return caller != nullptr ? caller() : static_cast<DWORD>(geteuid());
}

namespace coredll {

void SetDeviceManager(ActivateDeviceFunction activate) { g_manager.store(activate); }

}  // namespace coredll
