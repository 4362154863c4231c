// IPComp: the CPI table, DEFLATE output that Python's zlib inflates (raw, window -15) and Python's
// deflate output that the engine inflates, the small-packet and no-gain rules, the inbound output
// limit, damaged streams, damaged LZS data, and compressed round trips (DEFLATE and LZS) on the road.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "kvtp/engine_context.h"
#include "kvtp/road/ipcomp.h"
#include "kvtp/road/packet_road.h"
#include "road_fixture.h"
#include "tool_runner.h"

namespace roadtest {
namespace {

using tooltest::FromHex;
using tooltest::HaveTool;
using tooltest::Hex;

// The IP protocol number of IPComp, found in byte 9 of the IP header.
constexpr UCHAR kProtocolIpcomp = 108;

// Repeats a 25-character phrase, so the data compresses well at any length used here.
Bytes Text(std::size_t n) {
  Bytes data;
  for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<UCHAR>("the quick brown kestrova "[i % 25]));
  return data;
}

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on each
// run. They have no pattern to exploit, which makes them the case where compression gains nothing.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(n);
  for (auto& b : data) b = static_cast<UCHAR>(generator());
  return data;
}

// The CPI goes into the index field that holds the SPI for other SA types. The defaults leave
// algorithm and parameters at zero, which suits the CPIs 2 and 3 that name their algorithm by
// themselves.
SADescription IpcompSa(std::uint32_t cpi, const Address& destination, std::uint32_t algorithm = 0,
                       UCHAR p0 = 0, UCHAR p1 = 0, std::uint32_t mode = SA_MODE_TRANSPORT) {
  SADescription d{};
  d.index.spi = cpi;
  std::copy(destination.begin(), destination.end(), d.index.destination);
  d.index.sa_type = SA_TYPE_IPCOMP;
  d.mode = mode;
  d.compression_info.algorithm = algorithm;
  d.compression_info.parameter[0] = p0;
  d.compression_info.parameter[1] = p1;
  return d;
}

// Both read their input from a file (a 64 KB datagram in hex would pass the limit of one
// command-line argument).
const char* kInflate = R"PY(
import sys, zlib
print(zlib.decompress(open(sys.argv[1], 'rb').read(), -15).hex())
)PY";
// A negative window size makes zlib write neither its header nor its trailing checksum, which is
// the bare form IPComp carries. The level comes from the second argument.
const char* kDeflate = R"PY(
import sys, zlib
c = zlib.compressobj(int(sys.argv[2]), zlib.DEFLATED, -15)
print((c.compress(open(sys.argv[1], 'rb').read()) + c.flush()).hex())
)PY";

std::string Python(const char* script, const Bytes& input, const std::string& more = "") {
  std::string path = tooltest::TempPath("input.bin");
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before the script opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size()));
  // Extra arguments follow the path, so they reach the script from sys.argv[2] on.
  std::string out = tooltest::RunPython(script, path + " " + more);
  std::filesystem::remove(path);
  return out;
}
Bytes PythonInflate(const Bytes& raw) { return FromHex(Python(kInflate, raw)); }
Bytes PythonDeflate(const Bytes& data, int level = 6) { return FromHex(Python(kDeflate, data, std::to_string(level))); }

// Where IPComp_output sends a packet on: its IP packet as it would leave.
Bytes g_sent;
// Output sets this to 0 before each packet, so a value of 1 means the packet was passed on exactly
// once.
int g_continued = 0;
bool g_header_only = false;  // when buffers fail: only what the header copy says
UCHAR g_protocol = 0;
// Stands in for the next step of the road. It records the packet and reports success without
// sending or finishing it, so the caller still has to finish it.
std::uint32_t Capture(SuperPacket* packet) {
  ++g_continued;
  g_protocol = packet->ip_header[9];
  // Returns before the frame is touched, because writing and reading it may need buffers that the
  // test has made unavailable.
  if (g_header_only) return IPSEC_SUCCESS;
  // Header changes live in the SuperPacket's copy until they are written back. Reading the frame
  // before this call would show the old header.
  EXPECT_EQ(SuperPacket_write_headers(packet), 0u);
  Bytes frame = FakeDriver::Bytes(packet->packet);
  g_sent.assign(frame.begin() + 14, frame.end());
  return IPSEC_SUCCESS;
}

