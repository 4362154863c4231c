/*
 * Turns numbered remote calls into operations on the IKE system, its negotiation engine and its
 * policy store. Dispatch picks a handler from the bits above the low byte of the call number; the
 * handler reads its arguments from the request, acts, and marshals the result into the reply. A
 * client reaches engine objects by walking: a step hands out a reference, and later calls quote it
 * to act on that object or to continue the walk. The one thing the dispatcher itself changes
 * between calls is the flag for an open change set, which pairs the store's begin with a single
 * end.
 */
#include "q2ike/rpc/server/rpcdispatcher.h"

#include <climits>
#include <cstring>
#include <new>

#include "mlib/log.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/rpc/server/rpcprotocol.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/namedobjectcontainer.h"

namespace {

using q2ikerpc::RefKind;

// What a handler gives for a call number its interface does not have.
constexpr std::int32_t kUnknownCall = INT32_MIN;

// The object a reference of the kind names, read from the request; -5 when the session does not
// hold it.
template <class T>
StatusCode LookUp(C_RPCCall& context, RefKind kind, TRefPointer<T>& rpObject) {
  std::uint32_t ref = 0;
  StatusCode status = context.Request().ReadU32BE(ref);
  if (status < 0) return status;
  TRefPointer<RefCountedObject> rpHeld;
  if ((status = context.References().Find(kind, ref, rpHeld)) < 0) return status;
  // The cast is unchecked, so T has to be the class that was handed out under this kind. A handler
  // that pairs a kind with the wrong T still compiles and then works on a wrongly typed object.
  rpObject = static_cast<T*>(rpHeld.Get());
  return MSUCCESS;
}

// The previous child of a walk: none for 0, else the held object of that reference.
template <class T>
StatusCode LookUpPrevious(C_RPCCall& context, RefKind kind, TRefPointer<T>& rpPrevious) {
  std::uint32_t ref = 0;
  StatusCode status = context.Request().ReadU32BE(ref);
  // For reference 0 this returns the successful status of the read and leaves rpPrevious unset,
  // which the walks take as a request for their first element.
  if (status < 0 || ref == 0) return status;
  TRefPointer<RefCountedObject> rpHeld;
  if ((status = context.References().Find(kind, ref, rpHeld)) < 0) return status;
  rpPrevious = static_cast<T*>(rpHeld.Get());
  return MSUCCESS;
}

// Gives the session a reference to the interface and writes the record that carries it. The
// reference comes first because it is the leading field of the record and the value the client
// quotes in later 0x3xx calls.
StatusCode HandOutInterface(C_RPCCall& context, C_NetworkInterface* networkInterface) {
  std::uint32_t ref = 0;
  StatusCode status = context.References().HandOut(RefKind::kNetworkInterface, networkInterface, ref);
  if (status < 0) return status;
  IPAddress address;
  std::uint16_t port = 0;
  if ((status = networkInterface->GetAddress(address)) < 0) return status;
  if ((status = networkInterface->GetIKEPort(port)) < 0) return status;
  return q2ikerpc::WriteNetworkInterfaceRecord(context.Reply(), ref, address, port, networkInterface->GetUID());
}

StatusCode HandOutPeer(C_RPCCall& context, C_Peer* peer) {
  std::uint32_t ref = 0;
  StatusCode status = context.References().HandOut(RefKind::kPeer, peer, ref);
  if (status < 0) return status;
  return q2ikerpc::WritePeerRecord(context.Reply(), ref, peer->GetAddress(), peer->GetPort(), peer->GetUID());
}

// Only a C_Phase1Session can tell its role. Any other kind of phase-1 session is reported as not
// the initiator, so false in a session record does not prove that this side is the responder.
bool IsInitiator(C_Phase1SessionBase* session) {
  auto* negotiating = dynamic_cast<C_Phase1Session*>(session);
  return negotiating != nullptr && negotiating->IsInitiator();
}

bool IsInitiator(C_Phase2Session* session) {
  auto* quickMode = dynamic_cast<C_QuickModeSession*>(session);
  return quickMode != nullptr && quickMode->State().IsInitiator();
}

// Serves both session kinds: the type of the session pointer selects the matching IsInitiator
// overload at compile time. The kind is passed separately and must agree with T, because LookUp
// later casts by it.
template <class T>
StatusCode HandOutSession(C_RPCCall& context, RefKind kind, T* session) {
  std::uint32_t ref = 0;
  StatusCode status = context.References().HandOut(kind, session, ref);
  if (status < 0) return status;
  return q2ikerpc::WriteSessionRecord(context.Reply(), ref, IsInitiator(session), session->GetUID());
}

// The phase-2 session of a phase-1 session after the previous one (the first for none): the
// session's own walk over its phase-2 sessions, in their order.
class NextPhase2Visitor : public C_EngineVisitor {
 public:
  explicit NextPhase2Visitor(C_Phase2Session* previous) : C_EngineVisitor(0), m_previous(previous) {}
  StatusCode VisitPhase2Session(C_Phase2Session* session) override {
    // This test stands before the comparison with m_previous, so the previous session itself is
    // not returned, only the one visited after it. With sessions A, B, C and previous A, visiting
    // A sets the flag and visiting B stores B and stops.
    if (m_seenPrevious) {
      m_rpNext = session;
      return MERR_NOT_FOUND;  // found: the walk ends here
    }
    if (session == m_previous) m_seenPrevious = true;
    return MSUCCESS;
  }
  StatusCode VisitPhase1Session(C_Phase1SessionBase*) override { return MSUCCESS; }
  StatusCode VisitPeer(C_Peer*) override { return MSUCCESS; }
  StatusCode VisitNetworkInterface(C_NetworkInterface*) override { return MSUCCESS; }
  TRefPointer<C_Phase2Session> m_rpNext;

