// The certificate classes of phase 1 (RSA signature, RSA encryption, revised RSA encryption)
// between two of our engines, messages carried by the test, with certificates and keys made by
// the openssl command line. With the real key containers every class stops cleanly where the
// public-key operation itself is refused (-9); with transparent containers (their public-key
// operations copy their input) every class runs to its end, which checks the handlers, readers,
// writers and revised-mode ciphers past that point. Keys against keyderivation_reference.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../credentialprocessor/credential_files.h"
#include "cert_phase1_manager.h"
#include "engine_fakes.h"
#include "engine_test_support.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase1/phase1payloads.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/rpc/server/rpcdispatcher.h"
#include "record_builders.h"
#include "session_pair.h"

namespace {

using namespace enginetest;
using Bytes = std::vector<std::uint8_t>;

ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
Bytes ToBytes(const ByteArray& bytes) { return Bytes(bytes.Data(), bytes.Data() + bytes.Size()); }
std::string Hex(const ByteArray& bytes) {
  std::string text;
  char two[3];
  for (std::uint32_t i = 0; i < bytes.Size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes.Data()[i]);
    text += two;
  }
  return text;
}
std::string Hex(const Bytes& bytes) { return Hex(View(bytes)); }

const std::string kReference =
    (std::filesystem::path(__FILE__).parent_path() / "keyderivation_reference.py").string();

std::map<std::string, std::string> Reference(const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string command = "/usr/bin/python3 " + kReference;
  for (const auto& [name, value] : arguments) command += " " + name + "=" + value;
  std::map<std::string, std::string> results;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    std::string output;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    pclose(pipe);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos) results[line.substr(0, space)] = line.substr(space + 1);
    }
    if (results.empty()) results["error"] = output;
  }
  return results;
}

// The payload types of a message's chain, in order (the header's next payload first).
std::vector<int> Chain(const Bytes& m) {
  std::vector<int> types;
  if (m.size() < 28) return types;
  int next = m[16];
  std::size_t at = 28;
  while (next != 0 && at + 4 <= m.size()) {
    types.push_back(next);
    next = m[at];
    at += static_cast<std::size_t>((m[at + 2] << 8) | m[at + 3]);
  }
  return types;
}

// The body of the first payload of the type in a plain message.
Bytes Body(const Bytes& m, int type) {
  int next = m.size() >= 28 ? m[16] : 0;
  std::size_t at = 28;
  while (next != 0 && at + 4 <= m.size()) {
    const std::size_t length = static_cast<std::size_t>((m[at + 2] << 8) | m[at + 3]);
    if (next == type) return Bytes(m.begin() + static_cast<long>(at + 4), m.begin() + static_cast<long>(at + length));
    next = m[at];
    at += length;
  }
  return Bytes();
}

// A payload appended to a message the test completes by hand, with the header's length set.
void Append(Bytes& m, std::uint8_t next, const Bytes& body) {
  const std::size_t length = body.size() + 4;
  m.push_back(next);
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(length >> 8));
  m.push_back(static_cast<std::uint8_t>(length));
  m.insert(m.end(), body.begin(), body.end());
  const std::size_t total = m.size();
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
}

std::string g_filesError;

// A CA and two certificates with their keys: the client's and the gateway's.
class EngineCertificateFiles {
 public:
  std::string MakeEngineFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-p1certs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    m_folder = pattern;
    std::ofstream(m_folder + "/ext.cnf") << "keyUsage=digitalSignature,keyEncipherment\nsubjectAltName=IP:127.0.0.1\n";
    std::vector<std::string> steps = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out ca.key",
        "openssl req -new -x509 -sha1 -key ca.key -subj '/O=Kestrova Test/CN=Test CA' -days 3650"
        " -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=keyCertSign' -out ca.pem"};
    for (const char* name : {"client", "gateway"}) {
      const std::string n = name;
      steps.push_back("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + n + ".key");
      steps.push_back("openssl req -new -key " + n + ".key -subj '/O=Kestrova Test/CN=" + n + "' -out " + n + ".csr");
      steps.push_back("openssl x509 -req -sha1 -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650" +
                      " -extfile ext.cnf -out " + n + ".pem");
      steps.push_back("openssl x509 -in " + n + ".pem -outform DER -out " + n + ".der");
      steps.push_back("openssl pkcs8 -topk8 -nocrypt -in " + n + ".key -outform DER -out " + n + ".p8.der");
    }
    for (const std::string& step : steps) {
      std::string output;
      if (credtest::Run(m_folder, step, &output) != 0) return step + ": " + output;
    }
    return "";
  }
  void RemoveEngineFiles() {
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }
  Bytes File(const std::string& name) const { return credtest::ReadFile(m_folder + "/" + name); }
  std::string Printed(const std::string& command) const {
    std::string output;
    credtest::Run(m_folder, command, &output);
    return output;
  }
  const std::string& EngineFolder() const { return m_folder; }

 private:
  std::string m_folder;
};

EngineCertificateFiles* g_engineFiles = nullptr;

// A container of the named certificate, with its private key when asked.
TRefPointer<C_PublicKeyContainer> Container(const std::string& name, bool withKey) {
  TRefPointer<C_CredentialProcessor> rpProcessor;
  EXPECT_EQ(C_CredentialProcessor::Create(rpProcessor), MSUCCESS);
  Bytes bytes = g_engineFiles->File(name + ".der");
  if (withKey) {
    const Bytes key = g_engineFiles->File(name + ".p8.der");
    bytes.insert(bytes.end(), key.begin(), key.end());
  }
  PublicKeyContainerList list;
  EXPECT_EQ(rpProcessor->ParseCertificatesWithKey(list, CERT_ENCODING_X509_SIGNATURE, View(bytes), withKey), MSUCCESS)
      << name;
  if (list.IsEmpty()) return TRefPointer<C_PublicKeyContainer>();
  return *list.Begin();
}

