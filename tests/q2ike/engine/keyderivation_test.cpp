// Key derivation against an independent reference (keyderivation_reference.py, hashlib and hmac)
// for fixed inputs: SKEYID of the three method families and the Contivity form, SKEYID_d/a/e, the
// cipher key with its expansion, the initial IV, the revised-mode keys and KEYMAT; then the
// Diffie-Hellman exchange: agreement, exact peer lengths, the library's range refusal, and two
// sides deriving the same keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "engine_test_support.h"
#include "support/strongswan_gateway.h"
#include "tests/mlib/mlib_test_support.h"

namespace {

using enginetest::Bytes;
using enginetest::HexText;
// The size is narrowed to 32 bits, which the short buffers here stay far below. The Bytes passed
// in has to outlive the use of the result, so the tests keep their inputs in named variables.
ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }

// Deterministic filler bytes, different per seed.
Bytes Filler(std::size_t size, std::uint8_t seed) {
  // The same seed gives the same sequence whatever the size, so a shorter result is a prefix of a
  // longer one. Tests therefore use a different seed for each input, and two inputs swapped by
  // mistake change the result.
  Bytes bytes(size);
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform. The 1
  // added to the seed keeps seed 0 from starting at a zero state.
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
    // steps; the lowest one merely alternates.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

// The script is looked for beside this source file, by the path the compiler was given. If that
// path is relative, it resolves against the directory the test is started from.
const std::string kReference = (std::filesystem::path(__FILE__).parent_path() / "keyderivation_reference.py").string();

// Both the interpreter and the script have to be there. Tests that need the reference skip
// themselves when this is false, while the tests without it still run.
bool HavePython() { return std::filesystem::exists("/usr/bin/python3") && std::filesystem::exists(kReference); }

// Runs the reference with name=value arguments; its "name hex" lines as a map.
std::map<std::string, std::string> Reference(const std::vector<std::pair<std::string, std::string>>& arguments) {
  // The command goes through the shell without quoting, so names and values must hold no spaces or
  // shell characters. The callers pass hex text, decimal numbers and plain words.
  std::string command = "/usr/bin/python3 " + kReference;
  for (const auto& [name, value] : arguments) command += " " + name + "=" + value;
  std::map<std::string, std::string> results;
  // Standard error is joined to standard output, so that a complaint of the script is read here
  // too. If the pipe can't be opened the map stays empty, and the callers' comparisons then fail.
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    std::string output;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    pclose(pipe);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first space: "iv 0a0b" becomes the entry iv with the value 0a0b. A line
      // without a space is passed over, and a name printed twice keeps its last value.
      const auto space = line.find(' ');
      if (space != std::string::npos) results[line.substr(0, space)] = line.substr(space + 1);
    }
    if (results.empty()) results["error"] = output;
  }
  return results;
}

// prf(key set-up, "probe"): how the reference shows a key that only lives inside a prf.
std::string Probe(const C_Prf& prf) {
  static const char kProbe[] = "probe";
  // The length 5 leaves out the terminating zero of the string, which would otherwise enter the
  // prf and change the result.
  const ConstByteArray piece(kProbe, 5);
  DynamicByteArray out(true);
  // The null test comes first, since the prf is dereferenced in the same condition. The returned
  // text is no hex string, so a missing key can't match a value of the reference.
  if (!prf || ComputePrf(*prf, &piece, 1, out) < 0) return "(none)";
  return HexText(out);
}

// Fixture that starts the crypto library for each test and ends it afterwards, so no library state
// passes from one test to the next through it.
class KeyDerivationTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
    // A fatal failure in SetUp makes the test framework leave out the test body but still run
    // TearDown.
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    lib_ = mCrypto::CryptoLib::m_grpInstance;
  }
  void TearDown() override {
    // The fixture's own reference is dropped before Terminate, so that it does not hold on to the
    // library instance past its end.
    lib_.Reset();
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }

  TRefPointer<mCrypto::CryptoLib> lib_;
};

// Builds a key-ID identity, or returns a null pointer when the constructor reports a negative
// status. The object is already owned by the pointer at that moment, so it is released on that
// path too.
TRefPointer<C_Identity> KeyID(const char* text, std::uint8_t protocol = 0, std::uint16_t port = 0) {
  StatusCode status = MSUCCESS;
  TRefPointer<C_Identity> id(new C_IdentityKeyID(status, TStringRef(text), protocol, port));
  return status < 0 ? TRefPointer<C_Identity>() : id;
}

