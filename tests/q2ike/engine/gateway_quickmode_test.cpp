// Quick mode against the real gateway (strongSwan's charon, tests/support/strongswan_gateway.h):
// every case of gateway_cases.txt whose initiators name "quickmode" runs phase 1 and then quick
// mode from our engine in the client namespace, with the case's engine.* settings as its
// manager's policy. The gateway must list the child SA with our SPIs and UDP encapsulation, and
// the test manager must have recorded a commit with the same SPIs, algorithms and lifetimes.
// Root only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "gateway_case_support.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1session.h"
#include "q2ike/engine/phase2session.h"
#include "q2ike/engine/proposalmatch.h"
#include "q2ike/engine/sapayload.h"
#include "q2ike/util/ikeevent.h"
#include "record_builders.h"
#include "support/strongswan_gateway.h"

namespace {

using kvtest::GatewayCase;
using kvtest::GatewayHarness;
using kvtest::GatewayNetwork;

using gatewaycase::kCasesFile;
using gatewaycase::ParseAddress;

// One ESP proposal in strongSwan's form: cipher-integrity[-group].
struct EspProposal {
  std::uint32_t transform = 0;  // ESP transform ID: 3 3DES, 12 AES
  std::uint32_t keyBits = 0;
  std::uint32_t authentication = 0;  // 2 HMAC-MD5, 3 HMAC-SHA1
  std::uint32_t group = 0;
  std::string listed;  // as swanctl --list-sas shows it
};

EspProposal ParseEsp(const std::string& text) {
  EspProposal p;
  std::vector<std::string> parts;
  std::istringstream split(text);
  for (std::string part; std::getline(split, part, '-');) parts.push_back(part);
  if (parts.size() < 2) return p;
  if (parts[0] == "3des") {
    p.transform = 3;
    p.listed = "3DES_CBC";
  } else if (parts[0].rfind("aes", 0) == 0) {
    p.transform = 12;
    p.keyBits = static_cast<std::uint32_t>(std::stoul(parts[0].substr(3)));
    p.listed = "AES_CBC-" + parts[0].substr(3);
  }
  if (parts[1] == "md5") {
    p.authentication = 2;
    p.listed += "/HMAC_MD5_96";
  } else if (parts[1] == "sha1") {
    p.authentication = 3;
    p.listed += "/HMAC_SHA1_96";
  }
  if (parts.size() > 2) {
    if (parts[2] == "modp768") p.group = 1;
    if (parts[2] == "modp1024") p.group = 2;
    if (parts[2] == "modp1536") p.group = 5;
  }
  return p;
}

struct CasePolicy {
  std::vector<C_SAParameters> proposals;  // IKE
  std::string psk;
  std::string keyId;
  IPAddress address;
  IPAddress idci;
  std::uint32_t nattMap = 0;
  EspProposal esp;
  std::uint64_t lifetimeSeconds = 3600;
  std::string xauthUser;
  std::string xauthPassword;
  bool modeConfig = false;
};

// What the phase-2 manager saw.
struct CommitLog {
  std::mutex mutex;
  int commits = 0;
  bool natDetected = false;
  std::uint32_t proposedMode = 0;
  std::vector<SADescription> inbound;
  std::vector<SADescription> outbound;
};

class CasePhase2Manager : public C_ManagerQ2Phase2Session {
 public:
  CasePhase2Manager(const CasePolicy* policy, CommitLog* log) : m_policy(policy), m_log(log) {}
  void SetPhase2Session(C_Phase2Session* session) override { m_session = dynamic_cast<C_QuickModeSession*>(session); }
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    // The UDP-encapsulated tunnel when the phase-1 session saw a NAT: RFC 3947's value, or the
    // drafts' private one.
    std::uint32_t mode = ENCAPSULATION_TUNNEL;
    const bool nat = m_session != nullptr && m_session->IsNATDetected();
    if (nat) {
      mode = m_session->GetNATTraversalVersion() == NAT_TRAVERSAL_RFC3947 ? ENCAPSULATION_UDP_TUNNEL
                                                                           : ENCAPSULATION_UDP_TUNNEL_DRAFT;
    }
    {
      std::lock_guard<std::mutex> lock(m_log->mutex);
      m_log->natDetected = nat;
      m_log->proposedMode = mode;
    }
    C_SAParameters r = enginetest::Ipsec(SA_TYPE_ESP, m_policy->esp.transform, m_policy->esp.authentication, mode,
                                         m_policy->esp.keyBits, m_policy->esp.group, m_policy->lifetimeSeconds, 0);
    r.NonceSize = 16;
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    one.Append(status, r);
    proposals.Append(status, one);
    return status;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 3; }
  std::uint32_t GetRetransmitInterval() override { return 1000; }
  StatusCode GetIdentities(TRefPointer<C_Identity>& idci, TRefPointer<C_Identity>& idcr) override {
    StatusCode status = MSUCCESS;
    idci = new C_IdentityIPv4(status, m_policy->idci, 0, 0);
    idcr = new C_IdentityIPv4Subnet(status, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0), 0, 0);
    return status;
  }
  StatusCode CommitSA() override {
    std::lock_guard<std::mutex> lock(m_log->mutex);
    ++m_log->commits;
    m_log->inbound.clear();
    m_log->outbound.clear();
    for (std::uint32_t i = 0; i < m_session->GetSACount(); ++i) {
      SADescription in{};
      SADescription out{};
      m_session->GetInboundSA(in, i);
      m_session->GetOutboundSA(out, i);
      m_log->inbound.push_back(in);
      m_log->outbound.push_back(out);
    }
    return MSUCCESS;
  }

 private:
  const CasePolicy* m_policy;
  CommitLog* m_log;
  C_QuickModeSession* m_session = nullptr;
};

