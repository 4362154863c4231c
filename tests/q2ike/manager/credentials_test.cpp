// This side's certificate and key credentials and the peer's keys, as a manager phase-1 session
// gives them to the negotiation engine: certificates and keys made by openssl, credentials and
// credential management services in a real policy store, counters and log lines as observables.
#include <cstdio>
#include <string>
#include <vector>

#include "q2ike/credentialprocessor/credential_files.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/manager/managerq2phase1session.h"
#include "q2ike/util/credential.h"
#include "q2ike/util/credentialmanagementservice.h"
#include "managed_interface.h"

namespace {

using namespace managertest;
using namespace policyfixture;
using credtest::Bytes;

// These tests ask a manager phase-1 session for its own certificate, key and shared secret and for
// the peer's public key, and compare the answers, counters and log lines. A suite-wide set of
// openssl-made files feeds small builders that wrap DER bytes in policy objects. Each test puts
// its objects into the policy, calls Create() to bring up the manager, and then opens a session
// against the fixture's gateway. Objects have to be put before Create(), because the session
// resolves its condition and identity from the store. The file set is shared by the tests, so they
// must only read it.
credtest::CredentialFiles* g_files = nullptr;
std::string g_error;

// The result is built from the vector's pointer and length, so the vector has to stay alive while
// it is used. A temporary, as in View(Sha1Of(...)), lasts until the end of the full expression,
// which covers the call it is passed to.
ConstByteArray View(const Bytes& bytes) {
  return ConstByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}
// Takes the first part by value, so the caller's bytes are not changed. Nothing is put between the
// parts: each is DER and carries its own length, which is enough to find where the second begins.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The order matches the constructor arguments in OwnCertificate, and the tests fill it by
// position: {true, false, false, true, false} sets asInitiator and encrypted. Reordering the
// fields would silently change what those tests configure.
struct Switches {
  bool asInitiator = false;
  bool asResponder = false;
  bool hash = false;
  bool encrypted = false;
  bool unencrypted = false;
};

// Type 101: the certificate followed by its PKCS#8 private key.
Object OwnCertificate(const char* name, const char* file, Switches s) {
  StatusCode status = 0;
  // The key is gw.p8.der whatever the file, so only certificates issued for that key, gw.der and
  // gw2.der here, make a matching pair.
  const Bytes bytes = Concat(g_files->Der(file), g_files->Der("gw.p8.der"));
  return Made(status, new C_PublicKeyCertificateWithPrivateKeyCredential(status, TStringRef(name), 4, View(bytes), false,
                                                                         s.asInitiator, s.asResponder, s.hash,
                                                                         s.encrypted, s.unencrypted, 0));
}
// Type 102: the SubjectPublicKeyInfo followed by the PrivateKeyInfo.
Object OwnKey(const char* name) {
  StatusCode status = 0;
  const Bytes bytes = Concat(g_files->Der("gw.spki.der"), g_files->Der("gw.p8.der"));
  return Made(status, new C_UnsignedPublicKeyWithPrivateKeyCredential(status, TStringRef(name), View(bytes), 0));
}
// The key belongs to an address and not to a name: the identity is the owner's IPv4 address with
// protocol 17 (UDP) and port 500. The lookups in the tests use the same protocol and port, so only
// the address differs between them.
Object PeerKey(const char* name, const IPAddress& owner, const Bytes& key) {
  StatusCode status = 0;
  TRefPointer<C_Identity> identity = new C_IdentityIPv4(status, owner, 17, 500);
  return Made(status, new C_UnsignedPublicKeyCredential(status, TStringRef(name), identity, View(key), 0));
}
Object Trusted(const char* name, const char* file) { return Certificate(name, false, g_files->Der(file)); }
// A default service that skips the path: the crypto kit checks no certificate signature, so a
// path that must end at a trusted signature never validates.
Object SkippingCMS(const char* name, Names credentials) {
  StatusCode s = 0;
  MStringList c;
  AddNames(c, credentials);
  return Made(s, new C_DefaultCredentialManagementService(s, TStringRef(name), c, true, false, false, false, false,
                                                          false, false, 0));
}

// The fixture's IKE action, asking for this side's FQDN identity.
Object FQDNIdentityAction() {
  StatusCode s = 0;
  MStringList p;
  AddNames(p, {kIKEProposalAES, kIKEProposal3DES});
  return Made(s, new C_IKENegotiationAction5(s, TStringRef(kIKEAction), false, false, 300, 1000, 80, 0, 600, 3, 3000, p,
                                             0, ISAKMP_EXCHANGE_MAIN, IDENTITY_FQDN, 0, false, false, false, false,
                                             false, 0, 0));
}

// With -r, openssl prints the digest in hex first and the file name after it. Two characters make
// one byte, so the loop stops at 20 bytes, after 40 characters, before it reaches the name. Empty
// output gives an empty hash, which callers can detect by size.
Bytes Sha1Of(const char* file) {
  const std::string text = g_files->Output(std::string("openssl dgst -sha1 -r ") + file);
  Bytes hash;
  for (std::size_t i = 0; i + 1 < text.size() && hash.size() < 20; i += 2)
    hash.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return hash;
}

class CredentialsTest : public ManagerObjectTest {
 protected:
  // Runs once for the suite, since making keys and certificates is slow. A failure is kept in
  // g_error and not asserted here, so that SetUp can report it in each test.
  static void SetUpTestSuite() {
    g_files = new credtest::CredentialFiles();
    g_error = g_files->Make();
    // A second certificate of the same name and key, another serial.
    if (g_error.empty() &&
        credtest::Run(g_files->Folder(),
                      "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -notext -md sha1 -extensions gw"
                      " -subj '/CN=gw.example.net' -startdate 20200101000000Z -enddate 20600101000000Z -in gw.csr"
                      " -out gw2.pem && openssl x509 -in gw2.pem -outform DER -out gw2.der") != 0)
      g_error = "second gw certificate";
  }
  static void TearDownTestSuite() {
    // Remove() needs the live object, so it comes before the delete.
    g_files->Remove();
    delete g_files;
    g_files = nullptr;
  }
  void SetUp() override {
    // A fatal assertion returns from SetUp at once, so the base fixture is not set up and the test
    // body does not run on incomplete files.
    ASSERT_EQ(g_error, "");
    ManagerObjectTest::SetUp();
  }
  // This side's IKE identity "gw.example.net" with the given credentials.
  void OwnIdentity(Names credentials) {
    // The identity and the action go together: the identity holds the credentials, and the action
    // makes the negotiation ask for an identity of FQDN type.
    policy_.Put(Identity(kIdentity, credentials, "gw.example.net"));
    policy_.Put(FQDNIdentityAction());
  }
  // The gateway condition accepting credentials from the given services.
  void AcceptFrom(Names services) { policy_.Put(Condition(kGatewayCondition, {kGatewayAddress}, services)); }
  // Needs Create() first, because local_ is used to look up the peer's IKE info. The checks are
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  std::unique_ptr<C_ManagerQ2Phase1Session> Session() {
    TRefPointer<C_IKEInfo> info;
    EXPECT_EQ(local_->GetPeerIKEInfo(info, kGateway, 500, nullptr), 0);
    StatusCode status = 0;
    auto session = std::make_unique<C_ManagerQ2Phase1Session>(status, local_.Get(), info.Get());
    EXPECT_EQ(status, 0);
    EXPECT_NE(session->GetCondition(), nullptr);
    return session;
  }
  std::string Subject(C_PublicKeyContainer& container) {
    TDynamicString text;
    EXPECT_EQ(container.GetSubjectName(text), 0);
    return std::string(text.CStr(), text.Length());
  }
  // A plain substring search over the log text: it shows that a line was written, not how often or
  // in which order.
  bool Logged(const char* line) { return ServiceLog().find(line) != std::string::npos; }
};

// The identity lists the secret, the bare key and the certificate, in that order. The session
// still hands out the secret, and for the public key it prefers the certificate although it is
// listed last, so the kind of credential decides and not its position.
TEST_F(CredentialsTest, OwnCertificateBesideTheSharedSecretAndItsSwitches) {
  policy_.Put(OwnCertificate("own-gw", "gw.der", {true, false, false, true, false}));
  policy_.Put(OwnKey("own-key"));
  OwnIdentity({kSecret, "own-key", "own-gw"});
  Create();
  auto session = Session();
  DynamicByteArray secret;
  ASSERT_EQ(session->GetPreSharedKey(secret), 0);
  // The expected size is 28, without a terminating zero, so a secret stored with its terminator
  // would fail here.
  EXPECT_EQ(secret.Size(), std::string("correct horse battery staple").size());

  TRefPointer<C_PublicKeyContainer> own;
  ASSERT_EQ(session->GetMyPublicKeyContainer(own), 0);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->HasPrivateKey());
  EXPECT_NE(Subject(*own).find("gw.example.net"), std::string::npos) << "the certificate goes before the key";