// One row of the phase-1 table: the negotiated settings, and the cipher key size they must lead
// to.
struct Phase1Case {
  const char* name;
  std::uint32_t method;
  int hash;
  std::uint32_t encryption;
  // Goes to the derivation as it stands. It is 0 for DES and 3DES, whose key size is fixed, and
  // 128, 192 or 256 for AES.
  std::uint32_t keyBits;
  // Given to the reference but not to the derivation, which has to find the length from the cipher
  // and keyBits: AES with 192 bits means 24 bytes here.
  std::uint32_t keyLength;  // expected cipher key bytes
  bool contivity;
  bool xauth;
};

// The reference's family of a method.
const char* Family(std::uint32_t method) {
  // Maps the method number to the word the script takes. Methods 4 and 5 reach the default, and so
  // would a new number, which therefore needs a case of its own if it belongs to another family.
  switch (method) {
    case 1: case 65001: case 65002: return "psk";
    case 3: case 65005: case 65006: return "sig";
    default: return "pke";
  }
}

// Each row is derived twice from the same inputs, once by the engine and once by the script, and
// the two sets of results are compared.
TEST_F(KeyDerivationTest, Phase1KeysMatchTheReference) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed (scripts/setup.sh)";
  // The rows cover both ways to a cipher key. MD5 gives 16 bytes and SHA-1 gives 20, so the 8 and
  // 16 byte keys are cut or fit exactly, while 24 and 32 bytes need a second block: 32 under SHA-1
  // is 20 + 12.
  const Phase1Case cases[] = {
      // SKEYID_e (16 bytes) expanded to 24: K1 | first 8 bytes of K2
      {"psk md5 3des", 1, mCrypto::kHashMD5, IKE_ENCR_3DES_CBC, 0, 24, false, false},
      // SKEYID_e (20 bytes): K1 | first 4 bytes of K2
      {"psk sha1 3des", 1, mCrypto::kHashSHA1, IKE_ENCR_3DES_CBC, 0, 24, false, false},
      {"psk md5 des", 1, mCrypto::kHashMD5, IKE_ENCR_DES_CBC, 0, 8, false, false},
      {"psk sha1 aes128", 1, mCrypto::kHashSHA1, IKE_ENCR_AES_CBC, 128, 16, false, false},
      {"xauth psk sha1 aes192", 65001, mCrypto::kHashSHA1, IKE_ENCR_AES_CBC, 192, 24, false, false},
      {"psk md5 aes256", 1, mCrypto::kHashMD5, IKE_ENCR_AES_CBC, 256, 32, false, false},
      {"xauth signature 65005 sha1 aes128", 65005, mCrypto::kHashSHA1, IKE_ENCR_AES_CBC, 128, 16, false, false},
      {"signature md5 3des", 3, mCrypto::kHashMD5, IKE_ENCR_3DES_CBC, 0, 24, false, false},
      {"rsa encryption md5 3des", 4, mCrypto::kHashMD5, IKE_ENCR_3DES_CBC, 0, 24, false, false},
      {"revised rsa sha1 aes256", 5, mCrypto::kHashSHA1, IKE_ENCR_AES_CBC, 256, 32, false, false},
      {"contivity xauth sha1 3des", 65001, mCrypto::kHashSHA1, IKE_ENCR_3DES_CBC, 0, 24, true, true},
      {"contivity md5 aes128", 1, mCrypto::kHashMD5, IKE_ENCR_AES_CBC, 128, 16, true, false},
  };
  // These three are unrelated filler and not a real exchange: the derivation takes the values as
  // bytes, so g^xy need not belong to the public values.
  const Bytes gxi = Filler(128, 1), gxr = Filler(128, 2), gxy = Filler(128, 3);
  // The nonces differ in length as well as in content, so code that assumed one length for both
  // would show up.
  const Bytes ni = Filler(20, 4), nr = Filler(16, 5), ckyi = Filler(8, 6), ckyr = Filler(8, 7);
  const std::string psk = "our group secret";
  const Bytes pskBytes(psk.begin(), psk.end());
  const char* keyId = "Kestrova-Group";
  TRefPointer<C_Identity> own = KeyID(keyId);
  ASSERT_TRUE(own);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    C_Phase1KeyInputs in;
    in.method = c.method;
    in.hashAlgorithm = c.hash;
    in.encryptionAlgorithm = c.encryption;
    in.keyLengthBits = c.keyBits;
    in.initiatorPublicValue = View(gxi);
    in.responderPublicValue = View(gxr);
    in.sharedSecret = View(gxy);
    in.ni = View(ni);
    in.nr = View(nr);
    in.initiatorCookie = View(ckyi);
    in.responderCookie = View(ckyr);
    // The inputs hold a pointer to this view and not the key itself, so it has to stay in scope
    // until the derivation has returned.
    const ConstByteArray key = View(pskBytes);
    in.preSharedKey = &key;
    in.contivityInterop = c.contivity;
    in.xauthEnabled = c.xauth;
    // A plain pointer without ownership; own, declared outside the loop, keeps the identity alive
    // through all rows.
    in.ownIdentity = own.Get();
    C_Phase1Keys keys;
    ASSERT_EQ(DerivePhase1Keys(in, keys), MSUCCESS);

    // Not const, because the lookups below use operator[]. That gives an empty string for a name
    // the script did not print, which then fails the comparison.
    auto expected = Reference({{"hash", c.hash == mCrypto::kHashMD5 ? "md5" : "sha1"},
                               {"family", Family(c.method)},
                               {"psk", HexText(pskBytes)},
                               {"contivity", c.contivity ? "1" : "0"},
                               {"xauth", c.xauth ? "1" : "0"},
                               {"keyid", keyId},
                               {"gxi", HexText(gxi)},
                               {"gxr", HexText(gxr)},
                               {"gxy", HexText(gxy)},
                               {"ni", HexText(ni)},
                               {"nr", HexText(nr)},
                               {"ckyi", HexText(ckyi)},
                               {"ckyr", HexText(ckyr)},
                               {"keylength", std::to_string(c.keyLength)}});
    // Checked first so that a script which did not deliver a cipher key stops the test here,
    // instead of giving a row of misleading mismatches.
    ASSERT_EQ(expected.count("ka"), 1u) << expected["error"];
    EXPECT_EQ(Probe(keys.skeyid), expected["skeyid"]);
    // SKEYID_e is not probed here. It is the source of the cipher key, so an error in it shows in
    // the comparison of the key bytes below.
    EXPECT_EQ(Probe(keys.skeyidD), expected["skeyid_d"]);
    EXPECT_EQ(Probe(keys.skeyidA), expected["skeyid_a"]);
    ASSERT_TRUE(keys.cipher);
    EXPECT_EQ(keys.cipher->GetAlgorithm(), CipherIdOfEncryptionAlgorithm(c.encryption));
    EXPECT_EQ(HexText(keys.cipher->GetKeyBytes()), expected["ka"]);
    // Compared over the full kPhase1IVLength whatever the block size of the cipher, so the script
    // has to print as many bytes.
    EXPECT_EQ(HexText(keys.initialIV, kPhase1IVLength), expected["iv"]);
    if (c.contivity) {
      // The input to SKEYID: 24 bytes ending in four zeros with XAUTH, else the 20-byte HMAC.
      DynamicByteArray contivityKey(true);
      // The replaced pre-shared key is derived once more on its own. When SKEYID differs, this
      // tells whether the fault lies in its input or in the prf over the nonces.
      ASSERT_EQ(ContivityPreSharedKey(*lib_, key, *own, c.xauth, contivityKey), MSUCCESS);
      EXPECT_EQ(HexText(contivityKey), expected["pskinput"]);
      EXPECT_EQ(contivityKey.Size(), c.xauth ? 24u : 20u);
    }
  }
}

