// Per-thread stores of prepared cipher and MAC contexts and of random bytes.
//
// A cipher or MAC object is made and freed for every packet, always with one of a few keys: what
// costs is the key set-up (the AES key schedule, the HMAC pads) and making and freeing the
// OpenSSL contexts. So a context freed with its object is kept, keyed, in the freeing thread's
// store, and an object initialised for the same algorithm, direction and key on that thread takes
// it back and only sets its IV (a cipher) or restarts from the absorbed pads (a MAC). Likewise
// random bytes are drawn from the process's one generator in blocks per thread and handed out
// piecewise.
//
// Bounds: a store keeps at most kEntries keys (kWays in each of kSets sets, a key's set chosen by
// a hash of it under a secret of the process: a thread's working set of 64 SAs, a cipher and a
// MAC key each, stays whole) with kIdlePerEntry contexts each; a key unused for
// kUnusedLimitMs is dropped at the next sweep, and every thread's use of the kit sweeps its own
// store every kSweepMs and, at the same pace, every other thread's (while no thread uses the kit
// nothing expires: the library context's free or the thread's end empties a store then). Keys
// are compared in constant time. Whatever leaves a store is wiped: the key copy here, the
// contexts by OpenSSL's own free, which clears the key schedules and pads. A seed makes every
// buffered random block stale and wipes it at once; a change of the kit's locks, or a fork (in
// the child), makes them stale, and each is wiped when its thread next draws.
//
// Each store belongs to its thread and has a lock of its own, which that thread takes for every
// use and other threads only to sweep it, to wipe its random block after a seed or to drop what
// a library context that is going away left there.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A spare block is out of bounds until it is taken again, so a use after free is still caught.
#define KV_SPARE_PUT(block, size) ASAN_POISON_MEMORY_REGION((block), (size))
#define KV_SPARE_TAKE(block, size) ASAN_UNPOISON_MEMORY_REGION((block), (size))
#else
#define KV_SPARE_PUT(block, size) ((void)(block), (void)(size))
#define KV_SPARE_TAKE(block, size) ((void)(block), (void)(size))
#endif

namespace cryptocme {
namespace {

constexpr int kSets = 32;
constexpr int kWays = 16;
constexpr int kEntries = kSets * kWays;
constexpr int kIdlePerEntry = 4;
constexpr unsigned int kMaxKey = 64;  // longer keys (HMAC hashes them) are not kept
constexpr unsigned int kMaxChain = EVP_MAX_BLOCK_LENGTH;
constexpr long long kUnusedLimitMs = 1000;
constexpr long long kSweepMs = 250;
constexpr unsigned int kRandomBlock = 2048;
constexpr unsigned int kMaxFromBlock = 64;  // a larger draw goes straight to the generator
constexpr int kSpareBlocks = 8;             // of each kind of object block, per thread

enum class Kind { kNone, kCipher, kMac };

struct Entry {
  Kind kind = Kind::kNone;
  std::uint64_t id = 0;   // its place in the store in the low bits (kEntries of them), then a serial
  const R_LIB_CTX* lib = nullptr;
  const void* algorithm = nullptr;  // the EVP_CIPHER, or the MAC template
  bool encrypt = false;
  bool padding = false;
  unsigned int keyLength = 0;
  unsigned char key[kMaxKey] = {};
  long long lastUse = 0;
  void* idle[kIdlePerEntry] = {};
  // A cipher context's chaining block as it was left (its last ciphertext block), when known.
  unsigned char chain[kIdlePerEntry][kMaxChain] = {};
  unsigned int chainLength[kIdlePerEntry] = {};
  int idleCount = 0;
};

void FreeContext(Kind kind, void* context) {
  if (kind == Kind::kCipher) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context));
  if (kind == Kind::kMac) FreeMacPads(static_cast<MacPads*>(context));
}

// Frees the entry's contexts and wipes its key; the entry is empty afterwards.
void Drop(Entry& entry) {
  for (int i = 0; i < entry.idleCount; ++i) FreeContext(entry.kind, entry.idle[i]);
  OPENSSL_cleanse(entry.key, sizeof entry.key);
  OPENSSL_cleanse(entry.chain, sizeof entry.chain);
  entry = Entry{};
}

