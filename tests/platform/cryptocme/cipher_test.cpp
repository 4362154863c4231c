// CBC cipher objects: vectors, in-place work, the chain across calls, whole-block refusal, key
// and IV checks and the order of calls.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kit_fixture.h"

namespace {

// Counts OpenSSL's allocations, to show that update allocates nothing. Installed before main,
// since OpenSSL takes new memory functions only before its first allocation.
std::atomic<long> g_opensslAllocations{0};
// Counts the request and passes it to malloc, ignoring the source file and line that OpenSSL
// supplies. The three replacements must stay on one allocator, because a block from here is later
// resized by CountingRealloc or released by CountingFree.
void* CountingMalloc(std::size_t size, const char*, int) {
  g_opensslAllocations.fetch_add(1);
  return std::malloc(size);
}
// A resize counts like a new block, so a buffer grown inside an update would show up too.
void* CountingRealloc(void* p, std::size_t size, const char*, int) {
  g_opensslAllocations.fetch_add(1);
  return std::realloc(p, size);
}
// Frees leave the counter alone, since the test only asks whether it has grown.
void CountingFree(void* p, const char*, int) { std::free(p); }
// The result is kept because OpenSSL refuses the replacement once it has allocated.
// UpdateAllocatesNothing then skips, as a counter that nothing increments would prove nothing.
const bool g_countingInstalled =
    CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1;

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::Item;
using kvtest::ToHex;

// Everything but name and id is hex text for FromHex. Both texts must be whole blocks, since
// Cipher switches padding off, and their digits must use the letter case that ToHex writes,
// because results are compared as strings.
struct Vector {
  const char* name;
  int id;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// AES: NIST SP 800-38A F.2.1. DES: FIPS 81 CBC example. 3DES: three distinct keys, checked
// against `openssl enc -des-ede3-cbc -nopad`.
const Vector kVectors[] = {
    {"AES-128-CBC", R_CR_ID_AES_128_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"DES-CBC", R_CR_ID_DES_CBC, "0123456789abcdef", "1234567890abcdef",
     "4e6f77206973207468652074696d6520666f7220616c6c20",  // "Now is the time for all "
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"DES-EDE3-CBC", R_CR_ID_DES_EDE3_CBC, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "f3c0ff026c023089656fbb169def7edb30ba36075d6f0176"},
};

class KitCipherTest : public kvtest::KitTest {
 protected:
  // A cipher object without padding, initialised for one direction.
  R_CR* Cipher(int id, const Bytes& key, const Bytes& iv, bool encrypt) {
    R_CR* obj = NewObject(R_CR_TYPE_CIPHER, id);
    const int padding = 0;
    // Padding goes off before init, so that an update gives back exactly as many bytes as it takes
    // and final adds none.
    EXPECT_EQ(R_CR_set_info(obj, R_CR_INFO_ID_BLOCK_PADDING, &padding), 0);
    const R_ITEM ivItem = Item(iv);
    R_SKEY* skey = NewKey(key);
    // The init chosen here fixes the direction. Update and final of the other direction then
    // answer R_ERROR_BAD_STATE, as CallsOutOfOrder checks.
    EXPECT_EQ(encrypt ? R_CR_encrypt_init(obj, skey, &ivItem) : R_CR_decrypt_init(obj, skey, &ivItem),
              0);
    return obj;
  }
};

// Each vector is encrypted over its own plaintext, and that ciphertext is decrypted back in the
// same buffer, so the input and output pointers are equal in both directions.
TEST_F(KitCipherTest, VectorsInPlaceBothWays) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Bytes plain = FromHex(v.plain);
    Bytes buffer = plain;
    unsigned int outLen = 0;
    R_CR* enc = Cipher(v.id, FromHex(v.key), FromHex(v.iv), true);
    ASSERT_EQ(R_CR_encrypt_update(enc, buffer.data(), static_cast<unsigned int>(buffer.size()),
                                  buffer.data(), &outLen),
              0);
    EXPECT_EQ(outLen, buffer.size());
    EXPECT_EQ(ToHex(buffer), v.cipher);
    // A value that final has to overwrite: reading 0 afterwards shows that it really set the
    // length.
    outLen = 99;
    // The output pointer is one past the end of the buffer, which is fine only because final
    // writes no bytes with padding off.
    ASSERT_EQ(R_CR_encrypt_final(enc, buffer.data() + buffer.size(), &outLen), 0);
    EXPECT_EQ(outLen, 0U);

