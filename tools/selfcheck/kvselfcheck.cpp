// Self-check of the built modules: runs the crypto wrapper's known answers and a Diffie-Hellman
// agreement through libkvvcrypto.so, printing one line per check and a summary.
#include "kvvcrypto/cryptowrap.h"
#include "kvvcrypto/known_answers.h"

#include <cstdio>
#include <cstring>

namespace {

// The 1024-bit MODP group of RFC 2409 (Oakley group 2), generator 2.
constexpr const char* kOakleyGroup2Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// Plays both sides of one exchange in a single process: each side makes its public value in phase
// 1, then phase 2 combines it with the other side's. True only when both secrets are as long as
// the prime and byte for byte equal.
bool DiffieHellmanAgrees(CryptoWrap_Lib_Ctx* lib) {
  using kvvcrypto_known_answers::FromHex;
  const auto prime = FromHex(kOakleyGroup2Prime);
  const unsigned char generator = 2;
  const unsigned primeLen = static_cast<unsigned>(prime.size());
  // The prime's 256 hex digits are 128 bytes, so each buffer holds exactly one value of this
  // group; a larger group needs larger buffers.
  unsigned char publicA[128], publicB[128], sharedA[128], sharedB[128];
  unsigned lenA = sizeof publicA, lenB = sizeof publicB, sharedLenA = sizeof sharedA, sharedLenB = sizeof sharedB;
  CryptoWrap_KeyExchange_Ctx* a = nullptr;
  CryptoWrap_KeyExchange_Ctx* b = nullptr;
  // The order matters: phase 2 on either side needs the other's public value, so both phase 1
  // calls come first. The && chain stops at the first failure, so the secrets are compared only
  // after all four calls succeeded.
  bool ok = !cryptowrap_is_error(
                cryptowrap_key_exchange_phase1(lib, prime.data(), primeLen, &generator, 1, 32, &a, publicA, &lenA)) &&
            !cryptowrap_is_error(
                cryptowrap_key_exchange_phase1(lib, prime.data(), primeLen, &generator, 1, 32, &b, publicB, &lenB)) &&
            !cryptowrap_is_error(cryptowrap_key_exchange_phase2(a, publicB, lenB, sharedA, &sharedLenA)) &&
            !cryptowrap_is_error(cryptowrap_key_exchange_phase2(b, publicA, lenA, sharedB, &sharedLenB)) &&
            sharedLenA == primeLen && sharedLenB == primeLen && std::memcmp(sharedA, sharedB, primeLen) == 0;
  // Both start as null, so a chain that stopped early is still cleaned up: if the first call
  // fails, b was never set and is skipped.
  if (a != nullptr) cryptowrap_key_exchange_terminate(a);
  if (b != nullptr) cryptowrap_key_exchange_terminate(b);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // Requested help goes to stdout with status 0; any other first argument gets the same text on
    // stderr with status 2.
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs("usage: kvselfcheck\n"
               "Checks the built modules through libkvvcrypto.so: the crypto wrapper's known answers, a\n"
               "Diffie-Hellman agreement and the random generator, one line per check and a summary.\n"
               "Exit status 0 when every check passed.\n",
               help ? stdout : stderr);
    return help ? 0 : 2;
  }
  CryptoWrap_Lib_Ctx* lib = nullptr;
  if (CryptoWrapResult result = cryptowrap_lib_initialize(&lib); cryptowrap_is_error(result)) {
    std::printf("FAIL crypto library initialise: error %d\n", result);
    return 1;
  }
  int passed = 0;
  int failed = 0;
  // Shared by the known answers and the checks below, so one pair of counters covers them all. The
  // conditional yields the counter itself, which is why ++ can apply to it.
  const auto report = [&](const std::string& name, bool ok) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", name.c_str());
    ++(ok ? passed : failed);
  };
  kvvcrypto_known_answers::RunKnownAnswers(lib, report);
  report("Diffie-Hellman group 2 agreement", DiffieHellmanAgrees(lib));
  unsigned char random[32] = {};
  report("random generator", !cryptowrap_is_error(cryptowrap_random_generate(lib, random, sizeof random)));
  // Comes after the last check, since each one uses this context; the key exchange contexts have
  // already been ended by then.
  cryptowrap_lib_free(lib);
  std::printf("kvselfcheck: %d passed, %d failed\n", passed, failed);
  // A failed check doesn't stop the later ones; it shows only here, as status 1.
  return failed == 0 ? 0 : 1;
}