std::atomic<std::uint64_t> g_nextId{1};
static_assert((kEntries & (kEntries - 1)) == 0);
constexpr unsigned kIdShift = 9;
static_assert((1u << kIdShift) == kEntries);

// The secret the tags are keyed with, drawn once per process.
std::uint64_t TagSecret() {
  static const std::uint64_t secret = [] {
    std::uint64_t value = 0x9E3779B97F4A7C15ull;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
      value ^= reinterpret_cast<std::uintptr_t>(&value);
    return value;
  }();
  return secret;
}

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

// The tag of a key with its setting: equal for equal keys; the set is its top bits.
std::uint64_t Tag(Kind kind, const R_LIB_CTX* lib, const void* algorithm, bool encrypt, bool padding,
                  const unsigned char* key, unsigned int keyLength) {
  const std::uint64_t setting = reinterpret_cast<std::uintptr_t>(lib) ^
                                (reinterpret_cast<std::uintptr_t>(algorithm) << 1) ^
                                (static_cast<std::uint64_t>(kind) << 56) ^ (std::uint64_t{encrypt} << 58) ^
                                (std::uint64_t{padding} << 59) ^ (std::uint64_t{keyLength} << 40);
  std::uint64_t h = TagSecret() ^ Mix(setting);
  for (unsigned int i = 0; i < keyLength; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, key + i, keyLength - i < 8 ? keyLength - i : 8);
    h = Mix(h ^ word) + TagSecret();
  }
  return h;
}
int SetOf(std::uint64_t tag) { return static_cast<int>(tag >> 59) % kSets; }
std::atomic<std::uint64_t> g_randomEpoch{1};  // raised under R_LOCK_RANDOM
std::atomic<long long> g_clockOffsetMs{0};
std::atomic<long long> g_nextGlobalSweep{0};

// A child of fork() has a copy of the forking thread's block: it must not hand out what the
// parent hands out too.
void StaleInChild() { g_randomEpoch.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int g_forkHandler = pthread_atfork(nullptr, nullptr, StaleInChild);

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
         g_clockOffsetMs.load(std::memory_order_relaxed);
}

// A store's lock. Its own thread takes it for every use and finds it free but for a sweep or wipe
// from another thread, which is short: so a take is one exchange and a release one store, and a
// thread that finds it held yields until it is free.
class StoreLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) sched_yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct Store {
  StoreLock lock;
  Entry entries[kEntries];
  // Each entry's tag (the hash of its key and setting), side by side, so that a look-up reads a
  // line or two of its set and only the entry whose tag matches; a tag left by a dropped entry is
  // told apart by the entry itself.
  std::uint64_t tags[kEntries] = {};
  // The entry each kind of take found last (cipher encrypting, decrypting, MAC): tried first.
  Entry* lastUsed[3] = {};
  long long nextSweep = 0;
  unsigned char* random = nullptr;  // kRandomBlock bytes once drawn
  unsigned int randomUsed = kRandomBlock;
  std::uint64_t randomEpoch = 0;
  // Spare object blocks; only the store's own thread uses them, so they need no lock.
  void* spare[static_cast<int>(BlockKind::kCount)][kSpareBlocks] = {};
  int spareCount[static_cast<int>(BlockKind::kCount)] = {};
  std::size_t spareSize[static_cast<int>(BlockKind::kCount)] = {};

  // With the lock held.
  void Sweep(long long now) {
    for (Entry& entry : entries) {
      if (entry.kind != Kind::kNone && now - entry.lastUse >= kUnusedLimitMs) Drop(entry);
    }
    nextSweep = now + kSweepMs;
  }
  void WipeRandom() {
    if (random != nullptr) {
      OPENSSL_cleanse(random, kRandomBlock);
      delete[] random;
    }
    random = nullptr;
    randomUsed = kRandomBlock;
  }
  void Clear() {
    for (Entry& entry : entries) {
      if (entry.kind != Kind::kNone) Drop(entry);
    }
    WipeRandom();
    for (int kind = 0; kind < static_cast<int>(BlockKind::kCount); ++kind) {
      while (spareCount[kind] > 0) {
        void* block = spare[kind][--spareCount[kind]];
        KV_SPARE_TAKE(block, spareSize[kind]);
        ::operator delete(block);
      }
    }
  }
};

