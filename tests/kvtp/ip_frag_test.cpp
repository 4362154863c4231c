// Fragmentation and reassembly through the packet road: fragments checked by tshark, the DF drop
// and its ICMP message, reassembly in any order, time-outs on the manual clock, the datagram key,
// the bounds on what a state holds, and the 65535-byte limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvtp/road/ip_frag.h"
#include "road_fixture.h"
#include "tool_runner.h"

namespace roadtest {
namespace {

using tooltest::RunCommand;
using tooltest::WritePcap;

// Skips the 14-byte Ethernet header by offset, so the frame must hold at least 14 bytes; a shorter
// one would give an invalid range.
Bytes IpOf(const FakeDriver::Handed& handed) { return Bytes(handed.bytes.begin() + 14, handed.bytes.end()); }
// Reads two bytes in network order: 0x05 0xDC gives 1500. There is no bounds check, so at + 1 must
// lie inside the buffer.
std::uint16_t Be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// A slice of a datagram's payload. The offset must be a multiple of 8, because Fragment stores it
// in 8-byte units and the division would silently round any other value down.
struct Piece {
  std::uint32_t offset;  // bytes of the datagram's payload
  std::uint32_t length;
  bool more;
};

// One fragment of an IPv4 datagram (20-byte header): the header with the fragment's total length,
// flags, offset and checksum, and its part of the payload.
Bytes Fragment(const Bytes& datagram, const Piece& piece) {
  // The copied header keeps the id, protocol and both addresses, which let the receiver tie the
  // pieces together. A datagram with IP options would not fit this, as 20 bytes are taken as the
  // whole header.
  Bytes ip(datagram.begin(), datagram.begin() + 20);
  // Offset plus length must stay within the datagram's payload, since the iterators are not
  // checked against its end.
  ip.insert(ip.end(), datagram.begin() + 20 + piece.offset, datagram.begin() + 20 + piece.offset + piece.length);
  std::size_t total = ip.size();
  ip[2] = static_cast<UCHAR>(total >> 8);
  ip[3] = static_cast<UCHAR>(total);
  // The flags and the offset share one 16-bit word. Offset 1480 with more to come gives 185 |
  // 0x2000 = 0x20B9. The whole word is replaced, so a DF bit in the source datagram is lost in the
  // fragment.
  std::uint16_t word = static_cast<std::uint16_t>((piece.offset / 8) | (piece.more ? 0x2000 : 0));
  ip[6] = static_cast<UCHAR>(word >> 8);
  ip[7] = static_cast<UCHAR>(word);
  // The sum covers its own field, so the old value has to be zero before the new one is computed.
  ip[10] = ip[11] = 0;
  std::uint16_t sum = Checksum(ip.data(), 20);
  ip[10] = static_cast<UCHAR>(sum >> 8);
  ip[11] = static_cast<UCHAR>(sum);
  return ip;
}

// Takes a copy of the counters at this moment. They add up over a test, so tests with several
// cases take one copy before and one after and compare the differences.
IPFragStatistics Stats(IPFragState* state) {
  IPFragStatistics s{};
  IPFrag_get_statistics(state, &s);
  return s;
}

// Starts with both directions bypassing IPsec, so a packet is changed by fragmentation and not by
// encryption. Tests that need ESP call ClearPolicies first and set their own policy.
class FragmentTest : public RoadFixture {
 protected:
  // The base set-up has to run first, because the policies and ARP entries are added to the device
  // it provides.
  void SetUp() override {
    RoadFixture::SetUp();
    Policy(Device(), SPD_OUTBOUND, SPD_ACTION_BYPASS);
    Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
    // The senders of the fragments, for the ICMP messages that go back to them.
    addARPEntry(Device()->arp, kRemoteHost.data(), kGatewayMac);
    // The datagram key test writes 99 into the last byte of the source address; this entry covers
    // a message sent back to that changed sender.
    const UCHAR other[4] = {10, 1, 2, 99};
    addARPEntry(Device()->arp, other, kGatewayMac);
  }
  // A ping of the given total length from the device.
  static Bytes PingOfTotal(std::size_t total, bool dont_fragment = false, std::uint16_t id = 0x4321) {
    // The 28 bytes are the 20-byte IP header and the 8-byte ICMP header, so a total of 1501 asks
    // for 1473 data bytes. A total below 28 would wrap around as an unsigned value.
    return Ip(kDevice, kRemoteHost, 1, Echo(7, total - 28), id, 64, dont_fragment);
  }
};

// The smallest datagram that must be cut: 1501 bytes carry 1481 of payload. The first fragment
// takes 1480, which is both the room left in 1500 and a multiple of 8, and the second takes the
// last byte behind its own header, 21 bytes in all.
TEST_F(FragmentTest, PacketOneByteOverTheMtuLeavesAsTwoFragmentsThatTsharkReassembles) {
  Bytes packet = PingOfTotal(1501);
  ASSERT_EQ(Send(packet), 0u);
  auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  Bytes first = IpOf(sent[0]);
  Bytes second = IpOf(sent[1]);
  EXPECT_EQ(first.size(), 1500u);
  EXPECT_EQ(Be16(first, 2), 1500);
  EXPECT_EQ(Be16(first, 6), 0x2000) << "MF, offset 0";
  EXPECT_EQ(second.size(), 21u);
  EXPECT_EQ(Be16(second, 2), 21);
  EXPECT_EQ(Be16(second, 6), 1480 / 8) << "last: no MF, offset 1480";
  // Summing a header together with its correct checksum gives 0, so this verifies the stored
  // value. The id must be the same in both fragments or the receiver would not join them.
  for (const Bytes* f : {&first, &second}) {
    EXPECT_EQ(Checksum(f->data(), 20), 0);
    EXPECT_EQ(Be16(*f, 4), 0x4321);
  }
  // The second header is cut off before joining. The comparison then leaves out the first header
  // too, since its length, flags and checksum rightly differ from those of the packet given.
  Bytes rebuilt(first.begin(), first.end());
  rebuilt.insert(rebuilt.end(), second.begin() + 20, second.end());
  EXPECT_EQ(Bytes(rebuilt.begin() + 20, rebuilt.end()), Bytes(packet.begin() + 20, packet.end()));

  // The stack's packet comes back only when the last fragment has been sent.
  driver_.Table()->driver_send_down_complete(driver_.Handle(), device_->context, sent[0].packet, NDIS_STATUS_SUCCESS);
  // The given packet must stay out while a fragment made from it is still with the driver, so
  // completing one of the two sends may not return it yet.
  EXPECT_EQ(Comebacks()[given_[0]], 0);
  driver_.Table()->driver_send_down_complete(driver_.Handle(), device_->context, sent[1].packet, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Comebacks()[given_[0]], 1);
  // Both sends were completed by hand above, so the fixture's count of finished sends is moved
  // past them.
  sends_finished_ = 2;
  IPFragStatistics s = Stats(Device()->adapter_fragments);
  // The two counters have different units: one datagram was cut, and two frames came out of it.
  EXPECT_EQ(s.fragmented, 1u);
  EXPECT_EQ(s.fragments_sent, 2u);

  // The skip stands after the engine's own checks, so a machine without tshark still runs those
  // and misses the outside opinion alone.
  if (!std::filesystem::exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
  std::string pcap = root_ + "/fragments.pcap";
  WritePcap(pcap, {sent[0].bytes, sent[1].bytes});
  // The output is one comma-separated line per frame: frame number, IP checksum status,
  // reassembled length, ICMP checksum status. A status of 1 means good. The first frame has its
  // last two fields empty because tshark reports the reassembly on the frame that completes it.
  std::string out = RunCommand("/usr/bin/tshark -r " + pcap +
                               " -o ip.defragment:TRUE -o ip.check_checksum:TRUE -T fields -e frame.number"
                               " -e ip.checksum.status -e ip.reassembled.length -e icmp.checksum.status -E separator=, 2>&1");
  // Both headers good; the second frame carries the whole 1481-byte datagram with a good ICMP sum.
  EXPECT_NE(out.find("1,1,,"), std::string::npos) << out;
  EXPECT_NE(out.find("2,1,1481,1"), std::string::npos) << out;
}

TEST_F(FragmentTest, DontFragmentDropTellsTheStackAnMtuItsWrappedPacketsFit) {
  // Removes the fixture's bypass policies so that the ESP policy below decides what happens to the
  // packet.
  ClearPolicies();
  SADescription sa = EspSa(0xD001, kGateway);
  sa.dont_fragment_mode = 2;  // the outer header always has DF
  Sa(Device(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  // At 1450 bytes the packet fits the link by itself but not once wrapped: with the 2 trailer
  // bytes it is padded to 1456, and 20 + 8 + 16 + 1456 + 12 makes 1512.
  Bytes packet = PingOfTotal(1450, true);
  // The send still reports success. The stack learns of the drop from the ICMP message sent up to
  // it, not from a status.
  ASSERT_EQ(Send(packet), 0u);
  EXPECT_TRUE(driver_.Sent().empty());
  EXPECT_TRUE(Logged("IPFrag_fragment: Packet dropped because it was marked don't fragment"));
  auto up = driver_.Indicated();
  ASSERT_EQ(up.size(), 1u);
  Bytes icmp = IpOf(up[0]);
  // An IP header of 20 bytes, an ICMP header of 8, and the quoted start of the dropped packet: its
  // 20-byte header and 8 bytes of payload.
  ASSERT_EQ(icmp.size(), 20u + 8 + 28);
  // Type 3 with code 4 is destination unreachable, fragmentation needed and DF set.
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ(Checksum(icmp.data() + 20, icmp.size() - 20), 0);
  EXPECT_EQ(Bytes(icmp.begin() + 28, icmp.end()), Bytes(packet.begin(), packet.begin() + 28)) << "the stack's packet";
  // The next-hop MTU sits in bytes 6 and 7 of the ICMP header, hence 20 + 6. It must describe the
  // packet before wrapping, because that is the size the stack can change.
  std::uint16_t mtu = Be16(icmp, 26);
  // 1500 less the tunnel header, ESP header, IV, padding, trailer and ICV around 1450 bytes.
  EXPECT_EQ(mtu, 1500 - (20 + 8 + 16 + 4 + 2 + 12));
  EXPECT_EQ(Stats(Device()->adapter_fragments).dropped_dont_fragment, 1u);

  // A packet of the size told passes wrapped in one frame.
  ASSERT_EQ(Send(PingOfTotal(mtu, true, 0x4322)), 0u);
  ASSERT_EQ(driver_.Sent().size(), 1u);
  // The told size is 1438. With 2 trailer bytes that is 1440, already a multiple of 16, so it
  // wraps to 1496. One byte more would be padded to 1456 and give 1512, which no longer fits.
  EXPECT_LE(IpOf(driver_.Sent()[0]).size(), 1500u);
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(FragmentTest, SmallerPathMtuOfTheBundleCutsTheWrappedPacket) {
  ClearPolicies();
  SADescription d = EspSa(0xD101, kGateway);
  Sa(Device(), d);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {d.index});
  // The path MTU is set straight on the entry found by SAD_lookup. That entry is handed back with
  // SADEntry_release once the fields are written.
  SADEntry* sa = nullptr;
  ASSERT_EQ(SAD_lookup(&sa, Device()->sad, &d.index), 0u);
  sa->path_mtu = 1400;
  // The expiry is put 60 seconds ahead on the manual clock, so the smaller MTU is still in force
  // when the packet is sent.
  sa->path_mtu_expiry = clock_.NowMs() + 60000;
  SADEntry_release(Device()->sad, sa);
  ASSERT_EQ(Send(PingOfTotal(1450)), 0u);
  auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The wrapped packet is 1512 bytes: 1376 data bytes (1380 rounded down to 8) go first.
  EXPECT_EQ(IpOf(sent[0]).size(), 20u + 1376);
  // The wrapped packet has 1492 bytes behind its outer header. After the first 1376, 116 remain,
  // so the second fragment is 136 bytes long.
  EXPECT_EQ(IpOf(sent[1]).size(), 20u + 1512 - 20 - 1376);
  EXPECT_TRUE(Logged("MTU has been shrunk to 1400"));
  ExpectEveryGivenPacketBackOnce();
}

// Guards the boundary itself: a size equal to the MTU must count as fitting, whether the limit
// comes from the state or from an SA, and with DF set as well as clear.
TEST_F(FragmentTest, DatagramOfExactlyTheMtuLeavesWhole) {
  struct Case {
    const char* name;
    std::uint32_t path_mtu;  // 0: the state's MTU of 1500, the packet bypasses
    bool dont_fragment;
  };
  const Case cases[] = {{"state MTU, no DF", 0, false},
                        {"state MTU, DF", 0, true},
                        {"path MTU of the SA, no DF", 1400, false},
                        {"path MTU of the SA, DF", 1400, true}};
  // Raised before use in each send, so ids differ between cases. It also goes into the SPI, which
  // gives the two ESP cases separate SAs: 0xD200 + 0x4402 and 0xD200 + 0x4403.
  std::uint16_t id = 0x4400;
  for (const Case& c : cases) {
    std::size_t total = 1500;
    if (c.path_mtu != 0) {
      ClearPolicies();
      SADescription d = EspSa(0xD200 + id, kGateway);
      d.dont_fragment_mode = c.dont_fragment ? 2 : 3;  // the outer header's DF: always or never
      Sa(Device(), d);
      Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {d.index});
      SADEntry* sa = nullptr;
      ASSERT_EQ(SAD_lookup(&sa, Device()->sad, &d.index), 0u);
      sa->path_mtu = c.path_mtu;
      sa->path_mtu_expiry = clock_.NowMs() + 60000;
      SADEntry_release(Device()->sad, sa);
      // 1342 bytes wrap to 20 + 8 (ESP) + 16 (IV) + 1344 (data, pad length and next header) + 12 (ICV).
      total = 1342;
    }
    // The cases share one device, so counters and sent frames are measured from here rather than
    // from zero.
    IPFragStatistics before = Stats(Device()->adapter_fragments);
    std::size_t sent = driver_.Sent().size();
    ASSERT_EQ(Send(PingOfTotal(total, c.dont_fragment, ++id)), 0u) << c.name;
    auto frames = driver_.Sent();
    ASSERT_EQ(frames.size() - sent, 1u) << c.name;
    Bytes ip = IpOf(frames.back());
    EXPECT_EQ(ip.size(), c.path_mtu != 0 ? c.path_mtu : 1500u) << c.name;
    // The word must be exactly 0x4000 or 0. That also proves offset 0 and no MF, so the frame is
    // not a fragment.
    EXPECT_EQ(Be16(ip, 6), c.dont_fragment ? 0x4000 : 0) << c.name << ": whole, DF as asked";
    EXPECT_TRUE(driver_.Indicated().empty()) << c.name << ": no fragmentation-needed message";
    IPFragStatistics after = Stats(Device()->adapter_fragments);
    EXPECT_EQ(after.passed_whole - before.passed_whole, 1u) << c.name;
    EXPECT_EQ(after.fragmented, before.fragmented) << c.name;
    EXPECT_EQ(after.dropped_dont_fragment, before.dropped_dont_fragment) << c.name;
  }
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(FragmentTest, FragmentsInAnyOrderAreReassembledOnce) {
  // 1400 bytes: the rebuilt datagram goes up whole (a larger one would be cut again for the stack).
  Bytes datagram = Ip(kRemoteHost, kDevice, 1, Echo(9, 1372), 0x5151);
  // The fourth piece overlaps the first two: it is never joined and waits for the time-out.
  const Piece pieces[] = {{0, 512, true}, {512, 512, true}, {1024, 356, false}, {256, 512, true}};
  struct Case {
    const char* name;
    std::vector<int> order;
  };
  const Case cases[] = {{"in order", {0, 1, 2}},
                        {"reverse", {2, 1, 0}},
                        {"middle first", {1, 2, 0}},
                        {"repeated middle", {1, 1, 0, 2}},
                        {"repeated after completion", {0, 1, 2, 2}},
                        {"repeated first", {0, 0, 1, 2}},
                        {"overlapping piece first", {3, 2, 0, 1}}};
  // All cases reuse one datagram with the same id, so what one case leaves held would join the
  // next one's fragments. This is why the loop ends by forcing the time-out.
  for (const Case& c : cases) {
    std::size_t before = driver_.Indicated().size();
    // A fragment that is held, repeated or completes the datagram gives the same status 0, so the
    // status cannot tell them apart. The count of packets handed up does.
    for (int i : c.order) EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, Fragment(datagram, pieces[i])), device_), 0u);
    auto up = driver_.Indicated();
    // Exactly one packet goes up even when a piece came twice. A repeat of the last piece after
    // completion opens a new reassembly that lacks its other parts.
    ASSERT_EQ(up.size() - before, 1u) << c.name;
    EXPECT_EQ(IpOf(up.back()), datagram) << c.name;
    // A leftover repeat waits for its time-out.
    IPFrag_tick(Device()->adapter_fragments, clock_.NowMs() + 5000);
    ReleaseGiven();
  }
  // One reassembly for each of the seven cases; the leftovers that were timed out do not count
  // here.
  EXPECT_EQ(Stats(Device()->adapter_fragments).reassembled, 7u);
}

// Tests both sides of the bound: 128 fragments of 8 bytes (1024 in all) are joined, while the
// 129th makes the state give up the whole datagram instead of ignoring that one fragment.
TEST_F(FragmentTest, ADatagramHoldsAtMost128Fragments) {
  IPFragState* state = Device()->adapter_fragments;
  struct Case {
    const char* name;
    std::uint32_t fragments;  // of 8 data bytes each, the last without more fragments
    bool reassembled;
  };
  const Case cases[] = {{"128 fragments", kIPFragMaxFragmentsPerDatagram, true},
                        {"129 fragments", kIPFragMaxFragmentsPerDatagram + 1, false}};
  std::uint16_t id = 0xA100;
  for (const Case& c : cases) {
    Bytes datagram = Ip(kRemoteHost, kDevice, 17, Bytes(c.fragments * 8, 0x66), ++id);
    IPFragStatistics before = Stats(state);
    std::size_t sent = driver_.Sent().size();
    std::size_t up = driver_.Indicated().size();
    for (std::uint32_t i = 0; i < c.fragments; ++i) {
      // More fragments is set for each piece but the final one, so the 129th fragment would have
      // completed the datagram had the bound not been reached.
      Piece piece{i * 8, 8, i + 1 < c.fragments};
      EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, Fragment(datagram, piece)), device_), 0u) << c.name;
    }
    IPFragStatistics after = Stats(state);
    auto indicated = driver_.Indicated();
    ASSERT_EQ(indicated.size() - up, c.reassembled ? 1u : 0u) << c.name;
    if (c.reassembled) {
      EXPECT_EQ(IpOf(indicated.back()), datagram) << c.name;
      EXPECT_EQ(after.fragments_reassembled - before.fragments_reassembled, c.fragments) << c.name;
    } else {
      // The 128 held and the one over the bound.
      EXPECT_EQ(after.fragments_timed_out - before.fragments_timed_out, c.fragments) << c.name;
      // Going over the bound is counted with the time-outs although the clock has not moved.
      EXPECT_EQ(after.reassemblies_timed_out - before.reassemblies_timed_out, 1u) << c.name;
    }
    EXPECT_EQ(after.held_fragments, 0u) << c.name;
    EXPECT_EQ(after.held_reassemblies, 0u) << c.name;
    // Unlike a real time-out, this drop tells the sender nothing.
    EXPECT_EQ(driver_.Sent().size(), sent) << c.name << ": no time-exceeded message";
    ReleaseGiven();
  }
}

