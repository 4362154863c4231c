// The device host's ESP throughput: UDP datagrams of the stack go into the TAP device, through the
// virtual adapter and the physical adapter's ESP tunnel (AES-128-CBC, HMAC-SHA1-96, in UDP) to the
// interface driver; a peer on the driver answers each with ESP of its own (OpenSSL's EVP and HMAC),
// which comes back through the engine and the TAP to the stack. Prints Mbit/s each way, the
// datagrams lost, and CPU seconds per GB carried: the device host's own (the engine, the miniport
// and the TAP's two sides in the host), the simulated peer's (making its ESP answers) and the
// sending and receiving socket's (the stack's side of the TAP), each apart. Needs root (it makes a
// network namespace of its own).
//
//   kvdevhost_bench [--benchmark_format=console|json] [--benchmark_out=FILE] [datagrams] [payload bytes]
//
// With --benchmark_format=json its figures come as Google Benchmark's JSON on standard output (the
// text on standard error); --benchmark_out writes that JSON to a file as well.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coredll/coredll.h"
#include "coredll/registry.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/os/debuglog.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_fixup_virtual_adapter.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/virtual_adapter.h"
#include "kvtp/device/wan_miniport.h"
#include "support/road_driver.h"
#include "support/tunnel_esp_sa.h"
#include "tools/kvdevhost/device_host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The first byte 0x02 marks a locally administered address. main gives the same address to kvlan9
// with ip link, so change the two together.
const UCHAR kLanMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x09};
const UCHAR kPeerMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x0A};
// Both directions of the tunnel use this one key and kAuthKey: EspSa puts them in the two SAs and
// PeerEsp encrypts and signs with them, so a change here reaches both ends.
const UCHAR kCipherKey[16] = {0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24,
                              0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24};
const UCHAR kAuthKey[20] = {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                            0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};

// A command that fails is named on standard error and the run goes on, with the command's own
// output dropped.
void Shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// The manager is looked up at each call, so main can register this function before its
// DeviceManager exists. Without a manager the caller gets null.
HANDLE Activate(LPCWSTR key, DWORD /*info*/) {
  kvdevhost::DeviceManager* manager = kvdevhost::DeviceManager::Current();
  return manager != nullptr ? manager->Activate(key) : nullptr;
}

