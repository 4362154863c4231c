#include "q2ike/manager/managerq2phase1session.h"

#include <cstdio>
#include <cstring>

#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/ike/saparameters.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/sarule.h"

namespace {

constexpr std::uint32_t kMsgActionPerformed = 0x80A50001;
constexpr std::uint32_t kMsgPhase2Expired = 0x80A50002;
constexpr std::uint32_t kMsgPhase2Limit = 0x80A50003;
constexpr std::uint32_t kMsgNoPhase2Policy = 0x80A50004;
constexpr std::uint32_t kExchangeInformational = 5;
constexpr std::uint32_t kExchangeTransaction = 6;
constexpr std::uint32_t kDefaultRetryIntervalMs = 5000;
constexpr std::uint32_t kVendorIDMask = 0xBFF;

bool IsIKENegotiation(std::uint32_t type) { return type >= SA_ACTION_IKE_V2 && type <= SA_ACTION_IKE_V5; }

}  // namespace

C_ManagerQ2Phase1Session::C_ManagerQ2Phase1Session(StatusCode& status, C_ManagerQ2LocalNetworkInterface* localInterface,
                                                   C_IKEInfo* info)
    : m_mutex(status), m_rpLocalNetworkInterface(localInterface) {
  if (status < 0) return;
  m_rpLocalNetworkInterface->GetManager()->Count(23);
  if (info == nullptr) return;
  m_rpPolicyGroup = info->m_rpPolicyGroup;
  m_rpRule = info->m_rpRule;
  m_rpAction = info->m_rpAction;
  m_rpCondition = info->m_rpCondition;
  if (m_rpAction && m_rpAction->DoActionLogging())
    LogAlways(GetGlobalLog(), kMsgActionPerformed, "SAAction performed - name = '%.*s' type = '%s'",
              static_cast<int>(m_rpAction->ObjectName().Length()), m_rpAction->ObjectName().CStr(),
              SAActionTypeName(static_cast<std::int32_t>(m_rpAction->SAActionType())));
}

C_ManagerQ2Phase1Session::~C_ManagerQ2Phase1Session() {
  SessionExpired();
  m_rpLocalNetworkInterface->GetManager()->Count(24);
}

void C_ManagerQ2Phase1Session::SetPhase1Session(C_Phase1SessionBase* session) {
  m_pEngineSession = dynamic_cast<C_Phase1Session*>(session);
}

const C_IKENegotiationAction* C_ManagerQ2Phase1Session::IKEAction() const {
  if (!m_rpAction || !IsIKENegotiation(m_rpAction->SAActionType())) return nullptr;
  return static_cast<const C_IKENegotiationAction*>(m_rpAction.Get());
}

StatusCode C_ManagerQ2Phase1Session::SessionExpired() {
  SyncLock lock(m_mutex);
  m_bExpired = 1;
  m_rpLocalNetworkInterface->GetManager()->Count(25);
  return MSUCCESS;
}

StatusCode C_ManagerQ2Phase1Session::AllowCreationOfNewPhase2Session(C_NegotiationRequest*,
                                                                     TAutoPointer<C_ManagerPhase2Session>&) {
  SyncLock lock(m_mutex);
  C_ManagerQ2* manager = m_rpLocalNetworkInterface->GetManager();
  manager->Count(26);
  if (m_bExpired != 0) {
    manager->Count(27);
    LogWarning(GetGlobalLog(), kMsgPhase2Expired,
               "MgrP1Sess: AllowCreationOfNewPhase2Session - phase 1 session already expired");
    return MERR_WRONG_STATE;
  }
  const std::uint32_t limit = MaxPhase2Sessions;
  if (limit != 0 && m_pEngineSession != nullptr && m_pEngineSession->GetPhase2SessionCount() >= limit) {
    manager->Count(28);
    LogWarning(GetGlobalLog(), kMsgPhase2Limit, "MgrP1Sess: AllowCreationOfNewPhase2Session - disallowed by limit %d",
               static_cast<int>(limit));
    return MERR_TOO_LARGE;
  }
  // The manager does not negotiate phase-2 sessions yet: none may start.
  LogWarning(GetGlobalLog(), kMsgNoPhase2Policy, "MgrP1Sess: AllowCreationOfNewPhase2Session - no phase 2 policy");
  return MERR_UNSUPPORTED;
}

std::uint32_t C_ManagerQ2Phase1Session::GetRetransmitCount(std::uint32_t exchangeType) {
  if (exchangeType == kExchangeInformational) return 0;
  if (exchangeType == kExchangeTransaction) return 7;
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr ? action->Q2RetryCount() : 0;
}

std::uint32_t C_ManagerQ2Phase1Session::GetRetransmitInterval() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr ? action->Q2RetryTimeIntervalMilliseconds() : kDefaultRetryIntervalMs;
}

bool C_ManagerQ2Phase1Session::SendCertRequestIfPeerCertIsNotFound() {
  const C_IKENegotiationAction* action = IKEAction();
  if (action == nullptr || !action->SendCertRequestIfPeerCertIsNotFound()) return false;
  m_rpLocalNetworkInterface->GetManager()->Count(49);
  return true;
}

bool C_ManagerQ2Phase1Session::XAUTHEnabled() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr && action->XAUTHEnabled();
}

bool C_ManagerQ2Phase1Session::ContivityInteropEnabled() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr && action->ContivityInteropEnabled();
}

bool C_ManagerQ2Phase1Session::ModeConfigEnabled() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr && action->ModeConfigEnabled();
}

std::uint32_t C_ManagerQ2Phase1Session::NATTraversalModeMap() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr ? (action->NATTraversalModeMap() & kVendorIDMask) : 0;
}

StatusCode C_ManagerQ2Phase1Session::GetClientVersionText(DynamicByteArray& text) {
  char buffer[64] = {};
  std::snprintf(buffer, sizeof buffer, "%s, Release v%d.%d.%d, Build %d", "Kestrova VPN", 2, 3, 0, 193);
  StatusCode status = text.SetSize(kVersionTextSize, false);
  if (status < 0) return status;
  std::memcpy(text.Data(), buffer, kVersionTextSize);
  return MSUCCESS;
}
