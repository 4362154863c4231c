// Two of our engines over real UDP in a network namespace of the test's own, with a scripted
// Nortel peer between them: a relay that forwards every datagram port for port and, where a
// case asks, rewrites the vendor IDs a real Nortel gateway would send. It drives what no other
// peer here speaks: the Nortel CES and NPS variants of NAT traversal, and a Contivity gateway's
// transaction attributes and keep-alives. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "loopback_engines.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "psk_phase1_manager.h"
#include "q2ike/engine/messagecipher.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase1/nattraversal.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/modeconfigprocessors.h"
#include "q2ike/engine/phase2/modeconfigtransaction.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/util/ikeevent.h"
#include "record_builders.h"
#include "scripted_relay.h"
#include "session_pair.h"

namespace {

using namespace enginetest;
using sessionpair::RecordingEventQueue;
using sessionpair::WaitUntil;

using scriptedpeer::Datagram;
using scriptedpeer::Relay;

const char kClient[] = "127.0.0.2";
const char kGateway[] = "127.0.0.1";
const char kClientFace[] = "127.0.0.3";   // the relay as the client sees its gateway
const char kGatewayFace[] = "127.0.0.4";  // the relay as the gateway sees its client

// What one side's managers answer, and the transaction messages its sessions received.
struct SideSettings {
  std::uint32_t vendorIDMap = 0;
  bool contivity = false;
  bool modeConfig = false;
  std::uint32_t natKeepAliveMs = 20000;
  bool xauth = false;
  const char* keyId = nullptr;  // our identity as a KEY_ID; an IPv4 one without
  Bytes preSharedKey;           // in place of the common secret where set
  std::mutex mutex;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint16_t>>> transactions;  // type, attribute types
  std::vector<Bytes> notifies;  // the N payloads received, whole
};

class NortelManager : public PskPhase1Manager<TestPhase1Manager> {
 public:
  explicit NortelManager(SideSettings* settings) : PskPhase1Manager(Record(), "nortel secret"), m_settings(settings) {}
  std::uint32_t NATTraversalModeMap() override { return m_settings->vendorIDMap; }
  bool ContivityInteropEnabled() override { return m_settings->contivity; }
  bool ModeConfigEnabled() override { return m_settings->modeConfig; }
  bool XAUTHEnabled() override { return m_settings->xauth; }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 3; }
  std::uint32_t GetRetransmitInterval() override { return 300; }
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override {
    if (m_settings->keyId == nullptr) return PskPhase1Manager::GetOwnIdentity(rpIdentity);
    StatusCode status = MSUCCESS;
    rpIdentity = new C_IdentityKeyID(status, TStringRef(m_settings->keyId), 0, 0);
    return status;
  }
  StatusCode GetPreSharedKey(DynamicByteArray& key) override {
    if (m_settings->preSharedKey.empty()) return PskPhase1Manager::GetPreSharedKey(key);
    return key.Assign(View(m_settings->preSharedKey), true);
  }
  StatusCode MessageReceived(const C_ReceivedMessage& message) override {
    ConstByteArray payload;
    if (message.FindPayload(NEXT_PAYLOAD_NOTIFY, payload) >= 0) {
      std::lock_guard<std::mutex> lock(m_settings->mutex);
      m_settings->notifies.push_back(ToBytes(payload));
    }
    if (message.FindPayload(NEXT_PAYLOAD_ATTRIBUTE, payload) < 0) return MSUCCESS;
    StatusCode status = MSUCCESS;
    C_AttributePayload parsed(status, payload);
    if (status < 0) return MSUCCESS;
    std::vector<std::uint16_t> types;
    for (auto it = parsed.Attributes().Begin(); it; ++it) types.push_back((*it)->AttributeType());
    std::lock_guard<std::mutex> lock(m_settings->mutex);
    m_settings->transactions.emplace_back(parsed.Type(), types);
    return MSUCCESS;
  }
  static C_SAParameters Record() { return Isakmp(7, 2, 1, 128, 2, 28800, 0); }

 private:
  SideSettings* m_settings;
};

