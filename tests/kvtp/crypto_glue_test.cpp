// The crypto glue: its ciphers and MACs against published vectors, fed in uneven pieces; the held
// partial block; HMAC-96 truncation; the SA algorithm tables down to the first packet's context;
// the refusals and their log lines; the capability catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kvtp/road/crypto_glue.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/esp_ah.h"
#include "ndis/ndis.h"
#include "kvvcrypto/known_answers.h"

namespace {

using kvvcrypto_known_answers::Bytes;
using kvvcrypto_known_answers::FromHex;
using kvvcrypto_known_answers::ToHex;

// Runs the glue's cipher and hash contexts over published vectors and compares the results as hex
// text, so that a mismatch prints readably. RunCipher and RunHash take a context through create,
// process, complete and free, with cipher output arriving in a Sink by callback; the chain tests
// instead have ESP_cipher_chain_into write straight into one buffer. Every context is made from
// library_, which is created after the engine fixture and freed before it. The refusal tests look
// at the status, the log line and the allocation total, and the table tests carry the SA algorithm
// numbers on into real contexts.
std::string Hex(const std::vector<std::uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The cipher's writer: keeps every byte and the size of each run; can be told to fail.
struct Sink {
  std::vector<std::uint8_t> bytes;
  // The run sizes show how the glue cuts its output, which the joined bytes alone would hide.
  std::vector<std::uint32_t> runs;
  // Any value but 0 is returned from every Write, and nothing is stored.
  std::uint32_t fail_with = 0;

  // Static so that it can serve as the glue's plain callback; data is the Sink given when the
  // context was created, which has to outlive that context.
  static std::uint32_t Write(void* data, const std::uint8_t* bytes, std::uint32_t length) {
    auto* sink = static_cast<Sink*>(data);
    if (sink->fail_with != 0) return sink->fail_with;
    sink->bytes.insert(sink->bytes.end(), bytes, bytes + length);
    sink->runs.push_back(length);
    return IPSEC_SUCCESS;
  }
};

class CryptoGlueTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Every test creates its contexts from this library, so a failure here is fatal and the test
    // body does not run.
    ASSERT_EQ(crypto_lib_initialize(&library_), 0u);
  }
  void TearDown() override {
    // The library goes before the engine it was created under, the reverse of SetUp.
    crypto_lib_free(library_);
    EngineTest::TearDown();
  }

  // The whole input through one cipher context in pieces of the given sizes (the last repeats).
  std::uint32_t RunCipher(std::uint32_t cipher, std::uint32_t direction, const Bytes& key, const Bytes& iv,
                          const Bytes& input, const std::vector<std::uint32_t>& pieces, Sink* sink) {
    // Returns the first status that is not success. The list of pieces must not be empty, and its
    // last size must not be 0, since that size repeats until the input is used up.
    CryptoLibCipherContextLocal* context = nullptr;
    std::uint32_t status = crypto_cipher_initialize(&context, library_, cipher, direction, Sink::Write, sink,
                                                    key.data(), static_cast<std::uint32_t>(key.size()), iv.data(),
                                                    static_cast<std::uint32_t>(iv.size()));
    // A refused creation hands out no context, so there is nothing to free.
    if (status != IPSEC_SUCCESS) return status;
    std::size_t at = 0;
    for (std::size_t k = 0; at < input.size() && status == IPSEC_SUCCESS; ++k) {
      // Once the list is used up its last size repeats, and the final piece is cut to what is
      // left: {5, 11} over 32 bytes gives 5, 11, 11 and 5.
      const std::size_t piece = std::min<std::size_t>(pieces[std::min(k, pieces.size() - 1)], input.size() - at);
      status = crypto_cipher_process_block(context, input.data() + at, static_cast<std::uint32_t>(piece));
      at += piece;
    }
    // Completion is tried only after every piece went through, so a processing error is not hidden
    // by a later one. The context is freed either way.
    if (status == IPSEC_SUCCESS) status = crypto_cipher_complete(context);
    crypto_cipher_free(context);
    return status;
  }

  std::uint32_t RunHash(std::uint32_t mode, std::uint32_t digest, const Bytes& key, const Bytes& message,
                        std::uint32_t length, std::vector<std::uint8_t>* out) {
    CryptoLibHashContextLocal* context = nullptr;
    std::uint32_t status = crypto_hash_initialize(&context, library_, mode, digest, key.data(),
                                                  static_cast<std::uint32_t>(key.size()));
    if (status != IPSEC_SUCCESS) return status;
    // In two pieces, the first of 7 bytes, so the stream crosses a call.
    const std::size_t first = std::min<std::size_t>(7, message.size());
    // A message of up to 7 bytes goes in whole here and the second call gets length 0; an empty
    // message makes both calls empty.
    status = crypto_hash_process_block(context, message.data(), static_cast<std::uint32_t>(first));
    if (status == IPSEC_SUCCESS)
      status = crypto_hash_process_block(context, message.data() + first,
                                         static_cast<std::uint32_t>(message.size() - first));
    // The output takes the requested length before completion, so after a failed completion it
    // holds that many bytes, not an old result of another size.
    out->assign(length, 0);
    if (status == IPSEC_SUCCESS) status = crypto_hash_complete(context, out->data(), length);
    crypto_hash_free(context);
    return status;
  }

