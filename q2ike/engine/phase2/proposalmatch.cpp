/*
 * Decides whether two proposals describe the same protection, and fits our lifetimes to the
 * peer's. The lookups run ProposalsMatch on one pair of proposals after another; it sorts both by
 * SA type and hands each pair of records to TransformsEqual. For a chosen proposal,
 * NegotiateLifetimes changes our records in place, and SetSoftLifetimes belongs after it, as it
 * takes percentages of the settled hard values. No state is kept between calls. A plain difference
 * is a success with match false, while errors are negative status codes.
 */
#include "q2ike/engine/phase2/proposalmatch.h"

#include "mlib/log.h"
#include "q2ike/engine/phase2/sapayload.h"

namespace {

constexpr std::uint32_t kMaxRecords = 8;

bool GroupsEqual(const C_SAParameters& a, const C_SAParameters& b) {
  if (a.HasGroupDescription != b.HasGroupDescription) return false;
  return a.HasGroupDescription == 0 || a.GroupDescription == b.GroupDescription;
}

// The records of a proposal ordered by SA type (stable), in a small array; false when there are
// more than fit.
bool SortedRecords(const C_SAParametersList& list, const C_SAParameters* (&records)[kMaxRecords], std::uint32_t& count) {
  count = 0;
  for (auto it = list.Begin(); it; ++it) {
    if (count == kMaxRecords) return false;
    const C_SAParameters* record = &*it;
    std::uint32_t at = count++;
    // The strict comparison stops at a record of equal type, which keeps equal types in list
    // order.
    while (at > 0 && SAType(*records[at - 1]) > SAType(*record)) {
      records[at] = records[at - 1];
      --at;
    }
    records[at] = record;
  }
  return true;
}

// Encapsulation classes: 2 transport, 4 UDP transport, 1 tunnel, 3 UDP tunnel.
void UpdateClass(std::uint32_t& encapsulation, std::uint32_t mode) {
  // A tunnel mode in any record decides the class, and UDP transport counts only while no tunnel
  // has been seen: from the start value 2, modes 1 then 4 stay at 1, and modes 2 then 61444 give
  // 4. Modes not named here leave the class alone.
  if (encapsulation == 2 && (mode == 4 || mode == 61444)) encapsulation = 4;
  else if (mode == 1) encapsulation = 1;
  else if (mode == 3 || mode == 61443) encapsulation = 3;
}

}  // namespace

bool TransformsEqual(const C_SAParameters& a, const C_SAParameters& b) {
  if (SAType(a) != SAType(b)) return false;
  const SADescription& da = a.Description;
  const SADescription& db = b.Description;
  switch (SAType(a)) {
    case SA_TYPE_ISAKMP:
      // An ISAKMP record without a group equals nothing, while GroupsEqual accepts two IPsec
      // records that both lack one.
      return a.HasGroupDescription != 0 && b.HasGroupDescription != 0 && a.GroupDescription == b.GroupDescription &&
             ISAKMPAuthenticationMethod(a) == ISAKMPAuthenticationMethod(b) &&
             ISAKMPEncryptionAlgorithm(a) == ISAKMPEncryptionAlgorithm(b) &&
             ISAKMPHashAlgorithm(a) == ISAKMPHashAlgorithm(b) &&
             (ISAKMPEncryptionAlgorithm(a) != ISAKMP_ENCRYPTION_AES || ISAKMPKeyLength(a) == ISAKMPKeyLength(b));
    case SA_TYPE_AH:
      return da.ipsec.authentication_algorithm == db.ipsec.authentication_algorithm && GroupsEqual(a, b);
    case SA_TYPE_ESP:
      return da.ipsec.authentication_algorithm == db.ipsec.authentication_algorithm &&
             da.ipsec.cipher == db.ipsec.cipher && GroupsEqual(a, b) &&
             (da.ipsec.cipher != ESP_TRANSFORM_AES || da.ipsec.cipher_key_length == db.ipsec.cipher_key_length);
    case SA_TYPE_IPCOMP: return da.compression_info.algorithm == db.compression_info.algorithm;
    default: return false;
  }
}

