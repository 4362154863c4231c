// Packet pools used by several threads at once: whatever thread freed a descriptor, any thread
// can take it again, down to the pool's last one, and none is lost on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ndis/ndis.h"

namespace {

NDIS_HANDLE PacketPool(UINT capacity) {
  NDIS_STATUS status;
  NDIS_HANDLE pool = nullptr;
  NdisAllocatePacketPool(&status, &pool, capacity, 0);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  return pool;
}

// Every descriptor of the pool, taken on the calling thread; empty when one was missing.
std::vector<PNDIS_PACKET> TakeAll(NDIS_HANDLE pool, UINT capacity) {
  std::vector<PNDIS_PACKET> all;
  for (UINT i = 0; i < capacity; ++i) {
    NDIS_STATUS status;
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, pool);
    if (status != NDIS_STATUS_SUCCESS) break;
    all.push_back(packet);
  }
  return all;
}

// What other threads freed, while they still run and after they ended, another thread takes again
// down to the last descriptor.
TEST(PacketPoolThreads, WhatOtherThreadsFreedIsTakenAgainToTheLast) {
  constexpr UINT kCapacity = 256;
  NDIS_HANDLE pool = PacketPool(kCapacity);
  std::atomic<int> freed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<PNDIS_PACKET> some = TakeAll(pool, kCapacity / 8);
      EXPECT_EQ(some.size(), kCapacity / 8);
      for (PNDIS_PACKET packet : some) NdisFreePacket(packet);
      ++freed;
      freed.notify_all();
      done.wait(false);
    });
  }
  for (int seen = freed.load(); seen != 4; seen = freed.load()) freed.wait(seen);
  EXPECT_EQ(NdisPacketPoolUsage(pool), 0u);
  std::vector<PNDIS_PACKET> all = TakeAll(pool, kCapacity);
  EXPECT_EQ(all.size(), kCapacity) << "while the threads run";
  for (PNDIS_PACKET packet : all) NdisFreePacket(packet);
  done = true;
  done.notify_all();
  for (std::thread& thread : threads) thread.join();
  all = TakeAll(pool, kCapacity);
  EXPECT_EQ(all.size(), kCapacity) << "after they ended";
  for (PNDIS_PACKET packet : all) NdisFreePacket(packet);
  NdisFreePacketPool(pool);
  EXPECT_EQ(ndis::MemoryInUse(), 0u);
}

TEST(PacketPoolThreads, ThreadsTakingAndFreeingAtOnceLoseNone) {
  constexpr UINT kCapacity = 512;
  NDIS_HANDLE pool = PacketPool(kCapacity);
  std::mutex lock;
  std::vector<PNDIS_PACKET> handed;  // freed by another thread than took them
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        std::vector<PNDIS_PACKET> mine = TakeAll(pool, 1 + (round + t) % 8);
        for (PNDIS_PACKET packet : mine) {
          packet->Private.TotalLength = static_cast<UINT>(t);  // the descriptor is this thread's alone
        }
        for (std::size_t i = 0; i < mine.size(); ++i) {
          if (i == 0 && round % 3 == 0) {
            std::lock_guard<std::mutex> hold(lock);
            handed.push_back(mine[i]);
          } else {
            NdisFreePacket(mine[i]);
          }
        }
        std::vector<PNDIS_PACKET> theirs;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (handed.size() > 16) theirs.swap(handed);
        }
        for (PNDIS_PACKET packet : theirs) NdisFreePacket(packet);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (PNDIS_PACKET packet : handed) NdisFreePacket(packet);
  EXPECT_EQ(NdisPacketPoolUsage(pool), 0u);
  std::vector<PNDIS_PACKET> all = TakeAll(pool, kCapacity);
  EXPECT_EQ(all.size(), kCapacity);
  for (PNDIS_PACKET packet : all) NdisFreePacket(packet);
  NdisFreePacketPool(pool);
  EXPECT_EQ(ndis::MemoryInUse(), 0u);
}

TEST(PacketPoolThreads, AFreedPoolGoesWithItsLastPacketFreedOnAnotherThread) {
  constexpr UINT kCapacity = 256;
  NDIS_HANDLE pool = PacketPool(kCapacity);
  std::vector<PNDIS_PACKET> out = TakeAll(pool, 2);
  ASSERT_EQ(out.size(), 2u);
  NdisFreePacket(out[0]);
  NdisFreePacketPool(pool);
  EXPECT_NE(ndis::MemoryInUse(), 0u);  // one packet is still out
  std::thread([&] { NdisFreePacket(out[1]); }).join();
  EXPECT_EQ(ndis::MemoryInUse(), 0u);
  NDIS_HANDLE next = PacketPool(kCapacity);
  std::vector<PNDIS_PACKET> all = TakeAll(next, kCapacity + 1);
  EXPECT_EQ(all.size(), kCapacity);
  for (PNDIS_PACKET packet : all) NdisFreePacket(packet);
  NdisFreePacketPool(next);
  EXPECT_EQ(ndis::MemoryInUse(), 0u);
}

}  // namespace
