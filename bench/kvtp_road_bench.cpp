// Packets through the packet road of one engine context, one thread pinned to one core: ESP tunnel
// with AES-128-CBC and HMAC-SHA1-96, outbound (from the stack to the driver) and inbound (from the
// adapter to the stack), at 64 and 1400 bytes per IP packet; and two SAs of the context on two
// cores beside one on one, and one thread's packets going round 1, 8 and 64 SAs. Beside them, in
// the same run, the same per-packet crypto work made outside the road, each way: through the
// crypto wrapper (IV, cipher and HMAC with their initialise, process, complete and terminate
// calls), through raw OpenSSL EVP with new contexts per packet, and through raw EVP with contexts
// and key schedules kept across packets (the one-core limit). Each rate prints once, in packets
// and bits per second; the ratios the road is judged by follow the table (on standard error when
// the output is JSON or CSV).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_help.h"
#include "kvtp/road/arp.h"
#include "kvtp/engine_context.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvvcrypto/cryptowrap.h"
#include "support/road_driver.h"
#include "support/tunnel_esp_sa.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kDevice[4] = {192, 168, 1, 10};
// The far ends of the traffic: one per SA.
const UCHAR kRemote[2][4] = {{10, 1, 2, 3}, {10, 1, 2, 4}};
const unsigned char kCipherKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                      0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const unsigned char kMacKey[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                   0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3};

std::vector<UCHAR> Frame(std::size_t length, int sa = 0) {
  return kvroad::UdpFrame(kMac, kDevice, kRemote[sa], length);
}

// Each benchmark thread on a core of its own: the n-th core of those the process may use.
void PinThread(int n) {
  static const cpu_set_t allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen++ == n) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      return;
    }
  }
}

// One engine context whose SAs (to its own address) protect the traffic both ways, so that what
// the outbound road sends can come back in through the inbound road. SA 0 carries the traffic to
// the first far end with anti-replay, as a gateway's would; SAs 1 and 2 carry the traffic to the
// two far ends without it, so that two threads can each replay ready ESP frames of their own.
// The driver recycles its buffers, so that what the road costs is not hidden under the memory and
// pool calls of the test driver's allocations; the road does the same work either way.
struct Road {
  kvroad::RoadDriver driver{kMac, 1024, 8192, true};
  Road() {
    if (!driver.ok()) std::abort();
    driver.keep_bytes = false;
    IPSecEngineContext* engine = driver.Engine();
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kDevice, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    IPSecEngine_set_ip_info(engine, &info);
    addARPEntry(engine->arp, kDevice, kMac);  // the tunnel's end is on the link, already known
    // Entries go in at the head of their list: the catch-all one first, so that it is met last.
    for (int sa = 0; sa < 3; ++sa) {
      SADescription d = kvtest::TunnelEspSa(0x1001 + sa, kDevice, kCipherKey, kMacKey);
      if (sa != 0) d.ipsec.anti_replay = 0;
      if (SAD_insert_sa(engine->sad, &d, sa + 1, nullptr) != 0) std::abort();
      Selector to{};
      if (sa != 0) {
        to.presence = SELECTOR_HAS_DESTINATION;
        to.destination_kind = SELECTOR_SINGLE;
        std::memcpy(to.destination, kRemote[sa - 1], 4);
      }
      for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
        SPDEntry* entry = nullptr;
        if (SPD_insert(engine->spd, direction, &to, SPD_ACTION_PROTECT, 2, nullptr, &entry) != 0) std::abort();
        SABundle_insert(engine->spd, entry, &to, &d.index, 1, 3, nullptr, nullptr);
        SPDEntry_release(engine->spd, entry);
      }
    }
  }
  // ESP frames of `length` IP bytes with fresh sequence numbers on `sa`'s SA, made by the
  // outbound road.
  std::vector<std::vector<UCHAR>> Esp(std::size_t length, std::size_t count, int sa_frames) {
    std::vector<UCHAR> frame = sa_frames < 0 ? Frame(length) : Frame(length, sa_frames);
    std::vector<std::vector<UCHAR>> esp;
    driver.keep_bytes = true;
    for (std::size_t i = 0; i < count; ++i) {
      if (driver.Send(frame.data(), static_cast<UINT>(frame.size())) != 0 || driver.Sent().size() != 1) std::abort();
      esp.push_back(driver.Sent().back().bytes);
      driver.Complete();
    }
    driver.keep_bytes = false;
    return esp;
  }
};

