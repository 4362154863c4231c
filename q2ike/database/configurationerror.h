// The configuration errors of the policy store: each problem the link operations or the
// validation find becomes one invalid-policy-store event (IKE event type 4) with a code, the
// object concerned and its parent, and, for most codes, one error line in the log.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "q2ike/util/ikeevent.h"

enum E_ConfigurationError : std::uint32_t {
  // A name that no object of the right kind has: the object is the name, the parent its holder.
  CONFIG_MISSING_POLICY_GROUP = 0,
  CONFIG_MISSING_IKE_IDENTITY = 1,
  CONFIG_MISSING_SA_RULE = 2,
  CONFIG_MISSING_SA_PROPOSAL = 3,
  CONFIG_MISSING_FILTER_ENTRY = 4,
  CONFIG_MISSING_SA_TRANSFORM = 5,
  CONFIG_MISSING_SA_ACTION = 6,
  CONFIG_MISSING_SA_CONDITION = 7,
  CONFIG_MISSING_CREDENTIAL = 8,
  CONFIG_MISSING_CREDENTIAL_MANAGEMENT_SERVICE = 9,
  // An object that the validation did not reach; the parent is "<Parent Missing>" and no line
  // is logged.
  CONFIG_UNREFERENCED_POLICY_GROUP = 10,
  CONFIG_UNREFERENCED_IKE_IDENTITY = 11,
  CONFIG_UNREFERENCED_SA_RULE = 12,
  CONFIG_UNREFERENCED_SA_PROPOSAL = 13,
  CONFIG_UNREFERENCED_FILTER_ENTRY = 14,
  CONFIG_UNREFERENCED_SA_TRANSFORM = 15,
  CONFIG_UNREFERENCED_SA_ACTION = 16,
  CONFIG_UNREFERENCED_SA_CONDITION = 17,
  CONFIG_UNREFERENCED_CREDENTIAL = 18,
  CONFIG_UNREFERENCED_CREDENTIAL_MANAGEMENT_SERVICE = 19,
  // An object that breaks a rule: the object is the offender, the parent its holder (empty when
  // the rule concerns the object itself).
  CONFIG_INVALID_IKE_RULE_ON_IKE_LIST = 20,
  CONFIG_INVALID_IPSEC_RULE_ON_IPSEC_LIST = 21,
  CONFIG_NO_SA_PROPOSALS = 22,
  CONFIG_INVALID_IKE_PROPOSAL = 23,
  CONFIG_INVALID_IPSEC_PROPOSAL = 24,
  CONFIG_NOT_ONE_SA_ACTION = 25,
  CONFIG_NO_SA_CONDITIONS = 26,
  CONFIG_NO_FILTER_ENTRIES = 27,
  CONFIG_INVALID_IKE_RULE_ACTION = 28,
  CONFIG_INVALID_IPSEC_RULE_ACTION = 29,
  CONFIG_TRANSFORM_COUNT = 30,
  CONFIG_MULTIPLE_ESP_TRANSFORMS = 31,
  CONFIG_MULTIPLE_AH_TRANSFORMS = 32,
  CONFIG_MULTIPLE_IPCOMP_TRANSFORMS = 33,
  CONFIG_IKE_ENTRY_NOT_DESTINATION = 34,
  CONFIG_IKE_ENTRY_INVALID_TYPE = 35,
  CONFIG_IKE_ENTRY_CONFLICT = 36,
  CONFIG_IPSEC_ENTRY_INVALID_TYPE = 37,
  CONFIG_IPSEC_ENTRY_NEGATED = 38,
  CONFIG_DUPLICATE_DESTINATION_ADDRESS = 39,
  CONFIG_DUPLICATE_SOURCE_ADDRESS = 40,
  CONFIG_DUPLICATE_DESTINATION_PORT = 41,
  CONFIG_DUPLICATE_SOURCE_PORT = 42,
  CONFIG_DUPLICATE_PROTOCOL = 43,
  CONFIG_DUPLICATE_PEER_ID = 44,
  CONFIG_PROTOCOL_MISMATCH = 45,
  CONFIG_IPSEC_PORT_RANGE = 46,
  CONFIG_NO_CREDENTIALS = 47,
  CONFIG_IDENTITY_CREDENTIAL_TYPE = 48,
  CONFIG_CMS_CREDENTIAL_TYPE = 49,
  CONFIG_CREDENTIAL_NOT_PARSED = 50,
};

// The parent of the unreferenced-object errors.
inline constexpr const char* kParentMissing = "<Parent Missing>";

// The log line of a code (a printf format with one or two "%s": parent first, then object) and
// its message number; null for the codes that log nothing (10 to 19). A code above 50 has the
// generic line "Configuration Error %d Object='%s' Parent='%s'".
const char* ConfigurationErrorMessage(std::uint32_t code);
std::uint32_t ConfigurationErrorMessageNumber(std::uint32_t code);

// The service's invalid-policy-store event: the next event number and the millisecond counter,
// the code and copies of both names; then, when nothing failed, the code's error line. status is
// negative (-2) when a name could not be copied (no line then).
TRefPointer<C_InvalidPolicyStoreEvent> MakeConfigurationErrorEvent(StatusCode& status, E_ConfigurationError code,
                                                                   const TConstString& object,
                                                                   const TConstString& parent);
