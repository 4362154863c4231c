// The service's own dispatcher over its RPC server (on a port the system picks), with the real
// policy store: the store's change sets, one per session, begun and ended by the client's proxy,
// and a set its session leaves open dropped when the client goes.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "mlib/socket/msocket.h"
#include "mlib_test_support.h"
#include "q2ike/database/policystore.h"
#include "q2ike/database/policystorefactory.h"
#include "q2ike/rpc/client/rpcpolicystore.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/rpc/server/rpcdispatcher.h"
#include "q2ike/rpc/server/rpctcpserver.h"
#include "q2ike/system/administratorlogon.h"
#include "q2ike/system/eventqueue.h"
#include "rpcclient_test_support.h"
#include "support/eventually.h"
#include "support/store_system.h"

namespace {

constexpr const char* kUser = "IKEAdministrator";
constexpr const char* kPassword = "Quiet Pine 42";

class ServiceDispatcherTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ALL);
    // The policy store's file lives beside the program.
    ASSERT_EQ(SetModulePath("/store/kvike.exe"), MSUCCESS);
    std::filesystem::create_directories(root_ + "/store");
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    ASSERT_EQ(q2ikesystem::AdministratorLogon(kUser, kPassword, nullptr), MSUCCESS);
    StatusCode status = MSUCCESS;
    events_ = new EventQueue(status, 500);
    ASSERT_EQ(status, MSUCCESS);
    C_PolicyStoreFactory factory;
    TRefPointer<RefCountedObject> rpStore;
    ASSERT_EQ(q2ikesystem::CreatePolicyStore(factory, events_, rpStore), MSUCCESS);
    store_ = static_cast<C_PolicyStore*>(rpStore.Get());
    system_ = new kvtest::StoreSystem(store_.Get());
    // A port the system picks, never the service's own.
    ASSERT_EQ(WriteRegistryDWORD(TStringRef("IKERPC/Port"), 0), MSUCCESS);
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 3, 2, 1000), MSUCCESS);
    TRefPointer<C_RPCServerAuth> rpAuth(C_RPCServerAuth::Create());
    TRefPointer<C_RPCDispatcherFactory> rpDispatchers(new C_IKERPCDispatcherFactory(system_.Get()));
    ASSERT_EQ(C_RPCTCPServer::Create(server_, rpPool_, rpAuth, rpDispatchers), MSUCCESS);
    runner_ = std::thread([this] { server_->Run(); });
    kvtest::Eventually([this] { return server_->GetListeningPort() != 0; });
    port_ = server_->GetListeningPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (runner_.joinable()) {
      server_->Stop();
      runner_.join();
    }
    if (rpPool_) rpPool_->Shutdown();
    server_ = nullptr;
    system_.Reset();
    store_.Reset();
    events_.Reset();
    q2ikesystem::ClearAdministratorState();
    SocketsCleanup();
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }
  // A session of its own, with the store's proxy.
  struct Session {
    TRefPointer<C_RPCSystem> system;
    TRefPointer<C_RPCPolicyStore> store;
  };
  Session Open() {
    Session session;
    rpcclienttest::Credentials credentials(kUser, kPassword);
    TRefPointer<C_RPCClient> rpClient;
    EXPECT_EQ(C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), port_), MSUCCESS);
    if (!rpClient) return session;
    EXPECT_EQ(C_RPCSystem::Create(session.system, rpClient), MSUCCESS);
    if (session.system) session.system->GetPolicyStore(session.store);
    return session;
  }
  static StatusCode InsertInfo(C_PolicyStoreBase& store, const char* name) {
    StatusCode status = MSUCCESS;
    TRefPointer<C_NamedObject> rpInfo = new C_OtherInfo(status, TStringRef(name), ConstByteArray(), 0);
    if (status < 0) return status;
    return store.GetOtherInfoContainer().Insert(rpInfo);
  }
  bool ServiceHolds(const char* name) {
    TRefPointer<C_NamedObject> rpFound;
    return store_->FindObject(rpFound, NAMED_OBJECT_OTHER_INFO, TStringRef(name)) >= 0;
  }
  // What the store file holds: a second store read from it.
  bool FileHolds(const char* name) {
    C_PolicyStoreFactory factory;
    TRefPointer<RefCountedObject> rpRead;
    EXPECT_EQ(q2ikesystem::CreatePolicyStore(factory, events_, rpRead), MSUCCESS);
    if (!rpRead) return false;
    TRefPointer<C_NamedObject> rpFound;
    return static_cast<C_PolicyStore*>(rpRead.Get())->FindObject(rpFound, NAMED_OBJECT_OTHER_INFO, TStringRef(name)) >= 0;
  }

  TRefPointer<EventQueue> events_;
  TRefPointer<C_PolicyStore> store_;
  TRefPointer<kvtest::StoreSystem> system_;
  TRefPointer<ThreadPool> rpPool_;
  TAutoPointer<C_RPCTCPServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

// A set is its session's: another session can neither begin one nor end it, and a session that
// ends with its set open leaves the store, in memory and in its file, as it was at the begin.
TEST_F(ServiceDispatcherTest, ASetLeftOpenIsDroppedWhenItsSessionEnds) {
  Session other = Open();
  ASSERT_TRUE(other.store);
  StatusCode status = -1;
  {
    Session first = Open();
    ASSERT_TRUE(first.store);
    EXPECT_EQ(first.store->BeginChangeSet(status), MSUCCESS);
    EXPECT_EQ(InsertInfo(*first.store, "Set/Left"), MSUCCESS);
    EXPECT_TRUE(ServiceHolds("Set/Left"));
    EXPECT_FALSE(FileHolds("Set/Left"));
    EXPECT_EQ(first.store->BeginChangeSet(status), MERR_WRONG_STATE);
    EXPECT_EQ(other.store->BeginChangeSet(status), MERR_WRONG_STATE);
    EXPECT_EQ(other.store->EndChangeSet(status, true), MERR_WRONG_STATE);
    EXPECT_TRUE(ServiceHolds("Set/Left"));
  }  // the first client goes: its connection closes
  EXPECT_TRUE(kvtest::Eventually([this] { return !ServiceHolds("Set/Left"); }));
  EXPECT_FALSE(FileHolds("Set/Left"));
  EXPECT_TRUE(Logged("The session ended with its policy store change set open: the set is dropped"));

  // The store takes a set again; committed, its changes reach the file together.
  EXPECT_EQ(other.store->BeginChangeSet(status), MSUCCESS);
  EXPECT_EQ(InsertInfo(*other.store, "Set/One"), MSUCCESS);
  EXPECT_EQ(InsertInfo(*other.store, "Set/Two"), MSUCCESS);
  EXPECT_FALSE(FileHolds("Set/One"));
  EXPECT_EQ(other.store->EndChangeSet(status, true), MSUCCESS);
  EXPECT_TRUE(FileHolds("Set/One"));
  EXPECT_TRUE(FileHolds("Set/Two"));
  EXPECT_EQ(other.store->EndChangeSet(status, true), MERR_WRONG_STATE);
}

}  // namespace
