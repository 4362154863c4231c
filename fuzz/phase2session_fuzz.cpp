// Messages under an established phase-1 session, as the quick-mode responder and the transaction
// exchange meet them: the input is the payload chain after the HASH payload, which the fuzzer's
// side protects as a peer would (its HASH computed over the chain, encrypted with the IV of the
// message ID), so the payload readers behind the hash check see it. The first input byte picks
// quick mode or the transaction; the next four are the message ID. The engine's clock stands still.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_engine.h"
#include "q2ike/engine/phase1/keyderivation.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/engine/psk_phase1_manager.h"

namespace {

C_SAParameters IsakmpRecord() {
  C_SAParameters r;
  SetSAType(r, SA_TYPE_ISAKMP);
  SetISAKMPEncryptionAlgorithm(r, 7);
  SetISAKMPHashAlgorithm(r, 2);
  SetISAKMPAuthenticationMethod(r, 1);
  SetISAKMPKeyLength(r, 128);
  r.HasGroupDescription = 1;
  r.GroupDescription = 2;
  return r;
}

C_SAParameters EspRecord() {
  C_SAParameters r;
  SetSAType(r, SA_TYPE_ESP);
  r.Description.mode = 1;
  r.Description.ipsec.cipher = 12;
  r.Description.ipsec.cipher_key_length = 128;
  r.Description.ipsec.authentication_algorithm = 3;
  r.NonceSize = 16;
  return r;
}

class Phase2Manager : public C_ManagerPhase2Session {
 public:
  StatusCode ChooseProposal(const C_ProposalList&, C_SAParametersList& chosen, std::int32_t&) override {
    StatusCode status = MSUCCESS;
    chosen.Append(status, EspRecord());
    return status;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t) override { return 0; }
};

class Manager : public enginetest::PskPhase1Manager<> {
 public:
  Manager() : PskPhase1Manager(IsakmpRecord(), "fuzz secret") {}
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase2Session>& apSession) override {
    apSession = new Phase2Manager();
    return MSUCCESS;
  }
  // Whatever the peer offers, ours is taken.
  StatusCode ChooseProposal(const C_ProposalList&, C_SAParametersList& chosen, std::int32_t&) override {
    StatusCode status = MSUCCESS;
    chosen.Append(status, IsakmpRecord());
    return status;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t) override { return 0; }
  bool XAUTHEnabled() override { return true; }
  bool ModeConfigEnabled() override { return true; }
  bool ContivityInteropEnabled() override { return contivity; }
  bool contivity = false;
};

class PeerManager : public C_ManagerPeer {
 public:
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*, TAutoPointer<C_ManagerPhase1Session>&) override {
    return MERR_INVALID_ARGUMENT;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
};

class InterfaceManager : public C_ManagerInterface {
 public:
  void SetNetworkInterface(C_NetworkInterface*) override {}
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerPeer>&) override {
    return MERR_INVALID_ARGUMENT;
  }
  StatusCode InterfaceStopped() override { return MSUCCESS; }
  StatusCode Rebuild() override { return MSUCCESS; }
};

struct World : fuzzengine::FuzzEngine {
  TRefPointer<C_Peer> rpClientPeer;
  TRefPointer<C_Peer> rpGatewayPeer;
  TRefPointer<C_Phase1Session> client;
  TRefPointer<C_Phase1Session> gateway;
  bool ok = false;

  TRefPointer<C_Peer> MakePeer() {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerPeer> apManager(new PeerManager());
    TRefPointer<C_Peer> rp = new C_Peer(status, rpInterface.Get(), apManager, IPAddress(127, 0, 0, 1), 500);
    return status >= 0 ? rp : TRefPointer<C_Peer>();
  }

  World() {
    TAutoPointer<C_ManagerInterface> apInterfaceManager(new InterfaceManager());
    if (!Start(2, apInterfaceManager)) return;
    StatusCode status = MSUCCESS;
    rpClientPeer = MakePeer();
    rpGatewayPeer = MakePeer();
    if (!rpClientPeer || !rpGatewayPeer) return;
    TAutoPointer<C_ManagerPhase1Session> apClient(new Manager());
    TAutoPointer<C_ManagerPhase1Session> apGateway(new Manager());
    TDynamicString reason;
    client = new C_Phase1Session(status, rpClientPeer.Get(), apClient, reason, 2, nullptr);
    if (status < 0) return;
    gateway = new C_Phase1Session(status, rpGatewayPeer.Get(), apGateway, client->GetInitiatorCookie());
    if (status < 0) return;
    C_Phase1Session* from = client.Get();
    C_Phase1Session* to = gateway.Get();
    for (int i = 0; i < 6; ++i) {
      DynamicByteArray message;
      if (message.Assign(from->Outgoing().Message(), false) < 0) return;
      Cookie responder;
      std::memcpy(responder.data(), message.Data() + 8, 8);
      if (responder != Cookie{}) to->AcceptResponderCookie(responder);
      if (to->ProcessPacket(message) < 0) return;
      C_Phase1Session* swap = from;
      from = to;
      to = swap;
    }
    ok = client->State().GetState() == STATE_DONE && gateway->State().GetState() == STATE_DONE;
  }