// The Internet checksum over big-endian 16-bit words. Carries are folded back until none is left:
// 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose complement is 0. The loop skips an odd last byte, so
// n has to be even; the one caller passes 20.
std::uint16_t Sum(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes an IPv4 header without options over the first 20 bytes and takes the total length from
// the buffer's size, so the buffer must already have its final size, at least 20 and within 16
// bits. The bytes not set here must come in as zero.
void Ip(Bytes& ip, const UCHAR* source, const UCHAR* destination, std::uint8_t protocol) {
  std::size_t total = ip.size();
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[8] = 64;
  ip[9] = protocol;
  std::memcpy(ip.data() + 12, source, 4);
  std::memcpy(ip.data() + 16, destination, 4);
  // Summed last, over the finished header, while bytes 10 and 11 are still zero. A second call on
  // the same buffer would sum the old checksum too and give a wrong one.
  std::uint16_t sum = Sum(ip.data(), 20);
  ip[10] = static_cast<std::uint8_t>(sum >> 8);
  ip[11] = static_cast<std::uint8_t>(sum);
}

// The peer's ESP in UDP for the inner packet, tunnel mode, SPI 0x7002.
Bytes PeerEsp(const Bytes& inner, std::uint32_t sequence) {
  // Padding, pad length and next header must fill whole AES blocks. With the default payload of
  // 1200 the inner packet is 1228 bytes: 1230 % 16 is 14, so pad is 2 and the plaintext 1232
  // bytes, 77 blocks. The outer % 16 turns a pad of 16 into 0 when the length already fits.
  std::size_t pad = (16 - (inner.size() + 2) % 16) % 16;
  Bytes plain(inner);
  // ESP's default padding counts 1, 2, 3 and so on, which a receiver may check.
  for (std::size_t i = 1; i <= pad; ++i) plain.push_back(static_cast<std::uint8_t>(i));
  plain.push_back(static_cast<std::uint8_t>(pad));
  // Next header 4 means that a whole IPv4 packet is inside, as tunnel mode needs.
  plain.push_back(4);
  // The SPI must be that of the inbound SA that main inserts, and the sequence number goes out
  // high byte first.
  Bytes body = {0, 0, 0x70, 0x02, static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
                static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
  // CBC needs a fresh, unpredictable IV for each packet. It travels in clear in front of the
  // ciphertext.
  UCHAR iv[16];
  RAND_bytes(iv, sizeof iv);
  body.insert(body.end(), iv, iv + 16);
  std::size_t at = body.size();
  // One block of room beyond the plaintext for the cipher's output; the resize after encryption
  // cuts the body to what was really written.
  body.resize(at + plain.size() + 16);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, kCipherKey, iv);
  // The plaintext is already a multiple of 16 bytes; with OpenSSL's padding left on, a whole extra
  // block would follow it and the ESP trailer would no longer be at the end.
  EVP_CIPHER_CTX_set_padding(cipher, 0);
  EVP_EncryptUpdate(cipher, body.data() + at, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(cipher, body.data() + at + n, &tail);
  EVP_CIPHER_CTX_free(cipher);
  body.resize(at + static_cast<std::size_t>(n + tail));
  unsigned char mac[20];
  unsigned int mac_length = 0;
  // The MAC is made after encryption and covers SPI, sequence number, IV and ciphertext, but not
  // the outer IP and UDP headers.
  HMAC(EVP_sha1(), kAuthKey, sizeof kAuthKey, body.data(), body.size(), mac, &mac_length);
  // HMAC-SHA1-96 sends the first 12 of the 20 MAC bytes. For the default payload the body is then
  // 8 + 16 + 1232 + 12 = 1268 bytes.
  body.insert(body.end(), mac, mac + 12);
  Bytes outer(20 + 8 + body.size());
  std::size_t udp_length = 8 + body.size();
  // Both ports are 0x1194, which is 4500, the port for ESP in UDP. The UDP checksum stays zero,
  // which in IPv4 means that none was computed.
  outer[20] = 0x11;
  outer[21] = 0x94;
  outer[22] = 0x11;
  outer[23] = 0x94;
  outer[24] = static_cast<std::uint8_t>(udp_length >> 8);
  outer[25] = static_cast<std::uint8_t>(udp_length);
  std::copy(body.begin(), body.end(), outer.begin() + 28);
  // The tunnel's outer ends as the peer sees them. They must agree with gateway and own in main,
  // since the inbound SA is inserted for the destination own.
  const UCHAR gateway[4] = {192, 168, 77, 1};
  const UCHAR own[4] = {192, 168, 77, 10};
  Ip(outer, gateway, own, 17);
  return outer;
}

// The destination is the tunnel's outer end: the gateway for the outbound SA, our own address for
// the inbound one. The flag has to agree with PeerEsp, which wraps its ESP in UDP.
SADescription EspSa(std::uint32_t spi, const UCHAR* destination) {
  SADescription d = kvtest::TunnelEspSa(spi, destination, kCipherKey, kAuthKey);
  d.flags = SA_FLAG_UDP_ENCAPSULATION;
  return d;
}

// CPU time of the calling thread.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

constexpr const char kUsage[] =
    "usage: kvdevhost_bench [--benchmark_format=console|json] [--benchmark_out=FILE] [datagrams] [payload bytes]\n"
    "  UDP datagrams (default 20000) of the payload size (default 1200, 1 to 1400) through the device\n"
    "  host's TAP and ESP tunnel and back; needs root. With json, the figures are Google Benchmark's\n"
    "  JSON on standard output and the text goes to standard error; --benchmark_out also writes the\n"
    "  JSON to FILE.\n";

// One run's figures, as a row of Google Benchmark's JSON.
struct Figures {
  // Json puts the name and the counter names into the output unescaped, so they must hold no
  // quotes or backslashes. The counter names are bare pointers and must outlive the struct; string
  // literals do.
  std::string name;
  double seconds = 0;
  double host_cpu = 0;
  std::vector<std::pair<const char*, double>> counters;
};

// Makes text fit for a JSON string: quotes and backslashes get a backslash, control characters are
// dropped, so a"b followed by a newline becomes a\"b.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the letters
    // of UTF-8 text would be dropped.
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

// The whole run counts as one iteration, so real_time and cpu_time are the totals of the run in
// seconds, and cpu_time is the device host's share alone.
std::string Json(const Figures& figures, const char* executable) {
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S%z", std::localtime(&now));
  char host[256] = "";
  // One byte less than the buffer, so the zero at its end survives even if the name is cut short.
  gethostname(host, sizeof host - 1);
  std::string out = "{\n  \"context\": {\n";
  out += "    \"date\": \"" + std::string(date) + "\",\n";
  out += "    \"host_name\": \"" + Escaped(host) + "\",\n";
  out += "    \"executable\": \"" + Escaped(executable) + "\",\n";
  out += "    \"num_cpus\": " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + ",\n";
  out += "    \"library_build_type\": \"release\"\n  },\n  \"benchmarks\": [\n    {\n";
  char line[512];
  std::snprintf(line, sizeof line,
                "      \"name\": \"%s\",\n      \"run_name\": \"%s\",\n      \"run_type\": \"iteration\",\n"
                "      \"repetitions\": 1,\n      \"repetition_index\": 0,\n      \"threads\": 1,\n",
                figures.name.c_str(), figures.name.c_str());
  out += line;
  std::snprintf(line, sizeof line,
                "      \"iterations\": 1,\n      \"real_time\": %.6f,\n      \"cpu_time\": %.6f,\n"
                "      \"time_unit\": \"s\"",
                figures.seconds, figures.host_cpu);
  out += line;
  // Each counter brings its own leading comma, because the line before ends without one; the JSON
  // stays valid even with no counters.
  for (const auto& [counter, value] : figures.counters) {
    std::snprintf(line, sizeof line, ",\n      \"%s\": %.6g", counter, value);
    out += line;
  }
  out += "\n    }\n  ]\n}\n";
  return out;
}

// A whole number from first to last, or -1.
long Argument(const char* text, long first, long last) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like one of this call.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // Refuses overflow, text without digits, trailing characters such as "12x" and values out of
  // range. The result -1 is free to mean an error as long as first is not negative.
  if (errno != 0 || end == text || *end != '\0' || value < first || value > last) return -1;
  return value;
}

// User and system time of all threads of the process together. main subtracts the parts it
// measures by thread from this to get the host's share.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string out_file;
  std::vector<const char*> numbers;
  bool usage_error = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Help wins at once with status 0, even after a wrong argument.
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // The last format given wins. "--benchmark_out=" is 16 characters, so a longer argument has a
    // file name after it; with an empty name it falls to the next test and is a usage error. A
    // single dash, as in "-5", lands among the numbers, where Argument refuses it.
    if (argument == "--benchmark_format=json") json = true;
    else if (argument == "--benchmark_format=console") json = false;
    else if (argument.rfind("--benchmark_out=", 0) == 0 && argument.size() > 16) out_file = argument.substr(16);
    else if (argument.rfind("--", 0) == 0) usage_error = true;
    else numbers.push_back(argv[i]);
  }
  const long datagrams_given = numbers.size() > 0 ? Argument(numbers[0], 1, 100000000) : 20000;
  const long payload_given = numbers.size() > 1 ? Argument(numbers[1], 1, 1400) : 1200;
  if (usage_error || numbers.size() > 2 || datagrams_given < 0 || payload_given < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::FILE* const text = json ? stderr : stdout;  // standard output stays JSON
  const int datagrams = static_cast<int>(datagrams_given);
  const auto payload = static_cast<std::size_t>(payload_given);
  // The namespace has to be entered before any thread starts: unshare moves only the calling
  // thread, while later threads and the commands run by Shell inherit it. The interfaces and
  // addresses made below therefore stay out of the machine's own network.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "kvdevhost_bench: needs root (a network namespace of its own)\n");
    return 1;
  }
  Shell("ip link set lo up");
  // A veth interface has a carrier only while both of its ends are up, so the unused end kvlan9p
  // is brought up as well.
  Shell("ip link add kvlan9 type veth peer name kvlan9p");
  Shell("ip link set kvlan9 address 02:4b:56:00:00:09");
  Shell("ip link set kvlan9 up");
  Shell("ip link set kvlan9p up");
  Shell("ip addr add 192.168.77.10/24 dev kvlan9");
  // The settings live in memory, and the key must be there under the path that host.Start is
  // given.
  coredll::UseInMemoryRegistry();
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(key);
  iphlpapi::UseNetlink();
  coredll::SetDeviceManager(Activate);
  kvdevhost::DeviceManager devices;
  devices.AddStreamDriver(u"Comm\\KVIPSEC", KVI_Init, KVI_Deinit);
  // The exit status: 0 for a finished run, 1 if the output file could not be written, 2 if no
  // datagram was answered.
  int result = 0;
  {
    // The inner block ends the host before the device manager outside it is unregistered and
    // destroyed.
    kvdevhost::DeviceHost host(devices);
    std::string error;
    if (!host.Start(DriverEntry, u"Comm\\KVTP\\Parms", "kvtap9", &error)) {
      std::fprintf(stderr, "kvdevhost_bench: %s\n", error.c_str());
      return 1;
    }
    kvroad::RoadDriver lan(kLanMac, 256, 1024);
    lan.keep_bytes = false;
    IPSecEngineContext* physical = lan.Engine();
    IPSecEngineContext* virtual_context = nullptr;
    // Polls for at most 500 times 10 ms, 5 seconds, until the physical context reports its 192.x
    // address. If that never comes the run goes on, and shows up as unanswered datagrams.
    for (int i = 0; i < 500; ++i) {
      IPSecEngineIPInfo info{};
      IPSecEngine_get_current_info(physical, &info);
      if (info.address[0] == 192) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The claimed context is bound to the physical one and given its address before it is started.
    IPSecEngine_claim_unused_virtual_adapter(nullptr, &virtual_context);
    VirtualAdapter_bind_to_physical_adapter(virtual_context, physical);
    VirtualAdapterConfiguration c{};
    const UCHAR inner_address[4] = {10, 99, 0, 5};
    const UCHAR mask[4] = {255, 255, 255, 0};
    std::memcpy(c.address, inner_address, 4);
    std::memcpy(c.mask, mask, 4);
    IPFlowControl_set_parameter(virtual_context->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_CONFIGURATION, &c,
                                sizeof c);
    VirtualAdapter_start(virtual_context);
    Shell("ip addr add 10.99.0.5/24 dev kvtap9");
    Shell("ip route add 10.1.2.0/24 dev kvtap9");
    for (int i = 0; i < 500; ++i) {
      IPSecEngineIPInfo info{};
      IPSecEngine_get_current_info(virtual_context, &info);
      if (info.address[0] == 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const UCHAR gateway[4] = {192, 168, 77, 1};
    const UCHAR own[4] = {192, 168, 77, 10};
    // Named from our side: 0x7001 protects what goes to the gateway, 0x7002 what the peer sends
    // back, and PeerEsp writes that number into its answers.
    SADescription out = EspSa(0x7001, gateway);
    SADescription in = EspSa(0x7002, own);
    SAD_insert_sa(physical->sad, &out, 1, nullptr);
    SAD_insert_sa(physical->sad, &in, 2, nullptr);
    Selector remote{};
    remote.destination_kind = SELECTOR_SUBNET;
    const UCHAR subnet[4] = {10, 1, 2, 0};
    std::memcpy(remote.destination, subnet, 4);
    std::memcpy(remote.destination_second, mask, 4);
    remote.presence = SELECTOR_HAS_DESTINATION;
    Selector any{};
    SPDEntry* entry = nullptr;
    // The policy asks for protection and the bundle attached to it names the SA that gives it. The
    // entry handed back is released only after the bundle is in place.
    SPD_insert(physical->spd, SPD_OUTBOUND, &remote, SPD_ACTION_PROTECT, 3, nullptr, &entry);
    SABundle_insert(physical->spd, entry, &remote, &out.index, 1, 4, nullptr, nullptr);
    SPDEntry_release(physical->spd, entry);
    // The empty selector sets no condition, so this policy applies to whatever comes in.
    SPD_insert(physical->spd, SPD_INBOUND, &any, SPD_ACTION_PROTECT, 5, nullptr, &entry);
    SABundle_insert(physical->spd, entry, &any, &in.index, 1, 6, nullptr, nullptr);
    SPDEntry_release(physical->spd, entry);

    // The peer: ARP for the gateway, and an ESP answer of the same size for each datagram.
    std::mutex lock;
    std::condition_variable more;
    std::deque<Bytes> queue;
    bool peer_waiting = false;  // guarded by lock
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> esp_out{0};
    // The peer's own work (taking a frame off its queue and making the answer), in nanoseconds of
    // its thread's CPU; what the answer then costs in the engine is the host's.
    std::atomic<std::uint64_t> peer_ns{0};
    // The peer takes everything queued each time it wakes, and is woken only when it waits.
    lan.on_send = [&](const Bytes& frame) {
      // The flag is read under the lock and the signal sent after it, so the peer does not wake
      // into a held lock. No wake-up is lost: a peer that is not waiting looks at the queue before
      // it sleeps.
      bool wake = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        queue.push_back(frame);
        wake = peer_waiting;
      }
      if (wake) more.notify_one();
    };
    Bytes inner(20 + 8 + payload, 0);
    {
      const UCHAR host_address[4] = {10, 1, 2, 3};
      inner[20] = 0;
      inner[21] = 7;
      inner[22] = 0x15;
      inner[23] = 0xB3;
      inner[24] = static_cast<std::uint8_t>((8 + payload) >> 8);
      inner[25] = static_cast<std::uint8_t>(8 + payload);
      Ip(inner, host_address, inner_address, 17);
    }
    std::thread peer([&] {
      // Raised before use, so the first answer carries 1, where ESP sequence numbers start. A
      // repeated number could be dropped as a replay.
      std::uint32_t sequence = 0;
      std::deque<Bytes> taken;
      for (;;) {
        if (taken.empty()) {
          std::unique_lock<std::mutex> hold(lock);
          peer_waiting = true;
          more.wait(hold, [&] { return done.load() || !queue.empty(); });
          peer_waiting = false;
          // An empty queue after the wait can only mean done, so frames still queued at the end
          // are handled before the thread leaves.
          if (queue.empty()) return;
          // taken is empty here, so the swap empties the queue without copying a frame, and the
          // answers are made with the lock released.
          taken.swap(queue);
        }
        Bytes f = std::move(taken.front());
        taken.pop_front();
        const double began = ThreadCpuSeconds();
        // Has to run once on each way out of the round, and before lan.Receive, or the engine's
        // work would count as the peer's.
        auto own_work_done = [&] { peer_ns.fetch_add(static_cast<std::uint64_t>((ThreadCpuSeconds() - began) * 1e9)); };
        // 42 bytes are the Ethernet header plus 28 bytes, either an ARP message or the IP and UDP
        // headers; the fixed offsets below stay within them.
        if (f.size() < 42) {
          own_work_done();
          continue;
        }
        Bytes reply(f.begin() + 6, f.begin() + 12);
        reply.insert(reply.end(), kPeerMac, kPeerMac + 6);
        if (f[12] == 0x08 && f[13] == 0x06 && f[21] == 1) {
          // The ARP answer for the asked address, from the peer.
          UCHAR arp[28];
          std::memcpy(arp, f.data() + 14, sizeof arp);
          arp[7] = 2;
          std::memcpy(arp + 18, f.data() + 14 + 8, 10);  // the asker becomes the target
          std::memcpy(arp + 8, kPeerMac, 6);
          std::memcpy(arp + 14, f.data() + 14 + 24, 4);
          reply.push_back(0x08);
          reply.push_back(0x06);
          reply.insert(reply.end(), arp, arp + sizeof arp);
        } else if (f[12] == 0x08 && f[13] == 0x00 && f[14 + 9] == 17 && f[14 + 22] == 0x11 && f[14 + 23] == 0x94) {
          // Counts from the outer IP header on, without the 14 bytes of Ethernet header.
          esp_out.fetch_add(f.size() - 14);
          reply.push_back(0x08);
          reply.push_back(0x00);
          Bytes outer = PeerEsp(inner, ++sequence);
          reply.insert(reply.end(), outer.begin(), outer.end());
        } else {
          own_work_done();
          continue;
        }
        own_work_done();
        lan.Receive(reply.data(), static_cast<UINT>(reply.size()));
        lan.Complete();
      }
    });

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Half a second without an answer ends recv with an error, which the loop below takes as loss.
    timeval wait{0, 500000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // This structure is cast for the system's own socket calls, so its layout must match theirs.
    winsock::sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = winsock::htons(5555);
    std::memcpy(&local.sin_addr, inner_address, 4);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    winsock::sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = winsock::htons(7);
    const UCHAR host_address[4] = {10, 1, 2, 3};
    std::memcpy(&far.sin_addr, host_address, 4);
    std::vector<char> data(payload, 'k');
    std::vector<char> answer(payload + 64);
    // A window of datagrams in flight, so the TAP's queue never overflows.
    constexpr int kWindow = 32;
    int sent = 0;
    int received = 0;
    // Leaves out what the peer spent on frames during the set-up, such as ARP.
    peer_ns.store(0);
    double cpu_start = CpuSeconds();
    double client_start = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    auto last = start;
    double cpu = 0;
    double client = 0;
    double peer_cpu = 0;
    // A datagram lost on the way (the TAP's queue) frees its slot of the window once the wait for
    // it runs out; the figures end with the last answer.
    int lost = 0;
    while (received + lost < datagrams) {
      // Datagrams in flight are those sent but neither answered nor given up: with 40 sent and 8
      // answered the window of 32 is full.
      while (sent < datagrams && sent - received - lost < kWindow) {
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof far);
        ++sent;
      }
      if (recv(s, answer.data(), answer.size(), 0) <= 0) {
        // Nothing has come back at all, so the path does not work and sending on would only wait
        // out each window.
        if (received == 0) break;
        // Set, not added to: the difference already includes earlier losses. With 100 sent and 90
        // received, lost becomes 10 and the window is open again.
        lost = sent - received;
        continue;
      }
      ++received;
      last = std::chrono::steady_clock::now();
    }
    // Read once at the end (a wait for lost datagrams costs no CPU): reading them at every answer
    // would cost more than some of what they measure.
    cpu = CpuSeconds() - cpu_start;
    // The sending and receiving run on this thread, so its CPU time is the socket's share.
    client = ThreadCpuSeconds() - client_start;
    peer_cpu = static_cast<double>(peer_ns.load()) / 1e9;
    double seconds = std::chrono::duration<double>(last - start).count();
    close(s);
    {
      std::lock_guard<std::mutex> hold(lock);
      // Set under the lock, so it cannot fall between the peer's test of the condition and its
      // sleep, where the notification would be missed.
      done.store(true);
    }
    more.notify_all();
    peer.join();
    // lan outlives the lock and the queue that this callback refers to, so it must not keep it.
    lan.on_send = nullptr;
    // Counts both directions: 20,000 answers of 1200 bytes make 48,000,000 bytes, or 0.048 GB.
    double bytes = 2.0 * static_cast<double>(received) * static_cast<double>(payload);
    std::fprintf(text, "kvdevhost_bench: %d of %d datagrams of %zu bytes answered in %.2f s\n", received, datagrams, payload,
                seconds);
    std::fprintf(text, "  UDP payload each way: %.1f Mbit/s; ESP on the wire out: %.1f Mbit/s\n",
                static_cast<double>(received) * static_cast<double>(payload) * 8 / seconds / 1e6,
                static_cast<double>(esp_out.load()) * 8 / seconds / 1e6);
    const double gb = bytes / 1e9;
    // What is left after the two measured shares: 1.0 s in all with 0.3 s for the socket and 0.2 s
    // for the peer leaves 0.5 s. The peer thread's time in lan.Receive and in queue handling stays
    // in it.
    const double host_cpu = cpu - client - peer_cpu;
    std::fprintf(text, "  datagrams lost: %d of %d sent\n", sent - received, sent);
    std::fprintf(text, "  device host CPU: %.3f s, %.3f s per GB of payload carried (both ways)\n", host_cpu,
                gb > 0 ? host_cpu / gb : 0.0);
    std::fprintf(text, "  simulated peer CPU (its ESP answers), apart: %.3f s, %.3f s per GB\n", peer_cpu,
                gb > 0 ? peer_cpu / gb : 0.0);
    std::fprintf(text, "  sending and receiving socket CPU, apart: %.3f s, %.3f s per GB\n", client, gb > 0 ? client / gb : 0.0);
    std::fprintf(text, "  whole process CPU: %.3f s\n", cpu);
    Figures figures;
    figures.name = "DeviceHostEsp/" + std::to_string(payload);
    figures.seconds = seconds;
    figures.host_cpu = host_cpu;
    figures.counters = {{"datagrams_sent", sent},
                        {"datagrams_answered", received},
                        {"udp_mbit_per_s_each_way", static_cast<double>(received) * static_cast<double>(payload) * 8 /
                                                        seconds / 1e6},
                        {"esp_mbit_per_s_out", static_cast<double>(esp_out.load()) * 8 / seconds / 1e6},
                        {"host_cpu_s_per_gb", gb > 0 ? host_cpu / gb : 0.0},
                        {"peer_cpu_s_per_gb", gb > 0 ? peer_cpu / gb : 0.0},
                        {"socket_cpu_s_per_gb", gb > 0 ? client / gb : 0.0},
                        {"process_cpu_s", cpu}};
    const std::string report = Json(figures, argv[0]);
    if (json) std::fputs(report.c_str(), stdout);
    // A file that cannot be opened changes the exit status, but the run still ends in order.
    if (!out_file.empty()) {
      if (std::FILE* file = std::fopen(out_file.c_str(), "w")) {
        std::fputs(report.c_str(), file);
        std::fclose(file);
      } else {
        std::fprintf(stderr, "kvdevhost_bench: cannot write %s\n", out_file.c_str());
        result = 1;
      }
    }
    // Replaces a status of 1 from the file. The totals show where the path broke: no ESP bytes out
    // means that the peer saw no tunnel packet, otherwise the way back failed.
    if (received == 0) {
      result = 2;
      std::fprintf(text, "  ESP bytes out %llu; physical: frames received %llu, sent down %llu\n",
                  static_cast<unsigned long long>(esp_out.load()),
                  static_cast<unsigned long long>(engine_total(physical, &IPSecEngineCounters::frames_received)),
                  static_cast<unsigned long long>(host.FramesSent()));
    }
    // Comes after the totals are read and before lan, declared later than host, is destroyed at
    // the end of the block.
    host.Stop();
  }
  coredll::SetDeviceManager(nullptr);
  return result;
}