 private:
  // Not counted as a reference: the caller's own reference keeps the previous session alive during
  // the walk. It must stay declared before m_seenPrevious, whose initializer reads it; members are
  // initialized in declaration order.
  C_Phase2Session* m_previous;
  // Starts true when there is no previous session, so the first one visited is the result. If the
  // previous session is no longer among those visited, it stays false and the walk ends without a
  // result.
  bool m_seenPrevious = m_previous == nullptr;
};

// The count is in 32-bit words, not bytes, and the words keep the machine's byte order. Copying
// with memcpy lets the source be a plain byte buffer of any alignment. No bounds are checked, so
// offset and count must fit the caller's buffer.
void CopyWords(std::uint32_t* words, const std::uint8_t* bytes, std::size_t count) {
  std::memcpy(words, bytes, count * 4);
}

// Reads a word by its byte offset within the record, whatever member lies there. The offset must
// be at most sizeof(SADescription) - 4.
std::uint32_t WordAt(const SADescription& record, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&record) + offset, 4);
  return value;
}

// The last three values have the same type, so the compiler does not notice swapped arguments: the
// order is bytes, packets, milliseconds.
void FillLifetime(SALifetime& lifetime, std::uint32_t flags, std::uint64_t bytes, std::uint64_t packets,
                  std::uint64_t milliseconds) {
  lifetime.LifetimeFlags = flags;
  lifetime.LifetimeBytes = bytes;
  lifetime.l2 = packets;
  lifetime.LifetimeMilliseconds = milliseconds;
}