  CryptoLib* library_ = nullptr;
};

// Key, IV and both texts are hex, turned into bytes only when a case runs. Decryption uses the
// same row with the two texts swapped.
struct CipherCase {
  const char* name;
  std::uint32_t cipher;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
};

// RFC 3602 section 4, cases 1 and 2 (AES-128-CBC).
const CipherCase kRfc3602[] = {
    {"RFC 3602 case 1", CRYPTO_CIPHER_AES_CBC, "06a9214036b8a15b512e03d534120006", "3dafba429d9eb430b422da802c9fac41",
     "53696e676c6520626c6f636b206d7367", "e353779c1079aeb82708942dbe77181a"},
    {"RFC 3602 case 2", CRYPTO_CIPHER_AES_CBC, "c286696d887c9aa0611bbb3e2025a45a", "562e17996d093d28ddb3ba695a2e6f58",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
};

// Turns the wrapper's cipher type into the glue's number. Whatever has no case of its own comes
// out as AES-CBC, so vectors for a further cipher need a case here first.
std::uint32_t GlueCipher(CRYPTOWRAP_SYMM_CIPHER_TYPE type) {
  switch (type) {
    case CRYPTOWRAP_SYMM_CIPHER_DES_CBC:
      return CRYPTO_CIPHER_DES_CBC;
    case CRYPTOWRAP_SYMM_CIPHER_3DES_EDE_CBC:
      return CRYPTO_CIPHER_3DES_CBC;
    default:
      return CRYPTO_CIPHER_AES_CBC;
  }
}

// RFC 3602, and the NIST and FIPS vectors the wrapper's self-check publishes (SP 800-38A AES-128,
// -192 and -256, FIPS 81 DES, three-key 3DES), both ways, whole and in pieces that split blocks.
TEST_F(CryptoGlueTest, CiphersMatchPublishedVectorsInAnyPieces) {
  std::vector<CipherCase> cases(std::begin(kRfc3602), std::end(kRfc3602));
  for (const auto& v : kvvcrypto_known_answers::CipherVectors())
    cases.push_back({v.name, GlueCipher(v.type), v.key, v.iv, v.plaintext, v.ciphertext});
  // The sizes meet 16-byte blocks in different ways: {5, 11} fills a block with its second piece,
  // {15, 2} stops one byte short and then crosses the edge, and {1} holds back every byte but a
  // block's last.
  const std::vector<std::vector<std::uint32_t>> piecings = {{1024}, {1}, {5, 11}, {3, 17, 9}, {15, 2}};
  for (const CipherCase& c : cases) {
    for (const auto& pieces : piecings) {
      for (std::uint32_t direction : {CRYPTO_ENCRYPT, CRYPTO_DECRYPT}) {
        SCOPED_TRACE(std::string(c.name) + (direction == CRYPTO_ENCRYPT ? " encrypt" : " decrypt") + " in pieces of " +
                     std::to_string(pieces[0]));
        Sink sink;
        // Each vector works both ways: encryption starts from the plaintext and decryption from
        // the ciphertext, and the other text is what must come out.
        const Bytes input = FromHex(direction == CRYPTO_ENCRYPT ? c.plaintext : c.ciphertext);
        ASSERT_EQ(RunCipher(c.cipher, direction, FromHex(c.key), FromHex(c.iv), input, pieces, &sink), 0u);
        EXPECT_EQ(Hex(sink.bytes), Hex(FromHex(direction == CRYPTO_ENCRYPT ? c.ciphertext : c.plaintext)));
      }
    }
  }
}

TEST_F(CryptoGlueTest, CbcHoldsAPartialBlockUntilItIsWhole) {
  const Bytes key = FromHex(kRfc3602[1].key);
  const Bytes iv = FromHex(kRfc3602[1].iv);
  const Bytes plain = FromHex(kRfc3602[1].plaintext);
  Sink sink;
  CryptoLibCipherContextLocal* context = nullptr;
  ASSERT_EQ(crypto_cipher_initialize(&context, library_, CRYPTO_CIPHER_AES_CBC, CRYPTO_ENCRYPT, Sink::Write, &sink,
                                     key.data(), 16, iv.data(), 16),
            0u);
  ASSERT_EQ(crypto_cipher_process_block(context, plain.data(), 5), 0u);
  // Five bytes do not fill a 16-byte block, so the writer must not have been called yet.
  EXPECT_TRUE(sink.bytes.empty());
  ASSERT_EQ(crypto_cipher_process_block(context, plain.data() + 5, 11), 0u);
  // 5 + 11 = 16 bytes make one block, which is written as a single run.
  EXPECT_EQ(sink.runs, std::vector<std::uint32_t>{16});
  // Thirty-two hex digits are the first 16 bytes of the two-block ciphertext.
  EXPECT_EQ(Hex(sink.bytes), std::string(kRfc3602[1].ciphertext).substr(0, 32));

  // Completing with bytes still held is refused.
  ASSERT_EQ(crypto_cipher_process_block(context, plain.data() + 16, 5), 0u);
  EXPECT_EQ(crypto_cipher_complete(context), IPSEC_TOO_LARGE);
  EXPECT_TRUE(Logged("cipher_cbc_complete: *ERROR* still have 5 bytes in the last block"));
  // The log prints the status as a signed number: -536870906 is 0xE0000006, the value of
  // IPSEC_TOO_LARGE.
  EXPECT_TRUE(Logged("crypto_cipher_complete: *ERROR* f_complete() returned -536870906"));
  // A refused completion does not free the context; the caller still has to.
  crypto_cipher_free(context);
}

// The pass from a packet's chain into one buffer, whatever the chain's buffer edges (empty buffers
// and blocks split over several buffers among them) and whatever the buffer holds already at its
// start and end, gives the published vectors both ways and leaves the chain as it was.
TEST_F(CryptoGlueTest, ChainIntoABufferMatchesTheVectorsWhateverTheBufferEdges) {
  std::vector<CipherCase> cases(std::begin(kRfc3602), std::end(kRfc3602));
  for (const auto& v : kvvcrypto_known_answers::CipherVectors())
    cases.push_back({v.name, GlueCipher(v.type), v.key, v.iv, v.plaintext, v.ciphertext});
  // The 0 makes an empty buffer in the middle of the chain. It cannot stand last, because the last
  // size repeats and the cutting loop would never end.
  const std::vector<std::vector<std::uint32_t>> piecings = {{1024}, {1}, {5, 11}, {3, 0, 17, 9}, {15, 2}, {7, 1, 1}};
  struct Ends {
    std::size_t head;  // bytes in the buffer already, in front of the chain's
    std::size_t tail;  // and behind them
  };
  // Heads of 5 and 20 make the chain start inside a block, and a tail of 2 or 13 leaves its last
  // bytes to share a block with what is already in the buffer.
  const Ends ends[] = {{0, 0}, {5, 0}, {16, 2}, {20, 13}};
  for (const CipherCase& c : cases) {
    for (const auto& pieces : piecings) {
      for (const Ends& e : ends) {
        for (std::uint32_t direction : {CRYPTO_ENCRYPT, CRYPTO_DECRYPT}) {
          SCOPED_TRACE(std::string(c.name) + (direction == CRYPTO_ENCRYPT ? " encrypt" : " decrypt") +
                       " in pieces of " + std::to_string(pieces[0]) + " with " + std::to_string(e.head) + "+" +
                       std::to_string(e.tail) + " bytes in place");
          const Bytes input = FromHex(direction == CRYPTO_ENCRYPT ? c.plaintext : c.ciphertext);
          // The bytes in place may not outnumber the input: {16, 2} needs 18 bytes and {20, 13}
          // needs 33, so a 16-byte vector runs only the first two ends and a 32-byte one the first
          // three.
          if (input.size() < e.head + e.tail) continue;  // a one-block vector
          const std::size_t middle = input.size() - e.head - e.tail;
          // The middle cut into buffers of the piecing's sizes (the last size repeats), behind a
          // 3-byte prefix that the cursor skips.
          std::vector<Bytes> parts = {Bytes(3, 0xEE)};
          // at counts in the whole input, not in the middle: with a 64-byte input and ends {20,
          // 13} it runs from 20 up to 51, which makes 31 bytes of chain.
          for (std::size_t at = e.head, k = 0; at < e.head + middle; ++k) {
            const std::size_t piece = std::min<std::size_t>(pieces[std::min(k, pieces.size() - 1)], e.head + middle - at);
            parts.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                               input.begin() + static_cast<std::ptrdiff_t>(at + piece));
            at += piece;
          }
          // A copy of the bytes behind the chain, prefix included, to show afterwards that the
          // pass only read them.
          const std::vector<Bytes> before = parts;
          NDIS_HANDLE pool = nullptr;
          NDIS_STATUS status;
          // One buffer descriptor for each part, the prefix included.
          NdisAllocateBufferPool(&status, &pool, static_cast<UINT>(parts.size()));
          std::vector<PNDIS_BUFFER> buffers(parts.size());
          for (std::size_t k = 0; k < parts.size(); ++k) {
            // The NDIS buffer describes the memory of parts and holds no bytes itself, so parts
            // has to outlive the buffers.
            NdisAllocateBuffer(&status, &buffers[k], pool, parts[k].data(), static_cast<UINT>(parts[k].size()));
            if (k > 0) buffers[k - 1]->Next = buffers[k];
          }
          // Filled with 0x77 so that any byte the pass fails to write shows up in the comparison.
          Bytes output(input.size(), 0x77);
          // The head and tail stand in the output as unprocessed input. The pass runs the cipher
          // over the whole output, so they must come out converted together with the chain's
          // bytes.
          std::copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(e.head), output.begin());
          std::copy(input.end() - static_cast<std::ptrdiff_t>(e.tail), input.end(),
                    output.end() - static_cast<std::ptrdiff_t>(e.tail));
          const Bytes key = FromHex(c.key);
          const Bytes iv = FromHex(c.iv);
          CryptoLibCipherContextLocal context;
          // The writer gets a null Sink, which it would read through at once if called. The chain
          // pass therefore has to put its results into the output without the writer.
          ASSERT_EQ(crypto_cipher_initialize_in(&context, library_, c.cipher, direction, Sink::Write, nullptr,
                                                key.data(), static_cast<std::uint32_t>(key.size()), iv.data(),
                                                static_cast<std::uint32_t>(iv.size())),
                    0u);
          // The arguments are the output and its full size, the offset where the chain's bytes go,
          // a cursor 3 bytes into the first buffer, and the number of bytes to take from the
          // chain.
          EXPECT_EQ(ESP_cipher_chain_into(&context, output.data(), static_cast<std::uint32_t>(output.size()),
                                          static_cast<std::uint32_t>(e.head), PacketCursor{buffers[0], 3},
                                          static_cast<std::uint32_t>(middle)),
                    0u);
          // Completion succeeds only when no part block is held, so this also shows that the pass
          // consumed whole blocks.
          EXPECT_EQ(crypto_cipher_complete(&context), 0u);
          crypto_cipher_free(&context);
          EXPECT_EQ(Hex(output), Hex(FromHex(direction == CRYPTO_ENCRYPT ? c.ciphertext : c.plaintext)));
          EXPECT_EQ(parts, before) << "the chain was changed";
          // The buffers go back before the pool they were taken from.
          for (PNDIS_BUFFER buffer : buffers) NdisFreeBuffer(buffer);
          NdisFreeBufferPool(pool);
        }
      }
    }
  }
}

