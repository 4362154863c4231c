// The client's C++ proxies against the whole IKE service (Q2ServiceRun on a thread of the test,
// the packet engine with its control server in the test process, a network namespace of the
// test's own): the log-on, every kind of policy object inserted, found, walked and erased over the
// service's own dispatcher, validation and rescan with the engine's SPD rewritten, events, and the
// interface, peer and phase-1 session the service lists while it negotiates.
#include "service_fixture.h"

#include <map>

#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/client/rpcphase1session.h"
#include "q2ike/rpc/client/rpcphase2session.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/util/namedobjectcontainer.h"

namespace {

using namespace servicetest;

template <class Record>
std::string MarshalledRecord(const Record& record) {
  DynamicByteArray bytes(false);
  ExpandingByteArrayOutputStream out(bytes);
  if (record.Marshal(out) < 0) return "unwritten";
  const ByteArray& written = out.GetByteArray();
  return std::string(reinterpret_cast<const char*>(written.Data()), written.Size());
}

class ServiceProxyTest : public ServiceTest {
 protected:
  StatusCode Connect(TRefPointer<C_RPCClient>& rpClient, const char* user = kUser, const char* password = kPassword) {
    Credentials credentials(user, password);
    return C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), rpcPort_);
  }
  TRefPointer<C_RPCSystem> ProxySystem() {
    TRefPointer<C_RPCClient> rpClient;
    EXPECT_EQ(Connect(rpClient), MSUCCESS);
    TRefPointer<C_RPCSystem> rpSystem;
    if (rpClient) {
      EXPECT_EQ(C_RPCSystem::Create(rpSystem, rpClient), MSUCCESS);
    }
    return rpSystem;
  }
  std::vector<std::uint32_t> OutboundContexts() {
    std::vector<std::uint32_t> contexts;
    for (const auto& row : EngineSPD(1)) contexts.push_back(row.first);
    return contexts;
  }
};