    R_CR* dec = Cipher(v.id, FromHex(v.key), FromHex(v.iv), false);
    ASSERT_EQ(R_CR_decrypt_update(dec, buffer.data(), static_cast<unsigned int>(buffer.size()),
                                  buffer.data(), &outLen),
              0);
    EXPECT_EQ(ToHex(buffer), v.plain);
    // Nothing is left to write without padding, so final has to accept a null output.
    ASSERT_EQ(R_CR_decrypt_final(dec, nullptr, &outLen), 0);
    EXPECT_EQ(outLen, 0U);
  }
}

// CBC mixes each ciphertext block into the next one. An object that lost its last block between
// calls would go wrong from byte 16, where the second piece starts.
TEST_F(KitCipherTest, ChainCarriesAcrossUpdates) {
  const Vector& v = kVectors[0];
  const Bytes plain = FromHex(v.plain);
  // One block, then two, then one: the same ciphertext as one call.
  for (const bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
    Bytes data = encrypt ? plain : FromHex(v.cipher);
    R_CR* obj = Cipher(v.id, FromHex(v.key), FromHex(v.iv), encrypt);
    // The two update functions share a signature, so one pointer serves both directions.
    auto update = encrypt ? R_CR_encrypt_update : R_CR_decrypt_update;
    std::size_t at = 0;
    // The pieces start at offsets 0, 16 and 48 and add up to the 64 bytes of the vector.
    for (const unsigned int piece : {16U, 32U, 16U}) {
      unsigned int outLen = 0;
      ASSERT_EQ(update(obj, data.data() + at, piece, data.data() + at, &outLen), 0);
      EXPECT_EQ(outLen, piece);
      at += piece;
    }
    EXPECT_EQ(ToHex(data), encrypt ? v.cipher : v.plain);
  }
}

TEST_F(KitCipherTest, PartialBlockRefusedAndNothingWritten) {
  const Vector& v = kVectors[0];
  R_CR* obj = Cipher(v.id, FromHex(v.key), FromHex(v.iv), true);
  const Bytes plain = FromHex(v.plain);
  // These lengths sit around one and two blocks. With 33 bytes, the first 32 could be processed,
  // but the call must refuse the whole input instead.
  for (const unsigned int length : {1U, 15U, 17U, 33U}) {
    SCOPED_TRACE(length);
    Bytes out(64, 0xEE);
    // Neither this marker nor the 0xEE fill may change when a call is refused.
    unsigned int outLen = 1234;
    EXPECT_EQ(R_CR_encrypt_update(obj, plain.data(), length, out.data(), &outLen),
              R_ERROR_BAD_LENGTH);
    EXPECT_EQ(out, Bytes(64, 0xEE));
    EXPECT_EQ(outLen, 1234U);
    EXPECT_EQ(ErrorText(obj), "BAD_LENGTH");
    EXPECT_EQ(FunctionText(obj), "R_CR_encrypt_update");
  }
  // The refusals left the chain where it was: the whole message still comes out right.
  Bytes out(plain.size());
  unsigned int outLen = 0;
  ASSERT_EQ(R_CR_encrypt_update(obj, plain.data(), static_cast<unsigned int>(plain.size()),
                                out.data(), &outLen),
            0);
  EXPECT_EQ(ToHex(out), v.cipher);
}