// Only whole blocks run in place: a part block, a held partial block or a chain that ends first is
// refused with the bytes left as they were.
TEST_F(CryptoGlueTest, InPlaceRefusesWhatIsNotWholeBlocks) {
  const Bytes key = FromHex(kRfc3602[1].key);
  const Bytes iv = FromHex(kRfc3602[1].iv);
  Bytes data = FromHex(kRfc3602[1].plaintext);
  const Bytes original = data;
  CryptoLibCipherContextLocal context;
  ASSERT_EQ(crypto_cipher_initialize_in(&context, library_, CRYPTO_CIPHER_AES_CBC, CRYPTO_ENCRYPT, Sink::Write, nullptr,
                                        key.data(), 16, iv.data(), 16),
            0u);
  // 17 is one byte over a block. The refusal comes before any byte is changed, not after the first
  // 16 have been encrypted.
  EXPECT_EQ(crypto_cipher_process_in_place(&context, data.data(), 17), IPSEC_TOO_LARGE);
  EXPECT_TRUE(Logged("crypto_cipher_process_in_place: *ERROR* 17 bytes are not whole blocks of 16"));
  EXPECT_EQ(data, original);

  NDIS_HANDLE pool = nullptr;
  NDIS_STATUS status;
  NdisAllocateBufferPool(&status, &pool, 1);
  PNDIS_BUFFER buffer = nullptr;
  NdisAllocateBuffer(&status, &buffer, pool, data.data(), 20);  // 20 of the 32 bytes
  Bytes out(32, 0);
  // The four calls fail for different reasons. An output of 24 bytes is not whole blocks; 33 bytes
  // do not fit into 32; 16 in front plus 17 from the chain is again 33; and in the last the sizes
  // fit, but the chain ends after 20 of the 32 bytes asked for.
  EXPECT_EQ(ESP_cipher_chain_into(&context, out.data(), 24, 0, PacketCursor{buffer, 0}, 20), IPSEC_TOO_LARGE);
  EXPECT_EQ(ESP_cipher_chain_into(&context, out.data(), 32, 0, PacketCursor{buffer, 0}, 33), IPSEC_TOO_LARGE);
  EXPECT_EQ(ESP_cipher_chain_into(&context, out.data(), 32, 16, PacketCursor{buffer, 0}, 17), IPSEC_TOO_LARGE);
  EXPECT_EQ(ESP_cipher_chain_into(&context, out.data(), 32, 0, PacketCursor{buffer, 0}, 32), IPSEC_TOO_LARGE);
  // The chain's buffer lies over data, so this shows that the chain's bytes are untouched as well.
  EXPECT_EQ(data, original);
  NdisFreeBuffer(buffer);
  NdisFreeBufferPool(pool);
  // Freed here because the same object is set up again below, this time with a real Sink for the
  // call that goes through the writer.
  crypto_cipher_free(&context);

  Sink sink;
  ASSERT_EQ(crypto_cipher_initialize_in(&context, library_, CRYPTO_CIPHER_AES_CBC, CRYPTO_ENCRYPT, Sink::Write, &sink,
                                        key.data(), 16, iv.data(), 16),
            0u);
  data = original;
  ASSERT_EQ(crypto_cipher_process_block(&context, data.data(), 5), 0u);
  // The 16 bytes are a whole block, but 5 earlier bytes are still held. Encrypting this block now
  // would put it ahead of them in the CBC stream, so it is refused.
  EXPECT_EQ(crypto_cipher_process_in_place(&context, data.data() + 16, 16), IPSEC_TOO_LARGE);
  EXPECT_EQ(data, original);
  crypto_cipher_free(&context);
}

