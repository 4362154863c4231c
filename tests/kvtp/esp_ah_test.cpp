// ESP and AH against independent tools: outbound packets decrypted and verified by tshark with the
// SA's keys, AH ICVs recomputed by Python's hmac over the zeroed mutable fields, inbound packets
// made by Python's cryptography package; replay, ICV, padding and alignment drops with their
// audit records; sequence rollover and the lifetime events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/road/crypto_glue.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/esp_ah.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/icmp_error.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/road/packet_util.h"
#include "kvtp/db/sad.h"
#include "kvtp/road/superpacket.h"
#include "tool_runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tooltest::FromHex;
using tooltest::Hex;
using tooltest::RunCommand;
using tooltest::TempPath;
using tooltest::WritePcap;

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeerMac[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
const std::uint8_t kOwn[4] = {10, 0, 0, 1};
const std::uint8_t kPeer[4] = {10, 0, 0, 2};
const std::uint8_t kInnerSource[4] = {192, 168, 1, 5};
const std::uint8_t kInnerDestination[4] = {172, 16, 0, 9};

// Byte k is seed + 7k modulo 256, so Key(3, 0x10) gives 10 17 1E. The SA descriptions and the
// external tools call it with the same seeds, 0x40 for authentication and 0x10 for the cipher,
// which is how both sides come to the same keys. Changing a seed in one place only makes ICVs or
// decryption fail.
Bytes Key(std::size_t n, std::uint8_t seed) {
  Bytes key(n);
  for (std::size_t k = 0; k < n; ++k) key[k] = static_cast<std::uint8_t>(seed + 7 * k);
  return key;
}

// Ones' complement sum over big-endian 16-bit words, with an odd last byte taken as the high half
// of a word. A writer must zero the checksum field first. Over data that already holds its right
// checksum the folded sum is 0xFFFF and the result 0, which is what the tests compare with.
std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k + 1 < n; k += 2) sum += (bytes[k] << 8) | bytes[k + 1];
  if (n % 2) sum += bytes[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 header (20 bytes) with a valid checksum; flags as the fragment word.
Bytes IpHeader(const std::uint8_t* source, const std::uint8_t* destination, std::uint8_t protocol,
               std::size_t payload, std::uint16_t id, std::uint16_t fragment_word = 0, std::uint8_t ttl = 64,
               std::uint8_t tos = 0) {
  // The payload argument is only a length; the caller appends the bytes. The total is stored in 16
  // bits, so payload may be at most 65515.
  std::size_t total = 20 + payload;
  Bytes h = {0x45, tos, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
             static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
             static_cast<std::uint8_t>(fragment_word >> 8), static_cast<std::uint8_t>(fragment_word), ttl, protocol,
             0, 0};
  h.insert(h.end(), source, source + 4);
  h.insert(h.end(), destination, destination + 4);
  // Bytes 10 and 11 are still zero at this point, as the checksum needs. A test that edits the
  // header later has to zero them and compute the sum again.
  std::uint16_t c = Checksum(h.data(), 20);
  h[10] = static_cast<std::uint8_t>(c >> 8);
  h[11] = static_cast<std::uint8_t>(c);
  return h;
}

// An ICMP echo request of n data bytes.
Bytes Echo(std::size_t n, std::uint16_t sequence) {
  // The message is 8 header bytes plus n data bytes, so Echo(30, 1) is 38 bytes long. The letters
  // repeat after 26, which makes lost or shifted data visible in a comparison.
  Bytes icmp = {8, 0, 0, 0, 0x12, 0x34, static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
  for (std::size_t k = 0; k < n; ++k) icmp.push_back(static_cast<std::uint8_t>('a' + k % 26));
  std::uint16_t c = Checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<std::uint8_t>(c >> 8);
  icmp[3] = static_cast<std::uint8_t>(c);
  return icmp;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 14-byte Ethernet header puts the IP header at offset 14 and, without IP options, the ESP, AH
// or ICMP data at 34. The frame offsets in the tests rest on these two numbers.
Bytes Ethernet(const Bytes& ip, const UCHAR* destination = kPeerMac, const UCHAR* source = kMac) {
  Bytes frame(destination, destination + 6);
  frame.insert(frame.end(), source, source + 6);
  frame.push_back(0x08);
  frame.push_back(0x00);
  return Concat(frame, ip);
}

// Empty lines are dropped, so the number of lines equals the number of packets tshark reported.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// An empty field at the end of the line is not returned: "1", "1", "ab" and an empty fourth field
// come back as three entries. Callers have to check the size before they read the last field.
std::vector<std::string> Split(const std::string& line, char separator = '\t') {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
  return fields;
}

bool HaveTool(const char* path) { return std::filesystem::exists(path); }

// Python that makes one inbound ESP payload (SPI to ICV) with the cryptography package, with the
// trailer as given or, for "auto", RFC 2406's counting padding to the block.
const char* kMakeEsp = R"PY(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
cipher, ekey, auth, akey, spi, seq, payload, trailer, iv = sys.argv[1:10]
ekey, akey, payload, iv = (bytes.fromhex(x[1:]) for x in (ekey, akey, payload, iv))
block = {'aes': 16, '3des': 8, 'null': 4}[cipher]
if trailer == 'auto':
    pad = (block - (len(payload) + 2) % block) % block
    plain = payload + bytes(range(1, pad + 1)) + bytes([pad, 4])
else:
    plain = payload + bytes.fromhex(trailer)
if cipher == 'aes':
    enc = Cipher(algorithms.AES(ekey), modes.CBC(iv)).encryptor()
elif cipher == '3des':
    enc = Cipher(TripleDES(ekey), modes.CBC(iv)).encryptor()
else:
    enc = None
body = enc.update(plain) + enc.finalize() if enc else plain
esp = int(spi).to_bytes(4, 'big') + int(seq).to_bytes(4, 'big') + iv + body
if auth != 'none':
    esp += hmac.new(akey, esp, {'sha1': hashlib.sha1, 'md5': hashlib.md5}[auth]).digest()[:12]
print(esp.hex())
)PY";

// Python that checks the AH ICV of an IPv4 packet: mutable fields and the ICV zeroed.
const char* kCheckAh = R"PY(
import sys, hmac, hashlib
packet, key, auth = bytearray(bytes.fromhex(sys.argv[1])), bytes.fromhex(sys.argv[2]), sys.argv[3]
ihl = (packet[0] & 15) * 4
icv = bytes(packet[ihl + 12:ihl + 24])
for k in (1, 6, 7, 8, 10, 11):
    packet[k] = 0
packet[ihl + 12:ihl + 24] = bytes(12)
mac = hmac.new(key, bytes(packet), {'sha1': hashlib.sha1, 'md5': hashlib.md5}[auth]).digest()[:12]
print('good' if mac == icv else 'bad')
)PY";

// One cipher as the three sides name it: transform goes into the SA, tshark_name into tshark's SA
// table and python_name into the packet script. The alignment is the block size, or 4 for NULL,
// which has no block of its own.
struct Cipher {
  const char* name;
  std::uint32_t transform;
  std::size_t key_length;
  std::uint32_t iv_length;
  std::uint32_t alignment;
  const char* tshark_name;
  const char* python_name;
};
const Cipher kAes{"AES", 12, 16, 16, 16, "AES-CBC [RFC3602]", "aes"};
const Cipher k3Des{"3DES", 3, 24, 8, 8, "TripleDES-CBC [RFC2451]", "3des"};
// The packet script has no branch for DES, hence the null name. MakeEsp streams python_name into
// its command, so this row may be used for outbound packets only.
const Cipher kDes{"DES", 2, 8, 8, 8, "DES-CBC [RFC2405]", nullptr};
const Cipher kNull{"NULL", 11, 0, 0, 4, "NULL", "null"};

// Both algorithms send an ICV cut to 12 bytes, whatever the digest size; only the key length
// differs, 20 bytes for SHA1 and 16 for MD5.
struct Auth {
  const char* name;
  std::uint32_t algorithm;
  std::size_t key_length;
  const char* tshark_name;
  const char* python_name;
};
const Auth kSha1{"SHA1", 3, 20, "HMAC-SHA-1-96 [RFC2404]", "sha1"};
const Auth kMd5{"MD5", 2, 16, "HMAC-MD5-96 [RFC2403]", "md5"};

// The continuations are plain functions without a context argument, so their results travel
// through these globals. SetUp resets the counter, Output clears the frame and InputEsp the
// payload before each run, so an old result is not taken for a new one. The next header is not
// cleared and means something only after a success.
Bytes captured_frame;
std::uint8_t captured_next_header = 0;
Bytes captured_payload;
int continuations = 0;

// Takes the place of the step that follows outbound processing. The headers have to be written
// into the packet before its bytes are copied, or the captured frame would lack them. The copy
// outlives the packet, which Output finishes right afterwards.
std::uint32_t CaptureOutbound(SuperPacket* packet) {
  ++continuations;
  EXPECT_EQ(SuperPacket_write_headers(packet), 0u);
  captured_frame = FakeDriver::Bytes(packet->packet);
  return IPSEC_SUCCESS;
}

// Reads the decapsulated payload from the packet's cursor while the packet still exists. It runs
// only for packets that passed the ESP checks, so the counter also shows that a refused packet
// went no further.
std::uint32_t CaptureInbound(SuperPacket* packet, std::uint8_t next_header) {
  ++continuations;
  captured_next_header = next_header;
  captured_payload.assign(packet->payload_length, 0);
  EXPECT_EQ(packet_read_at(packet->cursor, captured_payload.data(), packet->payload_length), 0u);
  return IPSEC_SUCCESS;
}

// Runs single packets through the ESP and AH steps of a real engine. A test inserts an SA, wraps
// an IP packet in a SuperPacket that already holds this SA, calls the step and finishes the
// packet; no policy or SA lookup by address takes part. Results come back as status, captured
// bytes, audit records and events.
class EspAhTest : public EngineTest {
 protected:
  // The base SetUp goes first, since it puts the in-memory registry and the manual clock in place
  // before the driver registers. The queues are drained last, so events and audit records from
  // starting the engine do not count in a test.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(driver_.Register(), 0u);
    adapter_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kMac);
    ASSERT_EQ(driver_.CreateContext(adapter_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
    IPSecEngineIPInfo info{{10, 0, 0, 1}, {255, 255, 255, 0}};
    ASSERT_EQ(IPSecEngine_set_ip_info(Engine(), &info), 0u);
    ESP_set_continuations(CaptureOutbound, CaptureInbound);
    continuations = 0;
    DrainEvents();
    DrainAudit();
  }
  // The order matters: the SA references go back while the engine and its SAD still exist, then
  // the driver deregisters, and only then are the packet and buffer pools expected to be empty.
  // The base class comes last because it expects no engine reference and no OS layer memory to
  // remain.
  void TearDown() override {
    ESP_set_continuations(nullptr, nullptr);
    for (SADEntry* sa : sas_) SADEntry_release(Engine()->sad, sa);
    EXPECT_EQ(driver_.Deregister(), 0u);
    EXPECT_EQ(driver_.PacketsInUse(), 0u) << "a packet of the driver was not freed";
    EXPECT_EQ(driver_.BuffersInUse(), 0u) << "a buffer of the driver was not freed";
    EngineTest::TearDown();
  }
  IPSecEngineContext* Engine() { return EngineOf(adapter_->context); }

  // With a null Auth the SA has neither authentication nor anti-replay; otherwise it gets a replay
  // window of 32. The destination is kPeer even for SAs used inbound, which works because Packet
  // hands the SA over directly and the address is not looked up.
  static SADescription Esp(std::uint32_t spi, const Cipher& c, const Auth* a, std::uint32_t mode,
                           std::uint32_t padding_kind = ESP_PADDING_COUNTING) {
    SADescription d{};
    d.index.spi = spi;
    std::copy(kPeer, kPeer + 4, d.index.destination);
    d.index.sa_type = SA_TYPE_ESP;
    d.mode = mode;
    SAProtectionInfo& p = d.ipsec;
    if (a != nullptr) {
      p.authentication_algorithm = a->algorithm;
      p.authentication_key_length = static_cast<std::uint32_t>(a->key_length);
      Bytes k = Key(a->key_length, 0x40);
      std::copy(k.begin(), k.end(), p.authentication_key);
      p.anti_replay = 1;
      p.replay_window = 32;
    } else {
      p.authentication_algorithm = SA_AUTHENTICATION_NONE;
    }
    p.cipher = c.transform;
    p.cipher_key_length = static_cast<std::uint32_t>(c.key_length);
    Bytes k = Key(c.key_length, 0x10);
    std::copy(k.begin(), k.end(), p.cipher_key);
    p.iv_length = c.iv_length;
    p.padding_kind = padding_kind;
    p.alignment = c.alignment;
    return d;
  }
  static SADescription Ah(std::uint32_t spi, const Auth& a, std::uint32_t mode) {
    SADescription d{};
    d.index.spi = spi;
    std::copy(kPeer, kPeer + 4, d.index.destination);
    d.index.sa_type = SA_TYPE_AH;
    d.mode = mode;
    d.ipsec.authentication_algorithm = a.algorithm;
    d.ipsec.authentication_key_length = static_cast<std::uint32_t>(a.key_length);
    Bytes k = Key(a.key_length, 0x40);
    std::copy(k.begin(), k.end(), d.ipsec.authentication_key);
    d.ipsec.anti_replay = 1;
    d.ipsec.replay_window = 32;
    return d;
  }
  // The reference that the insert returns is kept in sas_ until TearDown. A test can therefore
  // still read the entry after the engine has removed it from the SAD, as the rollover and
  // lifetime tests do.
  SADEntry* Insert(const SADescription& d) {
    SADEntry* sa = nullptr;
    EXPECT_EQ(SAD_insert_sa(Engine()->sad, &d, 0x5150, &sa), 0u);
    if (sa != nullptr) sas_.push_back(sa);
    return sa;
  }
  // Searches by index and not by pointer, so another SA with the same SPI, destination and type
  // would count as well. The reference from the lookup is given back at once, and only the status
  // is used.
  bool InSad(const SADEntry* sa) {
    SADEntry* found = nullptr;
    std::uint32_t status = SAD_lookup(&found, Engine()->sad, &sa->description.index);
    SADEntry_release(Engine()->sad, found);
    return status == 0;
  }

  // A SuperPacket over a driver frame holding the IP packet, holding the SA.
  SuperPacket* Packet(const Bytes& ip, SADEntry* sa) {
    // The driver's frame stays the test's property. It is noted in given_ so that Finish can free
    // it once the SuperPacket built over it is done.
    PNDIS_PACKET given = driver_.MakeFrame(Ethernet(ip));
    given_.push_back(given);
    SuperPacket* packet = SuperPacket_allocate();
    EXPECT_EQ(SuperPacket_setup(packet, Engine(), given, 0, nullptr), 0u);
    EXPECT_EQ(SuperPacket_ip_setup(packet), 0u);
    if (sa != nullptr) {
      // The packet gets a reference of its own, taken through the handle. Storing the fixture's
      // pointer directly would make the packet and TearDown share one reference.
      SADEntry* held = nullptr;
      SAD_entry_by_handle(&held, Engine()->sad, sa->handle);
      packet->current_sa = held;
    }
    return packet;
  }
  // The SuperPacket is finished before the driver's frames are freed, since it was set up over
  // their buffers. Status 0 is passed even for refused packets, because the tests judge the status
  // of the step itself.
  void Finish(SuperPacket* packet, bool outbound) {
    if (outbound)
      IPSecEngine_finish_outbound(packet, 0);
    else
      IPSecEngine_finish_inbound(packet, 0);
    for (PNDIS_PACKET given : given_) driver_.Free(given);
    given_.clear();
  }
  // The outbound result of one packet: the frame as it leaves, or empty with the status.
  std::uint32_t Output(const Bytes& ip, SADEntry* sa, Bytes* frame) {
    // Clearing the old capture and finishing on every path keeps a refused packet from leaving
    // anything behind. A packet that was not sent gives an empty frame, so callers must check the
    // status before they index into it.
    captured_frame.clear();
    SuperPacket* packet = Packet(ip, sa);
    std::uint32_t status = IPSecEngine_apply_sa(packet);
    Finish(packet, true);
    *frame = status == IPSEC_SUCCESS ? captured_frame : Bytes{};
    return status;
  }
  // An inbound ESP payload through the ESP steps; the decapsulated payload in captured_payload.
  std::uint32_t InputEsp(const Bytes& esp, SADEntry* sa, std::uint16_t fragment_word = 0) {
    // Puts an IP header with protocol 50 from the peer in front of the ESP bytes and enters the
    // ESP step directly. The payload arrives through CaptureInbound, not through a return value.
    captured_payload.clear();
    SuperPacket* packet = Packet(Concat(IpHeader(kPeer, kOwn, 50, esp.size(), 7, fragment_word), esp), sa);
    std::uint32_t status = ESP_process_incoming_payload(packet);
    Finish(packet, false);
    return status;
  }
  // AH has no capture function here: the next header comes back through the pointer and the
  // payload is read from the cursor, which must happen before Finish. After a refusal rest keeps
  // what an earlier call left in it.
  std::uint32_t InputAh(const Bytes& ip, SADEntry* sa, std::uint8_t* next_header, Bytes* rest) {
    SuperPacket* packet = Packet(ip, sa);
    std::uint32_t status = AH_input(packet, next_header);
    if (status == IPSEC_SUCCESS) {
      rest->assign(packet->payload_length, 0);
      packet_read_at(packet->cursor, rest->data(), packet->payload_length);
    }
    Finish(packet, false);
    return status;
  }

  // Empties the queue and leaves out purely informational records, so a test can demand an exact
  // count. A call whose result is ignored serves as a reset before the step under test.
  std::vector<AuditRecord> DrainAudit() {
    std::vector<AuditRecord> records;
    AuditRecord r{};
    while (AuditEngine_fetch_next_entry(Engine()->audit, &r) == 0)
      if (r.type != AUDIT_INFORMATION) records.push_back(r);
    return records;
  }
  // Audit records also show up as events; they are skipped here so that the event lists hold only
  // SA and engine events, in the order they were raised.
  std::vector<std::uint32_t> DrainEvents() {
    std::vector<std::uint32_t> types;
    EngineEvent e{};
    while (EventEngine_get_next_event(Engine()->events, &e) == 0)
      if (e.type != ENGINE_EVENT_AUDIT) types.push_back(e.type);
    return types;
  }

  // Returns the packet as hex, or Python's error text, because stderr is joined to the output;
  // callers print it when it looks too short. The IV is Key(iv_length, 0x99), so equal arguments
  // give equal bytes. The trailer is hex for padding, pad length and next header, or "auto" for
  // counting padding with next header 4.
  std::string MakeEsp(const Cipher& c, const Auth* a, std::uint32_t spi, std::uint32_t seq, const Bytes& payload,
                      const std::string& trailer = "auto") {
    std::string script = TempPath("make_esp.py");
    // The stream is a temporary, so the script is written out and closed at the end of this
    // statement, before Python opens it.
    std::ofstream(script) << kMakeEsp;
    std::ostringstream command;
    // Hex arguments carry an x in front, so that an empty one is still an argument.
    command << "/usr/bin/python3 " << script << " " << c.python_name << " x" << Hex(Key(c.key_length, 0x10)) << " "
            << (a != nullptr ? a->python_name : "none") << " x" << (a != nullptr ? Hex(Key(a->key_length, 0x40)) : "")
            << " " << spi << " " << seq << " x" << Hex(payload) << " " << trailer << " x"
            << Hex(Key(c.iv_length, 0x99)) << " 2>&1";
    std::string out = RunCommand(command.str());
    std::filesystem::remove(script);
    return out;
  }

  FakeDriver driver_;
  FakeAdapter* adapter_ = nullptr;
  std::vector<SADEntry*> sas_;
  std::vector<PNDIS_PACKET> given_;
};

// Declared here because the lifetime tests use it before its definition. They derive from
// EngineTest and cannot reach the protected EspAhTest::Esp.
SADescription EspAhTest_Esp(std::uint32_t spi);

// Checks that the import works and not only that Python exists, since the package is installed
// separately. A test that needs it is skipped, not failed, when it is absent.
bool PythonCryptography() {
  return HaveTool("/usr/bin/python3") &&
         RunCommand("/usr/bin/python3 -c 'import cryptography; print(1)' 2>/dev/null").find('1') != std::string::npos;
}

// --- Outbound ESP against tshark ----------------------------------------------------------------

struct EspCase {
  const Cipher* cipher;
  const Auth* auth;
  std::uint32_t mode;
};

// GoogleTest finds this function through the argument's namespace and prints, for example,
// AES/SHA1/tunnel for a failing case instead of the raw bytes of the struct.
void PrintTo(const EspCase& c, std::ostream* out) {
  *out << c.cipher->name << "/" << c.auth->name << (c.mode == SA_MODE_TUNNEL ? "/tunnel" : "/transport");
}

class EspOutboundTest : public EspAhTest, public ::testing::WithParamInterface<EspCase> {};

TEST_P(EspOutboundTest, TsharkDecryptsAndVerifiesThreePacketsInSequence) {
  if (!HaveTool("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
  const EspCase& c = GetParam();
  // The SPI is derived from the transform, so AES uses 0x100C. The same value is later given to
  // tshark, which needs it to match packets to keys.
  SADEntry* sa = Insert(Esp(0x1000 + c.cipher->transform, *c.cipher, c.auth, c.mode));
  ASSERT_NE(sa, nullptr);
  std::vector<Bytes> frames;
  std::vector<Bytes> inners;
  for (std::uint16_t k = 1; k <= 3; ++k) {
    // Sizes that cross the block edges: 8 + 37, 8 + 38, 8 + 53 bytes of ICMP.
    Bytes icmp = Echo(36 + k * k * 2 - 1, k);
    // For k = 1, 2 and 3 the ICMP message has 45, 51 and 61 bytes and the inner packet 65, 71 and
    // 81. With AES in tunnel mode this takes 13, 7 and 13 pad bytes to reach 80, 80 and 96
    // encrypted bytes.
    Bytes inner = Concat(IpHeader(kInnerSource, kInnerDestination, 1, icmp.size(), static_cast<std::uint16_t>(100 + k)),
                         icmp);
    Bytes ip;
    // The ESP step does not build the outer header itself, so in tunnel mode the test supplies it
    // with protocol 4. What tshark should find after decryption differs: the whole inner packet
    // for a tunnel, only the ICMP message for transport.
    if (c.mode == SA_MODE_TUNNEL) {
      // The road's tunnel step has put the outer header in front already.
      ip = Concat(IpHeader(kOwn, kPeer, 4, inner.size(), static_cast<std::uint16_t>(100 + k), 0, 128), inner);
      inners.push_back(inner);
    } else {
      ip = Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), static_cast<std::uint16_t>(100 + k)), icmp);
      inners.push_back(icmp);
    }
    Bytes frame;
    ASSERT_EQ(Output(ip, sa, &frame), 0u);
    ASSERT_GE(frame.size(), 34u);
    // The outer header: protocol 50, the new total length, a checksum that verifies.
    EXPECT_EQ(frame[14 + 9], 50);
    EXPECT_EQ(static_cast<std::size_t>((frame[16] << 8) | frame[17]), frame.size() - 14);
    EXPECT_EQ(Checksum(frame.data() + 14, 20), 0);
    frames.push_back(frame);
  }
  // The field holds the last number sent, not the next one: a new SA starts at 0 and its first
  // packet carries 1.
  EXPECT_EQ(sa->outbound_sequence, 3u);

  std::string pcap = TempPath(std::string(c.cipher->name) + c.auth->name + std::to_string(c.mode) + ".pcap");
  WritePcap(pcap, frames);
  std::ostringstream command;
  // The SA is passed to tshark as a preference, with the SPI in hex and keys built from the same
  // seeds as the SA. The stream must go back to decimal after the SPI. The four requested fields
  // are printed tab-separated, one line for each packet.
  command << "/usr/bin/tshark -r " << pcap
          << " -o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE -o 'uat:esp_sa:"
          << "\"IPv4\",\"10.0.0.1\",\"10.0.0.2\",\"" << "0x" << std::hex << sa->description.index.spi << std::dec
          << "\",\"" << c.cipher->tshark_name << "\",\"0x" << Hex(Key(c.cipher->key_length, 0x10)) << "\",\""
          << c.auth->tshark_name << "\",\"0x" << Hex(Key(c.auth->key_length, 0x40)) << "\"'"
          << " -T fields -e esp.sequence -e esp.icv_good -e esp.contained_data -e esp.pad 2>/dev/null";
  std::vector<std::string> lines = Lines(RunCommand(command.str()));
  std::filesystem::remove(pcap);
  ASSERT_EQ(lines.size(), 3u) << command.str();
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<std::string> f = Split(lines[k]);
    // Three fields are enough, because a packet without padding has an empty last field, which
    // Split drops. The padding is compared only when it is there.
    ASSERT_GE(f.size(), 3u) << lines[k];
    EXPECT_EQ(f[0], std::to_string(k + 1));
    EXPECT_EQ(f[1], "1") << "ICV of packet " << k + 1;
    EXPECT_EQ(f[2], Hex(inners[k])) << "inner packet " << k + 1;
    // Counting padding: 01 02 03 ...
    if (f.size() > 3 && !f[3].empty()) {
      Bytes pad = FromHex(f[3]);
      for (std::size_t b = 0; b < pad.size(); ++b) EXPECT_EQ(pad[b], b + 1);
    }
  }
}

