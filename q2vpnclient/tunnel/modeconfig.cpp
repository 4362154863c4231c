// The gateway's mode-config results in the policy store: the tunnel source filter entry (the
// inner address), and for a Contivity gateway the split-tunnel filter entries and conditions it
// sent, or the connection's own split-tunnel conditions when it sent none; the holder's import and
// the attribute list's acknowledgement.
#include <cstdio>
#include <cstring>
#include <new>

#include "mlib/debuglog.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/sarule.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace {

// These texts are parts of store keys, and routefixup.cpp holds its own copies of the tunnel
// source and Nortel entry texts. A change made on one side alone would make the route code miss
// the entries written here. Numbered objects run from 1 without gaps, because the loops that read
// or erase them stop at the first number they cannot find.
constexpr char kTunnelSource[] = "IPSec Tunnel Source Filter Entry";
constexpr char kNortelEntry[] = "IPSec Nortel Split Tunnel Filter Entry";
constexpr char kNortelCondition[] = "IPSec Nortel Split Tunnel Condition";
constexpr char kSplitCondition[] = "IPSec Split Tunnel Condition";
constexpr char kTunnelRule[] = "IPSec Tunnel Rule";
constexpr char kPolicyGroup[] = "IPSec Policy Group";
constexpr char kBypassRule[] = "IPSec Bypass Rule";

// "<connection>_<text>" and the number when it is not 0.
StatusCode ObjectName(const Q2TunnelSetup& setup, const char* text, std::uint32_t n, TDynamicString& name) {
  StatusCode status = name.Assign(setup.m_sConnectionName);
  if (status >= 0) status = name.AppendChar('_');
  if (status >= 0) status = name.Append(TStringRef(text));
  if (status >= 0 && n != 0) {
    // The largest 32-bit value, 4294967295, has ten digits, so the text and its terminator fit in
    // 12 bytes and the returned length is the length really written.
    char number[12];
    const int length = std::snprintf(number, sizeof number, "%u", n);
    status = name.Append(number, static_cast<std::uint32_t>(length));
  }
  return status;
}

// Gives -2 for a null object, which is what new (std::nothrow) yields when memory runs out. The
// reference pointer takes the object before `built` is tested, so the early return does not leave
// it without an owner, and an object with a negative `built` stays out of the container.
StatusCode Insert(C_NamedObjectContainer& container, C_NamedObject* object, StatusCode built) {
  if (object == nullptr) return -2;
  TRefPointer<C_NamedObject> rp(object);
  if (built < 0) return built;
  return container.Insert(rp);
}

// Erases "<connection>_<text><n>" for n from `first` on until an erase fails.
void EraseFrom(Q2TunnelSetup& setup, std::uint32_t type, const char* text, std::uint32_t first) {
  for (std::uint32_t n = first;; ++n) {
    TDynamicString name;
    if (ObjectName(setup, text, n, name) < 0) return;
    DebugLogPrintf(0x40, 0, "Deleting %s", name.CStr());
    if (EraseNamedObject(*setup.m_rpPolicyStore, type, name) < 0) return;
  }
}

// The tunnel rule rewritten with the conditions and the stored rule's actions.
StatusCode RewriteTunnelRule(Q2TunnelSetup& setup, const MStringList& conditions, TDynamicString& name) {
  StatusCode status = ObjectName(setup, kTunnelRule, 0, name);
  if (status < 0) return status;
  C_NamedObjectContainer& rules = setup.m_rpPolicyStore->GetSARuleContainer();
  TRefPointer<C_NamedObject> rpFound;
  status = rules.Find(rpFound, name);
  if (status < 0) return status;
  // The type has to be checked before the static_cast below, which does no check of its own. A
  // rule that is absent or of another type gives -5, so this function cannot create the first
  // tunnel rule of a connection.
  if (!rpFound || rpFound->Type() != NAMED_OBJECT_SA_RULE) return -5;
  const auto& found = static_cast<const C_SARule&>(*rpFound);
  StatusCode built = MSUCCESS;
  // rpFound still holds the old rule here, which keeps the action list read through `found` valid
  // while the new rule is built from it.
  return Insert(rules, new (std::nothrow) C_IPSecSARule(built, name, 2, conditions, found.SAActionList(), 0),
                built);
}

