// The SuperPacket over frames of the three media, the IPv4 header operations, fragments, the
// address tests and the packet FIFO.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/road/packet_fifo.h"
#include "kvtp/road/superpacket.h"

namespace {

// Used both as the adapters' address and as the destination in the test frames, with kPeer as the
// source, so the frames look like ones the adapter received.
const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeer[6] = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// Builds an IPv4 packet whose total length covers header, options and payload. The options must
// fill whole 4-byte words, because the header length field counts words, and may take at most 40
// bytes.
std::vector<UCHAR> Ipv4(std::size_t payload, std::vector<UCHAR> options = {}) {
  std::vector<UCHAR> header(20, 0);
  std::uint8_t source[4] = {10, 0, 0, 1}, destination[4] = {10, 0, 0, 2};
  // IPHeader_build adds its own 20 bytes to the length it is given, so the options are counted in
  // with the payload here. With 20 option bytes and no payload the total is 40.
  IPHeader_build(header.data(), source, destination, static_cast<std::uint16_t>(payload + options.size()), 0x1234, 17,
                 false);
  if (!options.empty()) {
    header.insert(header.end(), options.begin(), options.end());
    // The low four bits hold the header length in words: 40 bytes give 0x4A. The checksum is
    // redone afterwards because this byte changed and the options now belong to the header.
    header[0] = static_cast<UCHAR>(0x40 | (header.size() / 4));
    IPHeader_set_checksum(header.data());
  }
  // Each byte holds its own index, so a payload read from the wrong offset fails the comparison.
  for (std::size_t i = 0; i < payload; ++i) header.push_back(static_cast<UCHAR>(i));
  return header;
}

// Builds a link header with the destination first. Ethernet and WAN take 6 + 6 + 2 = 14 bytes;
// 802.5 takes 2 + 12 + 8 = 22, or 24 with the two routing bytes. routed has no effect on the other
// media.
std::vector<UCHAR> Link(std::uint32_t medium, bool routed) {
  std::vector<UCHAR> link;
  if (medium != MEDIUM_CODE_802_5) {
    link.insert(link.end(), kMac, kMac + 6);
    link.insert(link.end(), kPeer, kPeer + 6);
    link.insert(link.end(), {0x08, 0x00});
    return link;
  }
  link.insert(link.end(), {0x10, 0x40});
  link.insert(link.end(), kMac, kMac + 6);
  link.insert(link.end(), kPeer, kPeer + 6);
  if (routed) link.insert(link.end(), {0x82, 0x30});
  link.insert(link.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00});
  return link;
}

std::vector<UCHAR> Concat(std::vector<UCHAR> a, const std::vector<UCHAR>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SuperPacketTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(driver_.Register(), 0u);
    ethernet_ = Context(KVIPSEC_MEDIUM_802_3, u"eth0");
    wan_ = Context(KVIPSEC_MEDIUM_WAN, u"ppp0");
    ring_ = Context(KVIPSEC_MEDIUM_802_5, u"tr0");
    // A second 802.5 context lets a clone go from ring to ring, where the header is kept rather
    // than built.
    ring2_ = Context(KVIPSEC_MEDIUM_802_5, u"tr1");
  }
  void TearDown() override {
    EXPECT_EQ(driver_.Deregister(), 0u);
    // Read after Deregister, so a packet or buffer that a test forgets to free makes that test
    // fail here.
    EXPECT_EQ(driver_.PacketsInUse(), 0u);
    EXPECT_EQ(driver_.BuffersInUse(), 0u);
    EngineTest::TearDown();
  }
  IPSecEngineContext* Context(std::uint32_t kind, const std::u16string& name) {
    FakeAdapter* adapter = driver_.AddAdapter(kind, kMac);
    EXPECT_EQ(driver_.CreateContext(adapter, kind, name), 0u);
    return EngineOf(adapter->context);
  }
  // A SuperPacket over a frame of the driver's; both are freed by Release.
  SuperPacket* Over(IPSecEngineContext* context, const std::vector<UCHAR>& frame, std::vector<UINT> pieces = {}) {
    PNDIS_PACKET packet = driver_.MakeFrame(frame, pieces);
    given_.push_back(packet);
    SuperPacket* super = SuperPacket_allocate();
    EXPECT_EQ(SuperPacket_setup(super, context, packet, 0, nullptr), 0u);
    return super;
  }
  // Frees every frame noted so far, not just the one under super. Any other SuperPacket made by
  // Over has to be freed before this call.
  void Release(SuperPacket* super) {
    SuperPacket_free(super);
    for (PNDIS_PACKET packet : given_) driver_.Free(packet);
    given_.clear();
  }

  FakeDriver driver_;
  IPSecEngineContext* ethernet_ = nullptr;
  IPSecEngineContext* wan_ = nullptr;
  IPSecEngineContext* ring_ = nullptr;
  IPSecEngineContext* ring2_ = nullptr;
  std::vector<PNDIS_PACKET> given_;
};