// Four ciphers, two authentication algorithms and two modes give 16 cases. The rows point at the
// file's constants, which live as long as the program.
std::vector<EspCase> EspCases() {
  std::vector<EspCase> cases;
  for (const Cipher* c : {&kAes, &k3Des, &kDes, &kNull})
    for (const Auth* a : {&kSha1, &kMd5})
      for (std::uint32_t mode : {SA_MODE_TUNNEL, SA_MODE_TRANSPORT}) cases.push_back({c, a, mode});
  return cases;
}

// Test names may hold only letters, digits and underscores, so the parts are joined without the
// slashes of PrintTo, as in AESSHA1Tunnel.
INSTANTIATE_TEST_SUITE_P(Ciphers, EspOutboundTest, ::testing::ValuesIn(EspCases()),
                         [](const ::testing::TestParamInfo<EspCase>& param) {
                           return std::string(param.param.cipher->name) + param.param.auth->name +
                                  (param.param.mode == SA_MODE_TUNNEL ? "Tunnel" : "Transport");
                         });

// --- Outbound AH against Python's hmac ----------------------------------------------------------

TEST_F(EspAhTest, AhIcvMatchesAnIndependentHmacOverTheZeroedMutableFields) {
  if (!HaveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  std::string script = TempPath("check_ah.py");
  std::ofstream(script) << kCheckAh;
  for (const Auth* a : {&kSha1, &kMd5}) {
    SADEntry* sa = Insert(Ah(0x2000 + a->algorithm, *a, SA_MODE_TRANSPORT));
    ASSERT_NE(sa, nullptr);
    for (std::uint16_t k = 1; k <= 2; ++k) {
      Bytes icmp = Echo(20 + k, k);
      // TOS, DF and TTL set, so the zeroing matters.
      Bytes ip = Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), 77, 0x4000, 61, 0x10), icmp);
      Bytes frame;
      ASSERT_EQ(Output(ip, sa, &frame), 0u);
      Bytes packet(frame.begin() + 14, frame.end());
      // AH adds 24 bytes, 12 of fixed header and 12 of ICV. It starts at offset 20 of the IP
      // packet, so its sequence number is at 28 and the original payload begins at 44.
      ASSERT_EQ(packet.size(), ip.size() + 24);
      EXPECT_EQ(packet[9], 51);
      EXPECT_EQ(Checksum(packet.data(), 20), 0);
      EXPECT_EQ(packet[20], 1);  // next header ICMP
      EXPECT_EQ(packet[21], 4);  // (12 + 12) / 4 - 2
      EXPECT_EQ((packet[28] << 24) | (packet[29] << 16) | (packet[30] << 8) | packet[31], k);
      EXPECT_EQ(Bytes(packet.begin() + 44, packet.end()), icmp);
      std::string verdict = RunCommand("/usr/bin/python3 " + script + " " + Hex(packet) + " " +
                                Hex(Key(a->key_length, 0x40)) + " " + a->python_name + " 2>&1");
      EXPECT_EQ(verdict, "good") << a->name;

      // Back in through AH input: a changed payload byte is refused (and does not move the
      // window), the packet itself is stripped to its ICMP message.
      std::uint8_t next = 0;
      Bytes rest;
      Bytes tampered = packet;
      tampered.back() ^= 0x40;
      // The altered copy goes in first on purpose. It carries the same sequence number as the real
      // packet, so if a failed ICV marked the number as seen, the real packet after it would be
      // refused as a replay.
      EXPECT_EQ(InputAh(tampered, sa, &next, &rest), IPSEC_CONSUMED);
      std::vector<AuditRecord> audit = DrainAudit();
      ASSERT_EQ(audit.size(), 1u);
      EXPECT_EQ(audit[0].type, 3u);
      EXPECT_EQ(audit[0].sequence, k);
      ASSERT_EQ(InputAh(packet, sa, &next, &rest), 0u);
      EXPECT_EQ(next, 1);
      EXPECT_EQ(rest, icmp);
    }
  }
  std::filesystem::remove(script);
}

