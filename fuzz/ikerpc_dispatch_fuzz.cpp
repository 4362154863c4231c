// The IKE RPC dispatcher's reading of a client's requests: frames of call number, length and
// payload, each run through the service's dispatcher with the session's references, against the
// real negotiation engine (no interface in its list) and one real network interface that admits
// no peer, a phase-1 session with two phase-2 sessions (one with a responder client identity),
// a system that answers from fixed values, and a policy store of its own for each input (its
// file in memory), so that the store's calls and its change sets are read too; a set an input
// leaves open is dropped with the session. Everything a call hands out stays in the references;
// a reply never outgrows what a call can write.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz_engine.h"
#include "mlib/bytearraystream.h"
#include "q2ike/database/policystore.h"
#include "q2ike/database/smallsecurestore/securestorefile.h"
#include "q2ike/engine/engine_fakes.h"
#include "q2ike/rpc/server/rpcdispatcher.h"
#include "q2ike/system/eventqueue.h"
#include "q2ike/util/identity.h"
#include "memory_files.h"

namespace {

using q2ikerpc::RefKind;

class NoPeers : public C_ManagerInterface {
 public:
  void SetNetworkInterface(C_NetworkInterface*) override {}
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerPeer>&) override {
    return MERR_NOT_FOUND;
  }
  StatusCode InterfaceStopped() override { return MSUCCESS; }
  StatusCode Rebuild() override { return MSUCCESS; }
};

class Phase2 : public C_Phase2Session {
 public:
  Phase2(std::uint32_t uid, C_Identity* idcr) : m_uid(uid), m_idcr(idcr) {}
  std::uint32_t GetUID() const override { return m_uid; }
  MessageID GetMessageID() const override { return {}; }
  bool IsComplete() const override { return true; }
  const TConstString& GetReasonText() const override { return m_reason; }
  bool HasSameSelectors(C_NegotiationRequest*) override { return false; }
  bool HasMadeNoProgress(std::uint64_t) override { return false; }
  bool IsEstablished() override { return true; }
  StatusCode OwnsSPI(bool& owns, std::uint8_t, std::uint32_t) override {
    owns = false;
    return MSUCCESS;
  }
  StatusCode Expire() override { return MSUCCESS; }
  StatusCode DoTimedWork(std::uint64_t) override { return MSUCCESS; }
  C_Identity* ResponderIdentity() override { return m_idcr.Get(); }

 private:
  std::uint32_t m_uid;
  TRefPointer<C_Identity> m_idcr;
  TStaticString<8> m_reason;
};

class Phase1 : public enginetest::FakePhase1 {
 public:
  Phase1() : FakePhase1(31, Cookie{}, "") {}
  StatusCode VisitPhase2Sessions(C_EngineVisitor& visitor) override {
    for (const TRefPointer<Phase2>& session : phase2) {
      const StatusCode status = visitor.VisitPhase2Session(session.Get());
      if (status < 0) return status;
    }
    return MSUCCESS;
  }
  std::vector<TRefPointer<Phase2>> phase2;
};

class FixedSystem : public C_IKESystemBase {
 public:
  explicit FixedSystem(C_Engine* engine) { m_rpManager = engine; }
  void SetPolicyStore(C_PolicyStoreBase* store) { m_rpPolicyStore = store; }
  StatusCode GetSystemInfo(SystemInfo& info) override { return FillText(info.Service); }
  StatusCode GetStatistics(IKEStatistics&) override { return MSUCCESS; }
  StatusCode GetMode(std::int32_t& mode) override {
    mode = m_mode;
    return MSUCCESS;
  }
  StatusCode SetMode(std::int32_t mode) override {
    m_mode = mode;
    return MSUCCESS;
  }
  StatusCode GetNextEvent(TRefPointer<C_IKEEvent>&) override { return MERR_NOT_FOUND; }
  StatusCode RescanPolicy() override { return MSUCCESS; }
  StatusCode PostEvent(C_IKEEvent*) override { return MSUCCESS; }

 private:
  static StatusCode FillText(VersionInfo& info) { return info.BuildDate.Assign(TStringRef("fixed")); }
  std::int32_t m_mode = 0;
};

struct World {
  fuzzengine::FuzzEngine engine;
  TRefPointer<FixedSystem> system;
  TRefPointer<Phase1> phase1 = new Phase1();
  bool ok = false;

  World() {
    TAutoPointer<C_ManagerInterface> apManager(new NoPeers());
    if (!engine.Start(2, apManager)) return;
    system = new FixedSystem(engine.rpEngine.Get());
    StatusCode status = MSUCCESS;
    TRefPointer<C_Identity> idcr(new C_IdentityIPv4(status, IPAddress(10, 1, 2, 3), 17, 500));
    phase1->phase2 = {new Phase2(41, nullptr), new Phase2(42, idcr)};
    ok = status >= 0;
  }
};

// The largest reply a call of the tables writes: a record, an identity or a marshalled object
// of the store's. An object the input stored itself comes back at most a few times as large as
// the input that carried it.
constexpr std::uint32_t kLargestReply = 4096;

std::uint32_t ReadWord(const std::uint8_t* data, std::size_t size, std::size_t& at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | (at < size ? data[at++] : 0);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  if (!world->ok) std::abort();
  q2ikerpc::RemoteReferences refs;
  std::uint32_t ref = 0;
  // The first references of the session: the interface 0x10000000, the phase-1 session 0x30000001.
  if (refs.HandOut(RefKind::kNetworkInterface, world->engine.rpInterface.Get(), ref) < 0 ||
      refs.HandOut(RefKind::kPhase1Session, world->phase1.Get(), ref) < 0)
    std::abort();
  MemoryFiles files;
  TRefPointer<C_PolicyStore> store;
  {
    std::uint8_t key[32] = {7};
    StatusCode status = MSUCCESS;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    C_PolicyStore::Create(status, reason, store, TStringRef("fuzz"), ConstByteArray(key, sizeof key), nullptr, 1,
                          &files);
    if (status < 0) std::abort();
  }
  world->system->SetPolicyStore(store.Get());
  C_IKERPCDispatcher dispatcher(world->system.Get());
  DynamicByteArray replyBytes(false);
  ExpandingByteArrayOutputStream reply(replyBytes);
  ByteArrayInputStream request;
  std::size_t at = 0;
  while (at < size) {
    const std::uint32_t call = ReadWord(data, size, at);
    std::uint32_t length = ReadWord(data, size, at);
    if (length > size - std::min(at, size)) length = static_cast<std::uint32_t>(size - std::min(at, size));
    ConstByteArray payload(data + at, length);
    at += length;
    request.SetByteArray(payload);
    reply.SetPosition(0);
    C_RPCCall context(request, reply, refs);
    StatusCode status = MSUCCESS;
    dispatcher.Dispatch(call, context, status);
    if (reply.GetByteArray().Size() > kLargestReply + 4 * size) std::abort();
  }
  return 0;
}
