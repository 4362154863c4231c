#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "ndis/ndis.h"

namespace {

class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NDIS_STATUS status;
    NdisAllocatePacketPoolEx(&status, &packets_, 2, 1, 24);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    NdisAllocateBufferPool(&status, &buffers_, 8);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(NdisPacketPoolUsage(packets_), 0u);
    EXPECT_EQ(ndis::BufferPoolUsage(buffers_), 0u);
    NdisFreePacketPool(packets_);
    NdisFreeBufferPool(buffers_);
    EXPECT_EQ(ndis::MemoryInUse(), 0u);
  }

  PNDIS_PACKET Packet() {
    NDIS_STATUS status;
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, packets_);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    return packet;
  }
  // A packet whose buffers hold the given pieces, in order.
  PNDIS_PACKET PacketOf(std::vector<std::vector<UCHAR>*> pieces) {
    PNDIS_PACKET packet = Packet();
    for (auto* piece : pieces) {
      NDIS_STATUS status;
      PNDIS_BUFFER buffer = nullptr;
      NdisAllocateBuffer(&status, &buffer, buffers_, piece->data(), static_cast<UINT>(piece->size()));
      EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
      NdisChainBufferAtBack(packet, buffer);
    }
    return packet;
  }
  void FreeWithBuffers(PNDIS_PACKET packet) {
    PNDIS_BUFFER buffer = nullptr;
    for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
      NdisFreeBuffer(buffer);
    NdisFreePacket(packet);
  }

  NDIS_HANDLE packets_ = nullptr;
  NDIS_HANDLE buffers_ = nullptr;
};

TEST_F(PacketTest, PoolsRunOutAtTheirCapacityAndRefillAsPacketsReturn) {
  PNDIS_PACKET taken[3];
  for (auto& packet : taken) packet = Packet();  // two descriptors and one overflow descriptor
  EXPECT_EQ(NdisPacketPoolUsage(packets_), 3u);

  NDIS_STATUS status;
  PNDIS_PACKET none = reinterpret_cast<PNDIS_PACKET>(1);
  NdisAllocatePacket(&status, &none, packets_);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(none, nullptr);

  NdisFreePacket(taken[1]);
  EXPECT_EQ(NdisPacketPoolUsage(packets_), 2u);
  PNDIS_PACKET again = Packet();
  EXPECT_EQ(again, taken[1]);  // the descriptor is reused
  NdisFreePacket(again);
  NdisFreePacket(taken[0]);
  NdisFreePacket(taken[2]);
}

TEST_F(PacketTest, AllocatedPacketIsClearWithItsProtocolReservedArea) {
  PNDIS_PACKET packet = Packet();
  ASSERT_EQ(packet->ProtocolReservedLength, 24u);
  std::memset(packet->ProtocolReserved, 0xAB, 24);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
  NdisFreePacket(packet);

  packet = Packet();
  for (UINT i = 0; i < 24; ++i) EXPECT_EQ(packet->ProtocolReserved[i], 0) << i;
  EXPECT_EQ(NDIS_GET_PACKET_STATUS(packet), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(packet->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS);
  UINT length = 99;
  UINT count = 99;
  PNDIS_BUFFER first = reinterpret_cast<PNDIS_BUFFER>(1);
  NdisQueryPacket(packet, nullptr, &count, &first, &length);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(first, nullptr);
  NdisFreePacket(packet);
}

TEST_F(PacketTest, QueryPacketCachesCountsUntilTheChainChanges) {
  std::vector<UCHAR> a(100), b(5000), c(7);
  PNDIS_PACKET packet = PacketOf({&a, &b});
  UINT pages = 0, count = 0, length = 0;
  NdisQueryPacket(packet, &pages, &count, nullptr, &length);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(length, 5100u);
  EXPECT_GE(pages, 3u);  // 5000 bytes span at least two pages, 100 bytes one
  EXPECT_TRUE(packet->Private.ValidCounts);

  // The cache answers while valid: a length changed behind its back is not seen...
  NdisAdjustBufferLength(packet->Private.Head, 50);
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &length);
  EXPECT_EQ(length, 5100u);
  // ...until the chain changes.
  NDIS_STATUS status;
  PNDIS_BUFFER front = nullptr;
  NdisAllocateBuffer(&status, &front, buffers_, c.data(), 7);
  NdisChainBufferAtFront(packet, front);
  EXPECT_FALSE(packet->Private.ValidCounts);
  PNDIS_BUFFER first = nullptr;
  NdisQueryPacket(packet, nullptr, &count, &first, &length);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(length, 7u + 50u + 5000u);
  EXPECT_EQ(first, front);
  FreeWithBuffers(packet);
}

