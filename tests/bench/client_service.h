// The client process's side of the real-tunnel tests (support/tunnel_bench.h): its device root,
// the IKE service on a thread of the client namespace, and a policy manager logged on to it that
// holds the case's connection "Bench".
//
// The test's compile definitions give KV_DEFAULT_POLICY, the default policy the service imports.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "iphlpapi/iphlpapi.h"
#include "kvike/kvike.h"
#include "mcrypto/cryptolib.h"
#include "mlib/mlibinit.h"
#include "q2vpnclient/policyguidata.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"
#include "support/tunnel_bench.h"

namespace kvtest {

inline constexpr const char* kConnection = "Bench";
inline constexpr const char* kAdministrator = "IKEAdministrator";
inline constexpr const char* kAdministratorPassword = "Bench Oak 17";

// The connection of the case: the gateway, the key, the identity (a key id: aggressive mode; the
// address: main mode), XAUTH when the gateway asks for it, mode config and the virtual adapter when
// the gateway has a pool (otherwise the client's own address is the tunnel's end), and the network
// behind the gateway as the one secured subnet.
inline void FillConnection(PolicyGuiData& data, const GatewayCase& c, const GatewayAddresses& a) {
  data.SetConnectionName(TStringRef(kConnection));
  data.SetGatewayAddress(ParseAddress(a.gateway));
  const std::string identity = c.Get("engine.identity", "none");
  if (identity == "none") {
    data.SetIdentityType(IDENTITY_IPV4_ADDR);
    data.SetUserIdentity(TStringRef(a.client.c_str()));
  } else {
    data.SetIdentityType(IDENTITY_KEY_ID);
    data.SetUserIdentity(TStringRef(identity.substr(identity.find(':') + 1).c_str()));
  }
  data.SetSharedSecret(TStringRef(c.Get("engine.psk").c_str()));
  const bool pool = c.Has("gateway.pool");
  data.SetVirtualAdapterEnabled(pool);
  data.SetTunnelCriteria(1);
  MStringList subnets;
  const std::string network = a.behindNetwork.substr(0, a.behindNetwork.find('/')) + ":255.255.255.0";
  subnets.Add(TStringRef(network.c_str()));
  data.SetTunnelSubnets(subnets);
  data.SetXAuthEnabled(c.Has("gateway.xauth_user"));
  data.SetModeConfigEnabled(pool);
}

// The client process's device root: the default policy, and the module folder of the service's
// store and logs ("\Windows\").
inline void FillClientRoot(const std::string& root) {
  std::filesystem::copy_file(KV_DEFAULT_POLICY, root + "/VPNClientDefault.xml");
  std::filesystem::create_directories(root + "/Windows");
}

// The client process's logs below its device root, for a failure's message.
inline std::string LogsBelow(const std::string& root) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/Windows", error))
    if (entry.is_regular_file() && (entry.path().extension() == ".txt" || entry.path().extension() == ".log"))
      text += "---- " + entry.path().string() + " ----\n" + ReadTextFile(entry.path().string());
  return text;
}

// On the thread in the client namespace: the base and crypto libraries, IP Helper over netlink and
// the engine's control client set up, the IKE service on a thread of its own, and a policy manager
// logged on to it with the default policy imported and the case's connection written. The end
// releases the manager, stops a tunnel still running, stops the service and undoes the rest.
class ClientService {
 public:
  ClientService() = default;
  ClientService(const ClientService&) = delete;
  ClientService& operator=(const ClientService&) = delete;
  ~ClientService() {
    m_manager.reset();
    if (m_connection) {
      StatusCode ignored = MSUCCESS;
      StopTunnel(ignored);
      SetTunnelSetupFactory(nullptr);
      if (m_service.joinable()) {
        Q2ServiceStop();
        m_service.join();
      }
      Q2ConnectionTerm();
    }
    if (m_crypto) mCrypto::CryptoLib::Terminate();
    if (m_mlib) mLib::Terminate();
  }

  // A fatal failure says which step failed (wrap the call in ASSERT_NO_FATAL_FAILURE).
  void Start(const GatewayCase& c, const GatewayAddresses& a) {
    ASSERT_EQ(mLib::Initialize(), MSUCCESS);
    m_mlib = true;
    ASSERT_GE(mCrypto::CryptoLib::Initialize(), 0);
    m_crypto = true;
    iphlpapi::UseNetlink();
    StatusCode status = MSUCCESS;
    Q2ConnectionInit(status);
    ASSERT_GE(status, 0) << "the engine control client towards the device host";
    m_connection = true;
    m_service = std::thread([this] {
      m_serviceResult.store(Q2ServiceRun("Q2ServiceCE", kAdministrator, kAdministratorPassword, nullptr));
      m_serviceEnded.store(true);
    });
    m_manager = std::make_unique<PolicyManager>();
    ASSERT_TRUE(WaitFor(
        [&] {
          StatusCode s = MSUCCESS;
          return m_serviceEnded.load() ||
                 m_manager->Logon(s, TStringRef(kAdministrator), TStringRef(kAdministratorPassword)) >= 0;
        },
        20000))
        << "no log-on to the IKE service";
    ASSERT_FALSE(m_serviceEnded.load()) << "the service ended with " << m_serviceResult.load();
    ASSERT_EQ(m_manager->ImportSecureConnections(status, "\\VPNClientDefault.xml"), MSUCCESS);
    PolicyGuiData data(TStringRef(""));
    FillConnection(data, c, a);
    ASSERT_EQ(m_manager->WriteToPolicyStore(status, data), MSUCCESS);
  }

  PolicyManager& Manager() { return *m_manager; }

 private:
  bool m_mlib = false;
  bool m_crypto = false;
  bool m_connection = false;
  std::thread m_service;
  std::atomic<bool> m_serviceEnded{false};
  std::atomic<std::int32_t> m_serviceResult{1};
  std::unique_ptr<PolicyManager> m_manager;
};

}  // namespace kvtest