TEST_F(CryptoGlueTest, WriterFailureStopsTheCipher) {
  const Bytes key(8, 0x11);
  const Bytes iv(8, 0x22);
  const Bytes data(24, 0x33);
  // The two starts reach the two places where the glue writes. With 3, those bytes are held and
  // the next call completes the block in the context's own buffer; with 8 nothing is held and
  // whole blocks are written from the caller's input. Each place logs its own line, and both are
  // checked after the loop.
  for (std::uint32_t first : {3u, 8u}) {
    Sink sink;
    sink.fail_with = IPSEC_BUFFER_TOO_SMALL;
    CryptoLibCipherContextLocal* context = nullptr;
    ASSERT_EQ(crypto_cipher_initialize(&context, library_, CRYPTO_CIPHER_DES_CBC, CRYPTO_ENCRYPT, Sink::Write, &sink,
                                       key.data(), 8, iv.data(), 8),
              0u);
    if (first < 8) {
      ASSERT_EQ(crypto_cipher_process_block(context, data.data(), first), 0u);
    }
    // The writer's status comes back unchanged. With a DES block of 8 the furthest byte used is 8
    // + 16 = 24, the size of data.
    EXPECT_EQ(crypto_cipher_process_block(context, data.data() + first, 16), IPSEC_BUFFER_TOO_SMALL);
    crypto_cipher_free(context);
  }
  EXPECT_TRUE(Logged("cipher_cbc_process_block: *ERROR* f_write(buffer) failed"));
  EXPECT_TRUE(Logged("cipher_cbc_process_block: *ERROR* f_write(data_in) failed"));
}