using Manager = CertPhase1Manager<TestPhase1Manager>;

// One side: its method, algorithms, containers and flags.
struct Side {
  std::uint32_t method = 3;
  std::uint32_t encryption = 7;
  std::uint32_t hash = 2;
  std::uint32_t keyBits = 128;
  CertificateFlags flags;
  bool transparent = false;  // containers that copy their input
  PeerKeyRecord record;
};

class Phase1CertificatesTest : public sessionpair::EnginePairTest<TestEventQueue> {
 protected:
  static void SetUpTestSuite() {
    sessionpair::EnginePairTest<TestEventQueue>::SetUpTestSuite();
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
      g_filesError = "openssl is not installed";
      return;
    }
    g_engineFiles = new EngineCertificateFiles();
    g_filesError = g_engineFiles->MakeEngineFiles();
  }
  static void TearDownTestSuite() {
    if (g_engineFiles != nullptr) g_engineFiles->RemoveEngineFiles();
    delete g_engineFiles;
    g_engineFiles = nullptr;
    sessionpair::EnginePairTest<TestEventQueue>::TearDownTestSuite();
  }
  void SetUp() override {
    if (!g_filesError.empty()) GTEST_SKIP() << g_filesError;
    sessionpair::EnginePairTest<TestEventQueue>::SetUp();
  }

  // The manager of a side: own is "client" or "gateway", the peer the other.
  TAutoPointer<C_ManagerPhase1Session> MakeManager(Side& side, const std::string& own) {
    const std::string peer = own == "client" ? "gateway" : "client";
    TRefPointer<C_PublicKeyContainer> rpOwn = Container(own, true);
    TRefPointer<C_PublicKeyContainer> rpPeer = Container(peer, false);
    if (side.transparent) {
      rpOwn = new TransparentContainer(rpOwn.Get());
      rpPeer = new TransparentContainer(rpPeer.Get());
    }
    Manager* manager = new Manager(Isakmp(side.encryption, side.hash, side.method, side.keyBits, 2, 28800, 0),
                                   rpOwn.Get(), rpPeer.Get(), side.flags, &side.record);
    manager->m_transparentPeer = side.transparent;
    return TAutoPointer<C_ManagerPhase1Session>(manager);
  }
  TRefPointer<C_Phase1Session> Initiator(Side& side, std::uint32_t mode) {
    TAutoPointer<C_ManagerPhase1Session> apManager = MakeManager(side, "client");
    StatusCode status = MSUCCESS;
    TDynamicString reason;
    EXPECT_EQ(reason.Assign("gateway", 7), MSUCCESS);
    return new C_Phase1Session(status, rpClientPeer.Get(), apManager, reason, mode, nullptr);
  }
  TRefPointer<C_Phase1Session> Responder(Side& side, const C_Phase1Session& initiator) {
    TAutoPointer<C_ManagerPhase1Session> apManager = MakeManager(side, "gateway");
    StatusCode status = MSUCCESS;
    TRefPointer<C_Phase1Session> rp =
        new C_Phase1Session(status, rpGatewayPeer.Get(), apManager, initiator.GetInitiatorCookie());
    EXPECT_EQ(status, MSUCCESS);
    return rp;
  }
  // What the session last sent on the wire.
  static Bytes Wire(const C_Phase1Session& session) {
    return ToBytes(const_cast<C_Phase1Session&>(session).Outgoing().WireCopy());
  }
  static StatusCode Deliver(C_Phase1Session& to, const Bytes& message) {
    Cookie responder;
    std::memcpy(responder.data(), message.data() + 8, 8);
    if (responder != Cookie{} && !to.AcceptResponderCookie(responder)) return MERR_NOT_FOUND;
    return to.ProcessPacket(View(message));
  }
  static StatusCode Carry(C_Phase1Session& from, C_Phase1Session& to) { return Deliver(to, Wire(from)); }
  // The prf of SKEYID over a probe, to compare the two ends' keys.
  static std::string ProbeOf(const C_Prf& prf) {
    if (prf.Get() == nullptr) return "none";
    const Bytes probe = {'p', 'r', 'o', 'b', 'e'};
    const ConstByteArray pieces[] = {View(probe)};
    DynamicByteArray out(true);
    EXPECT_EQ(ComputePrf(*prf, pieces, 1, out), MSUCCESS);
    return Hex(out);
  }
  static std::string SkeyidProbe(C_Phase1Session& session) { return ProbeOf(session.m_crypto.m_rpSKEYID); }
};

const std::vector<int> kNone;

// ---- every class runs to its end past the public-key operation ----