// Covers the two derivations that don't go through DerivePhase1Keys: the keys of the revised mode,
// made from one side's nonce and cookie, and the phase-2 key material.
TEST_F(KeyDerivationTest, RevisedKeysAndKeymatMatchTheReference) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed (scripts/setup.sh)";
  const Bytes ni = Filler(32, 11), nr = Filler(24, 12), ckyi = Filler(8, 13), ckyr = Filler(8, 14);
  struct Revised {
    int hash;
    // An identifier of the crypto library, unlike the phase-1 inputs, which take the IKE number of
    // the encryption algorithm.
    int cipherId;
    std::uint32_t length;
    // Nonce and cookie are chosen together by this flag, because both have to come from the same
    // side.
    bool initiatorSide;
  } revised[] = {{mCrypto::kHashMD5, mCrypto::kCipher3DES, 24, true},
                 {mCrypto::kHashSHA1, mCrypto::kCipherAES, 32, false},
                 {mCrypto::kHashSHA1, mCrypto::kCipherDES, 8, true}};
  // The three lengths meet the hash sizes differently: 24 bytes under MD5 are 16 + 8, 32 under
  // SHA-1 are 20 + 12, and 8 under SHA-1 are cut from the first 20.
  for (const auto& r : revised) {
    SCOPED_TRACE(r.length);
    TRefPointer<mCrypto::CipherKey> cipher;
    const Bytes& nonce = r.initiatorSide ? ni : nr;
    const Bytes& cookie = r.initiatorSide ? ckyi : ckyr;
    ASSERT_EQ(DeriveRevisedKey(*lib_, r.hash, View(nonce), View(cookie), r.cipherId, r.length, cipher), MSUCCESS);
    auto expected = Reference({{"kind", "revised"},
                               {"hash", r.hash == mCrypto::kHashMD5 ? "md5" : "sha1"},
                               {"nonce", HexText(nonce)},
                               {"cookie", HexText(cookie)},
                               {"keylength", std::to_string(r.length)}});
    EXPECT_EQ(HexText(cipher->GetKeyBytes()), expected["ke"]);
  }

  // KEYMAT for ESP with 3DES (24) and HMAC-SHA1 (20) under MD5: K1..K3, 44 bytes used; with PFS
  // g(qm)^xy enters every block, without it none.
  const Bytes skeyidD = Filler(16, 15), spi = {0x11, 0x22, 0x33, 0x44}, gqmxy = Filler(96, 16);
  struct Keymat {
    int hash;
    bool pfs;
    // Under SHA-1, 52 bytes are 20 + 20 + 12, and 20 bytes are exactly one block.
    std::uint32_t length;
  } keymats[] = {{mCrypto::kHashMD5, false, 44}, {mCrypto::kHashMD5, true, 44}, {mCrypto::kHashSHA1, true, 52},
                 {mCrypto::kHashSHA1, false, 20}};
  for (const auto& k : keymats) {
    SCOPED_TRACE(std::to_string(k.length) + (k.pfs ? " pfs" : ""));
    C_Prf prf;
    ASSERT_EQ(CreatePrf(*lib_, k.hash, View(skeyidD), prf), MSUCCESS);
    StatusCode status = MSUCCESS;
    // A named empty value of the same type as gqmxy, so that the conditional below refers to one
    // of the two variables. With a temporary, the view could point at bytes that are gone before
    // the stream is read.
    const Bytes noPfs;
    // The constructor reports through status, which is checked before the first read. The 3 is the
    // protocol number, given to the script as the hex byte 03.
    C_KeyMaterialStream stream(status, prf, View(spi), 3, View(ni), View(nr), View(k.pfs ? gqmxy : noPfs));
    ASSERT_EQ(status, MSUCCESS);
    // The encryption key first, the rest next: two reads continue one stream.
    Bytes keymat(k.length);
    // Splits 44 bytes into 24 + 20, 52 into 24 + 28 and 20 into 10 + 10. Each split falls inside a
    // block, for example after 8 bytes of K2 under MD5, so the second read has to begin with the
    // unused rest of that block.
    const std::uint32_t first = k.length > 24 ? 24 : k.length / 2;
    ASSERT_EQ(stream.ReadFully(MutableByteArray(keymat.data(), first)), MSUCCESS);
    ASSERT_EQ(stream.ReadFully(MutableByteArray(keymat.data() + first, k.length - first)), MSUCCESS);
    auto expected = Reference({{"kind", "keymat"},
                               {"hash", k.hash == mCrypto::kHashMD5 ? "md5" : "sha1"},
                               {"skeyid_d", HexText(skeyidD)},
                               {"gqmxy", k.pfs ? HexText(gqmxy) : ""},
                               {"protocol", "03"},
                               {"spi", HexText(spi)},
                               {"ni", HexText(ni)},
                               {"nr", HexText(nr)},
                               {"length", std::to_string(k.length)}});
    EXPECT_EQ(HexText(keymat), expected["keymat"]);
  }
}

