// Our engine as the client of the real gateway (tests/support/strongswan_gateway.h): a case's
// engine.* settings as the managers' policy, the managers that answer from it and record what the
// engine hands them (every commit, every expiry notice), the user's side of XAUTH, and
// GatewayClient, which runs the client inside the client namespace:
//
//   harness.Network().RunInClient([&] {
//     gatewayclient::GatewayClient client(harness, policy);
//     ASSERT_TRUE(client.Run()) << client.Failure();   // phase 1 [, XAUTH, mode config], quick mode
//     ... client.Engine(), client.Interface(), client.Phase1(), client.Commits() ...
//   });                                                // the destructor shuts the engine down
//
// Root only (the harness makes the namespaces and starts charon).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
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
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/util/ikeevent.h"
#include "record_builders.h"
#include "support/phase2_collector.h"
#include "support/strongswan_gateway.h"

namespace gatewayclient {

using gatewaycase::ParseAddress;

// One ESP proposal in strongSwan's form: cipher-integrity[-group].
struct EspProposal {
  std::uint32_t transform = 0;  // ESP transform ID: 3 3DES, 12 AES
  std::uint32_t keyBits = 0;
  std::uint32_t authentication = 0;  // 2 HMAC-MD5, 3 HMAC-SHA1
  std::uint32_t group = 0;
  std::string listed;  // as swanctl --list-sas shows it
};

inline EspProposal ParseEsp(const std::string& text) {
  EspProposal p;
  const std::vector<std::string> parts = kvtest::Split(text, '-');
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

// What the managers answer. The plain values come from the case (PolicyOf); the hooks are the
// test's own.
struct CasePolicy {
  std::vector<C_SAParameters> proposals;  // IKE
  std::string psk;
  std::string keyId;
  IPAddress address;
  IPAddress idci;
  std::uint32_t nattMap = 0;
  EspProposal esp;
  std::uint64_t lifetimeSeconds = 3600;
  std::uint64_t lifetimeKilobytes = 0;  // 0: no kilobytes lifetime in our proposal
  std::string xauthUser;
  std::string xauthPassword;
  bool modeConfig = false;
  // Retransmissions: the interval (ms) of both phases, the counts of phase 1 (main, aggressive,
  // transaction) and of quick mode. Informational messages are never retransmitted.
  std::uint32_t retryInterval = 1000;
  std::uint32_t phase1RetryCount = 2;
  std::uint32_t phase2RetryCount = 3;
  // The lifetime negotiation of our quick-mode responder: the shortest seconds lifetime accepted
  // from the gateway, and the smallest kilobytes one.
  std::uint64_t minimumSeconds = 0;
  std::uint64_t minimumKilobytes = 0;
  // The soft lifetimes of our proposals and of our responder's choice, in percent of the hard
  // ones (0: none).
  std::uint8_t softSecondsPercent = 0;
  std::uint8_t softKilobytesPercent = 0;
  // Dead-peer detection: the idle limit the phase-2 manager answers (0: none), and the counters it
  // hands the session (unset: the counters stay as they are).
  std::uint32_t deadPeerSeconds = 0;
  std::function<StatusCode(Phase2SessionCounters&)> refreshCounters;
  // The peer manager's keep counts.
  std::uint32_t phase1KeepCount = 3;
  std::uint32_t phase2KeepCount = 3;
};

// One commit the phase-2 manager received.
struct CommitRecord {
  std::uint32_t phase2Uid = 0;
  bool initiator = true;  // our session initiated the quick mode (false: the gateway did)
  std::vector<SADescription> inbound;
  std::vector<SADescription> outbound;
  std::chrono::steady_clock::time_point at;
};

// One expiry notice a manager received (SessionExpired): from a phase-2 session (whatever ended
// it: our expiry, the gateway's delete, dead-peer detection) or from a phase-1 session.
struct ExpiryNotice {
  enum class Kind { Phase2, Phase1 };
  Kind kind = Kind::Phase2;
  std::uint32_t uid = 0;
  std::uint32_t ownSpi = 0;  // phase 2: the session's own (inbound) SPI in host order
  bool committed = false;    // phase 2: the session had committed its SAs
  std::uint32_t state = 99;  // phase 2: the session's state when the notice came
  std::chrono::steady_clock::time_point at;
};

// What the managers saw. inbound/outbound hold the latest commit; history every commit in order.
struct CommitLog {
  std::mutex mutex;
  int commits = 0;
  bool natDetected = false;
  std::uint32_t proposedMode = 0;
  std::vector<SADescription> inbound;
  std::vector<SADescription> outbound;
  std::vector<CommitRecord> history;
  std::vector<ExpiryNotice> expiries;
  // Proposals our responder was offered and what it chose (the gateway's rekeys).
  std::vector<C_SAParameters> offered;  // the first record of each proposal it was offered
  std::vector<C_SAParameters> chosen;

  int Commits() {
    std::lock_guard<std::mutex> lock(mutex);
    return commits;
  }
  int Expiries(ExpiryNotice::Kind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& e : expiries) n += e.kind == kind ? 1 : 0;
    return n;
  }
};

inline std::uint32_t SpiOf(const std::uint8_t* spi) {
  return (std::uint32_t{spi[0]} << 24) | (std::uint32_t{spi[1]} << 16) | (std::uint32_t{spi[2]} << 8) | spi[3];
}

class CasePhase2Manager : public C_ManagerPhase2Session {
 public:
  CasePhase2Manager(const CasePolicy* policy, CommitLog* log, bool initiator)
      : m_policy(policy), m_log(log), m_initiator(initiator) {}
  void SetPhase2Session(C_Phase2Session* session) override { m_session = dynamic_cast<C_QuickModeSession*>(session); }

