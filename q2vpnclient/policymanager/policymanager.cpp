/*
 * Gives client code its access to the policy store: log-on, validation, the queries about
 * connections and the small values kept beside them. Logon or AttachPolicyStore must set the store
 * first, because Store() dereferences the held reference without a test. The queries mostly walk
 * or search the store's named objects and derive a connection's name from theirs, using the naming
 * helpers of graphnames. Methods with a status parameter set it and also return it, so a caller
 * may test either one.
 */
#include "q2vpnclient/policymanager/policymanager.h"

#include <cstring>
#include <new>

#include "mlib/debuglog.h"
#include "mlib/log.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/graphnames.h"

using namespace graphnames;

namespace {

// Copies at most 127 characters of an object name, as the list and the active name do.
constexpr std::uint32_t kMaxListedName = 127;

// The part of the name before its first "_"; false when it has none.
bool ConnectionPart(const TConstString& objectName, TString& connection) {
  // Only the first 127 bytes are searched, so a name whose first "_" comes later counts as having
  // none and connection stays unchanged.
  const std::uint32_t length = objectName.Length() < kMaxListedName ? objectName.Length() : kMaxListedName;
  const void* underscore = std::memchr(objectName.GetBuffer(), '_', length);
  if (underscore == nullptr) return false;
  // The pointer difference is the length before the underscore: "office_IKE Identity2" has it at
  // offset 6 and gives "office".
  connection.Assign(objectName.GetBuffer(),
                    static_cast<std::uint32_t>(static_cast<const char*>(underscore) - objectName.GetBuffer()));
  return true;
}

bool InfoFlag(C_PolicyStoreBase& store, const TConstString& connection, const char* attribute) {
  TDynamicString name;
  if (AttributeName(name, connection, attribute) < 0) return false;
  TRefPointer<C_OtherInfo> rpInfo;
  if (!FindInfo(store, name, rpInfo)) return false;
  // Only the first byte counts. A missing value, an empty one and one that starts with 0 all read
  // as false, so callers cannot tell "off" from "not stored".
  return rpInfo->Info().Size() > 0 && rpInfo->Info().Data()[0] != 0;
}

}  // namespace

PolicyManager::PolicyManager() {
  for (std::uint32_t i = 0; i < 12; ++i) m_objectTypes[i] = i + 1;
}

PolicyManager::~PolicyManager() {
  // The system proxy and the store go before the RPC client they were obtained through; keep that
  // order if members are added.
  m_sUserName.Clear();
  m_rpSystem.Reset();
  m_rpPolicyStore.Reset();
  m_rpClient.Reset();
}

PolicyStoreCredentials::PolicyStoreCredentials(const TConstString& userName, const TConstString& password) {
  m_userName.Assign(userName);
  m_password.Assign(password);
}

PolicyStoreCredentials::~PolicyStoreCredentials() {
  // The writes go through a volatile pointer because the compiler could otherwise drop stores to
  // an object about to die. The whole capacity is cleared, not just the current length, so bytes
  // beyond the present text go too.
  volatile char* chars = m_password.GetBuffer();
  for (std::uint32_t i = 0; i < m_password.Capacity(); ++i) chars[i] = 0;
}

// The answer points into this object rather than to a copy, so it is valid only while the
// credentials live. An unknown question leaves the pointer untouched.
StatusCode PolicyStoreCredentials::Answer(const TConstString*& answer, int question, int /*value*/,
                                          const ByteArray& /*data*/) {
  if (question == kRPCQuestionUserName) {
    answer = &m_userName;
    return MSUCCESS;
  }
  if (question == kRPCQuestionPassword) {
    answer = &m_password;
    return MSUCCESS;
  }
  LogCritical(GetGlobalLog(), 34772480, "Unknown Question %d", question);
  return MERR_NOT_FOUND;
}

StatusCode PolicyManager::Logon(StatusCode& status, const TConstString& userName, const TConstString& password) {
  PolicyStoreCredentials credentials(userName, password);
  // The steps depend on each other: the client carries the system proxy, and the system proxy
  // hands out the store. An early return keeps what was already set, so a failed log-on can leave
  // a new client beside an older store.
  status = C_RPCClient::Create(m_rpClient, credentials, IPAddress(127, 0, 0, 1), kPolicyStoreRPCPort);
  if (status < 0) return status;
  if ((status = C_RPCSystem::Create(m_rpSystem, m_rpClient)) < 0) return status;
  TRefPointer<C_RPCPolicyStore> rpStore;
  m_rpSystem->GetPolicyStore(rpStore);
  // Passing the raw pointer turns the RPC store reference into one of the base type, which is what
  // the rest of the class works with.
  m_rpPolicyStore = rpStore.Get();
  m_sUserName.Assign(userName);
  return status = MSUCCESS;
}

