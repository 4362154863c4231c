/*
 * Carries out the operations on a remote phase-2 session as calls on the reference the proxy owns.
 * Getters decode the reply into the caller's variables through a lambda, and the two private
 * helpers serve pairs of calls that differ only in function number: the client identities and the
 * inbound and outbound SAs. It lists no children, so it ends the chain of proxies that starts at
 * the network interface.
 */
#include "q2ike/rpc/client/rpcphase2session.h"

#include <utility>

#include "q2ike/rpc/client/rpclisting.h"
#include "q2ike/rpc/client/rpcphase1session.h"

using q2ikerpc::client::CallOnReference;
using q2ikerpc::client::NoReply;
using q2ikerpc::client::NothingMore;

namespace {

// The names match those of the phase-1 proxy but the order does not: GetState is function 1 and
// Expire function 2 here, against 2 and 3 there. Adding 0x100 to a phase-1 number therefore gives
// the wrong call.
constexpr std::uint32_t kCallGetExchangeType = 0x600;
constexpr std::uint32_t kCallGetState = 0x601;
constexpr std::uint32_t kCallExpire = 0x602;
constexpr std::uint32_t kCallGetInfo = 0x603;
constexpr std::uint32_t kCallGetInboundSA = 0x604;
constexpr std::uint32_t kCallGetOutboundSA = 0x605;
constexpr std::uint32_t kCallGetInitiatorClientIdentity = 0x606;
constexpr std::uint32_t kCallGetResponderClientIdentity = 0x607;
constexpr std::uint32_t kCallGetSessionInfo = 0x608;

}  // namespace

// The reference on the phase-1 proxy extends up the chain: that proxy holds its peer, and the peer
// its interface, so one phase-2 proxy keeps all three alive.
C_RPCPhase2Session::C_RPCPhase2Session(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCPhase1Session>& rpPhase1,
                                       bool initiator, std::uint32_t uid)
    : m_initiator(initiator), m_uid(uid), m_remoteRef(std::move(remoteRef)), m_rpPhase1(rpPhase1) {}

C_RPCPhase2Session::~C_RPCPhase2Session() = default;

StatusCode C_RPCPhase2Session::GetExchangeType(std::uint32_t& type) {
  return CallOnReference(m_remoteRef, kCallGetExchangeType, NothingMore, [&](InputStream& in) -> StatusCode {
    // The local keeps the caller's type unchanged when the read fails.
    std::uint32_t value = 0;
    StatusCode status = in.ReadU32BE(value);
    if (status >= 0) type = value;
    return status;
  });
}

StatusCode C_RPCPhase2Session::Expire() { return CallOnReference(m_remoteRef, kCallExpire, NothingMore, NoReply); }

StatusCode C_RPCPhase2Session::GetState(std::uint32_t& progress, std::uint32_t& step) {
  return CallOnReference(m_remoteRef, kCallGetState, NothingMore, [&](InputStream& in) -> StatusCode {
    // Step comes before progress on the wire, opposite to the parameters. A reply of 2 then 1
    // means step 2, progress 1.
    StatusCode status = in.ReadU32BE(step);
    if (status >= 0) status = in.ReadU32BE(progress);
    return status;
  });
}

StatusCode C_RPCPhase2Session::GetSessionInfo(SessionInfo& info) {
  return CallOnReference(m_remoteRef, kCallGetSessionInfo, NothingMore,
                         [&](InputStream& in) -> StatusCode { return ReadSessionInfo(info, in); });
}

StatusCode C_RPCPhase2Session::ReadClientIdentity(std::uint32_t function, TRefPointer<C_Identity>& rpIdentity) {
  return CallOnReference(m_remoteRef, function, NothingMore, [&](InputStream& in) -> StatusCode {
    // The flag is true when there is no identity, so true ends the reply and false means an
    // identity follows. Inverting it would make Unmarshal run on an exhausted stream.
    bool absent = false;
    StatusCode status = in.ReadBool(absent);
    if (status < 0) return status;
    if (absent) {
      // Clearing the pointer drops any identity the caller passed in, so an empty pointer with
      // success reliably means that none was carried. If the flag can't be read, the pointer keeps
      // its old value.
      rpIdentity.Reset();
      return MSUCCESS;
    }
    C_Identity::Unmarshal(status, rpIdentity, in, 0);
    return status;
  });
}

StatusCode C_RPCPhase2Session::GetInitiatorClientIdentity(TRefPointer<C_Identity>& rpIdentity) {
  return ReadClientIdentity(kCallGetInitiatorClientIdentity, rpIdentity);
}

StatusCode C_RPCPhase2Session::GetResponderClientIdentity(TRefPointer<C_Identity>& rpIdentity) {
  return ReadClientIdentity(kCallGetResponderClientIdentity, rpIdentity);
}

StatusCode C_RPCPhase2Session::ReadSecurityAssociation(std::uint32_t function, SecurityAssociationInfo& sa,
                                                       std::uint8_t index) {
  // The index travels as a single byte, so 0 to 255 can be asked for. No bound is checked here:
  // the service's status tells when the index is past the last SA, which lets a caller count up
  // from 0 until the call fails.
  return CallOnReference(
      m_remoteRef, function, [&](OutputStream& out) -> StatusCode { return out.WriteU8(index); },
      [&](InputStream& in) -> StatusCode { return ReadSecurityAssociationInfo(sa, in); });
}

StatusCode C_RPCPhase2Session::GetInboundSecurityAssociation(SecurityAssociationInfo& sa, std::uint8_t index) {
  return ReadSecurityAssociation(kCallGetInboundSA, sa, index);
}

StatusCode C_RPCPhase2Session::GetOutboundSecurityAssociation(SecurityAssociationInfo& sa, std::uint8_t index) {
  return ReadSecurityAssociation(kCallGetOutboundSA, sa, index);
}

StatusCode C_RPCPhase2Session::GetInfo(Phase2SessionInfo& info) {
  return CallOnReference(m_remoteRef, kCallGetInfo, NothingMore,
                         [&](InputStream& in) -> StatusCode { return ReadPhase2SessionInfo(info, in); });
}