  // Our one proposal: the case's ESP transform in the tunnel mode the path needs.
  C_SAParameters OwnRecord() {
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
                                         m_policy->esp.keyBits, m_policy->esp.group, m_policy->lifetimeSeconds,
                                         m_policy->lifetimeKilobytes);
    r.NonceSize = 16;
    return r;
  }
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    one.Append(status, OwnRecord());
    if (status >= 0) status = SetSoftLifetimes(one, m_policy->softKilobytesPercent, m_policy->softSecondsPercent);
    if (status >= 0) proposals.Append(status, one);
    return status;
  }
  // As responder: the first of the peer's proposals that matches ours, with the lifetimes settled
  // between our proposal and the peer's.
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    C_SAParametersList ours;
    StatusCode status = MSUCCESS;
    ours.Append(status, OwnRecord());
    if (status < 0) return status;
    {
      std::lock_guard<std::mutex> lock(m_log->mutex);
      for (auto p = peers.Begin(); p; ++p)
        if (!p->IsEmpty()) m_log->offered.push_back(*p->Begin());
    }
    const C_SAParametersList* found = FindMatchingProposal(peers, ours);
    if (found == nullptr) {
      notify = 14;
      return MERR_NOT_FOUND;
    }
    // The manager's minimums are whole kilobytes and seconds; the records hold bytes and ms.
    status = NegotiateLifetimes(ours, *found, m_policy->minimumKilobytes * 1000, m_policy->minimumSeconds * 1000, notify);
    if (status < 0) return status;
    status = SetSoftLifetimes(ours, m_policy->softKilobytesPercent, m_policy->softSecondsPercent);
    if (status < 0) return status;
    for (auto r = ours.Begin(); r; ++r) {
      chosen.Append(status, *r);
      std::lock_guard<std::mutex> lock(m_log->mutex);
      m_log->chosen.push_back(*r);
    }
    return status;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : m_policy->phase2RetryCount; }
  std::uint32_t GetRetransmitInterval() override { return m_policy->retryInterval; }
  // Our address and the gateway's whole side; as responder the gateway's side is the initiator's.
  StatusCode GetIdentities(TRefPointer<C_Identity>& idci, TRefPointer<C_Identity>& idcr) override {
    StatusCode status = MSUCCESS;
    TRefPointer<C_Identity> ours = new C_IdentityIPv4(status, m_policy->idci, 0, 0);
    TRefPointer<C_Identity> theirs = new C_IdentityIPv4Subnet(status, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0), 0, 0);
    idci = m_initiator ? ours : theirs;
    idcr = m_initiator ? theirs : ours;
    return status;
  }
  StatusCode CommitSA() override {
    CommitRecord record;
    record.phase2Uid = m_session != nullptr ? m_session->GetUID() : 0;
    record.initiator = m_initiator;
    record.at = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; m_session != nullptr && i < m_session->GetSACount(); ++i) {
      SADescription in{};
      SADescription out{};
      m_session->GetInboundSA(in, i);
      m_session->GetOutboundSA(out, i);
      record.inbound.push_back(in);
      record.outbound.push_back(out);
    }
    m_committed = true;
    std::lock_guard<std::mutex> lock(m_log->mutex);
    ++m_log->commits;
    m_log->inbound = record.inbound;
    m_log->outbound = record.outbound;
    m_log->history.push_back(std::move(record));
    return MSUCCESS;
  }
  StatusCode SessionExpired() override {
    ExpiryNotice notice;
    notice.kind = ExpiryNotice::Kind::Phase2;
    notice.uid = m_session != nullptr ? m_session->GetUID() : 0;
    notice.ownSpi = m_session != nullptr ? SpiOf(m_session->OwnSPI()) : 0;
    notice.committed = m_committed;
    if (m_session != nullptr) notice.state = m_session->State().GetState();
    notice.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_log->mutex);
    m_log->expiries.push_back(notice);
    return MSUCCESS;
  }
  std::uint32_t DeadPeerDetectionTimeInSeconds() override { return m_policy->deadPeerSeconds; }
  StatusCode RefreshCounters(Phase2SessionCounters& counters) override {
    return m_policy->refreshCounters ? m_policy->refreshCounters(counters) : StatusCode(MSUCCESS);
  }

 private:
  const CasePolicy* m_policy;
  CommitLog* m_log;
  bool m_initiator;
  bool m_committed = false;
  C_QuickModeSession* m_session = nullptr;
};