// Edge cases of the expansion the tables above do not reach: a key exactly long enough is cut,
// never expanded; one byte more takes a second block.
TEST_F(KeyDerivationTest, ExpansionCutsALongEnoughKeyAndExtendsAShortOne) {
  // 20 bytes are the output size of SHA-1, so the lengths 16, 20 and 21 lie below, at and just
  // above the point where expansion starts.
  const Bytes k = Filler(20, 21);
  DynamicByteArray out(true);
  // The same output array serves all three calls, so each call has to replace the earlier content
  // and not append to it.
  ASSERT_EQ(ExpandKeyMaterial(*lib_, mCrypto::kHashSHA1, View(k), 16, out), MSUCCESS);
  EXPECT_EQ(HexText(out), HexText(Bytes(k.begin(), k.begin() + 16)));
  ASSERT_EQ(ExpandKeyMaterial(*lib_, mCrypto::kHashSHA1, View(k), 20, out), MSUCCESS);
  EXPECT_EQ(HexText(out), HexText(k));
  ASSERT_EQ(ExpandKeyMaterial(*lib_, mCrypto::kHashSHA1, View(k), 21, out), MSUCCESS);
  // K1 = prf(K, 0), so the result no longer starts with K.
  C_Prf prf;
  // The first block is computed here by hand: a prf keyed with K over a single zero byte.
  ASSERT_EQ(CreatePrf(*lib_, mCrypto::kHashSHA1, View(k), prf), MSUCCESS);
  const std::uint8_t zero = 0;
  const ConstByteArray piece(&zero, 1);
  DynamicByteArray k1(true);
  ASSERT_EQ(ComputePrf(*prf, &piece, 1, k1), MSUCCESS);
  // 40 hex digits are the 20 bytes of K1. The 21st byte comes from the second block, and only its
  // presence is checked, by the size.
  EXPECT_EQ(HexText(out).substr(0, 40), HexText(k1));
  EXPECT_EQ(out.Size(), 21u);
}

