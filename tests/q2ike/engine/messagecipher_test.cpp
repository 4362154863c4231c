/*
 * Checks how whole messages and single payload bodies are encrypted, decrypted and stripped of
 * padding, with real 3DES and AES keys. A test session gives the code under test its cipher
 * engines, IVs and byte accounting, and its own Encrypt produces a plain CBC result to compare
 * against. Whole-message calls take the IV from the caller and hand the next one back, while
 * payload calls read and move the two IVs stored in the session. The crypto library must be
 * initialised before a session creates its key, so the fixture does that once for the suite.
 */
#include "q2ike/engine/messagecipher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine_test_support.h"
#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "q2ike/engine/isakmpmessage.h"

using namespace enginetest;

namespace {

// A phase-1 session's cipher over real CBC keys; the payload ciphers of both directions share a
// key so that what one side encrypts the other decrypts.
class TestSession : public C_SessionCipher {
 public:
  // Both payload IVs start as one block of 0x5A, so a body encrypted from the own IV decrypts from
  // the peer IV without any exchange of IVs. Fatal assertions can't be used in a constructor, so a
  // failed key creation is recorded and construction goes on.
  TestSession(int algorithm, std::uint32_t block, const Bytes& key) : m_block(block) {
    EXPECT_EQ(mCrypto::CryptoLib::m_grpInstance->CreateCipherKey(m_rpKey, algorithm, View(key)), MSUCCESS);
    Bytes iv(block, 0x5A);
    EXPECT_EQ(m_ownPayloadIV.Assign(View(iv), true), MSUCCESS);
    EXPECT_EQ(m_peerPayloadIV.Assign(View(iv), true), MSUCCESS);
  }
  std::uint32_t BlockSize() const override { return m_block; }
  StatusCode CreateEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv, OutputStream& target) override {
    return m_rpKey->CreateEncryptionEngine(engine, iv, target);
  }
  StatusCode CreateDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv, OutputStream& target) override {
    return m_rpKey->CreateDecryptionEngine(engine, iv, target);
  }
  // Starts from the own IV, whereas the decryptor below starts from the peer IV. Encrypting a body
  // therefore leaves the decrypting chain where it was.
  StatusCode CreatePayloadEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) override {
    return m_rpKey->CreateEncryptionEngine(engine, m_ownPayloadIV, target);
  }
  StatusCode CreatePayloadDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) override {
    return m_rpKey->CreateDecryptionEngine(engine, m_peerPayloadIV, target);
  }
  StatusCode SetPayloadIV(const ByteArray& iv) override { return m_ownPayloadIV.Assign(iv, true); }
  StatusCode SetPeerPayloadIV(const ByteArray& iv) override { return m_peerPayloadIV.Assign(iv, true); }
  // With charge false the count stays put, but the configured status is still returned.
  StatusCode ChargeBytes(std::uint32_t bytes, bool charge) override {
    if (charge) charged += bytes;
    return chargeStatus;
  }

  // Plain CBC of whole blocks from an IV, independent of the message functions.
  Bytes Encrypt(const Bytes& iv, const Bytes& plain) {
    // Takes the IV as an argument and touches neither the stored payload IVs nor the charge count,
    // so an expected value can be computed in the middle of a test.
    DynamicByteArray out;
    ExpandingByteArrayOutputStream stream(out);
    TAutoPointer<mCrypto::CipherEngine> engine;
    EXPECT_EQ(m_rpKey->CreateEncryptionEngine(engine, View(iv), stream), MSUCCESS);
    EXPECT_EQ(engine->Write(View(plain)), MSUCCESS);
    EXPECT_EQ(engine->Complete(), MSUCCESS);
    return ToBytes(out);
  }

  std::uint64_t charged = 0;
  StatusCode chargeStatus = MSUCCESS;  // what a charge answers (a failed expiry at the limit)
  DynamicByteArray m_ownPayloadIV;
  DynamicByteArray m_peerPayloadIV;

 private:
  std::uint32_t m_block;
  TRefPointer<mCrypto::CipherKey> m_rpKey;
};

class MessageCipherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS); }
  static void TearDownTestSuite() { mCrypto::CryptoLib::Terminate(); }
};

// Three different 8-byte parts, 24 bytes in all. If two neighbouring parts were equal, triple DES
// would reduce to single DES.
const Bytes k3DESKey = Hex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
const Bytes kAESKey = Hex("009e604a6e419cd6a010ed980eea3d8a");