class CasePhase1Manager : public gatewaycase::CasePhase1ManagerBase<C_ManagerPhase1Session, CasePolicy> {
 public:
  CasePhase1Manager(const CasePolicy* policy, CommitLog* log) : CasePhase1ManagerBase(policy), m_log(log) {}
  void SetPhase1Session(C_Phase1SessionBase* session) override { m_session = session; }
  // A request: our quick mode as initiator; none: the gateway's quick mode, answered.
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest* request,
                                             TAutoPointer<C_ManagerPhase2Session>& apSession) override {
    apSession = new CasePhase2Manager(m_policy, m_log, request != nullptr);
    return MSUCCESS;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : m_policy->phase1RetryCount; }
  std::uint32_t GetRetransmitInterval() override { return m_policy->retryInterval; }
  bool XAUTHEnabled() override { return !m_policy->xauthUser.empty(); }
  bool ModeConfigEnabled() override { return m_policy->modeConfig; }
  StatusCode SessionExpired() override {
    ExpiryNotice notice;
    notice.kind = ExpiryNotice::Kind::Phase1;
    notice.uid = m_session != nullptr ? m_session->GetUID() : 0;
    notice.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_log->mutex);
    m_log->expiries.push_back(notice);
    return MSUCCESS;
  }

 private:
  CommitLog* m_log;
  C_Phase1SessionBase* m_session = nullptr;
};

// The user's side: answers the XAUTH request with the case's name and password (from a thread of
// its own, as the IKE RPC would) and takes the configuration the gateway hands over.
class UserSide : public C_EngineEventQueue {
 public:
  explicit UserSide(const CasePolicy* policy) : m_policy(policy) {}
  ~UserSide() override { Join(); }
  void SetEngine(C_Engine* engine) {
    std::lock_guard<std::mutex> lock(mutex);
    m_engine = engine;
  }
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
    C_Engine* engine = m_engine;
    m_threads.emplace_back([this, rpAsked, engine] { Answer(*rpAsked, engine); });
    return MSUCCESS;
  }
  std::mutex mutex;
  std::vector<TRefPointer<RefCountedObject>> events;
  int xauthComplete = 0;
  int xauthFailed = 0;
  std::map<std::uint16_t, std::vector<std::string>> configuration;

 private:
  void Answer(const C_AttributeListEvent& asked, C_Engine* engine) {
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
    engine->XAUTHAttributeListEventFromUser(rpAnswer.Get());
  }

  const CasePolicy* m_policy;
  C_Engine* m_engine = nullptr;
  std::vector<std::thread> m_threads;
};

class CasePeerManager : public C_ManagerPeer {
 public:
  CasePeerManager(const CasePolicy* policy, CommitLog* log) : m_policy(policy), m_log(log) {}
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    apSession = new CasePhase1Manager(m_policy, m_log);
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return m_policy->phase1KeepCount; }
  std::uint32_t GetPhase2KeepCount() override { return m_policy->phase2KeepCount; }

 private:
  const CasePolicy* m_policy;
  CommitLog* m_log;
};