// Every thread's store; the lock is taken before any store's.
struct Registry {
  std::mutex lock;
  std::vector<Store*> stores;
};
Registry& Stores() {
  static Registry* registry = new Registry;  // never destroyed: threads may outlive static teardown
  return *registry;
}

// This thread's store, in a variable with neither constructor nor destructor: reading it costs
// no check of the owner's set-up (below), which every use of the store would otherwise pay.
KV_THREAD_LOCAL Store* t_store = nullptr;

// Frees the thread's store when the thread ends.
struct StoreOwner {
  Store* store = nullptr;
  bool gone = false;  // the thread is ending: no store is made for it any more
  ~StoreOwner() {
    gone = true;
    if (store == nullptr) return;
    Registry& registry = Stores();
    std::lock_guard<std::mutex> hold(registry.lock);
    {
      std::lock_guard<StoreLock> own(store->lock);
      store->Clear();
    }
    registry.stores.erase(std::find(registry.stores.begin(), registry.stores.end(), store));
    delete store;
    store = nullptr;
    t_store = nullptr;
  }
};
KV_THREAD_LOCAL StoreOwner t_owner;

Store* MakeThisThreadStore();

inline Store* ThisThreadStore() {
  if (t_store != nullptr) [[likely]] return t_store;
  return MakeThisThreadStore();
}

Store* MakeThisThreadStore() {
  if (t_owner.store != nullptr) return t_owner.store;
  if (t_owner.gone) return nullptr;
  auto* store = new (std::nothrow) Store;
  if (store == nullptr) return nullptr;
  Registry& registry = Stores();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.stores.push_back(store);
  t_owner.store = store;
  t_store = store;
  return store;
}

// Sweeps the other threads' stores when it is time; never with a store's lock held.
void SweepOthers(long long now) {
  long long due = g_nextGlobalSweep.load(std::memory_order_relaxed);
  if (now < due || !g_nextGlobalSweep.compare_exchange_strong(due, now + kSweepMs)) return;
  Registry& registry = Stores();
  std::lock_guard<std::mutex> hold(registry.lock);
  for (Store* store : registry.stores) {
    std::lock_guard<StoreLock> own(store->lock);
    store->Sweep(now);
  }
}

// Whether two keys of `length` bytes are equal, in time that depends on the length only.
bool SameKey(const unsigned char* a, const unsigned char* b, unsigned int length) {
  std::uint64_t difference = 0;
  unsigned int i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    difference |= x ^ y;
  }
  for (; i < length; ++i) difference |= static_cast<std::uint64_t>(a[i] ^ b[i]);
  return difference == 0;
}

// Whether the entry holds this key with this setting (an empty entry holds none).
inline bool Matches(const Entry& entry, Kind kind, const R_LIB_CTX* lib, const void* algorithm, bool encrypt,
                    bool padding, const unsigned char* key, unsigned int keyLength) {
  return entry.kind == kind && entry.lib == lib && entry.algorithm == algorithm && entry.encrypt == encrypt &&
         entry.padding == padding && entry.keyLength == keyLength && SameKey(entry.key, key, keyLength);
}

Entry* Find(Store& store, std::uint64_t tag, Kind kind, const R_LIB_CTX* lib, const void* algorithm, bool encrypt,
            bool padding, const unsigned char* key, unsigned int keyLength) {
  const int first = SetOf(tag) * kWays;
  for (int i = first; i != first + kWays; ++i) {
    if (store.tags[i] != tag) continue;
    Entry& entry = store.entries[i];
    if (Matches(entry, kind, lib, algorithm, encrypt, padding, key, keyLength)) return &entry;
  }
  return nullptr;
}

Entry* FindById(Store& store, std::uint64_t id) {
  Entry& entry = store.entries[id & (kEntries - 1)];
  return entry.kind != Kind::kNone && entry.id == id ? &entry : nullptr;
}

