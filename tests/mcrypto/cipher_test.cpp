// Cipher keys and CBC engines: published vectors through the crypto library's factory, key
// checks, block buffering and zero padding, the engines' states and the wrapper's failures.
#define OPENSSL_SUPPRESS_DEPRECATED  // DES_is_weak_key serves as the independent weak-key check
#include <openssl/des.h>
#include <openssl/evp.h>

#include <random>

#include "mcrypto/cbcengine.h"
#include "mcrypto/cipherkey.h"
#include "mcrypto_test_support.h"

namespace {

using kvvcrypto_known_answers::CipherVector;
using kvvcrypto_known_answers::CipherVectors;
using mCrypto::CipherEngine;
using mCrypto::CipherKey;
using mcryptotest::Bytes;
using mcryptotest::CollectingStream;
using mcryptotest::CryptoLibTest;
using mcryptotest::FromHex;
using mcryptotest::Hex;
using mcryptotest::View;

constexpr int kEncrypt = CRYPTOWRAP_ENCRYPT;
constexpr int kDecrypt = CRYPTOWRAP_DECRYPT;

// What one run through an engine gave. written is the status of the last Write made, and stays
// MSUCCESS when an empty message needs none.
struct Outcome {
  Bytes output;
  StatusCode written = MSUCCESS;
  StatusCode completed = MSUCCESS;
};

// Fixture for the cipher tests. Key makes a key through the library's factory, Engine makes an
// engine on it, and Through joins both for a complete message. Tests of single engine states use
// Key and Engine directly.
class CipherTest : public CryptoLibTest {
 protected:
  TRefPointer<CipherKey> Key(int algorithm, const Bytes& key) {
    TRefPointer<CipherKey> rpKey;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failure the caller goes on with whatever the pointer holds, so Through tests it.
    EXPECT_EQ(lib_->CreateCipherKey(rpKey, algorithm, View(key)), MSUCCESS);
    return rpKey;
  }
  // The engine writes its output to target, so target has to live as long as the engine. The
  // callers declare it first, which destroys it last.
  static TAutoPointer<CipherEngine> Engine(CipherKey& key, int direction, const Bytes& iv, OutputStream& target) {
    TAutoPointer<CipherEngine> apEngine;
    const StatusCode status = direction == kEncrypt ? key.CreateEncryptionEngine(apEngine, View(iv), target)
                                                    : key.CreateDecryptionEngine(apEngine, View(iv), target);
    EXPECT_EQ(status, MSUCCESS);
    return apEngine;
  }
  // One message through one engine, written in pieces cycling through the sizes (empty: at once).
  Outcome Through(int algorithm, const Bytes& key, const Bytes& iv, int direction, const Bytes& input,
              std::vector<std::size_t> pieces = {}) {
    Outcome run;
    TRefPointer<CipherKey> rpKey = Key(algorithm, key);
    // Key has already reported the failure. The caller gets an empty output with both statuses
    // still MSUCCESS.
    if (!rpKey) return run;
    CollectingStream target;
    TAutoPointer<CipherEngine> apEngine = Engine(*rpKey, direction, iv, target);
    if (pieces.empty()) pieces.push_back(input.size());
    // Sizes are used in turn and the last piece is cut to what is left: {5, 13} splits 24 bytes
    // into 5, 13, 5 and 1. A size of 0 must not be passed for a non-empty message, as a list of
    // only zeros would never advance. The first failed Write ends the loop.
    for (std::size_t done = 0, i = 0; done < input.size() && run.written == MSUCCESS; ++i) {
      const std::size_t count = std::min(pieces[i % pieces.size()], input.size() - done);
      run.written = apEngine->Write(ConstByteArray(input.data() + done, static_cast<uint32_t>(count)));
      done += count;
    }
    // Complete is called even after a failed Write, and before the output is taken, since
    // encryption writes its padded last block here.
    run.completed = apEngine->Complete();
    run.output = target.bytes;
    return run;
  }
};

int AlgorithmOf(CRYPTOWRAP_SYMM_CIPHER_TYPE type) {
  switch (type) {
    case CRYPTOWRAP_SYMM_CIPHER_DES_CBC: return mCrypto::kCipherDES;
    case CRYPTOWRAP_SYMM_CIPHER_3DES_EDE_CBC: return mCrypto::kCipher3DES;
    default: return mCrypto::kCipherAES;
  }
}

// ---- Known answers ----

TEST_F(CipherTest, PublishedVectorsBothWaysWholeAndInPieces) {
  for (const CipherVector& v : CipherVectors()) {
    SCOPED_TRACE(v.name);
    const int algorithm = AlgorithmOf(v.type);
    const Bytes key = FromHex(v.key), iv = FromHex(v.iv);
    const Bytes plain = FromHex(v.plaintext), cipher = FromHex(v.ciphertext);
    // The list covers one write, single bytes, pieces that meet an 8-byte boundary after 1 + 7,
    // and pieces that straddle blocks. The first element names its type because the list's type is
    // deduced from it; a bare {1} would give none.
    for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{}, {1}, {1, 7, 8}, {5, 13}}) {
      SCOPED_TRACE(testing::PrintToString(pieces));
      const Outcome encrypted = Through(algorithm, key, iv, kEncrypt, plain, pieces);
      EXPECT_EQ(encrypted.written, MSUCCESS);
      EXPECT_EQ(encrypted.completed, MSUCCESS);
      EXPECT_EQ(Hex(encrypted.output), Hex(cipher));
      const Outcome decrypted = Through(algorithm, key, iv, kDecrypt, cipher, pieces);
      EXPECT_EQ(decrypted.completed, MSUCCESS);
      EXPECT_EQ(Hex(decrypted.output), Hex(plain));
    }
  }
}