TEST_F(CryptoGlueTest, TestCiphersXorAndNone) {
  Bytes data(600);
  // Multiplying by 7 runs through all 256 byte values before repeating, so a lost or shifted run
  // would show.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7);
  // Only the first byte takes part: every output byte is the input XOR 0x5A, and 0x99 has no
  // effect.
  const Bytes key = {0x5A, 0x99};
  Sink xored;
  ASSERT_EQ(RunCipher(CRYPTO_CIPHER_XOR, CRYPTO_ENCRYPT, key, {}, data, {600}, &xored), 0u);
  // The XOR cipher writes at most 256 bytes at a time, so 600 bytes become 256 + 256 + 88.
  EXPECT_EQ(xored.runs, (std::vector<std::uint32_t>{256, 256, 88}));
  for (std::size_t k = 0; k < data.size(); ++k) ASSERT_EQ(xored.bytes[k], data[k] ^ 0x5A) << k;
  Sink back;
  // XOR has no blocks, so cutting the input differently on the way back (7, 300, then 293 bytes)
  // still restores the data.
  ASSERT_EQ(RunCipher(CRYPTO_CIPHER_XOR, CRYPTO_DECRYPT, key, {}, xored.bytes, {7, 300}, &back), 0u);
  EXPECT_EQ(back.bytes, data);

  Sink plain;
  // With no cipher the key and IV may be empty, and the bytes pass through as they are.
  ASSERT_EQ(RunCipher(CRYPTO_CIPHER_NONE, CRYPTO_ENCRYPT, {}, {}, data, {13}, &plain), 0u);
  EXPECT_EQ(plain.bytes, data);
}

// One refused request: what is passed in, the status expected and the log line that tells why.
struct RefusedCipher {
  std::uint32_t cipher;
  std::uint32_t direction;
  std::uint32_t key_length;
  std::uint32_t iv_length;
  std::uint32_t status;
  const char* logged;
};

TEST_F(CryptoGlueTest, CipherRefusalsFreeWhatTheyMade) {
  // Number 9 is unknown and gives IPSEC_FAILURE, while 3, 4, 5 and 7 are known but have no
  // implementation and give IPSEC_UNSUPPORTED. The other rows name a usable cipher with a wrong
  // key length, direction or IV.
  const RefusedCipher cases[] = {
      {9, 0, 8, 8, IPSEC_FAILURE, "crypto_cipher_initialize: *ERROR* cipher 9 is not recognized"},
      {3, 0, 8, 8, IPSEC_UNSUPPORTED, "crypto_cipher_initialize: *ERROR* cipher 3 is not supported"},
      {4, 0, 8, 8, IPSEC_UNSUPPORTED, "crypto_cipher_initialize: *ERROR* cipher 4 is not supported"},
      {5, 0, 8, 8, IPSEC_UNSUPPORTED, "crypto_cipher_initialize: *ERROR* cipher 5 is not supported"},
      {7, 0, 8, 8, IPSEC_UNSUPPORTED, "crypto_cipher_initialize: *ERROR* cipher 7 is not supported"},
      {6, 0, 16, 8, IPSEC_FAILURE, "cipher_cbc_initialize: *ERROR* invalid DES key length 16"},
      {2, 0, 7, 8, IPSEC_FAILURE, "cipher_cbc_initialize: *ERROR* invalid DES key length 7"},
      {8, 0, 20, 16, IPSEC_FAILURE, "cipher_cbc_initialize: *ERROR* invalid AES key length 20"},
      {2, 2, 8, 8, IPSEC_FAILURE, "cipher_cbc_initialize: *ERROR* type 2 is not a valid CBC encipher direction"},
      // The IV length only warns; the wrapper then refuses an IV that is not one block.
      {8, 0, 16, 8, IPSEC_FAILURE, "cipher_cbc_initialize: *WARNING* block_size = 16, but iv_size= 8"},
      {1, 0, 0, 0, IPSEC_FAILURE, "crypto_cipher_initialize: *ERROR* cipher_xor_initialize() failed"},
  };
  // Both buffers are at least as long as the largest length in the table (20 and 16), so even a
  // wrong length reads only memory that exists.
  const Bytes key(32, 0x42);
  const Bytes iv(16, 0x24);
  for (const RefusedCipher& c : cases) {
    SCOPED_TRACE(c.logged);
    Sink sink;
    // A marker that is not null and is never followed. After the refusal it must be unchanged,
    // which shows that the call did not write the caller's pointer at all.
    CryptoLibCipherContextLocal* context = reinterpret_cast<CryptoLibCipherContextLocal*>(&sink);
    EXPECT_EQ(crypto_cipher_initialize(&context, library_, c.cipher, c.direction, Sink::Write, &sink, key.data(),
                                       c.key_length, iv.data(), c.iv_length),
              c.status);
    EXPECT_EQ(context, reinterpret_cast<CryptoLibCipherContextLocal*>(&sink)) << "a context was handed out";
    EXPECT_TRUE(Logged(c.logged));
    // The inner setup fails after the outer context was started, so a total of zero shows that the
    // refusal released everything it had made.
    EXPECT_EQ(os_allocation_total(), 0u);
  }
  EXPECT_TRUE(Logged("crypto_cipher_initialize: *ERROR* cipher_cbc_initialize() failed"));
}

