// Our IKE engine against the real gateway (strongSwan's charon, tests/support/strongswan_gateway.h):
// every case of gateway_cases.txt that names the engine as an initiator runs our engine in the
// client namespace with the case's engine.* settings as its manager's policy, and checks the
// outcome the case expects on both sides (the gateway lists the IKE SA with the same algorithms).
// The cases where the gateway initiates run our engine as responder. Root only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "gateway_case_support.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "record_builders.h"
#include "support/strongswan_gateway.h"

namespace {

using kvtest::GatewayCase;
using kvtest::GatewayHarness;
using kvtest::GatewayNetwork;

using gatewaycase::kCasesFile;
using gatewaycase::ParseAddress;

// Bytes of a "0x..." value, or the text itself.
std::string KeyBytes(const std::string& value) {
  if (value.rfind("0x", 0) != 0) return value;
  std::string out;
  for (std::size_t i = 2; i + 1 < value.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
  return out;
}

// The engine's settings of one case.
struct EnginePolicy {
  std::vector<C_SAParameters> proposals;
  std::string psk;
  std::string keyId;  // empty: the client's address
  IPAddress address;
  bool contivity = false;
  bool natt = false;
  // The NAT-T vendor-ID map (bit n: version n): engine.natt = yes or rfc3947 (bit 11), draft02,
  // draft03, or several of them.
  std::uint32_t nattMap = 0;
  // engine.natt_keepalive: the NAT-T keep-alive interval in ms (the manager's default 20000).
  std::uint32_t nattKeepAlive = 20000;
  // engine.auth = rsa: RSA signatures with the certificates of this folder (client.der with
  // client.p8.der ours, gateway.der the gateway's; Charon::EnsureCertificates).
  bool rsa = false;
  std::string certificates;
};

// The containers of DER files of the folder (the certificate, then a PKCS #8 key when given).
TRefPointer<C_PublicKeyContainer> LoadContainer(const std::string& folder, const std::string& certificate,
                                                const std::string& key = "") {
  std::string bytes = kvtest::ReadTextFile(folder + "/" + certificate);
  if (!key.empty()) bytes += kvtest::ReadTextFile(folder + "/" + key);
  TRefPointer<C_CredentialProcessor> rpProcessor;
  PublicKeyContainerList list;
  const ConstByteArray view(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
  if (C_CredentialProcessor::Create(rpProcessor) < 0 ||
      rpProcessor->ParseCertificatesWithKey(list, 4, view, !key.empty()) < 0 || list.IsEmpty())
    return {};
  return *list.Begin();
}

std::uint32_t NATTraversalMap(const std::string& value) {
  std::uint32_t map = 0;
  std::istringstream words(value);
  for (std::string word; words >> word;) {
    if (word == "yes" || word == "rfc3947") map |= 1u << 11;
    if (word == "draft02") map |= 1u << 2;
    if (word == "draft03") map |= 1u << 3;
  }
  return map;
}

EnginePolicy PolicyOf(const GatewayCase& c, const std::string& clientAddress, const std::string& certificates = "") {
  EnginePolicy p;
  p.rsa = c.Get("engine.auth", "psk") == "rsa";
  p.certificates = certificates;
  const auto proposal = kvtest::ParseIkeProposal(c.Get("engine.proposals"));
  if (proposal) {
    p.proposals.push_back(enginetest::Isakmp(proposal->encryption, proposal->hash, p.rsa ? 3 : 1, proposal->keyBits,
                                             proposal->group, 28800, 0));
  }
  p.psk = KeyBytes(c.Get("engine.psk"));
  const std::string identity = c.Get("engine.identity", "none");
  if (identity.rfind("keyid:", 0) == 0) p.keyId = identity.substr(6);
  p.address = ParseAddress(clientAddress);
  p.contivity = c.Get("engine.contivity", "no") == "yes";
  p.nattMap = NATTraversalMap(c.Get("engine.natt", "no"));
  p.natt = p.nattMap != 0;
  p.nattKeepAlive = static_cast<std::uint32_t>(std::stoul(c.Get("engine.natt_keepalive", "20000")));
  return p;
}

class CaseManager : public gatewaycase::CasePhase1ManagerBase<enginetest::TestPhase1Manager, EnginePolicy> {
 public:
  using CasePhase1ManagerBase::CasePhase1ManagerBase;
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    for (auto proposal = peers.Begin(); proposal; ++proposal)
      for (const C_SAParameters& ours : m_policy->proposals)
        if (TransformsEqual(*proposal->Begin(), ours)) {
          StatusCode status = MSUCCESS;
          chosen.Append(status, *proposal->Begin());
          return status;
        }
    LogInfo(GetGlobalLog(), 0, "Manager Could not find Matching proposal so no proposal chosen");
    notify = 14;
    return MERR_NOT_FOUND;
  }
  bool ContivityInteropEnabled() override { return m_policy->contivity; }
  // RSA signatures: our certificate and key, the gateway's certificate, and a CERT and a CR sent.
  StatusCode GetMyPublicKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer) override {
    if (!m_policy->rsa) return CasePhase1ManagerBase::GetMyPublicKeyContainer(rpContainer);
    rpContainer = LoadContainer(m_policy->certificates, "client.der", "client.p8.der");
    return rpContainer ? StatusCode(MSUCCESS) : StatusCode(MERR_NOT_FOUND);
  }
  StatusCode GetPeerPublicKey(const C_Identity&, TRefPointer<C_PublicKeyContainer>& rpContainer) override {
    if (!m_policy->rsa) return MERR_NOT_FOUND;
    rpContainer = LoadContainer(m_policy->certificates, "gateway.der");
    return rpContainer ? StatusCode(MSUCCESS) : StatusCode(MERR_NOT_FOUND);
  }
  StatusCode GetPeerPublicKeyFromCertificate(const C_Identity*, std::uint32_t encoding, const ByteArray& certificate,
                                             TRefPointer<C_PublicKeyContainer>& rpContainer) override {
    TRefPointer<C_CredentialProcessor> rpProcessor;
    PublicKeyContainerList list;
    StatusCode status = C_CredentialProcessor::Create(rpProcessor);
    if (status >= 0) status = rpProcessor->ParseCertificatesWithKey(list, static_cast<int>(encoding), certificate, false);
    if (status < 0) return status;
    if (list.IsEmpty()) return MERR_NOT_FOUND;
    rpContainer = *list.Begin();
    return MSUCCESS;
  }
  bool SendCertInPayload(bool) override { return m_policy->rsa; }
  bool AllowResponseToCertRequestWithUnencryptedCert() override { return m_policy->rsa; }
  bool SendCertRequestIfPeerCertIsNotFound() override { return m_policy->rsa; }
};

class CasePeerManager : public C_ManagerPeer {
 public:
  explicit CasePeerManager(const EnginePolicy* policy) : m_policy(policy) {}
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    apSession = new CaseManager(m_policy);
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
  std::uint32_t GetNATTraversalKeepAliveTime() override { return m_policy->nattKeepAlive; }