Road& TheRoad() {
  static Road road;
  return road;
}

// Up to 64 more SAs of the context, each with keys of its own, for the traffic to 10.3.0.n (SA n):
// one thread's packets over several SAs, each SA's cipher and MAC contexts kept by the crypto kit
// while the thread goes round them. Made on first use, after the rows above have run.
constexpr int kManySAs = 64;
std::vector<UCHAR> ManyFrame(std::size_t length, int sa) {
  const UCHAR to[4] = {10, 3, 0, static_cast<UCHAR>(sa)};
  return kvroad::UdpFrame(kMac, kDevice, to, length);
}
Road& ManyRoad() {
  static Road& road = [] () -> Road& {
    Road& r = TheRoad();
    IPSecEngineContext* engine = r.driver.Engine();
    for (int sa = 0; sa < kManySAs; ++sa) {
      unsigned char cipher_key[16];
      unsigned char mac_key[20];
      std::memcpy(cipher_key, kCipherKey, 16);
      std::memcpy(mac_key, kMacKey, 20);
      cipher_key[0] = mac_key[0] = static_cast<unsigned char>(sa);
      SADescription d = kvtest::TunnelEspSa(0x2000 + sa, kDevice, cipher_key, mac_key);
      d.ipsec.anti_replay = 0;  // the inbound rows replay ready frames
      if (SAD_insert_sa(engine->sad, &d, 10 + sa, nullptr) != 0) std::abort();
      Selector to{};
      to.presence = SELECTOR_HAS_DESTINATION;
      to.destination_kind = SELECTOR_SINGLE;
      const UCHAR address[4] = {10, 3, 0, static_cast<UCHAR>(sa)};
      std::memcpy(to.destination, address, 4);
      for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
        SPDEntry* entry = nullptr;
        if (SPD_insert(engine->spd, direction, &to, SPD_ACTION_PROTECT, 2, nullptr, &entry) != 0) std::abort();
        SABundle_insert(engine->spd, entry, &to, &d.index, 1, 3, nullptr, nullptr);
        SPDEntry_release(engine->spd, entry);
      }
    }
    return r;
  }();
  return road;
}

// Packets and bits per second; on the packet road, one packet is `length` IP bytes.
void Rates(benchmark::State& state, std::size_t length) {
  state.counters["packets"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bits"] =
      benchmark::Counter(static_cast<double>(state.iterations() * length) * 8, benchmark::Counter::kIsRate);
}

// CPU time of the calling thread, in nanoseconds.
double ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// What each thread's packets cost it in CPU, averaged over the threads: beside the wall-clock
// rate, which depends on the cores the threads get, this shows what the threads cost each other.
void CpuPerPacket(benchmark::State& state, double cpu_ns) {
  state.counters["cpu_ns/packet"] = benchmark::Counter(
      state.iterations() != 0 ? cpu_ns / static_cast<double>(state.iterations()) : 0, benchmark::Counter::kAvgThreads);
}

// ---- The packet road ----

void RoadOutbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  Road& road = TheRoad();
  std::vector<UCHAR> frame = Frame(length);
  for (auto _ : state) {
    if (road.driver.Send(frame.data(), static_cast<UINT>(frame.size())) != 0 || road.driver.Sent().size() != 1)
      state.SkipWithError("not sent");
    road.driver.Complete();
  }
  Rates(state, length);
}

void RoadInbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  Road& road = TheRoad();
  constexpr std::size_t kBatch = 512;
  std::vector<std::vector<UCHAR>> esp;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == esp.size()) {
      // Fresh sequence numbers for the SA's replay window (not timed).
      state.PauseTiming();
      esp = road.Esp(length, kBatch, -1);
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<UCHAR>& in = esp[next++];
    if (road.driver.Receive(in.data(), static_cast<UINT>(in.size())) != 0 || road.driver.Indicated().size() != 1)
      state.SkipWithError("not delivered");
    road.driver.Complete();
  }
  Rates(state, length);
}