TEST_F(SuperPacketTest, LinkHeadersOfTheThreeMediaParseAndWriteBackByteForByte) {
  struct Case {
    const char* what;
    IPSecEngineContext* context;
    bool routed;
    std::uint32_t link_length;
  };
  const Case cases[] = {
      {"802.3", ethernet_, false, 14},
      {"WAN", wan_, false, 14},
      {"802.5", ring_, false, 22},
      {"802.5 with routing bytes", ring_, true, 24},
  };
  for (const Case& c : cases) {
    IPSecEngineContext* context = c.context;
    std::vector<UCHAR> frame = Concat(Link(context->adapter_info.medium_code, c.routed), Ipv4(40));
    // The cuts fall at bytes 7 and 16, inside the link header or just into the IP header, so the
    // parser has to gather fields that span buffers.
    SuperPacket* super = Over(context, frame, {7, 9, static_cast<UINT>(frame.size() - 16)});
    EXPECT_EQ(super->link_header_length, c.link_length) << c.what;
    EXPECT_EQ(std::memcmp(super->destination_mac, kMac, 6), 0) << c.what;
    EXPECT_EQ(std::memcmp(super->source_mac, kPeer, 6), 0) << c.what;
    EXPECT_EQ(super->ether_type[0], 0x08) << c.what;
    EXPECT_EQ(super->ether_type[1], 0x00) << c.what;
    ASSERT_EQ(SuperPacket_ip_setup(super), 0u) << c.what;
    EXPECT_EQ(super->ip_header_length, 20u);
    EXPECT_EQ(super->payload_length, 40u);

    ASSERT_EQ(SuperPacket_write_headers(super), 0u) << c.what;
    ASSERT_NE(super->packet, nullptr);
    // The written packet is a new one that wraps the driver's frame, yet it must read back exactly
    // like that frame.
    EXPECT_EQ(packet_get_wrapped(super->packet), given_.front()) << c.what;
    EXPECT_EQ(FakeDriver::Bytes(super->packet), frame) << c.what;
    Release(super);
  }
}