class CasePhase1Manager : public gatewaycase::CasePhase1ManagerBase<C_ManagerQ2Phase1Session, CasePolicy> {
 public:
  CasePhase1Manager(const CasePolicy* policy, CommitLog* log) : CasePhase1ManagerBase(policy), m_log(log) {}
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerQ2Phase2Session>& apSession) override {
    apSession = new CasePhase2Manager(m_policy, m_log);
    return MSUCCESS;
  }
  bool XAUTHEnabled() override { return !m_policy->xauthUser.empty(); }
  bool ModeConfigEnabled() override { return m_policy->modeConfig; }

 private:
  CommitLog* m_log;
};

// The user's side: answers the XAUTH request with the case's name and password (from a thread of
// its own, as the IKE RPC would) and takes the configuration the gateway hands over.
class UserSide : public C_EngineEventQueue {
 public:
  explicit UserSide(const CasePolicy* policy) : m_policy(policy) {}
  ~UserSide() override { Join(); }
  void SetEngine(C_Engine* engine) { m_engine = engine; }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
  }
  StatusCode Push(RefCountedObject* event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(event);
    if (dynamic_cast<C_XAuthCompleteEvent*>(event) != nullptr) ++xauthComplete;
    if (dynamic_cast<C_XAuthFailedEvent*>(event) != nullptr) ++xauthFailed;
    TRefPointer<C_AttributeListEvent> rpAsked = dynamic_cast<C_AttributeListEvent*>(event);
    if (rpAsked.Get() == nullptr || m_engine == nullptr) return MSUCCESS;
    if (!rpAsked->IsXAuthRequest()) {
      for (auto it = rpAsked->Attributes().Begin(); it; ++it) {
        const C_ModeConfigAttribute& a = **it;
        if (a.AttributeKind() != MODE_CONFIG_ATTRIBUTE_VARIABLE) continue;
        const DynamicByteArray& v = static_cast<const C_ModeConfigVariableAttribute&>(a).Value();
        configuration[a.AttributeType()].push_back(std::string(reinterpret_cast<const char*>(v.Data()), v.Size()));
      }
    }
    m_threads.emplace_back([this, rpAsked] { Answer(*rpAsked); });
    return MSUCCESS;
  }
  std::mutex mutex;
  std::vector<TRefPointer<RefCountedObject>> events;
  int xauthComplete = 0;
  int xauthFailed = 0;
  std::map<std::uint16_t, std::vector<std::string>> configuration;

 private:
  void Answer(const C_AttributeListEvent& asked) {
    mTList<C_ModeConfigAttribute> answer;
    StatusCode status = MSUCCESS;
    if (asked.IsXAuthRequest()) {
      for (auto it = asked.Attributes().Begin(); it; ++it) {
        const std::uint16_t type = (*it)->AttributeType();
        const std::string* value = type == 16521 ? &m_policy->xauthUser : type == 16522 ? &m_policy->xauthPassword : nullptr;
        if (type == 16520) {
          answer.Append(TRefPointer<C_ModeConfigAttribute>(
              new C_ModeConfigBasicAttribute(16520, static_cast<const C_ModeConfigBasicAttribute&>(**it).Value())));
        }
        if (value == nullptr) continue;
        answer.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigVariableAttribute(
            status, type,
            ConstByteArray(reinterpret_cast<const std::uint8_t*>(value->data()), static_cast<std::uint32_t>(value->size())))));
      }
    }
    TRefPointer<C_AttributeListEvent> rpAnswer = new C_AttributeListEvent(
        status, asked.LocalAddress(), asked.PeerAddress(), asked.PeerPort(), asked.InitiatorCookie(),
        asked.ResponderCookie(), asked.MessageId(), asked.Identifier(), answer, false, asked.IsXAuthRequest());
    m_engine->XAUTHAttributeListEventFromUser(rpAnswer.Get());
  }

  const CasePolicy* m_policy;
  C_Engine* m_engine = nullptr;
  std::vector<std::thread> m_threads;
};