StatusCode PolicyManager::RescanPolicy(StatusCode& status) {
  // A store set by AttachPolicyStore brings no system proxy, so without an earlier log-on this
  // succeeds without doing anything.
  return status = m_rpSystem ? m_rpSystem->RescanPolicy() : StatusCode(MSUCCESS);
}

void PolicyManager::AttachPolicyStore(const TRefPointer<C_PolicyStoreBase>& rpStore) { m_rpPolicyStore = rpStore; }

StatusCode PolicyManager::ValidateConfiguration(StatusCode& status) {
  // The state is meaningful only if the call itself succeeded. It starts out as valid, so the test
  // of call below must stay ahead of the switch, or a failed call could pass for a valid store.
  E_PolicyStoreState state = POLICY_STORE_VALID;
  StatusCode call = MSUCCESS;
  Store().ValidatePolicyStoreConfiguration(call, state);
  if (call < 0) {
    DebugLogPrintf(0x20, 0, "The call to ValidatePolicyStoreConfiguration()\nPolicy Store State is unknown");
    return status = KVSTATUS_POLICY_STORE_INVALID;
  }
  switch (state) {
    case POLICY_STORE_VALID:
      DebugLogPrintf(0x40, 0, "Policy Store Valid");
      return status = MSUCCESS;
    case MISSING_NAMED_OBJECT:
      DebugLogPrintf(0x40, 0, "Missing Object Invalid Configuration Detected");
      break;
    case INVALID_NAMED_OBJECT:
      DebugLogPrintf(0x20, 0, "Invalid Object Configuration Detected");
      break;
    case POLICY_STORE_NOT_LOADED:
      DebugLogPrintf(0x20, 0, "Unmarshal failed, invalid Configuration Detected");
      break;
    default:
      DebugLogPrintf(0x20, 0, "Unknown Invalid Configuration Detected");
      break;
  }
  return status = KVSTATUS_POLICY_STORE_INVALID;
}

// Both the IKE port bypass rule and the general bypass rule must be found; either one missing
// gives false.
bool PolicyManager::HasDefaultBypassRules() {
  TRefPointer<C_NamedObject> rpRule;
  if (Store().GetSARuleContainer().Find(rpRule, TStringRef(kIKEPortBypassRule)) < 0) return false;
  return Store().GetSARuleContainer().Find(rpRule, TStringRef(kBypassRule)) >= 0;
}

bool PolicyManager::DefaultsNeedUpdate() {
  // A store without the default rules needs no update, as there are no defaults to bring up to
  // date. True therefore means that both basic bypass rules exist but the CES NATT one does not.
  if (!m_rpPolicyStore || !HasDefaultBypassRules()) return false;
  TRefPointer<C_NamedObject> rpRule;
  return Store().GetSARuleContainer().Find(rpRule, TStringRef(kCESNATTPortBypassRule)) < 0;
}

bool PolicyManager::ConnectionExists(const TConstString& name) {
  TDynamicString prefix;
  // The prefix ends without a number, so for "office" both "office_IKE Identity" and "office_IKE
  // Identity2" count as a match.
  if (ObjectName(prefix, name, kIKEIdentity) < 0) return false;
  if (m_pImportNames != nullptr) {
    const std::string wanted(prefix.GetBuffer(), prefix.Length());
    // In an ordered set, names with the prefix sort directly from the prefix onward, so the first
    // entry not less than it is the only one to test. During an import this set answers instead of
    // the store, so it must be kept in step with the writes.
    const auto found = m_pImportNames->identities.lower_bound(wanted);
    return found != m_pImportNames->identities.end() && found->compare(0, wanted.size(), wanted) == 0;
  }
  TRefPointer<C_NamedObject> rpCurrent;
  for (;;) {
    TRefPointer<C_NamedObject> rpNext;
    if (GetNextNamedObject(Store(), rpNext, NAMED_OBJECT_IKE_IDENTITY, rpCurrent.Get()) < 0 || !rpNext) return false;
    if (BeginsWith(rpNext->ObjectName(), prefix)) return true;
    rpCurrent = rpNext;
  }
}