  // The argument picks the switch: true reads asInitiator, which is set, and false reads
  // asResponder, which is not. Counter 41 counts the yes and 42 the no.
  EXPECT_TRUE(session->SendCertInPayload(true));
  EXPECT_FALSE(session->SendCertInPayload(false));
  EXPECT_EQ(Counter(41), 1u);
  EXPECT_EQ(Counter(42), 1u);
  EXPECT_FALSE(session->SendCertHash());
  EXPECT_EQ(Counter(43), 0u);
  EXPECT_EQ(Counter(44), 1u);
  // The encrypted switch is on and the unencrypted one off. The yes is counted in 46 and the no in
  // 47; the two counters for the opposite answers, 45 and 48, must stay at zero.
  EXPECT_TRUE(session->AllowResponseToCertRequestWithEncryptedCert());
  EXPECT_FALSE(session->AllowResponseToCertRequestWithUnencryptedCert());
  EXPECT_EQ(Counter(46), 1u);
  EXPECT_EQ(Counter(47), 1u);
  EXPECT_EQ(Counter(45) + Counter(48), 0u);
}

// Both certificates have the same name and key, so the subject cannot tell them apart. The hash
// switch is set only on own-gw2, which makes SendCertHash() reveal which credential the session
// holds at the moment.
TEST_F(CredentialsTest, TheCertificateForARequestedHashReplacesTheCredential) {
  policy_.Put(OwnCertificate("own-gw", "gw.der", {}));
  policy_.Put(OwnCertificate("own-gw2", "gw2.der", {false, false, true, false, false}));
  OwnIdentity({"own-gw", "own-gw2"});
  Create();
  auto session = Session();
  EXPECT_FALSE(session->SendCertHash()) << "the first certificate credential is ours";

  TRefPointer<C_PublicKeyContainer> own;
  const Bytes first = Sha1Of("gw.der");
  // Guards against a failed openssl call: with a short hash the lookup below would fail for a
  // reason unrelated to the session.
  ASSERT_EQ(first.size(), 20u);
  ASSERT_EQ(session->GetMyPublicKeyContainerForHash(View(first), CERT_HASH_SHA1, own), 0);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->MatchesHash(View(first), CERT_HASH_SHA1));
  EXPECT_FALSE(session->SendCertHash());

  const Bytes second = Sha1Of("gw2.der");
  ASSERT_EQ(session->GetMyPublicKeyContainerForHash(View(second), CERT_HASH_SHA1, own), 0);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->HasPrivateKey());
  EXPECT_TRUE(own->MatchesHash(View(second), CERT_HASH_SHA1));
  EXPECT_TRUE(session->SendCertHash()) << "the matching credential is kept";
  // Asked without a hash, the session now returns the second certificate and no longer the first
  // one listed, so the choice made by hash outlives the call that made it.
  ASSERT_EQ(session->GetMyPublicKeyContainer(own), 0);
  EXPECT_TRUE(own->MatchesHash(View(second), CERT_HASH_SHA1));

  // The CA certificate is real, but it is not among this identity's credentials, so its hash must
  // not be found.
  const Bytes unknown = Sha1Of("ca.der");
  EXPECT_EQ(session->GetMyPublicKeyContainerForHash(View(unknown), CERT_HASH_SHA1, own), MERR_NOT_FOUND);
  // A failed lookup also clears the container left from the earlier success, so a caller cannot go
  // on with a stale key.
  EXPECT_FALSE(own);
  EXPECT_TRUE(Logged("Can not find certificate with given hash"));
  EXPECT_EQ(session->GetMyPublicKeyContainerForHash(View(second), CERT_HASH_MD5, own), MERR_NOT_FOUND)
      << "a SHA-1 value is no MD5 hash";
}

