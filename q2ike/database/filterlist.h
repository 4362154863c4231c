// How the policy store matches the filter entries of an SA condition: against the identity a peer
// gave (for IKE rules) and against the five-tuple selector of a flow (for IPsec rules). The
// conversions of filter entries into selectors and of selectors into the packet engine's record
// are C_FiveTupleSelector's (q2ike/util/ike/fivetupleselector.h), defined in filterlist.cpp.
#pragma once

#include "mlib/ipaddress.h"
#include "mlib/refcount.h"
#include "q2ike/database/policylookupcache.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ike/fivetupleselector.h"
#include "q2ike/util/sacondition.h"

namespace FilterList {

// Whether a condition's direction (1 incoming, 2 outgoing, 3 both) admits the requested one. A
// condition direction outside 1 to 3 is logged and admits nothing.
bool DirectionMatches(const C_SACondition& condition, std::uint32_t requestedDirection);

// The address ANDed byte by byte with the mask equals the subnet address.
bool MatchSubnet(const IPAddress& address, const IPAddress& subnetAddress, const IPAddress& mask);

// One entry against a peer's identity (IPv4 address, FQDN, user FQDN, DER distinguished name or
// general names): the address kinds against an IPv4 identity, the peer-ID payload kind by its
// identity type and value. A negated entry inverts the answer, except where the entry kind or the
// identity type cannot be matched at all (logged): then there is no match either way.
bool FilterEntryMatchesIdentity(const C_FilterEntry& entry, const C_Identity& identity);

// One entry against a flow: the flow's selector lies within the entry's own selector (inverted for
// a negated entry), with the two refinements of the V2 kinds. An entry that cannot become a
// selector does not match.
bool FilterEntryMatchesSelector(const TRefPointer<C_FilterEntry>& entry, const C_FiveTupleSelector& selector,
                                const IPAddress& localAddress);

// The selector as a field of a lookup key, by value: each side's type, its address range and its
// port, then the protocol. Two selectors give the same bytes exactly when they select the same.
void AddSelectorToKey(C_LookupKey& key, const C_FiveTupleSelector& selector);

}  // namespace FilterList