 private:
  const EnginePolicy* m_policy;
};

using CaseInterfaceManager = enginetest::PeerInterfaceManager<CasePeerManager, const EnginePolicy>;

// Our engine in the client namespace for one case.
class ClientEngine {
 public:
  ClientEngine(const EnginePolicy& policy, const std::string& address) : m_policy(policy) {
    EXPECT_EQ(FixedSizeThreadPool::Create(m_rpPool, 8, 1, 1000), MSUCCESS);
    m_rpQueue = new enginetest::TestEventQueue();
    EXPECT_EQ(C_Engine::Create(m_rpEngine, m_rpPool.Get(), m_rpQueue.Get(), &m_factory), MSUCCESS);
    TAutoPointer<C_ManagerInterface> apManager(new CaseInterfaceManager(&m_policy));
    EXPECT_EQ(m_rpEngine->CreateNetworkInterface(m_rpInterface, apManager, ParseAddress(address), 500, 4500, 4502),
              MSUCCESS);
  }
  ~ClientEngine() {
    m_rpInterface.Reset();
    if (m_rpEngine) {
      m_rpEngine->Shutdown();
      m_rpEngine->WaitForCleanupOfNetworkInterfaces();
    }
    m_rpEngine.Reset();
    if (m_rpPool) m_rpPool->Shutdown();
    m_rpPool.Reset();
  }
  bool Ok() const { return m_rpInterface.Get() != nullptr; }
  StatusCode Negotiate(const std::string& gateway, std::uint32_t mode) {
    return m_rpInterface->NegotiatePhase1SA(ParseAddress(gateway), 500, mode);
  }
  // The first phase-1 session, if any, whatever its state.
  TRefPointer<C_Phase1Session> First() {
    TRefPointer<C_Peer> rpPeer;
    TRefPointer<C_Peer> rpNext;
    while (m_rpInterface->GetNextPeer(rpNext, rpPeer.Get()) >= 0) {
      rpPeer = rpNext;
      TRefPointer<C_Phase1SessionBase> rpSession;
      if (rpPeer->GetNextPhase1Session(rpSession, nullptr) >= 0 && rpSession)
        return TRefPointer<C_Phase1Session>(static_cast<C_Phase1Session*>(rpSession.Get()));
    }
    return {};
  }
  // The first established phase-1 session, if any.
  TRefPointer<C_Phase1Session> Established() {
    TRefPointer<C_Peer> rpPeer;
    TRefPointer<C_Peer> rpNext;
    while (m_rpInterface->GetNextPeer(rpNext, rpPeer.Get()) >= 0) {
      rpPeer = rpNext;
      TRefPointer<C_Phase1SessionBase> rpSession;
      TRefPointer<C_Phase1SessionBase> rpSessionNext;
      while (rpPeer->GetNextPhase1Session(rpSessionNext, rpSession.Get()) >= 0) {
        rpSession = rpSessionNext;
        if (rpSession->IsEstablished()) return TRefPointer<C_Phase1Session>(static_cast<C_Phase1Session*>(rpSession.Get()));
      }
    }
    return {};
  }
  bool WaitForEstablished(int milliseconds) {
    return kvtest::WaitFor([&] { return Established().Get() != nullptr; }, milliseconds);
  }
  std::size_t Events() { return m_rpQueue->Count(); }
  std::uint32_t Phase1SessionCount() {
    std::uint32_t count = 0;
    TRefPointer<C_Peer> rpPeer;
    TRefPointer<C_Peer> rpNext;
    while (m_rpInterface->GetNextPeer(rpNext, rpPeer.Get()) >= 0) {
      rpPeer = rpNext;
      count += rpPeer->GetPhase1SessionCount();
    }
    return count;
  }

