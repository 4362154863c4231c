/*
 * Keeps two lists under one mutex: the drivers that can be started, filled from the registry or by
 * direct registration, and the stream devices now active. Activation looks a driver up by key,
 * runs its Init and records the context it returned, which also serves as the handle. Teardown
 * runs the Deinit functions first and closes the libraries after. Driver code is called with the
 * mutex released, so that it may call back in through the exported C function, which finds the
 * manager through a process-wide pointer.
 */
#include "device_manager.h"

#include <dlfcn.h>

#include <atomic>

#include "coredll/registry.h"

namespace kvdevhost {
namespace {

std::atomic<DeviceManager*> g_current{nullptr};

// Characters from 0x80 up become '?', so only ASCII library paths and prefixes come through
// unchanged.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::u16string ReadString(HKEY key, const char16_t* name) {
  // The size passed is one character less than the zeroed buffer, so a value stored without its
  // terminator still ends in a zero. A value that does not fit, is missing or is not REG_SZ reads
  // as empty.
  char16_t buffer[512] = {};
  DWORD size = sizeof buffer - sizeof(char16_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return buffer;
}

}  // namespace

// The manager constructed last is the one Current returns.
DeviceManager::DeviceManager() { g_current.store(this); }

DeviceManager::~DeviceManager() {
  // Deinit functions may live in the libraries, so the devices end before the libraries are
  // closed.
  DeactivateAll();
  UnloadAll();
  DeviceManager* self = this;
  // Clears the pointer only if it still names this manager; one constructed later stays current.
  g_current.compare_exchange_strong(self, nullptr);
}

DeviceManager* DeviceManager::Current() { return g_current.load(); }

bool DeviceManager::LoadFromRegistry(std::string* error) {
  HKEY comm = nullptr;
  // Without a Comm key there is nothing to load, which counts as success.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm", 0, KEY_READ, &comm) != ERROR_SUCCESS) return true;
  for (DWORD index = 0;; ++index) {
    char16_t name[256] = {};
    // The call overwrites the length with that of the name found, so it is set anew for each key.
    DWORD length = 255;
    if (RegEnumKeyExW(comm, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    if (RegOpenKeyExW(comm, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    Driver driver;
    driver.key = std::u16string(u"Comm\\") + name;
    driver.dll = Narrow(ReadString(key, u"Dll"));
    driver.prefix = Narrow(ReadString(key, u"Prefix"));
    RegCloseKey(key);
    if (driver.dll.empty()) continue;
    // A driver stays mapped after its close: its threads and kept objects live to the end.
    driver.library = dlopen(driver.dll.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (driver.library == nullptr) {
      if (error != nullptr) *error = "cannot load " + driver.dll + ": " + dlerror();
      RegCloseKey(comm);
      return false;
    }
    // A driver without a prefix is kept with null entry points: Symbol can search its library, but
    // Activate refuses it.
    if (!driver.prefix.empty()) {
      driver.init = reinterpret_cast<StreamInit>(dlsym(driver.library, (driver.prefix + "_Init").c_str()));
      driver.deinit = reinterpret_cast<StreamDeinit>(dlsym(driver.library, (driver.prefix + "_Deinit").c_str()));
      if (driver.init == nullptr || driver.deinit == nullptr) {
        if (error != nullptr) *error = driver.dll + " has no " + driver.prefix + "_Init or _Deinit";
        dlclose(driver.library);
        RegCloseKey(comm);
        return false;
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    drivers_.push_back(driver);
  }
  RegCloseKey(comm);
  return true;
}

// The library stays null for such a driver, so Symbol finds nothing for it and UnloadAll passes
// over it.
void DeviceManager::AddStreamDriver(const std::u16string& key, StreamInit init, StreamDeinit deinit) {
  std::lock_guard<std::mutex> hold(lock_);
  Driver driver;
  driver.key = key;
  driver.init = init;
  driver.deinit = deinit;
  drivers_.push_back(driver);
}

// The caller holds the lock. The pointer leads into the vector and is good only until the list
// changes, which is why Activate copies the entry points before it unlocks. Among equal keys the
// first added wins.
DeviceManager::Driver* DeviceManager::Find(const std::u16string& key) {
  for (Driver& driver : drivers_)
    if (driver.key == key) return &driver;
  return nullptr;
}

void* DeviceManager::Symbol(const std::u16string& key, const char* name) {
  std::lock_guard<std::mutex> hold(lock_);
  Driver* driver = Find(key);
  return driver != nullptr && driver->library != nullptr ? dlsym(driver->library, name) : nullptr;
}

HANDLE DeviceManager::Activate(const std::u16string& key) {
  StreamInit init = nullptr;
  StreamDeinit deinit = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& a : active_)
      if (a.key == key) return reinterpret_cast<HANDLE>(a.context);
    Driver* driver = Find(key);
    if (driver == nullptr || driver->init == nullptr) return nullptr;
    init = driver->init;
    deinit = driver->deinit;
  }
  // Init runs outside the lock: the driver may reach the device manager from it.
  std::uintptr_t context = init(reinterpret_cast<std::uintptr_t>(key.c_str()));
  // A zero context means Init failed; the device is not recorded, so its Deinit is not called.
  if (context == 0) return nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  active_.push_back({key, context, deinit});
  return reinterpret_cast<HANDLE>(context);
}

bool DeviceManager::Active(const std::u16string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& a : active_)
    if (a.key == key) return true;
  return false;
}

void DeviceManager::DeactivateAll() {
  for (;;) {
    // Each device is taken off the list under the lock and ended outside it. With A activated
    // before B, B ends first. The list is looked at afresh each round, so a device activated by a
    // Deinit is ended too.
    ActiveDevice last;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (active_.empty()) return;
      last = active_.back();
      active_.pop_back();
    }
    last.deinit(last.context);
  }
}

void DeviceManager::UnloadAll() {
  std::lock_guard<std::mutex> hold(lock_);
  // Closes in reverse order of loading. RTLD_NODELETE keeps the code mapped even after the last
  // dlclose.
  for (auto it = drivers_.rbegin(); it != drivers_.rend(); ++it)
    if (it->library != nullptr) dlclose(it->library);
  drivers_.clear();
}

// C linkage gives the function an unmangled name despite the namespace, so modules can find it by
// that name. It returns null when no manager exists.
extern "C" HANDLE KvDeviceManager_ActivateDevice(LPCWSTR key, DWORD /*info*/) {
  DeviceManager* manager = DeviceManager::Current();
  if (manager == nullptr || key == nullptr) return nullptr;
  return manager->Activate(key);
}

}  // namespace kvdevhost