// The record of one SA of a session; never its keys.
void FillSAInfo(SecurityAssociationInfo& info, const SADescription& record, std::uint32_t saType) {
  info.SPI = record.index.spi;
  std::memcpy(info.b1, record.index.destination, 4);
  info.SAType = saType;
  info.s1 = record.flags;
  info.s2 = record.idle_time;
  // The hard limits of the record become Lifetime and the soft limits RefreshLifetime.
  FillLifetime(info.Lifetime, record.hard_flags, record.hard_bytes, record.hard_packets, record.hard_time);
  FillLifetime(info.RefreshLifetime, record.soft_flags, record.soft_bytes, record.soft_packets, record.soft_time);
  switch (saType) {
    case SA_INFO_ISAKMP:
      // An ISAKMP record keeps its method in the mode word and its algorithms and key length in
      // the three words after it.
      info.AuthenticationMethod = record.mode;
      // The offsets 96, 100 and 104 are three consecutive 32-bit words and depend on the layout of
      // SADescription. Moving or resizing a member ahead of them changes what is reported here
      // without a compile error.
      info.EncryptionAlgorithm = WordAt(record, 96);
      info.HashAlgorithm = WordAt(record, 100);
      info.KeyLength = WordAt(record, 104);
      break;
    // AH and ESP share the first five fields, and the cipher fields are filled for ESP alone. For
    // AH they keep the values that SecurityAssociationInfo was constructed with.
    case SA_INFO_AH:
    case SA_INFO_ESP:
      info.EncapsulationMode = record.mode;
      info.t1 = record.dont_fragment_mode;
      info.t2 = record.ipsec.anti_replay;
      info.IntegrityAlgorithm = record.ipsec.authentication_algorithm;
      info.t3 = record.ipsec.replay_window;
      if (saType == SA_INFO_ESP) {
        info.CipherAlgorithm = record.ipsec.cipher;
        info.t4 = record.ipsec.iv_length;
        info.t5 = record.ipsec.padding_kind;
        info.CipherKeyLength = record.ipsec.cipher_key_length;
        info.t6 = record.ipsec.extra_padding;
        info.t7 = record.ipsec.alignment;
        info.t8 = record.ipsec.iv_mode;
      }
      break;
    case SA_INFO_IPCOMP:
      info.EncapsulationMode = record.mode;
      info.t1 = record.dont_fragment_mode;
      info.IPCompAlgorithm = record.compression_info.algorithm;
      break;
    // An SA of another type is still reported, with its SPI, destination, type and lifetimes but
    // without mode or algorithms.
    default: break;
  }
}

// Marshal reports through its status argument, which must start as success; this wrapper turns it
// into a return value so that handlers can end with it.
StatusCode WriteIdentity(OutputStream& out, C_Identity& identity) {
  StatusCode status = MSUCCESS;
  identity.Marshal(status, out);
  return status;
}

// Identities of a phase-2 session: byte 1 when absent, else byte 0 and the identity.
StatusCode WriteClientIdentity(OutputStream& out, C_Identity* identity) {
  if (identity == nullptr) return out.WriteByte(1);
  StatusCode status = out.WriteByte(0);
  if (status < 0) return status;
  return WriteIdentity(out, *identity);
}

StatusCode WriteObject(OutputStream& out, const C_NamedObject& object) {
  StatusCode status = MSUCCESS;
  object.Marshal(status, out);
  return status;
}

// Null when the session is of another class, which the handlers answer with MERR_UNSUPPORTED.
C_Phase1Session* Negotiating(C_Phase1SessionBase* session) { return dynamic_cast<C_Phase1Session*>(session); }
C_QuickModeSession* QuickMode(C_Phase2Session* session) { return dynamic_cast<C_QuickModeSession*>(session); }

}  // namespace

// A null system is accepted: the manager and the store then stay empty, and the handlers for
// interfaces 1, 2 and 7 answer MERR_WRONG_STATE.
C_IKERPCDispatcher::C_IKERPCDispatcher(C_IKESystemBase* system)
    : m_pSystem(system),
      m_rpManager(system != nullptr ? system->GetManager() : TRefPointer<C_Engine>()),
      m_rpPolicyStore(system != nullptr ? system->GetPolicyStore() : TRefPointer<C_PolicyStoreBase>()) {}

// Covers a dispatcher destroyed without a call to SessionEnded. After an earlier call the flag is
// already clear and nothing happens here.
C_IKERPCDispatcher::~C_IKERPCDispatcher() { SessionEnded(); }

void C_IKERPCDispatcher::SessionEnded() {
  if (!m_changeSetOpen) return;
  // Cleared before the store is called, so a second SessionEnded cannot end the same set twice.
  // The store needs no null check below, because the flag is set only by call 0x709, which
  // requires a store.
  m_changeSetOpen = false;
  LogWarning(GetGlobalLog(), 0, "The session ended with its policy store change set open: the set is dropped");
  StatusCode status = MSUCCESS;
  m_rpPolicyStore->EndChangeSet(status, false);
}

