// Received datagrams as a phase-1 session's receive path meets them: a responder waiting for its
// first message (main or aggressive mode, by the header), the same with the certificate classes
// (RSA signature, RSA encryption, revised RSA encryption; key containers that copy their input, so
// the encrypted payloads are read past the public-key operation), and a main-mode initiator
// waiting for MM2 whose responder cookie the datagram names. The engine's clock stands still.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_engine.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/engine/cert_phase1_manager.h"
#include "q2ike/engine/psk_phase1_manager.h"

namespace {

C_SAParameters Record(std::uint32_t method = 1) {
  C_SAParameters r;
  SetSAType(r, SA_TYPE_ISAKMP);
  SetISAKMPEncryptionAlgorithm(r, 5);
  SetISAKMPHashAlgorithm(r, 2);
  SetISAKMPAuthenticationMethod(r, method);
  r.HasGroupDescription = 1;
  r.GroupDescription = 2;
  r.Description.hard_flags = SA_LIFETIME_SECONDS;
  r.Description.hard_time = 28800000;
  return r;
}

class FuzzManager : public enginetest::PskPhase1Manager<> {
 public:
  FuzzManager() : PskPhase1Manager(Record(), "fuzz secret") {}
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest*, TAutoPointer<C_ManagerPhase2Session>&) override {
    return MERR_INVALID_ARGUMENT;
  }
  std::uint32_t NATTraversalModeMap() override { return 1u << 11; }
};

// A certificate class with transparent keys.
class FuzzCertManager : public enginetest::CertPhase1Manager<> {
 public:
  explicit FuzzCertManager(std::uint32_t method)
      : CertPhase1Manager(Record(method), new enginetest::TransparentContainer(),
                          new enginetest::TransparentContainer(), Flags()) {
    m_transparentPeer = true;
  }
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest*, TAutoPointer<C_ManagerPhase2Session>&) override {
    return MERR_INVALID_ARGUMENT;
  }
  static enginetest::CertificateFlags Flags() {
    enginetest::CertificateFlags flags;
    flags.sendCertRequest = true;
    flags.allowUnencrypted = true;
    return flags;
  }
};

class FuzzPeerManager : public C_ManagerPeer {
 public:
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    apSession = new FuzzManager();
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
};

class FuzzInterfaceManager : public C_ManagerInterface {
 public:
  void SetNetworkInterface(C_NetworkInterface*) override {}
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerPeer>& apPeer) override {
    apPeer = new FuzzPeerManager();
    return MSUCCESS;
  }
  StatusCode InterfaceStopped() override { return MSUCCESS; }
  StatusCode Rebuild() override { return MSUCCESS; }
};

struct World : fuzzengine::FuzzEngine {
  TRefPointer<C_Peer> rpPeer;
  bool ok = false;

  World() {
    TAutoPointer<C_ManagerInterface> apInterfaceManager(new FuzzInterfaceManager());
    if (!Start(4, apInterfaceManager)) return;
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerPeer> apPeerManager(new FuzzPeerManager());
    rpPeer = new C_Peer(status, rpInterface.Get(), apPeerManager, IPAddress(127, 0, 0, 1), 500);
    ok = status >= 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the process's life: the engine's threads outlive any static destructor's order.
  static World& world = *new World();
  if (!world.ok || size < 28) return 0;
  const ConstByteArray datagram(data, static_cast<uint32_t>(size));
  if (CheckISAKMPHeader(datagram) < 0) return 0;
  Cookie initiator;
  std::memcpy(initiator.data(), data, 8);
  initiator[7] |= 1;
  {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerPhase1Session> apManager(new FuzzManager());
    TRefPointer<C_Phase1Session> responder = new C_Phase1Session(status, world.rpPeer.Get(), apManager, initiator);
    if (status >= 0) (void)responder->ProcessPacket(datagram);
    // A second datagram after a successful first one: the same bytes are a duplicate.
    if (status >= 0 && responder->State().GetState() != STATE_DEAD) (void)responder->ProcessPacket(datagram);
  }
  for (std::uint32_t method : {3u, 4u, 5u}) {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerPhase1Session> apManager(new FuzzCertManager(method));
    TRefPointer<C_Phase1Session> responder = new C_Phase1Session(status, world.rpPeer.Get(), apManager, initiator);
    if (status >= 0) (void)responder->ProcessPacket(datagram);
  }
  {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerPhase1Session> apManager(new FuzzManager());
    TDynamicString reason;
    TRefPointer<C_Phase1Session> mainInitiator =
        new C_Phase1Session(status, world.rpPeer.Get(), apManager, reason, 2, nullptr);
    Cookie responderCookie;
    std::memcpy(responderCookie.data(), data + 8, 8);
    if (status >= 0 && mainInitiator->AcceptResponderCookie(responderCookie)) (void)mainInitiator->ProcessPacket(datagram);
  }
  return 0;
}
