/*
 * Checks the phase-1 payload code in both directions: what the Append functions write is compared
 * with hand-written bytes, and the readers get valid, short and unknown input, with their outputs
 * checked after refusals too. The authentication hash is computed for both roles and then matched
 * against altered copies. Two outside programs serve as independent judges, tshark for a long
 * identity and Python for the hashes; without them the test concerned is skipped from that point.
 */
#include "q2ike/engine/phase1/phase1payloads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "mcrypto/cryptolib.h"
#include "support/isakmp_tshark.h"

using namespace enginetest;

namespace {

class Phase1PayloadsTest : public ::testing::Test {
 protected:
  // Runs once before the first test; AuthenticationHashes needs the library instance for its keyed
  // hashes.
  static void SetUpTestSuite() { ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS); }
};

// Puts a newly built identity under a counted reference at once, so the case tables can create
// their identities inside the initialiser.
TRefPointer<C_Identity> Held(C_Identity* identity) {
  TRefPointer<C_Identity> rp;
  rp = identity;
  return rp;
}

TEST_F(Phase1PayloadsTest, IDPayloadsReadBack) {
  StatusCode s = MSUCCESS;
  struct Case {
    const char* name;
    TRefPointer<C_Identity> identity;
    // What follows the four-byte generic header: ID type, protocol, port, data. In the IPv4 row 01
    // is the type, 11 hex is protocol 17, 01f4 is port 500 and 0a000002 is 10.0.0.2.
    Bytes body;
  } cases[] = {
      {"IPv4, UDP 500", Held(new C_IdentityIPv4(s, IPAddress(10, 0, 0, 2), 17, 500)), Hex("01 11 01f4 0a000002")},
      {"FQDN", Held(new C_IdentityFQDN(s, TStringRef("gw.example.net"), 0, 0)),
       Cat({Hex("02 00 0000"), Bytes{'g', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'n', 'e', 't'}})},
      {"KEY_ID", Held(new C_IdentityKeyID(s, TStringRef("grp"), 17, 500)), Hex("0b 11 01f4 677270")},
  };
  ASSERT_EQ(s, MSUCCESS);
  for (const Case& c : cases) {
    DynamicByteArray message;
    ASSERT_EQ(AppendIDPayload(8, *c.identity, message), MSUCCESS) << c.name;
    EXPECT_EQ(ToBytes(message), Payload(8, c.body)) << c.name;
    TRefPointer<C_Identity> back;
    // The last argument tells whether the view starts with the generic header. Both forms must
    // give an identity that compares equal, which Compare reports as 0.
    ASSERT_EQ(ParseIDPayload(message, back, true), MSUCCESS) << c.name;
    EXPECT_EQ(back->Compare(*c.identity, false), 0) << c.name;
    ASSERT_EQ(ParseIDPayload(View(c.body), back, false), MSUCCESS) << c.name;
    EXPECT_EQ(back->Compare(*c.identity, false), 0) << c.name;
  }
}

// The shortest valid body is 4 bytes: type, protocol and port. The first two rows are one byte
// short of that, with the header (7 of 8) and without it (3 of 4). The third has a correct length
// of 12, so only its type, c8 hex or 200, can be refused.
TEST_F(Phase1PayloadsTest, ShortOrUnknownIDPayloads) {
  struct Case {
    const char* name;
    Bytes view;
    bool header;
  } cases[] = {
      {"7 bytes with the header", Hex("00 00 0007 01 11 01"), true},
      {"3 bytes of body", Hex("01 11 01"), false},
      {"ID type 200", Hex("00 00 000c c8 00 0000 01020304"), true},
  };
  for (const Case& c : cases) {
    TRefPointer<C_Identity> back;
    EXPECT_EQ(ParseIDPayload(View(c.view), back, c.header), MERR_MALFORMED) << c.name;
    EXPECT_EQ(back.Get(), nullptr) << c.name;
  }
}