// Returns whether the call number exists, not whether the call succeeded. For example 0x305 >> 8
// is 3, so NetworkInterface gets it, while 0x3FF reaches the same handler and is refused there as
// unknown.
bool C_IKERPCDispatcher::Dispatch(std::uint32_t call, C_RPCCall& context, StatusCode& status) {
  StatusCode result = MERR_INVALID_ARGUMENT;
  switch (call >> 8) {
    case 1: result = System(call, context); break;
    case 2: result = Manager(call, context); break;
    case 3: result = NetworkInterface(call, context); break;
    case 4: result = Peer(call, context); break;
    case 5: result = Phase1Session(call, context); break;
    case 6: result = Phase2Session(call, context); break;
    case 7: result = PolicyStore(call, context); break;
    default: return false;
  }
  // A call number outside the tables of its interface.
  if (result == kUnknownCall) return false;
  // Written only for a known call; when the function returns false the caller's status is
  // untouched.
  status = result;
  return true;
}

StatusCode C_IKERPCDispatcher::System(std::uint32_t call, C_RPCCall& context) {
  // Comes before the check for a system, so an unknown number is reported as unknown even when
  // there is no system. No lower bound is needed, since Dispatch passes only numbers that begin
  // with this interface.
  if (call > 0x106) return kUnknownCall;
  if (m_pSystem == nullptr) return MERR_WRONG_STATE;
  OutputStream& out = context.Reply();
  StatusCode status = MSUCCESS;
  switch (call) {
    case 0x100: {
      IKEStatistics statistics;
      if ((status = m_pSystem->GetStatistics(statistics)) < 0) return status;
      return statistics.Marshal(out);
    }
    case 0x101: {
      SystemInfo info;
      if ((status = m_pSystem->GetSystemInfo(info)) < 0) return status;
      return info.Marshal(out);
    }
    case 0x102: return m_pSystem->RescanPolicy();
    case 0x103: {
      std::uint32_t mode = 0;
      if ((status = context.Request().ReadU32BE(mode)) < 0) return status;
      // The mode travels as an unsigned word but is signed: 0xFFFFFFFF on the wire becomes -1
      // here, and call 0x104 converts it back the same way.
      return m_pSystem->SetMode(static_cast<std::int32_t>(mode));
    }
    case 0x104: {
      std::int32_t mode = 0;
      if ((status = m_pSystem->GetMode(mode)) < 0) return status;
      return out.WriteU32BE(static_cast<std::uint32_t>(mode));
    }
    case 0x105: {
      TRefPointer<C_IKEEvent> rpEvent;
      if ((status = m_pSystem->GetNextEvent(rpEvent)) < 0) return status;
      rpEvent->Marshal(status, out);
      return status;
    }
    case 0x106: {
      TRefPointer<C_IKEEvent> rpEvent;
      C_IKEEvent::Unmarshal(status, rpEvent, context.Request());
      if (status < 0) return status;
      return m_pSystem->PostEvent(rpEvent);
    }
    default: return kUnknownCall;
  }
}

StatusCode C_IKERPCDispatcher::Manager(std::uint32_t call, C_RPCCall& context) {
  if (call > 0x201) return kUnknownCall;
  if (!m_rpManager) return MERR_WRONG_STATE;
  StatusCode status = MSUCCESS;
  switch (call) {
    case 0x200: {
      TRefPointer<C_NetworkInterface> rpPrevious, rpNext;
      // The walk keeps no cursor on the server. The client sends back the reference from the
      // preceding step, or 0 to start, and the engine finds the successor; its failure status is
      // what ends the walk for the client.
      if ((status = LookUpPrevious(context, RefKind::kNetworkInterface, rpPrevious)) < 0) return status;
      if ((status = m_rpManager->GetNextNetworkInterface(rpNext, rpPrevious)) < 0) return status;
      return HandOutInterface(context, rpNext);
    }
    case 0x201: {
      // Eight 32-bit words: bytes 0 to 15 go to the common counters and bytes 16 to 31 to Words.
      // The size has to match what GetStatistics fills, because only the bare array is passed.
      std::uint8_t counters[32];
      if ((status = m_rpManager->GetStatistics(counters)) < 0) return status;
      ManagerInfo info;
      CopyWords(info.Common.Counters, counters, 4);
      CopyWords(info.Words, counters + 16, 4);
      return info.Marshal(context.Reply());
    }
    default: return kUnknownCall;
  }
}

