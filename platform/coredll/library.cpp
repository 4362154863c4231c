// Run-time libraries through the host's loader, and the power manager's device states.
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "coredll/coredll.h"
#include "coredll/devroot.h"
#include "coredll/fileapi.h"

HMODULE LoadLibraryW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string hostPath;
  if (path[0] == u'\\') {
    // A device path: the file below the device root, never a library the host's loader would
    // search for by name.
    const std::optional<std::string> mapped = coredll::DevicePathToHost(coredll::ToHostText(path));
    if (!mapped || mapped->empty() || (*mapped)[0] != '/') {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    hostPath = *mapped;
  } else {
    hostPath = coredll::ToHostText(path);
  }
  // A library stays mapped after its last FreeLibrary: threads it started and objects it handed
  // out may outlive the handle, as on the device.
  void* module = dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) SetLastError(ERROR_FILE_NOT_FOUND);
  return module;
}

BOOL FreeLibrary(HMODULE module) { return module != nullptr && dlclose(module) == 0 ? TRUE : FALSE; }

void* GetProcAddressW(HMODULE module, LPCWSTR name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, coredll::ToHostText(name).c_str());
}

namespace {

std::mutex g_powerLock;
std::map<std::u16string, LONG>& Devices() {
  static std::map<std::u16string, LONG> devices;
  return devices;
}

}  // namespace

DWORD GetDevicePower(LPCWSTR device, DWORD /*flags*/, LONG* state) {
  if (device == nullptr || state == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(g_powerLock);
  auto found = Devices().find(device);
  if (found == Devices().end()) return ERROR_FILE_NOT_FOUND;
  *state = found->second;
  return ERROR_SUCCESS;
}

void coredll::SetDevicePower(const std::u16string& device, LONG state) {
  std::lock_guard<std::mutex> hold(g_powerLock);
  if (state < -1)
    Devices().erase(device);
  else
    Devices()[device] = state;
}
