/*
 * Turns each container operation into one call whose body starts with the kind number, followed by
 * a name where one is needed; Insert sends the marshalled object instead. Find and Next share
 * FetchObject, which rebuilds the object from the reply. Each call object holds the connection's
 * lock until its method returns, so the reply is read before another thread can reuse the shared
 * buffer.
 */
#include "q2ike/rpc/client/rpcnamedobjectcontainer.h"

#include "q2ike/rpc/server/rpcprotocol.h"
#include "q2ike/util/namedobjectkind.h"

using q2ikerpc::client::C_RPCCall;

namespace {

constexpr std::uint32_t kCallInsert = 0x701;
constexpr std::uint32_t kCallErase = 0x702;
constexpr std::uint32_t kCallClear = 0x703;
constexpr std::uint32_t kCallFind = 0x704;
constexpr std::uint32_t kCallNext = 0x705;
constexpr std::uint32_t kCallFirst = 0x706;
constexpr std::uint32_t kCallStatistics = 0x707;

}  // namespace

StatusCode C_RPCNamedObjectContainer::Erase(const TConstString& name) {
  C_RPCCall call(*m_rpClient, kCallErase);
  StatusCode status = call.RequestStream().WriteU32BE(static_cast<std::uint32_t>(m_type));
  if (status >= 0) status = q2ikerpc::WriteString(call.RequestStream(), name);
  if (status >= 0) status = call.Execute();
  // A status above 0 is passed on as it came, whereas GetStatistics turns every success into 0.
  return status;
}

StatusCode C_RPCNamedObjectContainer::Clear() {
  C_RPCCall call(*m_rpClient, kCallClear);
  StatusCode status = call.RequestStream().WriteU32BE(static_cast<std::uint32_t>(m_type));
  if (status >= 0) status = call.Execute();
  return status;
}

StatusCode C_RPCNamedObjectContainer::GetStatistics(NamedObjectContainerStatistics& statistics) {
  C_RPCCall call(*m_rpClient, kCallStatistics);
  StatusCode status = call.RequestStream().WriteU32BE(static_cast<std::uint32_t>(m_type));
  if (status >= 0) status = call.Execute();
  if (status >= 0) status = ReadNamedObjectContainerStatistics(statistics, call.ReplyStream());
  return status < 0 ? status : StatusCode(MSUCCESS);
}

StatusCode C_RPCNamedObjectContainer::Insert(const TRefPointer<C_NamedObject>& rpObject) {
  if (!rpObject) return MERR_INVALID_ARGUMENT;
  C_RPCCall call(*m_rpClient, kCallInsert);
  StatusCode status = MSUCCESS;
  // Marshal reports through the status it is given, so a failure there keeps the request from
  // being sent.
  rpObject->Marshal(status, call.RequestStream());
  if (status >= 0) status = call.Execute();
  return status;
}

StatusCode C_RPCNamedObjectContainer::Find(TRefPointer<C_NamedObject>& rpResult, const TConstString& name) {
  return FetchObject(rpResult, kCallFind, &name);
}

StatusCode C_RPCNamedObjectContainer::Next(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) {
  // Starting needs no name, so a walk runs 0x706 once, then 0x705 with the name of the object last
  // returned, until a failure status ends it.
  if (current == nullptr) return FetchObject(rpResult, kCallFirst, nullptr);
  return FetchObject(rpResult, kCallNext, &current->ObjectName());
}

StatusCode C_RPCNamedObjectContainer::FetchObject(TRefPointer<C_NamedObject>& rpResult, std::uint32_t function,
                                                  const TConstString* name) {
  C_RPCCall call(*m_rpClient, function);
  StatusCode status = call.RequestStream().WriteU32BE(static_cast<std::uint32_t>(m_type));
  if (status >= 0 && name != nullptr) status = q2ikerpc::WriteString(call.RequestStream(), *name);
  if (status < 0) return status;
  // The request holds the current object's name already, so the result may be the current object.
  rpResult.Reset();
  if ((status = call.Execute()) < 0) return status;

  const NamedObjectKind* kind = FindNamedObjectKind(static_cast<std::uint32_t>(m_type));
  if (kind == nullptr) return MERR_INVALID_ARGUMENT;
  // Built in a local pointer first, so a reply that fails to unmarshal leaves the caller's result
  // empty, as the reset left it, and never half read.
  TRefPointer<C_NamedObject> rpObject;
  UnmarshalKindInto(status, rpObject, call.ReplyStream(), true, *kind);
  if (status < 0) return status;
  rpResult = std::move(rpObject);
  return MSUCCESS;
}
