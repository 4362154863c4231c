// The SA parameters of the IKE data model: one record per protocol of a proposal
// (C_SAParameters), the records of one proposal (C_SAParametersList) and the proposals offered or
// accepted (C_ProposalList), with the texts of the SA action types for the manager's log lines.
//
// The first part of a record is the packet engine's own SA description (kvtp/db/engine_records.h),
// the record that installs the SA once negotiated; an ISAKMP record keeps its authentication
// method in the mode word and its encryption algorithm, hash algorithm and key length in the
// three words after it. The negotiation fields follow it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvtp/db/engine_records.h"
#include "mlib/mstatus.h"
#include "mlib/mtlist"

struct C_SAParameters {
  // The description zeroed; the numbers that may be unset -1; the rest 0.
  C_SAParameters();

  SADescription Description;
  std::int32_t ProposalNumber;    // of the proposal payload the record came from; -1 unset
  std::int32_t TransformNumber;   // of the transform payload; -1 unset
  std::int32_t DHExponentBits;    // -1 unset
  std::uint8_t HasGroupDescription;
  std::uint32_t GroupDescription;  // the Diffie-Hellman group, when the flag is set
  std::uint32_t Reserved;
  std::int32_t NonceSize;  // -1 unset
  std::uint8_t Reserved2[12];
  std::uint32_t SPISize;
  std::uint32_t Reserved3;
};
static_assert(offsetof(C_SAParameters, Description) == 0 && sizeof(SADescription) == 216);
static_assert(offsetof(C_SAParameters, ProposalNumber) == 216 && offsetof(C_SAParameters, HasGroupDescription) == 228 &&
              offsetof(C_SAParameters, GroupDescription) == 232 && offsetof(C_SAParameters, NonceSize) == 240 &&
              offsetof(C_SAParameters, SPISize) == 256 && sizeof(C_SAParameters) == 264);

// The records of one proposal, one per protocol, in order. Records hold keys once negotiated, so
// each record's description is zeroed before its node is freed.
class C_SAParametersList : protected mTValueList<C_SAParameters> {
 public:
  using Base = mTValueList<C_SAParameters>;
  using Base::Begin;
  using Base::Count;
  using Base::Head;
  using Base::IsEmpty;
  using Base::Iterator;
  using Base::Node;
  using Base::Tail;

  C_SAParametersList() = default;
  C_SAParametersList(const C_SAParametersList&) = delete;
  C_SAParametersList& operator=(const C_SAParametersList&) = delete;
  ~C_SAParametersList() { RemoveAll(); }

  // A copy of the record at the tail: status 0, or -2 (logged) with the list unchanged.
  void Append(StatusCode& status, const C_SAParameters& parameters);
  // Empties this list, then appends a copy of every record of the source in order; the first
  // failed append (-2) is returned with the records copied so far kept. A list assigned to
  // itself stays as it is.
  StatusCode Assign(const C_SAParametersList& source);
  // Zeroes each record's description and frees its node, from the head.
  void RemoveAll();
};

// The proposals offered or accepted, in order; each node owns a copy of its proposal's records.
class C_ProposalList : protected mTValueList<C_SAParametersList> {
 public:
  using Base = mTValueList<C_SAParametersList>;
  using Base::Begin;
  using Base::Count;
  using Base::Head;
  using Base::IsEmpty;
  using Base::Iterator;
  using Base::Node;
  using Base::Tail;

  C_ProposalList() = default;
  C_ProposalList(const C_ProposalList&) = delete;
  C_ProposalList& operator=(const C_ProposalList&) = delete;
  ~C_ProposalList() { RemoveAll(); }

  // A copy of the whole proposal at the tail: status 0, or the failure (-2, logged) with the list
  // unchanged and nothing of the copy left.
  void Append(StatusCode& status, const C_SAParametersList& proposal);
  // Frees every proposal with its records.
  void RemoveAll();
};

// The text of an SA action type (E_SAActionType) for log lines; "***Unknown***" for any other.
const char* SAActionTypeName(std::int32_t type);