// Two SAs of the one engine context, each thread on its own SA and core. Each thread has lists of
// its own in the driver and completes what it was handed every few packets.
void RoadOutboundPerSA(benchmark::State& state) {
  PinThread(state.thread_index());
  auto length = static_cast<std::size_t>(state.range(0));
  Road& road = TheRoad();
  std::vector<UCHAR> frame = Frame(length, state.thread_index());
  std::size_t failed = 0;
  std::size_t n = 0;
  double cpu = 0;
  for (auto _ : state) {
    if (n == 0) cpu = ThreadCpuNs();
    if (road.driver.Send(frame.data(), static_cast<UINT>(frame.size())) != 0) ++failed;
    if ((++n & 7) == 0) road.driver.Complete();
  }
  road.driver.Complete();
  if (failed != 0) state.SkipWithError("not sent");
  Rates(state, length);
  CpuPerPacket(state, ThreadCpuNs() - cpu);
}

std::vector<std::vector<UCHAR>>& PerSAEsp(int sa, std::size_t length) {
  static std::vector<std::vector<UCHAR>> esp[2];
  static std::size_t made_for[2] = {0, 0};
  if (made_for[sa] != length) {
    esp[sa] = TheRoad().Esp(length, 256, sa);
    made_for[sa] = length;
  }
  return esp[sa];
}

void RoadInboundPerSA(benchmark::State& state) {
  auto length = static_cast<std::size_t>(state.range(0));
  if (state.thread_index() == 0) {
    // Made before the threads start timing: the setup of the first thread runs alone.
    PerSAEsp(0, length);
    PerSAEsp(1, length);
  }
  PinThread(state.thread_index());
  std::size_t failed = 0;
  std::size_t n = 0;
  std::size_t next = 0;
  double cpu = 0;
  for (auto _ : state) {
    if (n == 0) cpu = ThreadCpuNs();
    const std::vector<std::vector<UCHAR>>& esp = PerSAEsp(state.thread_index(), length);
    const std::vector<UCHAR>& in = esp[next];
    next = next + 1 == esp.size() ? 0 : next + 1;
    if (TheRoad().driver.Receive(in.data(), static_cast<UINT>(in.size())) != 0) ++failed;
    if ((++n & 7) == 0) TheRoad().driver.Complete();
  }
  TheRoad().driver.Complete();
  if (failed != 0) state.SkipWithError("not delivered");
  Rates(state, length);
  CpuPerPacket(state, ThreadCpuNs() - cpu);
}

// One thread's packets going round range(1) SAs, each SA's packets in turn.
void RoadOutboundOverSAs(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  const int sas = static_cast<int>(state.range(1));
  Road& road = ManyRoad();
  std::vector<std::vector<UCHAR>> frames;
  for (int sa = 0; sa < sas; ++sa) frames.push_back(ManyFrame(length, sa));
  std::size_t next = 0;
  for (auto _ : state) {
    const std::vector<UCHAR>& frame = frames[next];
    next = next + 1 == frames.size() ? 0 : next + 1;
    if (road.driver.Send(frame.data(), static_cast<UINT>(frame.size())) != 0 || road.driver.Sent().size() != 1)
      state.SkipWithError("not sent");
    road.driver.Complete();
  }
  Rates(state, length);
}

void RoadInboundOverSAs(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  const int sas = static_cast<int>(state.range(1));
  Road& road = ManyRoad();
  // Ready ESP frames of each SA, replayed in turn (the SAs keep no replay window); as many frames
  // in all for every count of SAs, so that the rows differ in the SAs alone.
  const std::size_t per_sa = 256 / static_cast<std::size_t>(sas);
  std::vector<std::vector<UCHAR>> esp;
  for (std::size_t i = 0; i < per_sa; ++i) {
    for (int sa = 0; sa < sas; ++sa) {
      std::vector<UCHAR> frame = ManyFrame(length, sa);
      road.driver.keep_bytes = true;
      if (road.driver.Send(frame.data(), static_cast<UINT>(frame.size())) != 0 || road.driver.Sent().size() != 1)
        std::abort();
      esp.push_back(road.driver.Sent().back().bytes);
      road.driver.Complete();
      road.driver.keep_bytes = false;
    }
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const std::vector<UCHAR>& in = esp[next];
    next = next + 1 == esp.size() ? 0 : next + 1;
    if (road.driver.Receive(in.data(), static_cast<UINT>(in.size())) != 0 || road.driver.Indicated().size() != 1)
      state.SkipWithError("not delivered");
    road.driver.Complete();
  }
  Rates(state, length);
}

