// The IKE RPC client's reading of what the service sends: the first byte says whether the
// connection's version exchange and log-on run first, the next eight pick the proxy operations
// to make, and the rest is the byte stream the service sends back, read by every exchange in turn
// (the requests themselves are dropped).
#include <cstddef>
#include <cstdint>

#include "mlib/bytearraystream.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/client/rpcphase1session.h"
#include "q2ike/rpc/client/rpcphase2session.h"
#include "q2ike/rpc/client/rpcpolicystore.h"
#include "q2ike/rpc/client/rpcsystem.h"

namespace {

class Sink : public OutputStream {
 public:
  StatusCode Write(const ByteArray&) override { return MSUCCESS; }
  StatusCode WriteByte(uint8_t) override { return MSUCCESS; }
};

// A connection over the fuzzer's bytes.
class ScriptedClient : public C_RPCClient {
 public:
  ScriptedClient(StatusCode& status, const ByteArray& replies) : C_RPCClient(status), m_replies(replies) {}
  OutputStream& GetOutputStream() override { return m_sink; }
  InputStream& GetInputStream() override { return m_replies; }
  StatusCode LogOn(C_RPCCredentials& credentials) { return Open(credentials); }

 protected:
  StatusCode CheckServerOwner() override { return MSUCCESS; }

 private:
  ByteArrayInputStream m_replies;
  Sink m_sink;
};

class Credentials : public C_RPCCredentials {
 public:
  StatusCode Answer(const TConstString*& answer, int question, int, const ByteArray&) override {
    answer = question == kRPCQuestionUserName ? &m_user : &m_password;
    return MSUCCESS;
  }

 private:
  TStringRef m_user{"admin"};
  TStringRef m_password{"secret"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9 || size > 0x10000) return 0;
  StatusCode status = MSUCCESS;
  TRefPointer<ScriptedClient> rpClient(
      new ScriptedClient(status, ConstByteArray(data + 9, static_cast<std::uint32_t>(size - 9))));
  if (status < 0) return 0;
  if ((data[0] & 1) != 0) {
    Credentials credentials;
    if (rpClient->LogOn(credentials) < 0) return 0;
  }
  TRefPointer<C_RPCSystem> rpSystem;
  if (C_RPCSystem::Create(rpSystem, TRefPointer<C_RPCClient>(rpClient.Get())) < 0) return 0;
  TRefPointer<C_RPCManager> rpManager;
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetManager(rpManager);
  rpSystem->GetPolicyStore(rpStore);
  TRefPointer<C_RPCNetworkInterface> rpInterface;
  TRefPointer<C_RPCPeer> rpPeer;
  TRefPointer<C_RPCPhase1Session> rpPhase1;
  TRefPointer<C_RPCPhase2Session> rpPhase2;

  for (std::size_t i = 1; i < 9; ++i) {
    SystemInfo systemInfo;
    IKEStatistics ikeStatistics;
    PolicyStoreStatistics storeStatistics;
    NamedObjectContainerStatistics containerStatistics;
    TRefPointer<C_IKEEvent> rpEvent;
    TRefPointer<C_NamedObject> rpObject;
    TRefPointer<C_Identity> rpIdentity;
    SecurityAssociationInfo sa;
    SessionInfo sessionInfo;
    DynamicByteArray bytes;
    std::uint32_t value = 0;
    std::uint32_t other = 0;
    bool flag = false;
    E_PolicyStoreState state = POLICY_STORE_VALID;
    C_NamedObjectContainer* container = SelectContainer(*rpStore, 1 + data[i] % 12, false);
    switch (data[i] % 24) {
      case 0: rpSystem->GetSystemInfo(systemInfo); break;
      case 1: rpSystem->GetStatistics(ikeStatistics); break;
      case 2: rpSystem->GetNextEvent(rpEvent); break;
      case 3: rpSystem->GetMode(value); break;
      case 4: rpStore->GetStatistics(status, storeStatistics); break;
      case 5: rpStore->ValidatePolicyStoreConfiguration(status, state); break;
      case 6: container->Find(rpObject, TStringRef("name")); break;
      case 7:
        container->Next(rpObject, nullptr);
        if (rpObject) container->Next(rpObject, rpObject);
        break;
      case 8: container->GetStatistics(containerStatistics); break;
      case 9: rpManager->GetNextNetworkInterface(rpInterface, rpInterface); break;
      case 10:
        if (rpInterface) rpInterface->GetNextPeer(rpPeer, rpPeer);
        break;
      case 11:
        if (rpPeer) rpPeer->GetNextPhase1Session(rpPhase1, rpPhase1);
        break;
      case 12:
        if (rpPhase1) rpPhase1->GetNextPhase2Session(rpPhase2, rpPhase2);
        break;
      case 13:
        if (rpInterface) {
          NetworkInterfaceInfo info;
          rpInterface->IsRemoved(flag);
          rpInterface->GetInfo(info);
        }
        break;
      case 14:
        if (rpPeer) {
          PeerInfo info;
          rpPeer->GetInfo(info);
        }
        break;
      case 15:
        if (rpPhase1) {
          rpPhase1->GetState(value, other);
          rpPhase1->GetExchangeType(value);
        }
        break;
      case 16:
        if (rpPhase1) rpPhase1->GetSecurityAssociation(sa);
        break;
      case 17:
        if (rpPhase1) {
          rpPhase1->GetInitiatorIdentity(rpIdentity);
          rpPhase1->GetResponderIdentity(rpIdentity);
        }
        break;
      case 18:
        if (rpPhase1) rpPhase1->GetPeerCredentialData(bytes, value);
        break;
      case 19:
        if (rpPhase1) {
          Phase1SessionInfo info;
          rpPhase1->GetInfo(info);
          rpPhase1->GetSessionInfo(sessionInfo);
        }
        break;
      case 20:
        if (rpPhase2) {
          rpPhase2->GetInboundSecurityAssociation(sa, 0);
          rpPhase2->GetOutboundSecurityAssociation(sa, 1);
        }
        break;
      case 21:
        if (rpPhase2) {
          rpPhase2->GetInitiatorClientIdentity(rpIdentity);
          rpPhase2->GetResponderClientIdentity(rpIdentity);
        }
        break;
      case 22:
        if (rpPhase2) {
          Phase2SessionInfo info;
          rpPhase2->GetInfo(info);
          rpPhase2->GetSessionInfo(sessionInfo);
          rpPhase2->GetState(value, other);
        }
        break;
      default: break;
    }
  }
  return 0;
}
