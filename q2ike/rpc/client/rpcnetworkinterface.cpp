/*
 * Answers address and port from values stored at construction, and does everything else by a call
 * that names this interface by its remote reference. GetNextPeer goes through ListNext and builds
 * peers that keep this interface, and so its manager, alive. The other calls go through
 * CallOnReference, which writes the reference first, then what the lambda adds, and folds every
 * success status into 0.
 */
#include "q2ike/rpc/client/rpcnetworkinterface.h"

#include <cstring>
#include <new>
#include <utility>

#include "mlib/log.h"
#include "q2ike/rpc/client/rpclisting.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/server/rpcprotocol.h"

using q2ikerpc::client::CallOnReference;
using q2ikerpc::client::NoReply;
using q2ikerpc::client::NothingMore;

namespace {

constexpr std::uint32_t kCallGetNextPeer = 0x300;
constexpr std::uint32_t kCallNegotiatePhase1SA = 0x301;
constexpr std::uint32_t kCallIsRemoved = 0x302;
constexpr std::uint32_t kCallExpireAllSessions = 0x303;
constexpr std::uint32_t kCallExpireAllPhase2Sessions = 0x304;
constexpr std::uint32_t kCallGetInfo = 0x305;

}  // namespace

C_RPCNetworkInterface::C_RPCNetworkInterface(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCManager>& rpManager,
                                             const IPAddress& address, std::uint16_t port, std::uint32_t uid)
    : m_uid(uid), m_remoteRef(std::move(remoteRef)), m_rpManager(rpManager), m_address(address), m_port(port) {}

// Members are destroyed in reverse order of declaration, so the manager is dropped before the
// holder. The holder has its own pointer to the client, so the connection is still there for the
// release call even when that was the last reference on the manager.
C_RPCNetworkInterface::~C_RPCNetworkInterface() = default;

StatusCode C_RPCNetworkInterface::NegotiatePhase1SA(const ByteArray& gatewayAddress, std::uint16_t port,
                                                    std::uint32_t exchangeMode) {
  // The address goes out without a length, so a size other than 4 would shift the port and mode
  // behind it. With the reference in front, the body is 4 + 4 + 2 + 4 = 14 bytes.
  if (gatewayAddress.Size() != 4) return MERR_INVALID_ARGUMENT;
  return CallOnReference(
      m_remoteRef, kCallNegotiatePhase1SA,
      [&](OutputStream& out) -> StatusCode {
        StatusCode status = out.Write(gatewayAddress);
        if (status >= 0) status = out.WriteU16BE(port);
        if (status >= 0) status = out.WriteU32BE(exchangeMode);
        return status;
      },
      NoReply);
}

StatusCode C_RPCNetworkInterface::GetNextPeer(TRefPointer<C_RPCPeer>& rpResult, const C_RPCPeer* previous) {
  return q2ikerpc::client::ListNext(
      *m_remoteRef.Client(), kCallGetNextPeer, &m_remoteRef, rpResult, previous,
      [this](InputStream& in, C_RPCRemoteRef& holder, TRefPointer<C_RPCPeer>& rpChild) -> StatusCode {
        IPAddress address;
        std::uint16_t port = 0;
        std::uint32_t uid = 0;
        StatusCode status = q2ikerpc::ReadEndpointRecordFields(in, address, port, uid);
        if (status < 0) return status;
        rpChild = new (std::nothrow)
            C_RPCPeer(std::move(holder), TRefPointer<C_RPCNetworkInterface>(this), address, port, uid);
        if (!rpChild) {
          LogAllocationFailure("rpPeer", "q2ike/rpc/client/rpcpeer", 31);
          return MERR_NO_MEMORY;
        }
        return MSUCCESS;
      });
}

StatusCode C_RPCNetworkInterface::GetAddress(const ByteArray& address) {
  // An array shorter than four bytes is left untouched and the status is still 0; a longer one has
  // just its first four bytes written.
  if (address.Size() >= 4) std::memcpy(address.Data(), m_address.Data(), 4);
  return MSUCCESS;
}

StatusCode C_RPCNetworkInterface::GetPort(std::uint16_t& port) {
  port = m_port;
  return MSUCCESS;
}

StatusCode C_RPCNetworkInterface::ExpireAllSessions() {
  return CallOnReference(m_remoteRef, kCallExpireAllSessions, NothingMore, NoReply);
}

StatusCode C_RPCNetworkInterface::ExpireAllPhase2Sessions() {
  return CallOnReference(m_remoteRef, kCallExpireAllPhase2Sessions, NothingMore, NoReply);
}

StatusCode C_RPCNetworkInterface::IsRemoved(bool& removed) {
  return CallOnReference(m_remoteRef, kCallIsRemoved, NothingMore, [&](InputStream& in) -> StatusCode {
    bool value = false;
    StatusCode status = in.ReadBool(value);
    // Copied only after a good read, so a failed call leaves the caller's flag as it was.
    if (status >= 0) removed = value;
    return status;
  });
}

StatusCode C_RPCNetworkInterface::GetInfo(NetworkInterfaceInfo& info) {
  return CallOnReference(m_remoteRef, kCallGetInfo, NothingMore,
                         [&](InputStream& in) -> StatusCode { return ReadNetworkInterfaceInfo(info, in); });
}
