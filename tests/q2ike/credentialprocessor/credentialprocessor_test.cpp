// The credential processor over certificates, bundles and keys made by the openssl command line:
// fields against what openssl prints, bundle order, identity choice, keys, hashes against openssl
// dgst, and the validity flag matrix with "now" fixed through the platform's clock seam.
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../mlib/mlib_test_support.h"
#include "coredll/clockseam.h"
#include "credential_files.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ipaddress.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/util/identity.h"

namespace {

using credtest::Bytes;

credtest::CredentialFiles* g_files = nullptr;
std::string g_filesError;

ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())); }
Bytes Of(const ByteArray& bytes) { return Bytes(bytes.Data(), bytes.Data() + bytes.Size()); }
std::string Text(const TConstString& text) { return std::string(text.GetBuffer(), text.Length()); }
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The rest of the first line of the text that holds the label, trimmed.
std::string After(const std::string& text, const std::string& label, bool nextLine = false) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  if (nextLine) at = text.find('\n', at) + 1;
  size_t end = text.find('\n', at);
  std::string value = text.substr(at, end - at);
  value.erase(0, value.find_first_not_of(' '));
  value.erase(value.find_last_not_of(' ') + 1);
  return value;
}

// "Jan  1 00:00:00 2020 GMT" as seconds since 1970 (timegm: the independent reckoning).
std::int64_t OpensslTime(const std::string& text) {
  tm t{};
  if (strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &t) == nullptr) return 0x7FFFFFFF;
  return static_cast<std::int64_t>(timegm(&t));
}

std::int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&t));
}

// Replaces the first run of bytes equal to from (searching from an offset) with to.
bool Patch(Bytes& bytes, const Bytes& from, const Bytes& to, bool last = false) {
  auto at = last ? std::find_end(bytes.begin(), bytes.end(), from.begin(), from.end())
                 : std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  if (at == bytes.end()) return false;
  std::copy(to.begin(), to.end(), at);
  return true;
}

class CredentialProcessorTest : public mlibtest::DeviceRootTest {
 protected:
  static void SetUpTestSuite() {
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
      g_filesError = "openssl is not installed";
      return;
    }
    g_files = new credtest::CredentialFiles();
    g_filesError = g_files->Make();
  }
  static void TearDownTestSuite() {
    if (g_files != nullptr) g_files->Remove();
    delete g_files;
    g_files = nullptr;
  }
  void SetUp() override {
    if (!g_filesError.empty()) GTEST_SKIP() << g_filesError;
    DeviceRootTest::SetUp();
    StartLog();
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    ASSERT_EQ(C_CredentialProcessor::Create(rpProcessor_), MSUCCESS);
  }
  void TearDown() override {
    coredll::ResetSystemTime();
    rpProcessor_.Reset();
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }

  // The one container of a DER certificate file.
  TRefPointer<C_PublicKeyContainer> Certificate(const std::string& name, bool ignoreKeyUsage = false) {
    PublicKeyContainerList list;
    Bytes der = g_files->Der(name + ".der");
    EXPECT_EQ(rpProcessor_->ParseCertificates(list, CERT_ENCODING_X509_SIGNATURE, View(der), ignoreKeyUsage), MSUCCESS)
        << name;
    if (list.IsEmpty()) return TRefPointer<C_PublicKeyContainer>();
    return *list.Begin();
  }

  StatusCode ParseStatus(int encoding, const Bytes& bytes) {
    PublicKeyContainerList list;
    return rpProcessor_->ParseCertificates(list, encoding, View(bytes), false);
  }

  TRefPointer<C_CredentialProcessor> rpProcessor_;
};

