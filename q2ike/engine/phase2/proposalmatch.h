// Comparing proposals and settling lifetimes: whether two records describe the same transform,
// whether two proposals (one record per protocol) match, the lookup of a proposal in a list, and
// the lifetimes of a chosen proposal against the peer's with the soft lifetimes derived from them.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "q2ike/util/ike/saparameters.h"

// Equal SA types and equal transforms of that type; lifetimes are not compared.
bool TransformsEqual(const C_SAParameters& a, const C_SAParameters& b);
// Both proposals sorted by SA type and compared pair by pair, with their encapsulation classes
// (transport, UDP transport, tunnel, UDP tunnel). -12 (match false) for a type twice, an unknown
// type, or ISAKMP mixed with IPsec types.
StatusCode ProposalsMatch(const C_SAParametersList& a, const C_SAParametersList& b, bool& match);
// The first proposal of the list that matches; errors count as no match. Null when none.
const C_SAParametersList* FindMatchingProposal(const C_ProposalList& list, const C_SAParametersList& proposal);
// For each proposal of list a in order, its match in list b: the first found (a proposal of b).
const C_SAParametersList* FindFirstCommonProposal(const C_ProposalList& a, const C_ProposalList& b);

// Our record takes the peer's UDP encapsulation port when the peer's ESP record gives one.
StatusCode TakeUDPEncapsulationPort(C_SAParameters& ours, const C_SAParameters& peers);
// Our lifetime raised to the minimum and lowered to the peer's. A peer seconds lifetime below the
// minimum is refused (-12, notify 14); a peer kilobytes lifetime below it is taken over (logged):
// a smaller volume only rekeys sooner.
StatusCode NegotiateSecondsLifetime(C_SAParameters& ours, const C_SAParameters& peers, std::uint64_t minimum,
                                    std::int32_t& notifyType);
StatusCode NegotiateKilobytesLifetime(C_SAParameters& ours, const C_SAParameters& peers, std::uint64_t minimum,
                                      std::int32_t& notifyType);
// Record by record (the n-th of ours with the n-th of the peer's): seconds, kilobytes, UDP port;
// the first failure ends it. -12 when the proposals hold different numbers of records.
StatusCode NegotiateLifetimes(C_SAParametersList& ours, const C_SAParametersList& peers, std::uint64_t minimumKilobytes,
                              std::uint64_t minimumSeconds, std::int32_t& notifyType);
// Soft lifetimes as a percentage of the hard ones; a percentage of 0, or no hard lifetime, clears
// the soft one.
StatusCode SetSoftLifetimes(C_SAParametersList& proposal, std::uint8_t kilobytesPercent, std::uint8_t secondsPercent);