// A message whose payloads end body bytes after the header (one vendor payload).
Bytes PlainMessage(std::uint32_t body) {
  // The body includes the payload's 4-byte header, so it must be at least 4 or the unsigned
  // subtraction wraps. PlainMessage(41) gives 28 + 4 + 37 = 69 bytes. The flags byte at offset 19
  // and the length field start as zero.
  Bytes m = Cat({Hex("0102030405060708 1112131415161718 0d 10 05 00 01020304 00000000"),
                 Payload(0, Bytes(body - 4, 0x77))});
  return m;
}

// Two messages in a row: each is padded to whole blocks, the IV after one is its last cipher
// block, and the two bodies together are exactly one CBC run from the first IV.
TEST_F(MessageCipherTest, EncryptionChainsTheIVAndPadsWithZeros) {
  // Each cipher gets one body that already fills its blocks and one that doesn't. For 3DES 40
  // stays 40 and 41 grows to 48; for AES 41 grows to 48 and 32 stays 32. A full body gains no
  // extra block.
  struct Case {
    int algorithm;
    std::uint32_t block;
    const Bytes* key;
    std::uint32_t firstBody, secondBody;
    std::uint32_t firstPadded, secondPadded;
  } cases[] = {
      {mCrypto::kCipher3DES, 8, &k3DESKey, 40, 41, 40, 48},
      {mCrypto::kCipherAES, 16, &kAESKey, 41, 32, 48, 32},
  };
  for (const Case& c : cases) {
    TestSession session(c.algorithm, c.block, *c.key);
    const Bytes iv0(c.block, 0x42);
    // Carried through both messages: a call starts from it and overwrites it, and the second
    // message depends on what the first left here.
    DynamicByteArray iv;
    ASSERT_EQ(iv.Assign(View(iv0), true), MSUCCESS);
    Bytes plainAll;
    Bytes cipherAll;
    for (std::uint32_t body : {c.firstBody, c.secondBody}) {
      const Bytes plain = PlainMessage(body);
      DynamicByteArray message;
      ASSERT_EQ(message.Assign(View(plain), true), MSUCCESS);
      ASSERT_EQ(EncryptMessage(session, message, iv, true), MSUCCESS);
      const Bytes sent = ToBytes(message);
      // Picking the expected size by body length works because the two bodies of a case differ.
      const std::uint32_t padded = body == c.firstBody ? c.firstPadded : c.secondPadded;
      ASSERT_EQ(sent.size(), 28u + padded) << body;
      EXPECT_EQ(sent[19] & ISAKMP_FLAG_ENCRYPTION, ISAKMP_FLAG_ENCRYPTION);
      // Only the 19 bytes before the flags must be unchanged.
      EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 19), Bytes(plain.begin(), plain.begin() + 19));
      EXPECT_EQ(ToBytes(iv), Bytes(sent.end() - c.block, sent.end())) << "the IV becomes the last cipher block";

      Bytes paddedPlain(plain.begin() + 28, plain.end());
      paddedPlain.resize(padded, 0);
      plainAll = Cat({plainAll, paddedPlain});
      cipherAll = Cat({cipherAll, Bytes(sent.begin() + 28, sent.end())});
    }
    // Had the second message started again from iv0, its blocks would differ from this single run
    // over both bodies.
    EXPECT_EQ(session.Encrypt(iv0, plainAll), cipherAll);
    // The charge counts padded bodies without the 28-byte headers: 40 + 48 = 88 for 3DES and 48 +
    // 32 = 80 for AES.
    EXPECT_EQ(session.charged, plainAll.size());
  }
}

TEST_F(MessageCipherTest, DecryptionYieldsThePayloadsAndTheNextIV) {
  TestSession session(mCrypto::kCipher3DES, 8, k3DESKey);
  const Bytes iv0(8, 0x42);
  DynamicByteArray iv;
  ASSERT_EQ(iv.Assign(View(iv0), true), MSUCCESS);
  const Bytes plain = PlainMessage(41);
  DynamicByteArray message;
  ASSERT_EQ(message.Assign(View(plain), true), MSUCCESS);
  ASSERT_EQ(EncryptMessage(session, message, iv, false), MSUCCESS);
  EXPECT_EQ(session.charged, 0u);  // the caller asked for no charge

  DynamicByteArray decrypted;
  ExpandingByteArrayOutputStream out(decrypted);
  // The clear header goes into the output first because DecryptMessage adds only the decrypted
  // body, and the size check below needs a header to start walking from.
  ASSERT_EQ(out.Write(ConstByteArray(message.Data(), 28)), MSUCCESS);
  DynamicByteArray nextIV;
  ASSERT_EQ(DecryptMessage(session, out, message, View(iv0), nextIV), MSUCCESS);
  EXPECT_EQ(ToBytes(nextIV), ToBytes(iv));
  // The 41-byte body travels as 48 bytes. Encryption was not charged, so the whole count comes
  // from decryption.
  EXPECT_EQ(session.charged, 48u);
  std::uint32_t size = 0;
  // The decrypted message is 28 + 48 = 76 bytes long; following the payload lengths gives 69,
  // which drops the seven zeros.
  ASSERT_EQ(DetermineUnpaddedSize(decrypted, size), MSUCCESS);
  EXPECT_EQ(size, plain.size());
  EXPECT_EQ(Bytes(decrypted.Data() + 28, decrypted.Data() + size), Bytes(plain.begin() + 28, plain.end()));
}