TEST_F(CredentialProcessorTest, FieldsEqualWhatOpensslPrints) {
  for (const char* name : {"ca", "gw", "peer2", "subca", "sixteen"}) {
    SCOPED_TRACE(name);
    TRefPointer<C_PublicKeyContainer> rp = Certificate(name);
    ASSERT_TRUE(rp);
    std::string printed = g_files->Output(std::string("openssl x509 -noout -text -inform DER -in ") + name + ".der");
    auto dn = [](const std::string& line) { return Replace(Replace(line, " = ", "="), ", ", ";"); };
    TDynamicString text;
    ASSERT_EQ(rp->GetSubjectName(text), MSUCCESS);
    EXPECT_EQ(Text(text), dn(After(printed, "Subject:")));
    ASSERT_EQ(rp->GetIssuerName(text), MSUCCESS);
    EXPECT_EQ(Text(text), dn(After(printed, "Issuer:")));
    EXPECT_EQ(rp->GetNotBefore(), OpensslTime(After(printed, "Not Before:")));
    EXPECT_EQ(rp->GetNotAfter(), OpensslTime(After(printed, "Not After :")));
    std::string alt = After(printed, "X509v3 Subject Alternative Name:", true);
    alt = Replace(Replace(Replace(Replace(alt, "DNS:", "DNS="), "IP Address:", "IP="), "email:", "Email="), ", ", ";");
    ASSERT_EQ(rp->GetSubjectAltName(text), MSUCCESS);
    if (std::string(name) == "sixteen") {
      // openssl shortens the IPv6 address; the container keeps all eight groups.
      EXPECT_EQ(Text(text), "IP=0a01:0203:0000:0000:0000:0000:0000:0000;DNS=host.test");
    } else {
      EXPECT_EQ(Text(text), alt);
    }
    EXPECT_EQ(rp->IsCA(), printed.find("CA:TRUE") != std::string::npos);
    EXPECT_FALSE(rp->HasPrivateKey());
  }
  // The notBefore of 1969 is negative, the notAfter of 2060 a GeneralizedTime.
  EXPECT_EQ(Certificate("gw")->GetNotBefore(), Utc(1969, 6, 1));
  EXPECT_EQ(Certificate("peer2")->GetNotAfter(), Utc(2060, 1, 1));
}