// A new entry for the key in its set, in place of an empty one or of the one used longest ago.
Entry& Insert(Store& store, std::uint64_t tag, Kind kind, const R_LIB_CTX* lib, const void* algorithm, bool encrypt,
              bool padding, const unsigned char* key, unsigned int keyLength, long long now) {
  Entry* set = &store.entries[SetOf(tag) * kWays];
  Entry* slot = set;
  for (Entry* it = set; it != set + kWays; ++it) {
    Entry& entry = *it;
    if (entry.kind == Kind::kNone) {
      slot = &entry;
      break;
    }
    if (entry.lastUse < slot->lastUse) slot = &entry;
  }
  if (slot->kind != Kind::kNone) Drop(*slot);
  slot->kind = kind;
  slot->id = (g_nextId.fetch_add(1, std::memory_order_relaxed) << kIdShift) |
             static_cast<std::uint64_t>(slot - store.entries);
  store.tags[slot - store.entries] = tag;
  slot->lib = lib;
  slot->algorithm = algorithm;
  slot->encrypt = encrypt;
  slot->padding = padding;
  slot->keyLength = keyLength;
  std::memcpy(slot->key, key, keyLength);
  slot->lastUse = now;
  return *slot;
}

// Takes an idle keyed context for the key, or notes the key so that the context the caller
// makes goes back here. *id names the entry (0: not kept).
void* Take(Kind kind, const R_LIB_CTX* lib, const void* algorithm, bool encrypt, bool padding,
           const unsigned char* key, unsigned int keyLength, std::uint64_t* id, unsigned char* chain = nullptr,
           unsigned int* chainLength = nullptr) {
  *id = 0;
  if (chainLength != nullptr) *chainLength = 0;
  if (keyLength > kMaxKey) return nullptr;
  Store* store = ThisThreadStore();
  if (store == nullptr) return nullptr;
  const long long now = NowMs();
  void* context = nullptr;
  {
    std::lock_guard<StoreLock> own(store->lock);
    if (now >= store->nextSweep) store->Sweep(now);
    // A packet mostly uses the key the last one of its kind and direction used.
    Entry*& last = store->lastUsed[kind == Kind::kMac ? 2 : encrypt ? 0 : 1];
    Entry* entry = last;
    if (entry == nullptr || !Matches(*entry, kind, lib, algorithm, encrypt, padding, key, keyLength)) {
      const std::uint64_t tag = Tag(kind, lib, algorithm, encrypt, padding, key, keyLength);
      entry = Find(*store, tag, kind, lib, algorithm, encrypt, padding, key, keyLength);
      if (entry == nullptr) entry = &Insert(*store, tag, kind, lib, algorithm, encrypt, padding, key, keyLength, now);
      last = entry;
    }
    entry->lastUse = now;
    *id = entry->id;
    if (entry->idleCount > 0) {
      const int i = --entry->idleCount;
      context = entry->idle[i];
      if (chainLength != nullptr && entry->chainLength[i] != 0) {
        std::memcpy(chain, entry->chain[i], entry->chainLength[i]);
        *chainLength = entry->chainLength[i];
      }
    }
  }
  SweepOthers(now);
  return context;
}

// Keeps the context under its entry on this thread, or frees it.
void Give(Kind kind, void* context, std::uint64_t id, const unsigned char* chain = nullptr,
          unsigned int chainLength = 0) {
  if (context == nullptr) return;
  if (id != 0 && chainLength <= kMaxChain) {
    if (Store* store = ThisThreadStore(); store != nullptr) {
      std::lock_guard<StoreLock> own(store->lock);
      Entry* entry = FindById(*store, id);
      if (entry != nullptr && entry->kind == kind && entry->idleCount < kIdlePerEntry) {
        const int i = entry->idleCount++;
        entry->idle[i] = context;
        entry->chainLength[i] = chainLength;
        if (chainLength != 0) std::memcpy(entry->chain[i], chain, chainLength);
        return;
      }
    }
  }
  FreeContext(kind, context);
}

}  // namespace

EVP_CIPHER_CTX* TakeCipherContext(const R_LIB_CTX* lib, const EVP_CIPHER* cipher, bool encrypt, bool padding,
                                  const unsigned char* key, unsigned int keyLength, std::uint64_t* id,
                                  unsigned char* chain, unsigned int* chainLength) {
  return static_cast<EVP_CIPHER_CTX*>(
      Take(Kind::kCipher, lib, cipher, encrypt, padding, key, keyLength, id, chain, chainLength));
}

void GiveCipherContext(EVP_CIPHER_CTX* context, std::uint64_t id, const unsigned char* chain,
                       unsigned int chainLength) {
  Give(Kind::kCipher, context, id, chain, chainLength);
}