class CaseInterfaceManager : public C_ManagerInterface {
 public:
  CaseInterfaceManager(const CasePolicy* policy, CommitLog* log) : m_policy(policy), m_log(log) {}
  void SetNetworkInterface(C_NetworkInterface* networkInterface) override { m_interface = networkInterface; }
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerPeer>& apPeer) override {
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

inline CasePolicy PolicyOf(const kvtest::GatewayCase& c, const std::string& clientAddress) {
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
  p.lifetimeKilobytes = std::stoull(c.Get("engine.esp_lifetime_kb", "0"));
  p.xauthUser = c.Get("engine.xauth_user");
  p.xauthPassword = c.Get("engine.xauth_password");
  p.modeConfig = c.Get("engine.modecfg", "no") == "yes";
  p.retryInterval = static_cast<std::uint32_t>(std::stoul(c.Get("engine.retry_interval", "1000")));
  if (c.Has("engine.retry_count")) {
    p.phase1RetryCount = static_cast<std::uint32_t>(std::stoul(c.Get("engine.retry_count")));
    p.phase2RetryCount = p.phase1RetryCount;
  }
  p.minimumSeconds = std::stoull(c.Get("engine.minimum_seconds", "0"));
  p.minimumKilobytes = std::stoull(c.Get("engine.minimum_kb", "0"));
  p.softSecondsPercent = static_cast<std::uint8_t>(std::stoul(c.Get("engine.soft_percent", "0")));
  p.softKilobytesPercent = p.softSecondsPercent;
  p.deadPeerSeconds = static_cast<std::uint32_t>(std::stoul(c.Get("engine.dpd_seconds", "0")));
  return p;
}

// The four bytes of an IPv4 address (as mode config hands it) as text ("10.78.0.1"); empty when
// they are not four.
inline std::string AddressText(const std::string& bytes) {
  if (bytes.size() != 4) return {};
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned char>(bytes[0]),
                static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]),
                static_cast<unsigned char>(bytes[3]));
  return text;
}

using kvtest::Hex8;

using kvtest::Phase2Collector;

// The first peer on the interface's list, or null.
inline TRefPointer<C_Peer> FirstPeer(C_NetworkInterface* networkInterface) {
  TRefPointer<C_Peer> rpPeer;
  if (networkInterface == nullptr || networkInterface->GetNextPeer(rpPeer, nullptr) < 0) return TRefPointer<C_Peer>();
  return rpPeer;
}

// Walks the peer's phase-1 sessions in list order while visit returns true. The walk holds a
// reference to the session it stands on and the one before it only.
inline void VisitPhase1Sessions(C_Peer* peer, const std::function<bool(C_Phase1SessionBase*)>& visit) {
  for (TRefPointer<C_Phase1SessionBase> rpAt;;) {
    TRefPointer<C_Phase1SessionBase> rpSession;
    if (peer->GetNextPhase1Session(rpSession, rpAt.Get()) < 0 || rpSession.Get() == nullptr) return;
    if (!visit(rpSession.Get())) return;
    rpAt = rpSession;
  }
}

// The case's phase-1 exchange (engine.mode): 4 aggressive, 2 main.
inline std::uint32_t ModeOf(const kvtest::GatewayCase& c) {
  return c.Get("engine.mode", "main") == "aggressive" ? 4u : 2u;
}

// Our engine as the gateway's client, inside the client namespace (construct, use and destroy it
// within harness.Network().RunInClient). Each step returns false with the reason in Failure().
class GatewayClient {
 public:
  // mode: 2 main, 4 aggressive; by default the case's engine.mode.
  GatewayClient(kvtest::GatewayHarness& harness, const CasePolicy& policy, std::uint32_t mode)
      : m_harness(harness), m_policy(policy), m_mode(mode) {}
  GatewayClient(kvtest::GatewayHarness& harness, const CasePolicy& policy, const kvtest::GatewayCase& c)
      : GatewayClient(harness, policy, ModeOf(c)) {}
  ~GatewayClient() { Shutdown(); }
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // The pool, the engine and the interface on the client's address (ports 500, 4500, 4502), then
  // a pause of settleMs: the engine's listen loop, which found no socket when it started, sleeps
  // 500 ms before it looks again, so what the gateway sends before then waits in the sockets.
  bool Start(int settleMs = 600) {
    if (m_rpEngine.Get() != nullptr) return true;
    if (FixedSizeThreadPool::Create(m_rpPool, 8, 1, 1000) < 0) return Fail("no thread pool");
    m_rpUser = new UserSide(&m_policy);
    if (C_Engine::Create(m_rpEngine, m_rpPool.Get(), m_rpUser.Get(), &m_factory) < 0) return Fail("no engine");
    m_rpUser->SetEngine(m_rpEngine.Get());
    TAutoPointer<C_ManagerInterface> apManager(new CaseInterfaceManager(&m_policy, &m_log));
    if (m_rpEngine->CreateNetworkInterface(m_rpInterface, apManager, ParseAddress(m_harness.Addresses().client), 500,
                                           4500, 4502) < 0)
      return Fail("no network interface");
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    return true;
  }