class NortelPeerManager : public C_ManagerPeer {
 public:
  explicit NortelPeerManager(SideSettings* settings) : m_settings(settings) {}
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    apSession = new NortelManager(m_settings);
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
  std::uint32_t GetNATTraversalKeepAliveTime() override { return m_settings->natKeepAliveMs; }

 private:
  SideSettings* m_settings;
};

// One engine with one interface on the standard ports (IKE 500, NAT-T 4500, Nortel CES 4502).
struct Side {
  SideSettings settings;
  C_Phase1SessionFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<RecordingEventQueue> rpQueue = new RecordingEventQueue();
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;

  explicit Side(const char* address) {
    EXPECT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
    EXPECT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
    TAutoPointer<C_ManagerInterface> apManager(new PeerInterfaceManager<NortelPeerManager, SideSettings>(&settings));
    EXPECT_EQ(rpEngine->CreateNetworkInterface(rpInterface, apManager, Address(address), 500, 4500, 4502), MSUCCESS);
  }
  ~Side() {
    rpInterface.Reset();
    rpEngine->Shutdown();
    rpEngine->WaitForCleanupOfNetworkInterfaces();
    rpEngine.Reset();
    rpPool->Shutdown();
  }
  static IPAddress Address(const char* dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return IPAddress(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                     static_cast<std::uint8_t>(d));
  }
  TRefPointer<C_Phase1Session> Session() {
    auto sessions = EveryPhase1Session(rpInterface.Get());
    return sessions.empty() ? TRefPointer<C_Phase1Session>() : sessions.back();
  }
  bool Established() {
    auto rp = Session();
    return rp && rp->IsEstablished();
  }
  std::vector<Bytes> Notifies() {
    std::lock_guard<std::mutex> lock(settings.mutex);
    return settings.notifies;
  }
  std::vector<std::pair<std::uint8_t, std::vector<std::uint16_t>>> Transactions() {
    std::lock_guard<std::mutex> lock(settings.mutex);
    return settings.transactions;
  }
};

std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
void PutU16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void FixLength(Bytes& m) {
  m[24] = m[25] = 0;
  PutU16(m, 26, m.size());
}

// A plain (unencrypted) aggressive-mode message: exchange type 4, flags without encryption.
bool PlainAggressive(const Bytes& m) { return m.size() >= 28 && m[18] == 4 && (m[19] & 1) == 0; }
bool NoResponderCookie(const Bytes& m) { return Bytes(m.begin() + 8, m.begin() + 16) == Bytes(8, 0); }

// The payload chain of a message: (type, offset) of each payload.
std::vector<std::pair<std::uint8_t, std::size_t>> Chain(const Bytes& m) {
  std::vector<std::pair<std::uint8_t, std::size_t>> chain;
  std::uint8_t type = m[16];
  for (std::size_t at = 28; type != 0 && at + 4 <= m.size(); at += U16(m, at + 2)) {
    chain.emplace_back(type, at);
    type = m[at];
    if (U16(m, at + 2) < 4) break;
  }
  return chain;
}

