// The client against the service's own RPC server (on a port the system picks) with the
// administrator's log-on, a real policy store and event queue, and a small dispatcher of the
// test's that serves the calls the proxies make from them: the log-on refused and accepted, every
// kind of policy object inserted, found, walked and erased, the store's statistics and
// validation, events, and the chain of references handed out and given back.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "policy_fixture.h"
#include "q2ike/database/policystore.h"
#include "q2ike/database/policystorefactory.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/client/rpcphase1session.h"
#include "q2ike/rpc/client/rpcphase2session.h"
#include "q2ike/rpc/server/rpcprotocol.h"
#include "q2ike/rpc/server/rpctcpserver.h"
#include "q2ike/system/administratorlogon.h"
#include "q2ike/system/eventqueue.h"
#include "rpcclient_test_support.h"
#include "support/eventually.h"

namespace {

using namespace rpcclienttest;
using q2ikerpc::RefKind;
using q2ikerpc::RemoteReferences;

// The account SetUp gives to the service and Connect uses by default; the log-on test varies it.
constexpr const char* kUser = "IKEAdministrator";
constexpr const char* kPassword = "Quiet Pine 42";

// What the test's dispatcher serves from.
struct Service {
  // Shared by the dispatchers and the fixture, so a test can look at the service's side directly
  // and compare it with what came over the connection.
  TRefPointer<C_PolicyStore> store;
  TRefPointer<EventQueue> events;
  // Atomic because it is raised on a thread of the server and read on the test's.
  std::atomic<int> rescans{0};
};

// Turns the status that Marshal reports through its argument into a return value, so the lookups
// below can end with it.
StatusCode WriteObject(OutputStream& out, const TRefPointer<C_NamedObject>& rpObject) {
  StatusCode status = MSUCCESS;
  rpObject->Marshal(status, out);
  return status;
}

// The calls of interfaces 1, 2 to 5 (a fixed tree of one object of each kind) and 7, each as the
// service answers it.
class TestDispatcher : public C_RPCDispatcher {
 public:
  // Keeps a reference only, so the Service has to outlive each dispatcher.
  explicit TestDispatcher(Service& service) : m_service(service) {}