 private:
  EnginePolicy m_policy;
  C_Phase1SessionFactory m_factory;
  TRefPointer<ThreadPool> m_rpPool;
  TRefPointer<enginetest::TestEventQueue> m_rpQueue;
  TRefPointer<C_Engine> m_rpEngine;
  TRefPointer<C_NetworkInterface> m_rpInterface;
};

// What a session that stopped at the public-key operation shows.
struct StopSnapshot {
  bool found = false;
  std::uint32_t state = 0;
  bool keysDerived = false;
  bool certRequestReceived = false;
  std::string peerCertificate;
};

StopSnapshot Snapshot(ClientEngine& engine) {
  StopSnapshot snapshot;
  TRefPointer<C_Phase1Session> rpSession = engine.First();
  if (!rpSession) return snapshot;
  snapshot.found = true;
  snapshot.state = rpSession->State().GetState();
  snapshot.keysDerived = rpSession->m_keysDerived;
  snapshot.certRequestReceived = rpSession->m_certRequestReceived;
  snapshot.peerCertificate.assign(reinterpret_cast<const char*>(rpSession->m_peerCertificate.Data()),
                                  rpSession->m_peerCertificate.Size());
  return snapshot;
}

// The stop of a case with expect = public-key-stop: the state of expect.state, the handler's
// failure (-9) in the work item's log line, nothing encrypted sent by us (tshark; in aggressive
// mode as responder nothing at all), and the certificate the gateway sent, read as openssl
// reads it.
void CheckPublicKeyStop(const GatewayCase& c, const StopSnapshot& s, const std::string& log,
                        const std::vector<std::string>& ourFlags, const std::string& certificates) {
  const std::uint32_t state = static_cast<std::uint32_t>(std::stoul(c.Get("expect.state")));
  // A dead responder (state 0) leaves its list at the timed work's next visit.
  ASSERT_TRUE(s.found || state == 0) << log;
  if (s.found) {
    EXPECT_EQ(s.state, state) << log;
  }
  EXPECT_NE(log.find("not processed: -9"), std::string::npos) << log;
  for (const std::string& flags : ourFlags) {
    EXPECT_EQ(std::stoul(flags, nullptr, 16) & 1u, 0u) << "an encrypted message left our end";
  }
  if (state == 0) {
    EXPECT_TRUE(ourFlags.empty()) << "our responder answered AM1";
    return;
  }
  if (state == 5) {
    // MM4 carried the gateway's CR and the keys are derived by the signature rule.
    EXPECT_TRUE(s.certRequestReceived);
    EXPECT_TRUE(s.keysDerived);
    return;
  }
  // The gateway's CERT (AM2, or MM5 from a gateway initiator), equal to openssl's reading.
  ASSERT_EQ(s.peerCertificate, kvtest::ReadTextFile(certificates + "/gateway.der"));
  const ConstByteArray view(reinterpret_cast<const std::uint8_t*>(s.peerCertificate.data()),
                            static_cast<std::uint32_t>(s.peerCertificate.size()));
  TRefPointer<C_CredentialProcessor> rpProcessor;
  PublicKeyContainerList list;
  ASSERT_EQ(C_CredentialProcessor::Create(rpProcessor), MSUCCESS);
  ASSERT_EQ(rpProcessor->ParseCertificates(list, 4, view, false), MSUCCESS);
  ASSERT_FALSE(list.IsEmpty());
  const std::string printed =
      kvtest::RunShell("openssl x509 -noout -text -inform DER -in " + certificates + "/gateway.der").output;
  auto line = [&printed](const std::string& label) {
    std::size_t at = printed.find(label);
    if (at == std::string::npos) return std::string("?");
    at += label.size();
    std::string text = printed.substr(at, printed.find('\n', at) - at);
    text.erase(0, text.find_first_not_of(' '));
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 3, " = ") == 0) {
        out += '=';
        i += 2;
      } else if (text.compare(i, 2, ", ") == 0) {
        out += ';';
        i += 1;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  TDynamicString subject;
  TDynamicString issuer;
  ASSERT_EQ((*list.Begin())->GetSubjectName(subject), MSUCCESS);
  ASSERT_EQ((*list.Begin())->GetIssuerName(issuer), MSUCCESS);
  EXPECT_EQ(std::string(subject.CStr()), line("Subject:"));
  EXPECT_EQ(std::string(issuer.CStr()), line("Issuer:"));
}

class GatewayEngineTest : public gatewaycase::GatewaySuiteTest {
 protected:

  static std::vector<GatewayCase> Cases(bool nat, bool gatewayInitiates) {
    std::string error;
    std::vector<GatewayCase> all = kvtest::LoadGatewayCases(kCasesFile, &error);
    EXPECT_TRUE(error.empty()) << error;
    const std::string selection = gatewaycase::SelectionError(all);
    EXPECT_TRUE(selection.empty()) << selection;
    const char* only = std::getenv("KV_GATEWAY_CASE");
    std::vector<GatewayCase> chosen;
    for (const auto& c : all) {
      if (!c.RunsWith("engine") || c.Nat() != nat || c.GatewayInitiates() != gatewayInitiates) continue;
      // XAUTH and mode config come with the transaction exchange.
      if (c.Has("engine.xauth_user")) continue;
      if (only != nullptr && c.name.find(only) == std::string::npos) continue;
      chosen.push_back(c);
    }
    return chosen;
  }

  // Runs one case with our engine as initiator; the engine's log of the case in `log`.
  void RunInitiatorCase(GatewayHarness& harness, const GatewayCase& c, std::vector<std::pair<std::string, double>>& times) {
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const std::string expect = c.Get("expect", "established");
    const auto proposal = kvtest::ParseIkeProposal(c.Get("gateway.proposals"));
    const std::size_t mark = harness.Gateway().LogMark();
    const EnginePolicy policy = PolicyOf(c, harness.Addresses().client, harness.Gateway().CertificateFolder());
    const std::uint32_t mode = c.Get("engine.mode", "main") == "aggressive" ? 4 : 2;
    StopSnapshot stop;
    std::string log;
    bool established = false;
    double elapsed = 0;
    const std::int32_t level = GetGlobalLog()->Level();
    GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
    testing::internal::CaptureStdout();
    bool gatewayListed = false;
    bool removed = false;
    bool endedByDelete = false;
    // What our session found: the agreed NAT-T version and whether it saw a NAT.
    std::int32_t nattVersion = -1;
    bool natDetected = false;
    std::size_t keepAlives = 0;
    std::vector<std::string> natdTypes;
    const bool watchNATT = c.Has("expect.natd_type") || c.Has("expect.keepalives") || expect == "public-key-stop";
    std::unique_ptr<kvtest::PacketCapture> capture;
    if (watchNATT) capture = std::make_unique<kvtest::PacketCapture>(harness.Network().ClientNamespace(), "cli0");
    harness.Network().RunInClient([&] {
      ClientEngine engine(policy, harness.Addresses().client);
      ASSERT_TRUE(engine.Ok());
      // The listen loop takes the new interface's sockets into its next wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(engine.Negotiate(harness.Addresses().gateway, mode), MSUCCESS);
      established = engine.WaitForEstablished(expect == "established" ? 10000 : 3000);
      elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (expect == "public-key-stop") stop = Snapshot(engine);
      if (expect == "no-proposal") {
        // Resent at 1 s and 3 s, given up at 7 s; the timed walk then removes the dead session.
        removed = kvtest::WaitFor([&] { return engine.Phase1SessionCount() == 0; }, 12000);
      }
      if (established) {
        // The completion event is posted by a work item of its own, which may come just after.
        EXPECT_TRUE(kvtest::WaitFor([&] { return engine.Events() >= 1u; }, 3000)) << "the completion event";
        // While our engine holds the SA (its end deletes it): the gateway lists it with the
        // case's algorithms.
        gatewayListed = harness.Gateway().WaitForEstablished(proposal ? proposal->listed : "", 5000);
        TRefPointer<C_Phase1Session> rpSession = engine.Established();
        if (rpSession) {
          nattVersion = rpSession->m_natTraversalVersion;
          natDetected = rpSession->m_natDetected;
        }
        // The session's timed work sends NAT-T keep-alives at the case's interval.
        if (c.Has("expect.keepalives")) std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        if (c.Flag("expect.gateway_delete")) {
          // The gateway ends the IKE SA with a delete; our session ends with it and leaves its
          // list at the next visit of the timed work.
          rpSession.Reset();
          harness.Gateway().TerminateAll();
          endedByDelete = kvtest::WaitFor(
              [&] { return engine.Established().Get() == nullptr && engine.Phase1SessionCount() == 0; }, 8000);
        }
      }
    });
    if (capture) {
      keepAlives = capture->Fields("isakmp.ike.nat_keepalive || (udp.dstport == 4500 && udp.length == 9)",
                                   {"frame.number"})
                       .size();
      natdTypes = capture->Fields("isakmp && udp.srcport == 500", {"isakmp.typepayload"});
    }
    std::vector<std::string> ourFlags;
    if (capture && expect == "public-key-stop")
      ourFlags = capture->Fields("isakmp && !icmp && ip.src == " + harness.Addresses().client, {"isakmp.flags"});
    log = testing::internal::GetCapturedStdout();
    GetGlobalLog()->SetLevel(level);
    const std::string gatewayLog = harness.Gateway().Log().substr(mark);
    if (expect == "established") {
      EXPECT_TRUE(established) << "engine log:\n" << log << "\ngateway log:\n" << gatewayLog;
      EXPECT_TRUE(gatewayListed) << harness.Gateway().ListSAs() << "\ngateway log:\n" << gatewayLog;
      if (c.Get("expect.nat") == "yes") {
        EXPECT_NE(gatewayLog.find("remote host is behind NAT"), std::string::npos) << gatewayLog;
      } else if (c.Get("expect.nat") == "no") {
        EXPECT_EQ(gatewayLog.find("remote host is behind NAT"), std::string::npos) << gatewayLog;
      }
      if (established) times.emplace_back(c.name, elapsed);
      if (c.Has("expect.natt_version")) {
        EXPECT_EQ(nattVersion, std::stoi(c.Get("expect.natt_version"))) << log;
      }
      if (c.Has("expect.engine_nat")) {
        EXPECT_EQ(natDetected, c.Flag("expect.engine_nat")) << log;
        EXPECT_NE(log.find(c.Flag("expect.engine_nat") ? "NAT Detected Locally: My hash does not match"
                                                       : "NO NAT Detected: Hashes match"),
                  std::string::npos)
            << log;
      }
      if (c.Has("expect.natd_type")) {
        // The payload types of the IKE messages on port 500 name the NAT-D type of the version.
        const std::string type = c.Get("expect.natd_type");
        bool seen = false;
        for (const std::string& line : natdTypes) {
          std::istringstream types(line);
          for (std::string t; std::getline(types, t, ',');) seen = seen || t == type;
        }
        EXPECT_TRUE(seen) << "no NAT-D payload of type " << type << " in the port-500 messages";
      }
      if (c.Has("expect.keepalives")) {
        EXPECT_GE(keepAlives, std::stoul(c.Get("expect.keepalives"))) << "NAT-T keep-alives seen by tshark";
      }
      if (c.Flag("expect.gateway_delete")) {
        EXPECT_TRUE(endedByDelete) << "the gateway's delete did not end our session\nengine log:\n"
                                   << log << "\ngateway log:\n" << gatewayLog;
      }
    } else if (expect == "public-key-stop") {
      EXPECT_FALSE(established);
      CheckPublicKeyStop(c, stop, log, ourFlags, harness.Gateway().CertificateFolder());
    } else if (expect == "auth-failed") {
      EXPECT_FALSE(established) << log;
      EXPECT_FALSE(harness.Gateway().HasEstablishedSA());
      // Aggressive mode checks HASH_R at our end; in main mode the gateway cannot read MM5.
      if (mode == 4) {
        EXPECT_NE(log.find("Wrong Group Password or Shared Secret"), std::string::npos) << log;
      }
    } else if (expect == "no-proposal") {
      EXPECT_FALSE(established);
      EXPECT_NE(log.find("Received error notification: No Proposal Chosen"), std::string::npos)
          << "engine log:\n" << log << "\ngateway log:\n" << gatewayLog;
      EXPECT_NE(log.find("Session Expired Because Number of Retries exceeded"), std::string::npos) << log;
      EXPECT_TRUE(removed) << log;
    } else {
      ADD_FAILURE() << "unknown expectation " << expect;
    }
  }
};

void PrintTimes(const char* title, const std::vector<std::pair<std::string, double>>& times) {
  if (times.empty()) return;
  for (const auto& [name, ms] : times) std::printf("engine phase 1 %-45s %7.1f ms\n", name.c_str(), ms);
  std::vector<double> values;
  for (const auto& t : times) values.push_back(t.second);
  std::sort(values.begin(), values.end());
  std::printf("%s: %zu phase 1 exchanges from the first message to established: median %.1f ms, min %.1f ms, "
              "max %.1f ms\n",
              title, values.size(), values[values.size() / 2], values.front(), values.back());
}

TEST_F(GatewayEngineTest, EngineInitiatorReachesEachCasesOutcome) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  std::vector<std::pair<std::string, double>> times;
  for (const auto& c : Cases(false, false)) {
    SCOPED_TRACE(c.name);
    RunInitiatorCase(harness, c, times);
  }
  PrintTimes("our engine to charon", times);
  if (std::getenv("KV_GATEWAY_CASE") == nullptr) {
    EXPECT_GE(times.size(), 48u);
  }
}