// The policy group rewritten with the bypass rule in its IPsec rules or without it.
StatusCode RewritePolicyGroup(Q2TunnelSetup& setup, bool withBypass) {
  TDynamicString name;
  StatusCode status = ObjectName(setup, kPolicyGroup, 0, name);
  if (status < 0) return status;
  C_NamedObjectContainer& groups = setup.m_rpPolicyStore->GetPolicyGroupContainer();
  TRefPointer<C_NamedObject> rpFound;
  status = groups.Find(rpFound, name);
  if (status < 0) return status;
  if (!rpFound || rpFound->Type() != NAMED_OBJECT_IPSEC_POLICY_GROUP) return -5;
  const auto& found = static_cast<const C_IPSecPolicyGroup&>(*rpFound);
  MStringList ipsecRules;
  bool hasBypass = false;
  for (auto it = found.IPSec_SARule_List().Begin(); !(it == found.IPSec_SARule_List().End()); ++it) {
    // The bypass rule is matched by its bare text, without the connection prefix that ObjectName
    // puts before the other names.
    const bool bypass = (*it).Equals(TStringRef(kBypassRule));
    hasBypass = hasBypass || bypass;
    if (bypass && !withBypass) continue;
    if ((status = ipsecRules.Add(*it)) < 0) return status;
  }
  // Added at the end, and just when the copy did not already contain it, so repeated mode-config
  // events do not pile up duplicates.
  if (withBypass && !hasBypass && (status = ipsecRules.Add(TStringRef(kBypassRule))) < 0) return status;
  StatusCode built = MSUCCESS;
  return Insert(groups, new (std::nothrow) C_IPSecPolicyGroup(built, name, found.IKE_SARule_List(), ipsecRules, 0),
                built);
}

}  // namespace

void ReadModeConfigData(Q2TunnelSetup& setup, StatusCode& status, const TRefPointer<C_AttributeListEvent>& rpEvent) {
  status = setup.m_modeConfigData.ImportData(rpEvent);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "ReadModeConfigData(): Failed to read the Mode config data, error: %d",
                   static_cast<int>(status));
    return;
  }
  DebugLogPrintf(0x40, 0, "ReadModeConfigData(): Mode config data read successfully!");
  // Any result that is not negative, a positive one included, is reported as 0. The other handlers
  // here do the same, so callers can test for a negative status alone.
  status = 0;
}

void AckModeConfigEvent(Q2TunnelSetup& setup, StatusCode& status, const TRefPointer<C_AttributeListEvent>& rpEvent) {
  // Has to come before the export, which works from m_modeConfigData and would otherwise see the
  // earlier keepalive setting.
  setup.m_modeConfigData.SetContivityKeepalives(setup.m_bContivityKeepalives);
  status = setup.m_modeConfigData.ExportData(rpEvent);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "AckModeConfigEvent(): Failed to export the Mode config data to ModeConfigEvent, error: %d",
                   static_cast<int>(status));
    return;
  }
  DebugLogPrintf(0x40, 0, "AckModeConfigEvent(): Mode Config data exported successfully to event!");
  // The event that came in is filled by the export and then posted back as the acknowledgement, so
  // it must not be posted if the export failed. Without a system object the status is -10.
  status = setup.m_rpSystem ? setup.m_rpSystem->PostEvent(TRefPointer<C_IKEEvent>(rpEvent.Get())) : StatusCode(-10);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "AckModeConfigEvent(): Failed to send modeconfig complete event to IKE core, Error : %d",
                   static_cast<int>(status));
    return;
  }
  DebugLogPrintf(0x40, 0, "AckModeConfigEvent(): AcKed Mode Config event successfully!");
  status = 0;
}