  // Two results are kept apart: the return value tells whether the call number is known, and
  // status how the call went. A lookup that finds nothing is a served call, true with a negative
  // status; false comes from the default case alone, with status untouched.
  bool Dispatch(std::uint32_t call, ::C_RPCCall& context, StatusCode& status) override {
    InputStream& in = context.Request();
    OutputStream& out = context.Reply();
    C_PolicyStore& store = *m_service.store;
    // Declared ahead of the switch because C++ does not let a jump to a case pass over an
    // initialization. Cases that need more objects of their own open a block.
    std::uint32_t type = 0;
    q2ikerpc::RpcString name;
    TRefPointer<C_NamedObject> rpObject;
    switch (call) {
      case 0x102: ++m_service.rescans; status = MSUCCESS; return true;
      // The mode is applied just when it could be read; a short request changes nothing and
      // answers the read's status.
      case 0x103: {
        std::uint32_t mode = 0;
        if ((status = in.ReadU32BE(mode)) >= 0) m_service.events->SetDropEvents(static_cast<std::int32_t>(mode));
        return true;
      }
      case 0x104: status = out.WriteU32BE(static_cast<std::uint32_t>(m_service.events->GetDropEvents())); return true;
      // The event may be touched just after a successful Pop. With an empty queue the failing
      // status is the whole answer, and it is how the client learns that it has read everything.
      case 0x105: {
        TRefPointer<C_IKEEvent> rpEvent;
        status = MSUCCESS;
        m_service.events->Pop(status, rpEvent);
        if (status >= 0) rpEvent->Marshal(status, out);
        return true;
      }
      // Interfaces are at the top of the tree, so this request carries no parent's reference. The
      // next three each name the kind of the parent they expect.
      case 0x200: status = Walk(context, std::nullopt, RefKind::kNetworkInterface); return true;
      case 0x300: status = Walk(context, RefKind::kNetworkInterface, RefKind::kPeer); return true;
      case 0x400: status = Walk(context, RefKind::kPeer, RefKind::kPhase1Session); return true;
      case 0x500: status = Walk(context, RefKind::kPhase1Session, RefKind::kPhase2Session); return true;
      // The status reported to the client is that of writing the record, not that of gathering the
      // numbers.
      case 0x700: {
        PolicyStoreStatistics statistics;
        StatusCode ignored = MSUCCESS;
        store.GetStatistics(ignored, statistics);
        status = statistics.Marshal(out);
        return true;
      }
      // The object is built from the request first and stored just if that worked, so a broken
      // record leaves the store as it was.
      case 0x701:
        UnmarshalNamedObject(status, rpObject, in);
        if (status >= 0) status = StoreNamedObject(store, rpObject);
        return true;
      // The type comes before the name on the wire. Here and in the cases below the chain stops at
      // the first negative status and keeps it as the answer, so the store is not asked with a
      // half-read request.
      case 0x702:
        if ((status = in.ReadU32BE(type)) >= 0 && (status = q2ikerpc::ReadString(in, name)) >= 0)
          status = EraseNamedObject(store, type, name);
        return true;
      case 0x703:
        if ((status = in.ReadU32BE(type)) >= 0) status = ClearNamedObjects(store, type);
        return true;
      case 0x704:
        if ((status = in.ReadU32BE(type)) >= 0 && (status = q2ikerpc::ReadString(in, name)) >= 0 &&
            (status = store.FindObject(rpObject, type, name)) >= 0)
          status = WriteObject(out, rpObject);
        return true;
      // The service keeps no position between calls: the client names the object it has, which is
      // looked up again to find its successor. If that object has been erased meanwhile, the
      // lookup fails and so does the step.
      case 0x705: {
        TRefPointer<C_NamedObject> rpCurrent;
        if ((status = in.ReadU32BE(type)) >= 0 && (status = q2ikerpc::ReadString(in, name)) >= 0 &&
            (status = store.FindObject(rpCurrent, type, name)) >= 0 &&
            (status = GetNextNamedObject(store, rpObject, type, rpCurrent)) >= 0)
          status = WriteObject(out, rpObject);
        return true;
      }
      // The start of a walk has no name to send, hence a call of its own, which asks for the
      // successor of nothing.
      case 0x706:
        if ((status = in.ReadU32BE(type)) >= 0 && (status = GetNextNamedObject(store, rpObject, type, nullptr)) >= 0)
          status = WriteObject(out, rpObject);
        return true;
      case 0x707: {
        NamedObjectContainerStatistics statistics;
        if ((status = in.ReadU32BE(type)) >= 0 && (status = store.GetContainerStatistics(statistics, type)) >= 0)
          status = statistics.Marshal(out);
        return true;
      }
      // The verdict travels in the state, so a policy that fails validation still answers with
      // success, and the client has to look at the state to learn of it.
      case 0x708: {
        E_PolicyStoreState state = POLICY_STORE_VALID;
        StatusCode ignored = MSUCCESS;
        store.ValidatePolicyStoreConfiguration(ignored, state);
        status = out.WriteU32BE(state);
        return true;
      }
      default: return false;
    }
  }

 private:
  // One object under each parent: the first listing hands it out, the next one ends the list.
  static StatusCode Walk(::C_RPCCall& context, std::optional<RefKind> parent, RefKind child) {
    // The request holds the parent's reference, if there is a parent, and then the previous
    // child's. An unknown parent ends the call before anything new is handed out.
    RemoteReferences& refs = context.References();
    TRefPointer<RefCountedObject> rpObject;
    std::uint32_t ref = 0;
    StatusCode status = MSUCCESS;
    if (parent) {
      if ((status = context.Request().ReadU32BE(ref)) < 0) return status;
      if ((status = refs.Find(*parent, ref, rpObject)) < 0) return status;
    }
    // The same variable now takes the previous child. With one child per parent, any previous one
    // means the end of the list, so a value other than 0 answers MERR_NOT_FOUND.
    if ((status = context.Request().ReadU32BE(ref)) < 0) return status;
    if (ref != 0) return MERR_NOT_FOUND;
    // A bare counted object is enough to hang a reference on, as the record's other values are the
    // constants below.
    TRefPointer<RefCountedObject> rpChild(new RefCountedObject());
    // On success ref holds the number under which the child was handed out, and that number opens
    // the record.
    if ((status = refs.HandOut(child, rpChild, ref)) < 0) return status;
    OutputStream& out = context.Reply();
    switch (child) {
      case RefKind::kNetworkInterface:
        return q2ikerpc::WriteNetworkInterfaceRecord(out, ref, IPAddress(10, 0, 0, 1), 500, 77);
      case RefKind::kPeer: return q2ikerpc::WritePeerRecord(out, ref, IPAddress(10, 0, 0, 2), 4500, 88);
      case RefKind::kPhase1Session: return q2ikerpc::WriteSessionRecord(out, ref, true, 99);
      case RefKind::kPhase2Session: return q2ikerpc::WriteSessionRecord(out, ref, false, 100);
    }
    // Reached just for a kind that has no case above.
    return MERR_INVALID_ARGUMENT;
  }