TEST_F(GatewayEngineTest, EngineBehindTheMasqueradingNamespace) {
  const std::string missing = kvtest::GatewayHarnessMissing(false, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  GatewayHarness harness(GatewayNetwork::Topology::Nat, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  std::vector<std::pair<std::string, double>> times;
  for (const auto& c : Cases(true, false)) {
    SCOPED_TRACE(c.name);
    RunInitiatorCase(harness, c, times);
  }
  PrintTimes("our engine to charon through NAT", times);
}

TEST_F(GatewayEngineTest, CharonInitiatesTowardsOurResponder) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  const auto cases = Cases(false, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const auto proposal = kvtest::ParseIkeProposal(c.Get("gateway.proposals"));
    const std::size_t mark = harness.Gateway().LogMark();
    const EnginePolicy policy = PolicyOf(c, harness.Addresses().client, harness.Gateway().CertificateFolder());
    const bool stops = c.Get("expect", "established") == "public-key-stop";
    StopSnapshot stop;
    std::unique_ptr<kvtest::PacketCapture> capture;
    if (stops) capture = std::make_unique<kvtest::PacketCapture>(harness.Network().ClientNamespace(), "cli0");
    bool established = false;
    const std::int32_t level = GetGlobalLog()->Level();
    GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
    testing::internal::CaptureStdout();
    std::thread initiate;
    std::int32_t nattVersion = -1;
    bool natDetected = false;
    harness.Network().RunInClient([&] {
      ClientEngine engine(policy, harness.Addresses().client);
      ASSERT_TRUE(engine.Ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      initiate = std::thread([&] { harness.Gateway().Initiate(stops ? 4 : 10); });
      established = engine.WaitForEstablished(stops ? 3000 : 10000);
      if (stops) stop = Snapshot(engine);
      initiate.join();
      if (TRefPointer<C_Phase1Session> rpSession = engine.Established()) {
        nattVersion = rpSession->m_natTraversalVersion;
        natDetected = rpSession->m_natDetected;
      }
    });
    const std::string log = testing::internal::GetCapturedStdout();
    GetGlobalLog()->SetLevel(level);
    const std::string gatewayLog = harness.Gateway().Log().substr(mark);
    if (stops) {
      // What our end sent itself: an ICMP error for a datagram that reached a port already closed
      // quotes the gateway's message.
      std::vector<std::string> ourFlags =
          capture->Fields("isakmp && !icmp && ip.src == " + harness.Addresses().client, {"isakmp.flags"});
      EXPECT_FALSE(established);
      CheckPublicKeyStop(c, stop, log, ourFlags, harness.Gateway().CertificateFolder());
      if (HasFailure()) harness.Gateway().PrintLog();
      continue;
    }
    EXPECT_TRUE(established) << "engine log:\n" << log << "\ngateway log:\n" << gatewayLog;
    EXPECT_NE(gatewayLog.find("established between"), std::string::npos) << gatewayLog;
    if (proposal) {
      EXPECT_NE(gatewayLog.find("IKE_SA"), std::string::npos);
    }
    // Our responder agrees on the gateway's NAT-T version and reads its NAT-D payloads in MM3.
    if (c.Has("expect.natt_version")) {
      EXPECT_EQ(nattVersion, std::stoi(c.Get("expect.natt_version"))) << log;
    }
    if (c.Has("expect.engine_nat")) {
      EXPECT_EQ(natDetected, c.Flag("expect.engine_nat")) << log;
      EXPECT_NE(log.find(c.Flag("expect.engine_nat") ? "NAT Detected" : "NO NAT Detected: Hashes match"),
                std::string::npos)
          << log;
    }
    if (HasFailure()) harness.Gateway().PrintLog();
  }
  if (std::getenv("KV_GATEWAY_CASE") == nullptr) {
    EXPECT_GE(cases.size(), 2u);
  }
}

}  // namespace
