// The fix-up modules on the packet road: UDP encapsulation of ESP (RFC 3948) checked by tshark's
// udpencap dissector and against packets Python builds, the IKE port's non-ESP marker and
// keep-alives, the port mapper with its incremental checksum, the checksum fix-up after
// decapsulation, and the modules' get and set errors through the flow-control calls.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "kvtp/engine_context.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_fixup_modules.h"
#include "kvtp/road/packet_road.h"
#include "road_fixture.h"
#include "tool_runner.h"

namespace roadtest {
namespace {

using tooltest::FromHex;
using tooltest::HaveTool;
using tooltest::Hex;

// IP protocol numbers, as they stand in byte 9 of the IPv4 header.
constexpr UCHAR kUdp = 17;
constexpr UCHAR kTcp = 6;

// Drops the 14-byte Ethernet header. The frame must be at least that long, or the range is
// invalid.
Bytes IpOf(const FakeDriver::Handed& handed) { return Bytes(handed.bytes.begin() + 14, handed.bytes.end()); }
std::uint16_t Be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
void PutBe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<UCHAR>(v >> 8);
  b[at + 1] = static_cast<UCHAR>(v);
}

// The TCP/UDP checksum over the pseudo header and the segment as it stands (0 when right).
std::uint16_t SegmentSum(const Address& source, const Address& destination, UCHAR protocol, const Bytes& segment) {
  // The pseudo header is 12 bytes: two addresses, a zero, the protocol and the segment length.
  // Being even, it keeps the segment's 16-bit words aligned for the sum.
  Bytes pseudo(source.begin(), source.end());
  pseudo.insert(pseudo.end(), destination.begin(), destination.end());
  pseudo.push_back(0);
  pseudo.push_back(protocol);
  pseudo.push_back(static_cast<UCHAR>(segment.size() >> 8));
  pseudo.push_back(static_cast<UCHAR>(segment.size()));
  pseudo.insert(pseudo.end(), segment.begin(), segment.end());
  // The segment's own checksum field is summed too. With the field still zero the result is the
  // value to store; with the field filled in, a correct segment gives 0.
  return Checksum(pseudo.data(), pseudo.size());
}

// Builds a whole IPv4 packet with a UDP datagram. Without a checksum the field stays 0, which in
// UDP over IPv4 means that none was computed.
Bytes Udp(const Address& source, const Address& destination, std::uint16_t source_port, std::uint16_t port,
          const Bytes& data, bool with_checksum = true) {
  Bytes udp(8);
  PutBe16(udp, 0, source_port);
  PutBe16(udp, 2, port);
  PutBe16(udp, 4, static_cast<std::uint16_t>(8 + data.size()));
  udp.insert(udp.end(), data.begin(), data.end());
  if (with_checksum) {
    std::uint16_t sum = SegmentSum(source, destination, kUdp, udp);
    // A computed 0 is stored as 0xFFFF, its equal in one's complement, because a 0 in the field
    // would read as no checksum.
    PutBe16(udp, 6, sum == 0 ? 0xFFFF : sum);
  }
  return Ip(source, destination, kUdp, udp);
}

// A TCP segment from port 40000 to port 80, with sequence and acknowledgement numbers left at 0.
Bytes Tcp(const Address& source, const Address& destination, const Bytes& data) {
  Bytes tcp(20);
  PutBe16(tcp, 0, 40000);
  PutBe16(tcp, 2, 80);
  // 0x50 is a header of five 32-bit words, so 20 bytes without options; 0x18 sets PSH and ACK.
  tcp[12] = 0x50;
  tcp[13] = 0x18;
  PutBe16(tcp, 14, 8192);
  tcp.insert(tcp.end(), data.begin(), data.end());
  // Computed last, while bytes 16 and 17 are still zero. TCP has no value for a missing checksum,
  // so a 0 needs no replacement here.
  PutBe16(tcp, 16, SegmentSum(source, destination, kTcp, tcp));
  return Ip(source, destination, kTcp, tcp);
}

// The text repeats every 9 bytes, so data shifted by a few bytes would not compare equal.
Bytes Text(std::size_t n) {
  Bytes data;
  for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<UCHAR>("kestrova "[i % 9]));
  return data;
}

