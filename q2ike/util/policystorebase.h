// What a policy store offers in both processes: the IKE service's store and the client programs'
// RPC proxy of it implement the same interface, so code written against it runs in either.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "q2ike/util/namedobjectcontainer.h"
#include "q2ike/util/statusrecords.h"

// The outcome of a validation.
enum E_PolicyStoreState : std::uint32_t {
  POLICY_STORE_VALID = 0,
  MISSING_NAMED_OBJECT = 1,  // known to the manager and the clients; the store never gives it
  INVALID_NAMED_OBJECT = 2,
  POLICY_STORE_NOT_LOADED = 3,  // stored objects failed to unmarshal
};

// What the service's store and the client's proxy share. Each container has a reading accessor
// (statistics) and a changing one (insert, erase, clear, find, next); both give the same object.
class C_PolicyStoreBase : public RefCountedObject, public C_PolicyStoreAccess {
 public:
  ~C_PolicyStoreBase() override = default;

  // The service's store copies its counters (no lock; each counter is read on its own) and gives
  // 0; the proxy gives what its call gives.
  virtual StatusCode GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) = 0;
  // The outcome is in the state; the service's store always gives 0, the proxy its call's status.
  virtual StatusCode ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) = 0;

  // A change set: what changes from its begin to its end reaches the store file in one commit at
  // the end, or, dropped, never; a crash before the end leaves the file as it was at the begin.
  // One set at a time: -10 for a begin while a set is open and for an end without one. The end
  // with commit gives 0 when the set was committed, else the failure (the set is then dropped);
  // the end without commit drops the set and gives 0. A store without sets gives -9.
  virtual StatusCode BeginChangeSet(StatusCode& status) { return status = MERR_UNSUPPORTED; }
  virtual StatusCode EndChangeSet(StatusCode& status, bool /*commit*/) { return status = MERR_UNSUPPORTED; }

  virtual const C_NamedObjectContainer& GetPolicyGroupContainer() const = 0;
  virtual C_NamedObjectContainer& GetPolicyGroupContainer() = 0;
  virtual const C_NamedObjectContainer& GetSATransformContainer() const = 0;
  virtual C_NamedObjectContainer& GetSATransformContainer() = 0;
  virtual const C_NamedObjectContainer& GetSAProposalContainer() const = 0;
  virtual C_NamedObjectContainer& GetSAProposalContainer() = 0;
  virtual const C_NamedObjectContainer& GetSAActionContainer() const = 0;
  virtual C_NamedObjectContainer& GetSAActionContainer() = 0;
  virtual const C_NamedObjectContainer& GetSARuleContainer() const = 0;
  virtual C_NamedObjectContainer& GetSARuleContainer() = 0;
  virtual const C_NamedObjectContainer& GetSAConditionContainer() const = 0;
  virtual C_NamedObjectContainer& GetSAConditionContainer() = 0;
  virtual const C_NamedObjectContainer& GetFilterEntryContainer() const = 0;
  virtual C_NamedObjectContainer& GetFilterEntryContainer() = 0;
  virtual const C_NamedObjectContainer& GetIPProtocolEndpointContainer() const = 0;
  virtual C_NamedObjectContainer& GetIPProtocolEndpointContainer() = 0;
  virtual const C_NamedObjectContainer& GetIKEIdentityContainer() const = 0;
  virtual C_NamedObjectContainer& GetIKEIdentityContainer() = 0;
  virtual const C_NamedObjectContainer& GetCredentialContainer() const = 0;
  virtual C_NamedObjectContainer& GetCredentialContainer() = 0;
  virtual const C_NamedObjectContainer& GetOtherInfoContainer() const = 0;
  virtual C_NamedObjectContainer& GetOtherInfoContainer() = 0;
  virtual const C_NamedObjectContainer& GetCredentialManagementServiceContainer() const = 0;
  virtual C_NamedObjectContainer& GetCredentialManagementServiceContainer() = 0;
};