TEST_F(SuperPacketTest, IpSetupChecksTheVersionAndTheLengths) {
  std::vector<UCHAR> v6 = Concat(Link(0x111, false), Ipv4(40));
  // Byte 14 is the first one after the Ethernet header. The logged field is this whole byte, 0x60
  // = 96, not just the version in its upper half.
  v6[14] = 0x60;
  SuperPacket* super = Over(ethernet_, v6);
  EXPECT_EQ(SuperPacket_ip_setup(super), IPSEC_BAD_HEADER);
  EXPECT_TRUE(Logged(":      2600:SuperPacket_ip_setup IPHeader_get_version failed. Version requested (4) field(96)"));
  Release(super);

  // A header that names fewer bytes than the frame holds limits the payload to its figure.
  std::vector<UCHAR> padded = Concat(Link(0x111, false), Ipv4(6));
  // The IP header says 26 bytes while 46 follow the link header. The payload must be 26 - 20 = 6,
  // and none of the 0xEE padding may show up in transport_peek.
  padded.resize(padded.size() + 20, 0xEE);
  super = Over(ethernet_, padded);
  ASSERT_EQ(SuperPacket_ip_setup(super), 0u);
  EXPECT_EQ(super->payload_length, 6u);
  const UCHAR peek[8] = {0, 1, 2, 3, 4, 5, 0, 0};  // a payload shorter than 8 leaves the rest zero
  EXPECT_EQ(std::memcmp(super->transport_peek, peek, 8), 0);
  Release(super);

  // Too short for its header, or a total length shorter than the header.
  std::vector<UCHAR> whole = Concat(Link(0x111, false), Ipv4(0));
  // Leaves 19 bytes where the IP header needs 20.
  std::vector<UCHAR> cut(whole.begin(), whole.end() - 1);
  super = Over(ethernet_, cut);
  EXPECT_EQ(SuperPacket_ip_setup(super), IPSEC_BAD_HEADER);
  Release(super);
  std::vector<UCHAR> liar = Concat(Link(0x111, false), Ipv4(10));
  // The low byte of the total length, at offset 3 of the IP header. It turns 30 into 12, less than
  // the 20-byte header itself.
  liar[14 + 3] = 12;
  super = Over(ethernet_, liar);
  EXPECT_EQ(SuperPacket_ip_setup(super), IPSEC_BAD_HEADER);
  Release(super);
}

TEST_F(SuperPacketTest, CloneBetweenMediaKeepsOrBuildsTheTokenRingHeader) {
  std::vector<UCHAR> frame = Concat(Link(0x333, true), Ipv4(30));
  SuperPacket* source = Over(ring_, frame);
  ASSERT_EQ(SuperPacket_ip_setup(source), 0u);
  // Any address will do here; it only serves to follow the pointer from source to clone.
  source->driver_context = &frame;

  SuperPacket clone{};
  ASSERT_EQ(SuperPacket_clone(&clone, ring2_, source), 0u);
  EXPECT_EQ(clone.link_header_length, 24u);
  EXPECT_EQ(clone.token_ring.routing[0], 0x82);
  EXPECT_EQ(clone.token_ring.routing[1], 0x30);
  EXPECT_EQ(clone.token_ring.snap[0], 0xAA);
  EXPECT_EQ(clone.payload_length, 30u);
  EXPECT_EQ(clone.driver_context, &frame);
  EXPECT_EQ(source->driver_context, nullptr);  // moved
  std::vector<UCHAR> payload(30);
  // The clone's cursor must stand at the start of the payload, so 30 bytes read from it equal the
  // last 30 of the frame.
  ASSERT_EQ(packet_read_at(clone.cursor, payload.data(), 30), 0u);
  EXPECT_EQ(payload, std::vector<UCHAR>(frame.end() - 30, frame.end()));
  // The clone is a local structure, so only its packet is given back, to the context it was cloned
  // for.
  shim_free_packet(ring2_, clone.packet);

  std::vector<UCHAR> ethernet = Concat(Link(0x111, false), Ipv4(10));
  SuperPacket* from_ethernet = Over(ethernet_, ethernet);
  ASSERT_EQ(SuperPacket_ip_setup(from_ethernet), 0u);
  SuperPacket built{};
  // An Ethernet source has no 802.5 header to keep, so one is built without routing bytes: 2 + 12
  // + 8 = 22. The SNAP part carries the source's ether type, 0x0800.
  ASSERT_EQ(SuperPacket_clone(&built, ring_, from_ethernet), 0u);
  EXPECT_EQ(built.link_header_length, 22u);
  EXPECT_EQ(built.token_ring.access_control, 0x10);
  EXPECT_EQ(built.token_ring.frame_control, 0x40);
  const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  EXPECT_EQ(std::memcmp(built.token_ring.snap, snap, 8), 0);
  shim_free_packet(ring_, built.packet);
  // Has to come before Release, which frees the frames under both SuperPackets.
  SuperPacket_free(from_ethernet);
  Release(source);
}

