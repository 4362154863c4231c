// The IKE RPC server's reading of a client's byte stream: the version exchange, the log-on's two
// strings, then request frames (call number, announced length, payload) run through the session
// with a dispatcher whose calls read references, walk and hand out new ones, and read strings.
// The session must end by a failure of the input (never succeed), and a reply never outgrows
// what the calls write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mlib/bytearraystream.h"
#include "q2ike/rpc/server/rpcprotocol.h"
#include "q2ike/rpc/server/rpcserverinstance.h"

namespace {

using namespace q2ikerpc;

// Takes every byte and keeps none: the replies of a long session stay out of memory.
class DiscardingOutputStream : public OutputStream {
 public:
  StatusCode Write(const ByteArray& /*view*/) override { return MSUCCESS; }
};

// The log-on reads its two strings and lets every client in, so that the requests are reached.
class OpenAuth : public C_RPCServerAuth {
 public:
  StatusCode Authenticate(TRefPointer<RefCountedObject>& result, InputStream& in, OutputStream& out) override {
    StatusCode status = out.WriteU32BE(kAuthUserNamePassword);
    RpcString name;
    RpcString password;
    if (status >= 0) status = ReadString(in, name);
    if (status >= 0) status = ReadString(in, password);
    if (status < 0) return status;
    result = new RefCountedObject();
    return MSUCCESS;
  }
};

class FuzzDispatcher : public C_RPCDispatcher {
 public:
  bool Dispatch(std::uint32_t call, C_RPCCall& context, StatusCode& status) override {
    const std::uint32_t kind = call >> 8;
    if (kind >= 2 && kind <= 5) {
      status = Walk(context, kind == 2 ? 0u : kind - 2, kind - 1);
      return true;
    }
    if (call == 0x702 || call == 0x704 || call == 0x705) {
      std::uint32_t type = 0;
      RpcString name;
      status = context.Request().ReadU32BE(type);
      if (status >= 0) status = ReadString(context.Request(), name);
      if (status >= 0) status = WriteString(context.Reply(), name);
      return true;
    }
    return false;
  }

 private:
  static StatusCode Walk(C_RPCCall& context, std::uint32_t parent, std::uint32_t child) {
    RemoteReferences& refs = context.References();
    TRefPointer<RefCountedObject> rpObject;
    std::uint32_t ref = 0;
    StatusCode status = MSUCCESS;
    if (parent != 0) {
      if ((status = context.Request().ReadU32BE(ref)) < 0) return status;
      if ((status = refs.Find(static_cast<RefKind>(parent), ref, rpObject)) < 0) return status;
    }
    if ((status = context.Request().ReadU32BE(ref)) < 0) return status;
    if (ref != 0 && (status = refs.Find(static_cast<RefKind>(child), ref, rpObject)) < 0) return status;
    TRefPointer<RefCountedObject> rpChild(new RefCountedObject());
    if ((status = refs.HandOut(static_cast<RefKind>(child), rpChild, ref)) < 0) return status;
    if (RemoteRefKind(ref) != child) std::abort();
    return child <= 2 ? WritePeerRecord(context.Reply(), ref, IPAddress(127, 0, 0, 1), 500, child)
                      : WriteSessionRecord(context.Reply(), ref, child == 3, child);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteArrayInputStream in(ConstByteArray(data, static_cast<uint32_t>(size)));
  DiscardingOutputStream out;
  TAutoPointer<StreamSocketImpl> apNoSocket;
  TAutoPointer<C_RPCDispatcher> apDispatcher(new FuzzDispatcher());
  TRefPointer<C_RPCServerAuth> rpAuth(new OpenAuth());
  StatusCode status = MSUCCESS;
  C_RPCServerInstance session(status, apNoSocket, rpAuth, apDispatcher, nullptr);
  if (status < 0) return 0;
  // The input always runs out: a session over it can only end by a failure.
  if (session.Execute(in, out) >= 0) std::abort();
  return 0;
}