TEST_F(EspAhTest, AhRoundTripStripsTheHeaderAndRefusesReplaysAndBadLengthBytes) {
  SADEntry* sa = Insert(Ah(0x2222, kSha1, SA_MODE_TRANSPORT));
  Bytes icmp = Echo(30, 1);
  Bytes frame;
  ASSERT_EQ(Output(Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), 5, 0, 64, 0x20), icmp), sa, &frame), 0u);
  Bytes packet(frame.begin() + 14, frame.end());
  // On the way a router lowers the TTL and changes TOS: AH does not cover them.
  packet[8] = 50;
  packet[1] = 0;
  // The header checksum has to fit the new TTL and TOS, so it is cleared and computed again. It is
  // a mutable field itself, and the ICV must match although it changed.
  packet[10] = packet[11] = 0;
  std::uint16_t c = Checksum(packet.data(), 20);
  packet[10] = static_cast<std::uint8_t>(c >> 8);
  packet[11] = static_cast<std::uint8_t>(c);

  std::uint8_t next = 0;
  Bytes rest;
  ASSERT_EQ(InputAh(packet, sa, &next, &rest), 0u);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(rest, icmp);
  EXPECT_EQ(InputAh(packet, sa, &next, &rest), IPSEC_CONSUMED);  // replayed
  EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::replay_seen), 1u);

  Bytes wrong_length = packet;
  // The length byte counts 32-bit words minus 2: 4 stands for 24 bytes, 5 for (5 + 2) * 4 = 28.
  // The packet also repeats a used sequence number, so the status alone would fit a replay; the
  // log line proves that the length check refused it.
  wrong_length[21] = 5;
  EXPECT_EQ(InputAh(wrong_length, sa, &next, &rest), IPSEC_CONSUMED);
  EXPECT_TRUE(Logged("AH Header payload length is incorrect wanted 24 got 28(pl=5)"));
  // Leaves the IP header and 8 bytes of AH, less than its fixed part. The total length is lowered
  // to 28 as well, so the cut agrees with the IP header and the AH step has to notice it.
  Bytes truncated(packet.begin(), packet.begin() + 28);
  truncated[3] = 28;
  EXPECT_EQ(InputAh(truncated, sa, &next, &rest), IPSEC_CONSUMED);

  Bytes fragment = packet;
  fragment[7] = 1;  // offset 8 bytes
  EXPECT_EQ(InputAh(fragment, sa, &next, &rest), IPSEC_CONSUMED);
  std::vector<AuditRecord> audit = DrainAudit();
  ASSERT_FALSE(audit.empty());
  // Only the newest record is examined, because the steps before it may have left records in the
  // queue too.
  EXPECT_EQ(audit.back().type, 2u);
}

