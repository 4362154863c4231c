// The buffer-chain cursor, the Internet checksum and its incremental update, the pseudo-header
// sum and the UDP header builder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/road/packet_util.h"
#include "ndis/ndis.h"

namespace {

// A chain of buffers over the pieces, kept for the test's life.
class Chain {
 public:
  // The buffers point straight into the vectors of pieces_, so those must not be resized once the
  // chain is built. A write through a cursor is a write to pieces_, which is how Flat() can show
  // it.
  explicit Chain(std::vector<std::vector<UCHAR>> pieces) : pieces_(std::move(pieces)) {
    NDIS_STATUS status;
    NdisAllocateBufferPool(&status, &pool_, static_cast<UINT>(pieces_.size()));
    // link is the slot for the next buffer: head_ at first, then the Next of the buffer just made.
    // This keeps the chain in the order of the pieces with no special case for the first one.
    PNDIS_BUFFER* link = &head_;
    for (auto& piece : pieces_) {
      NdisAllocateBuffer(&status, link, pool_, piece.data(), static_cast<UINT>(piece.size()));
      link = &(*link)->Next;
    }
  }
  ~Chain() {
    for (PNDIS_BUFFER buffer = head_; buffer != nullptr;) {
      // Next has to be read before the buffer is freed, and the pool goes last because the buffers
      // came from it.
      PNDIS_BUFFER next = buffer->Next;
      NdisFreeBuffer(buffer);
      buffer = next;
    }
    NdisFreeBufferPool(pool_);
  }
  // A copy would free the same buffers and pool a second time.
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  PacketCursor Start() const { return PacketCursor{head_, 0}; }
  // Buffer(0) is the head. An index equal to the number of pieces gives null, and a larger one
  // would follow a null pointer.
  PNDIS_BUFFER Buffer(std::size_t i) const {
    PNDIS_BUFFER buffer = head_;
    while (i-- > 0) buffer = buffer->Next;
    return buffer;
  }
  std::vector<UCHAR> Flat() const {
    std::vector<UCHAR> flat;
    for (const auto& piece : pieces_) flat.insert(flat.end(), piece.begin(), piece.end());
    return flat;
  }

 private:
  std::vector<std::vector<UCHAR>> pieces_;
  NDIS_HANDLE pool_ = nullptr;
  PNDIS_BUFFER head_ = nullptr;
};

// Values run on from `from` and wrap after 255, so Counting(3, 4) is 4, 5, 6. Pieces that continue
// each other's count make a misplaced byte visible.
std::vector<UCHAR> Counting(std::size_t n, UCHAR from) {
  std::vector<UCHAR> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<UCHAR>(from + i);
  return bytes;
}

// The Internet checksum of a flat byte run, computed the plain way.
std::uint16_t Reference(const std::vector<UCHAR>& bytes) {
  // The 64-bit sum gathers all carries and folds them only at the end. An odd last byte is the
  // high half of its word: the single byte 0x01 counts as 0x0100 and gives 0xFEFF.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    sum += (static_cast<std::uint64_t>(bytes[i]) << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The accumulator is in network order, high byte first: {0xb8, 0x61} reads as 0xb861 on any host.
std::uint16_t Field(const std::uint8_t* accumulator) {
  return static_cast<std::uint16_t>((accumulator[0] << 8) | accumulator[1]);
}

TEST(PacketCursor, CrossesBufferBoundaries) {
  Chain chain({Counting(5, 0), Counting(10, 5)});
  PacketCursor cursor = chain.Start();
  UCHAR out[8];
  // Five bytes come from the first buffer and three from the second, hence offset 3 there.
  ASSERT_EQ(packet_read(&cursor, out, 8), 0u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 8), Counting(8, 0));
  EXPECT_EQ(cursor.buffer, chain.Buffer(1));
  EXPECT_EQ(cursor.offset, 3u);

  // Reading exactly to the end of a buffer moves to offset 0 of the next.
  cursor = chain.Start();
  ASSERT_EQ(packet_read(&cursor, out, 5), 0u);
  EXPECT_EQ(cursor.buffer, chain.Buffer(1));
  EXPECT_EQ(cursor.offset, 0u);

  // Past the last buffer.
  cursor = chain.Start();
  UCHAR all[16];
  EXPECT_EQ(packet_read(&cursor, all, 16), IPSEC_TOO_LARGE);
  cursor = chain.Start();
  // Skipping all 15 bytes is allowed and leaves a null buffer as the end position. Only a further
  // byte is too much.
  EXPECT_EQ(packet_skip(&cursor, 15), 0u);
  EXPECT_EQ(cursor.buffer, nullptr);
  EXPECT_EQ(packet_skip(&cursor, 1), IPSEC_TOO_LARGE);

  // The _at and skip_ forms leave the caller's cursor alone.
  cursor = chain.Start();
  // The cursor is passed by value. Skipping 4 leaves one byte in the first buffer, so the three
  // bytes read are 4 from there and 5, 6 from the next.
  ASSERT_EQ(packet_skip_read(cursor, 4, out, 3), 0u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 3), Counting(3, 4));
  EXPECT_EQ(cursor.offset, 0u);
  EXPECT_EQ(cursor.buffer, chain.Buffer(0));
}