TEST_F(Phase1CertificatesTest, EveryClassRunsToItsEndWithTransparentKeys) {
  using V = std::vector<int>;
  struct Case {
    const char* what;
    std::uint32_t method;
    std::uint32_t mode;
    bool certHash;
    bool clientCert;        // the client's certificate reaches the gateway (the gateway's always does
                            // except in the RSA-encryption classes' aggressive mode)
    std::vector<V> chains;  // of each message in order
  } cases[] = {
      {"signature, main", 3, 2, false, true, {{1}, {1}, {4, 10}, {4, 10, 7}, {5, 6, 7, 11, 9}, {5, 6, 9}}},
      {"XAUTH signature, main", 65005, 2, false, true, {{1}, {1}, {4, 10}, {4, 10, 7}, {5, 6, 7, 11, 9}, {5, 6, 9}}},
      {"RSA encryption, main", 4, 2, true, true, {{1, 7}, {1, 6, 7}, {4, 8, 5, 10, 6}, {4, 5, 10}, {11, 8}, {8}}},
      {"revised RSA encryption, main", 5, 2, true, true,
       {{1, 7}, {1, 6, 7}, {8, 10, 4, 5, 6}, {10, 4, 5}, {11, 8}, {8}}},
      {"revised XAUTH, main", 65009, 2, false, true, {{1, 7}, {1, 6, 7}, {10, 4, 5, 6}, {10, 4, 5}, {11, 8}, {8}}},
      {"signature, aggressive", 3, 4, false, true, {{1, 4, 10, 5, 7}, {1, 4, 10, 5, 6, 9, 7}, {6, 11, 9}}},
      {"RSA encryption, aggressive", 4, 4, true, false, {{1, 8, 4, 5, 10}, {1, 4, 5, 10, 8}, {11, 8}}},
      {"revised RSA encryption, aggressive", 5, 4, true, true, {{1, 8, 10, 5, 4, 6}, {1, 10, 5, 4, 8}, {11, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New peers: each exchange is the first with its peer (INITIAL-CONTACT).
    rpClientPeer = PeerOn(rpClientInterface.Get());
    rpGatewayPeer = PeerOn(rpGatewayInterface.Get());
    Side client;
    client.method = c.method;
    client.transparent = true;
    client.flags.sendCertRequest = true;
    client.flags.sendCertHash = c.certHash;
    client.flags.sendCertAsInitiator = true;
    client.flags.allowUnencrypted = true;
    client.flags.allowEncrypted = true;
    Side gateway = client;
    gateway.flags.sendCertAsInitiator = false;
    TRefPointer<C_Phase1Session> initiator = Initiator(client, c.mode);
    ASSERT_NE(initiator->State().GetState(), 0u);
    TRefPointer<C_Phase1Session> responder = Responder(gateway, *initiator);
    C_Phase1Session* from = initiator.Get();
    C_Phase1Session* to = responder.Get();
    for (std::size_t i = 0; i < c.chains.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "message " << i + 1);
      const Bytes sent = Wire(*from);
      // Encrypted messages are read from the sender's plaintext.
      const bool encrypted = (sent[19] & 1) != 0;
      if (!encrypted) {
        EXPECT_EQ(Chain(sent), c.chains[i]);
      }
      ASSERT_EQ(Carry(*from, *to), MSUCCESS);
      if (encrypted) {
        EXPECT_EQ(Chain(ToBytes(to->m_plaintext)), c.chains[i]);
      }
      std::swap(from, to);
    }
    EXPECT_EQ(initiator->State().GetState(), 33u);
    EXPECT_EQ(responder->State().GetState(), 33u);
    EXPECT_EQ(SkeyidProbe(*initiator), SkeyidProbe(*responder));
    // SKEYID by the rule of the class, as the reference computes it.
    if (std::filesystem::exists("/usr/bin/python3")) {
      const C_DiffieHellmanExchange& dh = *initiator->m_apDiffieHellman;
      auto ref = Reference({{"hash", "sha1"},
                            {"family", MethodClass(c.method) == E_MethodClass::Signature ? "sig" : "pke"},
                            {"ni", Hex(ConstByteArray(initiator->m_ni, initiator->m_niLength))},
                            {"nr", Hex(ConstByteArray(initiator->m_nr, initiator->m_nrLength))},
                            {"ckyi", Hex(ConstByteArray(initiator->m_cookieI, 8))},
                            {"ckyr", Hex(ConstByteArray(initiator->m_cookieR, 8))},
                            {"gxi", Hex(dh.InitiatorPublicValue())},
                            {"gxr", Hex(dh.ResponderPublicValue())},
                            {"gxy", Hex(dh.SharedSecret())},
                            {"keylength", "16"}});
      EXPECT_EQ(ref["skeyid"], SkeyidProbe(*initiator)) << ref["error"];
      EXPECT_EQ(ref["skeyid_d"], ProbeOf(initiator->m_crypto.m_rpSKEYID_d));
    }
    // Each end read the other's identity and, where one came, its certificate.
    EXPECT_EQ(initiator->m_peerIDBody.Size(), 8u);
    EXPECT_EQ(responder->m_peerIDBody.Size(), 8u);
    if (c.clientCert) {
      EXPECT_EQ(ToBytes(responder->m_peerCertificate), g_engineFiles->File("client.der"));
    }
    if (c.mode == 2 || c.method == 3) {
      EXPECT_EQ(ToBytes(initiator->m_peerCertificate), g_engineFiles->File("gateway.der"));
    }
  }
}

// ---- with the real key containers: each class and role stops at the public-key operation ----

TEST_F(Phase1CertificatesTest, SignatureMainModeStopsAtTheSignatures) {
  Side client;
  Side gateway;
  gateway.flags.sendCertRequest = true;
  client.flags.sendCertAsInitiator = true;
  TRefPointer<C_Phase1Session> initiator = Initiator(client, 2);
  TRefPointer<C_Phase1Session> responder = Responder(gateway, *initiator);
  ASSERT_EQ(Carry(*initiator, *responder), MSUCCESS);  // MM1
  EXPECT_EQ(responder->State().GetState(), 14u);
  ASSERT_EQ(Carry(*responder, *initiator), MSUCCESS);  // MM2, MM3 sent
  EXPECT_EQ(initiator->State().GetState(), 5u);
  ASSERT_EQ(Carry(*initiator, *responder), MSUCCESS);  // MM3, MM4 sent with the CR
  EXPECT_EQ(responder->State().GetState(), 18u);
  EXPECT_EQ(Chain(Wire(*responder)), (std::vector<int>{4, 10, 7}));
  // MM4: the keys by the signature rule; MM5 stops at SIG_I and nothing leaves.
  const Bytes mm3 = Wire(*initiator);
  EXPECT_EQ(Carry(*responder, *initiator), MERR_UNSUPPORTED);
  EXPECT_EQ(initiator->State().GetState(), 5u);
  EXPECT_EQ(Wire(*initiator), mm3);
  ASSERT_TRUE(initiator->m_keysDerived);
  EXPECT_EQ(SkeyidProbe(*initiator), SkeyidProbe(*responder));
  if (std::filesystem::exists("/usr/bin/python3")) {
    const C_DiffieHellmanExchange& dh = *initiator->m_apDiffieHellman;
    auto ref = Reference({{"hash", "sha1"},
                          {"family", "sig"},
                          {"ni", Hex(ConstByteArray(initiator->m_ni, initiator->m_niLength))},
                          {"nr", Hex(ConstByteArray(initiator->m_nr, initiator->m_nrLength))},
                          {"ckyi", Hex(ConstByteArray(initiator->m_cookieI, 8))},
                          {"ckyr", Hex(ConstByteArray(initiator->m_cookieR, 8))},
                          {"gxi", Hex(dh.InitiatorPublicValue())},
                          {"gxr", Hex(dh.ResponderPublicValue())},
                          {"gxy", Hex(dh.SharedSecret())},
                          {"keylength", "16"}});
    EXPECT_EQ(ref["skeyid"], SkeyidProbe(*initiator)) << ref["error"];
    EXPECT_EQ(ref["skeyid_a"], ProbeOf(initiator->m_crypto.m_rpSKEYID_a));
    EXPECT_EQ(ref["iv"], Hex(ConstByteArray(initiator->m_iv.Data(), 16)));
  }
  // The responder's MM5 as our initiator would have sent it with a signature of its own: the
  // responder decrypts it, reads IDii and CERT, and stops where it checks the signature.
  DynamicByteArray& m = initiator->m_outgoing.Message();
  auto setLength = [&m] {
    for (int i = 0; i < 4; ++i) m.Data()[24 + i] = static_cast<std::uint8_t>(m.Size() >> (24 - 8 * i));
  };
  ASSERT_EQ(WriteHeader(initiator->m_outgoing, initiator->Cookies(), EXCHANGE_MAIN, NEXT_PAYLOAD_ID), MSUCCESS);
  ASSERT_EQ(initiator->WriteIDPayload(NEXT_PAYLOAD_CERT), MSUCCESS);
  ASSERT_EQ(initiator->WriteCertPayload(NEXT_PAYLOAD_SIG), MSUCCESS);
  ASSERT_EQ(AppendPayload(NEXT_PAYLOAD_NONE, View(Bytes(128, 0x5A)), m), MSUCCESS);
  ASSERT_EQ(initiator->EncryptOutgoing(), MSUCCESS);
  setLength();
  const Bytes mm5 = ToBytes(m);
  const Bytes mm4 = Wire(*responder);
  EXPECT_EQ(Deliver(*responder, mm5), MERR_UNSUPPORTED);
  EXPECT_EQ(responder->State().GetState(), 18u);
  EXPECT_EQ(Wire(*responder), mm4);
  EXPECT_EQ(ToBytes(responder->m_peerCertificate), g_engineFiles->File("client.der"));
  EXPECT_EQ(responder->m_peerCertificateEncoding, 4u);
  EXPECT_EQ(gateway.record.byCertificate, 1);
  ASSERT_TRUE(responder->m_rpPeerIdentity);
}

TEST_F(Phase1CertificatesTest, SignatureAggressiveModeStopsAtTheSignatures) {
  Side client;
  client.flags.sendCertRequest = true;
  Side gateway;
  gateway.flags.allowUnencrypted = true;
  TRefPointer<C_Phase1Session> initiator = Initiator(client, 4);
  ASSERT_EQ(initiator->State().GetState(), 23u);
  EXPECT_EQ(Chain(Wire(*initiator)), (std::vector<int>{1, 4, 10, 5, 7}));
  TRefPointer<C_Phase1Session> responder = Responder(gateway, *initiator);
  // AM2 stops at SIG_R: nothing is sent and the responder is dead.
  EXPECT_EQ(Carry(*initiator, *responder), MERR_UNSUPPORTED);
  EXPECT_EQ(responder->State().GetState(), 0u);
  EXPECT_EQ(Wire(*responder).size(), 0u);
  // That AM2 completed with a signature: the initiator reads its CERT and stops at the check.
  Bytes am2 = ToBytes(responder->Outgoing().Message());
  ASSERT_EQ(Chain(am2), (std::vector<int>{1, 4, 10, 5, 6}));
  Append(am2, NEXT_PAYLOAD_NONE, Bytes(128, 0x5A));
  EXPECT_EQ(Deliver(*initiator, am2), MERR_UNSUPPORTED);
  EXPECT_EQ(initiator->State().GetState(), 23u);
  EXPECT_EQ(ToBytes(initiator->m_peerCertificate), g_engineFiles->File("gateway.der"));
  EXPECT_EQ(client.record.byCertificate, 1);
}

TEST_F(Phase1CertificatesTest, EncryptionClassesStopAtTheFirstPublicKeyOperation) {
  for (std::uint32_t method : {4u, 5u, 65007u, 65010u}) {
    SCOPED_TRACE(testing::Message() << "method " << method);
    const bool revised = MethodClass(method) == E_MethodClass::RevisedRSAEncryption;
    Side client;
    client.method = method;
    client.flags.sendCertRequest = true;
    client.flags.sendCertHash = true;
    Side gateway = client;
    gateway.flags.allowUnencrypted = true;
    // Main mode: MM1 and MM2 whole, MM3 stops at the first encryption with the gateway's key.
    TRefPointer<C_Phase1Session> initiator = Initiator(client, 2);
    TRefPointer<C_Phase1Session> responder = Responder(gateway, *initiator);
    ASSERT_EQ(Carry(*initiator, *responder), MSUCCESS);
    EXPECT_EQ(responder->State().GetState(), revised ? 13u : 12u);
    EXPECT_EQ(Chain(Wire(*responder)), (std::vector<int>{1, 6, 7}));
    const Bytes mm1 = Wire(*initiator);
    EXPECT_EQ(Carry(*responder, *initiator), MERR_UNSUPPORTED);
    EXPECT_EQ(initiator->State().GetState(), 2u);
    EXPECT_EQ(Wire(*initiator), mm1);
    EXPECT_EQ(ToBytes(initiator->m_peerCertificate), g_engineFiles->File("gateway.der"));
    // The MM3 the initiator had begun (KE and HASH(1), or HASH(1)) completed by hand: the
    // responder finds its key by the certificate hash and stops at the private-key decryption.
    Bytes mm3 = ToBytes(initiator->Outgoing().Message());
    ASSERT_EQ(Chain(mm3), (revised ? std::vector<int>{8} : std::vector<int>{4, 8}));
    // HASH(1): the SHA-1 of the gateway's certificate.
    if (std::filesystem::exists("/usr/bin/python3")) {
      auto ref = Reference({{"kind", "certhash"},
                            {"hash", "sha1"},
                            {"file", g_engineFiles->EngineFolder() + "/gateway.der"}});
      EXPECT_EQ(ref["certhash"], Hex(Body(mm3, 8))) << ref["error"];
    }
    Append(mm3, revised ? NEXT_PAYLOAD_KE : NEXT_PAYLOAD_NONCE, Bytes(128, 0x11));
    Append(mm3, NEXT_PAYLOAD_NONE, Bytes(128, 0x22));
    const Bytes mm2 = Wire(*responder);
    EXPECT_EQ(Deliver(*responder, mm3), MERR_UNSUPPORTED);
    EXPECT_EQ(responder->State().GetState(), revised ? 13u : 12u);
    EXPECT_EQ(Wire(*responder), mm2);
    EXPECT_EQ(gateway.record.byHash, 1);
    // The initiator waiting for MM4 (state 3 or 4) stops at its first decryption as well.
    initiator->State().SetState(revised ? 4u : 3u);
    Bytes mm4 = ToBytes(responder->Outgoing().Message());
    mm4.resize(28);
    mm4[16] = revised ? NEXT_PAYLOAD_NONCE : NEXT_PAYLOAD_KE;
    if (!revised) Append(mm4, NEXT_PAYLOAD_ID, Bytes(initiator->m_apDiffieHellman->OurPublicValue().Size(), 0x33));
    Append(mm4, revised ? NEXT_PAYLOAD_NONE : NEXT_PAYLOAD_NONCE, Bytes(128, 0x44));
    if (!revised) Append(mm4, NEXT_PAYLOAD_NONE, Bytes(128, 0x55));
    EXPECT_EQ(Deliver(*initiator, mm4), MERR_UNSUPPORTED);
    EXPECT_EQ(initiator->State().GetState(), revised ? 4u : 3u);

    // Aggressive mode: AM1 already needs the gateway's key; the initiator sends nothing.
    TRefPointer<C_Phase1Session> am = Initiator(client, 4);
    EXPECT_EQ(am->State().GetState(), 0u);
    EXPECT_EQ(Wire(*am).size(), 0u);
    // That AM1 completed by hand: the responder stops at its first decryption, dead.
    Bytes am1 = ToBytes(am->Outgoing().Message());
    ASSERT_EQ(Chain(am1), (revised ? std::vector<int>{1, 8} : std::vector<int>{1, 8, 4}));
    Append(am1, revised ? NEXT_PAYLOAD_ID : NEXT_PAYLOAD_NONCE, Bytes(128, 0x66));
    Append(am1, NEXT_PAYLOAD_NONE, Bytes(128, 0x77));
    TRefPointer<C_Phase1Session> amResponder = Responder(gateway, *am);
    EXPECT_EQ(Deliver(*amResponder, am1), MERR_UNSUPPORTED);
    EXPECT_EQ(amResponder->State().GetState(), 0u);
    EXPECT_EQ(Wire(*amResponder).size(), 0u);
    // An initiator waiting for AM2 (state 21 or 22) stops at its first decryption too: AM2 of
    // SA (our own proposal), KE, <IDir>, <Nr> or, revised, <Nr> first.
    const std::uint32_t waiting = revised ? 22u : 21u;
    am->State().SetState(waiting);
    Bytes am2(am1.begin(), am1.begin() + 28);
    for (int i = 8; i < 16; ++i) am2[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
    am2[16] = revised ? NEXT_PAYLOAD_NONCE : NEXT_PAYLOAD_SA;
    if (revised) {
      Append(am2, NEXT_PAYLOAD_NONE, Bytes(128, 0x88));
    } else {
      Append(am2, NEXT_PAYLOAD_KE, Body(am1, NEXT_PAYLOAD_SA));
      Append(am2, NEXT_PAYLOAD_ID, Bytes(am->m_apDiffieHellman->OurPublicValue().Size(), 0x99));
      Append(am2, NEXT_PAYLOAD_NONCE, Bytes(128, 0xAA));
      Append(am2, NEXT_PAYLOAD_NONE, Bytes(128, 0xBB));
    }
    EXPECT_EQ(Deliver(*am, am2), MERR_UNSUPPORTED);
    EXPECT_EQ(am->State().GetState(), waiting);
  }
}

// ---- the peer's key and certificate ----

TEST_F(Phase1CertificatesTest, PeerKeyComesFromItsCertificateItsIdentityOrItsAddress) {
  Side side;
  TRefPointer<C_Phase1Session> session = Initiator(side, 2);
  TRefPointer<C_PublicKeyContainer> rpKey;
  // Before any ID payload: the peer's address identity.
  ASSERT_EQ(session->GetPeerPublicKey(rpKey), MSUCCESS);
  EXPECT_EQ(side.record.byIdentity, 1);
  EXPECT_NE(side.record.identity.find("127.0.0.1"), std::string::npos) << side.record.identity;
  EXPECT_NE(side.record.identity.find("17"), std::string::npos) << side.record.identity;
  EXPECT_NE(side.record.identity.find("500"), std::string::npos) << side.record.identity;
  // After the peer's ID payload: that identity.
  StatusCode status = MSUCCESS;
  session->m_rpPeerIdentity = new C_IdentityIPv4(status, IPAddress(10, 9, 8, 7), 17, 4500);
  ASSERT_EQ(session->GetPeerPublicKey(rpKey), MSUCCESS);
  EXPECT_EQ(side.record.byIdentity, 2);
  EXPECT_NE(side.record.identity.find("10.9.8.7"), std::string::npos) << side.record.identity;
  // After a CERT payload: the certificate, validated by the manager; slot 11 gives it in
  // encoding 4 whatever encoding it came in.
  const Bytes der = g_engineFiles->File("gateway.der");
  ASSERT_EQ(session->m_peerCertificate.Assign(View(der), true), MSUCCESS);
  session->m_peerCertificateEncoding = 4;
  DynamicByteArray certificate;
  std::uint32_t encoding = 0;
  ASSERT_EQ(session->GetPeerCertificate(certificate, encoding), MSUCCESS);
  EXPECT_EQ(side.record.byCertificate, 1);
  EXPECT_EQ(side.record.encoding, 4u);
  EXPECT_EQ(encoding, 4u);
  EXPECT_EQ(ToBytes(certificate), der);
  EXPECT_EQ(side.record.byIdentity, 2);
}

// The IKE RPC's call for the peer's certificate (0x50A) answers the certificate the session's
// search finds: its encoding, then the DER as a block of its length.
TEST_F(Phase1CertificatesTest, TheRpcCallForThePeersCertificateGivesItsEncodingAndBytes) {
  Side side;
  TRefPointer<C_Phase1Session> session = Initiator(side, 2);
  const Bytes der = g_engineFiles->File("gateway.der");
  ASSERT_EQ(session->m_peerCertificate.Assign(View(der), true), MSUCCESS);
  session->m_peerCertificateEncoding = 4;
  q2ikerpc::RemoteReferences references;
  std::uint32_t ref = 0;
  ASSERT_EQ(references.HandOut(q2ikerpc::RefKind::kPhase1Session, session.Get(), ref), MSUCCESS);
  C_IKERPCDispatcher dispatcher(nullptr);
  const Bytes request = {static_cast<std::uint8_t>(ref >> 24), static_cast<std::uint8_t>(ref >> 16),
                         static_cast<std::uint8_t>(ref >> 8), static_cast<std::uint8_t>(ref)};
  ByteArrayInputStream in;
  ConstByteArray view(request.data(), static_cast<std::uint32_t>(request.size()));
  in.SetByteArray(view);
  DynamicByteArray replyBytes(false);
  ExpandingByteArrayOutputStream out(replyBytes);
  C_RPCCall call(in, out, references);
  StatusCode status = MERR_FAILED;
  ASSERT_TRUE(dispatcher.Dispatch(0x50A, call, status));
  EXPECT_EQ(status, MSUCCESS);
  const auto size = static_cast<std::uint32_t>(der.size());
  Bytes expected = {0, 0, 0, 4, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  expected.insert(expected.end(), der.begin(), der.end());
  EXPECT_EQ(ToBytes(out.GetByteArray()), expected);
  EXPECT_EQ(side.record.byCertificate, 1);
  references.Clear();
}

TEST_F(Phase1CertificatesTest, CertificateRequestTypesAndTheCertWritersEncodings) {
  struct Case {
    int requested;       // the CR's type, 0 for none
    StatusCode written;  // of the CERT writer afterwards
    int encoding;        // its encoding byte
    bool logged;         // "Peer requests Cert of type %d. ..."
  } cases[] = {{0, MSUCCESS, 4, false}, {4, MSUCCESS, 4, false}, {2, MSUCCESS, 4, true}, {3, MSUCCESS, 4, true},
               // Our credential is an X.509 certificate of encoding 4: the credential processor
               // makes no other encoding of it, so a CR for 1 or 5 leaves the writer its refusal.
               {1, MERR_INVALID_ARGUMENT, 0, false}, {5, MERR_INVALID_ARGUMENT, 0, false}};
  GetGlobalLog()->SetLevel(LOG_LEVEL_WARNING);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "CR type " << c.requested);
    Side side;
    TRefPointer<C_Phase1Session> session = Initiator(side, 2);
    Bytes message = Wire(*session);
    message.resize(28);
    message[16] = c.requested != 0 ? NEXT_PAYLOAD_CR : 0;
    if (c.requested != 0) Append(message, 0, Bytes{static_cast<std::uint8_t>(c.requested), 1, 2});
    StatusCode status = MSUCCESS;
    C_ReceivedMessage received(status, View(message));
    ASSERT_EQ(received.ParsePayloads(), MSUCCESS);
    bool requested = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(session->ProcessCertRequestPayload(received, requested), MSUCCESS);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(requested, c.requested != 0 && !c.logged);
    EXPECT_EQ(logged.find("We do not support that cert type.") != std::string::npos, c.logged) << logged;
    DynamicByteArray& out = session->m_outgoing.Message();
    ASSERT_EQ(out.SetSize(28, false), MSUCCESS);
    EXPECT_EQ(session->WriteCertPayload(NEXT_PAYLOAD_NONE), c.written);
    if (c.written < 0) continue;
    const Bytes cert = ToBytes(out);
    ASSERT_GT(cert.size(), 33u);
    EXPECT_EQ(cert[32], c.encoding);
    EXPECT_EQ(Bytes(cert.begin() + 33, cert.end()), g_engineFiles->File("client.der"));
  }
  // The CR we write: always 5 bytes asking for type 4.
  Side side;
  TRefPointer<C_Phase1Session> session = Initiator(side, 2);
  DynamicByteArray& out = session->m_outgoing.Message();
  ASSERT_EQ(out.SetSize(28, false), MSUCCESS);
  ASSERT_EQ(session->WriteCertRequestPayload(NEXT_PAYLOAD_SIG), MSUCCESS);
  EXPECT_EQ(Bytes(out.Data() + 28, out.Data() + out.Size()), (Bytes{9, 0, 0, 5, 4}));
  GetGlobalLog()->SetLevel(LOG_LEVEL_ERROR);
}

// ---- refusals and bounds ----

TEST_F(Phase1CertificatesTest, HybridMethodsAreRefusedBeforeAnyReply) {
  GetGlobalLog()->SetLevel(LOG_LEVEL_ERROR);
  for (std::uint32_t method : {64221u, 64222u, 2u, 65003u}) {
    for (std::uint32_t mode : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " mode " << mode);
      // Our initiator refuses the method for AM1, so AM1 is our signature AM1 with the method's
      // attribute value rewritten.
      Side client;
      Side gateway;
      gateway.method = method;
      TRefPointer<C_Phase1Session> initiator = Initiator(client, mode);
      Bytes first = Wire(*initiator);
      bool rewritten = false;
      const std::size_t saEnd = 28 + static_cast<std::size_t>((first[30] << 8) | first[31]);
      for (std::size_t i = 28; i + 3 < saEnd; ++i)
        if (first[i] == 0x80 && first[i + 1] == 0x03) {
          first[i + 2] = static_cast<std::uint8_t>(method >> 8);
          first[i + 3] = static_cast<std::uint8_t>(method);
          rewritten = true;
        }
      ASSERT_TRUE(rewritten);
      TRefPointer<C_Phase1Session> responder = Responder(gateway, *initiator);
      testing::internal::CaptureStdout();
      EXPECT_EQ(Deliver(*responder, first), MERR_INVALID_ARGUMENT);
      const std::string logged = testing::internal::GetCapturedStdout();
      EXPECT_NE(logged.find("Invalid E_ISAKMPAuthenticationMethod " + std::to_string(method)), std::string::npos)
          << logged;
      EXPECT_EQ(responder->State().GetState(), 0u);
      EXPECT_EQ(Wire(*responder).size(), 0u);
    }
  }
}

TEST_F(Phase1CertificatesTest, DecryptedPayloadsKeepThePlainPayloadsBounds) {
  // A revised-mode responder with its keys made: payloads encrypted with the peer's key by hand.
  Side side;
  side.method = 5;
  side.transparent = true;
  TRefPointer<C_Phase1Session> initiator = Initiator(side, 2);
  TRefPointer<C_Phase1Session> responder = Responder(side, *initiator);
  ASSERT_EQ(Carry(*initiator, *responder), MSUCCESS);
  ASSERT_EQ(Carry(*responder, *initiator), MSUCCESS);  // the initiator's cipher is chosen
  std::memset(responder->m_ni, 0x42, 16);
  responder->m_niLength = 16;
  ASSERT_EQ(responder->DeriveRevisedKey(false), MSUCCESS);
  // The same key as our own side's for an initiator: encrypt with the initiator's own cipher.
  std::memcpy(initiator->m_ni, responder->m_ni, 16);
  initiator->m_niLength = 16;
  std::memcpy(initiator->m_cookieR, responder->m_cookieR, 8);
  ASSERT_EQ(initiator->DeriveRevisedKey(true), MSUCCESS);
  auto encrypted = [&](std::uint8_t type, const Bytes& body) {
    // Both payload IV chains start again.
    std::memset(initiator->m_ownPayloadIV, 0, sizeof initiator->m_ownPayloadIV);
    std::memset(responder->m_peerPayloadIV, 0, sizeof responder->m_peerPayloadIV);
    DynamicByteArray cipher;
    EXPECT_EQ(EncryptPayloadBody(*initiator, cipher, View(body)), MSUCCESS);
    Bytes m(28, 0);
    m[16] = type;
    m[18] = 2;
    Append(m, 0, ToBytes(cipher));
    return m;
  };
  auto read = [&](const Bytes& m, int which) {
    StatusCode status = MSUCCESS;
    C_ReceivedMessage received(status, View(m));
    EXPECT_EQ(received.ParsePayloads(), MSUCCESS);
    switch (which) {
      case 0:
        return responder->ProcessEncryptedKE(received);
      case 1:
        return responder->ProcessEncryptedCertPayload(received);
      default:
        return responder->ProcessRSAEncryptedNonce(received);
    }
  };
  struct Case {
    const char* what;
    int which;
    std::uint8_t type;
    Bytes body;
    bool encrypt;
    StatusCode expected;
    const char* line;
  } cases[] = {
      {"KE of group 2", 0, NEXT_PAYLOAD_KE, Bytes(128, 1), true, MSUCCESS, nullptr},
      {"KE of 64 bytes", 0, NEXT_PAYLOAD_KE, Bytes(64, 1), true, MERR_MALFORMED, "Size of decrypted KE payload is invalid 64"},
      {"KE of 129 bytes", 0, NEXT_PAYLOAD_KE, Bytes(129, 1), true, MERR_MALFORMED, "Size of decrypted KE payload is invalid 129"},
      {"CERT with its encoding", 1, NEXT_PAYLOAD_CERT, Bytes{4, 0x30, 0}, true, MSUCCESS, nullptr},
      {"CERT with an empty body", 1, NEXT_PAYLOAD_CERT, Bytes(), true, MERR_MALFORMED,
       "Size of CERT payload is invalid 4 minimum=5"},
      {"CERT body of no block", 1, NEXT_PAYLOAD_CERT, Bytes(), false, MERR_MALFORMED, "not a whole number"},
      {"CERT body of half a block", 1, NEXT_PAYLOAD_CERT, Bytes(8, 0), false, MERR_MALFORMED, "not a whole number"},
      {"nonce of 8 bytes", 2, NEXT_PAYLOAD_NONCE, Bytes(8, 1), false, MSUCCESS, nullptr},
      {"nonce of 256 bytes", 2, NEXT_PAYLOAD_NONCE, Bytes(256, 1), false, MSUCCESS, nullptr},
      {"nonce of 7 bytes", 2, NEXT_PAYLOAD_NONCE, Bytes(7, 1), false, MERR_MALFORMED, "Nonce array too small"},
      {"nonce of 257 bytes", 2, NEXT_PAYLOAD_NONCE, Bytes(257, 1), false, MERR_MALFORMED,
       "Nonce size invalid. decryptedNonceArray.Size()=257. m_Nr size=256."},
  };
  GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m;
    if (c.encrypt) {
      m = encrypted(c.type, c.body);
    } else {
      m.assign(28, 0);
      m[16] = c.type;
      m[18] = 2;
      Append(m, 0, c.body);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(read(m, c.which), c.expected);
    const std::string logged = testing::internal::GetCapturedStdout();
    if (c.line != nullptr) {
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    }
  }
  GetGlobalLog()->SetLevel(LOG_LEVEL_ERROR);
}

}  // namespace

