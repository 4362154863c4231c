// The whole IKE service against the real gateway (strongSwan's charon, tests/support/strongswan_gateway.h):
// Q2ServiceRun on a thread of the test, the packet engine with the fake interface driver and its
// control server in the test process, all of it in the client namespace of the gateway network.
// The policy goes in over the client's proxies; the first packet of the protected traffic, handed
// to the engine as the stack would, makes the engine ask for SAs, and the service negotiates
// phase 1 (main mode, pre-shared key, NAT traversal), XAUTH and mode config, answered by the
// test over the proxies as the VPN client answers them, then quick mode; the SAs go into the
// packet engine. The engine's adapter is carried on the client's link by an AF_PACKET socket: an
// echo request through the SAs is answered by the gateway, and tshark decrypts both directions
// with the keys of the phase-2 session. Then the proxies walk interface, peer, phase-1 and
// phase-2 session and expire each level. Root only.
#include "service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kvtp/db/engine_records.h"
#include "kvtp/db/sad.h"
#include "q2ike/engine/engine.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/client/rpcphase1session.h"
#include "q2ike/rpc/client/rpcphase2session.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/util/ikeevent.h"
#include "q2ike/util/modeconfigattribute.h"
#include "road_fixture.h"
#include "support/esp_keys.h"
#include "support/isakmp_tshark.h"
#include "support/phase2_collector.h"
#include "support/strongswan_gateway.h"

namespace {

using namespace servicetest;
using namespace policyfixture;
using Bytes = std::vector<UCHAR>;

// The gateway: main mode with the pre-shared key, XAUTH, a pool of one address (the address our
// policy protects traffic from), ESP in UDP.
constexpr const char* kCase =
    "[service main mode xauth mode config]\n"
    "gateway.mode = main\n"
    "gateway.proposals = aes128-sha1-modp1024\n"
    "gateway.esp_proposals = aes128-sha1\n"
    "gateway.psk = correct horse battery staple\n"
    "gateway.remote_id = client.example.com\n"
    "gateway.xauth_user = alice\n"
    "gateway.xauth_password = alice-password\n"
    "gateway.pool = 10.77.0.2-10.77.0.2\n"
    "gateway.encap = yes\n";
constexpr const char* kXauthUser = "alice";
constexpr const char* kXauthPassword = "alice-password";
constexpr UCHAR kInner[4] = {10, 77, 0, 2};

// An Ethernet frame with an ICMP echo request (32 data bytes, the given sequence number).
Bytes EchoRequest(const UCHAR destinationMac[6], const UCHAR sourceMac[6], const UCHAR source[4],
                  const UCHAR destination[4], std::uint16_t sequence) {
  roadtest::Address from{}, to{};
  std::copy(source, source + 4, from.begin());
  std::copy(destination, destination + 4, to.begin());
  return roadtest::Frame(destinationMac, sourceMac, roadtest::Ping(from, to, sequence, 32));
}

using kvtest::Hex8;
using kvtest::ParseAddress;

bool ParseMac(const std::string& text, UCHAR mac[6]) {
  unsigned m[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<UCHAR>(m[i]);
  return true;
}

using kvtest::EspKeysOf;

using kvtest::Phase2Collector;

// The engine's adapter on the client's link: what the packet engine sends to the adapter goes out
// on the link, and the ESP in UDP that arrives from the gateway goes to the engine as received.
class LinkCarrier {
 public:
  LinkCarrier(FakeDriver& driver, FakeAdapter* adapter, const std::string& link, const IPAddress& gateway)
      : driver_(driver), adapter_(adapter), gateway_(gateway) {
    socket_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    index_ = static_cast<int>(if_nametoindex(link.c_str()));
    sockaddr_ll bound{};
    bound.sll_family = AF_PACKET;
    bound.sll_protocol = htons(ETH_P_ALL);
    bound.sll_ifindex = index_;
    ok_ = socket_ >= 0 && index_ > 0 && bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
    if (ok_) thread_ = std::thread([this] { Pump(); });
  }
  ~LinkCarrier() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
    Release();
  }
  LinkCarrier(const LinkCarrier&) = delete;
  LinkCarrier& operator=(const LinkCarrier&) = delete;

  bool Ok() const { return ok_; }
  // Hands a frame to the engine as the stack sends it.
  void SendFromStack(const Bytes& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    PNDIS_PACKET packet = driver_.MakeFrame(frame);
    if (packet == nullptr) return;
    made_.push_back(packet);
    driver_.Table()->driver_send_from_stack(driver_.Handle(), adapter_->context, packet, nullptr);
  }
  // The frames the engine indicated to the stack so far.
  std::vector<Bytes> Indicated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return indicated_;
  }
  int EspReceived() const { return espReceived_.load(); }
  int FramesSent() const { return framesSent_.load(); }