// --- Inbound ESP made by Python -------------------------------------------------------------------

TEST_F(EspAhTest, InboundEspFromPythonIsUnwrappedAndReplaysAndBadIcvsAreDropped) {
  if (!PythonCryptography()) GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup.sh)";
  struct Row {
    const Cipher* cipher;
    const Auth* auth;
  };
  for (Row row : {Row{&kAes, &kSha1}, Row{&k3Des, &kMd5}, Row{&kNull, &kSha1}, Row{&kAes, &kMd5}}) {
    SCOPED_TRACE(std::string(row.cipher->name) + row.auth->name);
    // The factor 16 keeps cipher and algorithm apart in the SPI: AES with SHA1 gives 0x40C3, AES
    // with MD5 0x40C2. Each row so has an SA of its own with a fresh replay window.
    SADEntry* sa = Insert(Esp(0x4000 + row.cipher->transform * 16 + row.auth->algorithm, *row.cipher, row.auth,
                              SA_MODE_TUNNEL));
    ASSERT_NE(sa, nullptr);
    Bytes icmp = Echo(41, 3);
    Bytes inner = Concat(IpHeader(kInnerDestination, kInnerSource, 1, icmp.size(), 9), icmp);
    std::string first = MakeEsp(*row.cipher, row.auth, sa->description.index.spi, 1, inner);
    std::string second = MakeEsp(*row.cipher, row.auth, sa->description.index.spi, 2, inner);
    // 40 hex digits are 20 bytes, just an ESP header and an ICV. Anything shorter cannot be a
    // packet, and the message then shows what Python printed.
    ASSERT_GT(first.size(), 40u) << first;

    ASSERT_EQ(InputEsp(FromHex(first), sa), 0u);
    EXPECT_EQ(captured_next_header, 4);
    EXPECT_EQ(captured_payload, inner);
    EXPECT_EQ(InputEsp(FromHex(first), sa), IPSEC_CONSUMED) << "replay";
    Bytes bad = FromHex(second);
    bad[bad.size() - 1] ^= 0x01;
    EXPECT_EQ(InputEsp(bad, sa), IPSEC_CONSUMED) << "wrong ICV";
    std::vector<AuditRecord> audit = DrainAudit();
    // A single record for two refused packets: the replay is dropped without one, and the wrong
    // ICV is reported with the sequence number and SPI of the forged packet.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].type, 8u);
    EXPECT_EQ(audit[0].sequence, 2u);
    EXPECT_EQ(audit[0].spi, sa->description.index.spi);
    // The forged packet did not move the window: the real second packet is still accepted.
    ASSERT_EQ(InputEsp(FromHex(second), sa), 0u);
    EXPECT_EQ(captured_payload, inner);
    // Only the two accepted packets are counted; the replay and the forged one leave the SA's
    // usage as it was.
    EXPECT_EQ(sa->packets_processed, 2u);
  }
}