struct HashCase {
  const char* name;
  std::uint32_t mode;
  std::uint32_t digest;
  const char* key;
  const char* message;
  const char* expected;  // its length is the length asked for
};

// Only the two HMAC types are keyed; every other wrapper type is taken as a plain digest.
std::uint32_t GlueMode(CRYPTOWRAP_HASH_TYPE type) {
  return type == CRYPTOWRAP_HASH_HMAC_MD5 || type == CRYPTOWRAP_HASH_HMAC_SHA1 ? CRYPTO_HASH_MAC : CRYPTO_HASH_PLAIN;
}
// Whatever is not MD5 comes out as SHA-1, so vectors for a further hash need a case here first.
std::uint32_t GlueDigest(CRYPTOWRAP_HASH_TYPE type) {
  return type == CRYPTOWRAP_HASH_HMAC_MD5 || type == CRYPTOWRAP_HASH_MD5 ? CRYPTO_DIGEST_MD5 : CRYPTO_DIGEST_SHA1;
}

// RFC 2403 and RFC 2404: the 96-bit ICVs of SA authentication algorithms 2 and 3.
struct Hmac96Case {
  const char* name;
  std::uint32_t algorithm;
  const char* key;
  const char* message;
  const char* expected;
};
// A value such as "0b*16" stands for the byte 0x0b repeated 16 times. Each expected ICV is 24 hex
// digits, which is 12 bytes or 96 bits.
const Hmac96Case kHmac96[] = {
    {"RFC 2403 case 1", 2, "0b*16", "4869205468657265", "9294727a3638bb1c13f48ef8"},
    {"RFC 2403 case 2", 2, "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "750c783e6ab0b503eaa86e31"},
    {"RFC 2403 case 3", 2, "aa*16", "dd*50", "56be34521d144c88dbb8c733"},
    {"RFC 2404 case 1", 3, "0b*20", "4869205468657265", "b617318655057264e28bc0b6"},
    {"RFC 2404 case 2", 3, "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "effcdf6ae5eb2fa2d27416d5"},
    {"RFC 2404 case 3", 3, "aa*20", "dd*50", "125d7342b9ac11cd91a39af4"},
    {"RFC 2404 case 5", 3, "0c*20", "546573742057697468205472756e636174696f6e", "4c1a03424b55e07fe7f27be1"},
};

// MD5 (RFC 1321), SHA-1 (FIPS 180) and HMAC (RFC 2202) in full, and the HMAC-96 ICVs.
TEST_F(CryptoGlueTest, HashesAndMacsMatchPublishedVectors) {
  std::vector<HashCase> cases;
  for (const auto& v : kvvcrypto_known_answers::HashVectors())
    cases.push_back({v.name, GlueMode(v.type), GlueDigest(v.type), v.key, v.message, v.digest});
  for (const Hmac96Case& c : kHmac96) {
    std::uint32_t icv = 0, mode = 0, digest = 0;
    // Mode and digest come from the SA table instead of being written here, so a wrong row in that
    // table fails against the vector too.
    ASSERT_EQ(IPSec_map_auth_algorithm(c.algorithm, &icv, &mode, &digest), 0u);
    // Two hex digits a byte: a table length of 12 must match the 24 digits expected.
    ASSERT_EQ(icv * 2, std::strlen(c.expected));
    cases.push_back({c.name, mode, digest, c.key, c.message, c.expected});
  }
  cases.push_back({"checksum32 of 1, 2, 3", CRYPTO_HASH_PLAIN, CRYPTO_DIGEST_CHECKSUM32, "", "010203", "06000000"});
  // The checksum adds the bytes and gives the sum low byte first: 258 * 255 = 65790 = 0x000100FE,
  // which reads fe 00 01 00.
  cases.push_back({"checksum32 carries into the next byte", CRYPTO_HASH_PLAIN, CRYPTO_DIGEST_CHECKSUM32, "",
                   "ff*258", "fe000100"});
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out;
    // The expected text sets the length asked for, so the full digests and the cut ones go through
    // the same path.
    const auto length = static_cast<std::uint32_t>(FromHex(c.expected).size());
    ASSERT_EQ(RunHash(c.mode, c.digest, FromHex(c.key), FromHex(c.message), length, &out), 0u);
    EXPECT_EQ(Hex(out), Hex(FromHex(c.expected)));
  }
}

TEST_F(CryptoGlueTest, TruncatedMacWarnsAndTooLongIsRefused) {
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RunHash(CRYPTO_HASH_MAC, CRYPTO_DIGEST_SHA1, FromHex("0b*20"), FromHex("4869205468657265"), 12, &out), 0u);
  // Truncation keeps the first 12 of the 20 bytes, and the call still succeeds; only the log
  // mentions it.
  EXPECT_EQ(Hex(out), "b617318655057264e28bc0b6");
  EXPECT_TRUE(Logged("crypto_hash_complete: *WARNING* only requested 12 bytes from a hash that generated 20 bytes"));

  const struct {
    std::uint32_t mode, digest, length;
    const char* logged;
  } too_long[] = {
      {CRYPTO_HASH_MAC, CRYPTO_DIGEST_SHA1, 21, "requested 21 bytes from a hash that only generates 20 bytes"},
      {CRYPTO_HASH_MAC, CRYPTO_DIGEST_MD5, 17, "requested 17 bytes from a hash that only generates 16 bytes"},
      {CRYPTO_HASH_PLAIN, CRYPTO_DIGEST_CHECKSUM32, 5, "requested 5 bytes from a hash that only generates 4 bytes"},
  };
  for (const auto& c : too_long) {
    // The refusal comes at completion, after the message has gone in, and RunHash still frees the
    // context.
    EXPECT_EQ(RunHash(c.mode, c.digest, FromHex("0b*20"), FromHex("00"), c.length, &out), IPSEC_TOO_LARGE);
    EXPECT_TRUE(Logged(std::string("crypto_hash_complete: *ERROR* ") + c.logged));
  }
}