  // Starts phase 1 towards the gateway and waits for an established session.
  bool NegotiatePhase1(int milliseconds = 10000) {
    if (!Start()) return false;
    m_start = std::chrono::steady_clock::now();
    if (m_rpInterface->NegotiatePhase1SA(ParseAddress(m_harness.Addresses().gateway), 500, m_mode) < 0)
      return Fail("NegotiatePhase1SA failed");
    if (!kvtest::WaitFor([&] { return FindEstablishedPhase1(); }, milliseconds))
      return Fail("phase 1 not established");
    return true;
  }

  // With XAUTH: waits for the outcome (and the mode-config transaction); true when XAUTH completed.
  bool WaitForTransaction(int milliseconds = 10000) {
    if (m_policy.xauthUser.empty()) return true;
    if (m_rpUser.Get() == nullptr) return Fail("not started");
    kvtest::WaitFor([&] { return TransactionSettled(); }, milliseconds);
    const std::string outcome = XauthOutcome();
    if (outcome != "complete") return Fail("XAUTH " + outcome);
    return true;
  }

  // XAUTH failed, or it completed and the transactions are complete (phase 2 may start).
  bool TransactionSettled() {
    if (m_rpUser.Get() == nullptr) return false;
    int complete = 0;
    {
      std::lock_guard<std::mutex> lock(m_rpUser->mutex);
      if (m_rpUser->xauthFailed > 0) return true;
      complete = m_rpUser->xauthComplete;
    }
    // Not under the user's lock: the engine raises its events to the user holding the
    // transaction's lock, which IsTransactionComplete takes.
    C_Phase1Session* phase1 = Phase1();
    return complete > 0 && phase1 != nullptr && phase1->IsTransactionComplete();
  }

  // "failed", "complete" or "none": the XAUTH events the user's side received.
  std::string XauthOutcome() {
    if (m_rpUser.Get() == nullptr) return "none";
    std::lock_guard<std::mutex> lock(m_rpUser->mutex);
    return m_rpUser->xauthFailed > 0 ? "failed" : m_rpUser->xauthComplete > 0 ? "complete" : "none";
  }

  // Starts quick mode on the phase-1 session and waits for one more commit.
  bool NegotiateQuickMode(int milliseconds = 10000) {
    if (m_rpPhase1.Get() == nullptr) return Fail("no phase-1 session");
    const int before = m_log.Commits();
    TRefPointer<enginetest::TestRequest> rpRequest = new enginetest::TestRequest("tunnel");
    if (m_rpPhase1->NegotiatePhase2SA(rpRequest.Get()) < 0) return Fail("NegotiatePhase2SA failed");
    if (!WaitForCommits(before + 1, milliseconds)) return Fail("no commit");
    std::chrono::steady_clock::time_point committed;
    {
      std::lock_guard<std::mutex> lock(m_log.mutex);
      committed = m_log.history.back().at;
    }
    m_elapsed = std::chrono::duration<double, std::milli>(committed - m_start).count();
    return true;
  }

  // Phase 1, XAUTH and mode config when the policy asks for them, then quick mode.
  bool Run() { return NegotiatePhase1() && WaitForTransaction() && NegotiateQuickMode(); }

  bool WaitForCommits(int count, int milliseconds) {
    return kvtest::WaitFor([&] { return m_log.Commits() >= count; }, milliseconds);
  }