// An identity whose body passes the 256 bytes the payload was once built in is written whole; one
// that cannot fit a payload at all is refused with nothing appended.
TEST_F(Phase1PayloadsTest, LongIdentitiesAreNeverCut) {
  StatusCode s = MSUCCESS;
  const std::string dn = "CN=" + std::string(300, 'a') + ", O=Example Organisation, C=DE";
  TRefPointer<C_Identity> name = Held(new C_IdentityDERASN1DN(s, TStringRef(dn.c_str()), 0, 0));
  ASSERT_EQ(s, MSUCCESS);
  DynamicByteArray message;
  ASSERT_EQ(AppendIDPayload(0, *name, message), MSUCCESS);
  EXPECT_GT(message.Size(), 300u);
  TRefPointer<C_Identity> back;
  ASSERT_EQ(ParseIDPayload(message, back, true), MSUCCESS);
  EXPECT_EQ(back->Compare(*name, false), 0);

  // The payload length field has 16 bits and ends at 65535, so 70000 bytes of data cannot be
  // described by it.
  const std::string huge(70000, 'k');
  TRefPointer<C_Identity> keyId = Held(new C_IdentityKeyID(s, TStringRef(huge.c_str()), 0, 0));
  ASSERT_EQ(s, MSUCCESS);
  DynamicByteArray refused;
  EXPECT_LT(AppendIDPayload(0, *keyId, refused), 0);
  EXPECT_EQ(refused.Size(), 0u);

  // Placed last so that the round trip and the refusal above are checked even where the tools are
  // missing.
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark or text2pcap is not installed";
  const Bytes bytes = ToBytes(message);
  // The first 4 bytes, our generic header, are left out because the wrapper writes one itself; the
  // length tshark reports must therefore equal the size of the whole message. ID type 9 is a
  // DER-encoded distinguished name.
  auto lines = kvtest::TsharkFields({kvtest::WrapInISAKMP(5, 2, Bytes(bytes.begin() + 4, bytes.end()))},
                                    {"isakmp.id.type", "isakmp.payloadlength"});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], "9\t" + std::to_string(bytes.size())) << (*lines)[0];
}

TEST_F(Phase1PayloadsTest, NoncesCertificatesAndRequests) {
  std::uint8_t nonce[kNonceBufferSize];
  std::uint32_t length = 0;
  // 8 to 256 bytes; a refused nonce leaves the length as it was.
  const struct {
    std::uint32_t size;
    StatusCode status;
    std::uint32_t length;
  } nonces[] = {{256, MSUCCESS, 256}, {257, MERR_MALFORMED, 256}, {8, MSUCCESS, 8},
                {7, MERR_MALFORMED, 8},  {0, MERR_MALFORMED, 8}};
  // length is carried from row to row on purpose, so the order matters: the 257-byte nonce must
  // leave the 256 of the row before, and the 7-byte one the 8.
  for (const auto& c : nonces) {
    EXPECT_EQ(ReadNonce(View(Bytes(c.size, 7)), nonce, length), c.status) << c.size;
    EXPECT_EQ(length, c.length) << c.size;
  }

  struct RequestCase {
    const char* name;
    Bytes payload;
    StatusCode status;
    bool requested;
    std::uint32_t type;
  } requests[] = {
      {"PKCS #7", Payload(0, {1}), MSUCCESS, true, 1},
      {"X.509 signature with an authority", Payload(0, {4, 0x30, 0x00}), MSUCCESS, true, 4},
      {"X.509 key exchange", Payload(0, {5}), MSUCCESS, true, 5},
      {"type 2 is ignored", Payload(0, {2}), MSUCCESS, false, 4},
      {"no type byte", Payload(0, {}), MERR_MALFORMED, false, 4},
  };
  for (const RequestCase& c : requests) {
    // Both outputs start with values a wrong reader would leave visible: requested must turn false
    // for an ignored or malformed request, while type must keep its 4.
    std::uint32_t type = 4;
    bool requested = true;
    EXPECT_EQ(ReadCertRequestPayload(View(c.payload), type, requested), c.status) << c.name;
    EXPECT_EQ(requested, c.requested) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }

  std::uint32_t encoding = 0;
  ConstByteArray certificate;
  EXPECT_EQ(ReadCertPayload(View(Payload(0, {})), encoding, certificate), MERR_MALFORMED);
  // Kept in a variable because certificate is a view into these bytes and is read after the call.
  const Bytes cert = Payload(0, {4, 0x30, 0x82});
  ASSERT_EQ(ReadCertPayload(View(cert), encoding, certificate), MSUCCESS);
  EXPECT_EQ(encoding, 4u);
  EXPECT_EQ(ToBytes(certificate), Hex("3082"));

  DynamicByteArray request;
  ASSERT_EQ(AppendCertRequestPayload(13, 4, request), MSUCCESS);
  EXPECT_EQ(ToBytes(request), Hex("0d 00 0005 04"));
  DynamicByteArray certPayload;
  ASSERT_EQ(AppendCertPayload(0, 1, View(Hex("3082")), certPayload), MSUCCESS);
  EXPECT_EQ(ToBytes(certPayload), Hex("00 00 0007 01 3082"));
}

