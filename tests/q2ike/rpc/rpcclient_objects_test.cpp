// The proxies of the service's negotiation objects against a scripted server that hands out a
// small fixed tree (two interfaces, two peers, one phase-1 and one phase-2 session): the walks,
// the request bytes of every operation, the replies read, and the release calls the references
// get, in their order.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/client/rpcphase1session.h"
#include "q2ike/rpc/client/rpcphase2session.h"
#include "q2ike/util/identity.h"
#include "rpcclient_test_support.h"

namespace {

using namespace rpcclienttest;

// The leading hex digit differs for each kind of object, 1 for interfaces up to 4 for phase-2
// sessions, and the last digits differ as well. A proxy that sends a reference of the wrong kind,
// or the wrong one of two alike, therefore shows up in the byte comparisons.
constexpr std::uint32_t kInterface1 = 0x10000001;
constexpr std::uint32_t kInterface2 = 0x10000002;
constexpr std::uint32_t kPeer1 = 0x20000003;
constexpr std::uint32_t kPeer2 = 0x20000004;
constexpr std::uint32_t kPhase1 = 0x30000005;
constexpr std::uint32_t kPhase2 = 0x40000006;

// Builds the record that the listings 0x200 and 0x300 answer with: reference, four address bytes,
// port and UID, 4 + 4 + 2 + 4 = 14 bytes. Interfaces and peers share this layout.
std::string Endpoint(std::uint32_t ref, const IPAddress& address, std::uint16_t port, std::uint32_t uid) {
  return U32(ref) + std::string(reinterpret_cast<const char*>(address.Data()), 4) + U16(port) + U32(uid);
}
// Builds the shorter record of a session listing, 4 + 1 + 4 = 9 bytes, with the role in the single
// middle byte. Both kinds of session use it.
std::string Session(std::uint32_t ref, bool initiator, std::uint32_t uid) {
  return U32(ref) + std::string(1, initiator ? '\x01' : '\x00') + U32(uid);
}

// The bytes come from marshalling a real identity object, so the tests compare what the proxy
// reads back with that class's own encoding and not with a hand-written one.
std::string Identity(const IPAddress& address) {
  StatusCode status = MSUCCESS;
  C_IdentityIPv4 identity(status, address, 17, 500);
  return Marshalled(identity);
}

// The phase-2 test tells these associations apart by their SPI alone; the remaining fields are the
// same in each of them.
SecurityAssociationInfo EspSA(std::uint32_t spi) {
  SecurityAssociationInfo sa;
  sa.SPI = spi;
  sa.SAType = SA_INFO_ESP;
  sa.CipherAlgorithm = 12;
  sa.CipherKeyLength = 256;
  return sa;
}

// Gives each test its own server, connection and manager proxy. A test calls the proxies and then
// compares the server's log of requests with an expected list. NewRequests and Releases move one
// shared position in that log, so what one of them has returned the other no longer sees.
class RpcObjectsTest : public RpcClientTest {
 protected:
  // The tree's answers; the release calls are recorded by the server with the other requests.
  static std::optional<std::string> Answer(const Request& r, int& credentialCalls) {
    // The first two words of the body, with 0 for a word the body is too short to hold. In calls
    // on an object the first word is that object's reference and the second, in a listing, the
    // previous child; 0 there asks for the first child.
    const std::uint32_t own = r.body.size() >= 4 ? ikerpctest::GetU32(r.body, 0) : 0;
    const std::uint32_t second = r.body.size() >= 8 ? ikerpctest::GetU32(r.body, 4) : 0;
    switch (r.function) {
      case 0x000: return Reply(0);
      // The manager sends no reference of its own, so the first word is already the previous
      // interface. The list runs 0, kInterface1, kInterface2, and asking after the last one
      // answers -5, which the tests expect from the proxy as MERR_NOT_FOUND.
      case 0x200:
        if (own == 0) return Reply(0, Endpoint(kInterface1, IPAddress(10, 0, 0, 1), 500, 77));
        if (own == kInterface1) return Reply(0, Endpoint(kInterface2, IPAddress(10, 0, 0, 9), 4500, 78));
        return Reply(-5);
      // In this and the other information records one field is set to a value that is not zero,
      // and the test looks for it after the call. A record read at a wrong offset would not show
      // it there.
      case 0x201: {
        ManagerInfo info;
        info.Words[2] = 5;
        return Reply(0, RecordBytes(info));
      }
      // Here the parent's reference comes first, so the previous peer is the second word. The
      // parent itself is not checked by the script; the tests compare the request bytes for that.
      case 0x300:
        if (second == 0) return Reply(0, Endpoint(kPeer1, IPAddress(192, 168, 1, 2), 500, 88));
        if (second == kPeer1) return Reply(0, Endpoint(kPeer2, IPAddress(192, 168, 1, 3), 4500, 89));
        return Reply(-5);
      case 0x302: return Reply(0, std::string(1, '\x01'));
      case 0x305: {
        NetworkInterfaceInfo info;
        info.DatagramsSent = 12;
        return Reply(0, RecordBytes(info));
      }
      case 0x400: return second == 0 ? Reply(0, Session(kPhase1, true, 99)) : Reply(-5);
      case 0x402: {
        PeerInfo info;
        info.Phase1Starts = 3;
        return Reply(0, RecordBytes(info));
      }
      case 0x500: return second == 0 ? Reply(0, Session(kPhase2, false, 100)) : Reply(-5);
      case 0x501: return Reply(0, U32(2));
      // Both kinds of session answer the state call alike. The two numbers differ on purpose of
      // the test, since equal ones would hide a proxy that fills its two results the wrong way
      // round.
      case 0x502:
      case 0x601: return Reply(0, U32(3) + U32(1));  // step 3, then progress 1
      case 0x505: {
        Phase1SessionInfo info;
        info.DerivedKeyCount = 4;
        return Reply(0, RecordBytes(info));
      }
      case 0x506: {
        SecurityAssociationInfo sa;
        sa.SAType = SA_INFO_ISAKMP;
        sa.KeyLength = 128;
        return Reply(0, RecordBytes(sa));
      }
      // A message id other than 0 is sent for the phase-2 session alone, so its test can tell that
      // the field was really read.
      case 0x507:
      case 0x608: {
        SessionInfo info;
        info.MessageId = r.function == 0x608 ? 0x1234 : 0;
        return Reply(0, RecordBytes(info));
      }
      case 0x508: return Reply(0, Identity(IPAddress(10, 0, 0, 1)));
      // A status with no special meaning to the script: the proxy has to hand it to its caller
      // unchanged, and no identity follows it.
      case 0x509: return Reply(-23);
      // The reply is a kind, a length and that many bytes. The counter makes the answer depend on
      // the call: the first one gets kind 0, the second and later ones kind 4 with the five bytes
      // "vwxyz".
      case 0x50A:
        // Kind 0 still carries a length and bytes, which the client leaves unread.
        if (credentialCalls++ == 0) return Reply(0, U32(0) + U32(3) + "abc");
        return Reply(0, U32(4) + U32(5) + "vwxyz");
      case 0x600: return Reply(0, U32(32));
      case 0x603: {
        Phase2SessionInfo info;
        info.y1 = 6;
        return Reply(0, RecordBytes(info));
      }
      // The index is the fifth byte, after the reference. A body of any other size is given index
      // 0xEE, which is past the end, so a badly built request fails instead of passing as index 0.
      // With a good one, 0x605 and index 1 answer SPI 0x200 + 1 = 0x201.
      case 0x604:
      case 0x605: {
        const std::uint8_t index = r.body.size() == 5 ? static_cast<std::uint8_t>(r.body[4]) : 0xEE;
        if (index >= 2) return Reply(-5);
        return Reply(0, RecordBytes(EspSA((r.function == 0x604 ? 0x100u : 0x200u) + index)));
      }
      // The leading byte marks absence: 1 means that no identity follows, 0 that one does. That is
      // why the initiator's reply ends after one byte while the responder's goes on with a
      // marshalled identity.
      case 0x606: return Reply(0, std::string(1, '\x01'));
      case 0x607: return Reply(0, std::string(1, '\x00') + Identity(IPAddress(10, 9, 9, 9)));
      // Success with an empty body serves the operations whose result is just a status, such as
      // negotiating (0x301) and expiring (0x303, 0x401, 0x602).
      default: return Reply(0);
    }
  }