// A real Nortel gateway answers our 26-byte NT CES VID with "NaT-SI" (CES) or "NaT-SI-NPS"
// (NPS): the relay puts that text in place of our VID in AM1, and appends it as a VID to the
// gateway's AM2 (our responder sends none with these versions, as a Nortel client would expect
// none from its peer).
Relay::Rewrite NortelGateway(const Bytes& text) {
  return [text](bool toGateway, Bytes& m) {
    if (!PlainAggressive(m)) return;
    if (toGateway && NoResponderCookie(m)) {
      for (auto [type, at] : Chain(m)) {
        if (type == NEXT_PAYLOAD_VENDOR_ID && U16(m, at + 2) == 30 && m[at + 4] == 'N' && m[at + 5] == 'a') {
          m.erase(m.begin() + static_cast<long>(at) + 4, m.begin() + static_cast<long>(at) + 30);
          m.insert(m.begin() + static_cast<long>(at) + 4, text.begin(), text.end());
          PutU16(m, at + 2, 4 + text.size());
          FixLength(m);
          return;
        }
      }
    } else if (!toGateway && !NoResponderCookie(m)) {
      const auto chain = Chain(m);
      if (chain.empty()) return;
      m[chain.back().second] = NEXT_PAYLOAD_VENDOR_ID;
      const Bytes header = {0, 0, 0, static_cast<std::uint8_t>(4 + text.size())};
      m.insert(m.end(), header.begin(), header.end());
      m.insert(m.end(), text.begin(), text.end());
      FixLength(m);
    }
  };
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

void InNamespaceWithEngines(const char* prefix, const std::function<void()>& body) {
  InNetworkNamespace(prefix, [&] { WithEngineRuntime(body); });
}

// Nortel CES (9) and NPS (10) in aggressive mode through the scripted gateway: both our engines
// agree on the variant and come up with the NAT-detected and keep-alive flags; the client's AM3
// goes from 4502 (CES) or from the IKE port (NPS) to the gateway's IKE port, with no zero
// marker; the NAT-T keep-alives (one byte 0xFF) go from 4500 to the gateway's NAT-T port.
TEST(NortelEnginesTest, CESAndNPSThroughTheScriptedGateway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with the IKE ports twice";
  const struct {
    const char* name;
    const char* text;
    std::int32_t version;
    std::uint16_t am3SourcePort;
  } cases[] = {{"CES", "NaT-SI", 9, 4502}, {"NPS", "NaT-SI-NPS", 10, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InNamespaceWithEngines("kvnortel", [&] {
      Side gateway(kGateway);
      Side client(kClient);
      ASSERT_TRUE(gateway.rpInterface && client.rpInterface);
      gateway.settings.vendorIDMap = 0xBFF;
      client.settings.vendorIDMap = 0x200;  // NT CES only
      client.settings.natKeepAliveMs = 300;
      Relay relay(kClient, kClientFace, kGatewayFace, kGateway, NortelGateway(Text(c.text)));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_EQ(client.rpInterface->NegotiatePhase1SA(Side::Address(kClientFace), 500, 4), MSUCCESS);
      ASSERT_TRUE(WaitUntil([&] { return client.Established() && gateway.Established(); }, 5000));
      for (Side* side : {&client, &gateway}) {
        auto session = side->Session();
        EXPECT_EQ(session->m_natTraversalVersion, c.version);
        EXPECT_TRUE(session->m_natDetected);
        EXPECT_TRUE(session->m_natKeepAlive);
      }
      ASSERT_TRUE(WaitUntil([&] {
        for (const Datagram& d : relay.Seen())
          if (d.toGateway && d.bytes == Bytes{0xFF}) return true;
        return false;
      }));
      const std::vector<Datagram> seen = relay.Seen();
      ASSERT_FALSE(seen.empty());
      const Bytes cookie(seen.front().bytes.begin(), seen.front().bytes.begin() + 8);
      int am3 = 0;
      int keepAlives = 0;
      for (const Datagram& d : seen) {
        if (!d.toGateway) continue;
        if (d.bytes == Bytes{0xFF}) {
          EXPECT_EQ(d.sourcePort, 4500);
          EXPECT_EQ(d.destinationPort, 4500);
          ++keepAlives;
        } else if (d.bytes.size() >= 28 && d.bytes[18] == 4 && (d.bytes[19] & 1) != 0) {
          // Our cookie at offset 0: no zero marker before it.
          EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 8), cookie);
          EXPECT_EQ(d.sourcePort, c.am3SourcePort);
          EXPECT_EQ(d.destinationPort, 500);
          ++am3;
        } else {
          EXPECT_EQ(d.sourcePort, 500) << "AM1";
          EXPECT_EQ(d.destinationPort, 500);
        }
      }
      EXPECT_GE(am3, 1);
      EXPECT_GE(keepAlives, 1);
      client.Session()->Expire();
      gateway.Session()->Expire();
    });
  }
}

void Append(mTList<C_ModeConfigAttribute>& list, C_ModeConfigAttribute* attribute) {
  TRefPointer<C_ModeConfigAttribute> rp(attribute);
  ASSERT_EQ(list.Append(rp), MSUCCESS);
}
C_ModeConfigAttribute* Basic(std::uint16_t type, std::uint16_t value) { return new C_ModeConfigBasicAttribute(type, value); }
C_ModeConfigAttribute* Variable(std::uint16_t type, const Bytes& value) {
  StatusCode status = MSUCCESS;
  auto* a = new C_ModeConfigVariableAttribute(status, type, View(value));
  EXPECT_EQ(status, MSUCCESS);
  return a;
}