// ESP with NULL encryption and HMAC-SHA1-96, the keys of EspSa.
SADescription NullEsp(std::uint32_t spi, const Address& destination, std::uint32_t mode, std::uint32_t flags,
                      std::uint16_t peer_port = 0) {
  SADescription d = EspSa(spi, destination, mode, SA_CIPHER_NULL, 3);
  d.flags = flags;
  // Port 0 means that the SA names no peer port, and both fields stay as EspSa left them.
  if (peer_port != 0) {
    d.peer_port_given = 1;
    // The bytes are swapped into network order: 4501 is 0x1195 and is stored as 0x9511.
    d.peer_port = static_cast<std::uint16_t>((peer_port >> 8) | (peer_port << 8));
  }
  return d;
}

// Python that builds an IPv4 packet carrying ESP (NULL cipher, HMAC-SHA1-96, counting padding),
// in UDP from and to the port given unless it is "none".
const char* kMakeEspPacket = R"PY(
import sys, hmac, hashlib, struct
src, dst, udp, spi, seq, inner, nh, key = sys.argv[1:9]
def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
inner, key = bytes.fromhex(inner[1:]), bytes.fromhex(key)
pad = (4 - (len(inner) + 2) % 4) % 4
body = struct.pack('!II', int(spi), int(seq)) + inner + bytes(range(1, pad + 1)) + bytes([pad, int(nh)])
esp = body + hmac.new(key, body, hashlib.sha1).digest()[:12]
if udp != 'none':
    payload, proto = struct.pack('!HHHH', int(udp), int(udp), 8 + len(esp), 0) + esp, 17
else:
    payload, proto = esp, 50
h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), 7, 0, 64, proto, 0,
                bytes(map(int, src.split('.'))), bytes(map(int, dst.split('.'))))
print((h[:10] + struct.pack('!H', csum(h)) + h[12:] + payload).hex())
)PY";

std::string Dotted(const Address& a) {
  std::ostringstream text;
  text << int(a[0]) << '.' << int(a[1]) << '.' << int(a[2]) << '.' << int(a[3]);
  return text.str();
}

// Builds the packet outside the engine, so an error made alike in its sending and receiving code
// would still show. The script pads inner data plus two trailer bytes to a multiple of 4: 70 bytes
// need no padding, 60 bytes need 2.
Bytes PythonEsp(const Address& source, const Address& destination, const std::string& udp_port, std::uint32_t spi,
                std::uint32_t sequence, const Bytes& inner, UCHAR next_header) {
  // The key is the 20 bytes 0xA0 to 0xB3. It has to equal the SA's authentication key, or the
  // engine would find a wrong ICV.
  Bytes key;
  for (int i = 0; i < 20; ++i) key.push_back(static_cast<UCHAR>(0xA0 + i));
  std::ostringstream arguments;
  // The x before the inner bytes keeps the argument present even when they are empty; the script
  // strips it with inner[1:].
  arguments << Dotted(source) << ' ' << Dotted(destination) << ' ' << udp_port << ' ' << spi << ' ' << sequence
            << " x" << Hex(inner) << ' ' << int(next_header) << ' ' << Hex(key);
  return FromHex(tooltest::RunPython(kMakeEspPacket, arguments.str()));
}

class FixupModuleTest : public RoadFixture {
 protected:
  // Passes the pair as four bytes in network order, a first, and returns the status of the set
  // call. In the port mapper test a is the port inside the host and b the one on the wire.
  std::uint32_t SetPorts(std::uint16_t a, std::uint16_t b) {
    UCHAR ports[4] = {static_cast<UCHAR>(a >> 8), static_cast<UCHAR>(a), static_cast<UCHAR>(b >> 8),
                      static_cast<UCHAR>(b)};
    return IPFlowControl_set_parameter(Device()->fixup, FIXUP_PORT_MAPPER, UDP_PORT_MAPPER_PORTS, ports, 4);
  }
};

// --- Get and set -------------------------------------------------------------------------------