 private:
  void Pump() {
    Bytes buffer(65536);
    while (running_.load()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ForwardSent();
        GiveBack();
      }
      pollfd waiting{socket_, POLLIN, 0};
      if (poll(&waiting, 1, 10) <= 0) continue;
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const Bytes frame(buffer.begin(), buffer.begin() + got);
      if (!IsEspInUdpFromGateway(frame)) continue;
      ++espReceived_;
      std::lock_guard<std::mutex> lock(mutex_);
      PNDIS_PACKET packet = driver_.MakeFrame(frame);
      if (packet == nullptr) continue;
      made_.push_back(packet);
      driver_.Table()->driver_receive_from_adapter(driver_.Handle(), adapter_->context, packet, nullptr);
    }
  }
  bool IsEspInUdpFromGateway(const Bytes& frame) const {
    if (frame.size() < 14 + 20 + 8 + 8 || frame[12] != 0x08 || frame[13] != 0x00) return false;
    const UCHAR* ip = frame.data() + 14;
    const std::size_t header = (ip[0] & 0x0F) * 4u;
    if (ip[9] != 17 || frame.size() < 14 + header + 8 + 8) return false;
    if (IPAddress(ip[12], ip[13], ip[14], ip[15]) != gateway_) return false;
    const UCHAR* udp = ip + header;
    if (((udp[2] << 8) | udp[3]) != 4500) return false;
    // Not IKE: a non-zero SPI where IKE in UDP has its four zero bytes.
    return udp[8] != 0 || udp[9] != 0 || udp[10] != 0 || udp[11] != 0;
  }
  // What the engine sent to the adapter since the last look goes out on the link.
  void ForwardSent() {
    const std::vector<FakeDriver::Handed> sent = driver_.Sent();
    for (; forwarded_ < sent.size(); ++forwarded_) {
      const Bytes& bytes = sent[forwarded_].bytes;
      sockaddr_ll to{};
      to.sll_family = AF_PACKET;
      to.sll_ifindex = index_;
      to.sll_halen = 6;
      std::memcpy(to.sll_addr, bytes.data(), 6);
      if (sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        ++framesSent_;
    }
  }
  // The stack's side of the hand-overs: every indicated packet completed, every packet the engine
  // gave back or completed freed.
  void GiveBack() {
    const std::vector<FakeDriver::Handed> indicated = driver_.Indicated();
    for (; seenIndicated_ < indicated.size(); ++seenIndicated_) {
      indicated_.push_back(indicated[seenIndicated_].bytes);
      driver_.Table()->driver_indicate_receive_complete(driver_.Handle(), adapter_->context,
                                                        indicated[seenIndicated_].packet);
    }
    const std::vector<PNDIS_PACKET> returned = driver_.Returned();
    for (; seenReturned_ < returned.size(); ++seenReturned_) Free(returned[seenReturned_]);
    const std::vector<FakeDriver::Completion> completed = driver_.Completed();
    for (; seenCompleted_ < completed.size(); ++seenCompleted_) Free(completed[seenCompleted_].packet);
  }
  void Free(PNDIS_PACKET packet) {
    auto found = std::find(made_.begin(), made_.end(), packet);
    if (found == made_.end()) return;
    made_.erase(found);
    driver_.Free(packet);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    GiveBack();
  }

  FakeDriver& driver_;
  FakeAdapter* adapter_;
  IPAddress gateway_;
  int socket_ = -1;
  int index_ = 0;
  bool ok_ = false;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<PNDIS_PACKET> made_;
  std::vector<Bytes> indicated_;
  std::size_t forwarded_ = 0;
  std::size_t seenIndicated_ = 0;
  std::size_t seenReturned_ = 0;
  std::size_t seenCompleted_ = 0;
  std::atomic<int> espReceived_{0};
  std::atomic<int> framesSent_{0};
};