TEST_F(EspAhTest, InboundPaddingAndAlignmentChecks) {
  if (!PythonCryptography()) GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup.sh)";
  // 14 payload bytes, 4 pad bytes and the 2 trailer bytes make 20, a multiple of NULL's alignment
  // of 4. The rows therefore pass the alignment check and reach the padding check.
  Bytes payload = Echo(6, 1);  // 14 bytes
  struct Row {
    std::uint32_t kind;
    const char* trailer;  // padding, pad length, next header
    std::uint32_t status;
    std::uint32_t audit;  // 0 none
  };
  const Row rows[] = {
      {ESP_PADDING_COUNTING, "010203040404", IPSEC_SUCCESS, 0},
      {ESP_PADDING_COUNTING, "010203050404", IPSEC_CONSUMED, 9},  // a wrong counting byte
      {ESP_PADDING_ZERO, "000000000404", IPSEC_SUCCESS, 0},
      {ESP_PADDING_ZERO, "000000010404", IPSEC_CONSUMED, 9},
      {ESP_PADDING_RANDOM, "a7b3c9d10404", IPSEC_SUCCESS, 0},
      {ESP_PADDING_COUNTING, "ff04", IPSEC_CONSUMED, 0},  // 255 pad bytes in a 16-byte payload
  };
  std::uint32_t spi = 0x5000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trailer);
    // Every row has its own SPI and SA, so sequence number 1 is new each time and the first result
    // depends on the padding alone.
    SADEntry* sa = Insert(Esp(++spi, kNull, &kSha1, SA_MODE_TUNNEL, row.kind));
    std::string esp = MakeEsp(kNull, &kSha1, spi, 1, payload, row.trailer);
    std::uint64_t too_long = engine_total(Engine(), &IPSecEngineCounters::esp_padding_too_long);
    EXPECT_EQ(InputEsp(FromHex(esp), sa), row.status);
    std::vector<AuditRecord> audit = DrainAudit();
    if (row.audit != 0) {
      ASSERT_EQ(audit.size(), 1u);
      EXPECT_EQ(audit[0].type, row.audit);
    } else {
      EXPECT_TRUE(audit.empty());
    }
    if (row.status == IPSEC_SUCCESS) {
      EXPECT_EQ(captured_payload, payload);
      EXPECT_EQ(captured_next_header, 4);
    }
    // The pad length 255 is larger than the 16 bytes that were sent. It is counted as too long and
    // leaves no audit record, unlike wrong pad bytes, which give type 9.
    if (std::string(row.trailer) == "ff04") {
      EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::esp_padding_too_long), too_long + 1);
    }
    // Each matched its ICV, so its number is committed even when its padding failed: the same
    // packet again is a replay, dropped before its ICV with no audit record and no padding count.
    const std::uint64_t seen = engine_total(Engine(), &IPSecEngineCounters::replay_seen);
    too_long = engine_total(Engine(), &IPSecEngineCounters::esp_padding_too_long);
    const std::uint64_t invalid = engine_total(Engine(), &IPSecEngineCounters::esp_padding_invalid);
    EXPECT_EQ(InputEsp(FromHex(esp), sa), IPSEC_CONSUMED);
    EXPECT_TRUE(DrainAudit().empty());
    EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::replay_seen), seen + 1);
    EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::esp_padding_too_long), too_long);
    EXPECT_EQ(engine_total(Engine(), &IPSecEngineCounters::esp_padding_invalid), invalid);
  }

  // A length that is not a multiple of the alignment: audit type 10 before any decryption.
  SADEntry* aes = Insert(Esp(++spi, kAes, &kSha1, SA_MODE_TUNNEL));
  Bytes esp = FromHex(MakeEsp(kAes, &kSha1, spi, 1, payload));
  // The extra byte goes in front of the 12-byte ICV, which makes 17 encrypted bytes instead of 16.
  // The ICV no longer matches either, yet the only record is type 10, so the alignment is checked
  // before the ICV.
  esp.insert(esp.end() - 12, 0x00);
  EXPECT_EQ(InputEsp(esp, aes), IPSEC_CONSUMED);
  std::vector<AuditRecord> audit = DrainAudit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].type, 10u);

  // Too short for a header, or for the ICV.
  EXPECT_EQ(InputEsp(Bytes(7, 0), aes), IPSEC_CONSUMED);
  EXPECT_TRUE(Logged("Packet dropped because we don't even have a valid ESP header have 7 want 8"));
  Bytes short_icv = {0, 0, 0, 1, 0, 0, 0, 9, 1, 2, 3};
  EXPECT_EQ(InputEsp(short_icv, aes), IPSEC_CONSUMED);
  EXPECT_TRUE(Logged("Packet dropped because not enough data for a valid ESP Authentication trailer have 3 want 12"));
  // The three successes among the rows, one for each padding kind, are the only packets that got
  // as far as the continuation.
  EXPECT_EQ(continuations, 3);
}

TEST_F(EspAhTest, WithoutAuthenticationNoIcvIsSentAndNoWindowIsKept) {
  if (!PythonCryptography()) GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup.sh)";
  SADEntry* sa = Insert(Esp(0x4A00, kAes, nullptr, SA_MODE_TUNNEL));
  ASSERT_NE(sa, nullptr);
  Bytes icmp = Echo(20, 1);
  Bytes inner = Concat(IpHeader(kInnerSource, kInnerDestination, 1, icmp.size(), 3), icmp);
  Bytes frame;
  ASSERT_EQ(Output(Concat(IpHeader(kOwn, kPeer, 4, inner.size(), 3, 0, 128), inner), sa, &frame), 0u);
  // 48 inner bytes + 14 pad + 2 trailer = 64 encrypted, behind SPI, sequence and IV; nothing after.
  EXPECT_EQ(frame.size(), 14u + 20 + 8 + 16 + 64);

  // Without authentication the script appends no ICV. The same bytes are then delivered twice and
  // accepted twice, since the SA keeps no replay window.
  Bytes esp = FromHex(MakeEsp(kAes, nullptr, 0x4A00, 1, inner));
  ASSERT_EQ(InputEsp(esp, sa), 0u);
  EXPECT_EQ(captured_payload, inner);
  ASSERT_EQ(InputEsp(esp, sa), 0u) << "no window without authentication";
  EXPECT_EQ(captured_payload, inner);
}

// --- Padding, sequence numbers, lifetimes --------------------------------------------------------

TEST(EspPadding, PadLengthFillsWholeAlignmentUnitsAndNeverPasses255) {
  struct Row {
    std::uint32_t payload, extra, alignment, pad;
  };
  const Row rows[] = {
      {37, 0, 4, 1},     {38, 0, 4, 0},    {36, 0, 4, 2},     {14, 0, 16, 0},   {15, 0, 16, 15},
      {37, 0, 1, 0},     {37, 3, 1, 3},    {0, 0, 8, 6},      {37, 255, 16, 249},  // 240 cut, then 240 + 9
      {38, 255, 16, 248}, {62, 0, 64, 0},  {63, 0, 64, 63},   {1, 255, 64, 253},  {64, 255, 64, 254},
  };
  // The pad is the least that fills the unit, plus as many whole units of extra padding as fit
  // under 255. For 37 bytes, extra 255 and alignment 16, the least is 9 (37 + 9 + 2 = 48); 246
  // remain, of which 240 are whole units, so the result is 249.
  for (const Row& r : rows) {
    std::uint32_t pad = ESP_pad_length(r.payload, r.extra, r.alignment);
    EXPECT_EQ(pad, r.pad) << r.payload << " " << r.extra << " " << r.alignment;
    EXPECT_EQ((r.payload + pad + 2) % r.alignment, 0u);
    EXPECT_LE(pad, 255u);
  }
  for (std::uint32_t alignment = 1; alignment <= 64; ++alignment)
    for (std::uint32_t payload = 0; payload < 130; ++payload) {
      std::uint32_t pad = ESP_pad_length(payload, 255, alignment);
      ASSERT_LE(pad, 255u);
      ASSERT_EQ((payload + pad + 2) % alignment, 0u);
      // Valid pad lengths lie one alignment apart, so with 255 bytes of extra requested the result
      // must be the largest one up to 255 and cannot be below 256 - alignment: 255 for alignment
      // 1, 192 for alignment 64.
      ASSERT_GE(pad, std::min(255u, 256 - alignment)) << payload;
    }
}

// Counting and zero padding need no engine, so null is passed for it. The buffer holds zeros when
// the random kind is checked and still passes, as random padding has no pattern to compare. An
// unknown kind such as 3 is reported as unsupported by both filling and checking.
TEST(EspPadding, FillAndCheckByKind) {
  std::uint8_t bytes[5];
  ASSERT_EQ(ESP_fill_padding(nullptr, bytes, 5, ESP_PADDING_COUNTING), 0u);
  EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(ESP_check_padding(bytes, 5, ESP_PADDING_COUNTING), 0u);
  EXPECT_NE(ESP_check_padding(bytes, 5, ESP_PADDING_ZERO), 0u);
  ASSERT_EQ(ESP_fill_padding(nullptr, bytes, 5, ESP_PADDING_ZERO), 0u);
  EXPECT_EQ(Bytes(bytes, bytes + 5), Bytes(5, 0));
  EXPECT_EQ(ESP_check_padding(bytes, 5, ESP_PADDING_ZERO), 0u);
  EXPECT_NE(ESP_check_padding(bytes, 5, ESP_PADDING_COUNTING), 0u);
  EXPECT_EQ(ESP_check_padding(bytes, 5, ESP_PADDING_RANDOM), 0u);
  EXPECT_EQ(ESP_check_padding(bytes, 5, 0xFFFFFFFFu), 0u);  // a negative kind is not checked
  EXPECT_EQ(ESP_fill_padding(nullptr, bytes, 5, 3), IPSEC_UNSUPPORTED);
  EXPECT_EQ(ESP_check_padding(bytes, 5, 3), IPSEC_UNSUPPORTED);
  EXPECT_EQ(ESP_generate_iv(nullptr, bytes, 5, 1), IPSEC_UNSUPPORTED);
}

// Changes one byte at a time, in its lowest bit, its highest bit and all bits, so a comparison
// that skips a position or loses high bits fails. A length of 0 counts as equal. Only the result
// is tested here, not the time it takes.
TEST(ConstantTimeEqual, ComparesEveryByte) {
  const std::uint8_t a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (std::size_t k = 0; k < sizeof a; ++k)
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::uint8_t b[12];
      std::copy(a, a + 12, b);
      b[k] ^= flip;
      EXPECT_EQ(constant_time_equal(a, b, 12), 0u) << k;
    }
  EXPECT_EQ(constant_time_equal(a, a, 12), 1u);
  EXPECT_EQ(constant_time_equal(a, a + 1, 0), 1u);
}