StatusCode C_IKERPCDispatcher::NetworkInterface(std::uint32_t call, C_RPCCall& context) {
  if (call > 0x305) return kUnknownCall;
  TRefPointer<C_NetworkInterface> rpInterface;
  // The object's reference is the first argument of every call of this interface. The counted
  // pointer keeps the object alive until the handler returns.
  StatusCode status = LookUp(context, RefKind::kNetworkInterface, rpInterface);
  if (status < 0) return status;
  InputStream& in = context.Request();
  OutputStream& out = context.Reply();
  switch (call) {
    case 0x300: {
      TRefPointer<C_Peer> rpPrevious, rpNext;
      if ((status = LookUpPrevious(context, RefKind::kPeer, rpPrevious)) < 0) return status;
      if ((status = rpInterface->GetNextPeer(rpNext, rpPrevious)) < 0) return status;
      return HandOutPeer(context, rpNext);
    }
    case 0x301: {
      std::uint8_t bytes[4];
      ByteArray view(bytes, 4);
      std::uint16_t port = 0;
      std::uint32_t exchangeType = 0;
      if ((status = in.ReadFully(view)) < 0) return status;
      if ((status = in.ReadU16BE(port)) < 0) return status;
      if ((status = in.ReadU32BE(exchangeType)) < 0) return status;
      // Neither the broadcast nor the unspecified address names a gateway.
      const bool allOnes = bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 0xFF && bytes[3] == 0xFF;
      const bool allZeros = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
      if (allOnes || allZeros) return MERR_INVALID_ARGUMENT;
      return rpInterface->NegotiatePhase1SA(IPAddress(bytes[0], bytes[1], bytes[2], bytes[3]), port, exchangeType);
    }
    case 0x302: return out.WriteByte(rpInterface->IsStopping() ? 1 : 0);
    case 0x303: return rpInterface->ExpireAllSAs();
    case 0x304: return rpInterface->ExpirePhase2SessionsForRescan();
    case 0x305: {
      // After the four common words, each remaining word goes to a field of its own, at offsets
      // 16, 20, 24 and 28. They are copied singly so that the reply structure need not keep these
      // fields adjacent.
      std::uint8_t counters[32];
      if ((status = rpInterface->GetStatistics(counters)) < 0) return status;
      NetworkInterfaceInfo info;
      CopyWords(info.Common.Counters, counters, 4);
      CopyWords(&info.SendFailures, counters + 16, 1);
      CopyWords(&info.NegotiateRequests, counters + 20, 1);
      CopyWords(&info.DatagramsReceived, counters + 24, 1);
      CopyWords(&info.DatagramsSent, counters + 28, 1);
      return info.Marshal(out);
    }
    default: return kUnknownCall;
  }
}