  // An established phase-1 session of the first peer, kept as Phase1().
  bool FindEstablishedPhase1() {
    TRefPointer<C_Phase1SessionBase> rpFound = EstablishedPhase1();
    if (rpFound.Get() == nullptr) return false;
    m_rpPhase1 = rpFound;
    return true;
  }
  // True when no peer is left, or the first peer has no established phase-1 session.
  bool Phase1Gone() { return EstablishedPhase1().Get() == nullptr; }
  // The phase-2 sessions on the kept phase-1 session's list.
  std::vector<TRefPointer<C_Phase2Session>> Phase2Sessions() {
    Phase2Collector collector;
    if (m_rpPhase1.Get() != nullptr) m_rpPhase1->VisitPhase2Sessions(collector);
    return collector.sessions;
  }
  // The phase-2 session with this UID on the kept phase-1 session's list, or null.
  TRefPointer<C_Phase2Session> Phase2Session(std::uint32_t uid) {
    for (auto& rpSession : Phase2Sessions())
      if (rpSession->GetUID() == uid) return rpSession;
    return TRefPointer<C_Phase2Session>();
  }

  C_Engine* Engine() { return m_rpEngine.Get(); }
  C_NetworkInterface* Interface() { return m_rpInterface.Get(); }
  C_Phase1Session* Phase1() { return static_cast<C_Phase1Session*>(m_rpPhase1.Get()); }
  TRefPointer<C_Phase1SessionBase>& Phase1Ref() { return m_rpPhase1; }
  UserSide& User() { return *m_rpUser; }
  CommitLog& Commits() { return m_log; }
  const CasePolicy& Policy() const { return m_policy; }
  // The address of our phase-2 identity in the quick modes that follow (such as the address mode
  // config handed us); call it between the steps, not while quick mode runs.
  void SetPhase2Address(const IPAddress& address) { m_policy.idci = address; }
  // Milliseconds from the first message of phase 1 to the (latest) commit of NegotiateQuickMode,
  // as the manager's CommitSA saw it. The test's waits between the steps (20 ms polls) are in it;
  // gateway_timing_test.cpp measures without them.
  double ElapsedMs() const { return m_elapsed; }
  const std::string& Failure() const { return m_failure; }

  // Answers pending, our references dropped (the engine's cleanup removes only sessions nobody
  // else holds), the engine and the pool shut down. Safe to call twice.
  void Shutdown() {
    if (m_rpUser.Get() != nullptr) m_rpUser->Join();
    m_rpPhase1.Reset();
    m_rpInterface.Reset();
    if (m_rpEngine.Get() != nullptr) {
      m_rpEngine->Shutdown();
      m_rpEngine->WaitForCleanupOfNetworkInterfaces();
      m_rpEngine.Reset();
    }
    if (m_rpPool.Get() != nullptr) {
      m_rpPool->Shutdown();
      m_rpPool.Reset();
    }
  }

 private:
  bool Fail(const std::string& why) {
    m_failure = why;
    return false;
  }
  // The first established phase-1 session of the first peer, or null.
  TRefPointer<C_Phase1SessionBase> EstablishedPhase1() {
    TRefPointer<C_Phase1SessionBase> rpFound;
    TRefPointer<C_Peer> rpPeer = FirstPeer(m_rpInterface.Get());
    if (rpPeer.Get() == nullptr) return rpFound;
    VisitPhase1Sessions(rpPeer.Get(), [&](C_Phase1SessionBase* session) {
      if (session->IsEstablished()) rpFound = session;
      return rpFound.Get() == nullptr;
    });
    return rpFound;
  }

  kvtest::GatewayHarness& m_harness;
  CasePolicy m_policy;
  std::uint32_t m_mode;
  CommitLog m_log;
  TRefPointer<ThreadPool> m_rpPool;
  C_Phase1SessionFactory m_factory;
  TRefPointer<UserSide> m_rpUser;
  TRefPointer<C_Engine> m_rpEngine;
  TRefPointer<C_NetworkInterface> m_rpInterface;
  TRefPointer<C_Phase1SessionBase> m_rpPhase1;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  double m_elapsed = 0;
  std::string m_failure;
};

}  // namespace gatewayclient

// The names every test of our engine against the gateway uses (using namespace gatewaytest).
namespace gatewaytest {
using gatewaycase::AllCasesSelected;
using gatewaycase::EngineLogCapture;
using gatewaycase::ParseAddress;
using gatewaycase::SelectCases;
using gatewayclient::AddressText;
using gatewayclient::CasePolicy;
using gatewayclient::CommitLog;
using gatewayclient::CommitRecord;
using gatewayclient::ExpiryNotice;
using gatewayclient::GatewayClient;
using gatewayclient::Hex8;
using gatewayclient::PolicyOf;
using kvtest::GatewayCase;
using kvtest::GatewayHarness;
using kvtest::GatewayNetwork;
}  // namespace gatewaytest
