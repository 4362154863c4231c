// libkvvcrypto.so as delivered: exactly the sixteen cryptowrap functions, and they work.
#include "kvvcrypto/cryptowrap.h"
#include "kvvcrypto/known_answers.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/exported_symbols.h"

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
  EXPECT_EQ(kvtest::ExportedSymbols(KVVCRYPTO_PATH), kExports);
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