namespace {

TEST_F(Phase1CertificatesTest, RevisedPayloadsDecryptWithTheReferencesKeys) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed (scripts/setup.sh)";
  struct Case {
    std::uint32_t encryption, keyBits, block;
  } cases[] = {{7, 128, 16}, {7, 256, 16}, {5, 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "encryption " << c.encryption << "/" << c.keyBits);
    Side side;
    side.method = 5;
    side.encryption = c.encryption;
    side.keyBits = c.keyBits;
    side.transparent = true;
    TRefPointer<C_Phase1Session> initiator = Initiator(side, 2);
    TRefPointer<C_Phase1Session> responder = Responder(side, *initiator);
    ASSERT_EQ(Carry(*initiator, *responder), MSUCCESS);
    ASSERT_EQ(Carry(*responder, *initiator), MSUCCESS);
    const Bytes mm3 = Wire(*initiator);
    ASSERT_EQ(Carry(*initiator, *responder), MSUCCESS);
    const Bytes mm4 = Wire(*responder);
    const std::string keyLength = std::to_string(initiator->m_crypto.m_keyLength);
    const std::string zeroIV(2 * c.block, '0');
    auto check = [&](const Bytes& body, const ByteArray& nonce, const std::uint8_t* cookie, const std::string& iv,
                     const Bytes& expected) {
      auto ref = Reference({{"kind", "revisedpayload"},
                            {"hash", "sha1"},
                            {"encryption", std::to_string(c.encryption)},
                            {"keylength", keyLength},
                            {"nonce", Hex(nonce)},
                            {"cookie", Hex(ConstByteArray(cookie, 8))},
                            {"iv", iv},
                            {"body", Hex(body)}});
      EXPECT_EQ(ref["plain"], Hex(expected)) << ref["error"];
      EXPECT_EQ(ref["padok"], "01");
      EXPECT_EQ(std::stoi(ref["padding"], nullptr, 16), static_cast<int>(c.block - expected.size() % c.block - 1));
    };
    // Ke_i: the initiator's KE, then its ID payload chained from the KE's last block.
    const Bytes ke = Body(mm3, NEXT_PAYLOAD_KE);
    const ConstByteArray ni(initiator->m_ni, initiator->m_niLength);
    check(ke, ni, initiator->m_cookieI, zeroIV, ToBytes(initiator->m_apDiffieHellman->OurPublicValue()));
    const Bytes lastBlock(ke.end() - c.block, ke.end());
    check(Body(mm3, NEXT_PAYLOAD_ID), ni, initiator->m_cookieI, Hex(lastBlock), ToBytes(responder->m_peerIDBody));
    // Ke_r: the responder's KE.
    check(Body(mm4, NEXT_PAYLOAD_KE), ConstByteArray(responder->m_nr, responder->m_nrLength), responder->m_cookieR,
          zeroIV, ToBytes(responder->m_apDiffieHellman->OurPublicValue()));
  }
}

}  // namespace