TEST_F(FragmentTest, MissingFragmentTimesOutWithOneTimeExceededPerHeldFragment) {
  struct Case {
    const char* side;
    bool from_stack;
    std::uint64_t timeout;
  };
  // The two sides have their own states and time-outs: 1000 ms for fragments from the network and
  // 50 ms for those from the local stack.
  for (const Case& c : {Case{"adapter side", false, 1000}, Case{"stack side", true, 50}}) {
    const Address& source = c.from_stack ? kDevice : kRemoteHost;
    const Address& destination = c.from_stack ? kRemoteHost : kDevice;
    Bytes datagram = Ip(source, destination, 1, Echo(3, 2972), 0x6161);
    // The payload is 2980 bytes. These pieces cover 0 to 1480 and 2960 to 2980, so the middle
    // fragment is missing and the datagram can never complete.
    for (const Piece& p : {Piece{0, 1480, true}, Piece{2960, 20, false}}) {
      Bytes fragment = Fragment(datagram, p);
      EXPECT_EQ(c.from_stack ? Send(fragment) : Receive(Frame(kDeviceMac, kGatewayMac, fragment), device_), 0u);
    }
    IPFragState* state = c.from_stack ? Device()->stack_fragments : Device()->adapter_fragments;
    EXPECT_EQ(Stats(state).held_fragments, 2u) << c.side;
    std::size_t sent = driver_.Sent().size();
    std::size_t up = driver_.Indicated().size();
    // The comparison is strict: at an age of exactly 1000 ms the reassembly is kept, and at 1001
    // ms it is dropped. The stack side does the same at 50 and 51.
    clock_.Advance(c.timeout);
    IPSecEngine_tick(Device(), clock_.NowMs());
    EXPECT_EQ(Stats(state).held_reassemblies, 1u) << c.side << ": not yet at the time-out itself";
    clock_.Advance(1);
    IPSecEngine_tick(Device(), clock_.NowMs());
    IPFragStatistics s = Stats(state);
    EXPECT_EQ(s.held_reassemblies, 0u) << c.side;
    EXPECT_EQ(s.fragments_timed_out, 2u) << c.side;
    EXPECT_EQ(s.reassemblies_timed_out, 1u) << c.side;
    // The ICMP messages go back the way the fragments came.
    std::vector<FakeDriver::Handed> messages;
    // Fragments from the stack are answered by an indication upward, those from the network by a
    // sent frame. The other direction must stay silent, or the message went to the wrong party.
    if (c.from_stack) {
      auto all = driver_.Indicated();
      messages.assign(all.begin() + static_cast<long>(up), all.end());
      EXPECT_EQ(driver_.Sent().size(), sent) << c.side;
    } else {
      auto all = driver_.Sent();
      messages.assign(all.begin() + static_cast<long>(sent), all.end());
      EXPECT_EQ(driver_.Indicated().size(), up) << c.side;
    }
    // There is one message for each fragment held, including the one at offset 2960, and not one
    // for the datagram as a whole.
    ASSERT_EQ(messages.size(), 2u) << c.side;
    for (const auto& m : messages) {
      Bytes icmp = IpOf(m);
      ASSERT_EQ(icmp.size(), 56u) << c.side;
      // Type 11 with code 1 is time exceeded during fragment reassembly.
      EXPECT_EQ(icmp[20], 11);
      EXPECT_EQ(icmp[21], 1);
      // Bytes 16 to 19 are the destination address, which has to be the sender of the fragments.
      EXPECT_EQ(std::memcmp(icmp.data() + 16, source.data(), 4), 0) << c.side;
      // The quoted header begins at 28, after the outer IP and ICMP headers, and its id is 4 bytes
      // in.
      EXPECT_EQ(Be16(icmp, 28 + 4), 0x6161) << "quotes the fragment's header";
    }
    ReleaseGiven();
  }
}