TEST_F(CipherTest, KeysReportTheirAlgorithm) {
  // The expected values are written as plain numbers, so a change to the constants themselves
  // fails here too.
  EXPECT_EQ(Key(mCrypto::kCipherDES, FromHex("0123456789abcdef"))->GetAlgorithm(), 1);
  EXPECT_EQ(Key(mCrypto::kCipher3DES, FromHex("0123456789abcdef 23456789abcdef01 456789abcdef0123"))->GetAlgorithm(), 2);
  for (const char* aes : {"00*16", "00*24", "00*32"}) EXPECT_EQ(Key(mCrypto::kCipherAES, FromHex(aes))->GetAlgorithm(), 3);
}

// ---- Padding and partial blocks ----

TEST_F(CipherTest, EncryptionPadsTheLastBlockWithZeros) {
  const Bytes key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
  const Bytes message = FromHex("4e6f772069732074 68652074696d65");  // 15 bytes
  Bytes padded = message;
  padded.push_back(0);
  // The first 13 bytes must encrypt like the same 13 followed by three explicit zeros, which fill
  // the second 8-byte block.
  EXPECT_EQ(Hex(Through(mCrypto::kCipherDES, key, iv, kEncrypt, Bytes(message.begin(), message.begin() + 13)).output),
            Hex(Through(mCrypto::kCipherDES, key, iv, kEncrypt, FromHex("4e6f772069732074 68652074690000 00")).output));
  // The size is checked separately, because the comparison above would also hold if both outputs
  // were empty.
  EXPECT_EQ(Through(mCrypto::kCipherDES, key, iv, kEncrypt, Bytes(message.begin(), message.begin() + 13)).output.size(),
            16u);
  EXPECT_EQ(Hex(Through(mCrypto::kCipherDES, key, iv, kEncrypt, message).output),
            Hex(Through(mCrypto::kCipherDES, key, iv, kEncrypt, padded).output));
  // Whole blocks get no extra block.
  EXPECT_EQ(Through(mCrypto::kCipherDES, key, iv, kEncrypt, padded).output.size(), 16u);
  // No input means no block to pad, so nothing is written, not even a block of zeros.
  EXPECT_TRUE(Through(mCrypto::kCipherDES, key, iv, kEncrypt, Bytes{}).output.empty());
}