  // The script is reached through a lambda that holds this fixture, so the credential counter
  // lives as long as the server does. A fatal failure here makes the test framework skip the test
  // body, which may therefore use the manager unchecked.
  void SetUp() override {
    RpcClientTest::SetUp();
    server_ = std::make_unique<ScriptedServer>(
        WithProbe([this](const Request& r) { return Answer(r, credentialCalls_); }));
    rpSystem_ = System(*server_);
    ASSERT_TRUE(rpSystem_);
    rpSystem_->GetManager(rpManager_);
  }
  // The proxies go before the server, because giving a reference back is itself a request that
  // needs the server to be there.
  void TearDown() override {
    rpManager_.Reset();
    rpSystem_.Reset();
    server_.reset();
    RpcClientTest::TearDown();
  }

  // The requests since the last look, the probe left out.
  std::vector<Request> NewRequests() {
    // The server's list covers everything from the start, and seen_ marks how much of it earlier
    // looks have returned.
    std::vector<Request> all = server_->Requests();
    std::vector<Request> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    // The total equals the size of this slice just when the slice began at 0, so the probe is
    // dropped on the first look alone. With 6 requests at first, 6 == 6 holds; with 2 more later,
    // 8 == 2 does not, and a 0x104 made by a test would stay in.
    if (!fresh.empty() && fresh.front().function == 0x104 && seen_ == fresh.size()) fresh.erase(fresh.begin());
    return fresh;
  }
  // The references given back since the last look, in their order.
  std::vector<std::uint32_t> Releases() {
    // Requests of other kinds are passed over but count as seen too, so a test that needs them
    // must call NewRequests first.
    std::vector<std::uint32_t> released;
    for (const Request& r : NewRequests())
      if (r.function == 0) released.push_back(ikerpctest::GetU32(r.body, 0));
    return released;
  }