// A Contivity gateway, scripted on our gateway engine's transaction, talks to our client (with
// Contivity interoperation and mode config) through the relay: the client's AM1 closes with the
// Contivity VID and carries its KEY-ID form, which the gateway (given the client's Contivity key)
// authenticates; the gateway's 0x4012/0x4011 request gets the version answer without the user;
// its set with "no keep-alives" 0, interval 2, limit 1, split-tunnel ranges and a domain name
// reaches the user without the two numbers and gets an acknowledgement without 0x4008
// and starts the Contivity keep-alives: 32-byte datagrams from and to the IKE port, 0x99 at
// offset 17 and 0xFE at 19, after our cookies. The gateway answers none, so the third tick finds
// the limit passed and the session dead. On the way the gateway answers twice: with an encrypted
// notify of type 5, and with an informational whose HASH(1) is 12 bytes, which the client
// answers with its INVALID-HASH-INFORMATION acknowledgement; each time the count returns to 0.
// Our client with Contivity interoperation and mode config (and XAUTH where asked) against our
// gateway engine given the client's Contivity key, the relay between them, up in aggressive mode.
// The client's AM1 closes with the Contivity VID and carries the KEY-ID form of its identity
// (with four zero bytes under XAUTH), which the gateway authenticates.
void WithContivityGateway(const char* prefix, bool xauth,
                          const std::function<void(Side& gateway, Side& client, Relay& relay)>& body) {
  InNamespaceWithEngines(prefix, [&] {
    Side gateway(kGateway);
    Side client(kClient);
    ASSERT_TRUE(gateway.rpInterface && client.rpInterface);
    client.settings.contivity = true;
    client.settings.modeConfig = true;
    client.settings.xauth = xauth;
    client.settings.keyId = "Branch-Group";
    {
      StatusCode status = MSUCCESS;
      TRefPointer<C_Identity> own(new C_IdentityKeyID(status, TStringRef("branch-group"), 0, 0));
      DynamicByteArray key;
      const Bytes secret = Text("nortel secret");
      ASSERT_EQ(ContivityPreSharedKey(*mCrypto::CryptoLib::m_grpInstance, View(secret), *own, xauth, key), MSUCCESS);
      gateway.settings.preSharedKey = ToBytes(key);
    }
    Relay relay(kClient, kClientFace, kGatewayFace, kGateway, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(client.rpInterface->NegotiatePhase1SA(Side::Address(kClientFace), 500, 4), MSUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return client.Established() && gateway.Established(); }, 5000));
    {
      const Bytes am1 = relay.Seen().front().bytes;
      const auto chain = Chain(am1);
      ASSERT_FALSE(chain.empty());
      EXPECT_EQ(chain.back().first, NEXT_PAYLOAD_VENDOR_ID);
      EXPECT_EQ(Bytes(am1.end() - 8, am1.end()), Bytes({'B', 'N', 'E', 'C', 0, 0, 0, 0}));
      for (auto [type, at] : chain)
        if (type == NEXT_PAYLOAD_ID) {
          EXPECT_EQ(am1[at + 4], 11) << "KEY_ID";
          EXPECT_EQ(U16(am1, at + 2), 4 + 4 + 20 + (xauth ? 4 : 0)) << "the SHA-1 form";
        }
    }
    body(gateway, client, relay);
  });
}

void SendFromGateway(Side& gateway, std::uint8_t type, std::uint8_t idByte, std::uint16_t identifier,
                     const std::vector<C_ModeConfigAttribute*>& attributes) {
  mTList<C_ModeConfigAttribute> list;
  for (C_ModeConfigAttribute* a : attributes) Append(list, a);
  const std::uint8_t id[4] = {idByte, idByte, idByte, idByte};
  ASSERT_EQ(gateway.Session()->m_rpTransaction->SendMessage(type, id, identifier, list), MSUCCESS);
}

