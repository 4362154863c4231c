// Packets from several threads at once: against one SA's anti-replay window (every number is
// committed at most once, the window never moves backwards, the drops add up), and through cipher
// and MAC contexts of their own over the engine context's one crypto library handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kvtp/road/anti_replay.h"
#include "kvtp/road/crypto_glue.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"

namespace {

// One SA's anti-replay window, numbers from 1 and `size` wide, with the lock its updates take and
// an engine context of its own for the counters.
struct ReplayWindow {
  explicit ReplayWindow(std::uint32_t size) : window{1, size, &bottom, bitmap} { os_spinlock_init(&lock); }
  ~ReplayWindow() {
    os_spinlock_free(&lock);
    delete context;
  }
  ReplayWindow(const ReplayWindow&) = delete;
  ReplayWindow& operator=(const ReplayWindow&) = delete;

  IPSecEngineContext* context = new IPSecEngineContext{};
  os_spinlock lock;
  std::uint32_t bottom = 0;
  AntiReplayBitmap bitmap;
  const AntiReplayWindow window;
};

TEST(AntiReplayConcurrency, EachNumberIsCommittedOnceAndTheWindowOnlyMovesUp) {
  constexpr std::uint32_t kWindow = 32;
  constexpr std::uint32_t kNumbers = 20000;
  constexpr int kThreads = 4;

  // Every number three times, locally shuffled so that copies and near neighbours meet.
  std::vector<std::uint32_t> traffic;
  for (std::uint32_t n = 1; n <= kNumbers; ++n)
    for (int copy = 0; copy < 3; ++copy) traffic.push_back(n);
  std::mt19937 random(11);
  for (std::size_t at = 0; at + 96 <= traffic.size(); at += 48)
    std::shuffle(traffic.begin() + static_cast<std::ptrdiff_t>(at),
                 traffic.begin() + static_cast<std::ptrdiff_t>(at + 96), random);

  ReplayWindow replay(kWindow);
  ASSERT_EQ(AntiReplay_initialize(&replay.window), 0u);

  std::vector<std::atomic<std::uint32_t>> committed(kNumbers + 1);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint32_t> drops{0};
  std::atomic<bool> went_back{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::uint32_t seen_bottom = 0;
      for (std::size_t at; (at = next.fetch_add(1)) < traffic.size();) {
        const std::uint32_t sequence = traffic[at];
        std::uint32_t status = AntiReplay_check(replay.context, &replay.window, sequence);
        if (status == IPSEC_SUCCESS) status = AntiReplay_update(replay.context, &replay.lock, &replay.window, sequence);
        if (status == IPSEC_SUCCESS) {
          committed[sequence].fetch_add(1);
        } else {
          EXPECT_EQ(status, IPSEC_CONSUMED);
          drops.fetch_add(1);
        }
        os_spinlock_acquire(&replay.lock);
        const std::uint32_t now = replay.bottom;
        os_spinlock_release(&replay.lock);
        if (now < seen_bottom) went_back = true;
        seen_bottom = now;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::uint32_t accepted = 0;
  for (std::uint32_t n = 1; n <= kNumbers; ++n) {
    ASSERT_LE(committed[n].load(), 1u) << "number " << n << " committed twice";
    accepted += committed[n].load();
  }
  EXPECT_FALSE(went_back);
  EXPECT_EQ(committed[kNumbers].load(), 1u);  // the highest number can never fall below the window
  EXPECT_EQ(replay.bottom, kNumbers - kWindow + 1);
  EXPECT_EQ(accepted + drops.load(), traffic.size());
  EXPECT_EQ(std::uint64_t{engine_total(replay.context, &IPSecEngineCounters::replay_below_window)} +
                engine_total(replay.context, &IPSecEngineCounters::replay_seen),
            drops.load());
}

// The check reads the window without the lock while the update shifts it: it may let a recorded
// number through (the update then drops it), but never refuses one that was not recorded. The
// numbers 4k and 4k + 1 are committed in order, the shifts moving the window by 3 and 1 places;
// the numbers 4k + 2 and 4k + 3 checked beside them are never recorded, so no check may find one
// seen (a bit read against a bottom it no longer belongs to would).
TEST(AntiReplayConcurrency, TheLockFreeCheckNeverRefusesAnUnrecordedNumber) {
  constexpr std::uint32_t kWindow = 64;
  constexpr std::uint32_t kLast = 60000;
  constexpr int kCheckers = 3;
  ReplayWindow replay(kWindow);
  ASSERT_EQ(AntiReplay_initialize(&replay.window), 0u);
  std::atomic<std::uint32_t> top{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> checkers;
  std::atomic<std::uint64_t> checks{0};
  for (int t = 0; t < kCheckers; ++t)
    checkers.emplace_back([&, t] {
      for (std::uint32_t k = 0; !done.load(); ++k) {
        // An unrecorded number inside the window or just above it.
        const std::uint32_t near = top.load() + 9 - (k * 7 + static_cast<std::uint32_t>(t)) % 48;
        AntiReplay_check(replay.context, &replay.window, (near & ~3u) | 2u | (k & 1u));
        checks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::uint32_t refused = 0;
  for (std::uint32_t n = 4; n + 1 <= kLast; n += 4) {
    for (std::uint32_t m : {n, n + 1})
      if (AntiReplay_update(replay.context, &replay.lock, &replay.window, m) != IPSEC_SUCCESS) ++refused;
    top.store(n + 1);
  }
  done.store(true);
  for (std::thread& thread : checkers) thread.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_GT(checks.load(), 0u);
  EXPECT_EQ(engine_total(replay.context, &IPSecEngineCounters::replay_seen), 0u) << "an unrecorded number was refused as seen";
  // The committed numbers are still told apart: the last one is recorded, one below the window
  // is refused as such.
  constexpr std::uint32_t kTop = (kLast - 1) / 4 * 4 + 1;
  EXPECT_EQ(AntiReplay_check(replay.context, &replay.window, kTop), IPSEC_CONSUMED);
  EXPECT_EQ(engine_total(replay.context, &IPSecEngineCounters::replay_seen), 1u);
  EXPECT_EQ(AntiReplay_check(replay.context, &replay.window, kTop - kWindow), IPSEC_CONSUMED);
}

std::uint32_t Append(void* data, const std::uint8_t* bytes, std::uint32_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(data);
  out->insert(out->end(), bytes, bytes + length);
  return IPSEC_SUCCESS;
}

// One packet as ESP would treat it: a random IV from the shared handle, AES-CBC both ways and an
// HMAC-SHA1-96 over the ciphertext, each through a context of the packet's own.
bool OnePacket(CryptoLib* library, const std::vector<std::uint8_t>& payload, std::uint8_t* icv) {
  static const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t iv[16];
  if (crypto_lib_random_generate_data(library, iv, sizeof iv) != IPSEC_SUCCESS) return false;
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> opened;
  for (std::uint32_t direction : {CRYPTO_ENCRYPT, CRYPTO_DECRYPT}) {
    const std::vector<std::uint8_t>& in = direction == CRYPTO_ENCRYPT ? payload : sealed;
    std::vector<std::uint8_t>* out = direction == CRYPTO_ENCRYPT ? &sealed : &opened;
    CryptoLibCipherContextLocal* cipher = nullptr;
    if (crypto_cipher_initialize(&cipher, library, CRYPTO_CIPHER_AES_CBC, direction, Append, out, kKey, 16, iv, 16) !=
        IPSEC_SUCCESS)
      return false;
    const bool ok = crypto_cipher_process_block(cipher, in.data(), 7) == IPSEC_SUCCESS &&
                    crypto_cipher_process_block(cipher, in.data() + 7, static_cast<std::uint32_t>(in.size() - 7)) ==
                        IPSEC_SUCCESS &&
                    crypto_cipher_complete(cipher) == IPSEC_SUCCESS;
    crypto_cipher_free(cipher);
    if (!ok) return false;
  }
  if (opened != payload) return false;
  CryptoLibHashContextLocal* mac = nullptr;
  if (crypto_hash_initialize(&mac, library, CRYPTO_HASH_MAC, CRYPTO_DIGEST_SHA1, kKey, 16) != IPSEC_SUCCESS)
    return false;
  const bool ok = crypto_hash_process_block(mac, payload.data(), static_cast<std::uint32_t>(payload.size())) ==
                      IPSEC_SUCCESS &&
                  crypto_hash_complete(mac, icv, 12) == IPSEC_SUCCESS;
  crypto_hash_free(mac);
  return ok;
}

TEST(PacketCryptoConcurrency, PacketsOfManyThreadsShareOneLibraryHandle) {
  CryptoLib* library = nullptr;
  ASSERT_EQ(crypto_lib_initialize(&library), 0u);
  std::vector<std::uint8_t> payload(64);
  for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 13);
  std::uint8_t expected[12];
  ASSERT_TRUE(OnePacket(library, payload, expected));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int packet = 0; packet < 200; ++packet) {
        std::uint8_t icv[12];
        if (!OnePacket(library, payload, icv) || std::memcmp(icv, expected, sizeof icv) != 0) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(os_allocation_total(), 0u) << "a packet's context was left allocated";
  crypto_lib_free(library);
}

}  // namespace