TEST_F(CryptoGlueTest, HashRefusalsFreeWhatTheyMade) {
  // The mode decides which digests are allowed. MAC mode turns down digests 1 and 8 as not fit for
  // a MAC, plain mode knows 0 and 4 but does not support them, and 2 is no mode at all.
  const struct {
    std::uint32_t mode, digest, status;
    const char* logged;
  } cases[] = {
      {CRYPTO_HASH_MAC, 9, IPSEC_FAILURE, "MAC 9 is not recognized"},
      {CRYPTO_HASH_MAC, 1, IPSEC_FAILURE, "hash_type 1 is not a valid MAC hash"},
      {CRYPTO_HASH_MAC, 8, IPSEC_FAILURE, "hash_type 8 is not a valid MAC hash"},
      {CRYPTO_HASH_PLAIN, 9, IPSEC_FAILURE, "digest 9 is not recognized"},
      {CRYPTO_HASH_PLAIN, 0, IPSEC_UNSUPPORTED, "digest 0 is not supported"},
      {CRYPTO_HASH_PLAIN, 4, IPSEC_UNSUPPORTED, "digest 4 is not supported"},
      {2, CRYPTO_DIGEST_MD5, IPSEC_FAILURE, "mode_type 2 is not recognized"},
  };
  const Bytes key(20, 0x0b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    CryptoLibHashContextLocal* context = nullptr;
    EXPECT_EQ(crypto_hash_initialize(&context, library_, c.mode, c.digest, key.data(), 20), c.status);
    // A refusal leaves the caller's pointer null, so there is no half-made context to free.
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(Logged(std::string("crypto_hash_initialize: *ERROR* ") + c.logged));
    EXPECT_EQ(os_allocation_total(), 0u);
  }
}

