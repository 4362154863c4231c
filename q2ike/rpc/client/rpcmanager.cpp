/*
 * Starts the walk through the service's objects: one call fetches the next network interface,
 * another the manager's information. For a listing, ListNext sends the previous interface's
 * reference and hands the reply to the code here, which reads the endpoint fields and builds the
 * proxy. That proxy keeps this manager referenced, and through it the connection.
 */
#include "q2ike/rpc/client/rpcmanager.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/rpc/client/rpclisting.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/server/rpcprotocol.h"

using q2ikerpc::client::C_RPCCall;

namespace {

constexpr std::uint32_t kCallGetNextNetworkInterface = 0x200;
constexpr std::uint32_t kCallGetInfo = 0x201;

}  // namespace

C_RPCManager::C_RPCManager(const TRefPointer<C_RPCClient>& rpClient) : m_rpClient(rpClient) {}

C_RPCManager::~C_RPCManager() = default;

StatusCode C_RPCManager::GetNextNetworkInterface(TRefPointer<C_RPCNetworkInterface>& rpResult,
                                                 const C_RPCNetworkInterface* previous) {
  return q2ikerpc::client::ListNext(
      *m_rpClient, kCallGetNextNetworkInterface, nullptr, rpResult, previous,
      [this](InputStream& in, C_RPCRemoteRef& holder, TRefPointer<C_RPCNetworkInterface>& rpChild) -> StatusCode {
        IPAddress address;
        std::uint16_t port = 0;
        std::uint32_t uid = 0;
        StatusCode status = q2ikerpc::ReadEndpointRecordFields(in, address, port, uid);
        if (status < 0) return status;
        // The constructor is what moves the holder. When the allocation gives null it does not
        // run, so the holder still owns the reference and ListNext gives it back to the service.
        rpChild = new (std::nothrow)
            C_RPCNetworkInterface(std::move(holder), TRefPointer<C_RPCManager>(this), address, port, uid);
        if (!rpChild) {
          LogAllocationFailure("rpInterface", "q2ike/rpc/client/rpcnetworkinterface", 31);
          return MERR_NO_MEMORY;
        }
        return MSUCCESS;
      });
}

StatusCode C_RPCManager::GetInfo(ManagerInfo& info) {
  C_RPCCall call(*m_rpClient, kCallGetInfo);
  StatusCode status = call.Execute();
  if (status >= 0) status = ReadManagerInfo(info, call.ReplyStream());
  return status < 0 ? status : StatusCode(MSUCCESS);
}