TEST_F(SuperPacketTest, FragmentsCarryTheirPartsAndTheLastTakesTheGivenPacket) {
  std::vector<UCHAR> frame = Concat(Link(0x111, false), Ipv4(100));
  // The payload starts at byte 34 and the cuts are at 20 and 70, so the first fragment, bytes 34
  // to 81, spans two buffers.
  SuperPacket* source = Over(ethernet_, frame, {20, 50, static_cast<UINT>(frame.size() - 70)});
  ASSERT_EQ(SuperPacket_ip_setup(source), 0u);
  int context = 0;
  source->driver_context = &context;

  SuperPacket first{};
  // buffer and offset carry the position in the source's buffers from one fragment call to the
  // next, so the second fragment goes on at frame byte 82.
  PNDIS_BUFFER buffer = nullptr;
  std::uint32_t offset = 0;
  // Every fragment but the last needs a length that is a multiple of 8, since the offset field
  // counts units of 8 bytes. The total length becomes 20 + 48 = 68, and 0x20 in byte 6 is the
  // more-fragments flag with offset 0.
  ASSERT_EQ(SuperPacket_first_fragment(&first, source, 48, &buffer, &offset), 0u);
  EXPECT_EQ(IPHeader_get_total_length(first.ip_header), 68u);
  EXPECT_EQ(first.ip_header[6], 0x20);
  EXPECT_EQ(first.ip_header[7], 0x00);
  EXPECT_EQ(IPHeader_checksum_ok(first.ip_header), 1u);
  // The fragment's packet holds payload only; its IP header stays apart in ip_header.
  EXPECT_EQ(FakeDriver::Bytes(first.packet), std::vector<UCHAR>(frame.begin() + 34, frame.begin() + 34 + 48));

  std::uint8_t header[kIpHeaderMax];
  // Later fragments get their own header, which leaves out options that are not copied. This
  // source has no options, so it stays at 20 bytes.
  std::uint32_t header_length = IPHeader_fragment_header(header, source->ip_header);
  EXPECT_EQ(header_length, 20u);
  SuperPacket last{};
  // 48 is the payload offset in bytes and the closing 1 marks the last fragment. The total length
  // is 20 + 52 = 72.
  ASSERT_EQ(SuperPacket_next_fragment(&last, source, header, 52, &buffer, &offset, 48, 1), 0u);
  EXPECT_EQ(IPHeader_get_total_length(last.ip_header), 72u);
  EXPECT_EQ(last.ip_header[6], 0x00);
  EXPECT_EQ(last.ip_header[7], 6);  // 48 / 8, no more fragments
  EXPECT_EQ(IPHeader_checksum_ok(last.ip_header), 1u);
  EXPECT_EQ(FakeDriver::Bytes(last.packet), std::vector<UCHAR>(frame.begin() + 34 + 48, frame.end()));
  // The given frame and the driver context move to the last fragment, so exactly one fragment
  // carries them and the source no longer does.
  EXPECT_EQ(packet_get_wrapped(last.packet), given_.front());
  EXPECT_EQ(source->given_packet, nullptr);
  EXPECT_EQ(last.driver_context, &context);

  shim_free_packet(ethernet_, first.packet);
  shim_free_packet(ethernet_, last.packet);
  Release(source);
}

TEST_F(SuperPacketTest, ReplacingThePacketMovesTheGivenPacketAlong) {
  std::vector<UCHAR> frame = Concat(Link(0x111, false), Ipv4(30));
  SuperPacket* super = Over(ethernet_, frame, {10, static_cast<UINT>(frame.size() - 10)});
  ASSERT_EQ(SuperPacket_ip_setup(super), 0u);
  // Puts a packet of the SuperPacket's own around the given frame, which is from then on reached
  // only through packet_get_wrapped.
  ASSERT_EQ(SuperPacket_own_packet(super, 0), 0u);
  EXPECT_EQ(super->given_packet, nullptr);
  PNDIS_PACKET own = super->packet;
  EXPECT_EQ(packet_get_wrapped(own), given_.front());
  // Replaces that packet with a new one holding just the 30 payload bytes. The headers no longer
  // stand in front of them, so headers_in_place drops to 0, while the wrapped frame must carry
  // over.
  ASSERT_EQ(SuperPacket_linearize(super, 1), 0u);
  EXPECT_NE(super->packet, own);
  EXPECT_EQ(packet_get_wrapped(super->packet), given_.front());
  EXPECT_EQ(super->payload_length, 30u);
  EXPECT_EQ(super->headers_in_place, 0u);
  EXPECT_EQ(FakeDriver::Bytes(super->packet), std::vector<UCHAR>(frame.end() - 30, frame.end()));
  // Exactly one free: 0 would mean the replaced packet leaked, 2 that it was freed twice.
  EXPECT_EQ(driver_.FreedCount(own), 1);
  Release(super);
}

