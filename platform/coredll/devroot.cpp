// The device root and the mapping of device paths below it.
#include "coredll/devroot.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace coredll {
namespace {

std::string DefaultRoot() {
  const char* setting = std::getenv(kDeviceRootVariable);
  if (setting != nullptr && *setting != '\0') return setting;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share/kestrova-vpn/device";
  return "/tmp/kestrova-vpn-device-" + std::to_string(getuid());
}

std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Callers hold references to the root they read, so a replaced root stays allocated; only tests
// replace it, a handful of times.
struct RootStore {
  std::mutex lock;
  std::vector<std::unique_ptr<const std::string>> all;
  std::atomic<const std::string*> current{nullptr};
};

RootStore& Roots() {
  static RootStore* store = new RootStore;  // never destroyed: may be read while exiting
  return *store;
}

void Install(RootStore& store, std::string folder) {
  store.all.push_back(std::make_unique<const std::string>(WithoutTrailingSlashes(std::move(folder))));
  store.current.store(store.all.back().get(), std::memory_order_release);
}

}  // namespace

const std::string& DeviceRoot() {
  RootStore& store = Roots();
  if (const std::string* root = store.current.load(std::memory_order_acquire)) return *root;
  std::lock_guard guard(store.lock);
  if (store.current.load(std::memory_order_relaxed) == nullptr) Install(store, DefaultRoot());
  return *store.current.load(std::memory_order_relaxed);
}

void SetDeviceRoot(std::string hostFolder) {
  RootStore& store = Roots();
  std::lock_guard guard(store.lock);
  Install(store, std::move(hostFolder));
}

std::optional<std::string> DevicePathToHost(std::string_view devicePath) {
  if (devicePath.find('\0') != std::string_view::npos) return std::nullopt;
  std::string host = DeviceRoot();
  std::size_t start = 0;
  while (start <= devicePath.size()) {
    std::size_t end = devicePath.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = devicePath.size();
    const std::string_view component = devicePath.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    if (host != "/") host += '/';
    host += component;
  }
  return host;
}

}  // namespace coredll