// ---- The same per-packet crypto work outside the road ----

// The ESP work of one packet of `length` IP bytes in tunnel mode: the encrypted part (the packet,
// padding and the two trailer bytes in whole AES blocks) and the MAC over SPI, sequence, IV and
// ciphertext, then the 12 bytes of the ICV.
std::size_t Encrypted(std::size_t length) { return (length + 2 + 15) / 16 * 16; }

CryptoWrap_Lib_Ctx* Library() {
  static CryptoWrap_Lib_Ctx* lib = [] {
    CryptoWrap_Lib_Ctx* l = nullptr;
    if (cryptowrap_lib_initialize(&l) != 0) std::abort();
    return l;
  }();
  return lib;
}

// An ESP packet of `length` IP bytes as the peer would send it: header, IV, ciphertext, ICV.
std::vector<unsigned char> EspPacket(std::size_t length) {
  std::size_t encrypted = Encrypted(length);
  std::vector<unsigned char> packet(24 + encrypted + 12, 0xA5);
  RAND_bytes(packet.data() + 8, 16);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int produced = 0;
  EVP_EncryptInit_ex2(cipher, EVP_aes_128_cbc(), kCipherKey, packet.data() + 8, nullptr);
  EVP_CIPHER_CTX_set_padding(cipher, 0);
  EVP_EncryptUpdate(cipher, packet.data() + 24, &produced, packet.data() + 24, static_cast<int>(encrypted));
  EVP_CIPHER_CTX_free(cipher);
  unsigned char icv[20];
  unsigned int icv_length = 0;
  HMAC(EVP_sha1(), kMacKey, 20, packet.data(), 24 + encrypted, icv, &icv_length);
  std::memcpy(packet.data() + 24 + encrypted, icv, 12);
  return packet;
}

void CryptoWrapOutbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  std::size_t encrypted = Encrypted(length);
  std::vector<unsigned char> packet(24 + encrypted, 0xA5);
  unsigned char icv[20];
  CryptoWrap_Lib_Ctx* lib = Library();
  for (auto _ : state) {
    CryptoWrap_Symm_Cipher_Ctx* cipher = nullptr;
    CryptoWrap_Hash_Ctx* hash = nullptr;
    unsigned produced = 0, tail = 0, mac_length = 0;
    if (cryptowrap_random_generate(lib, packet.data() + 8, 16) != 0 ||
        cryptowrap_symm_cipher_initialize(lib, CRYPTOWRAP_SYMM_CIPHER_AES128_CBC, CRYPTOWRAP_ENCRYPT, 0, kCipherKey, 16,
                                          packet.data() + 8, 16, &cipher) != 0 ||
        cryptowrap_symm_cipher_process_block(cipher, packet.data() + 24, static_cast<unsigned>(encrypted),
                                             packet.data() + 24, &produced) != 0 ||
        cryptowrap_symm_cipher_complete(cipher, packet.data() + 24 + produced, &tail) != 0 ||
        cryptowrap_hash_initialize(lib, CRYPTOWRAP_HASH_HMAC_SHA1, kMacKey, 20, &hash) != 0 ||
        cryptowrap_hash_process_block(hash, packet.data(), static_cast<unsigned>(packet.size())) != 0 ||
        cryptowrap_hash_complete(hash, icv, &mac_length) != 0)
      state.SkipWithError("wrapper failed");
    cryptowrap_symm_cipher_terminate(cipher);
    cryptowrap_hash_terminate(hash);
    benchmark::DoNotOptimize(icv);
  }
  Rates(state, length);
}