// Starts from a complete set of inputs and spoils one thing per row, so that the status and the
// log text belong to that one change.
TEST_F(KeyDerivationTest, RefusalsOfThePhase1Derivation) {
  const Bytes gx = Filler(96, 31), ni = Filler(16, 32), ckyi = Filler(8, 33);
  C_Phase1KeyInputs base;
  base.method = 1;
  base.hashAlgorithm = mCrypto::kHashSHA1;
  base.encryptionAlgorithm = IKE_ENCR_3DES_CBC;
  // One buffer stands for all three values. Their content doesn't matter, since no derived key is
  // compared in this test.
  base.initiatorPublicValue = base.responderPublicValue = base.sharedSecret = View(gx);
  base.ni = base.nr = View(ni);
  base.initiatorCookie = base.responderCookie = View(ckyi);
  const Bytes psk = {'k', 'e', 'y'};
  const ConstByteArray pskView = View(psk);
  base.preSharedKey = &pskView;
  // One byte above the limit, the smallest length that has to be refused.
  const Bytes longPsk(kMaxPreSharedKeyLength + 1, 'x');
  const ConstByteArray longView = View(longPsk);
  TRefPointer<C_Identity> fqdn;
  {
    StatusCode status = MSUCCESS;
    fqdn = new C_IdentityFQDN(status, TStringRef("client.example.net"), 0, 0);
    ASSERT_EQ(status, MSUCCESS);
  }

  struct Refusal {
    const char* name;
    // A plain function pointer, so the lambdas can't capture anything. The long key and the FQDN
    // identity are therefore handed to each of them, and the rows that don't need them ignore
    // them.
    void (*change)(C_Phase1KeyInputs&, const ConstByteArray&, const C_Identity*);
    StatusCode expected;
    // Null where the row makes no claim about the log.
    const char* log;
  } refusals[] = {
      {"no pre-shared key", [](C_Phase1KeyInputs& in, const ConstByteArray&, const C_Identity*) { in.preSharedKey = nullptr; },
       MERR_WRONG_STATE, "No Shared Secret provied"},
      {"pre-shared key longer than its buffer",
       [](C_Phase1KeyInputs& in, const ConstByteArray& longKey, const C_Identity*) { in.preSharedKey = &longKey; },
       MERR_TOO_LARGE, nullptr},
      {"unknown method", [](C_Phase1KeyInputs& in, const ConstByteArray&, const C_Identity*) { in.method = 2; },
       MERR_WRONG_STATE, "Invalid E_ISAKMPAuthenticationMethod 2"},
      {"unsupported encryption",
       [](C_Phase1KeyInputs& in, const ConstByteArray&, const C_Identity*) { in.encryptionAlgorithm = 3; },
       MERR_MALFORMED, "Unsupported Encryption Algorithm 3"},
      {"contivity with an FQDN identity",
       [](C_Phase1KeyInputs& in, const ConstByteArray&, const C_Identity* id) {
         // The interop switch and the identity are set together: the Contivity form needs a key ID
         // to convert, and the FQDN identity is the type 2 that the expected log line names.
         in.contivityInterop = true;
         in.ownIdentity = id;
       },
       MERR_INVALID_ARGUMENT, "ConvertKEYIDIdentityContivity: cannot convert E_IdentityType 2"},
      {"unsupported hash", [](C_Phase1KeyInputs& in, const ConstByteArray&, const C_Identity*) { in.hashAlgorithm = 7; },
       MERR_INVALID_ARGUMENT, nullptr},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each row, so a change made by one row does not reach the next.
    C_Phase1KeyInputs in = base;
    r.change(in, longView, fqdn.Get());
    C_Phase1Keys keys;
    EXPECT_EQ(DerivePhase1Keys(in, keys), r.expected);
    // Nothing is handed out on a failure.
    EXPECT_FALSE(keys.skeyid);
    EXPECT_FALSE(keys.cipher);
    if (r.log != nullptr) {
      // The expected texts differ from row to row, so a line logged by an earlier row can't
      // satisfy a later one.
      EXPECT_TRUE(Logged(r.log));
    }
  }
}

