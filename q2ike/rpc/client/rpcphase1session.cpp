/*
 * Carries out the operations on a remote phase-1 session as calls on the reference the proxy owns,
 * decoding replies in lambdas that write straight into the caller's variables. Short replies are
 * read field by field here, while larger records go to shared readers such as ReadSessionInfo.
 * Phase-2 sessions are listed through ListNext, and each proxy built there holds this one, which
 * in turn holds its peer. The two identity getters share one helper and differ only in the
 * function number.
 */
#include "q2ike/rpc/client/rpcphase1session.h"

#include <new>
#include <utility>

#include "mlib/log.h"
#include "q2ike/rpc/client/rpclisting.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/client/rpcphase2session.h"
#include "q2ike/rpc/server/rpcprotocol.h"

using q2ikerpc::client::CallOnReference;
using q2ikerpc::client::NoReply;
using q2ikerpc::client::NothingMore;

namespace {

// The upper digits name the interface and the last two the function: 0x506 is function 6 of
// interface 5. These numbers are the wire contract with the service, so they can't be reordered or
// reused on one side alone.
constexpr std::uint32_t kCallGetNextPhase2Session = 0x500;
constexpr std::uint32_t kCallGetExchangeType = 0x501;
constexpr std::uint32_t kCallGetState = 0x502;
constexpr std::uint32_t kCallExpire = 0x503;
constexpr std::uint32_t kCallExpirePhase2Sessions = 0x504;
constexpr std::uint32_t kCallGetInfo = 0x505;
constexpr std::uint32_t kCallGetSecurityAssociation = 0x506;
constexpr std::uint32_t kCallGetSessionInfo = 0x507;
constexpr std::uint32_t kCallGetInitiatorIdentity = 0x508;
constexpr std::uint32_t kCallGetResponderIdentity = 0x509;
constexpr std::uint32_t kCallGetPeerCredentialData = 0x50A;

// With this kind the reply is read no further than the kind itself: no length or data is expected
// after it.
constexpr std::uint32_t kCredentialDataNone = 0;

}  // namespace

C_RPCPhase1Session::C_RPCPhase1Session(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCPeer>& rpPeer,
                                       bool initiator, std::uint32_t uid)
    : m_initiator(initiator), m_uid(uid), m_remoteRef(std::move(remoteRef)), m_rpPeer(rpPeer) {}

C_RPCPhase1Session::~C_RPCPhase1Session() = default;

StatusCode C_RPCPhase1Session::GetExchangeType(std::uint32_t& type) {
  return CallOnReference(m_remoteRef, kCallGetExchangeType, NothingMore, [&](InputStream& in) -> StatusCode {
    // Read into a local first, so a short reply leaves the caller's type as it was.
    std::uint32_t value = 0;
    StatusCode status = in.ReadU32BE(value);
    if (status >= 0) type = value;
    return status;
  });
}

StatusCode C_RPCPhase1Session::Expire() { return CallOnReference(m_remoteRef, kCallExpire, NothingMore, NoReply); }

StatusCode C_RPCPhase1Session::GetState(std::uint32_t& progress, std::uint32_t& step) {
  return CallOnReference(m_remoteRef, kCallGetState, NothingMore, [&](InputStream& in) -> StatusCode {
    // The wire order is the reverse of the parameter order. A reply holding 3 and then 1 gives
    // step 3 and progress 1; swapping the two reads would still succeed but exchange the values.
    // When only the second read fails, step has already been replaced.
    StatusCode status = in.ReadU32BE(step);
    if (status >= 0) status = in.ReadU32BE(progress);
    return status;
  });
}

StatusCode C_RPCPhase1Session::GetSessionInfo(SessionInfo& info) {
  return CallOnReference(m_remoteRef, kCallGetSessionInfo, NothingMore,
                         [&](InputStream& in) -> StatusCode { return ReadSessionInfo(info, in); });
}

