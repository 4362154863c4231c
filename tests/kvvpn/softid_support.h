// What the soft-token tests share: a device root with the stand-in soft-token library installed
// at its device path, its token database, and the library's test clock.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kvvpn/rsasoftid.h"
#include "q2vpnclient/client_test_support.h"

namespace softidtest {

class SoftIdTest : public clienttest::AppLogTest {
 protected:
  void TearDown() override {
    C_RSASoftId::Cleanup();
    AppLogTest::TearDown();
  }
  // Copies a build of the stand-in library to "\RSA\SecurID\SecIdLib.dll" with these database lines.
  void Install(const std::string& database, const char* library = KV_SECID_LIBRARY) {
    const std::filesystem::path folder = Host("/RSA/SecurID");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(library, folder / "SecIdLib.dll", std::filesystem::copy_options::overwrite_existing);
    WriteDatabase(database);
  }
  void WriteDatabase(const std::string& database) {
    std::ofstream(Host("/RSA/SecurID/SecIdLib.tokens"), std::ios::trunc) << database;
  }
  void Load(const std::string& database) {
    Install(database);
    StatusCode status = 1;
    ASSERT_EQ(C_RSASoftId::Init(status), 0);
  }
  // The library's clock (seconds), as loaded.
  void SetTime(long long seconds) {
    void* module = dlopen((Host("/RSA/SecurID/SecIdLib.dll")).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto set = reinterpret_cast<void (*)(long long)>(dlsym(module, "KvSecIdTest_SetTime"));
    ASSERT_NE(set, nullptr);
    set(seconds);
    dlclose(module);
  }
};

// Two tokens, one with a passphrase, and one whose code begins with zeros.
inline constexpr const char* kTokens =
    "token 3 seed-three Alice 000123456 \n"
    "token 5 seed-five Bob 000777888 secret\n"
    "token 9 seed-nine Carol 000999000 \n"
    "fixed 9 00031415\n";

}  // namespace softidtest