  // The walk down to a phase-2 session, each proxy held by the caller.
  void Walk(TRefPointer<C_RPCNetworkInterface>& rpInterface, TRefPointer<C_RPCPeer>& rpPeer,
            TRefPointer<C_RPCPhase1Session>& rpPhase1, TRefPointer<C_RPCPhase2Session>& rpPhase2) {
    // Each step works on the proxy the step before filled in, with a null previous one to ask for
    // the first child. The four listings stay in the log, and callers drop them with NewRequests
    // when they want to compare just what follows.
    ASSERT_EQ(rpManager_->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
    ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
    ASSERT_EQ(rpPeer->GetNextPhase1Session(rpPhase1, nullptr), MSUCCESS);
    ASSERT_EQ(rpPhase1->GetNextPhase2Session(rpPhase2, nullptr), MSUCCESS);
  }

  std::unique_ptr<ScriptedServer> server_;
  TRefPointer<C_RPCSystem> rpSystem_;
  TRefPointer<C_RPCManager> rpManager_;
  // Handed to Answer by reference, as that function is static. Each test gets a new fixture, so
  // the count starts at 0 every time.
  int credentialCalls_ = 0;
  // The number of requests already looked at, the probe included even though it is not returned.
  std::size_t seen_ = 0;
};

// Walks the two interfaces to the end and then checks the exact traffic, including the moment at
// which the first interface is given back.
TEST_F(RpcObjectsTest, TheManagerListsItsInterfacesUntilTheEnd) {
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  ASSERT_EQ(rpManager_->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
  ASSERT_TRUE(rpInterface);
  EXPECT_EQ(rpInterface->GetUID(), 77u);
  EXPECT_EQ(rpInterface->RemoteRef().Id(), kInterface1);
  std::uint8_t address[4] = {};
  EXPECT_EQ(rpInterface->GetAddress(MutableByteArray(address, 4)), MSUCCESS);
  EXPECT_EQ(IPAddress(address), IPAddress(10, 0, 0, 1));
  std::uint16_t port = 0;
  EXPECT_EQ(rpInterface->GetPort(port), MSUCCESS);
  EXPECT_EQ(port, 500);

  // The same pointer as result and previous: the next one, and the previous given back after it.
  ASSERT_EQ(rpManager_->GetNextNetworkInterface(rpInterface, rpInterface), MSUCCESS);
  EXPECT_EQ(rpInterface->GetUID(), 78u);
  EXPECT_EQ(rpInterface->Port(), 4500);
  // Starts as a second holder of interface 2, so that the empty pointer after the failed call
  // shows that the result was cleared and not just left alone. No release follows, since
  // rpInterface still holds the same proxy.
  TRefPointer<C_RPCNetworkInterface> rpNext = rpInterface;
  EXPECT_EQ(rpManager_->GetNextNetworkInterface(rpNext, rpInterface), MERR_NOT_FOUND);
  EXPECT_FALSE(rpNext);

  ManagerInfo info;
  EXPECT_EQ(rpManager_->GetInfo(info), MSUCCESS);
  EXPECT_EQ(info.Words[2], 5u);

  const std::vector<Request> r = NewRequests();
  // The release of interface 1 stands after the second listing: the request needs the old
  // reference as its previous one, so the old proxy can go when the new one has arrived. The
  // information call has an empty body, as the manager has no reference to send.
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {0x200, U32(0)}, {0x200, U32(kInterface1)}, {0x000, U32(kInterface1)}, {0x200, U32(kInterface2)},
      {0x201, ""}};
  // This has to be fatal, because the loop uses the same index for both lists.
  ASSERT_EQ(r.size(), expected.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].function, expected[i].first) << i;
    EXPECT_EQ(r[i].body, expected[i].second) << i;
  }
}