class IpcompTest : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    // The continuation is global and not part of a device, so it is set for each test and has to
    // be removed again.
    IPComp_set_continuation(Capture);
  }
  void TearDown() override {
    // Without this reset, tests that run later in the same process would have their packets end in
    // Capture.
    IPComp_set_continuation(nullptr);
    RoadFixture::TearDown();
  }
  // A SuperPacket over a frame of the driver holding the IP packet, holding the SA.
  SuperPacket* Packet(const Bytes& ip, const SADescription& d) {
    PNDIS_PACKET given = driver_.MakeFrame(Frame(kGatewayMac, kDeviceMac, ip));
    // Recording the frame in given_ lets the fixture check later that it came back.
    given_.push_back(given);
    SuperPacket* packet = SuperPacket_allocate();
    EXPECT_EQ(SuperPacket_setup(packet, Device(), given, 0, nullptr), 0u);
    EXPECT_EQ(SuperPacket_ip_setup(packet), 0u);
    SADEntry* sa = nullptr;
    // Cases that share a description find the SA already in the SAD; it is inserted on first use
    // alone.
    if (SAD_lookup(&sa, Device()->sad, &d.index) != 0) {
      EXPECT_EQ(SAD_insert_sa(Device()->sad, &d, 9, &sa), 0u);
    }
    packet->current_sa = sa;
    return packet;
  }
  // The outbound step on one packet: its status, the packet as sent on (empty when not).
  std::uint32_t Output(const Bytes& ip, const SADescription& d) {
    // Clearing first makes an empty g_sent mean that this packet was not sent on, rather than
    // leaving the bytes of the previous one.
    g_sent.clear();
    g_continued = 0;
    SuperPacket* packet = Packet(ip, d);
    std::uint32_t status = IPComp_output(packet);
    // Capture does not consume the packet, so it is finished here whatever status the step
    // returned.
    IPSecEngine_finish_outbound(packet, 0);
    return status;
  }
  // The inbound step on an IPComp packet (IP header, IPComp header, data): its status and the
  // resulting IP packet.
  std::uint32_t Input(const Bytes& ip, const SADescription& d, Bytes* result) {
    SuperPacket* packet = Packet(ip, d);
    UCHAR header[4];
    // IPComp_input expects the cursor at the compressed data and the length without the IPComp
    // header. The 4 bytes are therefore read off and subtracted before the call.
    EXPECT_EQ(packet_read(&packet->cursor, header, 4), 0u);
    packet->payload_length -= 4;
    std::uint32_t status = IPComp_input(packet, header);
    // The result stays empty on failure, so a caller cannot mistake old bytes for output.
    result->clear();
    if (status == 0) {
      EXPECT_EQ(SuperPacket_write_headers(packet), 0u);
      Bytes frame = FakeDriver::Bytes(packet->packet);
      result->assign(frame.begin() + 14, frame.end());
    }
    IPSecEngine_finish_inbound(packet, 0);
    return status;
  }
  Bytes Compressed(const Bytes& data, std::uint16_t cpi, UCHAR next_header = 17, UCHAR flags = 0, int level = 6) {
    // The IPComp header: next header, flags, then the CPI in network order, so 0x4242 gives 0x42
    // 0x42 and 2 gives 0 2.
    Bytes payload = {next_header, flags, static_cast<UCHAR>(cpi >> 8), static_cast<UCHAR>(cpi)};
    Bytes raw = PythonDeflate(data, level);
    payload.insert(payload.end(), raw.begin(), raw.end());
    return Ip(kGateway, kDevice, kProtocolIpcomp, payload);
  }
};

