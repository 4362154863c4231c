/*
 * Builds the names under which a connection's policy objects and attribute values are stored, and
 * looks up, converts and erases stored objects by those names. ObjectName and AttributeName
 * compose a name into the caller's string, BeginsWith compares prefixes, and FindInfo and
 * EraseAllWithPrefix apply such names to a store that the caller passes in. The IKE action
 * functions build a new version 5 action from an existing one rather than change it in place.
 * Nothing is kept between calls.
 */
#include "q2vpnclient/policymanager/graphnames.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <cstring>

#include "mlib/debuglog.h"
#include "mlib/log.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace graphnames {

// Each step runs only if the one before succeeded, so a failure leaves the name partly built and
// callers must check the status. For "office", kIKEIdentity and 2 the result is "office_IKE
// Identity2"; with 0 it ends at "office_IKE Identity".
StatusCode ObjectName(TString& name, const TConstString& connection, const char* suffix, std::uint32_t number) {
  StatusCode status = name.Assign(connection);
  if (status >= 0) status = name.AppendChar('_');
  if (status >= 0) status = name.Append(TStringRef(suffix));
  if (status >= 0 && number != 0) {
    // The largest 32-bit number has 10 digits, so 12 bytes hold it with its terminator and the
    // length is never a truncated one.
    char digits[12];
    const int length = std::snprintf(digits, sizeof digits, "%u", number);
    status = name.Append(digits, static_cast<std::uint32_t>(length));
  }
  return status;
}

StatusCode AttributeName(TString& name, const TConstString& connection, const char* attribute) {
  StatusCode status = name.Assign(TStringRef(kVPNClientInfoPrefix));
  if (status >= 0) status = name.Append(connection);
  if (status >= 0) status = name.AppendChar('/');
  if (status >= 0) status = name.Append(TStringRef(attribute));
  return status;
}

StatusCode AppendDotted(TString& text, const IPAddress& address) {
  const std::uint8_t* a = address.Data();
  char dotted[16];
  const int length = std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return text.Append(dotted, static_cast<std::uint32_t>(length));
}

bool BeginsWith(const TConstString& name, const TConstString& prefix) {
  // The length test must come first, since it keeps memcmp from reading past a name shorter than
  // the prefix. An empty prefix matches every name.
  return name.Length() >= prefix.Length() && std::memcmp(name.GetBuffer(), prefix.GetBuffer(), prefix.Length()) == 0;
}

bool FindInfo(C_PolicyStoreBase& store, const TConstString& name, TRefPointer<C_OtherInfo>& rpInfo) {
  TRefPointer<C_NamedObject> rpObject;
  // The type is checked before the static_cast below, which does no check of its own. On false,
  // rpInfo is left as the caller had it.
  if (store.GetOtherInfoContainer().Find(rpObject, name) < 0 || !rpObject ||
      rpObject->Type() != NAMED_OBJECT_OTHER_INFO)
    return false;
  rpInfo = static_cast<C_OtherInfo*>(rpObject.Get());
  return true;
}

const char* AutoIKEActionName(std::int32_t identityType, std::int32_t aggrModeDHGroup) {
  // An IPv4 identity decides alone and the group is then ignored. For other identities, every
  // group but 1 and 2 gets the DH5 action, so 0 and 5 give the same name.
  if (identityType == IDENTITY_IPV4_ADDR) return kActionMain;
  if (aggrModeDHGroup == 1) return kActionAggrDH1;
  if (aggrModeDHGroup == 2) return kActionAggrDH2;
  return kActionAggrDH5;
}