// The error tells which argument was wrong: BAD_KEY for the key's length and BAD_LENGTH for the
// IV's. A 16-byte key suits AES-128, for example, but is refused by AES-192 and DES-EDE3, which
// take 24 bytes.
TEST_F(KitCipherTest, KeyAndIvLengthsMustMatchTheCipher) {
  struct Case {
    int id;
    std::size_t keyLen;
    std::size_t ivLen;
    int expected;
  };
  const Case cases[] = {
      {R_CR_ID_DES_CBC, 8, 8, 0},
      {R_CR_ID_DES_CBC, 7, 8, R_ERROR_BAD_KEY},
      {R_CR_ID_DES_CBC, 8, 16, R_ERROR_BAD_LENGTH},
      {R_CR_ID_DES_EDE3_CBC, 24, 8, 0},
      {R_CR_ID_DES_EDE3_CBC, 16, 8, R_ERROR_BAD_KEY},
      {R_CR_ID_AES_128_CBC, 16, 16, 0},
      {R_CR_ID_AES_128_CBC, 24, 16, R_ERROR_BAD_KEY},
      {R_CR_ID_AES_128_CBC, 16, 8, R_ERROR_BAD_LENGTH},
      {R_CR_ID_AES_128_CBC, 16, 0, R_ERROR_BAD_LENGTH},
      {R_CR_ID_AES_192_CBC, 24, 16, 0},
      {R_CR_ID_AES_192_CBC, 16, 16, R_ERROR_BAD_KEY},
      {R_CR_ID_AES_256_CBC, 32, 16, 0},
      {R_CR_ID_AES_256_CBC, 0, 16, R_ERROR_BAD_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cipher " << c.id << " key " << c.keyLen << " iv " << c.ivLen);
    R_CR* obj = NewObject(R_CR_TYPE_CIPHER, c.id);
    // Only lengths are under test, so the fill bytes are arbitrary. Even the key of 0 bytes goes
    // through NewKey, as its refusal is expected from init.
    R_SKEY* key = NewKey(Bytes(c.keyLen, 0x42));
    const Bytes iv(c.ivLen, 0x24);
    const R_ITEM ivItem = Item(iv);
    EXPECT_EQ(R_CR_encrypt_init(obj, key, &ivItem), c.expected);
    // The second init runs on the same object without a final in between, so a message that was
    // begun must not block a new init.
    EXPECT_EQ(R_CR_decrypt_init(obj, key, &ivItem), c.expected);
    if (c.expected != 0) {
      // A refused init leaves nothing to update.
      unsigned char block[16] = {};
      unsigned int outLen = 0;
      EXPECT_EQ(R_CR_decrypt_update(obj, block, 16, block, &outLen), R_ERROR_INIT_NOT_CALLED);
    }
  }
}

// Two mistakes are kept apart: INIT_NOT_CALLED when no message is open, and BAD_STATE when one is
// open in the other direction.
TEST_F(KitCipherTest, CallsOutOfOrder) {
  const Vector& v = kVectors[0];
  unsigned char block[16] = {};
  unsigned int outLen = 0;

  R_CR* fresh = NewObject(R_CR_TYPE_CIPHER, v.id);
  EXPECT_EQ(R_CR_encrypt_update(fresh, block, 16, block, &outLen), R_ERROR_INIT_NOT_CALLED);
  EXPECT_EQ(R_CR_decrypt_final(fresh, block, &outLen), R_ERROR_INIT_NOT_CALLED);
  EXPECT_EQ(ErrorText(fresh), "INIT_NOT_CALLED");

  R_CR* enc = Cipher(v.id, FromHex(v.key), FromHex(v.iv), true);
  EXPECT_EQ(R_CR_decrypt_update(enc, block, 16, block, &outLen), R_ERROR_BAD_STATE);
  // These refusals must not end the encryption, since encrypt_final still has to succeed on this
  // object further down.
  EXPECT_EQ(R_CR_decrypt_final(enc, block, &outLen), R_ERROR_BAD_STATE);
  R_CR* dec = Cipher(v.id, FromHex(v.key), FromHex(v.iv), false);
  EXPECT_EQ(R_CR_encrypt_update(dec, block, 16, block, &outLen), R_ERROR_BAD_STATE);
  EXPECT_EQ(ErrorText(dec), "BAD_STATE");

  // After final the message is over.
  ASSERT_EQ(R_CR_encrypt_final(enc, block, &outLen), 0);
  // Final puts the object back to where a fresh one starts, hence the same error as for the object
  // that never had an init.
  EXPECT_EQ(R_CR_encrypt_update(enc, block, 16, block, &outLen), R_ERROR_INIT_NOT_CALLED);

  // Objects of another class do not cipher.
  R_CR* digest = NewObject(R_CR_TYPE_DIGEST, R_CR_ID_SHA1);
  EXPECT_EQ(R_CR_encrypt_update(digest, block, 16, block, &outLen), R_ERROR_NOT_SUPPORTED);
  const int padding = 0;
  EXPECT_EQ(R_CR_set_info(digest, R_CR_INFO_ID_BLOCK_PADDING, &padding), R_ERROR_NOT_SUPPORTED);
  // This object does accept the padding setting, so here it is the unknown id 99 that is refused
  // and not the class of object.
  EXPECT_EQ(R_CR_set_info(fresh, 99, &padding), R_ERROR_NOT_SUPPORTED);
}

TEST_F(KitCipherTest, PaddedMessageRoundTripsAndBadPaddingIsBadData) {
  const Vector& v = kVectors[0];
  const Bytes key = FromHex(v.key);
  const Bytes iv = FromHex(v.iv);
  const R_ITEM ivItem = Item(iv);
  // With padding, 21 bytes become 32: one full block, then the remaining 5 bytes filled up with 11
  // bytes of padding.
  const Bytes plain(21, 0x5A);
  Bytes sealed(48);
  unsigned int first = 0;
  unsigned int last = 0;

  R_CR* enc = NewObject(R_CR_TYPE_CIPHER, v.id);  // padding is on unless set off
  ASSERT_EQ(R_CR_encrypt_init(enc, NewKey(key), &ivItem), 0);
  ASSERT_EQ(R_CR_encrypt_update(enc, plain.data(), 21, sealed.data(), &first), 0);
  // Final continues where update stopped, so the count from update has to be used as the offset.
  ASSERT_EQ(R_CR_encrypt_final(enc, sealed.data() + first, &last), 0);
  ASSERT_EQ(first + last, 32U);

  R_CR* dec = NewObject(R_CR_TYPE_CIPHER, v.id);
  ASSERT_EQ(R_CR_decrypt_init(dec, NewKey(key), &ivItem), 0);
  Bytes opened(48);
  // How the 32 bytes divide between update and final is left open. The test relies only on the
  // offset and on the sum of both counts.
  ASSERT_EQ(R_CR_decrypt_update(dec, sealed.data(), 32, opened.data(), &first), 0);
  ASSERT_EQ(R_CR_decrypt_final(dec, opened.data() + first, &last), 0);
  opened.resize(first + last);
  EXPECT_EQ(opened, plain);

  // The same blocks under another key: the padding check fails, with OpenSSL's word for it.
  R_CR* wrong = NewObject(R_CR_TYPE_CIPHER, v.id);
  // CBC itself cannot tell that a key is wrong, so update succeeds and only the padding check in
  // final can object. Random bytes can look like valid padding by chance, but key, IV and data are
  // constants here, so the outcome does not vary.
  ASSERT_EQ(R_CR_decrypt_init(wrong, NewKey(Bytes(16, 1)), &ivItem), 0);
  ASSERT_EQ(R_CR_decrypt_update(wrong, sealed.data(), 32, opened.data(), &first), 0);
  EXPECT_EQ(R_CR_decrypt_final(wrong, opened.data() + first, &last), R_ERROR_BAD_DATA);
  EXPECT_EQ(ErrorText(wrong), "BAD_DATA");
  EXPECT_EQ(FunctionText(wrong), "R_CR_decrypt_final");
  EXPECT_NE(DetailText(wrong).find("bad decrypt"), std::string::npos) << DetailText(wrong);
  const char* file = nullptr;
  int line = 0;
  EXPECT_EQ(R_CR_get_file(wrong, &file), 0);
  EXPECT_STREQ(file, "cipher.cpp");
  EXPECT_EQ(R_CR_get_line(wrong, &line), 0);
  // Any positive line will do, so that edits to cipher.cpp do not break the test.
  EXPECT_GT(line, 0);
}

TEST_F(KitCipherTest, UpdateAllocatesNothing) {
  if (!g_countingInstalled) GTEST_SKIP() << "OpenSSL allocated before the counter was installed";
  const Vector& v = kVectors[0];
  R_CR* enc = Cipher(v.id, FromHex(v.key), FromHex(v.iv), true);
  R_CR* dec = Cipher(v.id, FromHex(v.key), FromHex(v.iv), false);
  Bytes packet(1024, 0x33);
  // The count is taken after both inits, because only the updates are required to do without
  // allocations.
  const long before = g_opensslAllocations.load();
  for (int i = 0; i < 100; ++i) {
    unsigned int outLen = 0;
    // Each round restores the packet only if both chains advance in step. A slip in one round
    // would stay in the packet and show in the final comparison.
    ASSERT_EQ(R_CR_encrypt_update(enc, packet.data(), 1024, packet.data(), &outLen), 0);
    ASSERT_EQ(R_CR_decrypt_update(dec, packet.data(), 1024, packet.data(), &outLen), 0);
  }
  EXPECT_EQ(g_opensslAllocations.load(), before);
  EXPECT_EQ(packet, Bytes(1024, 0x33));
}

TEST_F(KitCipherTest, KeyObjectKeepsItsOwnCopy) {
  const Vector& v = kVectors[0];
  Bytes key = FromHex(v.key);
  R_SKEY* skey = NewKey(key);
  // The wipe falls between NewKey and init. A key object that merely pointed at these bytes would
  // encrypt under the wiped ones and miss the vector.
  std::memset(key.data(), 0, key.size());  // the caller's bytes may go away
  R_CR* obj = NewObject(R_CR_TYPE_CIPHER, v.id);
  const int padding = 0;
  ASSERT_EQ(R_CR_set_info(obj, R_CR_INFO_ID_BLOCK_PADDING, &padding), 0);
  const Bytes iv = FromHex(v.iv);
  const R_ITEM ivItem = Item(iv);
  ASSERT_EQ(R_CR_encrypt_init(obj, skey, &ivItem), 0);
  Bytes data = FromHex(v.plain);
  unsigned int outLen = 0;
  ASSERT_EQ(R_CR_encrypt_update(obj, data.data(), 64, data.data(), &outLen), 0);
  EXPECT_EQ(ToHex(data), v.cipher);
}

}  // namespace