// Verify, then decrypt into a buffer of its own (the packet stays as it came, for the next round).
void CryptoWrapInbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  std::size_t encrypted = Encrypted(length);
  const std::vector<unsigned char> packet = EspPacket(length);
  std::vector<unsigned char> plain(encrypted);
  unsigned char icv[20];
  CryptoWrap_Lib_Ctx* lib = Library();
  for (auto _ : state) {
    CryptoWrap_Symm_Cipher_Ctx* cipher = nullptr;
    CryptoWrap_Hash_Ctx* hash = nullptr;
    unsigned produced = 0, tail = 0, mac_length = 0;
    if (cryptowrap_hash_initialize(lib, CRYPTOWRAP_HASH_HMAC_SHA1, kMacKey, 20, &hash) != 0 ||
        cryptowrap_hash_process_block(hash, packet.data(), static_cast<unsigned>(24 + encrypted)) != 0 ||
        cryptowrap_hash_complete(hash, icv, &mac_length) != 0 ||
        CRYPTO_memcmp(icv, packet.data() + 24 + encrypted, 12) != 0 ||
        cryptowrap_symm_cipher_initialize(lib, CRYPTOWRAP_SYMM_CIPHER_AES128_CBC, CRYPTOWRAP_DECRYPT, 0, kCipherKey, 16,
                                          packet.data() + 8, 16, &cipher) != 0 ||
        cryptowrap_symm_cipher_process_block(cipher, packet.data() + 24, static_cast<unsigned>(encrypted), plain.data(),
                                             &produced) != 0 ||
        cryptowrap_symm_cipher_complete(cipher, plain.data() + produced, &tail) != 0)
      state.SkipWithError("wrapper failed");
    cryptowrap_symm_cipher_terminate(cipher);
    cryptowrap_hash_terminate(hash);
    benchmark::DoNotOptimize(plain.data());
  }
  Rates(state, length);
}

struct Evp {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[5] = "SHA1";
  const OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                OSSL_PARAM_construct_end()};
  ~Evp() {
    EVP_CIPHER_free(aes);
    EVP_MAC_free(hmac);
  }
};

// Raw EVP with new contexts and key set-up for each packet.
void EvpPerPacketOutbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  std::size_t encrypted = Encrypted(length);
  std::vector<unsigned char> packet(24 + encrypted, 0xA5);
  unsigned char icv[20];
  Evp evp;
  for (auto _ : state) {
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(evp.hmac);
    int produced = 0, tail = 0;
    size_t mac_length = 0;
    if (RAND_bytes(packet.data() + 8, 16) != 1 ||
        !EVP_EncryptInit_ex2(cipher, evp.aes, kCipherKey, packet.data() + 8, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(cipher, 0) ||
        !EVP_EncryptUpdate(cipher, packet.data() + 24, &produced, packet.data() + 24, static_cast<int>(encrypted)) ||
        !EVP_EncryptFinal_ex(cipher, packet.data() + 24 + produced, &tail) ||
        !EVP_MAC_init(mac, kMacKey, 20, evp.params) || !EVP_MAC_update(mac, packet.data(), packet.size()) ||
        !EVP_MAC_final(mac, icv, &mac_length, sizeof icv))
      state.SkipWithError("EVP failed");
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    benchmark::DoNotOptimize(icv);
  }
  Rates(state, length);
}

void EvpPerPacketInbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  std::size_t encrypted = Encrypted(length);
  const std::vector<unsigned char> packet = EspPacket(length);
  std::vector<unsigned char> plain(encrypted);
  unsigned char icv[20];
  Evp evp;
  for (auto _ : state) {
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(evp.hmac);
    int produced = 0, tail = 0;
    size_t mac_length = 0;
    if (!EVP_MAC_init(mac, kMacKey, 20, evp.params) || !EVP_MAC_update(mac, packet.data(), 24 + encrypted) ||
        !EVP_MAC_final(mac, icv, &mac_length, sizeof icv) || CRYPTO_memcmp(icv, packet.data() + 24 + encrypted, 12) != 0 ||
        !EVP_DecryptInit_ex2(cipher, evp.aes, kCipherKey, packet.data() + 8, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(cipher, 0) ||
        !EVP_DecryptUpdate(cipher, plain.data(), &produced, packet.data() + 24, static_cast<int>(encrypted)) ||
        !EVP_DecryptFinal_ex(cipher, plain.data() + produced, &tail))
      state.SkipWithError("EVP failed");
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    benchmark::DoNotOptimize(plain.data());
  }
  Rates(state, length);
}

