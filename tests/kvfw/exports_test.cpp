// libkvfw.so and libkvfl.so as the device host loads them: exactly their entry points, and the
// XNF stream interface of a loaded library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/exported_symbols.h"

namespace {

const std::set<std::string> kExports = {
    "DriverEntry", "g_bUseDST", "XNF_Init",  "XNF_Deinit",    "XNF_Open",    "XNF_Close",
    "XNF_Read",    "XNF_Write", "XNF_Seek",  "XNF_IOControl", "XNF_PowerUp", "XNF_PowerDown",
};

TEST(FilterDriverLibraries, ExportExactlyTheirEntryPoints) {
  EXPECT_EQ(kvtest::ExportedSymbols(KVFW_PATH), kExports);
  EXPECT_EQ(kvtest::ExportedSymbols(KVFL_PATH), kExports);
}

// (Kept loaded: what the library's globals hold stays theirs.)
TEST(FilterDriverLibraries, StreamInterfaceOfTheLoadedLibrary) {
  char folder[] = "/tmp/kvfl-exports-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("KV_DEVICE_ROOT", folder, 1);
  void* library = dlopen(KVFL_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << dlerror();
  // Loading it set up the base library's log: its default folder is made below the device root.
  EXPECT_TRUE(std::filesystem::is_directory(std::string(folder) + "/Windows/KestrovaVPNLogs"));
  using Init = std::uintptr_t (*)(std::uintptr_t);
  using Open = std::uintptr_t (*)(std::uintptr_t, std::uint32_t, std::uint32_t);
  using Read = std::uint32_t (*)(std::uintptr_t, void*, std::uint32_t);
  using Control = int (*)(std::uintptr_t, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                          std::uint32_t, std::uint32_t*);
  auto init = reinterpret_cast<Init>(dlsym(library, "XNF_Init"));
  auto open = reinterpret_cast<Open>(dlsym(library, "XNF_Open"));
  auto read = reinterpret_cast<Read>(dlsym(library, "XNF_Read"));
  auto control = reinterpret_cast<Control>(dlsym(library, "XNF_IOControl"));
  auto use_dst = static_cast<int*>(dlsym(library, "g_bUseDST"));
  ASSERT_TRUE(init != nullptr && open != nullptr && read != nullptr && control != nullptr && use_dst != nullptr);
  EXPECT_EQ(init(0), 0x400CE400u);
  const std::uintptr_t context = open(0, 0, 0);
  EXPECT_EQ(context, 0xFFFFFFFFu);
  char byte = 0;
  EXPECT_EQ(read(context, &byte, 1), 0xFFFFFFFFu);
  EXPECT_EQ(*use_dst, 1);
  const std::uint8_t value[8] = {3, 0, 0, 0};
  EXPECT_EQ(control(context, 2, value, 8, nullptr, 0, nullptr), 0);
  EXPECT_EQ(control(context, 9, value, 4, nullptr, 0, nullptr), 0);
  // A call from inside the process is the process's own: only root may set the profile.
  EXPECT_EQ(control(context, 2, value, 4, nullptr, 0, nullptr), geteuid() == 0 ? 1 : 0);
  dlclose(library);
  std::filesystem::remove_all(folder);
}

// Loading the library sets up the base library's log: its default folder is made below the
// device root. (Kept loaded: what the library's globals hold stays theirs.)
TEST(FilterDriverLibraries, LoadingSetsUpTheLog) {
  char folder[] = "/tmp/kvfw-log-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("KV_DEVICE_ROOT", folder, 1);
  void* library = dlopen(KVFW_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_TRUE(std::filesystem::is_directory(std::string(folder) + "/Windows/KestrovaVPNLogs"));
  dlclose(library);
  std::filesystem::remove_all(folder);
}

}  // namespace