  Service& m_service;
};

// Dispatchers hold no state of their own, so however many the server asks for, they all work on
// the one Service. The caller's pointer takes over the new object.
class TestDispatchers : public C_RPCDispatcherFactory {
 public:
  explicit TestDispatchers(Service& service) : m_service(service) {}
  StatusCode CreateDispatcher(TAutoPointer<C_RPCDispatcher>& apDispatcher) override {
    apDispatcher = new TestDispatcher(m_service);
    return MSUCCESS;
  }

 private:
  Service& m_service;
};

// Runs the real server inside the test program on a thread of its own. The tests talk to it over
// the loopback address and can still reach its store and event queue directly.
class RpcClientServerTest : public mlibtest::DeviceRootTest {
 protected:
  // The order matters: directory, cryptography, sockets and account come first, then queue and
  // store, and last the server that uses them all.
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ALL);
    // The policy store's file lives beside the program.
    ASSERT_EQ(SetModulePath("/store/kvike.exe"), MSUCCESS);
    // Creates on disk the directory that the module path above points into, before the store is
    // made.
    std::filesystem::create_directories(root_ + "/store");
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    // Gives the service the account that the server's log-on check compares with.
    ASSERT_EQ(q2ikesystem::AdministratorLogon(kUser, kPassword, nullptr), MSUCCESS);
    StatusCode status = MSUCCESS;
    service_.events = new EventQueue(status, 500);
    ASSERT_EQ(status, MSUCCESS);
    C_PolicyStoreFactory factory;
    TRefPointer<RefCountedObject> rpStore;
    ASSERT_EQ(q2ikesystem::CreatePolicyStore(factory, service_.events, rpStore), MSUCCESS);
    // The factory hands back the base type; the tests and the dispatcher need the store's own
    // methods.
    service_.store = static_cast<C_PolicyStore*>(rpStore.Get());
    // A port the system picks, never the service's own.
    ASSERT_EQ(WriteRegistryDWORD(TStringRef("IKERPC/Port"), 0), MSUCCESS);
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 3, 2, 1000), MSUCCESS);
    TRefPointer<C_RPCServerAuth> rpAuth(C_RPCServerAuth::Create());
    TRefPointer<C_RPCDispatcherFactory> rpDispatchers(new TestDispatchers(service_));
    ASSERT_EQ(C_RPCTCPServer::Create(server_, rpPool_, rpAuth, rpDispatchers), MSUCCESS);
    // Run keeps its thread until Stop is called, so it cannot be called from here.
    runner_ = std::thread([this] { server_->Run(); });
    // With port 0 in the registry the real number is known just once the server listens, so this
    // waits for one. If none ever comes, the check two lines down fails the test.
    kvtest::Eventually([this] { return server_->GetListeningPort() != 0; });
    port_ = server_->GetListeningPort();
    ASSERT_NE(port_, 0);
  }
  // Also runs when SetUp has stopped halfway, hence the checks for a running thread and an
  // existing pool. Otherwise it undoes SetUp from the end: first the server, then what it used.
  void TearDown() override {
    if (runner_.joinable()) {
      server_->Stop();
      // Stop comes first, or the join would wait for a Run that does not return.
      runner_.join();
    }
    if (rpPool_) rpPool_->Shutdown();
    server_ = nullptr;
    // The store and the queue go after the server, whose dispatchers work on them.
    service_.store.Reset();
    service_.events.Reset();
    // The account is kept outside the fixture, so it has to be cleared for the next test.
    q2ikesystem::ClearAdministratorState();
    SocketsCleanup();
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }

  // Each call opens a connection of its own, so a test can try several accounts against one
  // server.
  StatusCode Connect(TRefPointer<C_RPCClient>& rpClient, const char* user = kUser, const char* password = kPassword) {
    Credentials credentials(user, password);
    return C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), port_);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the result is empty, so each caller checks it before going on.
  TRefPointer<C_RPCSystem> System() {
    TRefPointer<C_RPCClient> rpClient;
    EXPECT_EQ(Connect(rpClient), MSUCCESS);
    TRefPointer<C_RPCSystem> rpSystem;
    if (rpClient) {
      EXPECT_EQ(C_RPCSystem::Create(rpSystem, rpClient), MSUCCESS);
    }
    return rpSystem;
  }

  // Declared before the server, since the dispatchers refer to it.
  Service service_;
  TRefPointer<ThreadPool> rpPool_;
  TAutoPointer<C_RPCTCPServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

