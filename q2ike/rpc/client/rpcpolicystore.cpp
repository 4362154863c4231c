/*
 * Runs the policy store's own operations as calls on the shared client and sets up one container
 * proxy per kind of object. A call is built from the client and a function number, given its
 * arguments, executed, and only then read. The outcome goes both to the status parameter and to
 * the return value, with positive codes turned into MSUCCESS.
 */
#include "q2ike/rpc/client/rpcpolicystore.h"

using q2ikerpc::client::C_RPCCall;

namespace {

constexpr std::uint32_t kCallStatistics = 0x700;
constexpr std::uint32_t kCallValidate = 0x708;
constexpr std::uint32_t kCallBeginChangeSet = 0x709;
constexpr std::uint32_t kCallEndChangeSet = 0x70A;

}  // namespace

// Every container gets the same client and differs only in its object type; a wrong type here
// would direct one accessor's requests to another kind of object.
C_RPCPolicyStore::C_RPCPolicyStore(const TRefPointer<C_RPCClient>& rpClient)
    : m_rpClient(rpClient),
      m_policyGroups(rpClient, NAMED_OBJECT_IPSEC_POLICY_GROUP),
      m_saTransforms(rpClient, NAMED_OBJECT_SA_TRANSFORM),
      m_saProposals(rpClient, NAMED_OBJECT_SA_PROPOSAL),
      m_saActions(rpClient, NAMED_OBJECT_SA_ACTION),
      m_saRules(rpClient, NAMED_OBJECT_SA_RULE),
      m_saConditions(rpClient, NAMED_OBJECT_SA_CONDITION),
      m_filterEntries(rpClient, NAMED_OBJECT_FILTER_ENTRY),
      m_endpoints(rpClient, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT),
      m_ikeIdentities(rpClient, NAMED_OBJECT_IKE_IDENTITY),
      m_credentials(rpClient, NAMED_OBJECT_CREDENTIAL),
      m_otherInfos(rpClient, NAMED_OBJECT_OTHER_INFO),
      m_credentialManagementServices(rpClient, NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE) {}

StatusCode C_RPCPolicyStore::GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) {
  C_RPCCall call(*m_rpClient, kCallStatistics);
  status = call.Execute();
  // The reply is read only after a successful Execute, and the reader's status then replaces the
  // call's.
  if (status >= 0) status = ReadPolicyStoreStatistics(statistics, call.ReplyStream());
  if (status > 0) status = MSUCCESS;
  return status;
}

StatusCode C_RPCPolicyStore::ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) {
  C_RPCCall call(*m_rpClient, kCallValidate);
  status = call.Execute();
  std::uint32_t result = 0;
  if (status >= 0) status = call.ReplyStream().ReadU32BE(result);
  if (status >= 0) {
    // Stored only once the read has succeeded, so state keeps its old value on failure. The cast
    // checks no range: a number outside the enumeration reaches the caller as it is.
    state = static_cast<E_PolicyStoreState>(result);
    status = MSUCCESS;
  }
  return status;
}

StatusCode C_RPCPolicyStore::BeginChangeSet(StatusCode& status) {
  C_RPCCall call(*m_rpClient, kCallBeginChangeSet);
  status = call.Execute();
  if (status > 0) status = MSUCCESS;
  return status;
}

StatusCode C_RPCPolicyStore::EndChangeSet(StatusCode& status, bool commit) {
  C_RPCCall call(*m_rpClient, kCallEndChangeSet);
  // The commit choice must be in the request before Execute. If writing it fails, the call is not
  // executed and the write's status is returned.
  status = call.RequestStream().WriteByte(commit ? 1 : 0);
  if (status >= 0) status = call.Execute();
  if (status > 0) status = MSUCCESS;
  return status;
}