TEST(IpcompTransform, CpiTable) {
  struct Case {
    const char* what;
    std::uint32_t cpi, sa_algorithm;
    UCHAR sa_parameters[2];
    std::uint32_t status, algorithm;
    Bytes parameters;
  };
  // Below 256 the CPI alone decides: 2 gives DEFLATE at level 6 and 3 gives LZS, even though the
  // SA carries the parameters {1, 1}. From 256 on, the SA's algorithm and parameters are used.
  // Level 12 passes through unchanged here; it is limited later, when the context is created or
  // run.
  const Case cases[] = {
      {"CPI 0", 0, 2, {0, 0}, IPSEC_BAD_ARGUMENT, 0, {}},
      {"CPI 1 (OUI)", 1, 2, {0, 0}, IPSEC_UNSUPPORTED, 0, {}},
      {"CPI 2 DEFLATE: level 6", 2, 0, {1, 1}, 0, IPCOMP_DEFLATE, {6}},
      {"CPI 3 LZS", 3, 0, {1, 1}, 0, IPCOMP_LZS, {3, 0}},
      {"CPI 4", 4, 2, {0, 0}, IPSEC_UNSUPPORTED, 0, {}},
      {"CPI 255", 255, 2, {0, 0}, IPSEC_UNSUPPORTED, 0, {}},
      {"CPI 256, DEFLATE", 256, 2, {12, 5}, 0, IPCOMP_DEFLATE, {12}},
      {"CPI 0xFFFF, LZS", 0xFFFF, 3, {1, 0x80}, 0, IPCOMP_LZS, {1, 0x80}},
      {"CPI 256, algorithm 1", 256, 1, {0, 0}, IPSEC_UNSUPPORTED, 0, {}},
      {"CPI 300, algorithm 4", 300, 4, {0, 0}, IPSEC_UNSUPPORTED, 0, {}},
  };
  for (const Case& c : cases) {
    // The starting values 99 and 0xEE match no expected result, so an output that was not written
    // shows up as a failure.
    std::uint32_t algorithm = 99;
    UCHAR parameters[2] = {0xEE, 0xEE};
    std::uint32_t length = 0;
    EXPECT_EQ(IPComp_map_transform(c.cpi, c.sa_algorithm, &algorithm, parameters, &length, c.sa_parameters), c.status)
        << c.what;
    // On a refusal the status is all that is promised, so the outputs are not looked at.
    if (c.status != 0) continue;
    EXPECT_EQ(algorithm, c.algorithm) << c.what;
    EXPECT_EQ(Bytes(parameters, parameters + length), c.parameters) << c.what;
  }
}

// The raw DEFLATE output of one context over the data.
std::uint32_t Deflate(IPSecEngineContext* engine, const Bytes& data, UCHAR level, Bytes* out) {
  IPCompWriterData writer{engine, nullptr, nullptr, 0, 1u << 20, 0};
  EXPECT_EQ(shim_allocate_packet(engine, &writer.packet), NDIS_STATUS_SUCCESS);
  IPCompContext* context = nullptr;
  // The context does not return its output; it hands it to IPComp_output_writer, which adds it to
  // the packet in writer. DEFLATE takes exactly one parameter byte, the level.
  std::uint32_t status = IPCompContext_create(&context, IPCOMP_DEFLATE, IPCOMP_COMPRESS, IPComp_output_writer,
                                              &writer, &level, 1);
  // Each step runs only if the ones before it succeeded, and the first error is what the caller
  // gets.
  if (status == 0) status = IPCompContext_process(context, data.data(), static_cast<std::uint32_t>(data.size()));
  // Finishing makes the compressor emit what it still holds back. It has to come before the
  // writer's flush, or the end of the stream would be missing from the packet.
  if (status == 0) status = IPCompContext_finish(context);
  IPCompContext_free(context);
  if (status == 0) status = IPComp_writer_flush(&writer);
  *out = status == 0 ? FakeDriver::Bytes(writer.packet) : Bytes{};
  // Released on success and on failure alike, after the bytes have been copied out.
  IPComp_writer_release(&writer);
  return status;
}