// Writes the one entry without a number. The Nortel conditions refer to it by name, so
// ConfigureNortelSplitTunnelFilters can list it before this function has run. The entry holds a
// single address, and the mask argument plays no part in it.
void AddTunnelSourceForModeConfig(Q2TunnelSetup& setup, StatusCode& status, const IPAddress& address,
                                  const IPAddress& /*mask*/) {
  DebugLogPrintf(0x40, 0, "Entering AddTunnelSourceForModeConfig");
  TDynamicString name;
  if ((status = ObjectName(setup, kTunnelSource, 0, name)) < 0) return;
  StatusCode built = MSUCCESS;
  status = Insert(setup.m_rpPolicyStore->GetFilterEntryContainer(),
                  new (std::nothrow) C_FilterEntryIPv4Address(built, name, false, false, address, 0), built);
  if (status < 0) return;
  const std::uint8_t* a = address.Data();
  DebugLogPrintf(0x40, 0, "Added %s with address %d.%d.%d.%d", name.CStr(), a[0], a[1], a[2], a[3]);
  DebugLogPrintf(0x40, 0, "Leaving AddTunnelSourceForModeConfig");
  status = 0;
}

// Turns network k of the received list into filter entry k and condition k, then points the tunnel
// rule at the new conditions, removes leftovers of a longer earlier list and puts the bypass rule
// in the group. A failure returns at once and does not undo the objects already inserted.
void ConfigureNortelSplitTunnelFilters(Q2TunnelSetup& setup, StatusCode& status) {
  DebugLogPrintf(0x40, 0, "Entering ConfigureNortelSplitTunnelFilters");
  TDynamicString sourceName;
  if ((status = ObjectName(setup, kTunnelSource, 0, sourceName)) < 0) return;
  C_NamedObjectContainer& entries = setup.m_rpPolicyStore->GetFilterEntryContainer();
  C_NamedObjectContainer& conditions = setup.m_rpPolicyStore->GetSAConditionContainer();
  MStringList conditionNames;
  std::uint32_t k = 0;
  const MStringList& list = setup.m_modeConfigData.SplitTunnelList();
  for (auto it = list.Begin(); !(it == list.End()); ++it) {
    // Reaching the limit is not an error: the networks taken so far are configured and the
    // function goes on to the rule.
    if (k == kMaxSplitTunnelNetworks) {
      DebugLogPrintf(0x20, 0, "Split tunnel list holds more than %u networks, the rest are ignored",
                     kMaxSplitTunnelNetworks);
      break;
    }
    const TConstString& text = *it;
    std::uint32_t colon = 0;
    while (colon < text.Length() && text.CStr()[colon] != ':') ++colon;
    TDynamicString addressText;
    TDynamicString maskText;
    if ((status = addressText.Assign(text.CStr(), colon)) < 0) return;
    if (colon < text.Length() &&
        (status = maskText.Assign(text.CStr() + colon + 1, text.Length() - colon - 1)) < 0)
      return;
    IPAddress address;
    IPAddress mask;
    address.ResolveName(addressText.CStr());
    mask.ResolveName(maskText.CStr());
    std::uint8_t network[4];
    for (int i = 0; i < 4; ++i) network[i] = address.Data()[i] & mask.Data()[i];
    // Counted up before the names are built, because numbering starts at 1: ObjectName leaves a 0
    // out of the name, and the readers begin at 1.
    ++k;
    TDynamicString entryName;
    if ((status = ObjectName(setup, kNortelEntry, k, entryName)) < 0) return;
    StatusCode built = MSUCCESS;
    // The class matters: for these names the route code accepts the V2 subnet kind and turns down
    // every other, the plain subnet included.
    status = Insert(entries,
                    new (std::nothrow)
                        C_FilterEntryIPv4SubnetV2(built, entryName, false, true, IPAddress(network), mask, true, 0),
                    built);
    if (status < 0) return;
    const std::uint8_t* m = mask.Data();
    DebugLogPrintf(0x40, 0, "Added %s for %d.%d.%d.%d/%d.%d.%d.%d", entryName.CStr(), network[0], network[1],
                   network[2], network[3], m[0], m[1], m[2], m[3]);
    TDynamicString conditionName;
    if ((status = ObjectName(setup, kNortelCondition, k, conditionName)) < 0) return;
    MStringList filterList;
    MStringList noCredentials;
    // The condition ties the remote network to the tunnel source entry. Both are listed by name.
    if ((status = filterList.Add(entryName)) < 0 || (status = filterList.Add(sourceName)) < 0) return;
    status = Insert(conditions,
                    new (std::nothrow) C_SACondition(built, conditionName, 3, filterList, noCredentials, 0), built);
    if (status < 0) return;
    if ((status = conditionNames.Add(conditionName)) < 0) return;
    DebugLogPrintf(0x40, 0, "Added %s", conditionName.CStr());
  }
  DebugLogPrintf(0x40, 0, "Added %d Split tunnel Filters and Conditions", static_cast<int>(k));
  TDynamicString ruleName;
  if ((status = RewriteTunnelRule(setup, conditionNames, ruleName)) < 0) return;
  DebugLogPrintf(0x40, 0, "Added IPSec Tunnel Rule to container");
  // Follows the rewrite of the tunnel rule, so that the stored rule no longer names the conditions
  // being erased; the conditions go before the entries they list for the same reason. If the last
  // event brought five networks and this one two, numbers 3 to 5 are removed.
  EraseFrom(setup, NAMED_OBJECT_SA_CONDITION, kNortelCondition, k + 1);
  EraseFrom(setup, NAMED_OBJECT_FILTER_ENTRY, kNortelEntry, k + 1);
  if ((status = RewritePolicyGroup(setup, true)) < 0) return;
  DebugLogPrintf(0x40, 0, "Leaving ConfigureNortelSplitTunnelFilters with s: %d", 0);
  status = 0;
}

