// The names of a connection's objects and values in the policy store, shared by the write, the
// read, the activation and the deletion.
#pragma once

#include <cstdint>

#include "mlib/mstring.h"
#include "q2ike/util/credential.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeidentity.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/policystorebase.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/saproposal.h"
#include "q2ike/util/sarule.h"
#include "q2ike/util/satransform.h"

namespace graphnames {

// Suffixes of the connection's own objects (connection name + "_" + suffix).
inline constexpr const char* kIKEFilterEntry = "IKE Filter Entry";
inline constexpr const char* kTunnelFilterEntry = "IPSec Tunnel Filter Entry";
inline constexpr const char* kTunnelSourceFilterEntry = "IPSec Tunnel Source Filter Entry";
inline constexpr const char* kVirtualSubnetFilterEntry = "IPSec Tunnel Virtual Subnet Filter Entry";
inline constexpr const char* kSplitTunnelFilterEntry = "IPSec Split Tunnel Filter Entry";
inline constexpr const char* kNortelSplitTunnelFilterEntry = "IPSec Nortel Split Tunnel Filter Entry";
inline constexpr const char* kIKESACondition = "IKE SA Condition";
inline constexpr const char* kSplitTunnelCondition = "IPSec Split Tunnel Condition";
inline constexpr const char* kNortelSplitTunnelCondition = "IPSec Nortel Split Tunnel Condition";
inline constexpr const char* kTunnelCondition = "IPSec Tunnel Condition";
inline constexpr const char* kESPTransform = "ESP Transform";
inline constexpr const char* kIPCompTransform = "IPCOMP Transform";
inline constexpr const char* kIKEProposal = "IKE Proposal";
inline constexpr const char* kIPSecProposal = "IPSec Proposal";
inline constexpr const char* kIKENegotiationAction = "IKE Negotiation Action";
inline constexpr const char* kTunnelAction = "IPSec Tunnel Action";
inline constexpr const char* kIKESARule = "IKE SA Rule";
inline constexpr const char* kTunnelRule = "IPSec Tunnel Rule";
inline constexpr const char* kPolicyGroup = "IPSec Policy Group";
inline constexpr const char* kSharedSecretCredential = "Shared Secret Credential_";
inline constexpr const char* kIKEIdentity = "IKE Identity";
inline constexpr const char* kIdentityContext = "Identity Context_";

// Shared objects of the default policy.
inline constexpr const char* kIKEPortBypassRule = "IPSec IKE Port Bypass Rule";
inline constexpr const char* kNATTPortBypassRule = "IPSec IKE NATT Port Bypass Rule";
inline constexpr const char* kCESNATTPortBypassRule = "IPSec IKE CES NATT Port Bypass Rule";
inline constexpr const char* kBypassRule = "IPSec Bypass Rule";
inline constexpr const char* kDNSPortBypassRule = "IPSec DNS Port Bypass Rule";
inline constexpr const char* kPeerIDFQDNCondition = "IKE Peer ID FQDN SA Condition";
inline constexpr const char* kActionMain = "IKE Negotiation Action Main";
inline constexpr const char* kActionAggrDH1 = "IKE Negotiation Action Aggr DH1";
inline constexpr const char* kActionAggrDH2 = "IKE Negotiation Action Aggr DH2";
inline constexpr const char* kActionAggrDH5 = "IKE Negotiation Action Aggr DH5";
inline constexpr const char* kTunnelActionAuto = "IPSec Tunnel Action Auto";
inline constexpr const char* kDefaultEndpoint = "default";

// Per-connection attributes ("Kestrova/KestrovaVPN/VPNClient/" + connection + "/" + name).
inline constexpr const char* kAttrVirtualAdapterEnabled = "Virtual Adapter Enabled";
inline constexpr const char* kAttrTunnelCriteria = "Secure Tunnel Criteria";
inline constexpr const char* kAttrSplitTunnel = "Split Tunnel";
inline constexpr const char* kAttrVirtualAdapterAddress = "Virtual Adapter IP Address";
inline constexpr const char* kAttrReadOnly = "Read Only";
inline constexpr const char* kAttrAutoSetup = "IKE_IPSec Auto Setup";
inline constexpr const char* kAttrSetupStyle = "IKE_IPSec Setup Style";
inline constexpr const char* kAttrXAuthType = "Early Draft XAuth Type";
inline constexpr const char* kAttrXAuthUserName = "XAuth User Name";
inline constexpr const char* kAttrXAuthPassword = "XAuth Password";

// Global values ("Kestrova/KestrovaVPN/VPNClient/" + name).
inline constexpr const char* kGlobalPeerAddress = "Kestrova/KestrovaVPN/VPNClient/PeerIPAddress";
inline constexpr const char* kGlobalVirtualAddress = "Kestrova/KestrovaVPN/VPNClient/Virtual IP Address";
inline constexpr const char* kGlobalVirtualMask = "Kestrova/KestrovaVPN/VPNClient/Virtual Subnet Mask";
inline constexpr const char* kGlobalPhase1Mode = "Kestrova/KestrovaVPN/VPNClient/IKEPhase1Mode";
inline constexpr const char* kGlobalAggrModeDHGroup = "Kestrova/KestrovaVPN/VPNClient/AggrModeDHGroup";
inline constexpr const char* kGlobalLastSelected = "Kestrova/KestrovaVPN/VPNClient/LastSelectedPolicy";
inline constexpr const char* kGlobalImportedStartup = "Kestrova/KestrovaVPN/VPNClient/ImportedStartupXML";

// connection + "_" + suffix, and the number when it is not 0.
StatusCode ObjectName(TString& name, const TConstString& connection, const char* suffix, std::uint32_t number = 0);
// "Kestrova/KestrovaVPN/VPNClient/" + connection + "/" + attribute.
StatusCode AttributeName(TString& name, const TConstString& connection, const char* attribute);
// "%d.%d.%d.%d".
StatusCode AppendDotted(TString& text, const IPAddress& address);
// The name begins with the prefix (as many bytes as the prefix has).
bool BeginsWith(const TConstString& name, const TConstString& prefix);

// The other-info value of that name, or false.
bool FindInfo(C_PolicyStoreBase& store, const TConstString& name, TRefPointer<C_OtherInfo>& rpInfo);

// The IKE negotiation action of the shared default policy for an auto-style connection.
const char* AutoIKEActionName(std::int32_t identityType, std::int32_t aggrModeDHGroup);

// The action as type 10: one of type 7, 8 or 9 converted (the older versions carry fewer flags),
// one of type 10 shared as it is. -2 after the allocation report, or the construction's status.
StatusCode ToIKEv5Action(TRefPointer<C_IKENegotiationAction>& rpAction, int line);

// A type-10 copy of the action with the flags given.
StatusCode CopyIKEv5Action(TRefPointer<C_NamedObject>& rpCopy, const C_IKENegotiationAction& action,
                           const TConstString& name, std::uint32_t vendorPrivateData, const MStringList& proposals,
                           std::uint32_t exchangeMode, std::uint32_t identityType, std::uint32_t aggressiveGroup,
                           bool xauth, bool modeConfig, bool contivityInterop, bool contivityKeepalives,
                           std::uint32_t natTraversalModeMap);

// Erases every object of the type whose name begins with the prefix (the names gathered first,
// so the walk does not run over erased objects).
void EraseAllWithPrefix(C_PolicyStoreBase& store, std::uint32_t type, const TConstString& prefix);

}  // namespace graphnames
