/*
 * Decides whether a policy filter entry applies to a peer's identity or to a traffic flow, and
 * turns entries into selectors and selectors into the packet engine's record. Identity matching
 * compares the entry with the identity directly. Flow matching first builds a fresh selector from
 * the one entry, through BuildFromFilterEntry and AddFilterEntry, and then tests the flow against
 * it. In a selector, the type SELECTOR_ADDRESS_ANY, port 0 and protocol 0 stand for anything, and
 * an entry that would narrow an already narrowed address or port is refused.
 */
#include "q2ike/database/filterlist.h"

#include <cstring>

#include "mlib/asn1reader/asn1names.h"
#include "mlib/log.h"
#include "q2ike/util/enumerationnames.h"

namespace {

constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::uint8_t kProtocolUDP = 17;

int CompareAddresses(const IPAddress& a, const IPAddress& b) { return std::memcmp(a.Data(), b.Data(), 4); }

bool AllBytes(const IPAddress& address, std::uint8_t value) {
  for (std::uint32_t i = 0; i < 4; ++i)
    if (address.Data()[i] != value) return false;
  return true;
}

// The DER of a name written as empty text: an empty SEQUENCE.
bool IsEmptyName(const ByteArray& der) {
  // A pattern of no bytes at all counts as empty too, just like the two bytes 30 00.
  return der.Size() == 0 || (der.Size() == 2 && der.Data()[0] == 0x30 && der.Data()[1] == 0x00);
}

// A type outside this list is refused by FilterEntryMatchesIdentity before negation is applied, so
// a negated entry cannot match it either.
bool IsSupportedIdentity(std::uint32_t type) {
  return type == IDENTITY_IPV4_ADDR || type == IDENTITY_FQDN || type == IDENTITY_USER_FQDN ||
         type == IDENTITY_DER_ASN1_DN || type == IDENTITY_DER_ASN1_GN;
}

// The peer-ID payload entry before negation; false also for what cannot be matched (logged), told
// apart through matchable.
bool PeerIDMatches(const C_FilterEntryPeerIDPayload& entry, const C_Identity& identity, bool& matchable) {
  // matchable is only ever cleared here, so the caller must set it to true first. A differing
  // identity type is an ordinary mismatch and leaves it true: a negated FQDN entry therefore
  // matches a peer that gave a distinguished name.
  std::uint32_t wanted = entry.MatchIdentityType();
  if (wanted == IDENTITY_MATCH_ANY) return true;
  std::uint32_t type = identity.IdentityType();
  if (wanted != type) return false;
  switch (type) {
    case IDENTITY_FQDN:
    case IDENTITY_USER_FQDN: {
      // The casts in this switch rest on the identity's type number alone, without a runtime
      // check, so each type must be carried by the class it is cast to.
      const auto& text = static_cast<const C_IdentityString&>(identity).Text();
      const TDynamicString& pattern = entry.MatchIdentityText();
      return MatchNameWithWildcard(text.CStr(), text.Length(), pattern.CStr(), pattern.Length());
    }
    case IDENTITY_DER_ASN1_DN:
    case IDENTITY_DER_ASN1_GN: {
      const ByteArray& name = static_cast<const C_IdentityBytes&>(identity).Value();
      const ByteArray& pattern = entry.MatchIdentityDER();
      // The types have already been compared, so an empty distinguished-name pattern accepts any
      // distinguished name but still no general name.
      if (IsEmptyName(pattern)) return true;
      return type == IDENTITY_DER_ASN1_DN ? X500Name::Compare(pattern, name, false)
                                          : GeneralName::Compare(pattern, name, false);
    }
    // Reached when both types agree but are neither text nor a DER name, as with an IPv4 address
    // identity. Addresses are matched by the address entry kinds instead.
    default:
      LogCritical(GetGlobalLog(), 0, "Unsupported Peer ID payload Filter Entry Type Direction %d",
                  static_cast<int>(entry.FilterEntryType()));
      matchable = false;
      return false;
  }
}

// Sets one side of the selector once; false (logged) when it is set already.
bool SideIsWildcard(const C_SelectorAddress& side, bool destination) {
  // Tests only; the caller fills the side after a true answer. Just the address type counts, so a
  // port set earlier on the same side does not block an address.
  if (side.SelectorType == SELECTOR_ADDRESS_ANY) return true;
  LogCritical(GetGlobalLog(), 0, destination ? "Destination IP adddr is not wildcard" : "Source IP adddr is not wildcard");
  return false;
}

// Narrows one side's port and the protocol together. A UDP entry for destination 500 to 500 sets
// Destination.Port to 500 and Protocol to 17; a TCP entry added afterwards for the source is
// refused, because 17 is not 6.
StatusCode AddPortEntry(C_FiveTupleSelector& selector, const C_FilterEntryPortRange& entry) {
  bool udp = entry.FilterEntryType() == FILTER_ENTRY_UDP;
  // A selector holds one port for each side, so only a range of a single port can be expressed.
  if (entry.StartPort() != entry.EndPort()) {
    LogCritical(GetGlobalLog(), 0,
                udp ? "Illegal port range. StartPort=%d, EndPort=%d" : "Illegal port range. StartPort=%d, EndPort=%d.",
                static_cast<int>(entry.StartPort()), static_cast<int>(entry.EndPort()));
    return MERR_INVALID_ARGUMENT;
  }
  C_SelectorAddress& side = entry.ApplyToDestination() ? selector.Destination : selector.Source;
  if (side.Port != 0) {
    if (entry.ApplyToDestination())
      LogCritical(GetGlobalLog(), 0, "Destination port is not wildcard.");
    else if (udp)
      LogCritical(GetGlobalLog(), 0, "Source port is not wildcard.");
    else
      LogError(GetGlobalLog(), 0, "Source port is not wildcard.");
    return MERR_INVALID_ARGUMENT;
  }
  // A range of 0 to 0 gets this far and leaves the side a wildcard, so such an entry narrows the
  // protocol only. The port is written before the protocol is checked: after a protocol conflict
  // the selector is no longer what it was before the call.
  side.Port = entry.StartPort();
  std::uint8_t protocol = udp ? kProtocolUDP : kProtocolTCP;
  if (selector.Protocol != 0 && selector.Protocol != protocol) {
    if (udp)
      LogCritical(GetGlobalLog(), 0, "Illegal protocol. Protocol = %d.", static_cast<int>(selector.Protocol));
    else
      LogError(GetGlobalLog(), 0, "Illegal protocol: %d.", static_cast<int>(selector.Protocol));
    return MERR_INVALID_ARGUMENT;
  }
  selector.Protocol = protocol;
  return MSUCCESS;
}

// One side of the engine record; false for a type outside 0 to 3 (logged), whose fields stay 0.
bool ConvertSide(const C_SelectorAddress& side, std::uint32_t& kind, std::uint8_t* address, std::uint8_t* limit,
                 std::uint32_t& presence, std::uint32_t bit, bool source) {
  // A wildcard side returns before its presence bit is set. The other known types set the bit and
  // copy the first address; a range's end or a subnet's mask goes into limit, which a single
  // address leaves alone.
  switch (side.SelectorType) {
    case SELECTOR_ADDRESS_ANY: return true;
    case SELECTOR_ADDRESS_SINGLE: kind = SELECTOR_SINGLE; break;
    case SELECTOR_ADDRESS_RANGE: kind = SELECTOR_RANGE; break;
    case SELECTOR_ADDRESS_SUBNET: kind = SELECTOR_SUBNET; break;
    default:
      LogCritical(GetGlobalLog(), 0, source ? "Invalid Src IP Type %d" : "Invalid Dst IP Type %d",
                  static_cast<int>(side.SelectorType));
      // The bit is set although kind stays 0, which tells this side apart from a wildcard, whose
      // bit is clear.
      presence |= bit;
      return false;
  }
  presence |= bit;
  std::memcpy(address, side.FirstAddress.Data(), 4);
  if (side.SelectorType != SELECTOR_ADDRESS_SINGLE) std::memcpy(limit, side.SecondAddress.Data(), 4);
  return true;
}

// Puts the high byte first in memory whatever the byte order of the host: 500 is 0x01F4 and is
// laid out as 01 F4.
std::uint16_t NetworkOrder(std::uint16_t port) {
  std::uint8_t bytes[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  std::uint16_t value;
  std::memcpy(&value, bytes, 2);
  return value;
}

}  // namespace

namespace FilterList {

// A one-way condition needs exactly its own direction, so it does not admit a request for both.
// requestedDirection is not validated, and a bidirectional condition admits whatever value it has.
bool DirectionMatches(const C_SACondition& condition, std::uint32_t requestedDirection) {
  std::uint32_t direction = condition.SAConditionDirection();
  switch (direction) {
    case SA_CONDITION_INCOMING:
    case SA_CONDITION_OUTGOING: return requestedDirection == direction;
    case SA_CONDITION_BIDIRECTIONAL: return true;
    default:
      LogCritical(GetGlobalLog(), 0, "Invalid Condition Direction %d", static_cast<int>(direction));
      return false;
  }
}

bool MatchSubnet(const IPAddress& address, const IPAddress& subnetAddress, const IPAddress& mask) {
  for (std::uint32_t i = 0; i < 4; ++i)
    if ((address.Data()[i] & mask.Data()[i]) != subnetAddress.Data()[i]) return false;
  return true;
}

bool FilterEntryMatchesIdentity(const C_FilterEntry& entry, const C_Identity& identity) {
  if (!IsSupportedIdentity(identity.IdentityType())) {
    LogCritical(GetGlobalLog(), 0, "Unsupported Identity Type %d", static_cast<int>(identity.IdentityType()));
    return false;
  }
  // Stays null for a peer that gave a name, so the address kinds below fail to match it, and a
  // negated address entry then does match. The dynamic_cast also gives null when the object's
  // class does not fit its type number.
  const auto* ipv4 = identity.IdentityType() == IDENTITY_IPV4_ADDR ? dynamic_cast<const C_IdentityIPv4*>(&identity)
                                                                   : nullptr;
  bool match = false;
  bool matchable = true;
  switch (entry.FilterEntryType()) {
    case FILTER_ENTRY_IPV4_ADDRESS: {
      const auto& address = static_cast<const C_FilterEntryIPv4Address&>(entry);
      match = ipv4 != nullptr && CompareAddresses(ipv4->Address(), address.Address()) == 0;
      break;
    }
    // Both versions are read through the common range class, and the extra V2 settings play no
    // part for identities. Both ends belong to the range.
    case FILTER_ENTRY_IPV4_RANGE:
    case FILTER_ENTRY_IPV4_RANGE_V2: {
      const auto& range = static_cast<const C_FilterEntryIPv4Range&>(entry);
      match = ipv4 != nullptr && CompareAddresses(range.StartAddress(), ipv4->Address()) <= 0 &&
              CompareAddresses(ipv4->Address(), range.EndAddress()) <= 0;
      break;
    }
    case FILTER_ENTRY_IPV4_SUBNET: {
      const auto& subnet = static_cast<const C_FilterEntryIPv4Subnet&>(entry);
      match = ipv4 != nullptr && MatchSubnet(ipv4->Address(), subnet.Address(), subnet.Mask());
      break;
    }
    case FILTER_ENTRY_PEER_ID_PAYLOAD:
      match = PeerIDMatches(static_cast<const C_FilterEntryPeerIDPayload&>(entry), identity, matchable);
      break;
    default:
      LogCritical(GetGlobalLog(), 0, "Unsupported Filter Entry Type Direction %d",
                  static_cast<int>(entry.FilterEntryType()));
      // Returns before the negation below. FILTER_ENTRY_IPV4_SUBNET_V2 ends here too, as do the
      // protocol and port kinds.
      return false;
  }
  // Has to come before the negation, which would otherwise turn an entry that cannot be matched
  // into a match.
  if (!matchable) return false;
  return entry.IsNegated() ? !match : match;
}

bool FilterEntryMatchesSelector(const TRefPointer<C_FilterEntry>& entry, const C_FiveTupleSelector& selector,
                                const IPAddress& localAddress) {
  StatusCode status = MSUCCESS;
  C_FiveTupleSelector pattern;
  pattern.BuildFromFilterEntry(status, entry, localAddress);
  // Must come before entry is dereferenced, since a null entry fails the build. The pattern starts
  // out empty, so other failures lie in the entry itself, such as a range of several ports or an
  // unsupported kind.
  if (status < 0) return false;
  std::uint32_t kind = entry->FilterEntryType();
  if (kind == FILTER_ENTRY_IPV4_SUBNET_V2) {
    const auto& subnet = static_cast<const C_FilterEntryIPv4SubnetV2&>(*entry);
    // Returns before the negation, so a match-all destination entry admits the flow even when it
    // is negated.
    if (subnet.ContivityMatchAll() && subnet.ApplyToDestination()) return true;
  }
  bool match = selector.Matches(pattern);
  if (entry->IsNegated()) match = !match;
  if (kind == FILTER_ENTRY_IPV4_RANGE_V2) {
    const auto& range = static_cast<const C_FilterEntryIPv4RangeV2&>(*entry);
    // Applied after the negation, to the final answer. With action 0 a flow whose destination is a
    // range, a subnet or a wildcard is turned down; another action value leaves the answer as it
    // stands.
    if (range.RequireSingleDstIp() && range.SingleDstIpAction() == 0 && match &&
        selector.Destination.SelectorType != SELECTOR_ADDRESS_SINGLE)
      return false;
  }
  return match;
}

void AddSelectorToKey(C_LookupKey& key, const C_FiveTupleSelector& selector) {
  // The source goes in first, so a flow and its reverse get different keys when their two sides
  // differ.
  for (const C_SelectorAddress* side : {&selector.Source, &selector.Destination}) {
    key.AddInt32(static_cast<std::int32_t>(side->SelectorType));
    key.AddBytes(side->RangeStart());
    key.AddBytes(side->RangeEnd());
    key.AddInt32(side->Port);
  }
  key.AddInt32(selector.Protocol);
}

}  // namespace FilterList

void C_FiveTupleSelector::BuildFromFilterEntry(StatusCode& status, const TRefPointer<C_FilterEntry>& entry,
                                               const IPAddress& localAddress) {
  *this = C_FiveTupleSelector();
  // The selector is reset before this test, so a caller with an earlier failure is left with
  // wildcards and not with the old contents.
  if (status < 0) return;
  status = AddFilterEntry(entry, localAddress);
}

// Keeps what the selector already holds, so several entries can be combined, such as a destination
// subnet and then TCP port 80 on the same side. Negation is not looked at here;
// FilterEntryMatchesSelector applies it to the finished comparison.
StatusCode C_FiveTupleSelector::AddFilterEntry(TRefPointer<C_FilterEntry> entry, const IPAddress& localAddress) {
  if (!entry) return MERR_INVALID_ARGUMENT;
  std::uint32_t kind = entry->FilterEntryType();
  switch (kind) {
    case FILTER_ENTRY_IPV4_ADDRESS: {
      const auto& address = static_cast<const C_FilterEntryIPv4Address&>(*entry);
      C_SelectorAddress& side = address.ApplyToDestination() ? Destination : Source;
      if (!SideIsWildcard(side, address.ApplyToDestination())) return MERR_INVALID_ARGUMENT;
      side.SelectorType = SELECTOR_ADDRESS_SINGLE;
      side.FirstAddress = address.Address();
      if (CompareAddresses(side.FirstAddress, IPAddress(127, 0, 0, 1)) == 0) side.FirstAddress = localAddress;
      return MSUCCESS;
    }
    case FILTER_ENTRY_IPV4_RANGE:
    case FILTER_ENTRY_IPV4_RANGE_V2: {
      const auto& range = static_cast<const C_FilterEntryIPv4Range&>(*entry);
      if (AllBytes(range.StartAddress(), 0) && AllBytes(range.EndAddress(), 0xFF)) return MSUCCESS;
      C_SelectorAddress& side = range.ApplyToDestination() ? Destination : Source;
      if (!SideIsWildcard(side, range.ApplyToDestination())) return MERR_INVALID_ARGUMENT;
      side.SelectorType = SELECTOR_ADDRESS_RANGE;
      side.FirstAddress = range.StartAddress();
      side.SecondAddress = range.EndAddress();
      return MSUCCESS;
    }
    case FILTER_ENTRY_IPV4_SUBNET:
    case FILTER_ENTRY_IPV4_SUBNET_V2: {
      const auto& subnet = static_cast<const C_FilterEntryIPv4Subnet&>(*entry);
      // A zero mask covers every address, whatever the subnet address says, and is passed over
      // like the full range above.
      if (AllBytes(subnet.Mask(), 0)) return MSUCCESS;
      C_SelectorAddress& side = subnet.ApplyToDestination() ? Destination : Source;
      if (!SideIsWildcard(side, subnet.ApplyToDestination())) return MERR_INVALID_ARGUMENT;
      side.SelectorType = SELECTOR_ADDRESS_SUBNET;
      side.FirstAddress = subnet.Address();
      side.SecondAddress = subnet.Mask();
      return MSUCCESS;
    }
    case FILTER_ENTRY_PROTOCOL: {
      std::uint8_t protocol = static_cast<const C_FilterEntryProtocol&>(*entry).Protocol();
      // The same protocol twice is accepted, so a protocol entry for 6 can stand beside a TCP port
      // entry. A different one is refused, and so is 0 once the selector holds 6.
      if (protocol == Protocol) return MSUCCESS;
      if (Protocol == 0) {
        Protocol = protocol;
        return MSUCCESS;
      }
      LogCritical(GetGlobalLog(), 0, "Protocol is not wildcard");
      return MERR_INVALID_ARGUMENT;
    }
    case FILTER_ENTRY_UDP:
    case FILTER_ENTRY_TCP: return AddPortEntry(*this, static_cast<const C_FilterEntryPortRange&>(*entry));
    default:
      LogCritical(GetGlobalLog(), 0, "Unsupported IPSec Filter Entry type %d", static_cast<int>(kind));
      return MERR_INVALID_ARGUMENT;
  }
}

void C_FiveTupleSelector::ToIPSecSelector(SPDSelector& out) const {
  // Gives each field that is not written below the value 0; the presence bits then tell which
  // parts were set.
  std::memset(&out, 0, sizeof(out));
  if (!ConvertSide(Source, out.source_kind, out.source, out.source_second, out.presence, SELECTOR_HAS_SOURCE, true)) {
    // A source of unknown type ends the conversion, so the destination, protocol and port fields
    // stay 0.
    out.presence = SELECTOR_HAS_SOURCE;
    return;
  }
  // The answer is not used: after an unknown destination type the protocol and ports are still
  // filled in.
  ConvertSide(Destination, out.destination_kind, out.destination, out.destination_second, out.presence,
              SELECTOR_HAS_DESTINATION, false);
  if (Protocol != 0) {
    out.protocol = Protocol;
    out.presence |= SELECTOR_HAS_PROTOCOL;
  }
  // A port of 0 is the wildcard and gets no presence bit. A selector for TCP to port 80 without
  // addresses thus sets just the protocol and destination-port bits.
  if (Source.Port != 0) {
    out.source_port = NetworkOrder(Source.Port);
    out.presence |= SELECTOR_HAS_SOURCE_PORT;
  }
  if (Destination.Port != 0) {
    out.destination_port = NetworkOrder(Destination.Port);
    out.presence |= SELECTOR_HAS_DESTINATION_PORT;
  }
}