// Checks the Contivity forms without the script: the key computed from group name and secret, and
// the identity that is sent in place of the group name.
TEST_F(KeyDerivationTest, ContivityKeyIgnoresCaseAndBuildsAKeyIdWithItsPort) {
  const Bytes psk = {'s', 'e', 'c', 'r', 'e', 't'};
  DynamicByteArray lower(true), mixed(true), other(true);
  ASSERT_EQ(ContivityPreSharedKey(*lib_, View(psk), *KeyID("nortel-group"), true, lower), MSUCCESS);
  ASSERT_EQ(ContivityPreSharedKey(*lib_, View(psk), *KeyID("Nortel-GROUP"), true, mixed), MSUCCESS);
  ASSERT_EQ(ContivityPreSharedKey(*lib_, View(psk), *KeyID("nortel-group2"), true, other), MSUCCESS);
  EXPECT_EQ(HexText(lower), HexText(mixed));
  // A different name has to give a different key; without this check a result that ignored the
  // name would pass the comparison above.
  EXPECT_NE(HexText(lower), HexText(other));
  // With XAUTH the key has 24 bytes, or 48 hex digits. The part from digit 40 on is the last four
  // bytes, which are zero.
  EXPECT_EQ(HexText(lower).substr(40), "00000000");

  // The ID form: SHA-1 of the lower-case value, protocol and port kept.
  TRefPointer<C_Identity> built;
  // XAUTH is off here, so the value is the plain 20-byte digest. Protocol 17 and port 500 are both
  // non-zero, so that losing either would be noticed.
  ASSERT_EQ(BuildContivityKeyID(*lib_, built, *KeyID("Group", 17, 500), false), MSUCCESS);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->IdentityType(), IDENTITY_KEY_ID);
  EXPECT_EQ(built->Protocol(), 17);
  EXPECT_EQ(built->Port(), 500);
  // SHA-1("group"), from hashlib.
  EXPECT_EQ(HexText(static_cast<const C_IdentityBytes&>(*built).Value()), "64292b1c2b2e13ead8788fc8a2b8edc8c1db4ecd");
}

// ---- the Diffie-Hellman exchange ----