TEST_F(CipherTest, ZeroPaddingMatchesOpenSsl) {
  // AES-128-CBC of 20 bytes against OpenSSL's EVP over the same bytes and 12 zeros, no padding.
  const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c"), iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes message = FromHex("6bc1bee22e409f96e93d7e117393172a aabbccdd");
  Bytes expected(32);
  Bytes padded = message;
  padded.resize(32, 0);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  int produced = 0, tail = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(evp, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
  // Must come before the update. With OpenSSL's default padding, 32 bytes of input would produce a
  // further block, 48 bytes in all, and overrun expected.
  ASSERT_EQ(EVP_CIPHER_CTX_set_padding(evp, 0), 1);
  ASSERT_EQ(EVP_EncryptUpdate(evp, expected.data(), &produced, padded.data(), 32), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(evp, expected.data() + produced, &tail), 1);
  EVP_CIPHER_CTX_free(evp);
  // The 20 bytes go in as 3, 16 and 1. The second write completes the first block with 13 of its
  // bytes and leaves 3 buffered; the last adds one, and 12 zeros fill the block.
  EXPECT_EQ(Hex(Through(mCrypto::kCipherAES, key, iv, kEncrypt, message, {3, 16}).output), Hex(expected));
}

TEST_F(CipherTest, CiphertextWithAPartialBlockIsMalformed) {
  const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c"), iv = FromHex("00*16");
  const Bytes cipher = Through(mCrypto::kCipherAES, key, iv, kEncrypt, FromHex("5a*32")).output;
  ASSERT_EQ(cipher.size(), 32u);
  // 20 bytes: the whole block is deciphered, the 4-byte tail is an error, not a shorter message.
  const Outcome run = Through(mCrypto::kCipherAES, key, iv, kDecrypt, Bytes(cipher.begin(), cipher.begin() + 20));
  // A write can't tell whether the rest of the block is still to come, so the short tail is
  // reported only by Complete. The first block has reached the target by then, so a caller must
  // not accept the output before Complete succeeds.
  EXPECT_EQ(run.written, MSUCCESS);
  EXPECT_EQ(run.completed, MERR_MALFORMED);
  EXPECT_EQ(Hex(run.output), Hex(FromHex("5a*16")));
  EXPECT_TRUE(Logged("mCrypto::CBCDecryptionEngine::Complete: *ERROR* ciphertext ends in a partial block of 4 bytes"));
  // Pieces of 7 bytes never match a block, yet this succeeds: only the total length has to be a
  // multiple of 16.
  const Outcome whole = Through(mCrypto::kCipherAES, key, iv, kDecrypt, cipher, {7});
  EXPECT_EQ(whole.completed, MSUCCESS);
  EXPECT_EQ(Hex(whole.output), Hex(FromHex("5a*32")));
}

// ---- Key checks ----

TEST_F(CipherTest, KeyLengthsAreChecked) {
  struct Case {
    int algorithm;
    uint32_t length;
    std::uint32_t message;  // 0: accepted
    const char* text;
  };
  const Case cases[] = {
      {mCrypto::kCipherDES, 8, 0, ""},
      {mCrypto::kCipherDES, 7, 93968335, "DES Key size must be 8 not 7"},
      {mCrypto::kCipherDES, 9, 93968335, "DES Key size must be 8 not 9"},
      {mCrypto::kCipherDES, 0, 93968335, "DES Key size must be 8 not 0"},
      {mCrypto::kCipher3DES, 24, 0, ""},
      {mCrypto::kCipher3DES, 23, 37501930, "3DES Key size must be 24 not 23"},
      {mCrypto::kCipher3DES, 8, 37501930, "3DES Key size must be 24 not 8"},
      {mCrypto::kCipherAES, 16, 0, ""},
      {mCrypto::kCipherAES, 24, 0, ""},
      {mCrypto::kCipherAES, 32, 0, ""},
      {mCrypto::kCipherAES, 20, 7752924, "AES Key size must be 16,24, or 32 not 20"},
      {mCrypto::kCipherAES, 15, 7752924, "AES Key size must be 16,24, or 32 not 15"},
      {mCrypto::kCipherAES, 33, 7752924, "AES Key size must be 16,24, or 32 not 33"},
  };
  // Bytes that are no weak key in any 8-byte part.
  const Bytes material = FromHex("0123456789abcdef 23456789abcdef01 456789abcdef0123 0011223344556677 8899aabbccddeeff");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.algorithm) + "/" + std::to_string(c.length));
    // Starting from a valid key shows that a refusal clears the pointer; a null start would prove
    // nothing.
    TRefPointer<CipherKey> rpKey = Key(mCrypto::kCipherAES, FromHex("00*16"));  // must be emptied on refusal
    const StatusCode status = lib_->CreateCipherKey(rpKey, c.algorithm, ConstByteArray(material.data(), c.length));
    if (c.message == 0) {
      EXPECT_EQ(status, MSUCCESS);
      ASSERT_NE(rpKey.Get(), nullptr);
      EXPECT_EQ(rpKey->GetAlgorithm(), c.algorithm);
    } else {
      EXPECT_EQ(status, MERR_INVALID_ARGUMENT);
      EXPECT_EQ(rpKey.Get(), nullptr);
      // The text carries the refused length, so a message logged for one row can't satisfy
      // another.
      EXPECT_TRUE(LoggedAs(0x20, c.message, c.text));
    }
  }
}