// The service closes the connection on a wrong user name or password; the probe after the
// log-on turns that into a failed Create.
TEST_F(RpcClientServerTest, AWrongLogOnFailsCreate) {
  struct Case {
    const char* user;
    const char* password;
    bool accepted;
  };
  // The right pair comes first, to show that the server accepts anyone at all. The others change
  // one thing each: the last digit, the case of the user name, and a password left empty.
  const Case cases[] = {{kUser, kPassword, true},
                        {kUser, "Quiet Pine 43", false},
                        {"ikeadministrator", kPassword, false},
                        {kUser, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    TRefPointer<C_RPCClient> rpClient;
    const StatusCode status = Connect(rpClient, c.user, c.password);
    if (c.accepted) {
      EXPECT_EQ(status, MSUCCESS);
    } else {
      // How the closed connection shows itself to the client can vary, as an end of the stream or
      // as a failed transfer, so either is accepted.
      EXPECT_TRUE(status == MERR_END_OF_DATA || status == MERR_IO) << static_cast<int>(status);
    }
    // The pointer must be filled exactly when the log-on was accepted.
    EXPECT_EQ(!rpClient, !c.accepted);
  }
}

// Takes a whole policy through the connection and back: insert, find, walk, count, validate, erase
// and clear, with the counts per kind as the measure.
TEST_F(RpcClientServerTest, ObjectsOfEveryKindGoInAndOut) {
  TRefPointer<C_RPCSystem> rpSystem = System();
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetPolicyStore(rpStore);
  // The helpers called below take this proxy just as the dispatcher passes them the real store,
  // which is what lets one fixture fill either.
  C_RPCPolicyStore& store = *rpStore;

  policyfixture::PolicyFixture policy;
  policy.Put(policyfixture::CMS("corp-cms", {}));
  ASSERT_EQ(policy.InsertInto(store), MSUCCESS);
  std::map<int, int> kinds;
  for (const auto& object : policy.objects) ++kinds[object->Type()];
  // Guards the coverage: if the fixture lost a kind, the loops below would otherwise pass while
  // testing less.
  ASSERT_EQ(kinds.size(), 12u);

  // Every object is found by its name, byte for byte what the service's store holds; a walk of
  // each kind meets exactly the objects of that kind.
  for (const auto& object : policy.objects) {
    SCOPED_TRACE(object->ObjectName().CStr());
    TRefPointer<C_NamedObject> rpFound;
    C_NamedObjectContainer* container = SelectContainer(store, object->Type(), false);
    ASSERT_NE(container, nullptr);
    // One copy has crossed the connection and the other comes straight from the service's store;
    // comparing their marshalled bytes covers each field that is written.
    ASSERT_EQ(container->Find(rpFound, object->ObjectName()), MSUCCESS);
    TRefPointer<C_NamedObject> rpHeld;
    ASSERT_EQ(service_.store->FindObject(rpHeld, object->Type(), object->ObjectName()), MSUCCESS);
    EXPECT_EQ(Marshalled(*rpFound), Marshalled(*rpHeld));
  }
  for (const auto& [type, count] : kinds) {
    SCOPED_TRACE(type);
    int walked = 0;
    TRefPointer<C_NamedObject> rpWalk;
    // Begins with an empty pointer, which asks for the first object, and then passes the same
    // pointer as previous and result, so each step goes on from the last. The failure at the end
    // of the list stops the loop.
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
  // Starts at another state than the expected one, so an unwritten result would be noticed.
  E_PolicyStoreState state = POLICY_STORE_NOT_LOADED;
  EXPECT_EQ(store.ValidatePolicyStoreConfiguration(status, state), MSUCCESS);
  EXPECT_EQ(state, POLICY_STORE_VALID);
  PolicyStoreStatistics statistics;
  EXPECT_EQ(store.GetStatistics(status, statistics), MSUCCESS);
  // A lower bound of one change per inserted object, not an exact count.
  EXPECT_GE(statistics.ChangeCount, policy.objects.size());

  // The service's answers pass through: a name in the wrong container, a name with a colon, an
  // erase of a name not stored.
  TRefPointer<C_NamedObject> rpFound;
  EXPECT_EQ(store.GetSARuleContainer().Find(rpFound, TStringRef(policyfixture::kGatewayAddress)), MERR_NOT_FOUND);
  EXPECT_EQ(store.GetOtherInfoContainer().Insert(policyfixture::OtherInfo("bad:name", 1)), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(store.GetFilterEntryContainer().Erase(TStringRef("never stored")), MERR_NOT_FOUND);

  // Erasing the endpoint leaves the policy with nothing referring to the rest; erasing a group's
  // rule breaks it.
  EXPECT_EQ(EraseNamedObject(store, NAMED_OBJECT_SA_RULE, TStringRef(policyfixture::kTunnelRule)), MSUCCESS);
  EXPECT_EQ(store.GetSARuleContainer().Find(rpFound, TStringRef(policyfixture::kTunnelRule)), MERR_NOT_FOUND);
  EXPECT_EQ(store.ValidatePolicyStoreConfiguration(status, state), MSUCCESS);
  EXPECT_NE(state, POLICY_STORE_VALID);
  EXPECT_EQ(rpSystem->RescanPolicy(), MSUCCESS);
  // The dispatcher counts before the call is answered, so no waiting is needed here.
  EXPECT_EQ(service_.rescans.load(), 1);

  // Clears all kinds before looking at any, so the second loop sees the store in its final state.
  // Each walk must then fail at its very first step.
  for (const auto& [type, count] : kinds) EXPECT_EQ(ClearNamedObjects(store, static_cast<std::uint32_t>(type)), MSUCCESS);
  for (const auto& [type, count] : kinds) {
    TRefPointer<C_NamedObject> rpWalk;
    EXPECT_EQ(GetNextNamedObject(store, rpWalk, static_cast<std::uint32_t>(type), nullptr), MERR_NOT_FOUND);
    EXPECT_FALSE(rpWalk);
  }
}

TEST_F(RpcClientServerTest, EventsAreReadInTheirOrderUntilTheQueueIsEmpty) {
  TRefPointer<C_RPCSystem> rpSystem = System();
  ASSERT_TRUE(rpSystem);
  // Set before any event is pushed; on the service's side it ends in SetDropEvents(0).
  EXPECT_EQ(rpSystem->SetMode(0), MSUCCESS);
  std::uint32_t mode = 7;
  EXPECT_EQ(rpSystem->GetMode(mode), MSUCCESS);
  EXPECT_EQ(mode, 0u);
  // Pushed straight into the service's queue, past the connection, so the test knows exactly what
  // is waiting there.
  for (std::uint32_t i = 1; i <= 3; ++i) {
    StatusCode status = MSUCCESS;
    TRefPointer<C_IKEEvent> rpEvent(new C_AuditEvent(status, 0, 0, 40 + i, IPAddress(1, 2, 3, 4), IPAddress(5, 6, 7, 8),
                                                     0, 0, 0, 0, TStringRef("audit")));
    service_.events->Push(status, rpEvent);
    ASSERT_EQ(status, MSUCCESS);
  }
  std::vector<std::uint32_t> sequence;
  TRefPointer<C_IKEEvent> rpEvent;
  while (rpSystem->GetNextEvent(rpEvent) >= 0) sequence.push_back(rpEvent->SequenceNumber());
  EXPECT_EQ(sequence.size(), 3u);
  // Checks the order alone and leaves the numbers themselves open.
  EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
  // Asking an empty queue again gives the same answer as the call that ended the loop.
  EXPECT_EQ(rpSystem->GetNextEvent(rpEvent), MERR_NOT_FOUND);
}

// The references the service hands out are its own; each proxy gives its one back when it goes,
// after which the service no longer holds it.
TEST_F(RpcClientServerTest, TheChainOfReferencesIsHandedOutAndGivenBack) {
  TRefPointer<C_RPCSystem> rpSystem = System();
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCManager> rpManager;
  rpSystem->GetManager(rpManager);
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  TRefPointer<C_RPCPeer> rpPeer;
  TRefPointer<C_RPCPhase1Session> rpPhase1;
  TRefPointer<C_RPCPhase2Session> rpPhase2;
  ASSERT_EQ(rpManager->GetNextNetworkInterface(rpInterface, nullptr), MSUCCESS);
  ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
  ASSERT_EQ(rpPeer->GetNextPhase1Session(rpPhase1, nullptr), MSUCCESS);
  ASSERT_EQ(rpPhase1->GetNextPhase2Session(rpPhase2, nullptr), MSUCCESS);
  // The kind can be told from the number itself, 1 to 4 from the top of the tree down.
  EXPECT_EQ(q2ikerpc::RemoteRefKind(rpInterface->RemoteRef().Id()), 1u);
  EXPECT_EQ(q2ikerpc::RemoteRefKind(rpPeer->RemoteRef().Id()), 2u);
  EXPECT_EQ(q2ikerpc::RemoteRefKind(rpPhase1->RemoteRef().Id()), 3u);
  EXPECT_EQ(q2ikerpc::RemoteRefKind(rpPhase2->RemoteRef().Id()), 4u);
  EXPECT_EQ(rpInterface->GetUID(), 77u);
  EXPECT_EQ(rpPeer->Address(), IPAddress(10, 0, 0, 2));
  EXPECT_TRUE(rpPhase1->IsInitiator());
  EXPECT_EQ(rpPhase2->GetUID(), 100u);
  // The end of each list.
  TRefPointer<C_RPCPhase2Session> rpNext;
  EXPECT_EQ(rpPhase1->GetNextPhase2Session(rpNext, rpPhase2), MERR_NOT_FOUND);
  EXPECT_FALSE(rpNext);

  // Noted while the proxies exist; the checks at the end need the numbers after they are gone.
  const std::uint32_t ids[] = {rpInterface->RemoteRef().Id(), rpPeer->RemoteRef().Id(),
                               rpPhase1->RemoteRef().Id(), rpPhase2->RemoteRef().Id()};
  // Keeps the connection, on which the references were handed out, beyond the last proxy.
  TRefPointer<C_RPCClient> rpClient = rpInterface->RemoteRef().ClientRef();
  rpInterface.Reset();
  rpPeer.Reset();
  rpPhase1.Reset();
  // The phase-2 proxy still holds the chain, so the service still holds the interface: it lists
  // a peer under it.
  {
    // Built by hand, since no interface proxy is left to ask. The full name is needed because the
    // server has a C_RPCCall of its own. The request is the parent's reference and then 0 for the
    // first peer.
    q2ikerpc::client::C_RPCCall call(*rpClient, 0x300);
    ASSERT_EQ(call.RequestStream().WriteU32BE(ids[0]), MSUCCESS);
    ASSERT_EQ(call.RequestStream().WriteU32BE(0), MSUCCESS);
    EXPECT_EQ(call.Execute(), MSUCCESS);
    std::uint32_t peer = 0;
    EXPECT_EQ(call.ReplyStream().ReadU32BE(peer), MSUCCESS);
    // The listing has handed out a new reference that no proxy owns, so the test gives it back
    // itself.
    EXPECT_EQ(ReleaseRemoteRef(*rpClient, peer), MSUCCESS);
  }
  // The last holder goes, and with it the whole chain. A second release of each number is then
  // refused, which shows that the service had already let go of all four.
  rpPhase2.Reset();
  for (std::uint32_t id : ids) EXPECT_EQ(ReleaseRemoteRef(*rpClient, id), MERR_NOT_FOUND) << std::hex << id;
}

}  // namespace