TEST_F(EspAhTest, OutboundPaddingKindsAndExtraPadding) {
  struct Row {
    std::uint32_t kind, extra, alignment;
    std::size_t payload;
  };
  // NULL encryption shows the trailer in the clear.
  const Row rows[] = {{ESP_PADDING_COUNTING, 0, 4, 37}, {ESP_PADDING_ZERO, 0, 4, 36}, {ESP_PADDING_ZERO, 9, 8, 40},
                      {ESP_PADDING_RANDOM, 255, 16, 37}, {ESP_PADDING_COUNTING, 255, 64, 60}};
  std::uint32_t spi = 0x6000;
  for (const Row& r : rows) {
    SADescription d = Esp(++spi, kNull, &kSha1, SA_MODE_TRANSPORT, r.kind);
    d.ipsec.extra_padding = r.extra;
    d.ipsec.alignment = r.alignment;
    SADEntry* sa = Insert(d);
    // Echo adds 8 header bytes, so 8 are taken off to get exactly r.payload bytes. The header says
    // protocol 17 only to give the next header byte a value to be checked; nothing reads the
    // content as UDP.
    Bytes payload = Echo(r.payload - 8, 1);
    Bytes frame;
    ASSERT_EQ(Output(Concat(IpHeader(kOwn, kPeer, 17, payload.size(), 3), payload), sa, &frame), 0u);
    // Cuts off 34 bytes of Ethernet and IP header and the 12-byte ICV. What remains is 8 bytes of
    // ESP header, the payload, the padding and the 2 trailer bytes, since NULL has no IV.
    Bytes esp(frame.begin() + 34, frame.end() - 12);
    std::uint32_t pad = ESP_pad_length(static_cast<std::uint32_t>(r.payload), r.extra, r.alignment);
    ASSERT_EQ(esp.size(), 8 + r.payload + pad + 2);
    EXPECT_EQ(Bytes(esp.begin() + 8, esp.begin() + 8 + static_cast<std::ptrdiff_t>(r.payload)), payload);
    EXPECT_EQ(esp[esp.size() - 2], pad);
    EXPECT_EQ(esp[esp.size() - 1], 17);
    Bytes padding(esp.begin() + 8 + static_cast<std::ptrdiff_t>(r.payload), esp.end() - 2);
    if (r.kind != ESP_PADDING_RANDOM) {
      EXPECT_EQ(ESP_check_padding(padding.data(), pad, r.kind), 0u);
    } else {
      // 250-odd random bytes are not all zero and not the counting bytes.
      EXPECT_NE(ESP_check_padding(padding.data(), pad, ESP_PADDING_ZERO), 0u);
      EXPECT_NE(ESP_check_padding(padding.data(), pad, ESP_PADDING_COUNTING), 0u);
    }
  }
}

TEST_F(EspAhTest, SequenceRolloverDeletesTheSaWithItsAuditRecord) {
  struct Row {
    bool ah;
    std::uint32_t audit;
  };
  for (Row row : {Row{false, 6}, Row{true, 1}}) {
    SADEntry* sa = Insert(row.ah ? Ah(0x7001, kSha1, SA_MODE_TRANSPORT)
                                 : Esp(0x7002, kAes, &kSha1, SA_MODE_TRANSPORT));
    // The next packet takes 0xFFFFFFFF, the last usable number, and must still be sent. The one
    // after it would wrap, so it is dropped and the SA is removed.
    SA_set_outbound_sequence(Engine(), sa, 0xFFFFFFFEu);
    Bytes icmp = Echo(10, 1);
    Bytes ip = Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), 1), icmp);
    Bytes frame;
    ASSERT_EQ(Output(ip, sa, &frame), 0u);
    // The sequence number is 8 bytes into an AH header but 4 bytes into an ESP header, both
    // counted from offset 34 of the frame.
    std::size_t at = row.ah ? 34 + 8 : 34 + 4;
    EXPECT_EQ(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.begin() + static_cast<std::ptrdiff_t>(at) + 4),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    DrainAudit();
    EXPECT_EQ(Output(ip, sa, &frame), IPSEC_CONSUMED);
    EXPECT_FALSE(InSad(sa));
    std::vector<AuditRecord> audit = DrainAudit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].type, row.audit);
    EXPECT_EQ(audit[0].spi, sa->description.index.spi);
    EXPECT_TRUE(Logged("Drop packet due to sequence rollover"));
  }

  // Without anti-replay the counter wraps to 0.
  SADescription d = Esp(0x7003, kAes, &kSha1, SA_MODE_TRANSPORT);
  // Without anti-replay the receiver does not rely on unique numbers, so going from 0xFFFFFFFF to
  // 0 is allowed: the packet leaves with sequence 0 and the SA stays in the SAD.
  d.ipsec.anti_replay = 0;
  SADEntry* sa = Insert(d);
  SA_set_outbound_sequence(Engine(), sa, 0xFFFFFFFFu);
  Bytes icmp = Echo(10, 1);
  Bytes frame;
  ASSERT_EQ(Output(Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), 1), icmp), sa, &frame), 0u);
  EXPECT_EQ(Bytes(frame.begin() + 38, frame.begin() + 42), Bytes(4, 0));
  EXPECT_TRUE(InSad(sa));
}

TEST_F(EspAhTest, LifetimeEventsAtFirstUseSoftAndHardLimits) {
  struct Row {
    const char* name;
    std::uint32_t hard_flags, soft_flags;
    std::uint64_t hard_bytes, hard_packets, soft_bytes, soft_packets;
    int hard_at;   // the packet (1-based) that crosses the hard limit and is dropped; 0 none
    int soft_at;   // the packet after which event 10 comes
    // A pointer to the counter's member lets each row name the counter that must rise by one, so
    // both kinds of limit share the same loop.
    std::uint32_t IPSecEngineCounters::*counter;
  };
  // Each packet accounts 48 bytes: 38 of ICMP, 8 pad bytes to the AES block and the 2 trailer bytes.
  const Row rows[] = {
      {"packets", SA_LIMIT_PACKETS, SA_LIMIT_PACKETS, 0, 3, 0, 1, 4, 2, &IPSecEngineCounters::hard_packet_events},
      {"bytes", SA_LIMIT_BYTES, SA_LIMIT_BYTES, 100, 0, 50, 0, 3, 2, &IPSecEngineCounters::hard_byte_events},
  };
  std::uint32_t spi = 0x8000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SADescription d = Esp(++spi, kAes, &kSha1, SA_MODE_TRANSPORT);
    d.hard_flags = r.hard_flags;
    d.soft_flags = r.soft_flags;
    d.hard_bytes = r.hard_bytes;
    d.hard_packets = r.hard_packets;
    d.soft_bytes = r.soft_bytes;
    d.soft_packets = r.soft_packets;
    SADEntry* sa = Insert(d);
    // Inserting the SA may raise events of its own; dropping them here lets the first packet be
    // compared with an exact list.
    DrainEvents();
    std::uint32_t before = engine_total(Engine(), r.counter);
    Bytes icmp = Echo(30, 1);  // 38 bytes: 38 + 8 pad + 2 = 48 accounted
    Bytes ip = Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), 1), icmp);
    std::vector<std::uint32_t> events;
    // A limit acts when it is exceeded, not when it is reached. With soft 1 and hard 3 packets,
    // packet 2 raises the soft event and packet 4 is dropped. With soft 50 and hard 100 bytes the
    // totals are 48, 96 and 144, so packet 2 is soft and packet 3 hard.
    for (int k = 1; k <= 4; ++k) {
      Bytes frame;
      std::uint32_t status = Output(ip, sa, &frame);
      std::vector<std::uint32_t> now = DrainEvents();
      if (k == 1) {
        EXPECT_EQ(now, std::vector<std::uint32_t>{ENGINE_EVENT_SA_FIRST_USE});
      }
      if (k == r.soft_at) {
        EXPECT_EQ(now, std::vector<std::uint32_t>{ENGINE_EVENT_SA_SOFT_LIMIT});
      }
      if (k == r.hard_at) {
        EXPECT_EQ(status, IPSEC_CONSUMED);
        // The limit event comes before the removal event, so a reader learns the reason first. The
        // loop ends here because the SA is gone from the SAD.
        EXPECT_EQ(now, (std::vector<std::uint32_t>{ENGINE_EVENT_SA_HARD_LIMIT, ENGINE_EVENT_SA_REMOVED}));
        EXPECT_FALSE(InSad(sa));
        break;
      }
      EXPECT_EQ(status, 0u);
      events.insert(events.end(), now.begin(), now.end());
    }
    // Event 1 once, event 10 once.
    EXPECT_EQ(std::count(events.begin(), events.end(), ENGINE_EVENT_SA_FIRST_USE), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), ENGINE_EVENT_SA_SOFT_LIMIT), 1);
    EXPECT_EQ(engine_total(Engine(), r.counter), before + 1);
  }
}