TEST(PacketCursor, WritesAcrossBuffersInPlace) {
  Chain chain({std::vector<UCHAR>(3, 0), std::vector<UCHAR>(0), std::vector<UCHAR>(4, 0), std::vector<UCHAR>(2, 0)});
  PacketCursor cursor = chain.Start();
  const UCHAR data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(packet_write(&cursor, data, 6), 0u);  // the empty buffer is passed over
  // Offset 7 is 3 + 0 + 4, exactly the start of the last buffer. The byte at index 6 is touched by
  // neither write and stays 0.
  ASSERT_EQ(packet_skip_write(chain.Start(), 7, data, 2), 0u);
  EXPECT_EQ(chain.Flat(), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 0, 1, 2}));
  const UCHAR ten[10] = {};
  // The chain holds 9 bytes, one fewer than asked for.
  EXPECT_EQ(packet_write_at(chain.Start(), ten, 10), IPSEC_TOO_LARGE);
}

TEST(Checksum, Rfc1071AgainstAKnownHeaderAndFullComputation) {
  // A captured IPv4 header whose checksum is b861.
  std::vector<UCHAR> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                               0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  std::uint8_t accumulator[2] = {0, 0};
  ip_checksum(accumulator, header.data(), 20);
  EXPECT_EQ(Field(accumulator), 0xb861);
  // The result is already complemented and in network order, so its bytes go into the header
  // unchanged.
  header[10] = accumulator[0];
  header[11] = accumulator[1];
  std::uint8_t check[2] = {0, 0};
  ip_checksum(check, header.data(), 20);  // a valid header sums to 0
  EXPECT_EQ(Field(check), 0);

  // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
  std::mt19937 random(7);
  for (std::size_t length : {1u, 2u, 3u, 63u, 64u, 65u, 1499u}) {
    std::vector<UCHAR> bytes(length);
    for (auto& byte : bytes) byte = static_cast<UCHAR>(random());
    std::uint8_t whole[2] = {0, 0};
    ip_checksum(whole, bytes.data(), static_cast<std::uint32_t>(length));
    EXPECT_EQ(Field(whole), Reference(bytes)) << length;
    // Chained calls with even counts give the same sum.
    std::uint8_t chained[2] = {0, 0};
    // The split is rounded down to an even count, since an odd first part would be padded and
    // shift the pairing of later bytes. Length 63 splits at 30; lengths 1 to 3 split at 0, so the
    // first call there adds nothing.
    std::size_t split = (length / 2) & ~std::size_t{1};
    ip_checksum(chained, bytes.data(), static_cast<std::uint32_t>(split));
    ip_checksum(chained, bytes.data() + split, static_cast<std::uint32_t>(length - split));
    EXPECT_EQ(Field(chained), Reference(bytes)) << length;
    // And so does the sum over a chain of buffers of odd sizes.
    std::vector<std::vector<UCHAR>> pieces;
    // 37 is odd, so a 16-bit word can straddle two buffers and its halves must still pair up.
    // Length 65 becomes pieces of 37 and 28.
    for (std::size_t at = 0; at < length; at += 37)
      pieces.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(std::min(length, at + 37)));
    Chain chain(pieces);
    std::uint8_t over_chain[2] = {0, 0};
    ASSERT_EQ(packet_checksum(over_chain, chain.Start(), static_cast<std::uint32_t>(length)), 0u);
    EXPECT_EQ(Field(over_chain), Reference(bytes)) << length;
  }
}