// Every byte has odd parity, for example 1f with five bits set and 0e with three. This is the form
// DES_is_weak_key compares with.
const char* const kFips74WeakKeys[] = {
    "0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e", "e0e0e0e0f1f1f1f1",  // weak
    "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",  // semi-weak pairs
    "01e001e001f101f1", "e001e001f101f101", "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
    "011f011f010e010e", "1f011f010e010e01", "e0fee0fef1fef1fe", "fee0fee0fef1fef1",
};

// Weakness by OpenSSL's own table. The key must have at least 8 bytes.
bool OpenSslSaysWeak(Bytes key) {
  DES_cblock block;
  std::memcpy(block, key.data(), 8);
  // DES_is_weak_key compares whole bytes, parity included, so the parity is normalised first.
  // Without this, a weak key with a flipped parity bit would count as ordinary.
  DES_set_odd_parity(&block);
  return DES_is_weak_key(&block) == 1;
}

TEST_F(CipherTest, WeakKeysIgnoreParityAndAgreeWithOpenSsl) {
  // The fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937 random(74);
  for (const char* hex : kFips74WeakKeys) {
    SCOPED_TRACE(hex);
    const Bytes weak = FromHex(hex);
    EXPECT_TRUE(OpenSslSaysWeak(weak));
    for (int variant = 0; variant < 8; ++variant) {
      Bytes key = weak;
      // DES ignores bit 0 of each key byte. Flipping it at random gives eight spellings of the
      // same effective key, and all must be refused.
      for (uint8_t& byte : key) byte ^= static_cast<uint8_t>(random() & 1);  // parity bits only
      EXPECT_TRUE(mCrypto::IsWeakDESKey(key.data())) << Hex(key);
      TRefPointer<CipherKey> rpKey;
      EXPECT_EQ(lib_->CreateCipherKey(rpKey, mCrypto::kCipherDES, View(key)), MERR_INVALID_ARGUMENT);
      EXPECT_EQ(rpKey.Get(), nullptr);
    }
    // One key bit away is an ordinary key.
    for (int bit = 1; bit < 64; bit += 9) {
      Bytes key = weak;
      // Steps of nine move one byte and one bit on each time: 1 is bit 1 of byte 0, 10 is bit 2 of
      // byte 1, and 55 is bit 7 of byte 6. Bit 0 is avoided because a parity change would leave
      // the key weak.
      key[static_cast<std::size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8 == 0 ? 1 : bit % 8));
      EXPECT_FALSE(mCrypto::IsWeakDESKey(key.data())) << Hex(key);
      EXPECT_FALSE(OpenSslSaysWeak(key)) << Hex(key);
    }
  }
  EXPECT_TRUE(LoggedAs(0x20, 28388785, "DES Key is weak key"));
  // Random keys are almost certainly ordinary ones, so this loop mainly looks for keys refused
  // wrongly; the table above covers the weak ones.
  for (int i = 0; i < 2000; ++i) {
    Bytes key(8);
    for (uint8_t& byte : key) byte = static_cast<uint8_t>(random());
    ASSERT_EQ(mCrypto::IsWeakDESKey(key.data()), OpenSslSaysWeak(key)) << Hex(key);
  }
}