TEST_F(KeyDerivationTest, TwoExchangesAgreeForEachGroupAndDeriveTheSameKeys) {
  // Runs a whole exchange in memory for each group: both sides make a key pair, swap public values
  // and derive keys from the same nonces, cookies and secret.
  for (std::uint32_t group : {kOakleyGroup1, kOakleyGroup2, kOakleyGroup5}) {
    SCOPED_TRACE(group);
    C_DiffieHellmanExchange initiator(true), responder(false);
    ASSERT_EQ(initiator.CreateKeyPair(group, 0xFFFFFFFFu), MSUCCESS);  // unset exponent size
    // The two sides use different exponent sizes on purpose of the check: agreement must not
    // depend on them.
    ASSERT_EQ(responder.CreateKeyPair(group, 160), MSUCCESS);
    const std::uint32_t length = C_DiffieHellmanExchange::PublicValueLength(group);
    // The public value has the full length of the group even when its number is smaller, so
    // leading zeros are kept.
    EXPECT_EQ(initiator.OurPublicValue().Size(), length);
    EXPECT_EQ(responder.OurPublicValue().Size(), length);
    ASSERT_EQ(initiator.SetPeerPublicValue(responder.OurPublicValue()), MSUCCESS);
    ASSERT_EQ(responder.SetPeerPublicValue(initiator.OurPublicValue()), MSUCCESS);

    const Bytes ni = Filler(16, 41), nr = Filler(20, 42), ckyi = Filler(8, 43), ckyr = Filler(8, 44);
    const Bytes psk = {'p', 's', 'k'};
    const ConstByteArray pskView = View(psk);
    // Public values and shared secret are left unset here. The overload that takes an exchange
    // supplies them from it.
    C_Phase1KeyInputs in;
    in.method = 1;
    in.hashAlgorithm = mCrypto::kHashSHA1;
    in.encryptionAlgorithm = IKE_ENCR_AES_CBC;
    in.keyLengthBits = 256;
    in.ni = View(ni);
    in.nr = View(nr);
    in.initiatorCookie = View(ckyi);
    in.responderCookie = View(ckyr);
    in.preSharedKey = &pskView;
    C_Phase1Keys ours, theirs;
    // No call to ComputeSharedSecret comes before this; the size checked below shows that the
    // derivation has caused the secret to be computed.
    ASSERT_EQ(DerivePhase1Keys(initiator, in, ours), MSUCCESS);
    ASSERT_EQ(DerivePhase1Keys(responder, in, theirs), MSUCCESS);
    EXPECT_EQ(initiator.SharedSecret().Size(), length);
    EXPECT_EQ(HexText(initiator.SharedSecret()), HexText(responder.SharedSecret()));
    // For one side this is its own value and for the other the peer's. Equality shows that both
    // put the values into the same roles, which the hashed order depends on.
    EXPECT_EQ(HexText(initiator.InitiatorPublicValue()), HexText(responder.InitiatorPublicValue()));
    EXPECT_EQ(Probe(ours.skeyidA), Probe(theirs.skeyidA));
    EXPECT_EQ(HexText(ours.cipher->GetKeyBytes()), HexText(theirs.cipher->GetKeyBytes()));
    EXPECT_EQ(HexText(ours.initialIV, 16), HexText(theirs.initialIV, 16));
  }
}