// Puts the tunnel rule back on the connection's own conditions, takes the bypass rule out of the
// group and clears what an earlier split-tunnel event left. If the connection has no such
// conditions, the rule is rewritten with an empty list.
void ConfigureNortelMandatoryFilter(Q2TunnelSetup& setup, StatusCode& status) {
  DebugLogPrintf(0x40, 0, "Entering ConfigureNortelMandatoryFilter");
  C_NamedObjectContainer& conditions = setup.m_rpPolicyStore->GetSAConditionContainer();
  MStringList own;
  for (std::uint32_t n = 1;; ++n) {
    TDynamicString name;
    if ((status = ObjectName(setup, kSplitCondition, n, name)) < 0) return;
    TRefPointer<C_NamedObject> rpFound;
    // A failed lookup marks the end of the list and is not passed on as an error.
    if (conditions.Find(rpFound, name) < 0 || !rpFound) break;
    if ((status = own.Add(name)) < 0) return;
    DebugLogPrintf(0x40, 0, "Added %s to condition list", name.CStr());
  }
  TDynamicString ruleName;
  if ((status = RewriteTunnelRule(setup, own, ruleName)) < 0) return;
  DebugLogPrintf(0x40, 0, "Updated %s", ruleName.CStr());
  if ((status = RewritePolicyGroup(setup, false)) < 0) return;
  // Starts at 1 because no Nortel object is wanted in this mode. It comes last, when neither the
  // rule nor the group needs them any more.
  EraseFrom(setup, NAMED_OBJECT_SA_CONDITION, kNortelCondition, 1);
  EraseFrom(setup, NAMED_OBJECT_FILTER_ENTRY, kNortelEntry, 1);
  DebugLogPrintf(0x40, 0, "Leaving ConfigureNortelMandatoryFilter with MSUCCESS");
  status = 0;
}