// Calls each operation once or twice and compares the whole log, so a request too many is found as
// well as a wrong one.
TEST_F(RpcObjectsTest, InterfaceAndPeerOperationsSendTheirReferenceFirst) {
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  ASSERT_EQ(rpManager_->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
  EXPECT_EQ(rpInterface->NegotiatePhase1SA(IPAddress(192, 168, 1, 2), 500, 2), MSUCCESS);
  // Three bytes are no IPv4 address, and the proxy refuses them before anything is sent: the list
  // below holds a single 0x301.
  EXPECT_EQ(rpInterface->NegotiatePhase1SA(ConstByteArray("abc", 3), 500, 2), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(rpInterface->ExpireAllSessions(), MSUCCESS);
  EXPECT_EQ(rpInterface->ExpireAllPhase2Sessions(), MSUCCESS);
  // Starts at the opposite of the scripted answer, so the check fails if the proxy reports success
  // without writing the result.
  bool removed = false;
  EXPECT_EQ(rpInterface->IsRemoved(removed), MSUCCESS);
  EXPECT_TRUE(removed);
  NetworkInterfaceInfo interfaceInfo;
  EXPECT_EQ(rpInterface->GetInfo(interfaceInfo), MSUCCESS);
  EXPECT_EQ(interfaceInfo.DatagramsSent, 12u);

  TRefPointer<C_RPCPeer> rpPeer;
  ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
  EXPECT_EQ(rpPeer->Address(), IPAddress(192, 168, 1, 2));
  EXPECT_EQ(rpPeer->Port(), 500);
  EXPECT_EQ(rpPeer->GetUID(), 88u);
  // The flag travels as one byte after the reference; both values are tried so that a constant
  // byte would be noticed.
  EXPECT_EQ(rpPeer->ExpirePhase1Sessions(false), MSUCCESS);
  EXPECT_EQ(rpPeer->ExpirePhase1Sessions(true), MSUCCESS);
  PeerInfo peerInfo;
  EXPECT_EQ(rpPeer->GetInfo(peerInfo), MSUCCESS);
  EXPECT_EQ(peerInfo.Phase1Starts, 3u);

  const std::vector<Request> r = NewRequests();
  const std::string own = U32(kInterface1);
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {0x200, U32(0)},
      // reference, address, port, exchange mode: 4 + 4 + 2 + 4 bytes
      {0x301, own + "\xc0\xa8\x01\x02" + U16(500) + U32(2)},
      {0x303, own},
      {0x304, own},
      {0x302, own},
      {0x305, own},
      {0x300, own + U32(0)},
      {0x401, U32(kPeer1) + std::string(1, '\x00')},
      {0x401, U32(kPeer1) + std::string(1, '\x01')},
      {0x402, U32(kPeer1)}};
  ASSERT_EQ(r.size(), expected.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].function, expected[i].first) << i;
    EXPECT_EQ(r[i].body, expected[i].second) << i;
  }
  EXPECT_EQ(r[1].body.size(), 14u);
}

