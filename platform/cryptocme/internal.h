// The kit's own types and helpers, shared by its source files; never included by users.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "cryptocme/cryptocme.h"

namespace cryptocme {

// The file part of a source path, for the file text of error records.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// Zeroes len bytes that held a secret, in a way the compiler cannot drop as a dead store: the
// barrier makes the zeroed bytes count as read. Inline, for the small buffers wiped on every
// packet (OPENSSL_cleanse is a call through a volatile pointer).
inline void Wipe(void* data, std::size_t len) {
  std::memset(data, 0, len);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// ---- Locks (locks.cpp) ----

// Holds one of the kit's locks for its lifetime: through the installed lock callback when there
// is one, else through an internal mutex. The callback used to take the lock is the one used to
// release it. The kit never holds two of its locks at once.
class KitLock {
 public:
  explicit KitLock(int index);
  ~KitLock();
  KitLock(const KitLock&) = delete;
  KitLock& operator=(const KitLock&) = delete;

 private:
  int index_;
  R_LOCK_CB callback_ = nullptr;
};

// The calling thread's id: from the installed thread-id callback, else the kit's own.
unsigned long CurrentThreadId();
// How often a lock has been taken through the installed callback.
long CallbackLockTakes();

// ---- Test seam and bookkeeping (faults.cpp) ----

extern std::atomic<bool> g_faultsArmed;
// Whether an armed fault fires for this call of `function`; *error is its error (which may be 0).
bool TakeFault(const char* function, int* error);
inline bool FaultFires(const char* function, int* error) {
  // One relaxed load when nothing is armed: this sits on the hot path.
  return g_faultsArmed.load(std::memory_order_relaxed) && TakeFault(function, error);
}
// The injected error for this call of `function`, or 0. A fault armed with error 0 still fails
// the call, as R_ERROR_FAILED, since 0 would read as success.
inline int InjectedFault(const char* function) {
  int error = 0;
  if (!FaultFires(function, &error)) return 0;
  return error != 0 ? error : R_ERROR_FAILED;
}
// Adds to the count of live kit allocations.
void CountLive(long delta);

// The kit's per-thread variables: a few words, in the static TLS block, so that reaching them
// costs no call on every object made and freed.
#define KV_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

// The calling thread's slot in every SpreadCount (-1: none yet).
extern KV_THREAD_LOCAL int t_countSlot;

// A count that threads change often and read seldom. Each thread adds to a slot of its own, which
// no other thread writes: an add is a plain load and store, and threads on different cores do not
// share its line. A slot is the thread's while it runs and passes to a later thread with its value;
// threads beyond kOwned at once share one more slot, which they add to atomically. An object may be
// counted down on another thread than it was counted up on; only the sum means anything.
class SpreadCount {
 public:
  void Add(long delta) {
    const int slot = Slot();
    std::atomic<long>& value = slots_[slot].value;
    if (slot < kOwned) [[likely]] {
      value.store(value.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    } else {
      value.fetch_add(delta, std::memory_order_relaxed);
    }
  }
  long Sum() const {
    long sum = 0;
    for (const Slot_& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
    return sum;
  }
  static constexpr int kOwned = 64;

 private:
  static constexpr int kSlots = kOwned + 1;
  struct alignas(64) Slot_ {
    std::atomic<long> value{0};
  };
  static int Slot() {
    const int slot = t_countSlot;
    return slot >= 0 ? slot : ClaimSlot();
  }
  static int ClaimSlot();
  Slot_ slots_[kSlots];
};

// ---- Error records (object.cpp) ----

struct ErrorRecord {
  int error = 0;
  const char* name = nullptr;      // the kit's name of the error, e.g. "BAD_DATA"
  const char* reason = nullptr;    // what went wrong, in words
  const char* function = nullptr;  // the kit function that failed
  const char* file = nullptr;
  int line = 0;
  unsigned long threadId = 0;
  char detail[512];  // OpenSSL's error queue when OpenSSL failed, else empty

  // Only the text's end is set: an object is made for every packet, and fails seldom.
  ErrorRecord() { detail[0] = '\0'; }
};

const char* ErrorName(int error);
// Records a failure in obj (when there is one) and returns `error`. With `openssl` set the detail
// text is taken from OpenSSL's error queue, which is then cleared. Never allocates.
int Fail(R_CR* obj, const char* function, const char* file, int line, int error,
         const char* reason, bool openssl);

// ---- Key bytes that are wiped when released (skey.cpp) ----

// Up to kInline bytes (every symmetric key) are held in the object itself, longer ones (Diffie-
// Hellman numbers) on the heap.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { Reset(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Replaces the contents with a copy of len bytes; false when memory runs out.
  bool Assign(const unsigned char* data, unsigned int len);
  void Reset();
  bool IsSet() const { return set_; }
  const unsigned char* Data() const { return data_; }
  unsigned int Size() const { return size_; }

 private:
  static constexpr unsigned int kInline = 64;
  unsigned char* data_ = nullptr;  // inline_ or a heap block
  unsigned int size_ = 0;
  bool set_ = false;
  unsigned char inline_[kInline];
};

// ---- Algorithms offered ----

enum CipherIndex { kDesCbc, kDesEde3Cbc, kAes128Cbc, kAes192Cbc, kAes256Cbc, kCipherCount };
enum DigestIndex { kMd5, kSha1, kDigestCount };

// ---- Per-kind object state ----

enum class CipherMode { kNone, kEncrypt, kDecrypt };

struct CipherState {
  const EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* evp = nullptr;  // from the first init on, keyed
  std::uint64_t keptId = 0;        // the thread store's entry the context belongs to (0: none)
  bool keptPadding = false;        // the padding the context was keyed with
  // Without padding, the context's chaining block is followed here (its last ciphertext block;
  // chainLength 0 when not known). A context taken back with its chaining block known needs no
  // IV set-up: the first block of the next message is corrected by `adjust` (the IV exclusive-or
  // the chaining block), before encryption or after decryption, which gives the same bytes as a
  // chain that starts from the IV.
  unsigned char chain[EVP_MAX_BLOCK_LENGTH] = {};
  unsigned char adjust[EVP_MAX_BLOCK_LENGTH] = {};
  unsigned int chainLength = 0;
  bool adjustPending = false;
  unsigned int blockSize = 0;
  bool padding = true;
  CipherMode mode = CipherMode::kNone;

  CipherState() = default;
  ~CipherState();
  void ReleaseContext();  // back to this thread's store, or freed
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
};

struct DigestState {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* evp = nullptr;
  unsigned int size = 0;
  bool initialised = false;

  DigestState() = default;
  ~DigestState();
  DigestState(const DigestState&) = delete;
  DigestState& operator=(const DigestState&) = delete;
};

// An HMAC key's two pads absorbed into digest states, and the state of the message under way
// (digest_mac.cpp).
struct MacPads;
void FreeMacPads(MacPads* pads);  // wipes them

struct MacState {
  const EVP_MAC_CTX* macTemplate = nullptr;  // the library's, for the digest: names the MAC
  MacPads* pads = nullptr;                   // from the first init on
  std::uint64_t keptId = 0;
  unsigned int size = 0;
  bool initialised = false;

  MacState() = default;
  ~MacState();
  void ReleaseContext();
  MacState(const MacState&) = delete;
  MacState& operator=(const MacState&) = delete;
};

struct RandomState {};

struct KeyExchangeState {
  BIGNUM* prime = nullptr;
  BIGNUM* primeMinusOne = nullptr;
  BIGNUM* generator = nullptr;
  BIGNUM* priv = nullptr;  // flagged constant-time
  BN_MONT_CTX* mont = nullptr;
  BN_CTX* bn = nullptr;
  unsigned int primeLength = 0;
  bool initialised = false;

  KeyExchangeState() = default;
  ~KeyExchangeState();
  KeyExchangeState(const KeyExchangeState&) = delete;
  KeyExchangeState& operator=(const KeyExchangeState&) = delete;
  void Release();  // wipes and frees the numbers
};

// ---- Per-thread stores of keyed contexts and random bytes (cache.cpp) ----

// An idle context of this thread keyed for the algorithm, direction, padding and key, or null;
// *id names where the context goes back when its object is done with it (0: nowhere, free it).
// A cipher context comes with the chaining block it was left with, when that is known
// (*chainLength 0: not known).
EVP_CIPHER_CTX* TakeCipherContext(const R_LIB_CTX* lib, const EVP_CIPHER* cipher, bool encrypt, bool padding,
                                  const unsigned char* key, unsigned int keyLength, std::uint64_t* id,
                                  unsigned char* chain, unsigned int* chainLength);
void GiveCipherContext(EVP_CIPHER_CTX* context, std::uint64_t id, const unsigned char* chain,
                       unsigned int chainLength);
MacPads* TakeMacPads(const R_LIB_CTX* lib, const EVP_MAC_CTX* macTemplate, const unsigned char* key,
                     unsigned int keyLength, std::uint64_t* id);
void GiveMacPads(MacPads* pads, std::uint64_t id);
// Random bytes from the process's generator, through this thread's block for small draws.
bool DrawRandom(unsigned char* out, unsigned int count);
// After a seed (under R_LOCK_RANDOM) or a change of the locks: no block drawn before is used.
void MarkRandomStale();
// Wipes every thread's block; never with R_LOCK_RANDOM held.
void WipeRandomBlocks();
// Drops every thread's contexts of a library context that is going away.
void ForgetLibrary(const R_LIB_CTX* lib);

// Blocks for the kit's objects that are made and freed for every packet: an object freed on a
// thread leaves its block (its destructor has wiped what it held) to that thread's few spare
// ones, which the thread's next object of the kind takes instead of an allocation. A thread's
// spare blocks are freed when it ends.
enum class BlockKind { kObject, kKey, kCount };
// A spare block of this thread for the kind, else a new one; null when memory runs out.
void* TakeBlock(BlockKind kind, std::size_t size);
// Keeps the block among this thread's spare ones, or frees it.
void GiveBlock(BlockKind kind, void* block, std::size_t size);

// Creators of the state of a new object; 0 or R_ERROR_ALLOC_FAILURE.
int CreateCipherState(R_CR& obj, const EVP_CIPHER* cipher);
int CreateDigestState(R_CR& obj, const EVP_MD* md);
int CreateMacState(R_CR& obj, const EVP_MAC_CTX* macTemplate, unsigned int size);

}  // namespace cryptocme

struct R_RES_LIST {
  int version;
};

struct R_LIB_CTX {
  OSSL_LIB_CTX* ossl = nullptr;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* legacyProvider = nullptr;  // single DES; absent when the module is missing
  EVP_CIPHER* ciphers[cryptocme::kCipherCount] = {};
  EVP_MD* digests[cryptocme::kDigestCount] = {};
  EVP_MAC* hmac = nullptr;
  EVP_MAC_CTX* hmacTemplates[cryptocme::kDigestCount] = {};  // digest already set
  unsigned int digestSizes[cryptocme::kDigestCount] = {};
  std::atomic<long> cryptoContexts{0};

  R_LIB_CTX() = default;
  ~R_LIB_CTX();
  R_LIB_CTX(const R_LIB_CTX&) = delete;
  R_LIB_CTX& operator=(const R_LIB_CTX&) = delete;
};

struct R_CR_CTX {
  R_LIB_CTX* lib = nullptr;
  cryptocme::SpreadCount objects;
};

struct R_CR {
  R_CR_CTX* ctx = nullptr;
  cryptocme::ErrorRecord error;
  std::variant<cryptocme::RandomState, cryptocme::CipherState, cryptocme::DigestState,
               cryptocme::MacState, cryptocme::KeyExchangeState>
      state;
};

struct R_SKEY {
  cryptocme::SecretBytes bytes;
};

struct R_PKEY_CTX {
  int type = 0;
};

struct R_PKEY {
  int type = 0;
  cryptocme::SecretBytes prime;
  cryptocme::SecretBytes generator;
  cryptocme::SecretBytes priv;
};

// Records a failure of the current kit function in obj and returns the error.
#define KV_FAIL(obj, fn, error, reason) \
  ::cryptocme::Fail((obj), (fn), kSourceFile, __LINE__, (error), (reason), false)
// The same, with OpenSSL's error queue as the detail text.
#define KV_FAIL_OPENSSL(obj, fn, error, reason) \
  ::cryptocme::Fail((obj), (fn), kSourceFile, __LINE__, (error), (reason), true)
// The test seam's check at the entry of every kit function.
#define KV_CHECK_FAULT(obj, fn)                                                   \
  do {                                                                            \
    if (const int kv_injected_ = ::cryptocme::InjectedFault(fn); kv_injected_ != 0) \
      return KV_FAIL((obj), (fn), kv_injected_, "injected fault");                \
  } while (false)