StatusCode PolicyManager::GetConnectionNames(StatusCode& status, MStringList& names) {
  TRefPointer<C_NamedObject> rpCurrent;
  for (;;) {
    TRefPointer<C_NamedObject> rpNext;
    if (GetNextNamedObject(Store(), rpNext, NAMED_OBJECT_IKE_IDENTITY, rpCurrent.Get()) < 0 || !rpNext) break;
    TDynamicString connection;
    // Identities without a "_" in the searched part are passed over, as they carry no connection
    // name.
    if (ConnectionPart(rpNext->ObjectName(), connection)) names.Add(connection);
    rpCurrent = rpNext;
  }
  return status = MSUCCESS;
}

TString& PolicyManager::GetActiveConnectionName(TString& name) {
  TRefPointer<C_NamedObject> rpEndpoint;
  if (GetNextNamedObject(Store(), rpEndpoint, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT, nullptr) < 0 || !rpEndpoint)
    return name;
  // Only the first endpoint and the first identity in its list are looked at; that identity's
  // object name carries the active connection's name.
  const MStringList& identities = static_cast<C_IPProtocolEndpoint*>(rpEndpoint.Get())->IKE_IdentityList();
  if (identities.Count() == 0) return name;
  TDynamicString connection;
  if (ConnectionPart(*identities.Begin(), connection)) name.Assign(connection);
  return name;
}

bool PolicyManager::IsVirtualAdapterEnabled(const TConstString& name) {
  return InfoFlag(Store(), name, kAttrVirtualAdapterEnabled);
}

bool PolicyManager::IsReadOnly(const TConstString& name) { return InfoFlag(Store(), name, kAttrReadOnly); }

bool PolicyManager::CheckConnectionComplete(const TConstString& name, TString& message) {
  PolicyGuiData data(name);
  StatusCode status = MSUCCESS;
  ReadFromPolicyStore(status, data);
  // The identity is tested before the secret, so at most one message is appended, after any text
  // already there. With XAuth on, the same two fields are reported as group name and group
  // password.
  if (data.GetUserIdentity().Length() == 0) {
    message.Append(TStringRef(data.GetXAuthEnabled() ? "group name is not specified." : "user identity is not specified."));
    return false;
  }
  if (data.GetSharedSecret().Length() == 0) {
    message.Append(TStringRef(data.GetXAuthEnabled() ? "group password is not specified" : "shared secret is not specified"));
    return false;
  }
  return true;
}

StatusCode PolicyManager::StoreAttribute(StatusCode& status, C_NamedObjectContainer& container, TString& name,
                                         const TConstString& suffix, const ByteArray& value) {
  // The length is noted so that one prefix string can serve several calls in turn: "…/office/"
  // becomes "…/office/Read Only" for the insert and is then cut back. A failure after the append
  // returns with the suffix still on, so the string must not be reused then.
  const std::uint32_t length = name.Length();
  status = name.Append(suffix);
  if (status < 0) return status;
  StatusCode built = MSUCCESS;
  TRefPointer<C_NamedObject> rpInfo = new (std::nothrow) C_OtherInfo(built, name, value, 0);
  if (!rpInfo) return status = MERR_NO_MEMORY;
  if (built < 0) return status = built;
  status = container.Insert(rpInfo);
  if (status < 0) return status;
  name.SetLength(length);
  return status = MSUCCESS;
}

TString& PolicyManager::GetLastSelectedPolicy(TString& name) {
  // Clearing first makes a missing value come back as an empty string rather than the caller's old
  // text.
  name.Clear();
  TRefPointer<C_OtherInfo> rpInfo;
  if (FindInfo(Store(), TStringRef(kGlobalLastSelected), rpInfo)) name.AppendBytes(rpInfo->Info());
  return name;
}

StatusCode PolicyManager::SetLastSelectedPolicy(StatusCode& status, const TConstString& name) {
  StatusCode built = MSUCCESS;
  // The name is stored as its bare bytes without a terminator, the form GetLastSelectedPolicy
  // appends back. The constructor reports through built, which is why allocation and construction
  // are tested separately before the insert.
  TRefPointer<C_NamedObject> rpInfo = new (std::nothrow)
      C_OtherInfo(built, TStringRef(kGlobalLastSelected),
                  ConstByteArray(reinterpret_cast<const std::uint8_t*>(name.GetBuffer()), name.Length()), 0);
  if (!rpInfo) return status = MERR_NO_MEMORY;
  if (built < 0) return status = built;
  return status = Store().GetOtherInfoContainer().Insert(rpInfo);
}

StatusCode PolicyManager::ExportFull(StatusCode& status, const char* /*path*/, bool /*flag*/) { return status = MSUCCESS; }