TEST(Checksum, Rfc1624UpdateEqualsRecomputation) {
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::vector<UCHAR> header(20);
    for (auto& byte : header) byte = static_cast<UCHAR>(random());
    header[0] = 0x45;
    // The checksum field has to be zero while the header's sum is taken.
    header[10] = header[11] = 0;
    std::uint8_t field[2] = {0, 0};
    ip_checksum(field, header.data(), 20);
    header[10] = field[0];
    header[11] = field[1];

    // Change one 16-bit field (not the checksum) or an address, then compare with a recomputation.
    std::size_t at = (round % 2 == 0) ? 2 * (random() % 5) : 12 + 4 * (random() % 2);
    // Even rounds change two bytes at offset 0, 2, 4, 6 or 8, which stops short of the checksum at
    // 10. Odd rounds change the four bytes at 12 or 16.
    std::size_t count = (round % 2 == 0) ? 2 : 4;
    // The update needs the old bytes as well as the new, so they are copied before being
    // overwritten.
    std::vector<UCHAR> old(header.begin() + static_cast<long>(at), header.begin() + static_cast<long>(at + count));
    for (std::size_t i = 0; i < count; ++i) header[at + i] = static_cast<UCHAR>(random());
    ip_checksum_update(&header[10], old.data(), static_cast<std::uint32_t>(count), &header[at],
                       static_cast<std::uint32_t>(count));
    std::vector<UCHAR> zeroed = header;
    zeroed[10] = zeroed[11] = 0;
    EXPECT_EQ(Field(&header[10]), Reference(zeroed)) << "round " << round;
  }
}

TEST(Checksum, PseudoHeaderSum) {
  const std::uint8_t source[4] = {10, 0, 0, 1}, destination[4] = {10, 0, 0, 2};
  std::uint8_t accumulator[2] = {0, 0};
  // The reference spells out the layout: both addresses, a zero byte, the protocol 17 and the
  // 16-bit length 28. The words add up to 0x1430, whose complement is 0xEBCF.
  IP_pseudo_header_sum(accumulator, source, destination, 17, 28);
  EXPECT_EQ(Field(accumulator), Reference({10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0, 28}));
}

using UdpHeaderTest = EngineTest;

TEST_F(UdpHeaderTest, BuiltInADriverBufferAndRefusedPast65535) {
  FakeDriver driver;
  ASSERT_EQ(driver.Register(), 0u);
  const UCHAR mac[6] = {0, 1, 2, 3, 4, 5};
  FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, mac);
  ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  IPSecEngineContext* context = EngineOf(adapter->context);

  PNDIS_BUFFER buffer = nullptr;
  std::uint16_t source_port = 0x9411, destination_port = 0x9411;  // 4500 in network order
  // The UDP length field includes the 8-byte header. 65528 + 8 is 65536 and does not fit 16 bits;
  // 65527 + 8 is 65535, the FF FF expected below.
  EXPECT_EQ(UDP_build_header(context, nullptr, &buffer, source_port, destination_port, 65528), IPSEC_TOO_LARGE);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(UDP_build_header(context, nullptr, &buffer, source_port, destination_port, 65527), 0u);
  auto* bytes = static_cast<const UCHAR*>(buffer->VirtualAddress);
  EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 8), (std::vector<UCHAR>{0x11, 0x94, 0x11, 0x94, 0xFF, 0xFF, 0, 0}));
  shim_free_buffer(context, buffer);

  PNDIS_PACKET packet = nullptr;
  // With buffers failing, the packet is obtained but its buffer is not, so the call has to undo
  // its first half before it reports the failure.
  driver.fail_buffers = true;
  EXPECT_EQ(packet_allocate_single_buffer(context, &packet, &buffer, 100), static_cast<std::uint32_t>(NDIS_STATUS_RESOURCES));
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(driver.PacketsInUse(), 0u);  // the packet went back to the driver
  EXPECT_EQ(driver.Deregister(), 0u);
}

}  // namespace