// Computes the expected HMAC in a separate process. Key and data travel as hex digits on the
// command line, which need no shell quoting, and the printed digest is turned back into bytes.
Bytes PythonHMAC(const char* hash, const Bytes& key, const Bytes& data) {
  const std::string command = std::string("python3 -c \"import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
                                          "bytes.fromhex(sys.argv[2]), hashlib.") +
                              hash + ").hexdigest())\" " + HexText(key) + " " + HexText(data);
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return Hex(out);
}

// HASH_I and HASH_R for fixed inputs, against Python's hmac; the received hash is compared on its
// first hash-size bytes only.
TEST_F(Phase1PayloadsTest, AuthenticationHashes) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const Bytes skeyid = Hex("5a5a5a5a 01020304 05060708 090a0b0c 0d0e0f10");
  const Bytes gxi(96, 0x11), gxr(96, 0x22);
  const Bytes ckyI = Hex("0102030405060708"), ckyR = Hex("a1a2a3a4a5a6a7a8");
  const Bytes saib = Hex("00000001 00000001 00000024 01010001");
  const Bytes idii = Hex("01 11 01f4 0a000002"), idir = Hex("01 11 01f4 c0000201");
  for (const auto& [algorithm, name] : {std::pair{mCrypto::kHashSHA1, "sha1"}, std::pair{mCrypto::kHashMD5, "md5"}}) {
    TRefPointer<mCrypto::HMACKeySetup> key;
    ASSERT_EQ(mCrypto::CryptoLib::m_grpInstance->CreateKeyedHash(key, algorithm, mCrypto::kHashModeKeyed, View(skeyid)),
              MSUCCESS);
    std::uint8_t digest[20];
    std::uint32_t size = 0;
    ASSERT_EQ(ComputePhase1Hash(*key, View(gxi), View(gxr), ckyI.data(), ckyR.data(), View(saib), View(idii), digest,
                                size),
              MSUCCESS);
    // Copied out because digest is used again for HASH_R. The size is 20 for SHA-1 and 16 for MD5.
    const Bytes hashI(digest, digest + size);
    EXPECT_EQ(hashI, PythonHMAC(name, skeyid, Cat({gxi, gxr, ckyI, ckyR, saib, idii}))) << name;
    // The responder's hash comes from the same function with the public values and the cookies
    // swapped and the responder's ID; the SA body stays the same for both roles.
    ASSERT_EQ(ComputePhase1Hash(*key, View(gxr), View(gxi), ckyR.data(), ckyI.data(), View(saib), View(idir), digest,
                                size),
              MSUCCESS);
    EXPECT_EQ(Bytes(digest, digest + size), PythonHMAC(name, skeyid, Cat({gxr, gxi, ckyR, ckyI, saib, idir}))) << name;

    EXPECT_TRUE(Phase1HashMatches(View(Cat({hashI, Bytes(4, 9)})), View(hashI), size)) << name;
    Bytes wrong = hashI;
    // Flips one bit in the last byte, so a comparison that stopped early would wrongly accept it.
    wrong.back() ^= 1;
    EXPECT_FALSE(Phase1HashMatches(View(wrong), View(hashI), size)) << name;
    EXPECT_FALSE(Phase1HashMatches(View(Bytes(hashI.begin(), hashI.end() - 1)), View(hashI), size)) << name;
    // Cut short in place: the byte after the view is the right one, so only the size check refuses it.
    EXPECT_FALSE(Phase1HashMatches(ConstByteArray(hashI.data(), size - 1), View(hashI), size)) << name;
  }
}

}  // namespace