TEST_F(FixupModuleTest, GetAndSetAnswerEachTypeAndRefuseWrongOnes) {
  IPFixupChain* chain = Device()->fixup;
  struct Get {
    const char* what;
    std::uint32_t kind, type, capacity, status, length;
    Bytes value;
  };
  // A buffer that is too small still reports the length needed, while an unknown type or module
  // reports 0. The default encapsulation ports read 0x1194, which is 4500. These rows run before
  // any set, so they see the initial values.
  const Get gets[] = {
      {"encapsulation: last destination, none yet", FIXUP_UDP_ENCAPSULATION, 0, 4, 0, 4, {0, 0, 0, 0}},
      {"encapsulation: port 1", FIXUP_UDP_ENCAPSULATION, 1, 8, 0, 2, {0x11, 0x94}},
      {"encapsulation: port 2", FIXUP_UDP_ENCAPSULATION, 2, 2, 0, 2, {0x11, 0x94}},
      {"encapsulation: too small", FIXUP_UDP_ENCAPSULATION, 0, 3, IPSEC_BUFFER_TOO_SMALL, 4, {}},
      {"encapsulation: unknown type", FIXUP_UDP_ENCAPSULATION, 3, 8, IPSEC_UNSUPPORTED, 0, {}},
      {"port mapper: both ports 0", FIXUP_PORT_MAPPER, 0, 4, 0, 4, {0, 0, 0, 0}},
      {"port mapper: too small", FIXUP_PORT_MAPPER, 0, 2, IPSEC_BUFFER_TOO_SMALL, 4, {}},
      {"port mapper: unknown type", FIXUP_PORT_MAPPER, 1, 4, IPSEC_UNSUPPORTED, 0, {}},
      {"checksum fix-up has no get", FIXUP_CHECKSUM, 0, 4, IPSEC_NOT_FOUND, 0, {}},
      {"no module of kind 5", 5, 0, 4, IPSEC_NOT_FOUND, 0, {}},
  };
  for (const Get& g : gets) {
    UCHAR value[8] = {};
    // Starts at 99, a length no row expects, so a call that leaves it unwritten fails the
    // comparison.
    std::uint32_t length = 99;
    EXPECT_EQ(IPFlowControl_get_parameter(chain, g.kind, g.type, value, &length, g.capacity), g.status) << g.what;
    EXPECT_EQ(length, g.length) << g.what;
    if (g.status == 0) {
      EXPECT_EQ(Bytes(value, value + length), g.value) << g.what;
    }
  }
  struct Set {
    const char* what;
    std::uint32_t kind, type, length, status;
  };
  // As ports in network order these are 500 and 1500. A 2-byte set uses just the first pair.
  const UCHAR bytes[4] = {0x01, 0xF4, 0x05, 0xDC};
  // A length that does not match answers IPSEC_TOO_LARGE even when it is shorter than needed, as
  // the port mapper's 2 bytes show. The successful rows change the chain that the reads below use.
  const Set sets[] = {
      {"encapsulation: port 1", FIXUP_UDP_ENCAPSULATION, 1, 2, 0},
      {"encapsulation: port 2, 3 bytes", FIXUP_UDP_ENCAPSULATION, 2, 3, IPSEC_TOO_LARGE},
      {"encapsulation: last destination is read-only", FIXUP_UDP_ENCAPSULATION, 0, 4, IPSEC_UNSUPPORTED},
      {"port mapper: ports", FIXUP_PORT_MAPPER, 0, 4, 0},
      {"port mapper: 2 bytes", FIXUP_PORT_MAPPER, 0, 2, IPSEC_TOO_LARGE},
      {"port mapper: unknown type", FIXUP_PORT_MAPPER, 1, 4, IPSEC_UNSUPPORTED},
      {"checksum fix-up has no set", FIXUP_CHECKSUM, 0, 4, IPSEC_NOT_FOUND},
  };
  for (const Set& s : sets)
    EXPECT_EQ(IPFlowControl_set_parameter(chain, s.kind, s.type, bytes, s.length), s.status) << s.what;
  UCHAR value[4] = {};
  std::uint32_t length = 0;
  // Encapsulation port 1 took the first two bytes, 500, and the port mapper took all four.
  ASSERT_EQ(IPFlowControl_get_parameter(chain, FIXUP_UDP_ENCAPSULATION, 1, value, &length, 4), 0u);
  EXPECT_EQ(Bytes(value, value + 2), (Bytes{0x01, 0xF4}));
  ASSERT_EQ(IPFlowControl_get_parameter(chain, FIXUP_PORT_MAPPER, 0, value, &length, 4), 0u);
  EXPECT_EQ(Bytes(value, value + 4), (Bytes{0x01, 0xF4, 0x05, 0xDC}));

  // Starts as a non-null value, so the null check below proves that a refused initialize clears
  // the pointer. Each of the three functions is given the kind of another module.
  void* instance = reinterpret_cast<void*>(1);
  EXPECT_EQ(IPFixupUDPEncapsulation_initialize(&instance, Device(), FIXUP_PORT_MAPPER), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(IPFixupUDPPortMapper_initialize(&instance, Device(), FIXUP_CHECKSUM), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(IPFixupTCPUDPChecksum_initialize(&instance, Device(), FIXUP_UDP_ENCAPSULATION), IPSEC_BAD_ARGUMENT);
  EXPECT_TRUE(Logged("IPFixupUDPPortMapper_initialize"));
  EXPECT_TRUE(Logged("IPFixupTCPUDPChecksum_initialize"));
}

// --- UDP encapsulation, outbound -----------------------------------------------------------------

struct Outbound {
  const char* what;
  std::vector<UCHAR> bundle;  // 'e' the flagged ESP SA, 'a' an AH SA, 'p' a plain ESP SA, in order
  std::uint16_t peer_port;    // the SA's, 0 for none
  // Expected only where 'e' ends the bundle. SAs are applied in order, so the last one is
  // outermost, and an AH applied after the ESP prevents the UDP wrapping.
  bool encapsulated;
};

TEST_F(FixupModuleTest, OutermostFlaggedEspLeavesInUdpFrom4500ToTheSasPortAsTsharkSeesIt) {
  const Outbound cases[] = {
      {"the only SA, no peer port: port 1", {'e'}, 0, true},
      {"the only SA, peer port 4501", {'e'}, 4501, true},
      {"outermost after AH", {'a', 'e'}, 0, true},
      {"under AH: not outermost", {'e', 'a'}, 0, false},
      {"plain ESP", {'p'}, 0, false},
  };
  // Raised before each SA is built, so no two SAs of the test share an SPI.
  std::uint32_t spi = 0x6100;
  std::vector<Bytes> frames;
  std::vector<const Outbound*> wrapped;
  for (const Outbound& c : cases) {
    std::vector<sa_index> references;
    std::uint32_t esp_spi = 0;
    for (UCHAR kind : c.bundle) {
      SADescription d = kind == 'a'   ? AhSa(++spi, kGateway, SA_MODE_TUNNEL)
                        : kind == 'e' ? NullEsp(++spi, kGateway, SA_MODE_TUNNEL, SA_FLAG_UDP_ENCAPSULATION, c.peer_port)
                                      : NullEsp(++spi, kGateway, SA_MODE_TUNNEL, 0);
      // Remembers the SPI of the case's ESP SA, which is later looked for right behind the UDP
      // header.
      if (kind != 'a') esp_spi = spi;
      Sa(Device(), d);
      references.push_back(d.index);
    }
    // The same ping is sent in each case, so the policy of the case before must go or it could
    // still select the old bundle.
    ClearPolicies();
    Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, references);
    std::size_t before = driver_.Sent().size();
    ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 1, 100)), 0u) << c.what;
    ASSERT_EQ(driver_.Sent().size(), before + 1) << c.what;
    Bytes ip = IpOf(driver_.Sent().back());
    // Wrapping adds 8 bytes and changes the protocol, so the IPv4 total length and header checksum
    // both have to be redone. A correct header sums to 0.
    EXPECT_EQ(Checksum(ip.data(), 20), 0) << c.what;
    EXPECT_EQ(Be16(ip, 2), ip.size()) << c.what;
    if (!c.encapsulated) {
      EXPECT_NE(ip[9], kUdp) << c.what;
      continue;
    }
    ASSERT_EQ(ip[9], kUdp) << c.what;
    // Behind the 20-byte IP header come source port at 20, destination port at 22, length at 24
    // and checksum at 26. The ESP header follows at 28 with its SPI.
    EXPECT_EQ(Be16(ip, 20), 4500) << c.what;
    EXPECT_EQ(Be16(ip, 22), c.peer_port != 0 ? c.peer_port : 4500) << c.what;
    EXPECT_EQ(Be16(ip, 24), ip.size() - 20) << c.what;
    // The wrapper carries no UDP checksum; ESP has its own integrity check.
    EXPECT_EQ(Be16(ip, 26), 0) << c.what;
    EXPECT_EQ(Be32(ip, 28), esp_spi) << c.what;
    // Keeps the whole Ethernet frame for the capture file. The case is pushed beside it, so frames
    // and wrapped stay in step.
    frames.push_back(driver_.Sent().back().bytes);
    wrapped.push_back(&c);
  }
  // Three of the five cases are wrapped; the other two must not count.
  EXPECT_EQ(engine_total(Device(), &IPSecEngineCounters::udp_esp_sent), 3u);
  UCHAR last[4] = {};
  std::uint32_t length = 0;
  // Type 0 reads back the destination of the last wrapped packet, which is all zero on a fresh
  // chain.
  ASSERT_EQ(IPFlowControl_get_parameter(Device()->fixup, FIXUP_UDP_ENCAPSULATION, 0, last, &length, 4), 0u);
  EXPECT_EQ(std::memcmp(last, kGateway.data(), 4), 0);

  // The byte checks above have already run, so a machine without tshark loses only the second
  // opinion.
  if (!HaveTool("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
  std::string pcap = tooltest::TempPath("udpencap.pcap");
  tooltest::WritePcap(pcap, frames);
  // tshark takes port 4500 for udpencap by itself; port 4501 has to be assigned with -d. Each
  // packet gives one line of comma-separated fields.
  std::string out = tooltest::RunCommand(
      "/usr/bin/tshark -r " + pcap +
      " -d udp.port==4501,udpencap -T fields -E separator=, -e udp.srcport -e udp.dstport -e udpencap -e esp.spi "
      "2>/dev/null");
  std::filesystem::remove(pcap);
  std::istringstream lines(out);
  std::string line;
  // The lines come in the order the frames were written, so each is matched with its own case.
  for (const Outbound* c : wrapped) {
    ASSERT_TRUE(std::getline(lines, line)) << out;
    std::ostringstream expected;
    expected << "4500," << (c->peer_port != 0 ? c->peer_port : 4500) << ",";
    // rfind from position 0 finds the text only at the start of the line, so this is a prefix
    // test, such as "4500,4501,".
    EXPECT_EQ(line.rfind(expected.str(), 0), 0u) << c->what << ": " << line;
    // The SPI is printed in hex, so ",0x" appears only if tshark found ESP inside the UDP payload.
    EXPECT_NE(line.find(",0x"), std::string::npos) << c->what << ": no ESP under udpencap: " << line;
  }
}

// --- UDP encapsulation, inbound ------------------------------------------------------------------

TEST_F(FixupModuleTest, EspInUdpFromTheEngineAndFromPythonIsUnwrapped) {
  SADescription sa = NullEsp(0x6201, kGateway, SA_MODE_TUNNEL, SA_FLAG_UDP_ENCAPSULATION);
  // Both engines get the same SA: the device protects with it and the gateway checks and decrypts
  // with it.
  Sa(Device(), sa);
  Sa(Gateway(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {sa.index});
  Bytes ping = Ping(kDevice, kRemoteHost, 7);
  ASSERT_EQ(Send(ping), 0u);
  ASSERT_EQ(driver_.Sent().size(), 1u);
  // The frame the device sent is handed unchanged to the gateway's adapter as a received one.
  ASSERT_EQ(Receive(driver_.Sent()[0].bytes, gateway_), 0u);
  ASSERT_EQ(driver_.Indicated().size(), 1u);
  EXPECT_EQ(IpOf(driver_.Indicated()[0]), ping);
  EXPECT_EQ(engine_total(Gateway(), &IPSecEngineCounters::udp_esp_received), 1u);

  if (!HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  // This SA lacks the encapsulation flag, yet its packets arrive in UDP and are accepted. The flag
  // governs sending; unwrapping follows from the port and the payload.
  SADescription in = NullEsp(0x6202, kDevice, SA_MODE_TUNNEL, 0);
  Sa(Device(), in);
  Policy(Device(), SPD_INBOUND, SPD_ACTION_PROTECT, {in.index});
  Bytes inner = Ping(kRemoteHost, kDevice, 9, 40);
  // Sequence numbers start at 1 and rise, as ESP requires; a repeated number would count as a
  // replay.
  for (std::uint32_t sequence : {1u, 2u}) {
    // Next header 4 is IPv4 in IPv4, since tunnel mode carries the whole inner packet.
    Bytes ip = PythonEsp(kGateway, kDevice, "4500", in.index.spi, sequence, inner, 4);
    // Stops here if the script returned nothing usable, before an empty frame is given to the
    // engine.
    ASSERT_GT(ip.size(), 40u);
    ASSERT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, ip), device_), 0u);
  }
  // Both adapters share one driver and one record: entry 0 is the gateway's packet from above,
  // entries 1 and 2 are the device's.
  auto up = driver_.Indicated();
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(IpOf(up[1]), inner);
  EXPECT_EQ(IpOf(up[2]), inner);
  // The counters belong to an engine, so the gateway's packet is not in this total.
  EXPECT_EQ(engine_total(Device(), &IPSecEngineCounters::udp_esp_received), 2u);
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(FixupModuleTest, OnTheEncapsulationPortMarkedIkePassesAndShortPayloadsAreDropped) {
  // With everything bypassed, a packet that is not delivered was stopped by the encapsulation
  // module and not by policy.
  Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
  struct Case {
    const char* what;
    std::uint16_t port;
    Bytes data;
    bool delivered;
  };
  // Four zero bytes stand where ESP would have its SPI. SPI 0 is never used on the wire, so they
  // mark the rest as IKE.
  Bytes ike = {0, 0, 0, 0};
  for (int i = 0; i < 28; ++i) ike.push_back(static_cast<UCHAR>(i));
  // The limit is 4 bytes of payload: fewer can hold neither the marker nor an SPI. Exactly four
  // zero bytes pass, and a single 0xFF sent to port 500 is left alone because it is not the
  // encapsulation port.
  const Case cases[] = {
      {"IKE behind the four zero bytes", 4500, ike, true},
      {"just the four zero bytes", 4500, {0, 0, 0, 0}, true},
      {"a one-byte keep-alive", 4500, {0xFF}, false},
      {"three bytes", 4500, {1, 2, 3}, false},
      {"no payload", 4500, {}, false},
      {"a keep-alive to another port", 500, {0xFF}, true},
  };
  std::uint64_t dropped = 0;
  for (const Case& c : cases) {
    Bytes ip = Udp(kGateway, kDevice, 4500, c.port, c.data);
    std::size_t before = driver_.Indicated().size();
    // A dropped packet still returns 0; only the indications and the counter show what happened to
    // it.
    ASSERT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, ip), device_), 0u) << c.what;
    if (c.delivered) {
      ASSERT_EQ(driver_.Indicated().size(), before + 1) << c.what;
      // The marker is not stripped. The IKE service gets the packet byte for byte as it came.
      EXPECT_EQ(IpOf(driver_.Indicated().back()), ip) << c.what << ": changed";
    } else {
      EXPECT_EQ(driver_.Indicated().size(), before) << c.what;
      ++dropped;
    }
  }
  // Each of the three short payloads counts once, and none of the others does.
  EXPECT_EQ(engine_total(Device(), &IPSecEngineCounters::udp_encapsulation_too_short), dropped);
  EXPECT_EQ(engine_total(Device(), &IPSecEngineCounters::udp_esp_received), 0u);
  ExpectEveryGivenPacketBackOnce();

  // Keep-alives are the IKE service's: the engine's tick sends nothing, however long it runs.
  for (std::uint64_t now = 0; now <= 120000; now += 50) IPSecEngine_tick(Device(), now);
  EXPECT_TRUE(driver_.Sent().empty());
}