// The user's side over the IKE RPC, on a connection and a thread of its own: every XAUTH request
// answered with the user's name and password, every mode-config reply taken and acknowledged, as
// the VPN client posts them.
class UserOverRPC {
 public:
  explicit UserOverRPC(const TRefPointer<C_RPCSystem>& rpSystem) : rpSystem_(rpSystem) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~UserOverRPC() { Stop(); }
  void Stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    rpSystem_.Reset();
  }
  std::mutex mutex;
  int xauthRequests = 0;
  int xauthComplete = 0;
  int xauthFailed = 0;
  int postFailures = 0;
  std::vector<IPAddress> addresses;  // mode-config INTERNAL_IP4_ADDRESS values

 private:
  void Serve() {
    while (running_.load()) {
      TRefPointer<C_IKEEvent> rpEvent;
      if (rpSystem_->GetNextEvent(rpEvent) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (dynamic_cast<C_XAuthCompleteEvent*>(rpEvent.Get()) != nullptr) ++xauthComplete;
      if (dynamic_cast<C_XAuthFailedEvent*>(rpEvent.Get()) != nullptr) ++xauthFailed;
      auto* asked = dynamic_cast<C_AttributeListEvent*>(rpEvent.Get());
      if (asked == nullptr) continue;
      mTList<C_ModeConfigAttribute> answer;
      StatusCode status = MSUCCESS;
      for (auto it = asked->Attributes().Begin(); it; ++it) {
        const C_ModeConfigAttribute& attribute = **it;
        const std::uint16_t type = attribute.AttributeType();
        if (asked->IsXAuthRequest()) {
          const char* value = type == 16521 ? kXauthUser : type == 16522 ? kXauthPassword : nullptr;
          if (type == 16520) {
            answer.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigBasicAttribute(
                16520, static_cast<const C_ModeConfigBasicAttribute&>(attribute).Value())));
          }
          if (value != nullptr) {
            answer.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigVariableAttribute(
                status, type,
                ConstByteArray(reinterpret_cast<const std::uint8_t*>(value), static_cast<std::uint32_t>(std::strlen(value))))));
          }
        } else if (type == 1 && attribute.AttributeKind() == MODE_CONFIG_ATTRIBUTE_VARIABLE) {
          const DynamicByteArray& v = static_cast<const C_ModeConfigVariableAttribute&>(attribute).Value();
          if (v.Size() == 4) addresses.emplace_back(v.Data()[0], v.Data()[1], v.Data()[2], v.Data()[3]);
        }
      }
      if (asked->IsXAuthRequest()) ++xauthRequests;
      TRefPointer<C_IKEEvent> rpAnswer = new C_AttributeListEvent(
          status, asked->LocalAddress(), asked->PeerAddress(), asked->PeerPort(), asked->InitiatorCookie(),
          asked->ResponderCookie(), asked->MessageId(), asked->Identifier(), answer, false, asked->IsXAuthRequest());
      if (status < 0 || rpSystem_->PostEvent(rpAnswer) < 0) ++postFailures;
    }
  }

  TRefPointer<C_RPCSystem> rpSystem_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class ServiceGatewayTest : public ServiceTest {
 protected:
  void EnterNetwork() override {
    const std::string missing = kvtest::GatewayHarnessMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh)";
    harness_ = std::make_unique<kvtest::GatewayHarness>(kvtest::GatewayNetwork::Topology::Direct, false);
    ASSERT_TRUE(harness_->Network().Ok()) << harness_->Network().Error();
    const std::string client = harness_->Network().ClientNamespace();
    char mac[32];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", kMac[0], kMac[1], kMac[2], kMac[3], kMac[4],
                  kMac[5]);
    // The link carries the engine's adapter: it has the adapter's MAC.
    ASSERT_TRUE(kvtest::GatewayNetwork::Exec(client, std::string("ip link set cli0 address ") + mac).ok());
    const std::string gatewayMac =
        kvtest::GatewayNetwork::Exec(harness_->Network().GatewayNamespace(), "cat /sys/class/net/gw0/address").output;
    ASSERT_TRUE(ParseMac(gatewayMac, gatewayMac_)) << gatewayMac;
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0);
    const int fd = open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    adapterAddress_ = harness_->Addresses().client;
    adapterMask_ = "255.255.255.0";
  }
  void TearDown() override {
    ServiceTest::TearDown();
    if (original_ >= 0) {
      EXPECT_EQ(setns(original_, CLONE_NEWNET), 0);
      close(original_);
    }
    harness_.reset();
  }

  StatusCode Connect(TRefPointer<C_RPCSystem>& rpSystem) {
    Credentials credentials(kUser, kPassword);
    TRefPointer<C_RPCClient> rpClient;
    const StatusCode status = C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), rpcPort_);
    if (status < 0) return status;
    return C_RPCSystem::Create(rpSystem, rpClient);
  }

  // The policy of the connection to the gateway: traffic from the mode-config address to anywhere
  // through the tunnel, main mode with the pre-shared key, XAUTH and mode config.
  void PutGatewayPolicy() {
    const IPAddress gateway = ParseAddress(harness_->Addresses().gateway);
    StatusCode s = 0;
    MStringList groups, identities, proposals, esp;
    AddNames(groups, {kGroup});
    AddNames(identities, {kIdentity});
    AddNames(proposals, {kIKEProposalAES});
    AddNames(esp, {kESPProposal});
    policy_.Put(Made(s, new C_IPProtocolEndpoint(s, TStringRef(kEndpoint), 500, 4500, 0, groups, identities, 0)));
    policy_.Put(Address(kGatewayAddress, gateway, true));
    policy_.Put(Subnet(kCorpSubnet, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0), true));
    policy_.Put(Address(kLocalAddress, IPAddress(kInner[0], kInner[1], kInner[2], kInner[3]), false));
    policy_.Put(Made(s, new C_IKEProposal(s, TStringRef(kIKEProposalAES), 28800, 0, 0, ISAKMP_ENCRYPTION_AES, 128,
                                          ISAKMP_HASH_SHA1, DH_GROUP_2, 1, 0, 16, 0)));
    policy_.Put(Made(s, new C_IKENegotiationAction5(s, TStringRef(kIKEAction), false, false, 300, 1000, 80, 0, 600, 3,
                                                     3000, proposals, 0, ISAKMP_EXCHANGE_MAIN, IDENTITY_FQDN, 0, false,
                                                     true, true, false, false, 0x800, 0)));
    policy_.Put(Made(s, new C_ESPTransform(s, TStringRef(kESPAES), 3600, 0, 0, IPSEC_AUTHENTICATION_HMAC_SHA1,
                                           ESP_TRANSFORM_AES, true, 64, 128, 0, 0)));
    policy_.Put(Made(s, new C_IPSecTunnelNegotiationAction(s, TStringRef(kTunnelAction), false, false, 300, 1000, 80,
                                                            0, 600, 3, 3000, esp, false, false, 2, 1, 0, 16, true,
                                                            false, 0, gateway, 0, 0)));
  }

  // The ESP SAs in the packet engine, as the control RPC's SAD walk gives them.
  std::vector<SADescription> EngineSAs() {
    using kvtest::ControlRpcClient;
    std::vector<SADescription> sas;
    auto client = Client();
    const std::uint32_t engine = FirstContextHandle(*client);
    auto sub = client->Call(64, ControlRpcClient::Le32s({engine}), 24);
    if (!sub || sub->size() != 24) return sas;
    const std::uint32_t sad = ControlRpcClient::Le32(*sub, 4);
    std::vector<std::uint32_t> held;
    std::uint32_t previous = 0;
    for (;;) {
      auto entry = client->Call(33, ControlRpcClient::Le32s({sad, previous}), 336);
      if (!entry || entry->size() != 336) break;
      SADescription description;
      std::memcpy(&description, entry->data() + 8 + offsetof(SADEntry, description), sizeof description);
      if (description.index.sa_type == SA_TYPE_ESP) sas.push_back(description);
      previous = ControlRpcClient::Le32(*entry, 328);
      held.push_back(previous);
    }
    for (std::uint32_t handle : held) client->Call(36, ControlRpcClient::Le32s({sad, handle}), 4);
    return sas;
  }

  // The engine's current phase-1 and phase-2 sessions of the service (in the test process).
  TRefPointer<C_Phase1Session> EnginePhase1() {
    TRefPointer<C_NetworkInterface> rpInterface;
    if (System()->GetManager()->GetNextNetworkInterface(rpInterface, nullptr) < 0) return {};
    TRefPointer<C_Peer> rpPeer;
    if (rpInterface->GetNextPeer(rpPeer, nullptr) < 0) return {};
    TRefPointer<C_Phase1SessionBase> rpSession, rpNext;
    TRefPointer<C_Phase1Session> rpFound;
    while (rpPeer->GetNextPhase1Session(rpNext, rpSession.Get()) >= 0) {
      rpSession = rpNext;
      auto* session = dynamic_cast<C_Phase1Session*>(rpSession.Get());
      if (session != nullptr && session->IsEstablished()) rpFound = session;
    }
    return rpFound;
  }

  // The gateway with the case loaded, the service running with the gateway's policy in force,
  // and a proxy of the service's system.
  void StartWithGatewayPolicy(TRefPointer<C_RPCSystem>& rpSystem) {
    std::string error;
    std::vector<kvtest::GatewayCase> cases = kvtest::ParseGatewayCases(kCase, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(cases.size(), 1u);
    ASSERT_TRUE(harness_->LoadCase(cases[0])) << harness_->Gateway().Error();
    driver_.complete_inline = true;
    StartService();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Connect(rpSystem), MSUCCESS);
    TRefPointer<C_RPCPolicyStore> rpStore;
    rpSystem->GetPolicyStore(rpStore);
    PutGatewayPolicy();
    ASSERT_EQ(policy_.InsertInto(*rpStore), MSUCCESS);
    ASSERT_EQ(rpSystem->RescanPolicy(), MSUCCESS);
  }

  // The protected traffic's packets make the engine ask for SAs: phase 1, XAUTH and mode config
  // at the first, quick mode at one after them. True once the packet engine holds the two ESP SAs.
  bool Negotiate(LinkCarrier& link, std::vector<SADescription>& committed, int milliseconds = 30000) {
    const IPAddress gateway = ParseAddress(harness_->Addresses().gateway);
    UCHAR gatewayBytes[4];
    std::memcpy(gatewayBytes, gateway.Data(), 4);
    return kvtest::WaitFor(
        [&] {
          committed = EngineSAs();
          if (committed.size() == 2) return true;
          link.SendFromStack(EchoRequest(gatewayMac_, kMac, kInner, gatewayBytes, ++sequence_));
          return false;
        },
        milliseconds, std::chrono::milliseconds(500));
  }

  std::uint16_t sequence_ = 0;

  std::unique_ptr<kvtest::GatewayHarness> harness_;
  UCHAR gatewayMac_[6] = {};
  int original_ = -1;
};