TEST_F(IpcompTest, LevelAboveNineIsNineAndContextsRefuseBadParameters) {
  Bytes data = Text(5000);
  // A long run after the repeated text gives the levels room to differ, which the comparison of
  // level 1 with level 9 depends on.
  data.insert(data.end(), 3000, 'x');
  Bytes nine, twelve, one;
  ASSERT_EQ(Deflate(Device(), data, 9, &nine), 0u);
  ASSERT_EQ(Deflate(Device(), data, 12, &twelve), 0u);
  ASSERT_EQ(Deflate(Device(), data, 1, &one), 0u);
  // A level above zlib's highest gives the same bytes as 9 instead of an error.
  EXPECT_EQ(twelve, nine);
  EXPECT_NE(one, nine) << "the level reaches zlib";

  // Starts from a pointer that is not null, so the later check proves that a refused creation
  // clears it. A caller can then free the context without looking at the status.
  IPCompContext* context = reinterpret_cast<IPCompContext*>(1);
  UCHAR two[2] = {6, 6};
  EXPECT_EQ(IPCompContext_create(&context, IPCOMP_DEFLATE, IPCOMP_COMPRESS, IPComp_output_writer, nullptr, two, 2),
            IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(context, nullptr);
  // The parameter count is fixed by the algorithm: one for DEFLATE, two for LZS. Two are refused
  // above and one is refused here.
  EXPECT_EQ(IPCompContext_create(&context, IPCOMP_LZS, IPCOMP_COMPRESS, IPComp_output_writer, nullptr, two, 1),
            IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(IPCompContext_create(&context, 7, IPCOMP_DECOMPRESS, IPComp_output_writer, nullptr, two, 1),
            IPSEC_UNSUPPORTED);
}

TEST_F(IpcompTest, EngineOutputInflatesWithPythonAndTheSmallAndNoGainRulesHold) {
  if (!HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  SADescription sa = IpcompSa(2, kGateway);
  struct Case {
    const char* what;
    Bytes data;  // the UDP payload behind an 8-byte UDP header
    bool compressed;
  };
  // The 8 bytes of UDP header count toward the size, so 81 bytes of data make 89, just below the
  // smallest payload, and 82 make 90, just enough.
  const Case cases[] = {
      {"89-byte payload: too small", Text(81), false},
      {"90-byte payload", Text(82), true},
      {"random bytes: no gain", Random(400, 1), false},
      {"30000 bytes: several output buffers", Text(30000), true},
      {"random bytes across several input buffers", Random(20000, 2), false},
  };
  std::uint64_t small = 0, no_gain = 0, compressed = 0;
  for (const Case& c : cases) {
    Bytes udp = {0x13, 0x88, 0x13, 0x89, 0, 0, 0, 0};
    udp.insert(udp.end(), c.data.begin(), c.data.end());
    Bytes ip = Ip(kDevice, kGateway, 17, udp);
    ASSERT_EQ(Output(ip, sa), 0u) << c.what;
    ASSERT_EQ(g_continued, 1) << c.what;
    if (!c.compressed) {
      // Both rules must leave the packet exactly as it came, with no IPComp header and the old
      // protocol, since the receiver has no other sign of whether it was compressed.
      EXPECT_EQ(g_sent, ip) << c.what << ": not sent as it was";
      // The size rule is applied first, so a short packet counts as too short and never as not
      // smaller.
      if (udp.size() < kIPCompSmallestPayload) ++small;
      else ++no_gain;
      continue;
    }
    ++compressed;
    // 24 bytes are the IP and IPComp headers, so there must be compressed data behind them.
    ASSERT_GT(g_sent.size(), 24u) << c.what;
    EXPECT_LT(g_sent.size(), ip.size()) << c.what;
    EXPECT_EQ(g_sent[9], kProtocolIpcomp) << c.what;
    EXPECT_EQ((g_sent[2] << 8 | g_sent[3]), static_cast<int>(g_sent.size())) << c.what;
    EXPECT_EQ(Checksum(g_sent.data(), 20), 0) << c.what;
    // Next header 17 lets the receiver restore UDP; then come zero flags and CPI 2.
    EXPECT_EQ(Bytes(g_sent.begin() + 20, g_sent.begin() + 24), (Bytes{17, 0, 0, 2})) << c.what;
    // The UDP header is part of what was compressed, so the inflated bytes are compared with all
    // of udp.
    EXPECT_EQ(PythonInflate(Bytes(g_sent.begin() + 24, g_sent.end())), udp) << c.what;
  }
  EXPECT_EQ(engine_total(Device(), &IPSecEngineCounters::ipcomp_out_too_short), small);
  EXPECT_EQ(engine_total(Device(), &IPSecEngineCounters::ipcomp_out_not_smaller), no_gain);
  EXPECT_EQ(engine_total(Device(), &IPSecEngineCounters::ipcomp_out_compressed), compressed);
  EXPECT_GT(engine_total(Device(), &IPSecEngineCounters::ipcomp_out_before),
            engine_total(Device(), &IPSecEngineCounters::ipcomp_out_after));
}

TEST_F(IpcompTest, PythonDeflateInflatesUpToTheLargestDatagram) {
  if (!HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  // A CPI of 256 or more takes its algorithm from the SA: 2 for DEFLATE, with level 6.
  SADescription sa = IpcompSa(0x4242, kDevice, 2, 6);
  struct Case {
    const char* what;
    Bytes data;
    UCHAR flags;
    std::uint32_t status;
  };
  // 65515 bytes plus the 20-byte header make 65535, the largest value the total length field can
  // hold. A run of one letter keeps the compressed packet small, so the limit under test is the
  // one on the output.
  Bytes largest(65535 - 20, 'z');
  Bytes one_more(65535 - 20 + 1, 'z');
  const Case cases[] = {
      {"text", Text(3000), 0, 0},
      {"random", Random(1000, 3), 0, 0},
      {"flags byte set: not checked", Text(500), 0xA5, 0},
      {"exactly 65535 - header bytes", largest, 0, 0},
      {"one byte more", one_more, 0, IPSEC_TOO_LARGE},
  };
  for (const Case& c : cases) {
    Bytes result;
    ASSERT_EQ(Input(Compressed(c.data, 0x4242, 6, c.flags), sa, &result), c.status) << c.what;
    // Input leaves the result empty on failure, so there is nothing further to compare for the
    // refused datagram.
    if (c.status != 0) continue;
    ASSERT_EQ(result.size(), 20 + c.data.size()) << c.what;
    // The protocol must come from the IPComp header, where Compressed put 6, and not stay at 108.
    EXPECT_EQ(result[9], 6) << c.what << ": the next header";
    EXPECT_EQ((result[2] << 8 | result[3]), static_cast<int>(result.size())) << c.what;
    EXPECT_EQ(Checksum(result.data(), 20), 0) << c.what;
    // Compares inside EXPECT_TRUE so that a failure does not print two buffers of up to 64 KB.
    EXPECT_TRUE(Bytes(result.begin() + 20, result.end()) == c.data) << c.what;
  }
  EXPECT_GT(engine_total(Device(), &IPSecEngineCounters::ipcomp_in_after), engine_total(Device(), &IPSecEngineCounters::ipcomp_in_before));
}

TEST_F(IpcompTest, DamagedStreamsLzsAndRefusedCpisAreDroppedWithoutLeaks) {
  if (!HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  Bytes good = Compressed(Text(2000), 2);
  Bytes cut(good.begin(), good.begin() + 40);
  // The total length is set to the 40 bytes kept. That leaves 16 bytes of a valid stream, so
  // decompression starts well and then runs out of input.
  cut[2] = 0;
  cut[3] = 40;
  // The first three bits of 0xFF announce a block type that DEFLATE reserves, so inflation fails
  // at once.
  Bytes garbage = Ip(kGateway, kDevice, kProtocolIpcomp, Bytes{17, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // LZS: the literal 0x41, then a string at offset 2 with one byte of output behind it.
  Bytes lzs_before_start = Ip(kGateway, kDevice, kProtocolIpcomp, Bytes{17, 0, 0, 3, 0x20, 0xE0, 0x8C, 0x00});
  // LZS: the literal 0x41 and no end marker.
  Bytes lzs_cut = Ip(kGateway, kDevice, kProtocolIpcomp, Bytes{17, 0, 0, 3, 0x20, 0x80});
  struct Case {
    const char* what;
    Bytes ip;
    SADescription sa;
    std::uint32_t status;
  };
  // The added values are zlib's negative codes cut to 16 bits: 0xFFFB is -5, a buffer error for
  // input that ends early, and 0xFFFD is -3, a data error. The LZS failures carry no such detail.
  const Case cases[] = {
      {"a stream cut short", cut, IpcompSa(2, kDevice), IPSEC_COMPRESSION_ERROR + (0xFFFB)},
      {"bytes that are no DEFLATE stream", garbage, IpcompSa(2, kDevice), IPSEC_COMPRESSION_ERROR + 0xFFFD},
      {"LZS by CPI, an offset before the output start", lzs_before_start, IpcompSa(3, kDevice), IPSEC_FAILURE},
      {"LZS by algorithm, an offset before the output start", lzs_before_start, IpcompSa(700, kDevice, 3),
       IPSEC_FAILURE},
      {"LZS cut short", lzs_cut, IpcompSa(3, kDevice), IPSEC_FAILURE},
      {"CPI 1", good, IpcompSa(1, kDevice), IPSEC_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    Bytes ip = c.ip;
    // Bytes 22 and 23 are the CPI, after the 20-byte IP header, the next header and the flags.
    // Writing the SA's value lets one set of bytes serve several cases: 700 becomes 0x02 0xBC.
    ip[22] = static_cast<UCHAR>(c.sa.index.spi >> 8);
    ip[23] = static_cast<UCHAR>(c.sa.index.spi);
    Bytes result;
    EXPECT_EQ(Input(ip, c.sa, &result), c.status) << c.what;
  }
  // Outbound, a small LZS packet goes on as it is; CPI 0 SAs never reach the SAD.
  Bytes small = Ip(kDevice, kGateway, 17, Text(20));
  EXPECT_EQ(Output(small, IpcompSa(3, kGateway)), 0u);
  EXPECT_EQ(g_sent, small);
  // 500 bytes are well above the small-packet rule, so the refusal comes from CPI 7 itself.
  EXPECT_EQ(Output(Ip(kDevice, kGateway, 17, Text(500)), IpcompSa(7, kGateway)), IPSEC_UNSUPPORTED);
  // No buffer for the output: sent on uncompressed.
  driver_.fail_buffers = true;
  // With buffers failing, Capture must not touch the frame; the protocol in the header copy is
  // enough to tell which way the packet went.
  g_header_only = true;
  EXPECT_EQ(Output(Ip(kDevice, kGateway, 17, Text(500)), IpcompSa(2, kGateway)), 0u);
  // Both switches outlive this call, so they are set back before the fixture's closing steps run.
  g_header_only = false;
  driver_.fail_buffers = false;
  EXPECT_EQ(g_continued, 1);
  // Still UDP and not 108: a failed compression costs the saving and not the packet.
  EXPECT_EQ(g_protocol, 17);
}

TEST_F(IpcompTest, CompressedBundleRoundTripsThroughTheRoad) {
  // Removes Capture, so that compressed packets travel on to the ESP step.
  IPComp_set_continuation(nullptr);
  struct Case {
    const char* what;
    SADescription comp;
  };
  const Case cases[] = {
      {"DEFLATE by the SA, level 9", IpcompSa(0x5555, kGateway, 2, 9, 0, SA_MODE_TUNNEL)},
      {"LZS by CPI 3", IpcompSa(3, kGateway, 0, 0, 0, SA_MODE_TUNNEL)},
      {"LZS by the SA", IpcompSa(0x5556, kGateway, 3, 1, 2, SA_MODE_TUNNEL)},
  };
  std::uint32_t spi = 0x5001;
  for (const Case& c : cases) {
    std::size_t sent_before = driver_.Sent().size(), indicated_before = driver_.Indicated().size();
    // ESP runs in transport mode because the IPComp SA, in tunnel mode, already adds the outer
    // header. The SPI moves on with each case, so every round trip has its own ESP SA.
    SADescription esp = EspSa(spi++, kGateway, SA_MODE_TRANSPORT);
    for (IPSecEngineContext* context : {Device(), Gateway()}) {
      Sa(context, c.comp);
      Sa(context, esp);
    }
    // Outbound the levels are applied in the order listed: compression comes first, as encrypted
    // bytes would no longer shrink.
    Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {c.comp.index, esp.index});
    // Inbound, the levels are matched outermost first.
    Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {esp.index, c.comp.index});
    Bytes ping = Ping(kDevice, kRemoteHost, 3, 1200);
    ASSERT_EQ(Send(ping), 0u) << c.what;
    ASSERT_EQ(driver_.Sent().size(), sent_before + 1) << c.what;
    Bytes frame = driver_.Sent().back().bytes;
    Bytes outer(frame.begin() + 14, frame.end());
    EXPECT_EQ(outer[9], 50) << c.what;
    // Still shorter than the ping although ESP and a second IP header were added, so compression
    // must have taken place. The protocol field cannot show it, as the IPComp header is encrypted.
    EXPECT_LT(outer.size(), ping.size()) << c.what << ": compressed under ESP";
    ASSERT_EQ(Receive(frame, gateway_), 0u) << c.what;
    ASSERT_EQ(driver_.Indicated().size(), indicated_before + 1) << c.what;
    Bytes up = driver_.Indicated().back().bytes;
    Bytes inner(up.begin() + 14, up.end());
    // Equality with the whole ping, header included, shows that both layers were removed in turn
    // and the inner packet came through unchanged.
    EXPECT_EQ(inner, ping) << c.what;
    ExpectEveryGivenPacketBackOnce();
    // Drops this case's policies on leaving, so the next case's packet matches its own pair of
    // SAs.
    ClearPolicies();
  }
}

}  // namespace
}  // namespace roadtest
