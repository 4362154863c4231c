// Two copies of the base library in one process (kvvpn and the IKE service it hosts) write one
// log file: neither empties the other's lines, and their lines never mix.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../mlib_test_support.h"

namespace {

struct Copy {
  // Never unloaded: the platform layer keeps singletons for the life of the process.
  explicit Copy(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    if (handle == nullptr) return;
    start = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(handle, "mlib_copy_start"));
    write = reinterpret_cast<void (*)(const char*, int)>(dlsym(handle, "mlib_copy_write"));
    log = reinterpret_cast<const void* (*)()>(dlsym(handle, "mlib_copy_log"));
    stop = reinterpret_cast<void (*)()>(dlsym(handle, "mlib_copy_stop"));
  }
  bool Loaded() const { return handle && start && write && log && stop; }

  void* handle;
  int (*start)(const char*, const char*) = nullptr;
  void (*write)(const char*, int) = nullptr;
  const void* (*log)() = nullptr;
  void (*stop)() = nullptr;
};

TEST(TwoLibraryCopiesTest, ShareTheLogFileWithoutLosingOrMixingLines) {
  char folder[] = "/tmp/mlib-copies-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string root = folder;
  std::filesystem::create_directory(root + "/Windows");
  {
    Copy host(KV_MLIB_COPY_A);
    Copy service(KV_MLIB_COPY_B);
    ASSERT_TRUE(host.Loaded()) << dlerror();
    ASSERT_TRUE(service.Loaded()) << dlerror();

    ASSERT_EQ(host.start(root.c_str(), "\\Windows\\kvvpn.txt"), 0);
    host.write("host-early", 3);
    ASSERT_EQ(service.start(root.c_str(), "\\Windows\\kvvpn.txt"), 0);  // the hosted service starts later
    EXPECT_NE(host.log(), service.log());  // each copy has its own log object

    constexpr int kLines = 300;
    std::thread a([&] { host.write("host", kLines); });
    std::thread b([&] { service.write("service", kLines); });
    a.join();
    b.join();
    service.stop();
    host.stop();

    std::vector<std::string> lines = mlibtest::SplitLines(mlibtest::ReadHostFile(root + "/Windows/kvvpn.txt"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(3 + 2 * kLines));
    const std::regex line(R"(^\d{2}:\d{2}:\d{2} Thread: [0-9a-f]{8} Process: [0-9a-f]{8} Level: 40 Msg: 00000001 (host-early|host|service) line \d+ of this module's copy$)");
    int early = 0;
    for (const std::string& l : lines) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      early += l.find("host-early") != std::string::npos;
    }
    EXPECT_EQ(early, 3);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