TEST(IPHeader, FieldChangesKeepTheChecksumRight) {
  std::uint8_t source[4] = {192, 168, 1, 10}, destination[4] = {10, 1, 2, 3};
  std::uint8_t header[20];
  ASSERT_EQ(IPHeader_build(header, source, destination, 100, 7, 6, true), 0u);
  EXPECT_EQ(header[0], 0x45);
  EXPECT_EQ(header[6], 0x40);
  EXPECT_EQ(header[8], 128);
  EXPECT_EQ(IPHeader_checksum_ok(header), 1u);
  // The steps run in order on one header, so each change starts from the checksum the one before
  // it left. The total length, for instance, goes from 120 to 1400 and then to 1323.
  struct Step {
    const char* what;
    void (*change)(std::uint8_t*);
  };
  const Step steps[] = {
      {"total length", [](std::uint8_t* h) { IPHeader_set_total_length(h, 1400); }},
      {"add length", [](std::uint8_t* h) { IPHeader_add_total_length(h, -77); }},
      {"protocol", [](std::uint8_t* h) { IPHeader_set_protocol(h, 50); }},
      {"ttl", [](std::uint8_t* h) { IPHeader_decrement_ttl(h); }},
      {"fragment word", [](std::uint8_t* h) { IPHeader_set_fragment_word(h, 0x2005); }},
      {"source", [](std::uint8_t* h) {
         const std::uint8_t a[4] = {172, 16, 0, 1};
         IPHeader_set_source(h, a);
       }},
      {"destination", [](std::uint8_t* h) {
         const std::uint8_t a[4] = {255, 255, 255, 255};
         IPHeader_set_destination(h, a);
       }},
  };
  for (const Step& step : steps) {
    step.change(header);
    // Checked after every step, so the message names the change that broke the checksum.
    EXPECT_EQ(IPHeader_checksum_ok(header), 1u) << step.what;
  }
  EXPECT_EQ(header[8], 127);
  EXPECT_EQ(header[9], 50);
  // A single flipped bit in the stored checksum must be noticed.
  header[11] ^= 1;
  EXPECT_EQ(IPHeader_checksum_ok(header), 0u);
  header[10] = header[11] = 0;
  EXPECT_EQ(IPHeader_checksum_ok(header), 1u);  // no checksum given
  // 65516 + 20 = 65536, one more than the 16-bit total length can hold.
  EXPECT_EQ(IPHeader_build(header, source, destination, 65516, 0, 17, false), IPSEC_TOO_LARGE);
}