TEST_F(CipherTest, TripleDesRefusesAWeakPartButNotEqualParts) {
  const std::string good = "0123456789abcdef";
  for (int part = 0; part < 3; ++part) {
    SCOPED_TRACE(part);
    std::string hex;
    // Builds 48 hex digits with the weak part in first, second or third place. That part is
    // 1fe01fe00ef10ef1 from the table with its last bit cleared, so the check has to ignore parity
    // here too.
    for (int i = 0; i < 3; ++i) hex += i == part ? "1fe01fe00ef10ef0" : good;  // semi-weak, parity off
    TRefPointer<CipherKey> rpKey;
    EXPECT_EQ(lib_->CreateCipherKey(rpKey, mCrypto::kCipher3DES, View(FromHex(hex))), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(rpKey.Get(), nullptr);
  }
  EXPECT_TRUE(LoggedAs(0x20, 28889156, "3DES Key is weak key"));
  // One DES key three times is plain DES, and is accepted.
  const Bytes iv = FromHex("1234567890abcdef"), message = FromHex("4e6f772069732074 68652074696d6520");
  const Outcome single = Through(mCrypto::kCipherDES, FromHex(good), iv, kEncrypt, message);
  // Triple DES encrypts, decrypts and encrypts. With three equal keys the second step undoes the
  // first, leaving one encryption.
  const Outcome triple = Through(mCrypto::kCipher3DES, FromHex(good + good + good), iv, kEncrypt, message);
  EXPECT_EQ(triple.completed, MSUCCESS);
  EXPECT_EQ(Hex(triple.output), Hex(single.output));
  // The fixed answer is needed because the comparison above would still pass if both ciphers were
  // wrong in the same way.
  EXPECT_EQ(Hex(single.output), "e5c7cdde872bf27c43e934008c389c0f");
}

// ---- Engine states ----

TEST_F(CipherTest, ClosedEngineRefusesWritesButCompletes) {
  TRefPointer<CipherKey> rpKey = Key(mCrypto::kCipherAES, FromHex("00*16"));
  CollectingStream target;
  TAutoPointer<CipherEngine> apEngine = Engine(*rpKey, kEncrypt, FromHex("00*16"), target);
  // The bytes are a temporary that is gone after this statement, so the engine has to keep its own
  // copy of a partial block.
  ASSERT_EQ(apEngine->Write(View(FromHex("01*5"))), MSUCCESS);
  apEngine->Close();
  EXPECT_EQ(apEngine->Write(View(FromHex("01*16"))), MERR_WRONG_STATE);
  EXPECT_TRUE(LoggedAs(0x20, 99353942, "Stream is not open."));
  EXPECT_TRUE(target.bytes.empty());
  EXPECT_EQ(apEngine->Complete(), MSUCCESS);
  // The refused 16 bytes left no trace. Had they been buffered, 5 + 16 bytes would have been
  // padded to 32.
  EXPECT_EQ(target.bytes.size(), 16u);  // the 5 buffered bytes, padded
  ASSERT_EQ(apEngine->Flush(), MSUCCESS);
  // Flush is passed on to the target, even after the engine was closed and completed.
  EXPECT_EQ(target.flushes, 1);
}

TEST_F(CipherTest, CompletedEngineIsSpent) {
  TRefPointer<CipherKey> rpKey = Key(mCrypto::kCipher3DES, FromHex("0123456789abcdef 23456789abcdef01 456789abcdef0123"));
  for (int direction : {kEncrypt, kDecrypt}) {
    SCOPED_TRACE(direction);
    const std::string side = direction == kEncrypt ? "CBCEncryptionEngine" : "CBCDecryptionEngine";
    CollectingStream target;
    TAutoPointer<CipherEngine> apEngine = Engine(*rpKey, direction, FromHex("00*8"), target);
    // Exactly one 8-byte block, so that decryption can complete too; a partial one would end as
    // malformed.
    ASSERT_EQ(apEngine->Write(View(FromHex("77*8"))), MSUCCESS);
    ASSERT_EQ(apEngine->Complete(), MSUCCESS);
    EXPECT_EQ(apEngine->Complete(), MERR_WRONG_STATE);
    EXPECT_TRUE(Logged("mCrypto::" + side + "::Complete: *ERROR* cipher not initialized"));
    // A whole block is written so that the call reaches the cipher. The size below shows that
    // neither refused call added output.
    EXPECT_EQ(apEngine->Write(View(FromHex("77*8"))), MERR_WRONG_STATE);
    EXPECT_TRUE(Logged("mCrypto::" + side + "::CBCProcessBlock: *ERROR* cipher not initialized"));
    EXPECT_EQ(target.bytes.size(), 8u);
  }
}

TEST_F(CipherTest, RefusedIvLeavesAnUninitialisedEngine) {
  TRefPointer<CipherKey> rpKey = Key(mCrypto::kCipherDES, FromHex("0123456789abcdef"));
  CollectingStream target;
  // DES takes an 8-byte IV; the factory still hands out the engine, which refuses every block.
  TAutoPointer<CipherEngine> apEngine = Engine(*rpKey, kDecrypt, FromHex("00*16"), target);
  // Engine has already expected MSUCCESS from the factory, so a bad IV isn't visible in that
  // status. It shows in the log and at the first block.
  ASSERT_NE(apEngine.Get(), nullptr);
  EXPECT_TRUE(Logged("mCrypto::DESCBCDecryptionEngine::<ctor>: *ERROR* cryptowrap_symm_cipher_initialize() returned 10011"));
  EXPECT_EQ(apEngine->Write(View(FromHex("01*3"))), MSUCCESS);  // only buffered
  // With the 3 bytes buffered before, these 8 fill a block, and only then is the missing cipher
  // noticed.
  EXPECT_EQ(apEngine->Write(View(FromHex("01*8"))), MERR_WRONG_STATE);
  EXPECT_EQ(apEngine->Complete(), MERR_WRONG_STATE);
  EXPECT_TRUE(target.bytes.empty());
}

TEST_F(CipherTest, FailuresOfTheTargetAndTheWrapperAreReturned) {
  TRefPointer<CipherKey> rpKey = Key(mCrypto::kCipherAES, FromHex("00*32"));
  const Bytes iv = FromHex("00*16");
  {
    CollectingStream target;
    // The second write to the target fails. The 48 bytes are three blocks, each passed on by
    // itself, so 16 bytes arrive, the error comes back from Write, and the third block is not
    // delivered.
    target.failAtWrite = 2;
    TAutoPointer<CipherEngine> apEngine = Engine(*rpKey, kEncrypt, iv, target);
    EXPECT_EQ(apEngine->Write(View(FromHex("01*48"))), MERR_IO);
    EXPECT_EQ(target.bytes.size(), 16u);
  }
  {
    CollectingStream target;
    TAutoPointer<CipherEngine> apEngine = Engine(*rpKey, kEncrypt, iv, target);
    // The last argument lets one call succeed before the fault, which is why one block still
    // arrives. The wrapper's own code appears only in the log; the caller gets MERR_FAILED.
    wrapfaults::FailNext("cryptowrap_symm_cipher_process_block", CRYPTOWRAP_ERR_INIT_NOT_CALLED, 1);
    EXPECT_EQ(apEngine->Write(View(FromHex("01*48"))), MERR_FAILED);
    EXPECT_TRUE(Logged("mCrypto::AESCBCEncryptionEngine::EncryptBlock: *ERROR* "
                       "cryptowrap_symm_cipher_process_block() returned 10077"));
    EXPECT_EQ(target.bytes.size(), 16u);
  }
  {
    // A failed completion of the wrapper is only a warning: the message is complete.
    CollectingStream target;
    TAutoPointer<CipherEngine> apEngine = Engine(*rpKey, kDecrypt, iv, target);
    ASSERT_EQ(apEngine->Write(View(FromHex("01*16"))), MSUCCESS);
    // Set after the write, so that the block is deciphered normally and only the wrapper's
    // completion fails.
    wrapfaults::FailNext("cryptowrap_symm_cipher_complete", CRYPTOWRAP_ERR_FAILED);
    EXPECT_EQ(apEngine->Complete(), MSUCCESS);
    EXPECT_TRUE(LoggedAs(0x30, 0, "mCrypto::AESCBCDecryptionEngine::Complete: *WARNING* "
                                  "cryptowrap_symm_cipher_complete() returned 10001"));
    // The engine is spent even though the wrapper's completion failed, so Complete can't be
    // retried.
    EXPECT_EQ(apEngine->Complete(), MERR_WRONG_STATE);
  }
}

TEST_F(CipherTest, OnlyNoPaddingIsOffered) {
  TRefPointer<CipherKey> rpKey = Key(mCrypto::kCipherAES, FromHex("00*16"));
  CollectingStream target;
  TAutoPointer<CipherEngine> apEngine;
  // The last argument selects the padding; 1 is refused in both directions and no engine is made.
  // Engine leaves the argument out.
  EXPECT_EQ(rpKey->CreateEncryptionEngine(apEngine, View(FromHex("00*16")), target, 1), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(rpKey->CreateDecryptionEngine(apEngine, View(FromHex("00*16")), target, 1), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(apEngine.Get(), nullptr);
  EXPECT_EQ(rpKey->CreateEncryptionEngine(apEngine, View(FromHex("00*16")), target, 0), MSUCCESS);
}

// Buffer and chaining value must belong to each engine and not to the shared key. Otherwise the
// alternating writes would mix the two messages and neither would match its separate run.
TEST_F(CipherTest, OneKeyServesInterleavedEnginesAndOutlivesItsReference) {
  const Bytes key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes ivA = FromHex("00*16"), ivB = FromHex("ff*16"), message = FromHex("42*40");
  // The expected outputs come from separate runs, each with a key object of its own.
  const Bytes expectedA = Through(mCrypto::kCipherAES, key, ivA, kEncrypt, message).output;
  const Bytes expectedB = Through(mCrypto::kCipherAES, key, ivB, kEncrypt, message).output;
  TRefPointer<CipherKey> rpKey = Key(mCrypto::kCipherAES, key);
  CollectingStream targetA, targetB;
  TAutoPointer<CipherEngine> apA = Engine(*rpKey, kEncrypt, ivA, targetA);
  TAutoPointer<CipherEngine> apB = Engine(*rpKey, kEncrypt, ivB, targetB);
  // Dropped before the first write, so every block below depends on the engines' own hold on the
  // key.
  rpKey.Reset();  // the engines hold the key
  // The step must divide the message size, because each view is a full 10 bytes: 40 bytes make
  // four rounds. No write ends on a block boundary, so both engines carry a partial block between
  // turns.
  for (std::size_t done = 0; done < message.size(); done += 10) {
    ASSERT_EQ(apA->Write(ConstByteArray(message.data() + done, 10)), MSUCCESS);
    ASSERT_EQ(apB->Write(ConstByteArray(message.data() + done, 10)), MSUCCESS);
  }
  ASSERT_EQ(apA->Complete(), MSUCCESS);
  ASSERT_EQ(apB->Complete(), MSUCCESS);
  EXPECT_EQ(Hex(targetA.bytes), Hex(expectedA));
  EXPECT_EQ(Hex(targetB.bytes), Hex(expectedB));
}

}  // namespace