// Follows a peer's value through its two checks: the length when it is set, once the group is
// known, and the range when the shared secret is computed.
TEST_F(KeyDerivationTest, PeerValuesOfAnotherLengthOrOutOfRangeAreRefused) {
  C_DiffieHellmanExchange dh(true);
  EXPECT_EQ(dh.CreateKeyPair(14, 0), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("Unsuppored Oakley Group 14"));
  // Neither a key pair nor a peer value exists yet. The refused group leaves the object usable,
  // and the same one gets group 2 further down.
  EXPECT_EQ(dh.ComputeSharedSecret(), MERR_WRONG_STATE);

  // Before the group is known any length is kept; the shared value then needs the exact length.
  C_DiffieHellmanExchange early(false);
  // One byte short of the 96 bytes that group 1 uses.
  const Bytes shortValue = Filler(95, 51);
  ASSERT_EQ(early.SetPeerPublicValue(View(shortValue)), MSUCCESS);
  ASSERT_EQ(early.CreateKeyPair(kOakleyGroup1, 0), MSUCCESS);
  EXPECT_EQ(early.ComputeSharedSecret(), MERR_MALFORMED);
  // A refused computation must leave no partial secret behind.
  EXPECT_EQ(early.SharedSecret().Size(), 0u);

  ASSERT_EQ(dh.CreateKeyPair(kOakleyGroup2, 0), MSUCCESS);
  // Group 2 takes exactly 128 bytes. The list has both neighbours, 127 and 129, and the lengths of
  // groups 1 and 5, 96 and 192, which would be right for another group.
  for (std::size_t length : {0, 1, 96, 127, 129, 192}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(dh.SetPeerPublicValue(View(Filler(length, 52))), MERR_MALFORMED);
  }
  // A 128-byte value with leading zeros has the right length and is taken.
  Bytes small(128, 0);
  // The last byte is the lowest one, so the number is 5, padded with 127 zero bytes.
  small[127] = 5;
  EXPECT_EQ(dh.SetPeerPublicValue(View(small)), MSUCCESS);
  EXPECT_EQ(dh.ComputeSharedSecret(), MSUCCESS);
  EXPECT_EQ(dh.SharedSecret().Size(), 128u);

  // 0, 1, p-1, p and all ones have the right length and are the library's to refuse.
  TRefPointer<BNBigNumber> rpPrime;
  ASSERT_EQ(lib_->GetDHPrime(rpPrime, 2), MSUCCESS);
  Bytes p(128);
  ASSERT_EQ(rpPrime->GetBytes(MutableByteArray(p.data(), 128)), MSUCCESS);
  Bytes pMinus1 = p;
  // As the last byte of an odd number is at least 1, subtracting 1 needs no borrow from the bytes
  // before it.
  pMinus1[127] -= 1;  // p is odd
  Bytes zero(128, 0), one(128, 0), ones(128, 0xFF);
  one[127] = 1;
  // These values would make the secret predictable: 0 and p give 0, 1 gives 1, and p-1 gives 1 or
  // p-1, whatever our exponent is. All ones is larger than p.
  for (const Bytes* value : {&zero, &one, &pMinus1, &p, &ones}) {
    ASSERT_EQ(dh.SetPeerPublicValue(View(*value)), MSUCCESS);
    // Each value is 256 hex digits long; the message shows the last 16, the eight bytes in which
    // the first four values can be told apart.
    EXPECT_EQ(dh.ComputeSharedSecret(), MERR_FAILED) << HexText(*value).substr(240);
  }
}

}  // namespace

namespace {

// The Contivity cases of the gateway cases file hold the key and the KEY_ID the gateway is given;
// our derivation from the engine's settings (group secret and group name) must give exactly those.
TEST_F(KeyDerivationTest, ContivityGatewayCasesHoldOurDerivedKeyAndIdentity) {
  std::string error;
  const auto cases = kvtest::LoadGatewayCases(
      (std::filesystem::path(__FILE__).parent_path() / "gateway_cases.txt").string(), &error);
  // An unreadable or malformed file has to stop the test here rather than count as a file without
  // cases.
  ASSERT_TRUE(error.empty()) << error;
  int checked = 0;
  for (const auto& c : cases) {
    if (!c.Flag("engine.contivity")) continue;
    SCOPED_TRACE(c.name);
    const std::string psk = c.Get("engine.psk");
    const std::string identity = c.Get("engine.identity");
    // The prefix is checked before it is cut off: "keyid:" has six characters, so "keyid:group"
    // leaves "group".
    ASSERT_EQ(identity.compare(0, 6, "keyid:"), 0);
    TRefPointer<C_Identity> own = KeyID(identity.substr(6).c_str());
    // The presence of an XAUTH user in the case selects the XAUTH form, and the key and the
    // identity below are both built with this one setting.
    const bool xauth = c.Has("engine.xauth_user");
    DynamicByteArray key(true);
    ASSERT_EQ(ContivityPreSharedKey(*lib_, ConstByteArray(psk.data(), static_cast<std::uint32_t>(psk.size())), *own,
                                    xauth, key),
              MSUCCESS);
    // The cases file writes the key as hex after "0x", the way strongSwan marks a binary secret.
    EXPECT_EQ("0x" + HexText(key), c.Get("gateway.psk"));
    TRefPointer<C_Identity> keyId;
    ASSERT_EQ(BuildContivityKeyID(*lib_, keyId, *own, xauth), MSUCCESS);
    // The "@#" prefix is strongSwan's notation for a key ID given in hex.
    EXPECT_EQ("@#" + HexText(static_cast<const C_IdentityBytes&>(*keyId).Value()), c.Get("gateway.remote_id"));
    ++checked;
  }
  // Keeps the test from passing on nothing, for example if the flag were renamed in the cases file
  // and every case were passed over.
  EXPECT_GE(checked, 2);
}

}  // namespace