class CasePeerManager : public C_ManagerQ2Peer {
 public:
  CasePeerManager(const CasePolicy* policy, CommitLog* log) : m_policy(policy), m_log(log) {}
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerQ2Phase1Session>& apSession) override {
    apSession = new CasePhase1Manager(m_policy, m_log);
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }

 private:
  const CasePolicy* m_policy;
  CommitLog* m_log;
};

class CaseInterfaceManager : public C_ManagerInterface {
 public:
  CaseInterfaceManager(const CasePolicy* policy, CommitLog* log) : m_policy(policy), m_log(log) {}
  void SetNetworkInterface(C_NetworkInterface* networkInterface) override { m_interface = networkInterface; }
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerQ2Peer>& apPeer) override {
    apPeer = new CasePeerManager(m_policy, m_log);
    return MSUCCESS;
  }
  StatusCode InterfaceStopped() override { return m_interface->Remove(); }
  StatusCode Rebuild() override { return MSUCCESS; }

 private:
  const CasePolicy* m_policy;
  CommitLog* m_log;
  C_NetworkInterface* m_interface = nullptr;
};

CasePolicy PolicyOf(const GatewayCase& c, const std::string& clientAddress) {
  CasePolicy p;
  const auto proposal = kvtest::ParseIkeProposal(c.Get("engine.proposals"));
  if (proposal)
    p.proposals.push_back(enginetest::Isakmp(proposal->encryption, proposal->hash, c.Has("engine.xauth_user") ? 65001 : 1,
                                       proposal->keyBits, proposal->group, 28800, 0));
  p.psk = c.Get("engine.psk");
  const std::string identity = c.Get("engine.identity", "none");
  if (identity.rfind("keyid:", 0) == 0) p.keyId = identity.substr(6);
  p.address = ParseAddress(clientAddress);
  p.idci = ParseAddress(c.Get("engine.idci", clientAddress));
  if (c.Get("engine.natt", "no") != "no") p.nattMap = 1u << 11;
  p.esp = ParseEsp(c.Get("engine.esp_proposals", "aes128-sha1"));
  p.lifetimeSeconds = std::stoull(c.Get("engine.esp_lifetime", "3600"));
  p.xauthUser = c.Get("engine.xauth_user");
  p.xauthPassword = c.Get("engine.xauth_password");
  p.modeConfig = c.Get("engine.modecfg", "no") == "yes";
  return p;
}