// Time limits straight on a SAD of its own, so that no engine tick races the packets on the clock.
class LifetimeClockTest : public EngineTest {
 protected:
  // The event queue is created first because the audit engine takes it, and the SAD takes both.
  // The bare context gets just these three parts, which the lifetime code is called with, and the
  // queue is emptied so that the tests start from nothing.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(EventEngine_create(&events_, 50), 0u);
    ASSERT_EQ(AuditEngine_create(&audit_, 50, events_), 0u);
    ASSERT_EQ(SAD_create(&sad_, nullptr, audit_, events_), 0u);
    context_.sad = sad_;
    context_.events = events_;
    context_.audit = audit_;
    EngineEvent e{};
    while (EventEngine_get_next_event(events_, &e) == 0) {
    }
  }
  void TearDown() override {
    // Destroyed in the reverse order of creation, because the SAD was given the other two and the
    // audit engine the event queue. A test has to release its SA before this point.
    SAD_destroy(sad_);
    AuditEngine_destroy(audit_);
    EventEngine_destroy(events_);
    EngineTest::TearDown();
  }
  // Accounts bytes on the SA as a packet would, with the SAD's state lock held around the update.
  // The lock is released again before the events are read.
  std::uint32_t Use(SADEntry* sa, std::uint64_t bytes) {
    os_spinlock_acquire(SAD_state_lock(sad_));
    std::uint32_t status = SA_update_lifetime(&context_, sa, bytes);
    os_spinlock_release(SAD_state_lock(sad_));
    return status;
  }
  // Keeps every event type, unlike DrainEvents, so an unexpected audit event would break the exact
  // comparisons as well.
  std::vector<std::uint32_t> Events() {
    std::vector<std::uint32_t> types;
    EngineEvent e{};
    while (EventEngine_get_next_event(events_, &e) == 0) types.push_back(e.type);
    return types;
  }
  EventEngine* events_ = nullptr;
  AuditEngine* audit_ = nullptr;
  SAD* sad_ = nullptr;
  IPSecEngineContext context_{};
};

TEST_F(LifetimeClockTest, SoftTimeOnceThenHardTimeDropsWithEventsTwoAndThree) {
  SADescription d = EspAhTest_Esp(0x8100);
  d.soft_flags = SA_LIMIT_TIME;
  d.soft_time = 1000;
  d.hard_flags = SA_LIMIT_TIME;
  d.hard_time = 5000;
  SADEntry* sa = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 9, &sa), 0u);
  EXPECT_EQ(Use(sa, 10), 0u);
  EXPECT_EQ(Events(), std::vector<std::uint32_t>{ENGINE_EVENT_SA_FIRST_USE});
  // The SA's age becomes 1001 ms, just over the soft limit of 1000. The later step of 4000 makes
  // it 5001, just over the hard limit of 5000.
  clock_.Advance(1001);
  EXPECT_EQ(Use(sa, 10), 0u);
  EXPECT_EQ(Events(), std::vector<std::uint32_t>{ENGINE_EVENT_SA_SOFT_LIMIT});
  EXPECT_EQ(Use(sa, 10), 0u);
  EXPECT_TRUE(Events().empty()) << "a soft limit fires once";
  clock_.Advance(4000);
  EXPECT_EQ(Use(sa, 10), IPSEC_CONSUMED);
  EXPECT_EQ(Events(), (std::vector<std::uint32_t>{ENGINE_EVENT_SA_HARD_LIMIT, ENGINE_EVENT_SA_REMOVED}));
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::hard_time_events), 1u);
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::soft_time_events), 1u);
  SADEntry* found = nullptr;
  // The SAD no longer finds the SA, but the reference from the insert keeps the entry readable, as
  // for a packet that was under way during the removal. It is released at the end of the test.
  EXPECT_EQ(SAD_lookup(&found, sad_, &d.index), IPSEC_NOT_FOUND);
  // A packet that still holds the removed SA is dropped without a second pair of events.
  EXPECT_EQ(Use(sa, 10), IPSEC_CONSUMED);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::hard_time_events), 1u);
  SADEntry_release(sad_, sa);
}

TEST_F(LifetimeClockTest, AnSaTheTickRemovedGetsNoSecondEvents) {
  SADescription d = EspAhTest_Esp(0x8101);
  d.hard_flags = SA_LIMIT_TIME;
  d.hard_time = 100;
  SADEntry* sa = nullptr;
  ASSERT_EQ(SAD_insert_sa(sad_, &d, 9, &sa), 0u);
  clock_.Advance(200);
  // At an age of 200 ms the tick finds the limit of 100 exceeded and removes the SA before a
  // packet has used it. The events of that removal are thrown away by the next line.
  SAD_tick(sad_, clock_.NowMs());
  Events();
  EXPECT_EQ(Use(sa, 10), IPSEC_CONSUMED);
  // The first use is still reported, but there is no second limit or removal event, and the
  // hard-time counter of this context stays at 0 because the update did not do the removal.
  EXPECT_EQ(Events(), std::vector<std::uint32_t>{ENGINE_EVENT_SA_FIRST_USE});
  EXPECT_EQ(engine_total(&context_, &IPSecEngineCounters::hard_time_events), 0u);
  SADEntry_release(sad_, sa);
}

// A transport SA with AES and SHA1 but no limits and no anti-replay, so a test sets just the limit
// it is about. No packet is encrypted with it; the lifetime tests only account bytes.
SADescription EspAhTest_Esp(std::uint32_t spi) {
  SADescription d{};
  d.index.spi = spi;
  std::copy(kPeer, kPeer + 4, d.index.destination);
  d.index.sa_type = SA_TYPE_ESP;
  d.mode = SA_MODE_TRANSPORT;
  d.ipsec.authentication_algorithm = kSha1.algorithm;
  d.ipsec.authentication_key_length = 20;
  d.ipsec.cipher = kAes.transform;
  d.ipsec.cipher_key_length = 16;
  d.ipsec.iv_length = 16;
  d.ipsec.alignment = 16;
  return d;
}

// --- Failures free what they made ---------------------------------------------------------------

TEST_F(EspAhTest, FragmentsAndUnsupportedValuesAreRefusedWithoutLeaks) {
  SADEntry* sa = Insert(Esp(0x9001, kAes, &kSha1, SA_MODE_TRANSPORT));
  Bytes icmp = Echo(10, 1);
  Bytes frame;
  // The fragment word 0x0002 is an offset of 16 bytes without the more-fragments bit. The packet
  // is refused with audit type 7 before a sequence number is taken, so the counter stays at 0.
  EXPECT_EQ(Output(Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), 1, 0x0002), icmp), sa, &frame), IPSEC_CONSUMED);
  std::vector<AuditRecord> audit = DrainAudit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].type, 7u);
  EXPECT_EQ(sa->outbound_sequence, 0u);

  // A datagram that would pass 65535 bytes with the ESP or AH overhead is refused before it
  // takes a sequence number.
  Bytes big(65535 - 20 - 20, 0x5A);  // AH adds 24 bytes, ESP at least 30
  SADEntry* ah = Insert(Ah(0x9003, kSha1, SA_MODE_TRANSPORT));
  for (SADEntry* s : {sa, ah}) {
    // The packet itself still fits: 65495 payload bytes and 20 of header are 65515. The 24 bytes
    // of AH would make 65539, more than the 16-bit total length can hold.
    EXPECT_EQ(Output(Concat(IpHeader(kOwn, kPeer, 17, big.size(), 1), big), s, &frame), IPSEC_TOO_LARGE);
    EXPECT_EQ(s->outbound_sequence, 0u);
  }

  // A cipher that fails at the first packet (Blowfish): the status comes back, nothing is kept.
  SADescription blowfish = Esp(0x9002, kAes, &kSha1, SA_MODE_TRANSPORT);
  blowfish.ipsec.cipher = 7;
  // The SAD accepts the description, so the insert must succeed; the unsupported cipher shows only
  // when the first packet is to be encrypted.
  SADEntry* bad = Insert(blowfish);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(Output(Concat(IpHeader(kOwn, kPeer, 1, icmp.size(), 1), icmp), bad, &frame), IPSEC_UNSUPPORTED);
  EXPECT_EQ(continuations, 0);
}

// Damaged and cut inbound packets (outside input) are refused or accepted, never read out of
// bounds, and leave nothing behind (the fixture checks the pools and the OS layer's memory).
TEST_F(EspAhTest, DamagedInboundPacketsAreHandledSafely) {
  struct Row {
    SADescription d;
  };
  const Row rows[] = {{Esp(0xA001, kAes, &kSha1, SA_MODE_TRANSPORT)}, {Esp(0xA002, k3Des, nullptr, SA_MODE_TRANSPORT)},
                      {Esp(0xA003, kNull, &kMd5, SA_MODE_TRANSPORT)}, {Ah(0xA004, kSha1, SA_MODE_TRANSPORT)}};
  // A fixed seed makes each run damage the packets in the same way, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Row& row : rows) {
    SADescription d = row.d;
    d.ipsec.anti_replay = 0;  // so that a repeated number is not the only thing tested
    SADEntry* sa = Insert(d);
    ASSERT_NE(sa, nullptr);
    Bytes icmp = Echo(25, 1);
    Bytes frame;
    // The valid packet is made by the engine with the SA that later receives it. That works
    // because one SA entry holds the same keys for both directions.
    ASSERT_EQ(Output(Concat(IpHeader(kPeer, kOwn, 1, icmp.size(), 1), icmp), sa, &frame), 0u);
    Bytes good(frame.begin() + 14, frame.end());
    for (int round = 0; round < 300; ++round) {
      Bytes ip = good;
      // Up to three bytes behind the IP header get random values, which may equal the old ones.
      // The header is spared, so the damage reaches the ESP or AH step instead of failing earlier.
      for (int flips = static_cast<int>(random() % 4); flips > 0; --flips)
        ip[20 + random() % (ip.size() - 20)] = static_cast<std::uint8_t>(random());
      // The new size lies between 20, a bare IP header, and the full length. In about half of the
      // rounds the total length is left alone and may claim more bytes than the frame holds.
      ip.resize(20 + random() % (ip.size() - 19));
      if (random() % 2) {  // a total length that agrees with the cut
        ip[2] = static_cast<std::uint8_t>(ip.size() >> 8);
        ip[3] = static_cast<std::uint8_t>(ip.size());
      }
      SuperPacket* packet = Packet(ip, sa);
      std::uint8_t next = 0;
      // The status is ignored because a round with no change, or one that rewrote the same value,
      // may be accepted. What counts is that the step returns and that Finish and TearDown find
      // nothing left over.
      if (d.index.sa_type == SA_TYPE_AH)
        AH_input(packet, &next);
      else
        ESP_process_incoming_payload(packet);
      Finish(packet, false);
    }
  }
  DrainAudit();
}