StatusCode ProposalsMatch(const C_SAParametersList& a, const C_SAParametersList& b, bool& match) {
  match = false;
  const C_SAParameters* ra[kMaxRecords];
  const C_SAParameters* rb[kMaxRecords];
  std::uint32_t na = 0;
  std::uint32_t nb = 0;
  const bool fitA = SortedRecords(a, ra, na);
  const bool fitB = SortedRecords(b, rb, nb);
  // Tested before fitA and fitB, so 9 records against 3 are a plain mismatch, while 9 against 9 go
  // on to the error below.
  if (a.Count() != b.Count() || a.Count() == 0) return MSUCCESS;
  if (!fitA || !fitB) {
    // More records than protocols: some type comes twice.
    LogError(GetGlobalLog(), 0, "default: Illegal SA type");
    return MERR_INVALID_ARGUMENT;
  }
  std::uint32_t classA = 2;
  std::uint32_t classB = 2;
  bool seen[5] = {};
  for (std::uint32_t i = 0; i < na; ++i) {
    const std::uint32_t type = SAType(*ra[i]);
    const char* twice = nullptr;
    switch (type) {
      case SA_TYPE_ISAKMP: twice = "case SA_TYPE_ISAKMP: Illegal SA type"; break;
      case SA_TYPE_AH: twice = "case SA_TYPE_AH: Illegal SA type"; break;
      case SA_TYPE_ESP: twice = "case SA_TYPE_ESP: Illegal SA type"; break;
      case SA_TYPE_IPCOMP: twice = "case SA_TYPE_IPCOMP: Illegal SA type"; break;
      default: LogError(GetGlobalLog(), 0, "default: Illegal SA type"); return MERR_INVALID_ARGUMENT;
    }
    // Tracking a's types is enough: a type repeated in b alone makes some pair differ in type, and
    // TransformsEqual rejects that pair.
    if (seen[type]) {
      LogError(GetGlobalLog(), 0, "%s", twice);
      return MERR_INVALID_ARGUMENT;
    }
    seen[type] = true;
    // ISAKMP records keep their authentication method in mode, so it must not be read as an
    // encapsulation mode.
    if (type != SA_TYPE_ISAKMP) {
      UpdateClass(classA, ra[i]->Description.mode);
      UpdateClass(classB, rb[i]->Description.mode);
    }
    if (!TransformsEqual(*ra[i], *rb[i])) return MSUCCESS;
  }
  // Classes are compared for the whole proposal, not pair by pair: AH in mode 1 with ESP in mode 2
  // matches AH in mode 2 with ESP in mode 1, since both end as class 1.
  if (classA != classB) return MSUCCESS;
  if (seen[SA_TYPE_ISAKMP] && (seen[SA_TYPE_AH] || seen[SA_TYPE_ESP] || seen[SA_TYPE_IPCOMP])) {
    LogError(GetGlobalLog(), 0, "Illegal SA type");
    return MERR_INVALID_ARGUMENT;
  }
  match = true;
  return MSUCCESS;
}

const C_SAParametersList* FindMatchingProposal(const C_ProposalList& list, const C_SAParametersList& proposal) {
  for (auto it = list.Begin(); it; ++it) {
    bool match = false;
    // The result points into the list and lasts no longer than that element.
    if (ProposalsMatch(*it, proposal, match) >= 0 && match) return &*it;
  }
  return nullptr;
}

const C_SAParametersList* FindFirstCommonProposal(const C_ProposalList& a, const C_ProposalList& b) {
  for (auto it = a.Begin(); it; ++it) {
    const C_SAParametersList* found = FindMatchingProposal(b, *it);
    if (found != nullptr) return found;
  }
  return nullptr;
}

StatusCode TakeUDPEncapsulationPort(C_SAParameters& ours, const C_SAParameters& peers) {
  // In an ISAKMP record these fields hold the hash algorithm and the key length; without the type
  // test a hash value of 1 would pass for a given port.
  if (SAType(peers) == SA_TYPE_ESP && peers.Description.peer_port_given == 1) {
    ours.Description.peer_port_given = 1;
    ours.Description.peer_port = peers.Description.peer_port;
  }
  return MSUCCESS;
}

namespace {

void SettleLifetime(std::uint32_t& oursFlags, std::uint64_t& oursValue, std::uint64_t peersValue, std::uint32_t bit) {
  if ((oursFlags & bit) != 0) {
    if (oursValue >= peersValue) oursValue = peersValue;
  } else {
    oursValue = peersValue;
    oursFlags |= bit;
  }
}

}  // namespace

