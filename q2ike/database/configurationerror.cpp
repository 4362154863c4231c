#include "q2ike/database/configurationerror.h"

#include <new>

#include "mlib/clock.h"
#include "mlib/log.h"
#include "q2ike/util/ike/ikeeventbuilders.h"

namespace {

struct ErrorLine {
  const char* message;  // null: no line
  std::uint32_t messageNumber;
  bool twoNames;
};

constexpr ErrorLine kLines[] = {
    {"IP Protocol Endpoint '%s' missing IPSec Policy Group '%s'", 58633696, true},
    {"IP Protocol Entpoint '%s' missing IKE Identity '%s'", 58345308, true},
    {"IPSec Policy Group '%s' missing SA Rule '%s'", 97747459, true},
    {"Negotiated SA Action '%s' missing SA Proposal '%s'", 26430201, true},
    {"SA Condition '%s' missing Filter ENtry '%s'", 74822959, true},
    {"IPSec Proposal '%s' missing SA Transform '%s'", 53608077, true},
    {"SA Rule '%s' missing SA Action '%s'", 76813608, true},
    {"SA Rule '%s' missing SA Condition '%s'", 41066095, true},
    {"IKE Identity or Credential Management Service '%s' missing Credential '%s'", 0, true},
    {"C_SACondition '%s' missing Credential Management Service '%s'", 0, true},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {nullptr, 0, false},
    {"IPSec Policy Group '%s' has Invalid IKE Rule '%s' on IKE Rule List", 57417758, true},
    {"IPSec Policy Group '%s' has Invalid IPSec Rule '%s' on IPSec Rule List", 48138161, true},
    {"Negotiated SA Action '%s' has NO SA Proposals attached", 41830345, false},
    {"Negotiated SA Action '%s' has Invalid IKE Proposal '%s'", 56414768, true},
    {"Negotiated SA Action '%s' has Invalid IPSec Proposal '%s'", 64215822, true},
    {"SA Rule '%s' does not have the required single SA Action", 34222965, false},
    {"SA Rule '%s' has NO SA Conditions attached", 76120045, false},
    {"SA Condition '%s' has NO Filter entries attached", 13642357, false},
    {"SA Rule '%s' has Invalid IKE Rule '%s'", 46317835, true},
    {"SA Rule '%s' has Invalid IPSec Rule '%s'", 18152996, true},
    {"SA Proposal '%s' does not have the requrited 1 to 3 SA Transforms", 86981206, false},
    {"SA Proposal '%s' has Multiple ESP Transforms '%s'", 27652438, true},
    {"SA Proposal '%s' has Multiple AH Transforms '%s'", 45331185, true},
    {"SA Proposal '%s' has Multiple IPCOMP Transforms '%s'", 62469112, true},
    {"SA Condition '%s' has IKE Filter Entry '%s' with Apply To Destination flag set to false", 73418096, true},
    {"SA Condition '%s' has IKE Filter Entry '%s' of an Invalid Type", 8984431, true},
    {"SA Condition '%s' has IKE Filter Entry '%s' of that conflicts with another entry on that list", 44843189, true},
    {"SA Condition '%s' has IPSec Filter Entry '%s' of an Invalid Type", 63989530, true},
    {"SA Condition '%s' has IKE Filter Entry '%s' with Is Negated flag set to true", 5321406, true},
    {"SA Condition '%s' has Filter Entry '%s' with duplicate destination IP Address types", 22246295, true},
    {"SA Condition '%s' has Filter Entry '%s' with duplicate source IP Address types", 95277521, true},
    {"SA Condition '%s' has Filter Entry '%s' with duplicate destination port types", 21411523, true},
    {"SA Condition '%s' has Filter Entry '%s' with duplicate source port types", 58217020, true},
    {"SA Condition '%s' has Filter Entry '%s' with duplicate protocol types", 23274227, true},
    {"SA Condition '%s' has Filter Entry '%s' with duplicate Peer Identity Payload types", 0, true},
    {"SA Condition '%s' has Filter Entry '%s' with invalid protocol type", 43462222, true},
    {"SA Condition '%s' has IPSEC Filter Entry '%s' has a port range but this is not supported", 7806455, true},
    {"IKE Identity '%s' has NO Credentials attached", 0, false},
    {"Credential '%s' can not be attached to identity", 0, false},
    {"Credential '%s' can not be attached to CMS", 0, false},
    {"Credential '%s' cannot be parsed in the specified format", 0, false},
};
constexpr std::uint32_t kLineCount = sizeof kLines / sizeof kLines[0];
static_assert(kLineCount == CONFIG_CREDENTIAL_NOT_PARSED + 1);

constexpr const char* kGenericLine = "Configuration Error %d Object='%s' Parent='%s'";
constexpr std::uint32_t kGenericNumber = 90813189;

}  // namespace

const char* ConfigurationErrorMessage(std::uint32_t code) {
  return code < kLineCount ? kLines[code].message : kGenericLine;
}

std::uint32_t ConfigurationErrorMessageNumber(std::uint32_t code) {
  return code < kLineCount ? kLines[code].messageNumber : kGenericNumber;
}

TRefPointer<C_InvalidPolicyStoreEvent> MakeConfigurationErrorEvent(StatusCode& status, E_ConfigurationError code,
                                                                   const TConstString& object,
                                                                   const TConstString& parent) {
  status = MSUCCESS;
  TRefPointer<C_InvalidPolicyStoreEvent> rpEvent = new (std::nothrow)
      C_InvalidPolicyStoreEvent(status, NextIKEEventSequenceNumber(), GetMillisecondCounter(), code, object, parent);
  if (!rpEvent) {
    status = MERR_NO_MEMORY;
    return rpEvent;
  }
  if (status < 0) {
    rpEvent.Reset();
    return rpEvent;
  }
  const TDynamicString& objectName = rpEvent->Object();
  const TDynamicString& parentName = rpEvent->Parent();
  if (code >= kLineCount) {
    LogError(GetGlobalLog(), kGenericNumber, kGenericLine, static_cast<int>(code), objectName.CStr(), parentName.CStr());
  } else if (kLines[code].message != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (kLines[code].twoNames)
      LogError(GetGlobalLog(), kLines[code].messageNumber, kLines[code].message, parentName.CStr(), objectName.CStr());
    else
      LogError(GetGlobalLog(), kLines[code].messageNumber, kLines[code].message, objectName.CStr());
#pragma GCC diagnostic pop
  }
  return rpEvent;
}