TEST_F(CredentialProcessorTest, EncodingsBundlesAndRefusals) {
  Bytes bundle = g_files->Der("bundle.p7b");
  PublicKeyContainerList list;
  ASSERT_EQ(rpProcessor_->ParseCertificates(list, CERT_ENCODING_PKCS7, View(bundle), false), MSUCCESS);
  std::vector<std::string> subjects;
  for (auto it = list.Begin(); it; ++it) {
    TDynamicString text;
    (*it)->GetSubjectName(text);
    subjects.push_back(Text(text));
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"C=US;O=Acme;CN=Acme CA", "CN=gw.example.net;C=US;O=Acme", "CN=peer2"}));
  // The subjects in the order openssl lists the bundle.
  std::string printed = g_files->Output("openssl pkcs7 -inform DER -in bundle.p7b -print_certs -noout");
  EXPECT_LT(printed.find("CN = Acme CA"), printed.find("CN = gw.example.net"));
  EXPECT_LT(printed.find("CN = gw.example.net"), printed.find("CN = peer2"));

  // The CRLs of a bundle are passed over.
  PublicKeyContainerList withCRL;
  ASSERT_EQ(rpProcessor_->ParseCertificates(withCRL, CERT_ENCODING_PKCS7, View(g_files->Der("withcrl.p7b")), false),
            MSUCCESS);
  int certificates = 0;
  for (auto it = withCRL.Begin(); it; ++it) ++certificates;
  EXPECT_EQ(certificates, 2);

  Bytes gw = g_files->Der("gw.der");
  EXPECT_EQ(ParseStatus(CERT_ENCODING_X509_KEY_EXCHANGE, gw), MSUCCESS);
  EXPECT_EQ(ParseStatus(CERT_ENCODING_PKCS7, gw), MERR_MALFORMED);
  EXPECT_EQ(ParseStatus(7, gw), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid encoded public key data: unknown encoding 7 "));
  EXPECT_EQ(ParseStatus(CERT_ENCODING_X509_SIGNATURE, bundle), MERR_MALFORMED);

  EXPECT_EQ(ParseStatus(CERT_ENCODING_X509_SIGNATURE, g_files->Der("md5.der")), MSUCCESS);
  EXPECT_EQ(ParseStatus(CERT_ENCODING_X509_SIGNATURE, g_files->Der("sha256.der")), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid encoded key data: unknown algorithm"));

  Bytes version3 = bundle;
  ASSERT_TRUE(Patch(version3, {0x02, 0x01, 0x01, 0x31}, {0x02, 0x01, 0x03, 0x31}));
  EXPECT_EQ(ParseStatus(CERT_ENCODING_PKCS7, version3), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid PKCS#7 signed data: invalid version 3"));

  Bytes version2 = gw;  // version value 1 with an extensions element
  ASSERT_TRUE(Patch(version2, {0xA0, 0x03, 0x02, 0x01, 0x02}, {0xA0, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_EQ(ParseStatus(CERT_ENCODING_X509_SIGNATURE, version2), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid X.509 data: unrecognized option tag 3"));

  Bytes version4 = gw;
  ASSERT_TRUE(Patch(version4, {0xA0, 0x03, 0x02, 0x01, 0x02}, {0xA0, 0x03, 0x02, 0x01, 0x03}));
  EXPECT_EQ(ParseStatus(CERT_ENCODING_X509_SIGNATURE, version4), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid X.509 data: invalid version 3"));

  Bytes resigned = gw;  // outer signatureAlgorithm md5WithRSA, the tbsCertificate's sha1WithRSA
  const Bytes sha1WithRSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
  const Bytes md5WithRSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
  ASSERT_TRUE(Patch(resigned, sha1WithRSA, md5WithRSA, true));
  EXPECT_EQ(ParseStatus(CERT_ENCODING_X509_SIGNATURE, resigned), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid X.509 data: signed with different algorithm"));

  // Every truncation of a certificate and of a bundle is refused (and read nothing outside).
  for (const Bytes* whole : {&gw, &bundle}) {
    for (size_t n = 0; n < whole->size(); ++n) {
      Bytes cut(whole->begin(), whole->begin() + static_cast<long>(n));
      int encoding = whole == &gw ? CERT_ENCODING_X509_SIGNATURE : CERT_ENCODING_PKCS7;
      ASSERT_LT(ParseStatus(encoding, cut), 0) << n;
    }
  }
}

TEST_F(CredentialProcessorTest, ChoosesTheCertificateOfTheIdentity) {
  StatusCode status = MSUCCESS;
  C_IdentityFQDN fqdn(status, TStringRef("gw.example.net"), 0, 0);
  C_IdentityUserFQDN user(status, TStringRef("ADMIN@example.net"), 0, 0);
  C_IdentityIPv4 address(status, IPAddress(10, 1, 2, 3), 0, 0);
  C_IdentityIPv4 otherAddress(status, IPAddress(10, 1, 2, 4), 0, 0);
  C_IdentityDERASN1DN peer2(status, TStringRef("CN=peer2"), 0, 0);
  C_IdentityDERASN1DN acme(status, TStringRef("O=Acme"), 0, 0);
  C_IdentityDERASN1DN gwName(status, TStringRef("O=acme, CN=GW.example.net"), 0, 0);
  C_IdentityDERASN1GN dns(status, TStringRef("DNS=gw.example.net"), 0, 0);
  C_IdentityKeyID key(status, TStringRef("key"), 0, 0);
  ASSERT_EQ(status, MSUCCESS);

  Bytes bundle = g_files->Der("bundle.p7b");
  struct Row {
    const C_Identity* identity;
    const char* subject;  // the chosen certificate, or nullptr for -5
  } rows[] = {
      {&fqdn, "CN=gw.example.net;C=US;O=Acme"},  {&user, "CN=gw.example.net;C=US;O=Acme"},
      {&address, "CN=gw.example.net;C=US;O=Acme"}, {&otherAddress, nullptr},
      {&peer2, "CN=peer2"},                      {&acme, "C=US;O=Acme;CN=Acme CA"},
      {&gwName, "CN=gw.example.net;C=US;O=Acme"}, {&dns, "CN=gw.example.net;C=US;O=Acme"},
      {&key, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject == nullptr ? "none" : row.subject);
    TRefPointer<C_PublicKeyContainer> rp;
    StatusCode result = rpProcessor_->ParseEncodedCertifcateData(rp, *row.identity, CERT_ENCODING_PKCS7, View(bundle),
                                                                 false, false, false);
    if (row.subject == nullptr) {
      EXPECT_EQ(result, MERR_NOT_FOUND);
      EXPECT_FALSE(rp);
      continue;
    }
    ASSERT_EQ(result, MSUCCESS);
    TDynamicString text;
    rp->GetSubjectName(text);
    EXPECT_EQ(Text(text), row.subject);
    // The other two certificates of the bundle are its chain.
    int chain = 0;
    for (auto it = rp->Chain().Begin(); it; ++it) ++chain;
    EXPECT_EQ(chain, 2);
  }

  // The chosen certificate converts to its X.509 DER and back to the whole bundle.
  TRefPointer<C_PublicKeyContainer> rp;
  ASSERT_EQ(rpProcessor_->ParseEncodedCertifcateData(rp, fqdn, CERT_ENCODING_PKCS7, View(bundle), false, false, false),
            MSUCCESS);
  DynamicByteArray encoded;
  ASSERT_EQ(rp->GetEncodedCertificate(encoded, CERT_ENCODING_X509_SIGNATURE), MSUCCESS);
  EXPECT_EQ(Of(encoded), g_files->Der("gw.der"));
  ASSERT_EQ(rp->GetEncodedCertificate(encoded, CERT_ENCODING_PKCS7), MSUCCESS);
  EXPECT_EQ(Of(encoded), bundle);

  // One certificate: the same choice, an empty name never matches whatever noEmptyMatch says, and
  // an address identity is not matched against a host name or a longer address.
  struct Single {
    const char* file;
    const C_Identity* identity;
    bool chosen;
  } singles[] = {
      {"gw", &fqdn, true},       {"peer2", &fqdn, false},    {"peer2", &dns, false},
      {"peer2", &address, false}, {"empty", &acme, false},    {"empty", &peer2, false},
      {"sixteen", &address, false}, {"gw", &otherAddress, false},
  };
  for (const Single& row : singles) {
    for (bool noEmptyMatch : {false, true}) {
      SCOPED_TRACE(std::string(row.file) + (noEmptyMatch ? " noEmptyMatch" : ""));
      Bytes der = g_files->Der(std::string(row.file) + ".der");
      TRefPointer<C_PublicKeyContainer> single;
      StatusCode result = rpProcessor_->ParseEncodedCertifcateData(single, *row.identity, CERT_ENCODING_X509_SIGNATURE,
                                                                   View(der), false, false, noEmptyMatch);
      EXPECT_EQ(result, row.chosen ? MSUCCESS : MERR_NOT_FOUND);
      if (!row.chosen) continue;
      ASSERT_TRUE(single);
      EXPECT_TRUE(single->Chain().IsEmpty());
      EXPECT_EQ(single->GetEncodedCertificate(encoded, CERT_ENCODING_X509_SIGNATURE), MSUCCESS);
      EXPECT_EQ(Of(encoded), der);
      EXPECT_EQ(single->GetEncodedCertificate(encoded, CERT_ENCODING_PKCS7), MERR_INVALID_ARGUMENT);
    }
  }
  EXPECT_TRUE(Logged("Certificate data encoding cannot be converted from 4 to PKCS7"));
  // Containers of ParseCertificates carry no credential data: nothing converts.
  TRefPointer<C_PublicKeyContainer> bare = Certificate("gw");
  for (int encoding : {CERT_ENCODING_PKCS7, CERT_ENCODING_X509_SIGNATURE, CERT_ENCODING_X509_KEY_EXCHANGE})
    EXPECT_EQ(bare->GetEncodedCertificate(encoded, encoding), MERR_INVALID_ARGUMENT) << encoding;
}

TEST_F(CredentialProcessorTest, KeysAndPrivateKeys) {
  Bytes spki = g_files->Der("gw.spki.der");
  Bytes pkcs8 = g_files->Der("gw.p8.der");
  TRefPointer<C_PublicKeyContainer> rp;
  ASSERT_EQ(rpProcessor_->CreatePublicKeyContainer(rp, View(Concat(spki, pkcs8)), true), MSUCCESS);
  EXPECT_TRUE(rp->HasPrivateKey());
  DynamicByteArray info;
  ASSERT_EQ(rp->GetPrivateKeyInfo(info), MSUCCESS);
  EXPECT_EQ(Of(info), pkcs8);
  TDynamicString text;
  EXPECT_EQ(rp->GetSubjectName(text), MSUCCESS);
  EXPECT_EQ(Text(text), "");
  DynamicByteArray signature;
  const uint8_t data[] = {1, 2, 3};
  // The crypto library has no public-key engine.
  EXPECT_EQ(rp->SignData(signature, 2, 3, ConstByteArray(data, 3), 0), MERR_UNSUPPORTED);
  EXPECT_EQ(rp->VerifySignature(ConstByteArray(data, 3), 2, 3, ConstByteArray(data, 3), 0), MERR_UNSUPPORTED);
  EXPECT_EQ(rp->EncryptWithPublicKey(signature, ConstByteArray(data, 3)), MERR_UNSUPPORTED);
  EXPECT_EQ(rp->DecryptWithPrivateKey(signature, ConstByteArray(data, 3)), MERR_UNSUPPORTED);
  EXPECT_EQ(rp->VerifySignature(ConstByteArray(data, 3), 2, 1, ConstByteArray(data, 3), 0), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("Signature algorithm 0 does not match public key 2"));

  TRefPointer<C_PublicKeyContainer> publicOnly;
  ASSERT_EQ(rpProcessor_->CreatePublicKeyContainer(publicOnly, View(spki), false), MSUCCESS);
  EXPECT_FALSE(publicOnly->HasPrivateKey());
  EXPECT_EQ(publicOnly->SignData(signature, 2, 3, ConstByteArray(data, 3), 0), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("No private key for SignData()"));
  EXPECT_EQ(publicOnly->DecryptWithPrivateKey(signature, ConstByteArray(data, 3)), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("No private key for Decrypt"));
  ASSERT_EQ(rpProcessor_->SetPrivateKey(*publicOnly, View(pkcs8)), MSUCCESS);
  EXPECT_TRUE(publicOnly->HasPrivateKey());

  TRefPointer<C_PublicKeyContainer> dsa;
  ASSERT_EQ(rpProcessor_->CreatePublicKeyContainer(dsa, View(Concat(g_files->Der("dsa.spki.der"), g_files->Der("dsa.p8.der"))), true),
            MSUCCESS);
  EXPECT_EQ(dsa->SignData(signature, 2, 3, ConstByteArray(data, 3), 0), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("Signature algorithm 2 does not match private key 1"));

  Bytes badVersion = pkcs8;
  ASSERT_TRUE(Patch(badVersion, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x05}));
  EXPECT_EQ(rpProcessor_->CreatePublicKeyContainer(rp, View(Concat(spki, badVersion)), true), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid encoded private key data: invalid version 5"));
  EXPECT_EQ(rpProcessor_->CreatePublicKeyContainer(rp, View(spki), true), MERR_MALFORMED);
  for (size_t n = 0; n < spki.size(); ++n)
    ASSERT_LT(rpProcessor_->CreatePublicKeyContainer(rp, View(Bytes(spki.begin(), spki.begin() + static_cast<long>(n))), false), 0);

  // A type-101 credential: the certificate followed by its private key.
  StatusCode status = MSUCCESS;
  C_IdentityFQDN fqdn(status, TStringRef("gw.example.net"), 0, 0);
  Bytes gw = g_files->Der("gw.der");
  TRefPointer<C_PublicKeyContainer> own;
  ASSERT_EQ(rpProcessor_->ParseEncodedCertifcateData(own, fqdn, CERT_ENCODING_X509_SIGNATURE, View(Concat(gw, pkcs8)),
                                                     false, true, true),
            MSUCCESS);
  DynamicByteArray credential;
  int format = 0;
  ASSERT_EQ(own->GetCredentialData(credential, format), MSUCCESS);
  EXPECT_EQ(format, 4);
  EXPECT_EQ(Of(credential), Concat(gw, pkcs8));
  EXPECT_EQ(own->SignData(signature, 2, 3, ConstByteArray(data, 3), 0), MERR_UNSUPPORTED);

  PublicKeyContainerList withKey;
  ASSERT_EQ(rpProcessor_->ParseCertificatesWithKey(withKey, CERT_ENCODING_PKCS7, View(Concat(g_files->Der("bundle.p7b"), pkcs8)), true),
            MSUCCESS);
  int count = 0;
  for (auto it = withKey.Begin(); it; ++it, ++count) EXPECT_TRUE((*it)->HasPrivateKey());
  EXPECT_EQ(count, 3);
  TRefPointer<C_PublicKeyContainer> plain = Certificate("peer2");
  ASSERT_EQ(plain->GetCredentialData(credential, format), MERR_INVALID_ARGUMENT);
}

TEST_F(CredentialProcessorTest, KeyUsageGatesTheOperations) {
  const uint8_t data[] = {1, 2, 3};
  DynamicByteArray out;
  Bytes pkcs8 = g_files->Der("gw.p8.der");
  // keyEncipherment only: no signatures; with key usage ignored, the crypto library is asked.
  TRefPointer<C_PublicKeyContainer> encipher = Certificate("encipher");
  ASSERT_EQ(rpProcessor_->SetPrivateKey(*encipher, View(pkcs8)), MSUCCESS);
  EXPECT_EQ(encipher->SignData(out, 2, 3, ConstByteArray(data, 3), 0), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("Certificate cannot be used for Digital Signature"));
  EXPECT_EQ(encipher->EncryptWithPrivateKey(out, ConstByteArray(data, 3)), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(encipher->DecryptWithPrivateKey(out, ConstByteArray(data, 3)), MERR_UNSUPPORTED);
  TRefPointer<C_PublicKeyContainer> ignored = Certificate("encipher", true);
  ASSERT_EQ(rpProcessor_->SetPrivateKey(*ignored, View(pkcs8)), MSUCCESS);
  EXPECT_EQ(ignored->SignData(out, 2, 3, ConstByteArray(data, 3), 0), MERR_UNSUPPORTED);
  // keyCertSign only: no key encipherment.
  TRefPointer<C_PublicKeyContainer> ca = Certificate("subca");
  EXPECT_EQ(ca->EncryptWithPublicKey(out, ConstByteArray(data, 3)), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged("Certificate cannot be used for Key Encipherment"));
  // digitalSignature and keyEncipherment (03 02 05 A0).
  TRefPointer<C_PublicKeyContainer> gw = Certificate("gw");
  ASSERT_EQ(rpProcessor_->SetPrivateKey(*gw, View(pkcs8)), MSUCCESS);
  EXPECT_EQ(gw->SignData(out, 2, 3, ConstByteArray(data, 3), 0), MERR_UNSUPPORTED);
  EXPECT_EQ(gw->DecryptWithPrivateKey(out, ConstByteArray(data, 3)), MERR_UNSUPPORTED);
}

TEST_F(CredentialProcessorTest, HashesEqualOpensslDgst) {
  auto digest = [](const std::string& algorithm, const std::string& file) {
    std::string hex = g_files->Output("openssl dgst -" + algorithm + " -r " + file);
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != ' '; i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  StatusCode status = MSUCCESS;
  C_IdentityFQDN fqdn(status, TStringRef("gw.example.net"), 0, 0);
  struct Row {
    const char* file;
    int encoding;
  } rows[] = {{"gw.der", CERT_ENCODING_X509_SIGNATURE}, {"bundle.p7b", CERT_ENCODING_PKCS7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    TRefPointer<C_PublicKeyContainer> rp;
    ASSERT_EQ(rpProcessor_->ParseEncodedCertifcateData(rp, fqdn, row.encoding, View(g_files->Der(row.file)), false, false,
                                                       false),
              MSUCCESS);
    Bytes sha1 = digest("sha1", row.file);
    Bytes md5 = digest("md5", row.file);
    ASSERT_EQ(sha1.size(), 20u);
    ASSERT_EQ(md5.size(), 16u);
    EXPECT_TRUE(rp->MatchesHash(View(sha1), CERT_HASH_SHA1));
    EXPECT_FALSE(rp->MatchesHash(View(md5), CERT_HASH_SHA1));
    EXPECT_TRUE(rp->MatchesHash(View(md5), CERT_HASH_MD5));
    sha1[19] ^= 1;
    EXPECT_FALSE(rp->MatchesHash(View(sha1), CERT_HASH_SHA1));
    EXPECT_FALSE(rp->MatchesHash(View(md5), CERT_HASH_MD2));
    EXPECT_FALSE(rp->MatchesHash(ConstByteArray(), CERT_HASH_MD2));
  }
  EXPECT_TRUE(Logged("Failed to compute hash of certificate"));
}

TEST_F(CredentialProcessorTest, ValidityTimesThroughTheClock) {
  PublicKeyContainerList trusted;
  TRefPointer<C_PublicKeyContainer> window = Certificate("window");  // 2020-01-01 .. 2021-01-01
  TRefPointer<C_PublicKeyContainer> gw = Certificate("gw");          // 1969-06-01 .. 2030-01-01
  TRefPointer<C_PublicKeyContainer> longLived = Certificate("peer2");  // 2020-01-01 .. 2060-01-01
  TRefPointer<C_PublicKeyContainer> bare;
  ASSERT_EQ(rpProcessor_->CreatePublicKeyContainer(bare, View(g_files->Der("gw.spki.der")), false), MSUCCESS);
  struct Row {
    std::int64_t now;
    bool window, gw, longLived;
  } rows[] = {
      {Utc(2019, 12, 31, 23, 59, 59), false, true, false},
      {Utc(2020, 1, 1), true, true, true},
      {Utc(2020, 6, 1), true, true, true},
      {Utc(2021, 1, 1), true, true, true},
      {Utc(2021, 1, 1, 0, 0, 1), false, true, true},
      {Utc(2030, 1, 1, 0, 0, 1), false, false, true},
      {Utc(2059, 12, 31), false, false, true},
      {Utc(2060, 1, 1, 0, 0, 1), false, false, false},
      {Utc(1969, 12, 31, 23, 59, 59), false, true, false},
      {Utc(1969, 5, 31), false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    coredll::FixSystemTime(row.now);
    for (std::uint8_t ignoreTimes : {0, 1}) {
      EXPECT_EQ(window->IsValidWithFlags(trusted, 1, ignoreTimes, 0, 0, 0, 0, 0), row.window || ignoreTimes != 0);
      EXPECT_EQ(gw->IsValidWithFlags(trusted, 1, ignoreTimes, 0, 0, 0, 0, 0), row.gw || ignoreTimes != 0);
      EXPECT_EQ(longLived->IsValidWithFlags(trusted, 1, ignoreTimes, 0, 0, 0, 0, 0), row.longLived || ignoreTimes != 0);
      // A bare public key has no end.
      EXPECT_TRUE(bare->IsValidWithFlags(trusted, 1, ignoreTimes, 0, 0, 0, 0, 0));
    }
  }
  coredll::FixSystemTime(Utc(9999, 12, 31));
  EXPECT_TRUE(bare->IsValidWithFlags(trusted, 1, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(bare->GetNotAfter(), -1);
}

TEST_F(CredentialProcessorTest, ValidationFlagMatrix) {
  coredll::FixSystemTime(Utc(2025, 6, 1));
  PublicKeyContainerList trusted;
  trusted.Append(Certificate("ca"));
  struct Row {
    const char* file;
    int depth;
    C_ValidationFlags flags;
    bool valid;
  } rows[] = {
      // Without SkipPathValidation every path ends at a signature the crypto library cannot check.
      {"gw", 0, {0, 0, 0, 0, 0, 0, 0}, false},
      {"gw", 0, {1, 0, 0, 0, 0, 0, 0}, true},
      // A self-signed certificate is accepted only by its own signature.
      {"ca", 0, {1, 0, 0, 0, 0, 0, 0}, false},
      {"ca", 0, {1, 1, 1, 1, 1, 1, 1}, false},
      // A critical extendedKeyUsage must name iKEIntermediate; a non-critical one is not read.
      {"ekucrit", 0, {1, 0, 0, 0, 0, 0, 0}, false},
      {"ekucrit", 0, {1, 0, 0, 1, 0, 0, 0}, true},
      {"ekucrit", 1, {1, 0, 1, 0, 1, 0, 0}, true},  // only at depth 0
      {"ekuike", 0, {1, 0, 0, 0, 0, 0, 0}, true},
      {"ekuplain", 0, {1, 0, 0, 0, 0, 0, 0}, true},
      // An unrecognised critical extension.
      {"policies", 0, {1, 0, 0, 0, 0, 0, 0}, false},
      {"policies", 0, {1, 0, 0, 0, 0, 0, 1}, true},
      // Issuers need keyCertSign and a path length that reaches them.
      {"gw", 1, {1, 0, 0, 0, 0, 0, 0}, false},
      {"gw", 1, {1, 0, 0, 0, 1, 0, 0}, false},
      {"gw", 1, {1, 0, 1, 0, 0, 0, 0}, false},
      {"gw", 1, {1, 0, 1, 0, 1, 0, 0}, true},
      {"subca", 1, {1, 0, 0, 0, 0, 0, 0}, true},
      {"subca", 11, {1, 0, 0, 0, 0, 0, 0}, true},
      {"subca", 12, {1, 0, 0, 0, 0, 0, 0}, false},
      {"pathlen0", 1, {1, 0, 0, 0, 0, 0, 0}, true},
      {"pathlen0", 2, {1, 0, 0, 0, 0, 0, 0}, false},
      {"pathlen0", 2, {1, 0, 0, 0, 1, 0, 0}, true},
      // Key usage without keyCertSign (03 02 05 A0) at depth 1.
      {"encipher", 1, {1, 0, 0, 0, 1, 0, 0}, false},
      {"encipher", 0, {1, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " depth " + std::to_string(row.depth));
    TRefPointer<C_PublicKeyContainer> rp = Certificate(row.file);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->IsValid(trusted, row.flags, row.depth), row.valid);
  }
  EXPECT_TRUE(Certificate("subca")->IsCA());
  EXPECT_FALSE(Certificate("peer2")->IsCA());
  EXPECT_TRUE(Certificate("ca")->IsSelfIssued());
  EXPECT_FALSE(Certificate("gw")->IsSelfIssued());
}

}  // namespace