StatusCode CopyIKEv5Action(TRefPointer<C_NamedObject>& rpCopy, const C_IKENegotiationAction& action,
                           const TConstString& name, std::uint32_t vendorPrivateData, const MStringList& proposals,
                           std::uint32_t exchangeMode, std::uint32_t identityType, std::uint32_t aggressiveGroup,
                           bool xauth, bool modeConfig, bool contivityInterop, bool contivityKeepalives,
                           std::uint32_t natTraversalModeMap) {
  StatusCode status = MSUCCESS;
  // Logging, lifetimes, refresh thresholds, idle time and retries come from the source action; the
  // name, proposals, modes and flags come from the arguments.
  TRefPointer<C_NamedObject> rpNew = new (std::nothrow) C_IKENegotiationAction5(
      status, name, action.DoActionLogging(), action.DoPacketLogging(), action.MinLifetimeSeconds(),
      action.MinLifetimeKilobytes(), action.RefreshThresholdSeconds(), action.RefreshThresholdKilobytes(),
      action.IdleDurationSeconds(), action.Q2RetryCount(), action.Q2RetryTimeIntervalMilliseconds(), proposals,
      action.RefreshThresholdDerivedKeys(), exchangeMode, identityType, aggressiveGroup,
      action.SendCertRequestIfPeerCertIsNotFound(), xauth, modeConfig, contivityInterop, contivityKeepalives,
      natTraversalModeMap, vendorPrivateData);
  // A failed allocation never runs the constructor and leaves status at MSUCCESS, so the null test
  // is needed besides the status test. rpCopy is set only after both pass.
  if (!rpNew) return MERR_NO_MEMORY;
  if (status < 0) return status;
  rpCopy = rpNew;
  return MSUCCESS;
}

StatusCode ToIKEv5Action(TRefPointer<C_IKENegotiationAction>& rpAction, int line) {
  const std::uint32_t type = rpAction->SAActionType();
  if (type == SA_ACTION_IKE_V5) return MSUCCESS;
  if (type != SA_ACTION_IKE_V2 && type != SA_ACTION_IKE_V3 && type != SA_ACTION_IKE_V4) return MERR_INVALID_ARGUMENT;
  const C_IKENegotiationAction& old = *rpAction;
  // Flags that the older type is not asked for become false: a V3 action keeps its XAUTH and mode
  // config settings but gets no interop, and a V2 action gets none of the three.
  const bool xauth = type == SA_ACTION_IKE_V2 ? false : old.XAUTHEnabled();
  const bool modeConfig = type == SA_ACTION_IKE_V2 ? false : old.ModeConfigEnabled();
  const bool interop = type == SA_ACTION_IKE_V4 ? old.ContivityInteropEnabled() : false;
  TRefPointer<C_NamedObject> rpCopy;
  StatusCode status =
      CopyIKEv5Action(rpCopy, old, old.ObjectName(), old.VendorPrivateData(), old.SAProposalList(), old.ExchangeMode(),
                      old.UseIKEIdentityType(), old.AggressiveModeGroupID(), xauth, modeConfig, interop, false,
                      kDefaultNATTraversalModeMap);
  if (status == MERR_NO_MEMORY) {
    LogAllocationFailure("rpDefSAAction", "q2vpnclient/policymanager", line);
  }
  if (status < 0) return status;
  // The old action is replaced only here, after the copy is complete, so a failure leaves the
  // caller's reference as it was. The reference "old" must not be used after this line.
  rpAction = static_cast<C_IKENegotiationAction*>(rpCopy.Get());
  return MSUCCESS;
}

void EraseAllWithPrefix(C_PolicyStoreBase& store, std::uint32_t type, const TConstString& prefix) {
  std::vector<std::string> names;
  TRefPointer<C_NamedObject> rpCurrent;
  for (;;) {
    TRefPointer<C_NamedObject> rpNext;
    // A failed step ends the walk just as the last object does, and the names gathered so far are
    // still erased.
    if (GetNextNamedObject(store, rpNext, type, rpCurrent.Get()) < 0 || !rpNext) break;
    if (BeginsWith(rpNext->ObjectName(), prefix))
      names.emplace_back(rpNext->ObjectName().CStr(), rpNext->ObjectName().Length());
    rpCurrent = rpNext;
  }
  for (const std::string& name : names)
    EraseNamedObject(store, type, TStringRef(name.c_str(), static_cast<std::uint32_t>(name.size())));
}

}  // namespace graphnames
