// The packet road's wire bytes against a record: the same packets through the same SAs, with
// every random byte the process draws from OpenSSL's private generator taken from a fixed stream
// instead, must give the ESP and AH frames (and, fed back in, the inner packets) that the road gave
// when the record was made. Whatever the crypto kit does to make its contexts and IVs cheaper
// must leave these bytes alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvtp/road/arp.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/engine_context.h"
#include "support/road_driver.h"

namespace {

// Byte n of the fixed stream: a mix of n, so that the stream does not depend on how it is cut
// into draws (the kit may draw in blocks of its own size).
std::uint64_t g_position = 0;
std::uint64_t g_draws = 0;

std::uint8_t StreamByte(std::uint64_t n) {
  std::uint64_t z = (n / 8) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> (8 * (n % 8)));
}

}  // namespace

// Takes the place of OpenSSL's private generator for everything in this program.
extern "C" int RAND_priv_bytes_ex(OSSL_LIB_CTX*, unsigned char* out, size_t count, unsigned int) {
  ++g_draws;
  for (size_t i = 0; i < count; ++i) out[i] = StreamByte(g_position++);
  return 1;
}

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kDevice[4] = {192, 168, 1, 10};
const UCHAR kRemote[4] = {10, 1, 2, 3};

struct WireCase {
  const char* name;
  std::uint32_t sa_type;
  std::uint32_t cipher;  // ESP transform
  std::uint32_t cipher_key_length;
  std::uint32_t iv_length;
  std::uint32_t authentication;  // 2 HMAC-MD5-96, 3 HMAC-SHA1-96
  const char* outbound_sha256;
  const char* inbound_sha256;
};

SADescription SaFor(const WireCase& c) {
  SADescription d{};
  d.index.spi = 0x2001;
  std::memcpy(d.index.destination, kDevice, 4);
  d.index.sa_type = c.sa_type;
  d.mode = SA_MODE_TUNNEL;
  SAProtectionInfo& p = d.ipsec;
  p.anti_replay = 1;
  p.replay_window = 64;
  p.authentication_algorithm = c.authentication;
  p.authentication_key_length = c.authentication == 2 ? 16 : 20;
  for (int i = 0; i < 32; ++i) p.authentication_key[i] = static_cast<UCHAR>(0xA0 + 3 * i);
  p.cipher = c.cipher;
  p.cipher_key_length = c.cipher_key_length;
  for (int i = 0; i < 32; ++i) p.cipher_key[i] = static_cast<UCHAR>(0x10 + 7 * i);
  p.iv_length = c.iv_length;
  p.padding_kind = 2;
  p.alignment = c.sa_type == SA_TYPE_ESP ? (c.iv_length != 0 ? c.iv_length : 4) : 0;
  return d;
}

std::string Sha256(const std::vector<std::vector<UCHAR>>& frames) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const std::vector<UCHAR>& frame : frames) {
    const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
    EVP_DigestUpdate(md, &length, sizeof length);
    EVP_DigestUpdate(md, frame.data(), frame.size());
  }
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, digest, &n);
  EVP_MD_CTX_free(md);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// Packet sizes that meet the cipher's block edges and the largest one the link takes whole.
constexpr std::size_t kSizes[] = {28, 29, 43, 44, 64, 333, 1000, 1400};
constexpr int kRounds = 3;  // each size this often, so that sequence numbers and IVs move on

// The inner packets are the same for every SA.
constexpr const char kInner[] = "bfcf3d435f3938184d3b6c7b0fbaa67fd9fc3fdb10c42cf757851076e2dd002e";

// The record was made from the road before its crypto kit kept contexts and IV blocks.
const WireCase kCases[] = {
    {"ESP AES-128-CBC HMAC-SHA1-96", SA_TYPE_ESP, 12, 16, 16, 3,
     "9b4a66ca345d30466be199783710f10e71f933c8cf47f759a8c6f83314bb3bec",
     kInner},
    {"ESP AES-256-CBC HMAC-SHA1-96", SA_TYPE_ESP, 12, 32, 16, 3,
     "b90605d9f9ad7461e2914e1126c400fa0a8ab18cfdc4e81dfefcd7d3873c7c32",
     kInner},
    {"ESP 3DES-CBC HMAC-MD5-96", SA_TYPE_ESP, 3, 24, 8, 2,
     "4ac724d2042c4f73dfac621ef37bad20b1311ff9ef04ef2a6df1b086ceeb1d40",
     kInner},
    {"AH HMAC-SHA1-96", SA_TYPE_AH, 0, 0, 0, 3,
     "4b58b4368e54ba9c016a13ecd67a8cb895c35f50fc0b4e89f99513b9c317c438",
     kInner},
};

TEST(RoadWireTest, FramesMatchTheRecordBothWays) {
  for (const WireCase& c : kCases) {
    SCOPED_TRACE(c.name);
    g_position = 0;
    std::vector<std::vector<UCHAR>> sent;
    std::vector<std::vector<UCHAR>> delivered;
    {
      kvroad::RoadDriver driver(kMac, 256, 1024);
      ASSERT_TRUE(driver.ok());
      IPSecEngineContext* engine = driver.Engine();
      IPSecEngineIPInfo info{};
      std::memcpy(info.address, kDevice, 4);
      info.mask[0] = info.mask[1] = info.mask[2] = 255;
      IPSecEngine_set_ip_info(engine, &info);
      addARPEntry(engine->arp, kDevice, kMac);
      SADescription d = SaFor(c);
      ASSERT_EQ(SAD_insert_sa(engine->sad, &d, 1, nullptr), 0u);
      Selector any{};
      for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
        SPDEntry* entry = nullptr;
        ASSERT_EQ(SPD_insert(engine->spd, direction, &any, SPD_ACTION_PROTECT, 2, nullptr, &entry), 0u);
        SABundle_insert(engine->spd, entry, &any, &d.index, 1, 3, nullptr, nullptr);
        SPDEntry_release(engine->spd, entry);
      }
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t size : kSizes) {
          std::vector<UCHAR> frame = kvroad::UdpFrame(kMac, kDevice, kRemote, size);
          for (std::size_t i = 42; i < frame.size(); ++i) frame[i] = static_cast<UCHAR>(i * 13 + round);
          ASSERT_EQ(driver.Send(frame.data(), static_cast<UINT>(frame.size())), 0u) << size;
          ASSERT_EQ(driver.Sent().size(), 1u) << size;
          sent.push_back(driver.Sent().back().bytes);
          driver.Complete();
        }
      }
      for (const std::vector<UCHAR>& esp : sent) {
        ASSERT_EQ(driver.Receive(esp.data(), static_cast<UINT>(esp.size())), 0u);
        ASSERT_EQ(driver.Indicated().size(), 1u);
        delivered.push_back(driver.Indicated().back().bytes);
        driver.Complete();
      }
    }
    if (c.sa_type == SA_TYPE_ESP) {
      EXPECT_GT(g_position, 0u) << "the road drew no IV from the fixed stream";
    }
    EXPECT_EQ(Sha256(sent), c.outbound_sha256);
    EXPECT_EQ(Sha256(delivered), c.inbound_sha256);
  }
}

}  // namespace