// --- ICMP errors of the engine --------------------------------------------------------------------

// Checks an ICMP error frame the engine sent and returns its ICMP message.
Bytes IcmpOf(const Bytes& frame, const UCHAR* destination_mac, const std::uint8_t* destination) {
  // The frame must hold at least 34 bytes, an Ethernet header and an IP header without options, as
  // the fixed offsets are read without a size check. The engine's own MAC and address have to be
  // the source.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), Bytes(destination_mac, destination_mac + 6));
  EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 12), Bytes(kMac, kMac + 6));
  EXPECT_EQ(frame[12], 0x08);
  EXPECT_EQ(frame[13], 0x00);
  const std::uint8_t* ip = frame.data() + 14;
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ(ip[1], 0);
  EXPECT_EQ(static_cast<std::size_t>((ip[2] << 8) | ip[3]), frame.size() - 14);
  EXPECT_EQ((ip[4] << 8) | ip[5], 1);  // identification 1
  EXPECT_EQ((ip[6] << 8) | ip[7], 0);  // no DF, no offset
  EXPECT_EQ(ip[8], 128);
  EXPECT_EQ(ip[9], 1);
  EXPECT_EQ(Checksum(ip, 20), 0);
  EXPECT_EQ(Bytes(ip + 12, ip + 16), Bytes(kOwn, kOwn + 4));
  EXPECT_EQ(Bytes(ip + 16, ip + 20), Bytes(destination, destination + 4));
  Bytes icmp(frame.begin() + 34, frame.end());
  EXPECT_EQ(Checksum(icmp.data(), icmp.size()), 0) << "RFC 1071 over the whole message";
  return icmp;
}

TEST_F(EspAhTest, IcmpErrorsQuoteTheOffendingPacketTowardsEitherSide) {
  const KVIPSecEngineTable* table = driver_.Table();
  Bytes payload = Echo(40, 9);
  // A header with a 4-byte option (record route stub: NOP NOP NOP EOL).
  Bytes header = IpHeader(kInnerSource, kPeer, 1, payload.size() + 4, 33, 0x4000, 1);
  // 0x46 means six 32-bit words, so the header is 24 bytes with the option. Total length and
  // checksum must follow, because IpHeader worked them out for a header of 20 bytes.
  header[0] = 0x46;
  header[2] = static_cast<std::uint8_t>((24 + payload.size()) >> 8);
  header[3] = static_cast<std::uint8_t>(24 + payload.size());
  header.insert(header.end(), {1, 1, 1, 0});
  header[10] = header[11] = 0;
  std::uint16_t c = Checksum(header.data(), 24);
  header[10] = static_cast<std::uint8_t>(c >> 8);
  header[11] = static_cast<std::uint8_t>(c);
  SuperPacket* offending = Packet(Concat(header, payload), nullptr);
  IcmpQuote quote{};
  ASSERT_EQ(ICMP_quote_packet(offending, &quote), 0u);
  // The quote holds the whole IP header including options, but only the first 8 payload bytes. It
  // is used after Finish has let the packet go, so it must not depend on the packet's buffers.
  EXPECT_EQ(quote.ip_header_length, 24u);
  EXPECT_EQ(quote.payload_length, 8u);
  Finish(offending, true);
  // The offending frame came from kMac towards kPeerMac: the source MAC of its frame is kMac.
  Bytes quoted = Concat(header, Bytes(payload.begin(), payload.begin() + 8));

  // Time exceeded towards the stack.
  ASSERT_EQ(ICMP_send_ttl_exceeded(Engine(), &quote, 0), 0u);
  std::vector<FakeDriver::Handed> up = driver_.Indicated();
  ASSERT_EQ(up.size(), 1u);
  Bytes icmp = IcmpOf(up[0].bytes, kMac, kInnerSource);
  EXPECT_EQ(icmp[0], 11);
  EXPECT_EQ(icmp[1], 0);
  EXPECT_EQ(Bytes(icmp.begin() + 4, icmp.begin() + 8), Bytes(4, 0));
  EXPECT_EQ(Bytes(icmp.begin() + 8, icmp.end()), quoted);
  // The driver has to hand the packet back with the matching completion call. Without it the
  // packet would still be in use when TearDown counts the pools.
  table->driver_indicate_receive_complete(driver_.Handle(), adapter_->context, up[0].packet);

  // Fragmentation needed towards the adapter, with the next-hop MTU in the last two bytes.
  ASSERT_EQ(ICMP_send_fragmentation_needed(Engine(), &quote, 1, 1400), 0u);
  std::vector<FakeDriver::Handed> down = driver_.Sent();
  ASSERT_EQ(down.size(), 1u);
  icmp = IcmpOf(down[0].bytes, kMac, kInnerSource);
  EXPECT_EQ(icmp[0], 3);
  EXPECT_EQ(icmp[1], 4);
  // The next-hop MTU of 1400 is 0x0578 in network order; the two bytes in front of it stay zero.
  EXPECT_EQ(Bytes(icmp.begin() + 4, icmp.begin() + 8), (Bytes{0, 0, 0x05, 0x78}));
  EXPECT_EQ(Bytes(icmp.begin() + 8, icmp.end()), quoted);
  table->driver_send_down_complete(driver_.Handle(), adapter_->context, down[0].packet, NDIS_STATUS_SUCCESS);

  // A packet with fewer than 8 payload bytes is quoted as it is.
  Bytes tiny = {0xAB, 0xCD, 0xEF};
  offending = Packet(Concat(IpHeader(kInnerSource, kPeer, 17, tiny.size(), 2), tiny), nullptr);
  ASSERT_EQ(ICMP_quote_packet(offending, &quote), 0u);
  Finish(offending, true);
  EXPECT_EQ(quote.payload_length, 3u);
  ASSERT_EQ(ICMP_send_reassembly_timeout(Engine(), &quote, 0), 0u);
  up = driver_.Indicated();
  // The driver's list keeps earlier entries, so the second indicated packet is at index 1.
  ASSERT_EQ(up.size(), 2u);
  icmp = IcmpOf(up[1].bytes, kMac, kInnerSource);
  EXPECT_EQ(icmp[0], 11);
  EXPECT_EQ(icmp[1], 1);
  EXPECT_EQ(icmp.size(), 8u + 20 + 3);
  table->driver_indicate_receive_complete(driver_.Handle(), adapter_->context, up[1].packet);
}

TEST_F(EspAhTest, ReassemblyTimeoutQuotesAHeldFragment) {
  const KVIPSecEngineTable* table = driver_.Table();
  // The fragment word 0x2000 is the more-fragments bit with offset 0, a first fragment, whose data
  // holds the start of the transport header that the quote should carry.
  Bytes header = IpHeader(kPeer, kOwn, 17, 16, 44, 0x2000);
  // The fragment's data in two buffers of a packet, as a reassembly holds it.
  PNDIS_PACKET held = driver_.MakeFrame(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {5, 11});
  // The data lies in buffers of 5 and 11 bytes, so the 8 quoted bytes cross the border: five from
  // the first and three from the second. No Ethernet header is passed along, which is why the
  // message is expected at the broadcast MAC.
  ASSERT_EQ(ICMP_send_reassembly_timeout_raw(Engine(), header.data(), 20, 16, held->Private.Head, 1), 0u);
  // The held packet is freed before the sent frame is checked, so the message must carry its own
  // copy of the quoted bytes.
  driver_.Free(held);
  std::vector<FakeDriver::Handed> down = driver_.Sent();
  ASSERT_EQ(down.size(), 1u);
  const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes icmp = IcmpOf(down[0].bytes, broadcast, kPeer);
  EXPECT_EQ(icmp[0], 11);
  EXPECT_EQ(icmp[1], 1);
  EXPECT_EQ(Bytes(icmp.begin() + 8, icmp.end()), Concat(header, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  table->driver_send_down_complete(driver_.Handle(), adapter_->context, down[0].packet, NDIS_STATUS_SUCCESS);

  // A quote without an IP header is refused and nothing is sent.
  IcmpQuote empty{};
  EXPECT_EQ(ICMP_send_ttl_exceeded(Engine(), &empty, 0), IPSEC_BAD_ARGUMENT);
  EXPECT_EQ(driver_.Indicated().size(), 0u);
}

}  // namespace