// The replies are checked one after the other, and the requests together at the end, since they
// all carry the same body.
TEST_F(RpcObjectsTest, PhaseOneSessionOperations) {
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  TRefPointer<C_RPCPeer> rpPeer;
  TRefPointer<C_RPCPhase1Session> rpPhase1;
  TRefPointer<C_RPCPhase2Session> rpPhase2;
  Walk(rpInterface, rpPeer, rpPhase1, rpPhase2);
  EXPECT_TRUE(rpPhase1->IsInitiator());
  EXPECT_EQ(rpPhase1->GetUID(), 99u);
  // Drops the four listings of the walk, so the final list starts with the first call on the
  // session.
  NewRequests();

  std::uint32_t type = 0;
  EXPECT_EQ(rpPhase1->GetExchangeType(type), MSUCCESS);
  EXPECT_EQ(type, 2u);
  // The step comes first on the wire.
  std::uint32_t progress = 0;
  std::uint32_t step = 0;
  EXPECT_EQ(rpPhase1->GetState(progress, step), MSUCCESS);
  EXPECT_EQ(progress, 1u);
  EXPECT_EQ(step, 3u);
  SecurityAssociationInfo sa;
  EXPECT_EQ(rpPhase1->GetSecurityAssociation(sa), MSUCCESS);
  EXPECT_EQ(sa.SAType, static_cast<std::uint32_t>(SA_INFO_ISAKMP));
  EXPECT_EQ(sa.KeyLength, 128u);
  Phase1SessionInfo info;
  EXPECT_EQ(rpPhase1->GetInfo(info), MSUCCESS);
  EXPECT_EQ(info.DerivedKeyCount, 4u);
  SessionInfo session;
  EXPECT_EQ(rpPhase1->GetSessionInfo(session), MSUCCESS);

  // The type is checked before the cast below, which does no check of its own and is right just
  // for an IPv4 identity.
  TRefPointer<C_Identity> rpIdentity;
  EXPECT_EQ(rpPhase1->GetInitiatorIdentity(rpIdentity), MSUCCESS);
  ASSERT_TRUE(rpIdentity);
  EXPECT_EQ(rpIdentity->IdentityType(), IDENTITY_IPV4_ADDR);
  EXPECT_EQ(static_cast<C_IdentityIPv4&>(*rpIdentity).Address(), IPAddress(10, 0, 0, 1));
  EXPECT_EQ(rpPhase1->GetResponderIdentity(rpIdentity), -23);

  // Kind 0 leaves the caller's bytes as they were; kind 4 replaces them.
  StatusCode status = MSUCCESS;
  DynamicByteArray data(status, ConstByteArray("keep", 4));
  // A value the script does not send, so the 0 read below must have been written by the call.
  std::uint32_t kind = 99;
  EXPECT_EQ(rpPhase1->GetPeerCredentialData(data, kind), MSUCCESS);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.Data()), data.Size()), "keep");
  EXPECT_EQ(rpPhase1->GetPeerCredentialData(data, kind), MSUCCESS);
  EXPECT_EQ(kind, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.Data()), data.Size()), "vwxyz");

  EXPECT_EQ(rpPhase1->ExpirePhase2Sessions(), MSUCCESS);
  EXPECT_EQ(rpPhase1->Expire(), MSUCCESS);

  // Runs the lambda on the spot: it checks that each body is the session's reference and nothing
  // more, and collects the function numbers for one comparison of their order.
  const std::vector<std::uint32_t> functions = [&] {
    std::vector<std::uint32_t> f;
    for (const Request& r : NewRequests()) {
      EXPECT_EQ(r.body, U32(kPhase1)) << r.function;
      f.push_back(r.function);
    }
    return f;
  }();
  EXPECT_EQ(functions, (std::vector<std::uint32_t>{0x501, 0x502, 0x506, 0x505, 0x507, 0x508, 0x509, 0x50A, 0x50A,
                                                   0x504, 0x503}));
}

