// What the type-dispatch operations need of a policy store: one container of named objects per
// kind, reached through the store's per-kind accessors. The IKE service's store and its RPC proxy
// in the client programs both offer them.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "q2ike/util/namedobject.h"

struct NamedObjectContainerStatistics;

// The objects of one kind, by name. Implementations serialise their own calls.
class C_NamedObjectContainer {
 public:
  virtual ~C_NamedObjectContainer() = default;

  // Stores the object, replacing one of the same name.
  virtual StatusCode Insert(const TRefPointer<C_NamedObject>& rpObject) = 0;
  // -5 when no object has that name.
  virtual StatusCode Erase(const TConstString& name) = 0;
  virtual StatusCode Clear() = 0;
  // 0 and the object, or -5 and an empty result.
  virtual StatusCode Find(TRefPointer<C_NamedObject>& rpResult, const TConstString& name) = 0;
  // The first object when current is null, else the one after it; -5 and an empty result when
  // there is none.
  virtual StatusCode Next(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) = 0;
  virtual StatusCode GetStatistics(NamedObjectContainerStatistics& record) = 0;
};

// The per-kind accessors of a policy store, in the order the stores declare them; each kind has a
// reading accessor (Next, GetStatistics) and a changing one (Insert, Erase, Clear, Find).
class C_PolicyStoreAccess {
 public:
  virtual ~C_PolicyStoreAccess() = default;

  virtual C_NamedObjectContainer& IPSecPolicyGroups() = 0;
  virtual C_NamedObjectContainer& ChangeIPSecPolicyGroups() = 0;
  virtual C_NamedObjectContainer& SATransforms() = 0;
  virtual C_NamedObjectContainer& ChangeSATransforms() = 0;
  virtual C_NamedObjectContainer& SAProposals() = 0;
  virtual C_NamedObjectContainer& ChangeSAProposals() = 0;
  virtual C_NamedObjectContainer& SAActions() = 0;
  virtual C_NamedObjectContainer& ChangeSAActions() = 0;
  virtual C_NamedObjectContainer& SARules() = 0;
  virtual C_NamedObjectContainer& ChangeSARules() = 0;
  virtual C_NamedObjectContainer& SAConditions() = 0;
  virtual C_NamedObjectContainer& ChangeSAConditions() = 0;
  virtual C_NamedObjectContainer& FilterEntries() = 0;
  virtual C_NamedObjectContainer& ChangeFilterEntries() = 0;
  virtual C_NamedObjectContainer& IPProtocolEndpoints() = 0;
  virtual C_NamedObjectContainer& ChangeIPProtocolEndpoints() = 0;
  virtual C_NamedObjectContainer& IKEIdentities() = 0;
  virtual C_NamedObjectContainer& ChangeIKEIdentities() = 0;
  virtual C_NamedObjectContainer& Credentials() = 0;
  virtual C_NamedObjectContainer& ChangeCredentials() = 0;
  virtual C_NamedObjectContainer& OtherInfos() = 0;
  virtual C_NamedObjectContainer& ChangeOtherInfos() = 0;
  virtual C_NamedObjectContainer& CredentialManagementServices() = 0;
  virtual C_NamedObjectContainer& ChangeCredentialManagementServices() = 0;

  // The find and statistics calls of the IKE service's RPC server (kvike): -12 for a type
  // outside 1..12.
  StatusCode FindObject(TRefPointer<C_NamedObject>& rpResult, std::uint32_t type, const TConstString& name);
  StatusCode GetContainerStatistics(NamedObjectContainerStatistics& record, std::uint32_t type);
};

// The container of a kind, for reading or for changing; null (after "Unsupported Named Object
// Type %d") for a type outside 1..12.
C_NamedObjectContainer* SelectContainer(C_PolicyStoreAccess& store, std::uint32_t type, bool forChange);

// Type dispatch: each forwards to the container of the kind and gives its status, or -12 for a
// type outside 1..12.
StatusCode StoreNamedObject(C_PolicyStoreAccess& store, const TRefPointer<C_NamedObject>& rpObject);
StatusCode EraseNamedObject(C_PolicyStoreAccess& store, std::uint32_t type, const TConstString& name);
StatusCode ClearNamedObjects(C_PolicyStoreAccess& store, std::uint32_t type);
StatusCode GetNextNamedObject(C_PolicyStoreAccess& store, TRefPointer<C_NamedObject>& rpResult, std::uint32_t type,
                              const C_NamedObject* current);