// A charge that fails (the session's expiry at its kilobyte limit failed) is what both calls give
// back, so that the handler stops there.
TEST_F(MessageCipherTest, AFailedChargeIsTheStatus) {
  TestSession session(mCrypto::kCipher3DES, 8, k3DESKey);
  session.chargeStatus = MERR_FAILED;
  DynamicByteArray iv;
  ASSERT_EQ(iv.Assign(View(Bytes(8, 0x42)), true), MSUCCESS);
  DynamicByteArray message;
  ASSERT_EQ(message.Assign(View(PlainMessage(40)), true), MSUCCESS);
  // The same buffer is decrypted below. Reaching the charge there needs the encryption flag and
  // whole blocks, so the failed call must still have encrypted the message.
  EXPECT_EQ(EncryptMessage(session, message, iv, true), MERR_FAILED);
  DynamicByteArray decrypted;
  ExpandingByteArrayOutputStream out(decrypted);
  DynamicByteArray nextIV;
  EXPECT_EQ(DecryptMessage(session, out, message, View(Bytes(8, 0x42)), nextIV), MERR_FAILED);
}

TEST_F(MessageCipherTest, DecryptionRefusals) {
  TestSession session(mCrypto::kCipher3DES, 8, k3DESKey);
  // The last three cases carry the flag and fail on size: 41 leaves one byte after five 8-byte
  // blocks, 7 is less than one block, and an empty body is refused although zero is a multiple of
  // eight.
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"no encryption flag", Cat({Hex("0102030405060708 1112131415161718 0d 10 05 00 00000000 00000030"), Bytes(16, 1)})},
      {"a body of 41 bytes", Cat({Hex("0102030405060708 1112131415161718 0d 10 05 01 00000000 00000045"), Bytes(41, 1)})},
      {"a body of 7 bytes", Cat({Hex("0102030405060708 1112131415161718 0d 10 05 01 00000000 00000023"), Bytes(7, 1)})},
      {"no body", Hex("0102030405060708 1112131415161718 0d 10 05 01 00000000 0000001c")},
  };
  for (const Case& c : cases) {
    DynamicByteArray decrypted;
    ExpandingByteArrayOutputStream out(decrypted);
    DynamicByteArray nextIV;
    EXPECT_EQ(DecryptMessage(session, out, View(c.message), View(Bytes(8, 0)), nextIV), MERR_MALFORMED) << c.name;
    // A refusal comes before any output or charge. The session is shared by the cases, so one
    // stray charge would also show in those after it.
    EXPECT_EQ(decrypted.Size(), 0u) << c.name;
    EXPECT_EQ(session.charged, 0u) << c.name;
  }
}

