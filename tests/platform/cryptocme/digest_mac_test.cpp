// Digest and HMAC objects: vectors, long and empty keys, exact output size and call order.
#include <string>

#include "kit_fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

const std::string kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";

struct MacCase {
  const char* name;
  int id;
  std::size_t keyLen;  // of 0xaa bytes
  std::string data;
  const char* mac;
};

// 80-byte key: RFC 2202 test case 6. 131-byte key (the RFC 4231 test case 6 key) and the empty
// key: checked against `openssl dgst -mac HMAC`.
const MacCase kMacCases[] = {
    {"HMAC-MD5 80-byte key", R_CR_ID_HMAC_MD5, 80, kLargeKeyText,
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"HMAC-SHA1 80-byte key", R_CR_ID_HMAC_SHA1, 80, kLargeKeyText,
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"HMAC-MD5 131-byte key", R_CR_ID_HMAC_MD5, 131, kLargeKeyText,
     "bfecaf4efff90a3a668f3922fec3762d"},
    {"HMAC-SHA1 131-byte key", R_CR_ID_HMAC_SHA1, 131, kLargeKeyText,
     "90d0dace1c1bdc957339307803160335bde6df2b"},
    {"HMAC-SHA1 empty key", R_CR_ID_HMAC_SHA1, 0, "x", "6244e66451a1c8695db9731ce2c4fd5de25ccf87"},
};

const unsigned char* Data(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

class KitDigestMacTest : public kvtest::KitTest {};

TEST_F(KitDigestMacTest, HmacVectorsWithExactOutput) {
  for (const MacCase& c : kMacCases) {
    SCOPED_TRACE(c.name);
    R_CR* mac = NewObject(R_CR_TYPE_MAC, c.id, R_CR_SUB_MAC_HMAC);
    ASSERT_EQ(R_CR_mac_init(mac, NewKey(Bytes(c.keyLen, 0xaa))), 0);
    // In two pieces, to show the state carries over.
    const std::size_t half = c.data.size() / 2;
    ASSERT_EQ(R_CR_mac_update(mac, Data(c.data), static_cast<unsigned int>(half)), 0);
    ASSERT_EQ(R_CR_mac_update(mac, Data(c.data) + half,
                              static_cast<unsigned int>(c.data.size() - half)),
              0);
    const std::size_t size = std::string(c.mac).size() / 2;
    Bytes out(size + 8, 0xEE);  // guard bytes after the digest's room
    unsigned int outLen = 0;    // an output only: 0 going in must not matter
    ASSERT_EQ(R_CR_mac_final(mac, out.data(), &outLen), 0);
    EXPECT_EQ(outLen, size);
    EXPECT_EQ(ToHex(out.data(), size), c.mac);
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(size), out.end()), Bytes(8, 0xEE));
  }
}

TEST_F(KitDigestMacTest, DigestVectorsWithExactOutput) {
  struct Case {
    int id;
    const char* digest;  // of "abc" (RFC 1321, FIPS 180)
  };
  for (const Case& c : {Case{R_CR_ID_MD5, "900150983cd24fb0d6963f7d28e17f72"},
                        Case{R_CR_ID_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"}}) {
    SCOPED_TRACE(c.digest);
    R_CR* digest = NewObject(R_CR_TYPE_DIGEST, c.id);
    ASSERT_EQ(R_CR_digest_init(digest), 0);
    ASSERT_EQ(R_CR_digest_update(digest, Data("ab"), 2), 0);
    ASSERT_EQ(R_CR_digest_update(digest, Data("c"), 1), 0);
    const std::size_t size = std::string(c.digest).size() / 2;
    Bytes out(size + 8, 0xEE);
    unsigned int outLen = 0;
    ASSERT_EQ(R_CR_digest_final(digest, out.data(), &outLen), 0);
    EXPECT_EQ(outLen, size);
    EXPECT_EQ(ToHex(out.data(), size), c.digest);
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(size), out.end()), Bytes(8, 0xEE));
  }
}

TEST_F(KitDigestMacTest, MacObjectsAreIndependentAndReusable) {
  // Two objects from the same template with different keys, used interleaved.
  R_CR* a = NewObject(R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC);
  R_CR* b = NewObject(R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC);
  ASSERT_EQ(R_CR_mac_init(a, NewKey(Bytes(80, 0xaa))), 0);
  ASSERT_EQ(R_CR_mac_init(b, NewKey(Bytes())), 0);
  ASSERT_EQ(R_CR_mac_update(b, Data("x"), 1), 0);
  ASSERT_EQ(R_CR_mac_update(a, Data(kLargeKeyText), static_cast<unsigned int>(kLargeKeyText.size())),
            0);
  unsigned char out[20];
  unsigned int outLen = 0;
  ASSERT_EQ(R_CR_mac_final(a, out, &outLen), 0);
  EXPECT_EQ(ToHex(out, 20), kMacCases[1].mac);
  ASSERT_EQ(R_CR_mac_final(b, out, &outLen), 0);
  EXPECT_EQ(ToHex(out, 20), kMacCases[4].mac);

  // A second message on the same object, after a new init.
  ASSERT_EQ(R_CR_mac_init(b, NewKey(Bytes(131, 0xaa))), 0);
  ASSERT_EQ(R_CR_mac_update(b, Data(kLargeKeyText), static_cast<unsigned int>(kLargeKeyText.size())),
            0);
  ASSERT_EQ(R_CR_mac_final(b, out, &outLen), 0);
  EXPECT_EQ(ToHex(out, 20), kMacCases[3].mac);
}

TEST_F(KitDigestMacTest, UpdateOrFinalWithoutInit) {
  unsigned char out[20];
  unsigned int outLen = 0;
  R_CR* digest = NewObject(R_CR_TYPE_DIGEST, R_CR_ID_MD5);
  R_CR* mac = NewObject(R_CR_TYPE_MAC, R_CR_ID_HMAC_MD5, R_CR_SUB_MAC_HMAC);
  EXPECT_EQ(R_CR_digest_update(digest, Data("a"), 1), R_ERROR_INIT_NOT_CALLED);
  EXPECT_EQ(R_CR_digest_final(digest, out, &outLen), R_ERROR_INIT_NOT_CALLED);
  EXPECT_EQ(R_CR_mac_update(mac, Data("a"), 1), R_ERROR_INIT_NOT_CALLED);
  EXPECT_EQ(R_CR_mac_final(mac, out, &outLen), R_ERROR_INIT_NOT_CALLED);
  EXPECT_EQ(ErrorText(mac), "INIT_NOT_CALLED");
  EXPECT_EQ(FunctionText(mac), "R_CR_mac_final");

  // After final a new init is needed.
  ASSERT_EQ(R_CR_digest_init(digest), 0);
  ASSERT_EQ(R_CR_digest_final(digest, out, &outLen), 0);
  EXPECT_EQ(ToHex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");  // MD5 of nothing
  EXPECT_EQ(R_CR_digest_update(digest, Data("a"), 1), R_ERROR_INIT_NOT_CALLED);

  // The wrong class of object.
  EXPECT_EQ(R_CR_mac_init(digest, NewKey(Bytes(4, 1))), R_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(R_CR_digest_init(mac), R_ERROR_NOT_SUPPORTED);
}

}  // namespace