std::string Hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

using GatewayQuickModeTest = gatewaycase::GatewaySuiteTest;

TEST_F(GatewayQuickModeTest, PhaseOneThenQuickModeCommitsWhatTheGatewayInstalls) {
  const std::string missing = kvtest::GatewayHarnessMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  std::vector<GatewayCase> cases;
  const char* only = std::getenv("KV_GATEWAY_CASE");
  for (const auto& c : kvtest::LoadGatewayCases(kCasesFile, &error)) {
    if (!c.RunsWith("quickmode") || c.Nat()) continue;
    if (only != nullptr && c.name.find(only) == std::string::npos) continue;
    cases.push_back(c);
  }
  ASSERT_TRUE(error.empty()) << error;
  GatewayHarness harness(GatewayNetwork::Topology::Direct, false);
  ASSERT_TRUE(harness.Network().Ok()) << harness.Network().Error();
  std::vector<std::pair<std::string, double>> times;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness.LoadCase(c)) << harness.Gateway().Error();
    const std::size_t mark = harness.Gateway().LogMark();
    const CasePolicy policy = PolicyOf(c, harness.Addresses().client);
    const std::uint32_t mode = c.Get("engine.mode", "main") == "aggressive" ? 4 : 2;
    CommitLog commits;
    const std::string expect = c.Get("expect", "established");
    std::string xauthOutcome;
    std::map<std::uint16_t, std::vector<std::string>> configuration;
    bool phase1Dead = false;
    bool gatewayDeleted = false;
    std::string sas;
    bool committed = false;
    double elapsed = 0;
    const std::int32_t level = GetGlobalLog()->Level();
    GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
    testing::internal::CaptureStdout();
    harness.Network().RunInClient([&] {
      TRefPointer<ThreadPool> rpPool;
      ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
      C_Phase1SessionFactory factory;
      TRefPointer<UserSide> rpQueue = new UserSide(&policy);
      TRefPointer<C_Engine> rpEngine;
      ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
      rpQueue->SetEngine(rpEngine.Get());
      TAutoPointer<C_ManagerInterface> apManager(new CaseInterfaceManager(&policy, &commits));
      TRefPointer<C_NetworkInterface> rpInterface;
      ASSERT_EQ(rpEngine->CreateNetworkInterface(rpInterface, apManager, ParseAddress(harness.Addresses().client), 500,
                                                 4500, 4502),
                MSUCCESS);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(rpInterface->NegotiatePhase1SA(ParseAddress(harness.Addresses().gateway), 500, mode), MSUCCESS);
      TRefPointer<C_Phase1SessionBase> rpPhase1;
      kvtest::WaitFor(
          [&] {
            TRefPointer<C_Peer> rpPeer;
            if (rpInterface->GetNextPeer(rpPeer, nullptr) < 0) return false;
            TRefPointer<C_Phase1SessionBase> rpSession;
            if (rpPeer->GetNextPhase1Session(rpSession, nullptr) < 0 || !rpSession->IsEstablished()) return false;
            rpPhase1 = rpSession;
            return true;
          },
          10000);
      if (expect == "xauth-failed") {
        // The refusal may come before the walk above saw the session established.
        kvtest::WaitFor(
            [&] {
              std::lock_guard<std::mutex> lock(rpQueue->mutex);
              return rpQueue->xauthFailed > 0;
            },
            10000);
        {
          std::lock_guard<std::mutex> lock(rpQueue->mutex);
          xauthOutcome = rpQueue->xauthFailed > 0 ? "failed" : rpQueue->xauthComplete > 0 ? "complete" : "none";
        }
        phase1Dead = kvtest::WaitFor(
            [&] {
              TRefPointer<C_Peer> rpPeer;
              if (rpInterface->GetNextPeer(rpPeer, nullptr) < 0) return true;
              TRefPointer<C_Phase1SessionBase> rpSession;
              return rpPeer->GetNextPhase1Session(rpSession, nullptr) < 0 || !rpSession->IsEstablished();
            },
            5000);
        // charon ends its IKE SA on our ACK of the failed status, or on our delete when that
        // arrives first.
        gatewayDeleted = kvtest::WaitFor(
            [&] {
              const std::string gatewayLog = harness.Gateway().Log().substr(mark);
              return gatewayLog.find("destroying IKE_SA after failed XAuth authentication") != std::string::npos ||
                     gatewayLog.find("received DELETE for IKE_SA") != std::string::npos;
            },
            5000);
        rpPhase1.Reset();
      }
      if (expect != "xauth-failed") {
      ASSERT_TRUE(rpPhase1.Get() != nullptr) << "phase 1 not established";
      C_Phase1Session* phase1 = static_cast<C_Phase1Session*>(rpPhase1.Get());
      if (!policy.xauthUser.empty()) {
        // XAUTH (and mode config) before quick mode.
        kvtest::WaitFor(
            [&] {
              std::lock_guard<std::mutex> lock(rpQueue->mutex);
              return rpQueue->xauthFailed > 0 || (rpQueue->xauthComplete > 0 && phase1->IsTransactionComplete());
            },
            10000);
        std::lock_guard<std::mutex> lock(rpQueue->mutex);
        xauthOutcome = rpQueue->xauthFailed > 0 ? "failed" : rpQueue->xauthComplete > 0 ? "complete" : "none";
        configuration = rpQueue->configuration;
      }
      {
      TRefPointer<enginetest::TestRequest> rpRequest = new enginetest::TestRequest("tunnel");
      ASSERT_EQ(rpPhase1->NegotiatePhase2SA(rpRequest.Get()), MSUCCESS);
      committed = kvtest::WaitFor(
          [&] {
            std::lock_guard<std::mutex> lock(commits.mutex);
            return commits.commits > 0;
          },
          10000);
      elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (committed) {
        kvtest::WaitFor([&] { return harness.Gateway().ListSAs().find("INSTALLED") != std::string::npos; }, 5000);
        sas = harness.Gateway().ListSAs();
      }
      }
      }
      rpQueue->Join();
      // The engine's cleanup removes only sessions nobody else holds.
      rpPhase1.Reset();
      rpInterface.Reset();
      rpEngine->Shutdown();
      rpEngine->WaitForCleanupOfNetworkInterfaces();
      rpEngine.Reset();
      rpPool->Shutdown();
    });
    const std::string log = testing::internal::GetCapturedStdout();
    GetGlobalLog()->SetLevel(level);
    const std::string gatewayLog = harness.Gateway().Log().substr(mark);
    if (!policy.xauthUser.empty()) {
      EXPECT_EQ(xauthOutcome, expect == "xauth-failed" ? "failed" : "complete") << log << gatewayLog;
    }
    if (expect == "xauth-failed") {
      EXPECT_TRUE(phase1Dead) << log;
      // charon drops its IKE SA when our ACK of the failed status or our delete arrives.
      EXPECT_TRUE(gatewayDeleted) << gatewayLog;
      EXPECT_NE(log.find("XAuth Extended Authentication Failed"), std::string::npos) << log;
      EXPECT_NE(log.find("Send Phase 1 Delete Message"), std::string::npos) << "the ISAKMP delete\n" << log;
      EXPECT_EQ(log.find(policy.xauthPassword), std::string::npos) << "the password never reaches the log";
      continue;
    }
    if (policy.modeConfig) {
      // The configuration equals the gateway's settings.
      auto address = [](const std::string& bytes) {
        if (bytes.size() != 4) return std::string("?");
        char text[20];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned char>(bytes[0]),
                      static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]),
                      static_cast<unsigned char>(bytes[3]));
        return std::string(text);
      };
      ASSERT_EQ(configuration[1].size(), 1u) << log;
      const std::string inner = address(configuration[1][0]);
      EXPECT_EQ(inner.rfind(c.Get("gateway.pool").substr(0, c.Get("gateway.pool").rfind('.') + 1), 0), 0u) << inner;
      if (c.Has("gateway.dns")) {
        ASSERT_EQ(configuration[3].size(), 1u);
        EXPECT_EQ(address(configuration[3][0]), c.Get("gateway.dns"));
      }
      if (c.Has("gateway.pool.nbns")) {
        ASSERT_EQ(configuration[4].size(), 1u);
        EXPECT_EQ(address(configuration[4][0]), c.Get("gateway.pool.nbns"));
      }
      if (c.Has("expect.banner")) {
        ASSERT_EQ(configuration[0x7000].size(), 1u);
        EXPECT_EQ(configuration[0x7000][0], c.Get("expect.banner"));
      }
      if (c.Has("expect.domain")) {
        ASSERT_EQ(configuration[0x7002].size(), 1u);
        EXPECT_EQ(configuration[0x7002][0], c.Get("expect.domain"));
      }
      std::printf("%-40s mode config: address %s\n", c.name.c_str(), inner.c_str());
    }
    ASSERT_TRUE(committed) << "engine log:\n" << log << "\ngateway log:\n" << gatewayLog;
    times.emplace_back(c.name, elapsed);
    std::lock_guard<std::mutex> lock(commits.mutex);
    ASSERT_EQ(commits.inbound.size(), 1u);
    const SADescription& in = commits.inbound[0];
    const SADescription& out = commits.outbound[0];
    // charon's encap = yes fakes a NAT in its NAT-D payloads: our session saw it and proposed the
    // UDP-encapsulated tunnel, committed as tunnel with the UDP-encapsulation flag.
    EXPECT_TRUE(commits.natDetected) << log;
    EXPECT_NE(log.find("NAT Detected"), std::string::npos) << log;
    EXPECT_EQ(commits.proposedMode, ENCAPSULATION_UDP_TUNNEL);
    EXPECT_EQ(in.mode, 1u);
    EXPECT_EQ(in.flags & SA_FLAG_UDP_ENCAPSULATION, SA_FLAG_UDP_ENCAPSULATION);
    EXPECT_EQ(in.index.sa_type, SA_TYPE_ESP);
    EXPECT_EQ(in.ipsec.cipher, policy.esp.transform);
    EXPECT_EQ(in.ipsec.authentication_algorithm, policy.esp.authentication);
    EXPECT_EQ(out.ipsec.cipher_key_length, in.ipsec.cipher_key_length);
    EXPECT_EQ(in.hard_time, policy.lifetimeSeconds * 1000);
    // The gateway lists the child SA with our SPIs: its inbound SPI is our outbound one.
    EXPECT_NE(sas.find("INSTALLED, TUNNEL-in-UDP"), std::string::npos) << sas;
    EXPECT_NE(sas.find(policy.esp.listed), std::string::npos) << sas;
    EXPECT_NE(sas.find("in  " + Hex8(out.index.spi)), std::string::npos) << sas;
    EXPECT_NE(sas.find("out " + Hex8(in.index.spi)), std::string::npos) << sas;
    if (policy.esp.group != 0) {
      EXPECT_NE(sas.find("MODP_"), std::string::npos) << "PFS group listed\n" << sas;
    }
    std::printf("%-40s committed ESP in %s out %s, %s, %.1f ms from the first message\n", c.name.c_str(),
                Hex8(in.index.spi).c_str(), Hex8(out.index.spi).c_str(), (in.flags & 2) ? "UDP-encapsulated" : "plain",
                elapsed);
    if (HasFailure()) harness.Gateway().PrintLog();
  }
  if (only == nullptr) {
    EXPECT_GE(cases.size(), 2u);
  }
}

}  // namespace