TEST_F(ServiceProxyTest, LogOnIsCheckedByTheService) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  const struct {
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {{kUser, kPassword, true}, {kUser, "Quiet Pine 43", false}, {"ikeadministrator", kPassword, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    TRefPointer<C_RPCClient> rpClient;
    const StatusCode status = Connect(rpClient, c.user, c.password);
    if (c.accepted) {
      EXPECT_EQ(status, MSUCCESS);
    } else {
      EXPECT_TRUE(status == MERR_END_OF_DATA || status == MERR_IO) << static_cast<int>(status);
    }
    EXPECT_EQ(!rpClient, !c.accepted);
  }
  // The service's own records over the proxy: its version and the engine's.
  TRefPointer<C_RPCSystem> rpSystem = ProxySystem();
  ASSERT_TRUE(rpSystem);
  SystemInfo info;
  ASSERT_EQ(rpSystem->GetSystemInfo(info), MSUCCESS);
  SystemInfo held;
  ASSERT_EQ(System()->GetSystemInfo(held), MSUCCESS);
  // As the service holds it, with this client's protocol version in the service's block.
  held.Service.u1 = 7;
  held.Service.u2 = 1;
  EXPECT_EQ(MarshalledRecord(info), MarshalledRecord(held));
  IKEStatistics statistics;
  ASSERT_EQ(rpSystem->GetStatistics(statistics), MSUCCESS);
  EXPECT_GE(statistics.RPCServer.SessionsStarted, 2u);
}

TEST_F(ServiceProxyTest, ObjectsOfEveryKindValidationAndRescan) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  TRefPointer<C_RPCSystem> rpSystem = ProxySystem();
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetPolicyStore(rpStore);
  C_RPCPolicyStore& store = *rpStore;

  PolicyFile();  // the fixture policy with the endpoint and gateway the namespace serves
  policy_.Put(policyfixture::CMS("corp-cms", {}));
  ASSERT_EQ(policy_.InsertInto(store), MSUCCESS);
  std::map<int, int> kinds;
  for (const auto& object : policy_.objects) ++kinds[object->Type()];
  ASSERT_EQ(kinds.size(), 12u);

  auto& held = *System()->GetPolicyStore();
  for (const auto& object : policy_.objects) {
    SCOPED_TRACE(object->ObjectName().CStr());
    TRefPointer<C_NamedObject> rpFound;
    C_NamedObjectContainer* container = SelectContainer(store, object->Type(), false);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->Find(rpFound, object->ObjectName()), MSUCCESS);
    TRefPointer<C_NamedObject> rpHeld;
    ASSERT_EQ(held.FindObject(rpHeld, object->Type(), object->ObjectName()), MSUCCESS);
    EXPECT_EQ(MarshalledHex(*rpFound), MarshalledHex(*rpHeld));
  }
  for (const auto& [type, count] : kinds) {
    SCOPED_TRACE(type);
    int walked = 0;
    TRefPointer<C_NamedObject> rpWalk;
    while (GetNextNamedObject(store, rpWalk, static_cast<std::uint32_t>(type), rpWalk) >= 0) {
      EXPECT_EQ(rpWalk->Type(), type);
      ++walked;
    }
    EXPECT_EQ(walked, count);
    NamedObjectContainerStatistics statistics;
    EXPECT_EQ(SelectContainer(store, type, false)->GetStatistics(statistics), MSUCCESS);
    EXPECT_EQ(statistics.ObjectCount, static_cast<std::uint32_t>(count));
  }
  StatusCode status = MERR_FAILED;
  E_PolicyStoreState state = POLICY_STORE_NOT_LOADED;
  EXPECT_EQ(store.ValidatePolicyStoreConfiguration(status, state), MSUCCESS);
  EXPECT_EQ(state, POLICY_STORE_VALID);
  PolicyStoreStatistics statistics;
  EXPECT_EQ(store.GetStatistics(status, statistics), MSUCCESS);
  EXPECT_GE(statistics.ChangeCount, policy_.objects.size());

  // The rescan puts the policy into the engine: its two entries after the pass-through.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> passthrough = {{0, 2}};
  EXPECT_EQ(EngineSPD(1), passthrough) << "nothing in force before the rescan";
  ASSERT_EQ(rpSystem->RescanPolicy(), MSUCCESS);
  EXPECT_EQ(OutboundContexts(), (std::vector<std::uint32_t>{1, 2}));

  // The service's answers pass through.
  TRefPointer<C_NamedObject> rpFound;
  EXPECT_EQ(store.GetSARuleContainer().Find(rpFound, TStringRef(policyfixture::kGatewayAddress)), MERR_NOT_FOUND);
  EXPECT_EQ(store.GetOtherInfoContainer().Insert(policyfixture::OtherInfo("bad:name", 1)), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(store.GetFilterEntryContainer().Erase(TStringRef("never stored")), MERR_NOT_FOUND);

  // A rule the group names is erased: the service's validation says so.
  EXPECT_EQ(store.GetSARuleContainer().Erase(TStringRef(policyfixture::kTunnelRule)), MSUCCESS);
  EXPECT_EQ(store.GetSARuleContainer().Find(rpFound, TStringRef(policyfixture::kTunnelRule)), MERR_NOT_FOUND);
  EXPECT_EQ(store.ValidatePolicyStoreConfiguration(status, state), MSUCCESS);
  EXPECT_NE(state, POLICY_STORE_VALID);

  // Every kind cleared; the rescan leaves only the pass-through in the engine.
  for (const auto& [type, count] : kinds) EXPECT_EQ(ClearNamedObjects(store, static_cast<std::uint32_t>(type)), MSUCCESS);
  for (const auto& [type, count] : kinds) {
    TRefPointer<C_NamedObject> rpWalk;
    EXPECT_EQ(GetNextNamedObject(store, rpWalk, static_cast<std::uint32_t>(type), nullptr), MERR_NOT_FOUND);
    EXPECT_FALSE(rpWalk);
  }
  ASSERT_EQ(rpSystem->RescanPolicy(), MSUCCESS);
  EXPECT_EQ(EngineSPD(1), passthrough);
}