// Every row of the two SA tables, taken down to the contexts the first packet would make: the
// unsupported rows are accepted by the tables and fail with 0xE0000008 there.
TEST_F(CryptoGlueTest, SaAlgorithmsReachTheirContextsAtTheFirstPacket) {
  // Each row gives the algorithm, the ICV length, mode and digest that the table must return, and
  // the status that creating the context must then give.
  const struct {
    std::uint32_t algorithm, icv, mode, digest, first_packet;
  } auth[] = {
      {2, 12, CRYPTO_HASH_MAC, CRYPTO_DIGEST_MD5, IPSEC_SUCCESS},
      {3, 12, CRYPTO_HASH_MAC, CRYPTO_DIGEST_SHA1, IPSEC_SUCCESS},
      {4, 8, CRYPTO_HASH_PLAIN, 7, IPSEC_UNSUPPORTED},
      {1000, 0, CRYPTO_HASH_PLAIN, 0, IPSEC_UNSUPPORTED},  // no authentication: the road makes no context
      {1001, 4, CRYPTO_HASH_PLAIN, CRYPTO_DIGEST_CHECKSUM32, IPSEC_SUCCESS},
      {1002, 8, CRYPTO_HASH_PLAIN, 8, IPSEC_UNSUPPORTED},
  };
  const Bytes key(32, 0x61);
  for (const auto& row : auth) {
    SCOPED_TRACE("authentication " + std::to_string(row.algorithm));
    // 99 appears in no expected column, so an output that the mapping left alone would be noticed.
    std::uint32_t icv = 99, mode = 99, digest = 99;
    ASSERT_EQ(IPSec_map_auth_algorithm(row.algorithm, &icv, &mode, &digest), 0u);
    EXPECT_EQ(icv, row.icv);
    EXPECT_EQ(mode, row.mode);
    EXPECT_EQ(digest, row.digest);
    CryptoLibHashContextLocal* context = nullptr;
    EXPECT_EQ(crypto_hash_initialize(&context, library_, mode, digest, key.data(), 20), row.first_packet);
    // For the unsupported rows context is still null here, so the call must accept null.
    crypto_hash_free(context);
  }
  // These numbers lie just beside the accepted ranges 2 to 4 and 1000 to 1002. Unlike the
  // unsupported rows above, they are refused by the table itself.
  for (std::uint32_t unknown : {0u, 1u, 5u, 999u, 1003u}) {
    std::uint32_t icv = 0, mode = 0, digest = 0;
    EXPECT_EQ(IPSec_map_auth_algorithm(unknown, &icv, &mode, &digest), IPSEC_UNSUPPORTED) << unknown;
  }

  // The IV length goes in and comes out through the same variable. Transform 11 encrypts nothing
  // and turns 8 into 0; the others keep theirs. Transforms 1 and 2 both lead to DES.
  const struct {
    std::uint32_t transform, cipher, iv_in, iv_out, key_length, first_packet;
  } esp[] = {
      {1, CRYPTO_CIPHER_DES_CBC, 8, 8, 8, IPSEC_SUCCESS},
      {2, CRYPTO_CIPHER_DES_CBC, 8, 8, 8, IPSEC_SUCCESS},
      {3, CRYPTO_CIPHER_3DES_CBC, 8, 8, 24, IPSEC_SUCCESS},
      {7, CRYPTO_CIPHER_BLOWFISH, 8, 8, 16, IPSEC_UNSUPPORTED},
      {11, CRYPTO_CIPHER_NONE, 8, 0, 0, IPSEC_SUCCESS},
      {12, CRYPTO_CIPHER_AES_CBC, 16, 16, 32, IPSEC_SUCCESS},
      {1000, CRYPTO_CIPHER_XOR, 4, 4, 1, IPSEC_SUCCESS},
  };
  const Bytes iv(16, 0x62);
  for (const auto& row : esp) {
    SCOPED_TRACE("ESP transform " + std::to_string(row.transform));
    // The length is set afresh for each row because the mapping may change it, and the changed
    // value is what the cipher is created with.
    std::uint32_t iv_length = row.iv_in, cipher = 99;
    ASSERT_EQ(ESP_map_transform(row.transform, &iv_length, &cipher), 0u);
    EXPECT_EQ(cipher, row.cipher);
    EXPECT_EQ(iv_length, row.iv_out);
    Sink sink;
    CryptoLibCipherContextLocal* context = nullptr;
    EXPECT_EQ(crypto_cipher_initialize(&context, library_, cipher, CRYPTO_ENCRYPT, Sink::Write, &sink, key.data(),
                                       row.key_length, iv.data(), iv_length),
              row.first_packet);
    crypto_cipher_free(context);
  }
  // Gaps and edges of the accepted numbers, refused by the mapping before any cipher is chosen.
  for (std::uint32_t unknown : {0u, 4u, 6u, 13u, 1001u}) {
    std::uint32_t iv_length = 8, cipher = 0;
    EXPECT_EQ(ESP_map_transform(unknown, &iv_length, &cipher), IPSEC_UNSUPPORTED) << unknown;
  }
}

TEST_F(CryptoGlueTest, CapabilityCatalogue) {
  // Each row holds class, transform, identifier and name. The order counts too, as entries are
  // compared by position, so an algorithm added to the catalogue has to be added here at the same
  // place.
  const AlgorithmDescriptor expected[] = {
      {3, 0, 1, "HMAC MD5-96 RFC 2403 Compliant"},
      {3, 0, 2, "HMAC SHA1-96 RFC 2404 Compliant"},
      {3, 0, 0, "32-bit checksum - for test purposes only"},
      {2, 0, 0, "CBC-DES RFC 2405 Compliant"},
      {2, 0, 1, "CBC-Triple-DES RFC 2405 Compliant"},
      {2, 0, 4, "AES Rijndael Algorithm 128-bit, 192-bit, 256-bit key lenghts"},
      {2, 0, 2, "XOR encryption - for test purposes only"},
      {1, 2, 0, "Deflate IPComp Algorithm"},
      {1, 3, 1, "LZS IPComp Algorithm"},
      {4, 0, 6, "Fixup UDP and TCP inbound checksums to support some NAT devices"},
      {4, 0, 7, "Maps UDP Packets from one port to another. Helpful to get around W2K built-in IKE"},
      {4, 0, 9, "Encapsulate ESP packets in UDP packets for NAT traversal."},
  };
  std::uint32_t count = 0;
  const AlgorithmDescriptor* catalogue = crypto_algorithm_catalogue(&count);
  // Fatal on purpose: the loop indexes expected by the catalogue's count and would run past its
  // end if the catalogue were longer.
  ASSERT_EQ(count, std::size(expected));
  for (std::uint32_t k = 0; k < count; ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_EQ(catalogue[k].algorithm_class, expected[k].algorithm_class);
    EXPECT_EQ(catalogue[k].transform, expected[k].transform);
    EXPECT_EQ(catalogue[k].identifier, expected[k].identifier);
    // Compares the text and not the pointers, so any change in the wording of a name fails here.
    EXPECT_STREQ(catalogue[k].name, expected[k].name);
  }
}

}  // namespace