// --- The port mapper -----------------------------------------------------------------------------

TEST_F(FixupModuleTest, PortMapperMovesPort500To1500AndBackWithTheIncrementalChecksum) {
  // Bypass in both directions leaves the port mapper as the one cause of changes to the packets.
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_BYPASS);
  Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
  ASSERT_EQ(SetPorts(500, 1500), 0u);

  // Data whose checksum, once the port is 1500, sums to 0: the field must then read 0xFFFF.
  Bytes zero_sum = {0, 0, 1, 2, 3};
  {
    // The probe already has source port 1500 and a zero checksum field, so its sum is the one the
    // packet will have after the mapping.
    Bytes probe = Udp(kDevice, kGateway, 1500, 500, zero_sum, false);
    Bytes segment(probe.begin() + 20, probe.end());
    std::uint16_t sum = SegmentSum(kDevice, kGateway, kUdp, segment);  // ~(s) with the two bytes zero
    // If the words add up to s, the probe's checksum is ~s. Putting ~s in the two zero bytes makes
    // the total 0xFFFF, whose complement is 0. The bytes start at offset 8 of the segment, so they
    // form one whole word.
    zero_sum[0] = static_cast<UCHAR>(sum >> 8);
    zero_sum[1] = static_cast<UCHAR>(sum);
  }
  struct Case {
    const char* what;
    std::uint16_t from;
    Bytes data;
    bool with_checksum;
    std::uint16_t leaves_from;
  };
  // Port 501 shows that only the configured port is mapped. The row without a checksum shows that
  // the update is skipped when there is nothing to update.
  const Case cases[] = {
    {"from 500", 500, Text(33), true, 1500},
    {"from 500, computed checksum 0", 500, zero_sum, true, 1500},
    {"from 500 without a checksum", 500, Text(20), false, 1500},
    {"from another port", 501, Text(20), true, 501},
  };
  for (const Case& c : cases) {
    // The checksum is right for the original port, so after the mapping it holds only if the
    // module has adjusted it.
    Bytes ip = Udp(kDevice, kGateway, c.from, 500, c.data, c.with_checksum);
    std::size_t before = driver_.Sent().size();
    ASSERT_EQ(Send(ip), 0u) << c.what;
    ASSERT_EQ(driver_.Sent().size(), before + 1) << c.what;
    Bytes out = IpOf(driver_.Sent().back());
    Bytes segment(out.begin() + 20, out.end());
    EXPECT_EQ(Be16(out, 20), c.leaves_from) << c.what;
    // A 0 has to survive: adjusting it would turn a missing checksum into a wrong one.
    if (!c.with_checksum) {
      EXPECT_EQ(Be16(out, 26), 0) << c.what << ": a missing checksum stays missing";
      continue;
    }
    EXPECT_NE(Be16(out, 26), 0) << c.what;
    // Going from 500 to 1500 raises one word by 1000, so the field has to fall by 1000 in one's
    // complement. Summing the whole segment proves the adjusted value without knowing how it was
    // reached.
    EXPECT_EQ(SegmentSum(kDevice, kGateway, kUdp, segment), 0) << c.what << ": checksum " << Hex(segment);
  }
  // Sent()[1] is the second case, as each case sent exactly one frame in order.
  EXPECT_EQ(Be16(IpOf(driver_.Sent()[1]), 26), 0xFFFF) << "a computed 0 is sent as 0xFFFF";

  // Inbound the mapping applies to the destination port: 1500 turns back into 500, while 1501
  // passes as it is.
  for (std::uint16_t port : {std::uint16_t{1500}, std::uint16_t{1501}}) {
    Bytes ip = Udp(kGateway, kDevice, 500, port, Text(41));
    std::size_t before = driver_.Indicated().size();
    ASSERT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, ip), device_), 0u);
    ASSERT_EQ(driver_.Indicated().size(), before + 1);
    Bytes in = IpOf(driver_.Indicated().back());
    EXPECT_EQ(Be16(in, 22), port == 1500 ? 500 : 1501);
    // Holds for both ports: the mapped packet has an adjusted checksum, the other one keeps its
    // own.
    EXPECT_EQ(SegmentSum(kGateway, kDevice, kUdp, Bytes(in.begin() + 20, in.end())), 0);
  }
  ExpectEveryGivenPacketBackOnce();
}