// The user's answer to the client's last attribute-list event.
void UserAnswers(Side& client, const std::vector<C_ModeConfigAttribute*>& attributes) {
  ASSERT_TRUE(WaitUntil([&] { return !client.rpQueue->Of<C_AttributeListEvent>().empty(); }));
  const auto asked = client.rpQueue->Of<C_AttributeListEvent>().back();
  mTList<C_ModeConfigAttribute> answer;
  for (C_ModeConfigAttribute* a : attributes) Append(answer, a);
  StatusCode status = MSUCCESS;
  TRefPointer<C_AttributeListEvent> rpAnswer = new C_AttributeListEvent(
      status, asked->LocalAddress(), asked->PeerAddress(), asked->PeerPort(), asked->InitiatorCookie(),
      asked->ResponderCookie(), asked->MessageId(), asked->Identifier(), answer, false, asked->IsXAuthRequest());
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_EQ(client.Session()->XAUTHAttributeListEventFromUser(rpAnswer.Get()), MSUCCESS);
}

using Transaction = std::pair<std::uint8_t, std::vector<std::uint16_t>>;

TEST(NortelEnginesTest, ContivityTransactionAndKeepAlivesThroughTheScriptedGateway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with the IKE ports twice";
  WithContivityGateway("kvcontivity", false, [&](Side& gateway, Side& client, Relay& relay) {
    TRefPointer<C_Phase1Session> ours = client.Session();
    TRefPointer<C_Phase1Session> theirs = gateway.Session();
    {
      mTList<C_ModeConfigAttribute> request;
      Append(request, Variable(0x4012, {}));
      Append(request, Basic(0x4011, 7));
      const std::uint8_t id[4] = {1, 2, 3, 4};
      ASSERT_EQ(theirs->m_rpTransaction->SendMessage(MODECONFIG_REQUEST, id, 0x0101, request), MSUCCESS);
    }
    ASSERT_TRUE(WaitUntil([&] { return !gateway.Transactions().empty(); }));
    EXPECT_EQ(gateway.Transactions().back(),
              (std::pair<std::uint8_t, std::vector<std::uint16_t>>{MODECONFIG_REPLY, {0x4012, 0x4011}}));
    EXPECT_TRUE(client.rpQueue->Of<C_AttributeListEvent>().empty()) << "answered without the user";
    {
      mTList<C_ModeConfigAttribute> set;
      Append(set, Basic(0x4008, 0));
      Append(set, Variable(0x4009, {2}));
      Append(set, Variable(0x400A, {1}));
      Append(set, Variable(0x4000, {10, 2, 0, 0, 255, 255, 0, 0}));
      Append(set, Variable(0x4005, Text("example.net")));
      Append(set, Variable(1, {10, 1, 1, 1}));
      const std::uint8_t id[4] = {5, 6, 7, 8};
      ASSERT_EQ(theirs->m_rpTransaction->SendMessage(MODECONFIG_SET, id, 0x0202, set), MSUCCESS);
    }
    ASSERT_TRUE(WaitUntil([&] { return !client.rpQueue->Of<C_AttributeListEvent>().empty(); }));
    {
      const auto asked = client.rpQueue->Of<C_AttributeListEvent>().back();
      // The split-tunnel ranges and the domain name go to the user only from a Contivity gateway;
      // the keep-alive numbers stay with the processor.
      std::vector<std::uint16_t> types;
      for (auto it = asked->Attributes().Begin(); it; ++it) types.push_back((*it)->AttributeType());
      EXPECT_EQ(types, (std::vector<std::uint16_t>{0x4008, 0x4000, 0x4005, 1}));
      mTList<C_ModeConfigAttribute> answer;
      Append(answer, Basic(0x4008, 0));
      Append(answer, Variable(1, {10, 1, 1, 1}));
      StatusCode status = MSUCCESS;
      TRefPointer<C_AttributeListEvent> rpAnswer = new C_AttributeListEvent(
          status, asked->LocalAddress(), asked->PeerAddress(), asked->PeerPort(), asked->InitiatorCookie(),
          asked->ResponderCookie(), asked->MessageId(), asked->Identifier(), answer, false, asked->IsXAuthRequest());
      ASSERT_EQ(status, MSUCCESS);
      ASSERT_EQ(ours->XAUTHAttributeListEventFromUser(rpAnswer.Get()), MSUCCESS);
    }
    ASSERT_TRUE(WaitUntil([&] { return gateway.Transactions().size() >= 2; }));
    EXPECT_EQ(gateway.Transactions().back(),
              (std::pair<std::uint8_t, std::vector<std::uint16_t>>{MODECONFIG_ACK, {1}}));
    EXPECT_EQ(ours->m_contivityInterval, 2000u);
    EXPECT_EQ(ours->m_contivityMaximum, 1u);
    // An encrypted notify of type 5 is the gateway's answer: the unanswered count goes to 0.
    ASSERT_TRUE(WaitUntil([&] { return ours->m_contivityUnanswered >= 1; }, 4000));
    {
      SyncLock lock(theirs->m_lock);
      ASSERT_EQ(theirs->StartInformationalMessage(NEXT_PAYLOAD_NOTIFY), MSUCCESS);
      ASSERT_EQ(theirs->WriteISAKMPNotify(5, NEXT_PAYLOAD_NONE), MSUCCESS);
      ASSERT_EQ(theirs->SendInformational(), MSUCCESS);
    }
    ASSERT_TRUE(WaitUntil([&] { return ours->m_contivityUnanswered == 0; }, 1000));
    // A 12-byte HASH(1), as the gateway's keep-alive probe: the message fails and the client
    // answers with INVALID-HASH-INFORMATION (protocol 0, a 4-byte zero SPI, no data), its
    // count again 0.
    ASSERT_TRUE(WaitUntil([&] { return ours->m_contivityUnanswered >= 1; }, 4000));
    {
      SyncLock lock(theirs->m_lock);
      C_CookiePair cookies;
      std::memcpy(cookies.initiator, theirs->m_cookieI, 8);
      std::memcpy(cookies.responder, theirs->m_cookieR, 8);
      ASSERT_EQ(StartInformationalMessage(theirs->m_outgoing, cookies, true, 12, NEXT_PAYLOAD_NOTIFY), MSUCCESS);
      ASSERT_EQ(theirs->WriteISAKMPNotify(24578, NEXT_PAYLOAD_NONE), MSUCCESS);
      DynamicByteArray iv;
      ASSERT_EQ(theirs->DeriveMessageIV(theirs->m_outgoing.Message().Data() + 20, iv), MSUCCESS);
      ASSERT_EQ(EncryptMessage(*theirs, theirs->m_outgoing.Message(), iv, true), MSUCCESS);
      ASSERT_EQ(theirs->FinishAndSend(SEND_KIND_INFORMATIONAL, 0), MSUCCESS);
    }
    // The N payload (after its generic header): DOI 1, protocol 0, SPI size 4, type 23, the zero SPI.
    const Bytes answer = {0, 0, 0, 1, 0, 4, 0, 23, 0, 0, 0, 0};
    ASSERT_TRUE(WaitUntil([&] {
      for (const Bytes& n : gateway.Notifies())
        if (n.size() == 16 && Bytes(n.begin() + 4, n.end()) == answer) return true;
      return false;
    }, 2000)) << "the acknowledgement";
    EXPECT_EQ(ours->m_contivityUnanswered, 0u);
    ASSERT_TRUE(WaitUntil([&] { return ours->State().GetState() == 0; }, 12000)) << "no answer to the keep-alives";
    int keepAlives = 0;
    const Bytes am1 = relay.Seen().front().bytes;
    for (const Datagram& d : relay.Seen()) {
      if (!d.toGateway || d.bytes.size() != 32 || d.bytes[17] != 0x99) continue;
      EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 8), Bytes(am1.begin(), am1.begin() + 8));
      EXPECT_NE(Bytes(d.bytes.begin() + 8, d.bytes.begin() + 16), Bytes(8, 0));
      EXPECT_EQ(d.bytes[19], 0xFE);
      EXPECT_EQ(d.sourcePort, 500);
      EXPECT_EQ(d.destinationPort, 500);
      ++keepAlives;
    }
    EXPECT_GE(keepAlives, 5);
    theirs->Expire();
  });
}