TEST_F(ServiceProxyTest, EventsOfTheServiceAreReadInOrder) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  TRefPointer<C_RPCSystem> rpSystem = ProxySystem();
  ASSERT_TRUE(rpSystem);
  EXPECT_EQ(rpSystem->SetMode(0), MSUCCESS);
  std::uint32_t mode = 7;
  EXPECT_EQ(rpSystem->GetMode(mode), MSUCCESS);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(System()->GetEventQueue()->GetDropEvents(), 0);
  TRefPointer<C_IKEEvent> rpEvent;
  while (rpSystem->GetNextEvent(rpEvent) >= 0) {
  }
  for (std::uint32_t i = 1; i <= 3; ++i) {
    StatusCode status = MSUCCESS;
    TRefPointer<C_IKEEvent> rpPushed(new C_AuditEvent(status, 0, 0, 40 + i, IPAddress(1, 2, 3, 4),
                                                      IPAddress(5, 6, 7, 8), 0, 0, 0, 0, TStringRef("audit")));
    System()->GetEventQueue()->Push(status, rpPushed);
    ASSERT_EQ(status, MSUCCESS);
  }
  std::vector<std::uint32_t> sequence;
  while (rpSystem->GetNextEvent(rpEvent) >= 0) {
    EXPECT_NE(dynamic_cast<C_AuditEvent*>(rpEvent.Get()), nullptr);
    sequence.push_back(rpEvent->SequenceNumber());
  }
  EXPECT_EQ(sequence.size(), 3u);
  EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
  EXPECT_EQ(rpSystem->GetNextEvent(rpEvent), MERR_NOT_FOUND);
  // Any other mode discards what the service queues.
  EXPECT_EQ(rpSystem->SetMode(1), MSUCCESS);
  EXPECT_EQ(System()->GetEventQueue()->GetDropEvents(), 1);
}

