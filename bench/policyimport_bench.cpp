// The start-up file's import at log-on, as the control library's log-on runs it: the client's
// policy manager on the IKE RPC proxy of the service's store, over the service's RPC server and
// dispatcher on loopback (a port the system picks), the store in a real store file of a
// temporary device root, the default policy in it. Each row imports a start-up file of 10, 100
// or 1,000 connections into a store that holds only the default policy; per_connection is the
// time of one connection, which stays about the same from row to row when the import grows
// linearly with the file. The store is emptied and the default policy put back between
// iterations, outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench_help.h"
#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "mlib/socket/msocket.h"
#include "q2ike/database/policystore.h"
#include "q2ike/database/policystorefactory.h"
#include "q2ike/rpc/client/rpcpolicystore.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/rpc/server/rpcdispatcher.h"
#include "q2ike/rpc/server/rpctcpserver.h"
#include "q2ike/system/administratorlogon.h"
#include "q2ike/system/eventqueue.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "support/store_system.h"

namespace {

constexpr const char* kUser = "IKEAdministrator";
constexpr const char* kPassword = "Quiet Pine 42";

[[noreturn]] void Fail(const char* step, StatusCode status) {
  std::fprintf(stderr, "policyimport_bench: %s failed (%d)\n", step, static_cast<int>(status));
  std::abort();
}

class Credentials : public C_RPCCredentials {
 public:
  StatusCode Answer(const TConstString*& answer, int question, int, const ByteArray&) override {
    if (question == kRPCQuestionUserName) answer = &m_user;
    else if (question == kRPCQuestionPassword) answer = &m_password;
    else return MERR_NOT_FOUND;
    return MSUCCESS;
  }

 private:
  TStringRef m_user{kUser};
  TStringRef m_password{kPassword};
};

std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("reading the default policy", MERR_NOT_FOUND);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ConstByteArray Bytes(const std::string& text) {
  return ConstByteArray(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()));
}

// A start-up file of the count of connections, each as the export writes it: its own name,
// gateway, secrets and two secured subnets.
std::string StartupFile(int connections) {
  DynamicByteArray bytes;
  ExpandingByteArrayOutputStream out(bytes);
  const std::string root = "<PolicyStore Version=\"6.1\" Build=\"bench\" Exported=\"1/1/2026 0:0:0\">\n";
  StatusCode status = out.Write(Bytes(root));
  for (int i = 0; i < connections && status >= 0; ++i) {
    const std::string name = "Branch " + std::to_string(i);
    PolicyGuiData data(TStringRef(name.c_str()));
    data.SetConnectionName(TStringRef(name.c_str()));
    data.SetGatewayAddress(IPAddress(198, 51, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250)));
    data.SetIdentityType(IDENTITY_FQDN);
    data.SetUserIdentity(TStringRef("branchgroup"));
    data.SetSharedSecret(TStringRef("group secret"));
    data.SetVirtualAdapterAddress(IPAddress(10, 9, 8, 7));
    data.SetVirtualAdapterSubnetMask(IPAddress(255, 255, 255, 0));
    MStringList subnets;
    subnets.Add(TStringRef("10.1.0.0:255.255.0.0"));
    subnets.Add(TStringRef("10.2.3.4:255.255.255.255"));
    data.SetTunnelSubnets(subnets);
    data.SetXAuthUserName(TStringRef("alice"));
    data.SetXAuthPassword(TStringRef("alice pw"));
    status = ExportSecureConnectionXML(data, out, true);
  }
  if (status >= 0) status = out.Write(Bytes("</PolicyStore>\n"));
  if (status < 0) Fail("writing the start-up file", status);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

