/*
 * Turns operations on a remote peer into calls addressed by the remote reference this proxy owns.
 * CallOnReference takes a function number, a step that writes the arguments and a step that reads
 * the results; NothingMore and NoReply fill the place of a step with nothing to do. Listing goes
 * through ListNext, which is given a builder that turns one reply record into a session proxy
 * holding a reference back to this peer.
 */
#include "q2ike/rpc/client/rpcpeer.h"

#include <new>
#include <utility>

#include "mlib/log.h"
#include "q2ike/rpc/client/rpclisting.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcphase1session.h"
#include "q2ike/rpc/server/rpcprotocol.h"

using q2ikerpc::client::CallOnReference;
using q2ikerpc::client::NoReply;
using q2ikerpc::client::NothingMore;

namespace {

constexpr std::uint32_t kCallGetNextPhase1Session = 0x400;
constexpr std::uint32_t kCallExpirePhase1Sessions = 0x401;
constexpr std::uint32_t kCallGetInfo = 0x402;

}  // namespace

C_RPCPeer::C_RPCPeer(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCNetworkInterface>& rpInterface,
                     const IPAddress& address, std::uint16_t port, std::uint32_t uid)
    : m_address(address), m_port(port), m_uid(uid), m_remoteRef(std::move(remoteRef)), m_rpInterface(rpInterface) {}

// Defined here because the header only forward-declares C_RPCNetworkInterface, and releasing
// m_rpInterface needs the complete class.
C_RPCPeer::~C_RPCPeer() = default;

StatusCode C_RPCPeer::GetNextPhase1Session(TRefPointer<C_RPCPhase1Session>& rpResult,
                                           const C_RPCPhase1Session* previous) {
  return q2ikerpc::client::ListNext(
      *m_remoteRef.Client(), kCallGetNextPhase1Session, &m_remoteRef, rpResult, previous,
      [this](InputStream& in, C_RPCRemoteRef& holder, TRefPointer<C_RPCPhase1Session>& rpChild) -> StatusCode {
        bool initiator = false;
        std::uint32_t uid = 0;
        StatusCode status = q2ikerpc::ReadSessionRecordFields(in, initiator, uid);
        if (status < 0) return status;
        // std::move is only a cast: the reference changes hands inside the constructor, so when
        // the allocation yields null the holder still belongs to the caller. The pointer made from
        // this keeps the peer proxy alive as long as the session proxy.
        rpChild = new (std::nothrow) C_RPCPhase1Session(std::move(holder), TRefPointer<C_RPCPeer>(this), initiator, uid);
        if (!rpChild) {
          LogAllocationFailure("rpSession", "q2ike/rpc/client/rpcphase1session", 34);
          return MERR_NO_MEMORY;
        }
        return MSUCCESS;
      });
}

StatusCode C_RPCPeer::ExpirePhase1Sessions(bool alsoPhase2) {
  return CallOnReference(
      m_remoteRef, kCallExpirePhase1Sessions, [&](OutputStream& out) -> StatusCode { return out.WriteBool(alsoPhase2); }, NoReply);
}

StatusCode C_RPCPeer::GetInfo(PeerInfo& info) {
  return CallOnReference(m_remoteRef, kCallGetInfo, NothingMore, [&](InputStream& in) -> StatusCode { return ReadPeerInfo(info, in); });
}