// Phase 1 towards a gateway that never answers: the service lists its interface, the peer and the
// session it started, each proxy's calls answered by the session's own records.
TEST_F(ServiceProxyTest, InterfacePeerAndPhase1SessionOfANegotiation) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  TRefPointer<C_RPCSystem> rpSystem = ProxySystem();
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetPolicyStore(rpStore);
  PolicyFile();
  ASSERT_EQ(policy_.InsertInto(*rpStore), MSUCCESS);
  ASSERT_EQ(rpSystem->RescanPolicy(), MSUCCESS);

  TRefPointer<C_RPCManager> rpManager;
  rpSystem->GetManager(rpManager);
  ManagerInfo managerInfo;
  EXPECT_EQ(rpManager->GetInfo(managerInfo), MSUCCESS);
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  ASSERT_TRUE(q2test::Eventually([&] { return rpManager->GetNextNetworkInterface(rpInterface, nullptr) >= 0; }));
  std::uint8_t address[4] = {};
  ASSERT_EQ(rpInterface->GetAddress(ByteArray(address, 4)), MSUCCESS);
  EXPECT_EQ(IPAddress(address[0], address[1], address[2], address[3]), IPAddress(127, 0, 0, 2));
  EXPECT_EQ(q2ikerpc::RemoteRefKind(rpInterface->RemoteRef().Id()), 1u);
  TRefPointer<C_RPCNetworkInterface> rpNext;
  EXPECT_EQ(rpManager->GetNextNetworkInterface(rpNext, rpInterface), MERR_NOT_FOUND) << "one adapter";
  EXPECT_FALSE(rpNext);
  bool removed = true;
  EXPECT_EQ(rpInterface->IsRemoved(removed), MSUCCESS);
  EXPECT_FALSE(removed);
  NetworkInterfaceInfo interfaceInfo;
  EXPECT_EQ(rpInterface->GetInfo(interfaceInfo), MSUCCESS);

  std::uint8_t gateway[4] = {127, 0, 0, 3};
  ASSERT_EQ(rpInterface->NegotiatePhase1SA(ByteArray(gateway, 4), 500, 2), MSUCCESS);
  TRefPointer<C_RPCPeer> rpPeer;
  ASSERT_TRUE(q2test::Eventually([&] { return rpInterface->GetNextPeer(rpPeer, nullptr) >= 0; }));
  EXPECT_EQ(rpPeer->Address(), IPAddress(127, 0, 0, 3));
  EXPECT_EQ(q2ikerpc::RemoteRefKind(rpPeer->RemoteRef().Id()), 2u);
  PeerInfo peerInfo;
  EXPECT_EQ(rpPeer->GetInfo(peerInfo), MSUCCESS);
  TRefPointer<C_RPCPhase1Session> rpPhase1;
  ASSERT_TRUE(q2test::Eventually([&] { return rpPeer->GetNextPhase1Session(rpPhase1, nullptr) >= 0; }));
  EXPECT_TRUE(rpPhase1->IsInitiator());
  std::uint32_t type = 0;
  EXPECT_EQ(rpPhase1->GetExchangeType(type), MSUCCESS);
  EXPECT_EQ(type, 2u) << "main mode, as asked";
  std::uint32_t progress = 9, step = 9;
  EXPECT_EQ(rpPhase1->GetState(progress, step), MSUCCESS);
  EXPECT_EQ(progress, 1u) << "negotiating";
  EXPECT_LE(step, 3u);
  SessionInfo sessionInfo;
  EXPECT_EQ(rpPhase1->GetSessionInfo(sessionInfo), MSUCCESS);
  Phase1SessionInfo phase1Info;
  EXPECT_EQ(rpPhase1->GetInfo(phase1Info), MSUCCESS);
  // The responder has not answered: no responder identity and no ISAKMP SA yet.
  TRefPointer<C_Identity> rpIdentity;
  EXPECT_EQ(rpPhase1->GetResponderIdentity(rpIdentity), -23);
  SecurityAssociationInfo sa;
  EXPECT_EQ(rpPhase1->GetSecurityAssociation(sa), MERR_NOT_FOUND);
  // No certificate for the peer (a pre-shared key): the credential search's failure, the caller's
  // bytes untouched.
  DynamicByteArray data(false);
  ASSERT_EQ(data.SetSize(3, false), MSUCCESS);
  data.Data()[0] = 'a';
  std::uint32_t kind = 9;
  EXPECT_EQ(rpPhase1->GetPeerCredentialData(data, kind), MERR_NOT_FOUND);
  EXPECT_EQ(data.Size(), 3u);
  EXPECT_EQ(data.Data()[0], 'a');
  TRefPointer<C_RPCPhase2Session> rpPhase2;
  EXPECT_EQ(rpPhase1->GetNextPhase2Session(rpPhase2, nullptr), MERR_NOT_FOUND) << "no phase 2 before phase 1 ends";
  EXPECT_EQ(rpInterface->ExpireAllPhase2Sessions(), MSUCCESS);
  EXPECT_EQ(rpPhase1->ExpirePhase2Sessions(), MSUCCESS);

  // Expired: the session, still held by the proxy's reference, no longer negotiates.
  EXPECT_EQ(rpPeer->ExpirePhase1Sessions(true), MSUCCESS);
  EXPECT_EQ(rpPhase1->GetState(progress, step), MSUCCESS);
  EXPECT_EQ(progress, 0u);
  EXPECT_EQ(rpInterface->ExpireAllSessions(), MSUCCESS);
  rpPhase1.Reset();
  rpPeer.Reset();
  rpInterface.Reset();
  rpManager.Reset();
  rpStore.Reset();
  rpSystem.Reset();
  EXPECT_LT(StopService(), kStopBoundMs);
  EXPECT_EQ(result_.load(), 0);
}

}  // namespace