// The service (store, dispatcher, RPC server) and the client's manager logged on to it.
class Service {
 public:
  Service() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    m_root = pattern;
    coredll::SetDeviceRoot(m_root);
    coredll::UseInMemoryRegistry();
    std::filesystem::create_directories(m_root + "/store");
    SetModulePath("/store/kvike.exe");
    StatusCode status = mCrypto::CryptoLib::Initialize();
    if (status < 0) Fail("the crypto library", status);
    if ((status = SocketsStartup()) < 0) Fail("sockets", status);
    if ((status = q2ikesystem::AdministratorLogon(kUser, kPassword, nullptr)) < 0) Fail("the administrator", status);
    m_rpEvents = new EventQueue(status, 500);
    C_PolicyStoreFactory factory;
    TRefPointer<RefCountedObject> rpStore;
    if ((status = q2ikesystem::CreatePolicyStore(factory, m_rpEvents, rpStore)) < 0) Fail("the store", status);
    m_rpSystem = new kvtest::StoreSystem(static_cast<C_PolicyStore*>(rpStore.Get()));
    if ((status = WriteRegistryDWORD(TStringRef("IKERPC/Port"), 0)) < 0) Fail("the port", status);
    if ((status = FixedSizeThreadPool::Create(m_rpPool, 3, 2, 1000)) < 0) Fail("the pool", status);
    TRefPointer<C_RPCServerAuth> rpAuth(C_RPCServerAuth::Create());
    TRefPointer<C_RPCDispatcherFactory> rpDispatchers(new C_IKERPCDispatcherFactory(m_rpSystem.Get()));
    if ((status = C_RPCTCPServer::Create(m_server, m_rpPool, rpAuth, rpDispatchers)) < 0) Fail("the server", status);
    m_runner = std::thread([this] { m_server->Run(); });
    while (m_server->GetListeningPort() == 0) std::this_thread::yield();

    Credentials credentials;
    if ((status = C_RPCClient::Create(m_rpClient, credentials, IPAddress(127, 0, 0, 1), m_server->GetListeningPort())) < 0)
      Fail("the log-on", status);
    if ((status = C_RPCSystem::Create(m_rpClientSystem, m_rpClient)) < 0) Fail("the system proxy", status);
    TRefPointer<C_RPCPolicyStore> rpProxy;
    m_rpClientSystem->GetPolicyStore(rpProxy);
    manager.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(rpProxy.Get()));
    m_defaults = ReadText(KV_DEFAULT_POLICY);
    Reset();
  }
  ~Service() {
    manager.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>());
    m_rpClientSystem.Reset();
    m_rpClient.Reset();
    m_server->Stop();
    m_runner.join();
    m_rpPool->Shutdown();
    m_server = nullptr;
    m_rpSystem.Reset();
    q2ikesystem::ClearAdministratorState();
    SocketsCleanup();
    mCrypto::CryptoLib::Terminate();
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }

  // The store back to the default policy alone, not yet marked as imported.
  void Reset() {
    StatusCode status = MSUCCESS;
    manager.ClearPolicyStore(status);
    if (manager.ImportPolicyStoreXMLText(status, Bytes(m_defaults)) < 0) Fail("the default policy", status);
  }

  PolicyManager manager;

 private:
  std::string m_root;
  std::string m_defaults;
  TRefPointer<EventQueue> m_rpEvents;
  TRefPointer<kvtest::StoreSystem> m_rpSystem;
  TRefPointer<ThreadPool> m_rpPool;
  TAutoPointer<C_RPCTCPServer> m_server;
  std::thread m_runner;
  TRefPointer<C_RPCClient> m_rpClient;
  TRefPointer<C_RPCSystem> m_rpClientSystem;
};

void BM_StartupImport(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const std::string text = StartupFile(connections);
  Service service;
  for (auto _ : state) {
    StatusCode status = MSUCCESS;
    const ConstByteArray bytes = Bytes(text);
    if (service.manager.ImportStartupXMLText(status, &bytes) < 0) Fail("the import", status);
    state.PauseTiming();
    const std::string last = "Branch " + std::to_string(connections - 1);
    if (!service.manager.ConnectionExists(TStringRef(last.c_str()))) Fail("the imported connection", MERR_NOT_FOUND);
    service.Reset();
    state.ResumeTiming();
  }
  state.counters["connections"] = connections;
  state.counters["file_kB"] = static_cast<double>(text.size()) / 1024.0;
  state.counters["per_connection"] =
      benchmark::Counter(connections, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_StartupImport)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

KV_BENCHMARK_MAIN(
    "usage: policyimport_bench [benchmark flags]\n"
    "The start-up file's import at log-on through the client's policy manager, the IKE RPC over\n"
    "loopback and the service's dispatcher and store (a real store file in a temporary device\n"
    "root): files of 10, 100 and 1,000 connections. per_connection is the time of one connection\n"
    "(wall time); it stays about the same from row to row when the import grows linearly.\n");