TEST_F(CredentialsTest, AKeyCredentialOrNoneAtAll) {
  policy_.Put(OwnKey("own-key"));
  OwnIdentity({kSecret, "own-key"});
  Create();
  {
    // The inner scope ends this session before the identity is changed in the store.
    auto session = Session();
    TRefPointer<C_PublicKeyContainer> own;
    ASSERT_EQ(session->GetMyPublicKeyContainer(own), 0);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->HasPrivateKey());
    // A bare key has no certificate to send, so every switch question is answered no, whichever
    // role is asked about. Each no has its own counter: 42, 44, 47 for the unencrypted answer and
    // 48 for the encrypted one.
    EXPECT_FALSE(session->SendCertInPayload(true));
    EXPECT_FALSE(session->SendCertHash());
    EXPECT_FALSE(session->AllowResponseToCertRequestWithEncryptedCert());
    EXPECT_FALSE(session->AllowResponseToCertRequestWithUnencryptedCert());
    EXPECT_EQ(Counter(42), 1u);
    EXPECT_EQ(Counter(44), 1u);
    EXPECT_EQ(Counter(47), 1u);
    EXPECT_EQ(Counter(48), 1u);
    // Hash lookup works on certificates only; the key credential is not offered in their place,
    // although it belongs to the same key as gw.der.
    EXPECT_EQ(session->GetMyPublicKeyContainerForHash(View(Sha1Of("gw.der")), CERT_HASH_SHA1, own), MERR_NOT_FOUND);
  }
  // Only a shared secret: no key container.
  ASSERT_EQ(StoreNamedObject(*store_, Identity(kIdentity, {kSecret}, "gw.example.net")), 0);
  // Opened after the identity was stored again, so it sees the new credential list without another
  // Create().
  auto session = Session();
  TRefPointer<C_PublicKeyContainer> own;
  EXPECT_EQ(session->GetMyPublicKeyContainer(own), MERR_NOT_FOUND);
  EXPECT_EQ(Counter(40), 1u);
  EXPECT_TRUE(Logged("Failed To Find Public Key Credential when looking for it"));
  EXPECT_FALSE(session->SendCertInPayload(false));
}