TEST_F(ServiceGatewayTest, TheServiceNegotiatesWithXAUTHAndModeConfigAndThePingGoesThroughItsSAs) {
  TRefPointer<C_RPCSystem> rpSystem;
  StartWithGatewayPolicy(rpSystem);
  ASSERT_FALSE(HasFatalFailure());
  const std::string clientAddress = harness_->Addresses().client;
  const std::string gatewayAddress = harness_->Addresses().gateway;
  const IPAddress gateway = ParseAddress(gatewayAddress);
  UCHAR gatewayBytes[4];
  std::memcpy(gatewayBytes, gateway.Data(), 4);

  TRefPointer<C_RPCSystem> rpUserSystem;
  ASSERT_EQ(Connect(rpUserSystem), MSUCCESS);
  UserOverRPC user(rpUserSystem);
  rpUserSystem.Reset();
  LinkCarrier link(driver_, eth0_, "cli0", gateway);
  ASSERT_TRUE(link.Ok());

  std::vector<SADescription> committed;
  const bool negotiated = Negotiate(link, committed);
  if (!negotiated) harness_->Gateway().PrintLog();
  ASSERT_TRUE(negotiated) << "no SAs in the packet engine";
  {
    std::lock_guard<std::mutex> lock(user.mutex);
    EXPECT_EQ(user.xauthRequests, 1);
    EXPECT_EQ(user.xauthComplete, 1);
    EXPECT_EQ(user.xauthFailed, 0);
    EXPECT_EQ(user.postFailures, 0);
    EXPECT_EQ(user.addresses, std::vector<IPAddress>{IPAddress(kInner[0], kInner[1], kInner[2], kInner[3])})
        << "the pool's one address by mode config";
  }
  kvtest::WaitFor([&] { return harness_->Gateway().ListSAs().find("INSTALLED") != std::string::npos; }, 5000);
  const std::string sas = harness_->Gateway().ListSAs();
  std::uint32_t inboundSPI = 0, outboundSPI = 0;
  for (const SADescription& sa : committed) {
    EXPECT_EQ(sa.mode, SA_MODE_TUNNEL);
    EXPECT_NE(sa.flags & SA_FLAG_UDP_ENCAPSULATION, 0u);
    (IPAddress(sa.index.destination[0], sa.index.destination[1], sa.index.destination[2], sa.index.destination[3]) ==
             gateway
         ? outboundSPI
         : inboundSPI) = sa.index.spi;
  }
  // charon's inbound SPI is our outbound one and the other way round.
  EXPECT_NE(sas.find("in  " + Hex8(outboundSPI) + ","), std::string::npos) << sas;
  EXPECT_NE(sas.find("out " + Hex8(inboundSPI) + ","), std::string::npos) << sas;
  EXPECT_NE(sas.find("INSTALLED, TUNNEL-in-UDP"), std::string::npos) << sas;
  EXPECT_NE(sas.find("10.77.0.2/32"), std::string::npos) << "the traffic selector is the mode-config address\n" << sas;

  // The engine's sessions: NAT traversal by RFC 3947 (charon's userspace ESP asks for UDP
  // encapsulation), and the phase-2 session's SA descriptions with their keys.
  TRefPointer<C_Phase1Session> rpEnginePhase1 = EnginePhase1();
  ASSERT_TRUE(rpEnginePhase1);
  EXPECT_EQ(rpEnginePhase1->m_natTraversalVersion, NATT_VERSION_RFC3947);
  Phase2Collector collector;
  rpEnginePhase1->VisitPhase2Sessions(collector);
  SADescription inboundKeys{}, outboundKeys{};
  bool haveKeys = false;
  for (const TRefPointer<C_Phase2Session>& rpSession : collector.sessions) {
    auto* quickMode = dynamic_cast<C_QuickModeSession*>(rpSession.Get());
    if (quickMode == nullptr) continue;
    if (quickMode->GetInboundSA(inboundKeys, 0) >= 0 && quickMode->GetOutboundSA(outboundKeys, 0) >= 0)
      haveKeys = inboundKeys.index.spi == inboundSPI && outboundKeys.index.spi == outboundSPI;
  }
  collector.sessions.clear();
  rpEnginePhase1.Reset();
  ASSERT_TRUE(haveKeys) << "the phase-2 session holds the committed SAs";

  // One echo request through the SAs; the gateway's answer comes back through them.
  kvtest::PacketCapture capture(harness_->Network().ClientNamespace(), "cli0");
  ASSERT_TRUE(capture.Ok());
  const std::string gatewayNamespace = harness_->Network().GatewayNamespace();
  const bool probed = kvtest::WaitFor(
      [&] {
        kvtest::GatewayNetwork::Exec(gatewayNamespace, "ping -n -c 1 -W 1 " + clientAddress);
        return capture.HasCaptured("icmp.type == 8 && ip.dst == " + clientAddress);
      },
      10000);
  ASSERT_TRUE(probed) << "the capture never showed the probes";
  // charon here installs no routes: the answer to the address goes to its TUN device, into the tunnel.
  kvtest::GatewayNetwork::Exec(gatewayNamespace, "ip route replace 10.77.0.2/32 dev ipsec0");
  const std::size_t before = link.Indicated().size();
  auto answered = [&] {
    const std::vector<Bytes> indicated = link.Indicated();
    for (std::size_t i = before; i < indicated.size(); ++i) {
      const Bytes& frame = indicated[i];
      if (frame.size() < 14 + 20 + 8) continue;
      const UCHAR* ip = frame.data() + 14;
      if (ip[9] == 1 && ip[20] == 0 && std::memcmp(ip + 12, gatewayBytes, 4) == 0 && std::memcmp(ip + 16, kInner, 4) == 0)
        return true;
    }
    return false;
  };
  const bool pinged = kvtest::WaitFor(
      [&] {
        link.SendFromStack(EchoRequest(gatewayMac_, kMac, kInner, gatewayBytes, ++sequence_));
        return kvtest::WaitFor(answered, 1000);
      },
      10000, std::chrono::milliseconds(10));
  if (!pinged) harness_->Gateway().PrintLog();
  ASSERT_TRUE(pinged) << "no echo reply through the SAs (" << link.FramesSent() << " frames out, "
                      << link.EspReceived() << " ESP in)";
  kvtest::WaitFor([&] { return capture.HasCaptured("udp.srcport == 4500 && ip.src == " + gatewayAddress + " && esp"); },
                  3000);
  // tshark decrypts both directions with the phase-2 session's keys (the SAD images the control
  // RPC gives carry none).
  const std::string out = "esp.spi == 0x" + Hex8(outboundSPI);
  const std::vector<std::string> requests =
      capture.Fields(out, {"esp.icv_good", "ip.dst", "icmp.type"},
                     kvtest::TsharkEspOptions(EspKeysOf(outboundKeys, clientAddress, gatewayAddress)));
  const std::string in = "esp.spi == 0x" + Hex8(inboundSPI);
  const std::vector<std::string> replies =
      capture.Fields(in, {"esp.icv_good", "ip.dst", "icmp.type"},
                     kvtest::TsharkEspOptions(EspKeysOf(inboundKeys, gatewayAddress, clientAddress)));
  ASSERT_FALSE(requests.empty());
  ASSERT_FALSE(replies.empty());
  for (const std::string& line : requests) {
    const std::vector<std::string> fields = kvtest::Split(line, '\t');
    ASSERT_EQ(fields.size(), 3u) << line;
    EXPECT_EQ(fields[0], "1") << "ICV good with our outbound key";
    EXPECT_EQ(fields[1], gatewayAddress + "," + gatewayAddress);
    EXPECT_EQ(fields[2], "8");
  }
  const std::vector<std::string> reply = kvtest::Split(replies.back(), '\t');
  ASSERT_EQ(reply.size(), 3u) << replies.back();
  EXPECT_EQ(reply[0], "1") << "ICV good with our inbound key";
  EXPECT_EQ(reply[1], clientAddress + ",10.77.0.2");
  EXPECT_EQ(reply[2], "0");

  // The proxies' walk: interface, peer, phase-1 session, phase-2 session.
  TRefPointer<C_RPCManager> rpManager;
  rpSystem->GetManager(rpManager);
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  ASSERT_EQ(rpManager->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
  std::uint8_t address[4] = {};
  ASSERT_EQ(rpInterface->GetAddress(ByteArray(address, 4)), MSUCCESS);
  EXPECT_EQ(IPAddress(address[0], address[1], address[2], address[3]), ParseAddress(clientAddress));
  TRefPointer<C_RPCPeer> rpPeer;
  ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
  EXPECT_EQ(rpPeer->Address(), gateway);
  TRefPointer<C_RPCPhase1Session> rpPhase1, rpWalk;
  while (rpPeer->GetNextPhase1Session(rpWalk, rpWalk.Get()) >= 0) {
    std::uint32_t progress = 0, step = 0;
    if (rpWalk->GetState(progress, step) >= 0 && progress == 2) rpPhase1 = rpWalk;
  }
  ASSERT_TRUE(rpPhase1) << "an established phase-1 session";
  EXPECT_TRUE(rpPhase1->IsInitiator());
  std::uint32_t type = 0;
  EXPECT_EQ(rpPhase1->GetExchangeType(type), MSUCCESS);
  EXPECT_EQ(type, 2u) << "main mode";
  SecurityAssociationInfo isakmp;
  ASSERT_EQ(rpPhase1->GetSecurityAssociation(isakmp), MSUCCESS);
  EXPECT_EQ(isakmp.EncryptionAlgorithm, static_cast<std::uint32_t>(ISAKMP_ENCRYPTION_AES));
  EXPECT_EQ(isakmp.HashAlgorithm, static_cast<std::uint32_t>(ISAKMP_HASH_SHA1));
  EXPECT_EQ(isakmp.KeyLength, 128u);
  TRefPointer<C_Identity> rpInitiator, rpResponder;
  EXPECT_EQ(rpPhase1->GetInitiatorIdentity(rpInitiator), MSUCCESS);
  EXPECT_EQ(rpPhase1->GetResponderIdentity(rpResponder), MSUCCESS);
  ASSERT_TRUE(rpInitiator);
  ASSERT_TRUE(rpResponder);
  EXPECT_NE(dynamic_cast<C_IdentityFQDN*>(rpInitiator.Get()), nullptr) << "client.example.com";
  DynamicByteArray data(false);
  ASSERT_EQ(data.SetSize(2, false), MSUCCESS);
  data.Data()[0] = 'k';
  std::uint32_t kind = 9;
  EXPECT_EQ(rpPhase1->GetPeerCredentialData(data, kind), MERR_NOT_FOUND)
      << "a pre-shared key: the credential search finds no certificate for the peer";
  EXPECT_EQ(data.Size(), 2u);
  EXPECT_EQ(data.Data()[0], 'k');

  TRefPointer<C_RPCPhase2Session> rpPhase2, rpPhase2Walk;
  while (rpPhase1->GetNextPhase2Session(rpPhase2Walk, rpPhase2Walk.Get()) >= 0) {
    SecurityAssociationInfo sa;
    if (rpPhase2Walk->GetInboundSecurityAssociation(sa, 0) >= 0 && sa.SPI == inboundSPI) rpPhase2 = rpPhase2Walk;
  }
  ASSERT_TRUE(rpPhase2) << "the phase-2 session of the committed SAs";
  rpPhase2Walk.Reset();
  EXPECT_TRUE(rpPhase2->IsInitiator());
  EXPECT_EQ(rpPhase2->GetExchangeType(type), MSUCCESS);
  EXPECT_EQ(type, 32u) << "quick mode";
  std::uint32_t progress = 0, step = 0;
  EXPECT_EQ(rpPhase2->GetState(progress, step), MSUCCESS);
  EXPECT_EQ(progress, 2u) << "complete";
  struct Direction {
    const char* name;
    StatusCode (C_RPCPhase2Session::*read)(SecurityAssociationInfo&, std::uint8_t);
    std::uint32_t spi;
  };
  for (const Direction& d : {Direction{"inbound", &C_RPCPhase2Session::GetInboundSecurityAssociation, inboundSPI},
                             Direction{"outbound", &C_RPCPhase2Session::GetOutboundSecurityAssociation, outboundSPI}}) {
    SCOPED_TRACE(d.name);
    SecurityAssociationInfo sa;
    ASSERT_EQ(((*rpPhase2).*d.read)(sa, 0), MSUCCESS);
    EXPECT_EQ(sa.SPI, d.spi);
    // The committed SA's mode (the negotiated UDP-encapsulated tunnel goes in as a tunnel SA with
    // UDP encapsulation, as charon's "TUNNEL-in-UDP" above).
    EXPECT_EQ(sa.EncapsulationMode, SA_MODE_TUNNEL);
    EXPECT_EQ(sa.CipherAlgorithm, static_cast<std::uint32_t>(ESP_TRANSFORM_AES));
    EXPECT_EQ(((*rpPhase2).*d.read)(sa, 1), MERR_NOT_FOUND) << "one SA a direction";
  }
  TRefPointer<C_Identity> rpClientInitiator, rpClientResponder;
  EXPECT_EQ(rpPhase2->GetInitiatorClientIdentity(rpClientInitiator), MSUCCESS);
  EXPECT_EQ(rpPhase2->GetResponderClientIdentity(rpClientResponder), MSUCCESS);
  EXPECT_TRUE(rpClientInitiator) << "our mode-config address";
  EXPECT_TRUE(rpClientResponder) << "anywhere";

  // Expiry, level by level: the phase-2 session takes its SAs out of the engine; the phase-1
  // session, the peer's sessions and the interface's follow.
  EXPECT_EQ(rpPhase2->Expire(), MSUCCESS);
  EXPECT_TRUE(kvtest::WaitFor([&] { return EngineSAs().empty(); }, 5000)) << "the SAs leave the packet engine";
  EXPECT_EQ(rpPhase2->GetState(progress, step), MSUCCESS);
  EXPECT_NE(progress, 2u);
  EXPECT_EQ(rpPhase1->ExpirePhase2Sessions(), MSUCCESS);
  EXPECT_EQ(rpPhase1->Expire(), MSUCCESS);
  EXPECT_EQ(rpPhase1->GetState(progress, step), MSUCCESS);
  EXPECT_EQ(progress, 0u) << "the expired phase-1 session no longer stands";
  EXPECT_EQ(rpPeer->ExpirePhase1Sessions(true), MSUCCESS);
  EXPECT_EQ(rpInterface->ExpireAllSessions(), MSUCCESS);
  EXPECT_TRUE(kvtest::WaitFor([&] { return harness_->Gateway().ListSAs().find("ESTABLISHED") == std::string::npos; },
                              10000))
      << "the gateway hears of the ends\n"
      << harness_->Gateway().ListSAs();

  user.Stop();
  rpPhase2.Reset();
  rpPhase1.Reset();
  rpWalk.Reset();
  rpPeer.Reset();
  rpInterface.Reset();
  rpManager.Reset();
  rpSystem.Reset();
  EXPECT_LT(StopService(), kStopBoundMs);
  EXPECT_EQ(result_.load(), 0);
}

}  // namespace