MacPads* TakeMacPads(const R_LIB_CTX* lib, const EVP_MAC_CTX* macTemplate, const unsigned char* key,
                     unsigned int keyLength, std::uint64_t* id) {
  return static_cast<MacPads*>(Take(Kind::kMac, lib, macTemplate, false, false, key, keyLength, id));
}

void GiveMacPads(MacPads* pads, std::uint64_t id) { Give(Kind::kMac, pads, id); }

bool DrawRandom(unsigned char* out, unsigned int count) {
  Store* store = count <= kMaxFromBlock ? ThisThreadStore() : nullptr;
  if (store == nullptr) {
    KitLock lock(R_LOCK_RANDOM);
    // The private generator of the chain: what is drawn here may well become a key.
    return RAND_priv_bytes_ex(nullptr, out, count, 0) == 1;
  }
  std::lock_guard<StoreLock> own(store->lock);
  if (store->random == nullptr) {
    store->random = new (std::nothrow) unsigned char[kRandomBlock];
    if (store->random == nullptr) return false;
    store->randomUsed = kRandomBlock;
  }
  if (store->randomEpoch != g_randomEpoch.load(std::memory_order_acquire) ||
      kRandomBlock - store->randomUsed < count) {
    OPENSSL_cleanse(store->random, kRandomBlock);
    store->randomUsed = kRandomBlock;
    KitLock lock(R_LOCK_RANDOM);
    if (RAND_priv_bytes_ex(nullptr, store->random, kRandomBlock, 0) != 1) return false;
    store->randomEpoch = g_randomEpoch.load(std::memory_order_relaxed);
    store->randomUsed = 0;
  }
  unsigned char* piece = store->random + store->randomUsed;
  std::memcpy(out, piece, count);
  Wipe(piece, count);  // handed out: not kept here as well
  store->randomUsed += count;
  return true;
}

void* TakeBlock(BlockKind kind, std::size_t size) {
  const int k = static_cast<int>(kind);
  if (Store* store = ThisThreadStore(); store != nullptr && store->spareCount[k] > 0) {
    void* block = store->spare[k][--store->spareCount[k]];
    KV_SPARE_TAKE(block, size);
    return block;
  }
  return ::operator new(size, std::nothrow);
}

void GiveBlock(BlockKind kind, void* block, std::size_t size) {
  if (block == nullptr) return;
  const int k = static_cast<int>(kind);
  if (Store* store = ThisThreadStore(); store != nullptr && store->spareCount[k] < kSpareBlocks) {
    store->spare[k][store->spareCount[k]++] = block;
    store->spareSize[k] = size;
    KV_SPARE_PUT(block, size);
    return;
  }
  ::operator delete(block);
}

void MarkRandomStale() { g_randomEpoch.fetch_add(1, std::memory_order_acq_rel); }

void WipeRandomBlocks() {
  Registry& registry = Stores();
  std::lock_guard<std::mutex> hold(registry.lock);
  for (Store* store : registry.stores) {
    std::lock_guard<StoreLock> own(store->lock);
    store->WipeRandom();
  }
}

void ForgetLibrary(const R_LIB_CTX* lib) {
  Registry& registry = Stores();
  std::lock_guard<std::mutex> hold(registry.lock);
  for (Store* store : registry.stores) {
    std::lock_guard<StoreLock> own(store->lock);
    for (Entry& entry : store->entries) {
      if (entry.kind != Kind::kNone && entry.lib == lib) Drop(entry);
    }
  }
}

}  // namespace cryptocme

namespace cryptocme_test {

void AdvanceCacheClock(long milliseconds) {
  cryptocme::g_clockOffsetMs.fetch_add(milliseconds, std::memory_order_relaxed);
}

long CachedKeys() {
  using cryptocme::Kind;
  cryptocme::Registry& registry = cryptocme::Stores();
  std::lock_guard<std::mutex> hold(registry.lock);
  long keys = 0;
  for (cryptocme::Store* store : registry.stores) {
    std::lock_guard<cryptocme::StoreLock> own(store->lock);
    for (const cryptocme::Entry& entry : store->entries) keys += entry.kind != Kind::kNone ? 1 : 0;
  }
  return keys;
}

}  // namespace cryptocme_test