StatusCode C_IKERPCDispatcher::Peer(std::uint32_t call, C_RPCCall& context) {
  if (call > 0x402) return kUnknownCall;
  TRefPointer<C_Peer> rpPeer;
  StatusCode status = LookUp(context, RefKind::kPeer, rpPeer);
  if (status < 0) return status;
  switch (call) {
    case 0x400: {
      TRefPointer<C_Phase1SessionBase> rpPrevious, rpNext;
      if ((status = LookUpPrevious(context, RefKind::kPhase1Session, rpPrevious)) < 0) return status;
      if ((status = rpPeer->GetNextPhase1Session(rpNext, rpPrevious)) < 0) return status;
      return HandOutSession(context, RefKind::kPhase1Session, rpNext.Get());
    }
    case 0x401: {
      std::uint8_t flag = 0;
      if ((status = context.Request().ReadByte(flag)) < 0) return status;
      return rpPeer->ExpireAll(flag != 0);
    }
    case 0x402: {
      // Thirteen words: four common ones (bytes 0 to 15), six for p (16 to 39), then three single
      // counters at 40, 44 and 48, which ends at 52.
      std::uint8_t counters[52];
      if ((status = rpPeer->GetStatistics(counters)) < 0) return status;
      PeerInfo info;
      CopyWords(info.Common.Counters, counters, 4);
      CopyWords(info.p, counters + 16, 6);
      CopyWords(&info.Phase1Starts, counters + 40, 1);
      CopyWords(&info.PacketsReceived, counters + 44, 1);
      CopyWords(&info.PacketsSent, counters + 48, 1);
      return info.Marshal(context.Reply());
    }
    default: return kUnknownCall;
  }
}

StatusCode C_IKERPCDispatcher::Phase1Session(std::uint32_t call, C_RPCCall& context) {
  if (call > 0x50A) return kUnknownCall;
  TRefPointer<C_Phase1SessionBase> rpSession;
  StatusCode status = LookUp(context, RefKind::kPhase1Session, rpSession);
  if (status < 0) return status;
  OutputStream& out = context.Reply();
  switch (call) {
    case 0x500: {
      TRefPointer<C_Phase2Session> rpPrevious;
      if ((status = LookUpPrevious(context, RefKind::kPhase2Session, rpPrevious)) < 0) return status;
      NextPhase2Visitor visitor(rpPrevious);
      // The returned status is of no use here, since the visitor stops the walk with
      // MERR_NOT_FOUND precisely when it has found a session. Success is judged by m_rpNext
      // instead.
      rpSession->VisitPhase2Sessions(visitor);
      if (!visitor.m_rpNext) return MERR_NOT_FOUND;
      return HandOutSession(context, RefKind::kPhase2Session, visitor.m_rpNext.Get());
    }
    // Expiry is offered by the base class, so these calls, like the walk above, must stay ahead of
    // the cast below; otherwise sessions that are not negotiating could not be expired remotely.
    case 0x503: return rpSession->Expire();
    case 0x504: return rpSession->ExpirePhase2Sessions();
    default: break;
  }
  // The other calls ask what only a negotiating session knows.
  C_Phase1Session* session = Negotiating(rpSession);
  if (session == nullptr) return MERR_UNSUPPORTED;
  switch (call) {
    case 0x501: return out.WriteU32BE(session->GetExchangeType());
    case 0x502: {
      std::uint32_t step = 0;
      // GetStatus delivers two values, the step through its argument and the progress as its
      // result. The step goes out first, and the client has to read them in that order.
      const std::uint32_t progress = session->GetStatus(step);
      if ((status = out.WriteU32BE(step)) < 0) return status;
      return out.WriteU32BE(progress);
    }
    case 0x505: {
      Phase1SessionStatistics statistics;
      if ((status = session->GetStatistics(statistics)) < 0) return status;
      // The first four list counters become the common counters and the fifth goes to w7; the rest
      // of the reply comes from the session's statistics.
      std::uint32_t list[5];
      session->GetPhase2ListCounters(list);
      Phase1SessionInfo info;
      for (int i = 0; i < 4; ++i) info.Common.Counters[i] = list[i];
      info.w1 = statistics.ReceivedMessages;
      info.w2 = statistics.DuplicateMessages;
      info.w3 = statistics.InformationalMessages;
      info.w4 = statistics.TransactionMessages;
      info.w5 = statistics.NotificationsSent;
      info.w6 = statistics.DeletesSent;
      info.w7 = list[4];
      info.q1 = statistics.SAStartTime;
      info.BytesProcessed = statistics.ProtectedBytes;
      info.q3 = statistics.ProtectedMessages;
      info.DerivedKeyCount = statistics.Phase2KeysDerived;
      info.Flag = statistics.CryptoLibraryFlag != 0;
      return info.Marshal(out);
    }
    case 0x506: {
      SADescription record{};
      if ((status = session->GetSAParameters(record)) < 0) return status;
      SecurityAssociationInfo info;
      FillSAInfo(info, record, SA_INFO_ISAKMP);
      std::memset(&record, 0, sizeof record);
      return info.Marshal(out);
    }
    case 0x507: {
      SessionInfo info;
      if ((status = session->GetInfo(info)) < 0) return status;
      return info.Marshal(out);
    }
    case 0x508:
    case 0x509: {
      TRefPointer<C_Identity> rpIdentity =
          call == 0x508 ? session->GetInitiatorIdentity() : session->GetResponderIdentity();
      // A missing identity is an error for a phase-1 session, unlike phase 2, where absence is a
      // regular answer with a marker byte.
      if (!rpIdentity) return kIdentityNotAvailable;
      return WriteIdentity(out, *rpIdentity);
    }
    case 0x50A: {
      // The peer's certificate as the manager's credential search finds it; the search's
      // failure is the call's.
      DynamicByteArray certificate(false);
      std::uint32_t encoding = 0;
      if ((status = session->GetPeerCertificate(certificate, encoding)) < 0) return status;
      if ((status = out.WriteU32BE(encoding)) < 0) return status;
      if ((status = out.WriteU32BE(certificate.Size())) < 0) return status;
      // An empty certificate is still a success: the client receives the encoding and a length of
      // 0, and no bytes follow.
      if (certificate.Size() == 0) return MSUCCESS;
      return out.Write(certificate);
    }
    default: return kUnknownCall;
  }
}