StatusCode C_RPCPhase1Session::GetNextPhase2Session(TRefPointer<C_RPCPhase2Session>& rpResult,
                                                    const C_RPCPhase2Session* previous) {
  return q2ikerpc::client::ListNext(
      *m_remoteRef.Client(), kCallGetNextPhase2Session, &m_remoteRef, rpResult, previous,
      [this](InputStream& in, C_RPCRemoteRef& holder, TRefPointer<C_RPCPhase2Session>& rpChild) -> StatusCode {
        bool initiator = false;
        std::uint32_t uid = 0;
        StatusCode status = q2ikerpc::ReadSessionRecordFields(in, initiator, uid);
        if (status < 0) return status;
        // A null result means the constructor never ran, so the holder has not been emptied and
        // still owns the remote reference. On success the child takes it over, along with a
        // reference that keeps this session proxy alive.
        rpChild = new (std::nothrow)
            C_RPCPhase2Session(std::move(holder), TRefPointer<C_RPCPhase1Session>(this), initiator, uid);
        if (!rpChild) {
          LogAllocationFailure("rpPhase2Session", "q2ike/rpc/client/rpcphase2session", 34);
          return MERR_NO_MEMORY;
        }
        return MSUCCESS;
      });
}

StatusCode C_RPCPhase1Session::GetSecurityAssociation(SecurityAssociationInfo& sa) {
  return CallOnReference(m_remoteRef, kCallGetSecurityAssociation, NothingMore,
                         [&](InputStream& in) -> StatusCode { return ReadSecurityAssociationInfo(sa, in); });
}

StatusCode C_RPCPhase1Session::ExpirePhase2Sessions() {
  return CallOnReference(m_remoteRef, kCallExpirePhase2Sessions, NothingMore, NoReply);
}

StatusCode C_RPCPhase1Session::GetInfo(Phase1SessionInfo& info) {
  return CallOnReference(m_remoteRef, kCallGetInfo, NothingMore,
                         [&](InputStream& in) -> StatusCode { return ReadPhase1SessionInfo(info, in); });
}

// Shared by both identity getters, so the reply format is decoded in one place. Unlike a phase-2
// client identity, there is no leading flag for an absent one: the reply is handed to Unmarshal
// from its first byte.
StatusCode C_RPCPhase1Session::ReadIdentity(std::uint32_t function, TRefPointer<C_Identity>& rpIdentity) {
  return CallOnReference(m_remoteRef, function, NothingMore, [&](InputStream& in) -> StatusCode {
    StatusCode status = MSUCCESS;
    // Unmarshal reports through its status argument rather than a return value, so status must be
    // passed in initialised and returned afterwards.
    C_Identity::Unmarshal(status, rpIdentity, in, 0);
    return status;
  });
}

StatusCode C_RPCPhase1Session::GetInitiatorIdentity(TRefPointer<C_Identity>& rpIdentity) {
  return ReadIdentity(kCallGetInitiatorIdentity, rpIdentity);
}

StatusCode C_RPCPhase1Session::GetResponderIdentity(TRefPointer<C_Identity>& rpIdentity) {
  return ReadIdentity(kCallGetResponderIdentity, rpIdentity);
}

StatusCode C_RPCPhase1Session::GetPeerCredentialData(DynamicByteArray& data, std::uint32_t& kind) {
  // The reader takes a ByteArrayInputStream, not the plain InputStream of the other calls, because
  // it needs Remaining() to check the length.
  return CallOnReference(m_remoteRef, kCallGetPeerCredentialData, NothingMore, [&](ByteArrayInputStream& in) -> StatusCode {
    StatusCode status = in.ReadU32BE(kind);
    // Two exits in one: a failed read, and a successful reply without data. In both the array is
    // untouched; in the second kind has been set to 0, so callers must look at kind before using
    // data.
    if (status < 0 || kind == kCredentialDataNone) return status;
    std::uint32_t length = 0;
    if ((status = in.ReadU32BE(length)) < 0) return status;
    // The reply is whole in memory already: a length past its end is refused before anything is
    // allocated.
    if (length > in.Remaining()) return MERR_END_OF_DATA;
    // The size set here decides how much ReadFully takes, as that call is given no length. With 20
    // bytes left, a length of 16 sizes the array to 16 and fills it, while a length of 24 has
    // already been refused above. A length of 0 empties the array and skips the read.
    if ((status = data.SetSize(length, false)) < 0) return status;
    return length > 0 ? in.ReadFully(data) : StatusCode(MSUCCESS);
  });
}