TEST(IPHeader, FragmentHeaderKeepsOnlyCopiedOptions) {
  // Record route (type 7, not copied, 7 bytes), a NOP, security (type 130, copied, 11 bytes), end.
  std::vector<UCHAR> options = {7, 7, 4, 0, 0, 0, 0, 1, 130, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
  std::vector<UCHAR> header = Ipv4(0, options);
  ASSERT_EQ(header.size(), 40u);
  std::uint8_t out[kIpHeaderMax];
  std::uint32_t length = IPHeader_fragment_header(out, header.data());
  EXPECT_EQ(length, 32u);  // 20 + 11, padded to 32
  // 32 / 4 = 8 words in the length field.
  EXPECT_EQ(out[0], 0x48);
  const UCHAR security[11] = {130, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::memcmp(out + 20, security, 11), 0);
  EXPECT_EQ(out[31], 0);
  // Apart from the first byte, the fixed part is taken over unchanged. Total length, fragment word
  // and checksum are still those of the whole packet until a fragment sets its own.
  EXPECT_EQ(std::memcmp(out + 1, header.data() + 1, 19), 0);

  // A copied option that ends exactly on the header's last byte (router alert, type 148) is kept.
  const UCHAR alert[4] = {148, 4, 0, 0};
  // The option's end equals the header's end, 20 + 4 = 24, so a bounds check that demanded a spare
  // byte would drop it.
  std::vector<UCHAR> last = Ipv4(0, {alert[0], alert[1], alert[2], alert[3]});
  ASSERT_EQ(last.size(), 24u);
  EXPECT_EQ(IPHeader_fragment_header(out, last.data()), 24u);
  EXPECT_EQ(out[0], 0x46);
  EXPECT_EQ(std::memcmp(out + 20, alert, 4), 0);

  // An option whose length runs past the header ends the scan.
  std::vector<UCHAR> broken = Ipv4(0, {130, 40, 0, 0});
  EXPECT_EQ(IPHeader_fragment_header(out, broken.data()), 20u);
}

TEST(AddressTests, ByTable) {
  const std::uint8_t local[4] = {192, 168, 1, 10}, mask[4] = {255, 255, 255, 0};
  struct Case {
    std::uint8_t address[4];
    bool broadcast, multicast, local_or_broadcast;
  };
  const Case cases[] = {
      {{192, 168, 1, 255}, true, false, true}, {{192, 168, 1, 0}, true, false, true},
      {{255, 255, 255, 255}, true, false, true}, {{0, 0, 0, 0}, true, false, true},
      {{192, 168, 1, 10}, false, false, true},   {{192, 168, 1, 11}, false, false, false},
      {{192, 168, 2, 255}, false, false, false}, {{224, 0, 0, 1}, false, true, true},
      {{239, 255, 255, 250}, false, true, true}, {{240, 0, 0, 1}, false, false, false},
  };
  for (const Case& c : cases) {
    // The bytes are widened to int because a stream prints an 8-bit value as a character.
    EXPECT_EQ(IPAddress_is_broadcast(c.address, local, mask), c.broadcast) << int{c.address[2]} << "." << int{c.address[3]};
    EXPECT_EQ(IPAddress_is_multicast(c.address), c.multicast) << int{c.address[0]};
    EXPECT_EQ(IPAddress_is_local_or_broadcast(c.address, local, mask), c.local_or_broadcast)
        << int{c.address[0]} << "." << int{c.address[3]};
  }
  // The lowest bit of the first byte marks a group address: 0x01 has it, 0x02 does not. A group
  // address counts as meant for any adapter, while other ones must equal the adapter's own.
  const std::uint8_t group[6] = {0x01, 0, 0x5E, 0, 0, 1}, other[6] = {0x02, 1, 2, 3, 4, 5};
  EXPECT_TRUE(MAC_is_group(group));
  EXPECT_TRUE(MAC_is_for_adapter(group, kMac));
  EXPECT_TRUE(MAC_is_for_adapter(kMac, kMac));
  EXPECT_FALSE(MAC_is_for_adapter(other, kMac));
}

TEST(PacketFifo, EmptyFifoGivesNothing) {
  PacketFifo* fifo = nullptr;
  ASSERT_EQ(PacketFifo_create(&fifo, 64), 0u);
  EXPECT_EQ(fifo->free_bytes, 64u);
  EXPECT_EQ(fifo->oldest, kFifoNone);
  // Starts at a nonzero value to prove that PacketFifo_get writes the length even when it returns
  // null.
  std::uint32_t length = 9;
  EXPECT_EQ(PacketFifo_get(fifo, &length), nullptr);
  EXPECT_EQ(length, 0u);
  PacketFifo_drop_oldest(fifo);  // nothing to drop
  EXPECT_EQ(fifo->count, 0u);
  PacketFifo_destroy(fifo);
  // Destroying the FIFO must bring the allocation total back to zero, so this also fails if
  // earlier code left something allocated.
  EXPECT_EQ(os_allocation_total(), 0u);
}

}  // namespace