// The one-core limit: raw EVP doing the same cipher and HMAC work per packet, its contexts and
// key schedules kept across packets (only the IV is set per packet, and the MAC restarts from
// its absorbed key). No random IV is drawn: this is the bulk cipher and HMAC work alone.
void EvpLimitOutbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  std::size_t encrypted = Encrypted(length);
  std::vector<unsigned char> packet(24 + encrypted, 0xA5);
  unsigned char icv[20];
  Evp evp;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(evp.hmac);
  if (!EVP_EncryptInit_ex2(cipher, evp.aes, kCipherKey, packet.data() + 8, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(cipher, 0) || !EVP_MAC_init(mac, kMacKey, 20, evp.params))
    state.SkipWithError("EVP failed");
  for (auto _ : state) {
    int produced = 0, tail = 0;
    size_t mac_length = 0;
    if (!EVP_EncryptInit_ex2(cipher, nullptr, nullptr, packet.data() + 8, nullptr) ||
        !EVP_EncryptUpdate(cipher, packet.data() + 24, &produced, packet.data() + 24, static_cast<int>(encrypted)) ||
        !EVP_EncryptFinal_ex(cipher, packet.data() + 24 + produced, &tail) || !EVP_MAC_init(mac, nullptr, 0, nullptr) ||
        !EVP_MAC_update(mac, packet.data(), packet.size()) || !EVP_MAC_final(mac, icv, &mac_length, sizeof icv))
      state.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(icv);
  }
  EVP_CIPHER_CTX_free(cipher);
  EVP_MAC_CTX_free(mac);
  Rates(state, length);
}