TEST_F(FragmentTest, DatagramsAreKeyedBySourceDestinationProtocolAndId) {
  Bytes datagram = Ip(kRemoteHost, kDevice, 17, Bytes(1200, 0x5A), 0x7171);
  struct Case {
    const char* name;
    int byte;  // changed in the second fragment's header
    UCHAR value;
    bool joins;
  };
  // The byte numbers are offsets in the IP header: 5 is the low half of the id (0x71 becomes
  // 0x72), 9 the protocol, 15 and 19 the last bytes of source and destination. -1 leaves the
  // header alone as the control case.
  const Case cases[] = {{"same datagram", -1, 0, true},
                        {"other source", 15, 99, false},
                        {"other destination", 19, 99, false},
                        {"other protocol", 9, 6, false},
                        {"other id", 5, 0x72, false}};
  for (const Case& c : cases) {
    std::size_t before = driver_.Indicated().size();
    Bytes last = Fragment(datagram, {1000, 200, false});
    if (c.byte >= 0) {
      last[static_cast<std::size_t>(c.byte)] = c.value;
      // The checksum is redone after the change. Otherwise the adapter side would drop the
      // fragment for its bad sum, and the case would pass without testing the key.
      last[10] = last[11] = 0;
      std::uint16_t sum = Checksum(last.data(), 20);
      last[10] = static_cast<UCHAR>(sum >> 8);
      last[11] = static_cast<UCHAR>(sum);
    }
    Receive(Frame(kDeviceMac, kGatewayMac, Fragment(datagram, {0, 1000, true})), device_);
    Receive(Frame(kDeviceMac, kGatewayMac, last), device_);
    EXPECT_EQ(driver_.Indicated().size() - before, c.joins ? 1u : 0u) << c.name;
    // Clears the fragments that found no partner, since the next case sends the same first
    // fragment again.
    IPFrag_tick(Device()->adapter_fragments, clock_.NowMs() + 5000);
    ReleaseGiven();
  }
}

