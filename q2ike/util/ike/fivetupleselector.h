// Traffic selectors of the IKE service: the source and destination of some IP traffic, each an
// address set (any address, one address, a range or a subnet) with a port, and an IP protocol.
// The negotiation engine builds them from quick-mode identities and the policy store from filter
// entries; Matches says whether one selector lies within another. Plain values, copied by value.
#pragma once

#include <cstdint>

#include "kvtp/db/engine_records.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"

class C_FilterEntry;
class C_LocalPolicyStore;
class C_SACondition;

// The packet engine's own selector record, in the form its policy calls take.
using SPDSelector = Selector;

enum FIVE_TUPLE_SELECTOR_TYPE : std::uint32_t {
  SELECTOR_ADDRESS_ANY = 0,
  SELECTOR_ADDRESS_SINGLE = 1,
  SELECTOR_ADDRESS_RANGE = 2,
  SELECTOR_ADDRESS_SUBNET = 3,
};

class C_SelectorAddress {
 public:
  C_SelectorAddress() = default;
  C_SelectorAddress(const C_SelectorAddress&) = default;
  C_SelectorAddress& operator=(const C_SelectorAddress&) = default;

  // The lowest and the highest address of the set: any 0.0.0.0 to 255.255.255.255; one address
  // itself; a range its two ends; a subnet its network address to the address with every bit
  // outside the mask set. Addresses order as four-byte numbers in network order. A type outside
  // 0 to 3 ends at 0.0.0.0.
  IPAddress RangeStart() const;
  IPAddress RangeEnd() const;
  // True when a lies within b: a's lowest address not below b's, a's highest not above b's, and
  // b's port 0 (any) or a's.
  static bool Contains(const C_SelectorAddress& a, const C_SelectorAddress& b);

  std::uint32_t SelectorType = SELECTOR_ADDRESS_ANY;  // a FIVE_TUPLE_SELECTOR_TYPE
  IPAddress FirstAddress;   // the address, the low end or the network address
  IPAddress SecondAddress;  // the high end or the mask; not read for any and one address
  std::uint16_t Port = 0;   // 0 means any port
};

class C_FiveTupleSelector {
 public:
  // True when this selector lies within the pattern: its source within the pattern's source, its
  // destination within the pattern's destination, and the pattern's protocol 0 (any) or this
  // one's.
  bool Matches(const C_FiveTupleSelector& pattern) const;

  // The policy store's conversions (q2ike/database/filterlist.cpp; the IKE service links them
  // with the store). The selector of a condition: any traffic, narrowed by each of its filter
  // entries in list order, resolved as for an IPsec rule; the status of the first failure. Nothing
  // happens when the status is already negative.
  void BuildFromFilterEntries(StatusCode& status, C_LocalPolicyStore& store, const TRefPointer<C_SACondition>& condition,
                              const IPAddress& localAddress);
  // The same for one entry.
  void BuildFromFilterEntry(StatusCode& status, const TRefPointer<C_FilterEntry>& entry, const IPAddress& localAddress);
  // Narrows the selector by one entry: an address sets its side once (127.0.0.1 stands for the
  // local address), the wildcard range 0.0.0.0 to 255.255.255.255 and the mask 0.0.0.0 change
  // nothing, a protocol or a single UDP or TCP port is set once. A second value for a side, a
  // port or the protocol, a port range wider than one port and the kinds that cannot select
  // traffic fail with -12 (logged). Takes the reference it is given and drops it on every path.
  StatusCode AddFilterEntry(TRefPointer<C_FilterEntry> entry, const IPAddress& localAddress);
  // The packet engine's form of the selector.
  void ToIPSecSelector(SPDSelector& out) const;

  C_SelectorAddress Source;
  C_SelectorAddress Destination;
  std::uint8_t Protocol = 0;  // 0 means any protocol
};
