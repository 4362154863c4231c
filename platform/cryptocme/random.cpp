// Random objects. Every one draws from the same generator: OpenSSL's process-wide DRBG chain,
// seeded from the operating system. A caller's seed is mixed into the primary DRBG as additional
// input to a reseed, which draws fresh entropy from the system as well, so it can only add to the
// seeding, never replace it. Small draws (IVs) come through a block of the calling thread's,
// itself drawn from the same generator (cache.cpp); a seed makes every block stale.
#include <openssl/rand.h>

#include <algorithm>

#include "internal.h"

namespace {

constexpr const char* kSourceFile = cryptocme::BaseName(__FILE__);

// Additional input handed to one reseed; a longer seed goes in several.
constexpr unsigned int kSeedPiece = 4096;

int CheckRandom(R_CR* obj, const char* fn) {
  if (!std::holds_alternative<cryptocme::RandomState>(obj->state)) {
    return KV_FAIL(obj, fn, R_ERROR_NOT_SUPPORTED, "not a random object");
  }
  return R_ERROR_NONE;
}

}  // namespace

extern "C" {

int R_CR_random_seed(R_CR* obj, const unsigned char* seed, unsigned int len) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  if (const int rc = CheckRandom(obj, __func__); rc != R_ERROR_NONE) return rc;
  if (seed == nullptr && len != 0) return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "seed missing");
  if (len == 0) return R_ERROR_NONE;  // nothing to mix in

  {
    cryptocme::KitLock lock(R_LOCK_RANDOM);
    // Whatever happens to the reseed, no byte buffered before it is handed out after it.
    cryptocme::MarkRandomStale();
    EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
    if (primary == nullptr) {
      return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "random generator unavailable");
    }
    for (unsigned int done = 0; done < len;) {
      const unsigned int piece = std::min(len - done, kSeedPiece);
      if (EVP_RAND_reseed(primary, 0, nullptr, 0, seed + done, piece) != 1) {
        return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "random generator reseed failed");
      }
      done += piece;
    }
    // The private generator reseeds from the primary at its next draw: new blocks follow the seed.
  }
  cryptocme::WipeRandomBlocks();
  return R_ERROR_NONE;
}

int R_CR_random_bytes(R_CR* obj, unsigned int count, unsigned char* out, unsigned int* outLen) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  if (const int rc = CheckRandom(obj, __func__); rc != R_ERROR_NONE) return rc;
  if (outLen == nullptr || (out == nullptr && count != 0)) {
    return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "output or output length missing");
  }
  if (count != 0 && !cryptocme::DrawRandom(out, count)) {
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "random generator failed");
  }
  *outLen = count;
  return R_ERROR_NONE;
}

}  // extern "C"