TEST_F(FragmentTest, BeyondItsBoundsAStateDropsTheOldestReassemblySilently) {
  struct Case {
    const char* name;
    std::uint32_t max_reassemblies, max_bytes;
  };
  // The byte limit is 2656, written as two fragments of 1000 bytes with 128 more for each, plus
  // 400. By that reckoning a third fragment would need 3384 and goes over, while a closing piece
  // of 200 bytes (328 more) still fits.
  for (const Case& c : {Case{"count", 2, kIPFragDefaultMaxHeldBytes}, Case{"bytes", 64, 2 * (1000 + 128) + 400}}) {
    IPFragState* state = Device()->adapter_fragments;
    IPFrag_set_limits(state, c.max_reassemblies, c.max_bytes);
    IPFragStatistics start = Stats(state);
    std::size_t sent = driver_.Sent().size();
    std::vector<Bytes> datagrams;
    for (std::uint16_t id = 1; id <= 3; ++id) {
      datagrams.push_back(Ip(kRemoteHost, kDevice, 17, Bytes(1200, static_cast<UCHAR>(id)), id));
      Receive(Frame(kDeviceMac, kGatewayMac, Fragment(datagrams.back(), {0, 1000, true})), device_);
      // Gives each reassembly a different age, so that which one is the oldest is well defined.
      clock_.Advance(1);
    }
    IPFragStatistics s = Stats(state);
    EXPECT_EQ(s.held_reassemblies, 2u) << c.name;
    // An eviction is counted by the time-out counters, as there is no separate one among those
    // read here.
    EXPECT_EQ(s.reassemblies_timed_out - start.reassemblies_timed_out, 1u) << c.name;
    EXPECT_EQ(s.fragments_timed_out - start.fragments_timed_out, 1u) << c.name;
    EXPECT_EQ(driver_.Sent().size(), sent) << c.name << ": no ICMP for an eviction";
    std::size_t before = driver_.Indicated().size();
    // The evicted datagram's last piece is sent at the end. Sent first, it would open a third
    // reassembly and could push out one of the two that are expected to complete.
    for (int i : {1, 2, 0}) Receive(Frame(kDeviceMac, kGatewayMac, Fragment(datagrams[i], {1000, 200, false})), device_);
    auto up = driver_.Indicated();
    ASSERT_EQ(up.size() - before, 2u) << c.name << ": the first datagram was the one dropped";
    EXPECT_EQ(IpOf(up[before]), datagrams[1]);
    EXPECT_EQ(IpOf(up[before + 1]), datagrams[2]);
    // The next case uses the same state, so the default limits are put back and the lone last
    // piece of the first datagram is timed out.
    IPFrag_set_limits(state, kIPFragDefaultMaxReassemblies, kIPFragDefaultMaxHeldBytes);
    IPFrag_tick(state, clock_.NowMs() + 5000);
    ReleaseGiven();
  }
}