TEST_F(PacketTest, ChainsBufferChainsAtEitherEndAndUnchains) {
  std::vector<UCHAR> a(1), b(2), c(3), d(4);
  PNDIS_PACKET packet = PacketOf({&b});
  NDIS_STATUS status;
  PNDIS_BUFFER ba = nullptr, bc = nullptr, bd = nullptr;
  NdisAllocateBuffer(&status, &ba, buffers_, a.data(), 1);
  NdisAllocateBuffer(&status, &bc, buffers_, c.data(), 3);
  NdisAllocateBuffer(&status, &bd, buffers_, d.data(), 4);
  bc->Next = bd;  // a chain of two goes on at the back
  NdisChainBufferAtBack(packet, bc);
  NdisChainBufferAtFront(packet, ba);
  std::vector<UINT> lengths;
  for (PNDIS_BUFFER buffer = packet->Private.Head; buffer != nullptr; buffer = buffer->Next)
    lengths.push_back(NdisBufferLength(buffer));
  EXPECT_EQ(lengths, (std::vector<UINT>{1, 2, 3, 4}));
  EXPECT_EQ(packet->Private.Tail, bd);

  PNDIS_BUFFER back = nullptr;
  NdisUnchainBufferAtBack(packet, &back);
  EXPECT_EQ(back, bd);
  EXPECT_EQ(packet->Private.Tail, bc);
  NdisFreeBuffer(back);
  FreeWithBuffers(packet);
}

TEST_F(PacketTest, CopiesBetweenPacketsAcrossBufferBoundaries) {
  std::vector<UCHAR> s1{1, 2, 3}, s2{4, 5, 6, 7, 8}, s3{9, 10};
  std::vector<UCHAR> d1(4, 0), d2(2, 0), d3(10, 0);
  PNDIS_PACKET source = PacketOf({&s1, &s2, &s3});
  PNDIS_PACKET target = PacketOf({&d1, &d2, &d3});

  struct Case {
    UINT destinationOffset, bytes, sourceOffset, copied;
  };
  for (const Case& c : {Case{0, 10, 0, 10}, Case{1, 5, 2, 5}, Case{3, 100, 4, 6}, Case{0, 3, 10, 0}}) {
    std::fill(d1.begin(), d1.end(), 0);
    std::fill(d2.begin(), d2.end(), 0);
    std::fill(d3.begin(), d3.end(), 0);
    UINT copied = 0;
    NdisCopyFromPacketToPacket(target, c.destinationOffset, c.bytes, source, c.sourceOffset, &copied);
    EXPECT_EQ(copied, c.copied) << c.destinationOffset << "/" << c.bytes << "/" << c.sourceOffset;
    std::vector<UCHAR> flat(d1);
    flat.insert(flat.end(), d2.begin(), d2.end());
    flat.insert(flat.end(), d3.begin(), d3.end());
    for (UINT i = 0; i < c.copied; ++i) EXPECT_EQ(flat[c.destinationOffset + i], c.sourceOffset + i + 1) << i;
  }
  FreeWithBuffers(source);
  FreeWithBuffers(target);
}

TEST_F(PacketTest, MediaSpecificInformationSetsItsFlag) {
  PNDIS_PACKET packet = Packet();
  int information = 0;
  NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(packet, &information, 4);
  EXPECT_TRUE(packet->Private.NdisPacketFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO);
  PVOID read = nullptr;
  UINT size = 0;
  NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(packet, &read, &size);
  EXPECT_EQ(read, &information);
  EXPECT_EQ(size, 4u);
  NDIS_PER_PACKET_INFO_FROM_PACKET(packet, OriginalPacketInfo) = packet;
  EXPECT_EQ(packet->PerPacketInfo[OriginalPacketInfo], packet);
  NdisFreePacket(packet);
}

TEST(PacketPool, FreedWithPacketsOutLivesUntilTheLastReturns) {
  NDIS_STATUS status;
  NDIS_HANDLE pool = nullptr;
  NdisAllocatePacketPool(&status, &pool, 2, 8);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, pool);
  NdisFreePacketPool(pool);
  EXPECT_GT(ndis::MemoryInUse(), 0u);
  packet->ProtocolReserved[7] = 1;  // still valid memory
  NdisFreePacket(packet);
  EXPECT_EQ(ndis::MemoryInUse(), 0u);
}

TEST(PacketPoolDeath, FreeingAPacketTwiceStops) {
  NDIS_STATUS status;
  NDIS_HANDLE pool = nullptr;
  NdisAllocatePacketPool(&status, &pool, 1, 0);
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, pool);
  NdisFreePacket(packet);
  EXPECT_DEATH(NdisFreePacket(packet), "not an allocated descriptor");
  NdisFreePacketPool(pool);
}

}  // namespace