StatusCode NegotiateSecondsLifetime(C_SAParameters& ours, const C_SAParameters& peers, std::uint64_t minimum,
                                    std::int32_t& notifyType) {
  SADescription& d = ours.Description;
  const SADescription& p = peers.Description;
  if ((p.hard_flags & SA_LIFETIME_SECONDS) == 0) return MSUCCESS;
  // The minimum uses the unit of hard_time, which ReadLifeDuration fills with seconds times 1000.
  // With a minimum of 300000, ours of 200000 rises to 300000 and stays there against a peer's
  // 28800000.
  if ((d.hard_flags & SA_LIFETIME_SECONDS) != 0 && d.hard_time < minimum) d.hard_time = minimum;
  if (p.hard_time < minimum) {
    LogInfo(GetGlobalLog(), 0, "Peer lifetime is less than our minimum lifetime. Send NO_PROPOSAL_CHOSEN.");
    notifyType = NOTIFY_NO_PROPOSAL_CHOSEN;
    return MERR_INVALID_ARGUMENT;
  }
  SettleLifetime(d.hard_flags, d.hard_time, p.hard_time, SA_LIFETIME_SECONDS);
  return MSUCCESS;
}

StatusCode NegotiateKilobytesLifetime(C_SAParameters& ours, const C_SAParameters& peers, std::uint64_t minimum,
                                      std::int32_t& notifyType) {
  (void)notifyType;
  SADescription& d = ours.Description;
  const SADescription& p = peers.Description;
  if ((p.hard_flags & SA_LIFETIME_KILOBYTES) == 0) return MSUCCESS;
  if ((d.hard_flags & SA_LIFETIME_KILOBYTES) != 0 && d.hard_bytes < minimum) d.hard_bytes = minimum;
  // There is no return here, so the result may lie below the minimum: ours 5000000, minimum
  // 20000000 and peer 10000000 end at 10000000.
  if (p.hard_bytes < minimum) {
    LogInfo(GetGlobalLog(), 0, "Peer kilobytes lifetime %llu is less than our minimum %llu. Using the peer's lifetime.",
            static_cast<unsigned long long>(p.hard_bytes / 1000), static_cast<unsigned long long>(minimum / 1000));
  }
  SettleLifetime(d.hard_flags, d.hard_bytes, p.hard_bytes, SA_LIFETIME_KILOBYTES);
  return MSUCCESS;
}

StatusCode NegotiateLifetimes(C_SAParametersList& ours, const C_SAParametersList& peers, std::uint64_t minimumKilobytes,
                              std::uint64_t minimumSeconds, std::int32_t& notifyType) {
  if (ours.Count() != peers.Count()) return MERR_INVALID_ARGUMENT;
  auto p = peers.Begin();
  // Pairs go by position and their types are not compared, so both proposals must list their
  // protocols in the same order. Records before a failing one keep their new values.
  for (auto o = ours.Begin(); o && p; ++o, ++p) {
    StatusCode status = NegotiateSecondsLifetime(*o, *p, minimumSeconds, notifyType);
    if (status >= 0) status = NegotiateKilobytesLifetime(*o, *p, minimumKilobytes, notifyType);
    if (status >= 0) status = TakeUDPEncapsulationPort(*o, *p);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode SetSoftLifetimes(C_SAParametersList& proposal, std::uint8_t kilobytesPercent, std::uint8_t secondsPercent) {
  for (auto it = proposal.Begin(); it; ++it) {
    SADescription& d = it->Description;
    if ((d.hard_flags & SA_LIFETIME_KILOBYTES) != 0 && kilobytesPercent != 0) {
      // Whole hundreds and the remainder are scaled apart, so that a large value does not overflow
      // at percentages up to 100. 3600050 at 80 gives 36000 * 80 + 50 * 80 / 100 = 2880040.
      d.soft_bytes = d.hard_bytes / 100 * kilobytesPercent + d.hard_bytes % 100 * kilobytesPercent / 100;
      d.soft_flags |= SA_LIFETIME_KILOBYTES;
    } else {
      d.soft_flags &= ~SA_LIFETIME_KILOBYTES;
    }
    if ((d.hard_flags & SA_LIFETIME_SECONDS) != 0 && secondsPercent != 0) {
      d.soft_time = d.hard_time / 100 * secondsPercent + d.hard_time % 100 * secondsPercent / 100;
      d.soft_flags |= SA_LIFETIME_SECONDS;
    } else {
      d.soft_flags &= ~SA_LIFETIME_SECONDS;
    }
  }
  return MSUCCESS;
}