// Settles the Contivity filters first, then the tunnel source, then expires the phase 2 sessions.
// m_bNortelSplitTunnel and m_bVNICEnabled are set on the way and later steer the route fix-ups and
// the ping target. They keep their new values even if a later step fails. For other gateways the
// split-tunnel objects and m_bNortelSplitTunnel are left alone.
void ModeConfigUpdatePolicyStore(Q2TunnelSetup& setup, StatusCode& status, C_RPCNetworkInterface* networkInterface,
                                 const TRefPointer<C_AttributeListEvent>& /*rpEvent*/) {
  if (setup.m_bContivityInterop) {
    if (setup.m_modeConfigData.SplitTunnelCount() < 1) {
      setup.m_bNortelSplitTunnel = false;
      DebugLogPrintf(0x40, 0, "ModeConfigUpdatePolicyStore(): Nortel Split tunnel is disabled");
      ConfigureNortelMandatoryFilter(setup, status);
      if (status < 0) {
        DebugLogPrintf(0x20, 0, "ModeConfigUpdatePolicyStore(): ConfigureNortelMandatoryFilter Failed, error: %d",
                       static_cast<int>(status));
        return;
      }
      DebugLogPrintf(0x40, 0, "ModeConfigUpdatePolicyStore(): All IP Address filter configured successfully!");
    } else {
      setup.m_bNortelSplitTunnel = true;
      DebugLogPrintf(0x40, 0, "ModeConfigUpdatePolicyStore(): Nortel Split tunnel is enabled");
      ConfigureNortelSplitTunnelFilters(setup, status);
      if (status < 0) {
        DebugLogPrintf(0x20, 0, "ModeConfigUpdatePolicyStore(): ConfigureNortelSplitTunnelFilters Failed, error: %d",
                       static_cast<int>(status));
        return;
      }
      DebugLogPrintf(0x40, 0, "ModeConfigUpdatePolicyStore(): IPSec Split tunnel filters configured successfully");
    }
  }
  const q2control::VirtualAdapterConfiguration& configuration = setup.m_modeConfigData.Configuration();
  const std::uint8_t* a = configuration.address;
  DebugLogPrintf(0x40, 0, "VNIC Address received: %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  IPAddress source(127, 0, 0, 1);
  IPAddress sourceMask(255, 0, 0, 0);
  if (std::memcmp(configuration.address, setup.m_ipPhysicalAdapter.Data(), 4) != 0) {
    setup.m_bVNICEnabled = true;
    source = IPAddress(configuration.address);
    sourceMask = IPAddress(configuration.mask);
  } else {
    setup.m_bVNICEnabled = false;
  }
  DebugLogPrintf(0x40, 0, "Updating tunnel source filter!");
  AddTunnelSourceForModeConfig(setup, status, source, sourceMask);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "Failed to update tunnel source for VNIC Mode config address, error: 0x%x",
                   static_cast<unsigned>(status));
    return;
  }
  DebugLogPrintf(0x40, 0, "Tunnel source filter configured successfully!");
  // Done after the store holds the new filters and source, so that the old sessions are not
  // expired while the policy is half written. A null interface gives -12, with the store already
  // changed by then.
  status = networkInterface != nullptr ? networkInterface->ExpireAllPhase2Sessions() : StatusCode(-12);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "RescanPolicy() failed, error: 0x%x", static_cast<unsigned>(status));
    return;
  }
  DebugLogPrintf(0x40, 0, "Rescan policy successful!");
  status = 0;
}

// The order is fixed: the store update reads what the import put in m_modeConfigData, and the
// acknowledgement goes out last. A failure in reading or in the update leaves the event
// unacknowledged, with the negative status handed to the caller.
void HandleModeConfigEvent(Q2TunnelSetup& setup, StatusCode& status, C_RPCNetworkInterface* networkInterface,
                           const TRefPointer<C_AttributeListEvent>& rpEvent) {
  ReadModeConfigData(setup, status, rpEvent);
  if (status < 0) return;
  ModeConfigUpdatePolicyStore(setup, status, networkInterface, rpEvent);
  if (status < 0) return;
  AckModeConfigEvent(setup, status, rpEvent);
  if (status < 0) return;
  status = 0;
}