  // HDR*, HASH, then the chain; protected as the session's peer would protect it.
  bool Protect(C_Phase1Session& session, std::uint8_t exchangeType, const std::uint8_t id[4], const uint8_t* chain,
               size_t size, DynamicByteArray& out) {
    const std::uint32_t hashSize = session.m_crypto.m_hashLength;
    C_CookiePair cookies = session.Cookies();
    std::uint8_t header[28] = {};
    std::memcpy(header, cookies.initiator, 8);
    std::memcpy(header + 8, cookies.responder, 8);
    header[16] = NEXT_PAYLOAD_HASH;
    header[17] = 0x10;
    header[18] = exchangeType;
    std::memcpy(header + 20, id, 4);
    if (out.Assign(ConstByteArray(header, 28), false) < 0) return false;
    const std::uint8_t next = size > 0 ? chain[0] : 0;
    const std::uint32_t hashLength = 4 + hashSize;
    const std::uint8_t hashHeader[4] = {next, 0, static_cast<std::uint8_t>(hashLength >> 8),
                                        static_cast<std::uint8_t>(hashLength)};
    if (out.Append(ConstByteArray(hashHeader, 4)) < 0) return false;
    const std::uint32_t hashAt = out.Size();
    if (out.SetSize(hashAt + hashSize, true) < 0) return false;
    const ConstByteArray rest(size > 1 ? chain + 1 : chain, size > 1 ? static_cast<std::uint32_t>(size - 1) : 0);
    if (out.Append(rest) < 0) return false;
    DynamicByteArray hash(true);
    const ConstByteArray pieces[2] = {ConstByteArray(id, 4), rest};
    if (ComputePrf(*session.m_crypto.m_rpSKEYID_a, pieces, rest.Size() > 0 ? 2 : 1, hash) < 0) return false;
    std::memcpy(out.Data() + hashAt, hash.Data(), hashSize);
    WriteU32(out.Data() + 24, out.Size());
    DynamicByteArray iv;
    if (session.DeriveMessageIV(id, iv) < 0) return false;
    return EncryptMessage(session, out, iv, false) >= 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the process's life: the engine's threads outlive any static destructor's order.
  static World& world = *new World();
  if (!world.ok || size < 5) return 0;
  std::uint8_t id[4];
  std::memcpy(id, data + 1, 4);
  if (id[0] == 0 && id[1] == 0 && id[2] == 0 && id[3] == 0) id[3] = 1;
  DynamicByteArray message;
  if ((data[0] & 1) == 0) {
    // Quick mode: a new responder for the message ID under the gateway's phase-1 session.
    if (!world.Protect(*world.client, EXCHANGE_QUICK_MODE, id, data + 5, size - 5, message)) return 0;
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerPhase2Session> apManager(new Phase2Manager());
    MessageID messageId;
    std::memcpy(messageId.data(), id, 4);
    TRefPointer<C_QuickModeSession> responder =
        new C_QuickModeSession(status, world.gateway.Get(), apManager, messageId);
    if (status >= 0) (void)responder->ProcessMessage(message);
  } else {
    // The transaction exchange of the client, with or without Contivity interoperation; a
    // failure would tear the session down, so the state is set back afterwards.
    static_cast<Manager*>(world.client->m_apManager.Get())->contivity = (data[0] & 2) != 0;
    if (!world.Protect(*world.gateway, EXCHANGE_TRANSACTION, id, data + 5, size - 5, message)) return 0;
    StatusCode status = MSUCCESS;
    C_ReceivedMessage received(status, message);
    if (status >= 0) {
      world.client->m_rpTransaction = new ModeConfigTransaction(status, world.client.Get());
      if (status >= 0) (void)world.client->m_rpTransaction->ReceiveMessage(received);
    }
  }
  return 0;
}