// Follows the phase-1 test, with two additions: associations fetched by index and client
// identities that may be absent.
TEST_F(RpcObjectsTest, PhaseTwoSessionOperations) {
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  TRefPointer<C_RPCPeer> rpPeer;
  TRefPointer<C_RPCPhase1Session> rpPhase1;
  TRefPointer<C_RPCPhase2Session> rpPhase2;
  Walk(rpInterface, rpPeer, rpPhase1, rpPhase2);
  EXPECT_FALSE(rpPhase2->IsInitiator());
  EXPECT_EQ(rpPhase2->GetUID(), 100u);
  NewRequests();

  std::uint32_t type = 0;
  EXPECT_EQ(rpPhase2->GetExchangeType(type), MSUCCESS);
  EXPECT_EQ(type, 32u);
  std::uint32_t progress = 0;
  std::uint32_t step = 0;
  EXPECT_EQ(rpPhase2->GetState(progress, step), MSUCCESS);
  EXPECT_EQ(progress, 1u);
  EXPECT_EQ(step, 3u);
  Phase2SessionInfo info;
  EXPECT_EQ(rpPhase2->GetInfo(info), MSUCCESS);
  EXPECT_EQ(info.y1, 6u);
  SessionInfo session;
  EXPECT_EQ(rpPhase2->GetSessionInfo(session), MSUCCESS);
  EXPECT_EQ(session.MessageId, 0x1234u);

  // The SAs by index until -5.
  std::vector<std::uint32_t> inbound;
  std::vector<std::uint32_t> outbound;
  SecurityAssociationInfo sa;
  // Success is any status from 0 up, so each loop ends with the refused index 2. That makes three
  // requests per direction, with the index bytes 00, 01 and 02, and two SPIs collected.
  for (std::uint8_t i = 0; rpPhase2->GetInboundSecurityAssociation(sa, i) >= 0; ++i) inbound.push_back(sa.SPI);
  for (std::uint8_t i = 0; rpPhase2->GetOutboundSecurityAssociation(sa, i) >= 0; ++i) outbound.push_back(sa.SPI);
  EXPECT_EQ(inbound, (std::vector<std::uint32_t>{0x100, 0x101}));
  EXPECT_EQ(outbound, (std::vector<std::uint32_t>{0x200, 0x201}));
  // The largest index still goes out, as the single byte ff, and it is the script that turns it
  // down.
  EXPECT_EQ(rpPhase2->GetInboundSecurityAssociation(sa, 255), MERR_NOT_FOUND);

  // No initiator client identity: 0 and an empty pointer (one that was held is released).
  TRefPointer<C_Identity> rpIdentity;
  EXPECT_EQ(rpPhase2->GetResponderClientIdentity(rpIdentity), MSUCCESS);
  ASSERT_TRUE(rpIdentity);
  EXPECT_EQ(static_cast<C_IdentityIPv4&>(*rpIdentity).Address(), IPAddress(10, 9, 9, 9));
  // The pointer still holds the responder's identity here, which makes the clearing visible.
  EXPECT_EQ(rpPhase2->GetInitiatorClientIdentity(rpIdentity), MSUCCESS);
  EXPECT_FALSE(rpIdentity);
  EXPECT_EQ(rpPhase2->Expire(), MSUCCESS);

  const std::string own = U32(kPhase2);
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {0x600, own},
      {0x601, own},
      {0x603, own},
      {0x608, own},
      {0x604, own + std::string(1, '\x00')},
      {0x604, own + std::string(1, '\x01')},
      {0x604, own + std::string(1, '\x02')},
      {0x605, own + std::string(1, '\x00')},
      {0x605, own + std::string(1, '\x01')},
      {0x605, own + std::string(1, '\x02')},
      {0x604, own + std::string(1, '\xff')},
      {0x607, own},
      {0x606, own},
      {0x602, own}};
  const std::vector<Request> r = NewRequests();
  ASSERT_EQ(r.size(), expected.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].function, expected[i].first) << i;
    EXPECT_EQ(r[i].body, expected[i].second) << i;
  }
}