// A Contivity gateway's XAUTH in the older draft's numbers, ended by its own success (5) or
// failure (6) form: the client takes types 13-15 only because it interoperates, sends the SDI
// password as a passcode (16), answers the final form with an empty acknowledgement and then
// succeeds (without the mode-config request of a plain gateway; new phase-2 work then waits for
// the gateway's mode-config set) or fails and ends phase 1.
TEST(NortelEnginesTest, ContivityXAUTHFormsThroughTheScriptedGateway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with the IKE ports twice";
  const struct {
    const char* name;
    std::uint8_t form;
    bool succeeds;
  } cases[] = {{"success form", MODECONFIG_CONTIVITY_SUCCESS, true}, {"failure form", MODECONFIG_CONTIVITY_FAILURE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithContivityGateway("kvcontivityx", true, [&](Side& gateway, Side& client, Relay&) {
      TRefPointer<C_Phase1Session> ours = client.Session();
      SendFromGateway(gateway, MODECONFIG_REQUEST, 0x11, 0x0303,
                      {Basic(XAUTH_OLD_TYPE, 5), Variable(XAUTH_OLD_USER_NAME, {}), Variable(XAUTH_OLD_USER_PASSWORD, {})});
      UserAnswers(client, {Basic(XAUTH_OLD_TYPE, 5), Variable(XAUTH_OLD_USER_NAME, Text("carol")),
                           Variable(XAUTH_OLD_USER_PASSWORD, Text("123456"))});
      ASSERT_TRUE(WaitUntil([&] { return !gateway.Transactions().empty(); }));
      EXPECT_EQ(gateway.Transactions().back(), (Transaction{MODECONFIG_REPLY, {13, 14, 16}}));
      SendFromGateway(gateway, c.form, 0x11, 0x0303, {Variable(XAUTH_OLD_MESSAGE, Text("done"))});
      ASSERT_TRUE(WaitUntil([&] { return gateway.Transactions().size() >= 2; }));
      EXPECT_EQ(gateway.Transactions()[1], (Transaction{MODECONFIG_ACK, {}}));
      if (c.succeeds) {
        EXPECT_TRUE(WaitUntil([&] { return client.rpQueue->Of<C_XAuthCompleteEvent>().size() == 1; }));
        EXPECT_EQ(ours->m_rpTransaction->GetState(), MODECONFIG_XAUTH_SUCCEEDED);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const Transaction& t : gateway.Transactions())
          EXPECT_NE(t.first, MODECONFIG_REQUEST) << "no mode-config request to a Contivity gateway";
        EXPECT_NE(ours->State().GetState(), 0u);
        // With XAUTH, mode config and Contivity, new phase-2 work waits for the gateway's set.
        EXPECT_FALSE(ours->IsTransactionComplete());
        // The scripted gateway stops resending its final form (each copy is passed to the user).
        gateway.Session()->m_rpTransaction->StopRetransmission();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const std::size_t asked = client.rpQueue->Of<C_AttributeListEvent>().size();
        SendFromGateway(gateway, MODECONFIG_SET, 0x22, 0x0404, {Variable(1, {10, 1, 1, 1})});
        ASSERT_TRUE(WaitUntil([&] { return client.rpQueue->Of<C_AttributeListEvent>().size() > asked; }));
        UserAnswers(client, {Variable(1, {10, 1, 1, 1})});
        ASSERT_TRUE(WaitUntil([&] { return gateway.Transactions().back() == Transaction{MODECONFIG_ACK, {1}}; }));
        EXPECT_EQ(ours->m_rpTransaction->GetState(), MODECONFIG_DONE);
        EXPECT_TRUE(ours->IsTransactionComplete());
      } else {
        EXPECT_TRUE(WaitUntil([&] { return client.rpQueue->Of<C_XAuthFailedEvent>().size() == 1; }));
        EXPECT_TRUE(WaitUntil([&] { return ours->State().GetState() == 0; }));
      }
      gateway.Session()->Expire();
    });
  }
}

}  // namespace