TEST(UnpaddedSize, EndsAtTheLastPayload) {
  // The two headers differ in the byte at offset 16, which names the first payload: 0d starts a
  // chain, 00 means there is none.
  const Bytes header = Hex("0102030405060708 1112131415161718 0d 10 05 01 00000000 00000000");
  const Bytes header0 = Hex("0102030405060708 1112131415161718 00 10 05 01 00000000 00000000");
  // The 39 is 28 for the header, 5 for the first payload and 6 for the second; the three zeros
  // after them don't count. The payload past the end claims 16 bytes where 5 remain, and in the
  // last case a further payload is named with no bytes left for its header.
  struct Case {
    const char* name;
    Bytes message;
    StatusCode status;
    std::uint32_t size;
  } cases[] = {
      {"shorter than a header", Bytes(27, 0), MERR_MALFORMED, 0},
      {"no payloads, padding", Cat({header0, Bytes(8, 0)}), MSUCCESS, 28},
      {"two payloads, then padding", Cat({header, Payload(8, Hex("aa")), Payload(0, Hex("bbbb")), Bytes(3, 0)}), MSUCCESS,
       39},
      {"a payload past the end", Cat({header, Hex("00 00 00 10 aa")}), MERR_MALFORMED, 0},
      {"next payload named after the last", Cat({header, Payload(8, Hex("aa"))}), MERR_MALFORMED, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t size = 0;
    EXPECT_EQ(DetermineUnpaddedSize(View(c.message), size), c.status) << c.name;
    if (c.status == MSUCCESS) {
      EXPECT_EQ(size, c.size) << c.name;
    }
  }
}

TEST_F(MessageCipherTest, PayloadBodiesRoundTripWithCountedPadding) {
  // The last byte counts the padding bytes before it, so there is at least one byte of padding. A
  // body of 16 gets seven zeros and a 7, a whole extra block; a body of 23 gets just a 0.
  struct Case {
    std::uint32_t body;
    std::uint32_t padded;
    std::uint8_t last;
  } cases[] = {{16, 24, 7}, {17, 24, 6}, {0, 8, 7}, {23, 24, 0}};
  for (const Case& c : cases) {
    TestSession session(mCrypto::kCipher3DES, 8, k3DESKey);
    // Copied first, because EncryptPayloadBody moves the own IV to its last cipher block.
    const Bytes ivBefore = ToBytes(session.m_ownPayloadIV);
    Bytes body(c.body);
    for (std::uint32_t i = 0; i < c.body; ++i) body[i] = static_cast<std::uint8_t>(i + 1);
    DynamicByteArray encrypted;
    ASSERT_EQ(EncryptPayloadBody(session, encrypted, View(body)), MSUCCESS);
    ASSERT_EQ(encrypted.Size(), c.padded) << c.body;
    EXPECT_EQ(ToBytes(session.m_ownPayloadIV), Bytes(encrypted.Data() + c.padded - 8, encrypted.Data() + c.padded));
    Bytes expectedPlain = body;
    expectedPlain.resize(c.padded, 0);
    expectedPlain.back() = c.last;
    EXPECT_EQ(session.Encrypt(ivBefore, expectedPlain), ToBytes(encrypted)) << c.body;

    const Bytes payload = Payload(0, ToBytes(encrypted));
    DynamicByteArray decrypted;
    ASSERT_EQ(DecryptPayload(session, decrypted, View(payload)), MSUCCESS) << c.body;
    // The output keeps the payload's four header bytes as received, so the length in them still
    // counts the padding: for a body of 17 it says 28 while 21 bytes come out.
    EXPECT_EQ(ToBytes(decrypted), Cat({Bytes(payload.begin(), payload.begin() + 4), body})) << c.body;
    EXPECT_EQ(ToBytes(session.m_peerPayloadIV), Bytes(payload.end() - 8, payload.end()));
  }
}

TEST_F(MessageCipherTest, PayloadPaddingRefusals) {
  // In the second case the count 3 covers 00 00 01, and the 01 is refused. In the third, seven
  // zeros and a 7 fill the only block, which is valid.
  struct Case {
    const char* name;
    Bytes plain;  // encrypted by the test, then wrapped in a payload
    int lengthDelta;
  } cases[] = {
      {"count 8 with 8-byte blocks", Hex("0102030405060708 0000000000000008"), 0},
      {"a non-zero padding byte", Hex("0102030405060708 0102030400000103"), 0},
      {"count names the whole body", Hex("00000000000000 07"), 0},
      {"header length one short", Hex("0102030405060708 0000000000000007"), -1},
  };
  for (const Case& c : cases) {
    TestSession session(mCrypto::kCipher3DES, 8, k3DESKey);
    // Encrypted from the peer IV because that is where DecryptPayload starts.
    Bytes payload = Payload(0, session.Encrypt(ToBytes(session.m_peerPayloadIV), c.plain));
    // Byte 3 is the low byte of the payload length; in the last case it goes from 20 to 19, so the
    // body is no longer whole blocks.
    payload[3] = static_cast<std::uint8_t>(payload[3] + c.lengthDelta);
    DynamicByteArray decrypted;
    StatusCode status = DecryptPayload(session, decrypted, View(payload));
    if (std::strcmp(c.name, "count names the whole body") == 0) {
      EXPECT_EQ(status, MSUCCESS) << c.name;  // all zeros before the count: an empty body
      EXPECT_EQ(decrypted.Size(), 4u);
    } else {
      EXPECT_EQ(status, MERR_MALFORMED) << c.name;
    }
  }
  // No body, or a partial block: refused before anything is decrypted.
  TestSession session(mCrypto::kCipher3DES, 8, k3DESKey);
  for (const Bytes& payload : {Payload(0, {}), Payload(0, Bytes(7, 0)), Payload(0, Bytes(12, 0))}) {
    DynamicByteArray decrypted;
    EXPECT_EQ(DecryptPayload(session, decrypted, View(payload)), MERR_MALFORMED) << payload.size();
  }
}

}  // namespace