// A child keeps its parent: dropping the last proxy of the chain gives every reference back,
// each parent's before its child's.
TEST_F(RpcObjectsTest, ParentsAreGivenBackBeforeTheirChildren) {
  {
    TRefPointer<C_RPCNetworkInterface> rpInterface;
    TRefPointer<C_RPCPeer> rpPeer;
    ASSERT_EQ(rpManager_->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
    ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
    // Empties the log, so that the two looks below see releases alone.
    NewRequests();
    rpInterface.Reset();
    // The peer's proxy still holds the interface's, so letting go of the caller's pointer sends
    // nothing.
    EXPECT_TRUE(Releases().empty());
    rpPeer.Reset();
    EXPECT_EQ(Releases(), (std::vector<std::uint32_t>{kInterface1, kPeer1}));
  }
  {
    TRefPointer<C_RPCNetworkInterface> rpInterface;
    TRefPointer<C_RPCPeer> rpPeer;
    TRefPointer<C_RPCPhase1Session> rpPhase1;
    TRefPointer<C_RPCPhase2Session> rpPhase2;
    Walk(rpInterface, rpPeer, rpPhase1, rpPhase2);
    NewRequests();
    // Letting go from the top down is the harder order: each of these proxies is by then held just
    // by its child, and nothing may be sent until the last one goes.
    rpInterface.Reset();
    rpPeer.Reset();
    rpPhase1.Reset();
    EXPECT_TRUE(Releases().empty());
    rpPhase2.Reset();
    EXPECT_EQ(Releases(), (std::vector<std::uint32_t>{kInterface1, kPeer1, kPhase1, kPhase2}));
  }
  // The manager outlives every proxy it listed.
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  ASSERT_EQ(rpManager_->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
  // A plain pointer that adds no count. It stays valid because the interface's proxy holds the
  // manager, and the count of 1 shows that this is the one holder left. That proxy goes at the end
  // of the body, before TearDown ends the server.
  C_RPCManager* manager = rpManager_;
  rpManager_.Reset();
  rpSystem_.Reset();
  EXPECT_EQ(manager->RefCount(), 1);
}

TEST_F(RpcObjectsTest, ExactlyOneHolderGivesAReferenceBack) {
  // Declared outside the blocks, so the connection outlasts the proxy and can serve the second
  // half.
  TRefPointer<C_RPCClient> rpClient;
  {
    TRefPointer<C_RPCNetworkInterface> rpInterface;
    ASSERT_EQ(rpManager_->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
    rpClient = rpInterface->RemoteRef().ClientRef();
    // The proxy passed around through copies and temporaries.
    TRefPointer<C_RPCNetworkInterface> rpCopy = rpInterface;
    TRefPointer<C_RPCNetworkInterface> rpMoved = std::move(rpCopy);
    // The proxy is assigned over a pointer to itself by way of two temporaries, which puts the
    // count through its ups and downs without ever reaching zero.
    rpInterface = TRefPointer<C_RPCNetworkInterface>(TRefPointer<C_RPCNetworkInterface>(rpMoved));
    // Called while the pointers still live. A release sent too early would be swallowed here and
    // leave the list below empty, so that mistake fails the test as surely as a double release.
    NewRequests();
  }
  EXPECT_EQ(Releases(), std::vector<std::uint32_t>{kInterface1});

  {
    // A holder moved through temporaries, and holders that never owned a reference.
    C_RPCRemoteRef owned(rpClient, 0x20000077);
    C_RPCRemoteRef target;
    target = C_RPCRemoteRef(std::move(owned));
    C_RPCRemoteRef last(std::move(target));
    // Looking at moved-from holders is the point here: ownership has gone from owned through a
    // temporary and target to last, and exactly one of them may release it.
    EXPECT_FALSE(owned.Owned());
    EXPECT_FALSE(target.Owned());
    EXPECT_TRUE(last.Owned());
    // A holder without a reference, moved or not, must send nothing when it goes, which the single
    // entry below confirms.
    C_RPCRemoteRef never;
    C_RPCRemoteRef unowned(std::move(never));
  }
  EXPECT_EQ(Releases(), std::vector<std::uint32_t>{0x20000077});
}

// The reference is the first field of the record: taken over at once, so a record cut short
// still gives it back.
TEST_F(RpcObjectsTest, AReferenceFromACutRecordIsGivenBack) {
  ScriptedServer server(WithProbe([](const Request& r) -> std::optional<std::string> {
    // The record ends after 6 of its 14 bytes: the whole reference, then two of the four address
    // bytes.
    if (r.function == 0x200) return Reply(0, U32(0x10000042) + std::string("\x0a\x00", 2));
    return Reply(0);
  }));
  // Declared after the local server, so the proxies are destroyed before it.
  TRefPointer<C_RPCSystem> rpSystem = System(server);
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCManager> rpManager;
  rpSystem->GetManager(rpManager);
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  EXPECT_EQ(rpManager->GetNextNetworkInterface(rpInterface, nullptr), MERR_END_OF_DATA);
  EXPECT_FALSE(rpInterface);
  const std::vector<Request> r = server.Requests();
  // The log is read straight from the server, so the probe is still in it: probe, listing,
  // release.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].function, 0u);
  EXPECT_EQ(r[2].body, U32(0x10000042));
}

}  // namespace
