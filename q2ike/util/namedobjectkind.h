// The factory every kind of named object shares: a kind is described by a table of its accepted
// sub-kinds and its messages, and one reader builds the class the sub-kind byte selects.
#pragma once

#include <cstdint>
#include <new>

#include "mlib/stream.h"
#include "q2ike/util/namedobject.h"

struct NamedObjectSubKind {
  std::uint32_t subKind;
  // Allocates the class and runs its stream constructor; null when the allocation failed.
  C_NamedObject* (*create)(StatusCode& result, InputStream& in);
};

struct NamedObjectKind {
  E_NamedObjectType type;
  const char* typeMismatchMessage;   // "... dont match %d!=%d": the byte read, the kind's type
  const char* unsupportedMessage;    // "Unsupported ... Type %d": the sub-kind read
  const char* sourceFile;            // named by the allocation report
  const NamedObjectSubKind* subKinds;
  std::uint32_t subKindCount;
};

template <class T>
C_NamedObject* CreateFromStream(StatusCode& result, InputStream& in) {
  return new (std::nothrow) T(result, in);
}

// The factory steps: the type byte when checkType is set, the sub-kind byte, then the class.
// A failure before the allocation leaves the holder as it was and allocated false; afterwards the
// holder has the object, or null when its construction failed.
void UnmarshalKind(StatusCode& result, TRefPointer<C_NamedObject>& object, bool& allocated, InputStream& in,
                   bool checkType, const NamedObjectKind& kind);

// The same for a holder of the kind's base class.
template <class Base>
void UnmarshalKindInto(StatusCode& result, TRefPointer<Base>& object, InputStream& in, bool checkType,
                       const NamedObjectKind& kind) {
  TRefPointer<C_NamedObject> rpObj;
  bool allocated = false;
  UnmarshalKind(result, rpObj, allocated, in, checkType, kind);
  if (allocated) object = static_cast<Base*>(rpObj.Get());
}

// The kinds this library reads, by type; null for a kind it does not know.
const NamedObjectKind* FindNamedObjectKind(std::uint32_t type);

extern const NamedObjectKind kFilterEntryKind;
extern const NamedObjectKind kIPSecPolicyGroupKind;
extern const NamedObjectKind kSAActionKind;
extern const NamedObjectKind kSAConditionKind;
extern const NamedObjectKind kSAProposalKind;
extern const NamedObjectKind kSARuleKind;
extern const NamedObjectKind kSATransformKind;
extern const NamedObjectKind kIKEIdentityKind;
extern const NamedObjectKind kCredentialKind;
extern const NamedObjectKind kCredentialManagementServiceKind;
extern const NamedObjectKind kIPProtocolEndpointKind;
extern const NamedObjectKind kOtherInfoKind;
