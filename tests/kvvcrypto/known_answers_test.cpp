// Every cipher and hash type against published answers: whole, in pieces and in place.
#include "kvvcrypto/known_answers.h"
#include "wrapper_fixture.h"

#include <algorithm>

namespace {

using namespace kvvcrypto_known_answers;

unsigned BlockSize(CRYPTOWRAP_SYMM_CIPHER_TYPE type) {
  return type == CRYPTOWRAP_SYMM_CIPHER_DES_CBC || type == CRYPTOWRAP_SYMM_CIPHER_3DES_EDE_CBC ? 8 : 16;
}

// Runs a cipher over `input` in pieces of `pieceBlocks` blocks, writing to `output` (which may be
// the input itself).
testing::AssertionResult CipherInPieces(CryptoWrap_Lib_Ctx* lib, const CipherVector& v, int direction,
                                        const unsigned char* input, unsigned size, unsigned char* output,
                                        unsigned pieceBlocks) {
  const Bytes key = FromHex(v.key);
  const Bytes iv = FromHex(v.iv);
  CryptoWrap_Symm_Cipher_Ctx* ctx = nullptr;
  CryptoWrapResult result = cryptowrap_symm_cipher_initialize(lib, v.type, direction, 0, key.data(), key.size(),
                                                              iv.data(), iv.size(), &ctx);
  if (result != 0) return testing::AssertionFailure() << "initialise returned " << result;
  const unsigned piece = pieceBlocks * BlockSize(v.type);
  for (unsigned offset = 0; offset < size; offset += piece) {
    const unsigned length = std::min(piece, size - offset);
    unsigned produced = 0;
    result = cryptowrap_symm_cipher_process_block(ctx, input + offset, length, output + offset, &produced);
    if (result != 0 || produced != length) {
      cryptowrap_symm_cipher_terminate(ctx);
      return testing::AssertionFailure() << "piece at " << offset << ": result " << result << ", produced " << produced;
    }
  }
  unsigned tail = 99;
  result = cryptowrap_symm_cipher_complete(ctx, output + size, &tail);
  cryptowrap_symm_cipher_terminate(ctx);
  if (result != 0 || tail != 0) return testing::AssertionFailure() << "complete " << result << ", tail " << tail;
  return testing::AssertionSuccess();
}

class KnownAnswers : public WrapperTest {};

TEST_F(KnownAnswers, SelfTestPassesEveryVector) {
  std::vector<std::string> failures;
  EXPECT_TRUE(RunKnownAnswers(lib_, [&](const std::string& name, bool passed) {
    if (!passed) failures.push_back(name);
  }));
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(KnownAnswers, CiphersInPiecesAndInPlace) {
  for (const CipherVector& v : CipherVectors()) {
    for (int direction : {CRYPTOWRAP_ENCRYPT, CRYPTOWRAP_DECRYPT}) {
      const Bytes input = FromHex(direction == CRYPTOWRAP_ENCRYPT ? v.plaintext : v.ciphertext);
      const Bytes expected = FromHex(direction == CRYPTOWRAP_ENCRYPT ? v.ciphertext : v.plaintext);
      for (unsigned blocks : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::string(v.name) + (direction ? " decrypt" : " encrypt") + " in pieces of " +
                     std::to_string(blocks) + " blocks");
        const unsigned size = static_cast<unsigned>(input.size());
        Bytes output(size);
        ASSERT_TRUE(CipherInPieces(lib_, v, direction, input.data(), size, output.data(), blocks));
        EXPECT_EQ(ToHex(output.data(), size), ToHex(expected.data(), expected.size()));

        Bytes same = input;  // in place: one buffer is both input and output
        ASSERT_TRUE(CipherInPieces(lib_, v, direction, same.data(), size, same.data(), blocks));
        EXPECT_EQ(ToHex(same.data(), size), ToHex(expected.data(), expected.size()));
      }
    }
  }
}

TEST_F(KnownAnswers, PartialBlockIsAnErrorNotASilentDrop) {
  const CipherVector& v = CipherVectors()[0];
  const Bytes key = FromHex(v.key), iv = FromHex(v.iv), input = FromHex(v.plaintext);
  CryptoWrap_Symm_Cipher_Ctx* ctx = nullptr;
  ASSERT_EQ(cryptowrap_symm_cipher_initialize(lib_, v.type, CRYPTOWRAP_ENCRYPT, 0, key.data(), key.size(), iv.data(),
                                              iv.size(), &ctx),
            0);
  unsigned char out[64] = {};
  unsigned produced = 0;
  EXPECT_TRUE(cryptowrap_is_error(cryptowrap_symm_cipher_process_block(ctx, input.data(), 15, out, &produced)));
  cryptowrap_symm_cipher_terminate(ctx);
}

TEST_F(KnownAnswers, HashesInPieces) {
  for (const HashVector& v : HashVectors()) {
    const Bytes key = FromHex(v.key);
    const Bytes message = FromHex(v.message);
    for (unsigned piece : {1u, 7u, 8u}) {
      if (message.size() > 100000 && piece < 8) continue;  // a million one-byte calls prove nothing more
      SCOPED_TRACE(std::string(v.name) + " in pieces of " + std::to_string(piece));
      CryptoWrap_Hash_Ctx* ctx = nullptr;
      ASSERT_EQ(cryptowrap_hash_initialize(lib_, v.type, key.data(), key.size(), &ctx), 0);
      for (std::size_t offset = 0; offset < message.size(); offset += piece) {
        const unsigned length = std::min<std::size_t>(piece, message.size() - offset);
        ASSERT_EQ(cryptowrap_hash_process_block(ctx, message.data() + offset, length), 0);
      }
      unsigned char digest[20 + 4];
      std::fill(std::begin(digest), std::end(digest), 0xEE);
      unsigned length = 0;
      ASSERT_EQ(cryptowrap_hash_complete(ctx, digest, &length), 0);
      cryptowrap_hash_terminate(ctx);
      EXPECT_EQ(ToHex(digest, length), ToHex(FromHex(v.digest).data(), FromHex(v.digest).size()));
      // Nothing is written past the digest.
      EXPECT_TRUE(std::all_of(digest + length, std::end(digest), [](unsigned char b) { return b == 0xEE; }));
    }
  }
}

}  // namespace
