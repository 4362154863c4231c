// The client's proxy of one container of the service's policy store: the container interface of
// the policy objects over the IKE RPC calls 0x701 to 0x707. The policy-store proxy holds one per
// kind of object; each sends its kind with every call but Insert, whose object names its own.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/namedobjectcontainer.h"
#include "q2ike/util/statusrecords.h"

class C_RPCNamedObjectContainer : public C_NamedObjectContainer {
 public:
  C_RPCNamedObjectContainer(const TRefPointer<C_RPCClient>& rpClient, E_NamedObjectType type)
      : m_rpClient(rpClient), m_type(type) {}
  C_RPCNamedObjectContainer(const C_RPCNamedObjectContainer&) = delete;
  C_RPCNamedObjectContainer& operator=(const C_RPCNamedObjectContainer&) = delete;
  ~C_RPCNamedObjectContainer() override = default;

  // 0x702: the service's status (-5 for a name not stored).
  StatusCode Erase(const TConstString& name) override;
  // 0x703: erases every object of the kind.
  StatusCode Clear() override;
  // 0x707.
  StatusCode GetStatistics(NamedObjectContainerStatistics& statistics) override;
  // 0x701: the object lands in the service's container of its own kind, whatever this one's is.
  StatusCode Insert(const TRefPointer<C_NamedObject>& rpObject) override;
  // 0x704: 0 and the object, or the failure with an empty result (-5 for a name not stored, -13
  // for a reply that is not an object of this kind). A request that cannot be written leaves the
  // result as it was.
  StatusCode Find(TRefPointer<C_NamedObject>& rpResult, const TConstString& name) override;
  // 0x706 for the first object when current is null, else 0x705 for the one after current (by
  // its name); -5 and an empty result past the last one or after an object no longer stored. The
  // result and current may be the same object.
  StatusCode Next(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) override;
  StatusCode GetNext(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) {
    return Next(rpResult, current);
  }

  E_NamedObjectType Type() const { return m_type; }

 private:
  // Writes the request of a 0x704/0x705 call, releases the result, executes and reads the object.
  StatusCode FetchObject(TRefPointer<C_NamedObject>& rpResult, std::uint32_t function, const TConstString* name);

  TRefPointer<C_RPCClient> m_rpClient;
  E_NamedObjectType m_type;
};