TEST_F(FragmentTest, FragmentPastA65535ByteDatagramIsDroppedWithItsDatagram) {
  Bytes datagram = Ip(kRemoteHost, kDevice, 17, Bytes(1600, 0x33), 0x8181);
  IPFragState* state = Device()->adapter_fragments;
  // This valid first piece is held so that the test can show it being thrown away along with the
  // bad one.
  Receive(Frame(kDeviceMac, kGatewayMac, Fragment(datagram, {0, 1480, true})), device_);
  // Offset 65512 and 24 bytes: the datagram would end at 65536 + 20 bytes of header.
  Bytes beyond = Fragment(datagram, {0, 24, false});
  // 0x1FFD is 8189 units of 8 bytes, which is 65512. The upper three bits stay clear, so this is a
  // last fragment, the kind that fixes the datagram's length.
  beyond[6] = 0x1F;
  beyond[7] = 0xFD;
  // A fresh checksum is needed for the fragment to get past the header check and reach the size
  // check.
  beyond[10] = beyond[11] = 0;
  std::uint16_t sum = Checksum(beyond.data(), 20);
  beyond[10] = static_cast<UCHAR>(sum >> 8);
  beyond[11] = static_cast<UCHAR>(sum);
  EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, beyond), device_), 0u);
  EXPECT_EQ(IPFrag_oversized_drops(state), 1u);
  // The earlier piece is gone as well: once a fragment reaches past the limit, the whole datagram
  // is given up.
  EXPECT_EQ(Stats(state).held_reassemblies, 0u);
  EXPECT_TRUE(driver_.Indicated().empty());
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(FragmentTest, HeaderChecksumIsCheckedOnTheAdapterSideOnly) {
  Bytes datagram = Ip(kRemoteHost, kDevice, 17, Bytes(1600, 0x44), 0x9191);
  Bytes bad = Fragment(datagram, {0, 1480, true});
  // Flipping one bit of the stored checksum leaves all other header fields valid, so the sum is
  // the sole reason for a drop.
  bad[11] ^= 0x01;
  EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, bad), device_), 0u);
  EXPECT_EQ(Stats(Device()->adapter_fragments).dropped_bad_checksum, 1u);
  EXPECT_EQ(Stats(Device()->adapter_fragments).held_fragments, 0u);
  EXPECT_TRUE(Logged("Packet dropped because IP Checksum was invalid"));

  Bytes outbound = Fragment(Ip(kDevice, kRemoteHost, 17, Bytes(1600, 0x44), 0x9192), {0, 1480, true});
  outbound[11] ^= 0x01;
  EXPECT_EQ(Send(outbound), 0u);
  EXPECT_EQ(Stats(Device()->stack_fragments).dropped_bad_checksum, 0u);
  // The same damage is accepted from the stack: the fragment is held as usual and not counted as
  // bad.
  EXPECT_EQ(Stats(Device()->stack_fragments).held_fragments, 1u);
  // Times out the held fragment before the closing check that each given packet has come back
  // once.
  IPFrag_tick(Device()->stack_fragments, clock_.NowMs() + 5000);
  ExpectEveryGivenPacketBackOnce();
}

}  // namespace
}  // namespace roadtest