void EvpLimitInbound(benchmark::State& state) {
  PinThread(0);
  auto length = static_cast<std::size_t>(state.range(0));
  std::size_t encrypted = Encrypted(length);
  const std::vector<unsigned char> packet = EspPacket(length);
  std::vector<unsigned char> plain(encrypted);
  unsigned char icv[20];
  Evp evp;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(evp.hmac);
  if (!EVP_DecryptInit_ex2(cipher, evp.aes, kCipherKey, packet.data() + 8, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(cipher, 0) || !EVP_MAC_init(mac, kMacKey, 20, evp.params))
    state.SkipWithError("EVP failed");
  for (auto _ : state) {
    int produced = 0, tail = 0;
    size_t mac_length = 0;
    if (!EVP_MAC_init(mac, nullptr, 0, nullptr) || !EVP_MAC_update(mac, packet.data(), 24 + encrypted) ||
        !EVP_MAC_final(mac, icv, &mac_length, sizeof icv) || CRYPTO_memcmp(icv, packet.data() + 24 + encrypted, 12) != 0 ||
        !EVP_DecryptInit_ex2(cipher, nullptr, nullptr, packet.data() + 8, nullptr) ||
        !EVP_DecryptUpdate(cipher, plain.data(), &produced, packet.data() + 24, static_cast<int>(encrypted)) ||
        !EVP_DecryptFinal_ex(cipher, plain.data() + produced, &tail))
      state.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(cipher);
  EVP_MAC_CTX_free(mac);
  Rates(state, length);
}

BENCHMARK(RoadOutbound)->Arg(64)->Arg(1400);
BENCHMARK(RoadInbound)->Arg(64)->Arg(1400);
BENCHMARK(RoadOutboundPerSA)->Arg(1400)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(RoadInboundPerSA)->Arg(1400)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(RoadOutboundOverSAs)->Args({1400, 1})->Args({1400, 8})->Args({1400, kManySAs});
BENCHMARK(RoadInboundOverSAs)->Args({1400, 1})->Args({1400, 8})->Args({1400, kManySAs});
BENCHMARK(CryptoWrapOutbound)->Arg(64)->Arg(1400);
BENCHMARK(CryptoWrapInbound)->Arg(64)->Arg(1400);
BENCHMARK(EvpPerPacketOutbound)->Arg(64)->Arg(1400);
BENCHMARK(EvpPerPacketInbound)->Arg(64)->Arg(1400);
BENCHMARK(EvpLimitOutbound)->Arg(64)->Arg(1400);
BENCHMARK(EvpLimitInbound)->Arg(64)->Arg(1400);

// The ratios the figures are read by, from the same run: each benchmark's packet rate and CPU
// per packet (the medians when repeated).
class Ratios {
 public:
  void Collect(const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
    using Run = benchmark::BenchmarkReporter::Run;
    // With repetitions, the median of each; without, its one run.
    for (const Run& run : runs) {
      auto it = run.counters.find("packets");
      if (run.error_occurred || it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      auto cpu = run.counters.find("cpu_ns/packet");
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        medians_[name] = it->second.value;
        if (cpu != run.counters.end()) cpu_medians_[name] = cpu->second.value;
      } else if (medians_.count(name) == 0) {
        rates_[name] = it->second.value;
        if (cpu != run.counters.end()) cpu_[name] = cpu->second.value;
      }
    }
    for (const auto& [name, value] : medians_) rates_[name] = value;
    for (const auto& [name, value] : cpu_medians_) cpu_[name] = value;
  }

  void Print(std::FILE* to) {
    std::fprintf(to, "\nRatios of packet rates in this run (medians when repeated):\n");
    for (const char* size : {"64", "1400"}) {
      Ratio(to, "outbound road / one-core limit", std::string("RoadOutbound/") + size,
            std::string("EvpLimitOutbound/") + size, size);
      Ratio(to, "inbound road / one-core limit", std::string("RoadInbound/") + size,
            std::string("EvpLimitInbound/") + size, size);
      Ratio(to, "inbound road / EVP per packet", std::string("RoadInbound/") + size,
            std::string("EvpPerPacketInbound/") + size, size);
    }
    Ratio(to, "outbound, two SAs on two cores / one", "RoadOutboundPerSA/1400/real_time/threads:2",
          "RoadOutboundPerSA/1400/real_time/threads:1", "1400");
    Ratio(to, "inbound, two SAs on two cores / one", "RoadInboundPerSA/1400/real_time/threads:2",
          "RoadInboundPerSA/1400/real_time/threads:1", "1400");
    for (const char* way : {"Outbound", "Inbound"}) {
      for (const char* sas : {"8", "64"}) {
        const std::string what = std::string(way) + " road, " + sas + " SAs / one SA";
        Ratio(to, what.c_str(), std::string("Road") + way + "OverSAs/1400/" + sas,
              std::string("Road") + way + "OverSAs/1400/1", "1400");
      }
    }
    for (const char* way : {"Outbound", "Inbound"}) {
      const std::string two = std::string("Road") + way + "PerSA/1400/real_time/threads:2";
      const std::string one = std::string("Road") + way + "PerSA/1400/real_time/threads:1";
      if (cpu_.count(two) != 0 && cpu_.count(one) != 0 && cpu_[one] != 0)
        std::fprintf(to, "  %-40s %5s bytes: %6.1f%%\n", (std::string(way) + ", CPU per packet, two SAs / one").c_str(),
                     "1400", 100.0 * cpu_[two] / cpu_[one]);
    }
  }

 private:
  void Ratio(std::FILE* to, const char* what, const std::string& top, const std::string& bottom, const char* size) {
    auto a = rates_.find(top);
    auto b = rates_.find(bottom);
    if (a == rates_.end() || b == rates_.end() || b->second == 0) return;
    std::fprintf(to, "  %-40s %5s bytes: %6.1f%%\n", what, size, 100.0 * a->second / b->second);
  }
  std::map<std::string, double> rates_;
  std::map<std::string, double> medians_;
  std::map<std::string, double> cpu_;
  std::map<std::string, double> cpu_medians_;
};

}  // namespace

int main(int argc, char** argv) {
  kvbench::Initialize(&argc, argv,
                      "usage: kvtp_road_bench [benchmark flags]\n"
                      "Packets through the packet road (ESP tunnel, AES-128-CBC, HMAC-SHA1-96) each way at 64 and\n"
                      "1400 bytes, two SAs on two cores beside one, and the same crypto work through the crypto\n"
                      "wrapper and raw EVP (the one-core limit), with the ratios of this run after the table\n"
                      "(on standard error when --benchmark_format is json or csv).\n");
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Ratios ratios;
  kvbench::SummaryReporter reporter([&](const auto& runs) { ratios.Collect(runs); },
                                    [&](std::FILE* to) { ratios.Print(to); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