StatusCode C_IKERPCDispatcher::Phase2Session(std::uint32_t call, C_RPCCall& context) {
  if (call > 0x608) return kUnknownCall;
  TRefPointer<C_Phase2Session> rpSession;
  StatusCode status = LookUp(context, RefKind::kPhase2Session, rpSession);
  if (status < 0) return status;
  OutputStream& out = context.Reply();
  switch (call) {
    // Expiry and the two client identities come from the base class and work for any phase-2
    // session. The calls after the cast need a quick mode session.
    case 0x602: return rpSession->Expire();
    case 0x606: return WriteClientIdentity(out, rpSession->InitiatorIdentity());
    case 0x607: return WriteClientIdentity(out, rpSession->ResponderIdentity());
    default: break;
  }
  C_QuickModeSession* session = QuickMode(rpSession);
  if (session == nullptr) return MERR_UNSUPPORTED;
  switch (call) {
    case 0x600: return out.WriteU32BE(session->GetExchangeType());
    case 0x601: {
      std::uint32_t step = 0;
      const std::uint32_t progress = session->GetState(step);
      if ((status = out.WriteU32BE(step)) < 0) return status;
      return out.WriteU32BE(progress);
    }
    case 0x603: {
      Phase2SessionInfo info;
      if ((status = session->GetStatistics(info)) < 0) return status;
      return info.Marshal(out);
    }
    case 0x604:
    case 0x605: {
      // The index is a single byte chosen by the client and is not checked here; an index the
      // session refuses comes back as the status of the getter.
      std::uint8_t index = 0;
      if ((status = context.Request().ReadByte(index)) < 0) return status;
      SADescription record{};
      status = call == 0x604 ? session->GetInboundSA(record, index) : session->GetOutboundSA(record, index);
      if (status < 0) return status;
      SecurityAssociationInfo info;
      // The type comes from the record itself, because a phase-2 SA may be AH, ESP or IPComp,
      // whereas call 0x506 always describes an ISAKMP SA.
      FillSAInfo(info, record, record.index.sa_type);
      std::memset(&record, 0, sizeof record);
      return info.Marshal(out);
    }
    case 0x608: {
      SessionInfo info;
      if ((status = session->GetSessionInfo(info)) < 0) return status;
      return info.Marshal(out);
    }
    default: return kUnknownCall;
  }
}

