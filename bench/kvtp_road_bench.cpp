// Packets through the packet road of one engine context, one core: ESP tunnel with AES-128-CBC and
// HMAC-SHA1-96, outbound (from the stack to the driver) and inbound (from the adapter to the
// stack), at 64 and 1400 bytes per IP packet. Beside them, in the same run, the same per-packet
// crypto work made outside the road, once through the crypto wrapper (IV, cipher and HMAC with
// their initialise, process, complete and terminate calls) and once through raw OpenSSL EVP.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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
const UCHAR kRemote[4] = {10, 1, 2, 3};
const unsigned char kCipherKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                      0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const unsigned char kMacKey[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                   0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3};

std::vector<UCHAR> Frame(std::size_t length) { return kvroad::UdpFrame(kMac, kDevice, kRemote, length); }

// One engine context whose SA (to its own address) protects the traffic both ways, so that what
// the outbound road sends can come back in through the inbound road.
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
    SADescription d = kvtest::TunnelEspSa(0x1001, kDevice, kCipherKey, kMacKey);
    if (SAD_insert_sa(engine->sad, &d, 1, nullptr) != 0) std::abort();
    Selector any{};
    for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
      SPDEntry* entry = nullptr;
      SPD_insert(engine->spd, direction, &any, SPD_ACTION_PROTECT, 2, nullptr, &entry);
      SABundle_insert(engine->spd, entry, &any, &d.index, 1, 3, nullptr, nullptr);
      SPDEntry_release(engine->spd, entry);
    }
  }
};

Road& TheRoad() {
  static Road road;
  return road;
}

void Rates(benchmark::State& state, std::size_t length) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * length) * 8 / 1e6, benchmark::Counter::kIsRate);
}

void RoadOutbound(benchmark::State& state) {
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
  auto length = static_cast<std::size_t>(state.range(0));
  Road& road = TheRoad();
  std::vector<UCHAR> frame = Frame(length);
  constexpr std::size_t kBatch = 512;
  std::vector<std::vector<UCHAR>> esp;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == esp.size()) {
      // ESP frames with fresh sequence numbers, made by the outbound road (not timed).
      state.PauseTiming();
      esp.clear();
      road.driver.keep_bytes = true;
      for (std::size_t i = 0; i < kBatch; ++i) {
        road.driver.Send(frame.data(), static_cast<UINT>(frame.size()));
        esp.push_back(road.driver.Sent().back().bytes);
        road.driver.Complete();
      }
      road.driver.keep_bytes = false;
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

// The ESP work of one packet of `length` IP bytes in tunnel mode: the encrypted part (the packet,
// padding and the two trailer bytes in whole AES blocks) and the MAC over SPI, sequence, IV and
// ciphertext.
std::size_t Encrypted(std::size_t length) { return (length + 2 + 15) / 16 * 16; }

CryptoWrap_Lib_Ctx* Library() {
  static CryptoWrap_Lib_Ctx* lib = [] {
    CryptoWrap_Lib_Ctx* l = nullptr;
    if (cryptowrap_lib_initialize(&l) != 0) std::abort();
    return l;
  }();
  return lib;
}

void CryptoWrapPerPacket(benchmark::State& state) {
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

void EvpPerPacket(benchmark::State& state) {
  auto length = static_cast<std::size_t>(state.range(0));
  std::size_t encrypted = Encrypted(length);
  std::vector<unsigned char> packet(24 + encrypted, 0xA5);
  unsigned char icv[20];
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  for (auto _ : state) {
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    int produced = 0, tail = 0;
    size_t mac_length = 0;
    if (RAND_bytes(packet.data() + 8, 16) != 1 ||
        !EVP_EncryptInit_ex2(cipher, aes, kCipherKey, packet.data() + 8, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(cipher, 0) ||
        !EVP_EncryptUpdate(cipher, packet.data() + 24, &produced, packet.data() + 24, static_cast<int>(encrypted)) ||
        !EVP_EncryptFinal_ex(cipher, packet.data() + 24 + produced, &tail) ||
        !EVP_MAC_init(mac, kMacKey, 20, params) || !EVP_MAC_update(mac, packet.data(), packet.size()) ||
        !EVP_MAC_final(mac, icv, &mac_length, sizeof icv))
      state.SkipWithError("EVP failed");
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    benchmark::DoNotOptimize(icv);
  }
  EVP_CIPHER_free(aes);
  EVP_MAC_free(hmac);
  Rates(state, length);
}

BENCHMARK(RoadOutbound)->Arg(64)->Arg(1400);
BENCHMARK(RoadInbound)->Arg(64)->Arg(1400);
BENCHMARK(CryptoWrapPerPacket)->Arg(64)->Arg(1400);
BENCHMARK(EvpPerPacket)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