TEST_F(CredentialsTest, ThePeersCertificateIsParsedAndValidatedAgainstTheServices) {
  policy_.Put(Trusted("trusted-ca", "ca.der"));
  policy_.Put(Trusted("trusted-peer2", "peer2.der"));
  policy_.Put(CMS("cms-strict", {"trusted-ca"}));
  // This service lists only peer2.der, so its acceptance of gw.der below cannot come from finding
  // that certificate among its own credentials.
  policy_.Put(SkippingCMS("cms-skip", {"trusted-peer2"}));
  AcceptFrom({"cms-strict", "cms-skip"});
  Create();
  StatusCode s = 0;
  C_IdentityFQDN gw(s, TStringRef("gw.example.net"), 0, 0);
  C_IdentityFQDN other(s, TStringRef("other.example.net"), 0, 0);
  const Bytes certificate = g_files->Der("gw.der");
  {
    // The first service checks the path and refuses; the second validates.
    auto session = Session();
    TRefPointer<C_PublicKeyContainer> peer;
    ASSERT_EQ(session->GetPeerPublicKeyFromCertificate(&gw, CERT_ENCODING_X509_SIGNATURE, View(certificate), peer), 0);
    ASSERT_TRUE(peer);
    EXPECT_FALSE(peer->HasPrivateKey());
    EXPECT_EQ(Counter(50), 1u);
    // The refusal by the strict service leaves no trace in the failure counters, because a later
    // service accepted the certificate.
    EXPECT_EQ(Counter(51) + Counter(52) + Counter(53), 0u);

    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_LT(session->GetPeerPublicKeyFromCertificate(&gw, CERT_ENCODING_X509_SIGNATURE, View(garbage), peer), 0);
    EXPECT_FALSE(peer);
    EXPECT_EQ(Counter(52), 1u);
    // An identity that does not match, or none at all, is treated as a parsing failure. Together
    // with the garbage bytes that makes the 3 expected in counter 52.
    EXPECT_LT(session->GetPeerPublicKeyFromCertificate(&other, CERT_ENCODING_X509_SIGNATURE, View(certificate), peer), 0)
        << "the certificate is not the identity's";
    EXPECT_LT(session->GetPeerPublicKeyFromCertificate(nullptr, CERT_ENCODING_X509_SIGNATURE, View(certificate), peer), 0);
    EXPECT_EQ(Counter(52), 3u);
    EXPECT_TRUE(Logged("Certificate Parsing Failed"));
    EXPECT_EQ(Counter(50), 1u) << "nothing unparsed is validated";
  }
}

