#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ndis/ndis.h"

namespace {

TEST(NdisSpinLock, SerialisesWriters) {
  NDIS_SPIN_LOCK lock;
  NdisAllocateSpinLock(&lock);
  long counter = 0;  // guarded by the lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        NdisAcquireSpinLock(&lock);
        ++counter;
        NdisReleaseSpinLock(&lock);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
  NdisFreeSpinLock(&lock);
}

TEST(NdisReadWriteLock, ReadersShareAndWritersExclude) {
  NDIS_RW_LOCK lock;
  NdisInitializeReadWriteLock(&lock);
  LOCK_STATE first{}, second{};
  NdisAcquireReadWriteLock(&lock, FALSE, &first);
  std::atomic<bool> otherReader{false};
  std::thread([&] {
    LOCK_STATE state{};
    NdisAcquireReadWriteLock(&lock, FALSE, &state);  // a second reader gets in at once
    otherReader = true;
    NdisReleaseReadWriteLock(&lock, &state);
  }).join();
  EXPECT_TRUE(otherReader);
  NdisAcquireReadWriteLock(&lock, FALSE, &second);  // the same reader again
  NdisReleaseReadWriteLock(&lock, &second);

  std::atomic<bool> written{false};
  std::thread writer([&] {
    LOCK_STATE state{};
    NdisAcquireReadWriteLock(&lock, TRUE, &state);
    written = true;
    NdisReleaseReadWriteLock(&lock, &state);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(written);  // kept out while the read lock is held
  NdisReleaseReadWriteLock(&lock, &first);
  writer.join();
  EXPECT_TRUE(written);
  ndis::FreeReadWriteLock(&lock);
}

}  // namespace
