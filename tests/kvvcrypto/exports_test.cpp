// libkvvcrypto.so as delivered: exactly the sixteen cryptowrap functions, and they work.
#include "kvvcrypto/cryptowrap.h"
#include "kvvcrypto/known_answers.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> kExports = {
    "cryptowrap_lib_initialize",         "cryptowrap_lib_free",
    "cryptowrap_is_error",               "cryptowrap_random_seed",
    "cryptowrap_random_generate",        "cryptowrap_symm_cipher_initialize",
    "cryptowrap_symm_cipher_process_block", "cryptowrap_symm_cipher_complete",
    "cryptowrap_symm_cipher_terminate",  "cryptowrap_hash_initialize",
    "cryptowrap_hash_process_block",     "cryptowrap_hash_complete",
    "cryptowrap_hash_terminate",         "cryptowrap_key_exchange_phase1",
    "cryptowrap_key_exchange_phase2",    "cryptowrap_key_exchange_terminate",
};

TEST(KvvcryptoLibrary, ExportsExactlyTheCryptowrapFunctions) {
  const std::string command = std::string("nm -D --defined-only ") + KVVCRYPTO_PATH;
  std::unique_ptr<FILE, decltype(&pclose)> nm(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(nm);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm.get())) {
    char type = 0;
    char name[400] = {};
    // "<address> <type> <name>"; only code and data count, not the linker's own markers.
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B'))
      exported.insert(name);
  }
  EXPECT_EQ(exported, kExports);
}

TEST(KvvcryptoLibrary, KnownAnswersThroughTheLoadedLibrary) {
  void* library = dlopen(KVVCRYPTO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : kExports) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  dlclose(library);

  CryptoWrap_Lib_Ctx* lib = nullptr;
  ASSERT_EQ(cryptowrap_lib_initialize(&lib), 0);
  std::string failures;
  EXPECT_TRUE(kvvcrypto_known_answers::RunKnownAnswers(lib, [&](const std::string& name, bool passed) {
    if (!passed) failures += name + "\n";
  })) << failures;
  cryptowrap_lib_free(lib);
}

}  // namespace