// --- The checksum fix-up -------------------------------------------------------------------------

TEST_F(FixupModuleTest, ChecksumFixupRepairsWhatANatSpoiledAndLeavesAMissingUdpChecksum) {
  if (!HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  // The two SAs differ in SPI and in the recompute flag, so a different result comes from the
  // flag.
  SADescription flagged = NullEsp(0x6301, kDevice, SA_MODE_TRANSPORT, SA_FLAG_RECOMPUTE_CHECKSUMS);
  SADescription plain = NullEsp(0x6302, kDevice, SA_MODE_TRANSPORT, 0);
  Sa(Device(), flagged);
  Sa(Device(), plain);
  Policy(Device(), SPD_INBOUND, SPD_ACTION_PROTECT, {flagged.index});
  // Adds a second bundle, holding the plain SA, to the policy entry made just above. Inbound
  // packets on either SA then satisfy the same policy.
  SABundleEntry* second = nullptr;
  Selector any{};
  ASSERT_EQ(SABundle_insert(Device()->spd, entries_.back().second, &any, &plain.index, 1, 8, nullptr, &second), 0u);
  // The insert hands back the new bundle in second; the test has no further use for it and
  // releases it at once.
  SABundleEntry_release(Device()->spd, second);

  // A NAT rewrote the addresses the checksums were computed over (as NAT-T transport mode sees).
  const Address private_source = {10, 9, 8, 7};
  Bytes tcp = Tcp(private_source, kDevice, Text(50));
  Bytes udp_without = Udp(private_source, kDevice, 7000, 7001, Text(30), false);
  struct Case {
    const char* what;
    const SADescription* sa;
    Bytes inner;
    UCHAR protocol;
    bool repaired;
  };
  // The last row has the flag but no checksum, so the repair must leave it alone even though it is
  // asked for.
  const Case cases[] = {
      {"TCP, flagged SA", &flagged, tcp, kTcp, true},
      {"TCP, SA without the flag", &plain, tcp, kTcp, false},
      {"UDP without a checksum", &flagged, udp_without, kUdp, false},
  };
  // One counter serves both SAs: the flagged one sees 1 and 3, the plain one sees 2. Gaps are
  // allowed as long as the numbers rise.
  std::uint32_t sequence = 0;
  for (const Case& c : cases) {
    // Transport mode carries only what follows the inner 20-byte IP header, with the segment's own
    // protocol as next header.
    Bytes segment(c.inner.begin() + 20, c.inner.end());
    Bytes ip = PythonEsp(kGateway, kDevice, "none", c.sa->index.spi, ++sequence, segment, c.protocol);
    std::size_t before = driver_.Indicated().size();
    ASSERT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, ip), device_), 0u) << c.what;
    ASSERT_EQ(driver_.Indicated().size(), before + 1) << c.what;
    Bytes in = IpOf(driver_.Indicated().back());
    Bytes got(in.begin() + 20, in.end());
    ASSERT_EQ(got.size(), segment.size()) << c.what;
    // Summed with the gateway as source, the address the receiver sees, and not with the one the
    // sender used.
    bool right = SegmentSum(kGateway, kDevice, c.protocol, got) == 0;
    // For UDP only the zero field counts, because a sum over a segment without a checksum says
    // nothing.
    if (c.protocol == kUdp) {
      EXPECT_EQ(Be16(got, 6), 0) << c.what;
    } else {
      EXPECT_EQ(right, c.repaired) << c.what;
    }
    // Unrepaired segments have to match in every byte, so a fix-up that touched anything else
    // would show too.
    if (!c.repaired) {
      EXPECT_EQ(got, segment) << c.what << ": changed";
    }
  }
  // The first delivery is the TCP packet on the flagged SA, the only one repaired.
  Bytes first = IpOf(driver_.Indicated()[0]);
  Bytes repaired(first.begin() + 20, first.end());
  char text[64];
  // Offset 16 in the segment is the repaired checksum. Offset 36 in the original packet is the
  // same field behind its 20-byte IP header, so the log must name the new value and then the old
  // one.
  std::snprintf(text, sizeof text, "TCP Checksum %04x == %04x", Be16(repaired, 16), Be16(tcp, 36));
  EXPECT_TRUE(Logged(text)) << text;
  ExpectEveryGivenPacketBackOnce();
}

}  // namespace
}  // namespace roadtest