namespace {

// A TCP connection to the port that only connects (no version exchange): a session that waits.
int ConnectOnly(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds until the server closes the connection (the read gives end of stream or an error);
// -1 when it stays open for the whole wait.
long MillisecondsUntilClosed(int fd, int wait) {
  const auto start = Clock::now();
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, wait) <= 0) return -1;
  char byte;
  // The server's version comes first on a connection it serves: read past it.
  for (;;) {
    const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got <= 0) return got == 0 || errno != EAGAIN ? ElapsedMs(start) : -1;
    if (poll(&waiting, 1, wait) <= 0) return -1;
  }
}

}  // namespace

// 50 clients log on and off in a loop while the service negotiates tunnel after tunnel with the
// gateway (each one expired over the proxies once its SAs stand); then, with three sessions
// running and three waiting, a seventh connection is closed at once, and the stop ends it all
// within 1.5 s. Nothing is left open.
TEST_F(ServiceGatewayTest, FiftyClientsInALoopWhileTunnelsNegotiateAndTheSeventhConnectionIsClosedAtOnce) {
  const int loadSeconds = 30;
  const std::size_t descriptorsBefore = OpenDescriptors();
  TRefPointer<C_RPCSystem> rpSystem;
  StartWithGatewayPolicy(rpSystem);
  ASSERT_FALSE(HasFatalFailure());
  TRefPointer<C_RPCSystem> rpUserSystem;
  ASSERT_EQ(Connect(rpUserSystem), MSUCCESS);
  UserOverRPC user(rpUserSystem);
  rpUserSystem.Reset();
  auto link = std::make_unique<LinkCarrier>(driver_, eth0_, "cli0", ParseAddress(harness_->Addresses().gateway));
  ASSERT_TRUE(link->Ok());
  TRefPointer<C_RPCManager> rpManager;
  rpSystem->GetManager(rpManager);

  std::atomic<bool> running{true};
  std::atomic<int> served{0}, turnedAway{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&] {
      while (running.load()) (ClientRound(rpcPort_) ? served : turnedAway)++;
    });
  int tunnels = 0;
  int failedRounds = 0;
  const auto end = Clock::now() + std::chrono::seconds(loadSeconds);
  while (Clock::now() < end) {
    std::vector<SADescription> committed;
    if (!Negotiate(*link, committed, 15000)) {
      ++failedRounds;
      continue;
    }
    ++tunnels;
    TRefPointer<C_RPCNetworkInterface> rpInterface;
    ASSERT_EQ(rpManager->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
    EXPECT_EQ(rpInterface->ExpireAllSessions(), MSUCCESS);
    EXPECT_TRUE(kvtest::WaitFor([&] { return EngineSAs().empty(); }, 5000));
    // Until charon has the delete, its lease of the pool's one address stands.
    kvtest::WaitFor([&] { return harness_->Gateway().ListSAs().find("ESTABLISHED") == std::string::npos; }, 5000);
  }
  running.store(false);
  for (std::thread& client : clients) client.join();
  std::printf("%d tunnels in %d s; %d client rounds served, %d turned away\n", tunnels, loadSeconds, served.load(),
              turnedAway.load());
  EXPECT_GE(tunnels, 3) << failedRounds << " rounds without a tunnel";
  EXPECT_EQ(failedRounds, 0);
  EXPECT_GT(served.load(), 100);
  EXPECT_GT(turnedAway.load(), 0) << "50 clients against three sessions and three places in the queue";
  {
    std::lock_guard<std::mutex> lock(user.mutex);
    EXPECT_EQ(user.xauthFailed, 0);
    EXPECT_EQ(user.xauthComplete, tunnels);
  }

  // The proxy and the user's connection run two sessions; one more makes three.
  const int third = ConnectOnly(rpcPort_);
  ASSERT_GE(third, 0);
  EXPECT_EQ(MillisecondsUntilClosed(third, 300), -1) << "served";
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(ConnectOnly(rpcPort_));
  for (int fd : queued) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MillisecondsUntilClosed(fd, 300), -1) << "waits in the queue";
  }
  const int seventh = ConnectOnly(rpcPort_);
  ASSERT_GE(seventh, 0);
  const long closedAfter = MillisecondsUntilClosed(seventh, 3000);
  EXPECT_GE(closedAfter, 0) << "the seventh connection is closed";
  EXPECT_LT(closedAfter, 500) << "at once";
  close(seventh);

  user.Stop();
  rpManager.Reset();
  rpSystem.Reset();
  EXPECT_LT(StopService(), kStopBoundMs) << "with sessions running and waiting";
  EXPECT_EQ(result_.load(), 0);
  close(third);
  for (int fd : queued) close(fd);
  link.reset();
  EXPECT_TRUE(q2test::Eventually([&] { return OpenDescriptors() <= descriptorsBefore; }))
      << OpenDescriptors() << " descriptors open, " << descriptorsBefore << " before";
}