StatusCode C_IKERPCDispatcher::PolicyStore(std::uint32_t call, C_RPCCall& context) {
  if (call > 0x70A) return kUnknownCall;
  if (!m_rpPolicyStore) return MERR_WRONG_STATE;
  C_PolicyStoreBase& store = *m_rpPolicyStore;
  InputStream& in = context.Request();
  OutputStream& out = context.Reply();
  StatusCode status = MSUCCESS;
  std::uint32_t type = 0;
  q2ikerpc::RpcString name;
  TRefPointer<C_NamedObject> rpObject;
  // Every call from 0x702 reads its type first, then (0x702, 0x704, 0x705) a name.
  if (call >= 0x702 && call <= 0x707) {
    if ((status = in.ReadU32BE(type)) < 0) return status;
    if ((call == 0x702 || call == 0x704 || call == 0x705) && (status = q2ikerpc::ReadString(in, name)) < 0)
      return status;
  }
  switch (call) {
    case 0x700: {
      PolicyStoreStatistics statistics;
      store.GetStatistics(status, statistics);
      if (status < 0) return status;
      return statistics.Marshal(out);
    }
    case 0x701: {
      UnmarshalNamedObject(status, rpObject, in);
      if (status < 0) return status;
      return StoreNamedObject(store, rpObject);
    }
    case 0x702: return EraseNamedObject(store, type, name);
    case 0x703: return ClearNamedObjects(store, type);
    case 0x704:
      if ((status = store.FindObject(rpObject, type, name)) < 0) return status;
      return WriteObject(out, *rpObject);
    case 0x705: {
      TRefPointer<C_NamedObject> rpNext;
      // The client names its position by type and name, so the object is looked up again before
      // its successor is sought. If it has been erased meanwhile, the lookup's failure is returned
      // and the client has to start again with 0x706.
      if ((status = store.FindObject(rpObject, type, name)) < 0) return status;
      if ((status = GetNextNamedObject(store, rpNext, type, rpObject)) < 0) return status;
      return WriteObject(out, *rpNext);
    }
    case 0x706:
      if ((status = GetNextNamedObject(store, rpObject, type, nullptr)) < 0) return status;
      return WriteObject(out, *rpObject);
    case 0x707: {
      NamedObjectContainerStatistics statistics;
      if ((status = store.GetContainerStatistics(statistics, type)) < 0) return status;
      return statistics.Marshal(out);
    }
    case 0x708: {
      // The verdict travels as payload and the status only tells whether the check could be
      // carried out, so a client must look at both.
      E_PolicyStoreState state = POLICY_STORE_VALID;
      store.ValidatePolicyStoreConfiguration(status, state);
      if (status < 0) return status;
      return out.WriteU32BE(state);
    }
    case 0x709:
      if (m_changeSetOpen) return MERR_WRONG_STATE;
      if (store.BeginChangeSet(status) < 0) return status;
      // Set only after the store has accepted the begin; a failed begin leaves nothing for 0x70A
      // or SessionEnded to end.
      m_changeSetOpen = true;
      return MSUCCESS;
    case 0x70A: {
      // One byte: nonzero commits the set, zero drops it.
      std::uint8_t commit = 0;
      // If the byte cannot be read the set stays open, and the client may send the call again.
      if ((status = in.ReadByte(commit)) < 0) return status;
      if (!m_changeSetOpen) return MERR_WRONG_STATE;
      // Cleared whatever EndChangeSet returns: a failed commit is not retried, and the end of the
      // session does not end the set once more.
      m_changeSetOpen = false;
      return store.EndChangeSet(status, commit != 0);
    }
    default: return kUnknownCall;
  }
}

StatusCode C_IKERPCDispatcherFactory::CreateDispatcher(TAutoPointer<C_RPCDispatcher>& apDispatcher) {
  auto* dispatcher = new (std::nothrow) C_IKERPCDispatcher(m_pSystem);
  if (dispatcher == nullptr) {
    LogAllocationFailure("apDispatcher", "q2ike/rpc/server/rpcdispatcher", __LINE__);
    return MERR_NO_MEMORY;
  }
  // Reached only with a constructed dispatcher; on allocation failure the caller's pointer is left
  // as it was.
  apDispatcher = dispatcher;
  return MSUCCESS;
}