// The condition is left as the fixture makes it, without AcceptFrom(). Parsing needs no service
// and succeeds, so the failure shows up at validation: counters 50, 51 and 53 move and 52 does
// not.
TEST_F(CredentialsTest, WithoutAServiceThePeersCertificateNeverValidatesAndNoKeyIsFound) {
  Create();
  StatusCode s = 0;
  C_IdentityFQDN gw(s, TStringRef("gw.example.net"), 0, 0);
  auto session = Session();
  TRefPointer<C_PublicKeyContainer> peer;
  EXPECT_EQ(session->GetPeerPublicKeyFromCertificate(&gw, CERT_ENCODING_X509_SIGNATURE, View(g_files->Der("gw.der")),
                                                     peer),
            MERR_NOT_FOUND);
  EXPECT_FALSE(peer);
  EXPECT_EQ(Counter(50), 1u);
  EXPECT_EQ(Counter(52), 0u) << "it parsed";
  EXPECT_EQ(Counter(51), 1u);
  EXPECT_EQ(Counter(53), 1u);
  EXPECT_TRUE(Logged("Certificate Validation Failed"));
  EXPECT_EQ(session->GetPeerPublicKey(gw, peer), MERR_NOT_FOUND);
  EXPECT_TRUE(Logged("No Credential Management Service is associated with SACondition gateway-condition."));
}

// The kind of identity decides what it is compared with: the FQDN and the distinguished name find
// certificates, the IPv4 addresses find unsigned keys by their owner.
TEST_F(CredentialsTest, ThePeersKeyFromTheTrustedCredentials) {
  policy_.Put(Trusted("trusted-ca", "ca.der"));
  policy_.Put(Trusted("trusted-gw", "gw.der"));
  policy_.Put(Trusted("trusted-window", "window.der"));
  policy_.Put(PeerKey("upk-good", IPAddress(192, 0, 2, 1), g_files->Der("gw.spki.der")));
  policy_.Put(PeerKey("upk-bad", IPAddress(192, 0, 2, 9), Bytes{0x30, 0x00}));
  // Skipping the path does not skip the validity period, which is why the expired window
  // certificate is still refused below.
  policy_.Put(SkippingCMS("cms", {"trusted-window", "trusted-gw", "upk-good", "upk-bad", "trusted-ca"}));
  AcceptFrom({"cms"});
  Create();
  StatusCode s = 0;
  C_IdentityFQDN gw(s, TStringRef("gw.example.net"), 0, 0);
  C_IdentityDERASN1DN window(s, TStringRef("CN=window"), 0, 0);
  C_IdentityIPv4 address(s, IPAddress(192, 0, 2, 1), 17, 500);
  C_IdentityIPv4 badKeyOwner(s, IPAddress(192, 0, 2, 9), 17, 500);
  C_IdentityIPv4 stranger(s, IPAddress(192, 0, 2, 7), 17, 500);
  auto session = Session();
  TRefPointer<C_PublicKeyContainer> peer;
  ASSERT_EQ(session->GetPeerPublicKey(gw, peer), 0);
  ASSERT_TRUE(peer);
  EXPECT_NE(Subject(*peer).find("gw.example.net"), std::string::npos);

  // Its certificate ran out in 2021: matched, never a key.
  EXPECT_EQ(session->GetPeerPublicKey(window, peer), MERR_NOT_FOUND);
  EXPECT_FALSE(peer);
  EXPECT_TRUE(Logged("Found a cert that Matched but was invalid"));
  EXPECT_TRUE(Logged("No Public Key Container was found for Identity"));

  ASSERT_EQ(session->GetPeerPublicKey(address, peer), 0) << "the unsigned key the address owns";
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->HasPrivateKey());
  // The unusable bytes of upk-bad matter only when its owner is looked up; the searches above
  // succeed with it in the same list.
  EXPECT_EQ(session->GetPeerPublicKey(badKeyOwner, peer), MERR_NOT_FOUND);
  EXPECT_TRUE(Logged("Found a UPK that Matched but was invalid"));
  EXPECT_EQ(session->GetPeerPublicKey(stranger, peer), MERR_NOT_FOUND);
}

}  // namespace
