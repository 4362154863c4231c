#include "q2ike/util/saproposal.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kSAProposalSubKinds[] = {
    {SA_PROPOSAL_IKE, CreateFromStream<C_IKEProposal>},
    {SA_PROPOSAL_IPSEC, CreateFromStream<C_IPSecProposal>},
};
}  // namespace

const NamedObjectKind kSAProposalKind = {NAMED_OBJECT_SA_PROPOSAL,
                                         "Unmarshal SA Proposal Types dont match %d!=%d",
                                         "Unsupported Proposal Type %d",
                                         "q2ike/util/saproposal",
                                         kSAProposalSubKinds,
                                         2};

C_SAProposal::C_SAProposal(StatusCode& result, const TConstString& objectName, std::uint32_t saProposalType,
                           std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_SA_PROPOSAL, objectName, vendorPrivateData),
      m_saProposalType(saProposalType) {}

C_SAProposal::C_SAProposal(StatusCode& result, InputStream& in, std::uint32_t saProposalType)
    : C_NamedObject(result, NAMED_OBJECT_SA_PROPOSAL, in), m_saProposalType(saProposalType) {}

void C_SAProposal::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, m_saProposalType);
}

void C_SAProposal::Unmarshal(StatusCode& result, TRefPointer<C_SAProposal>& object, InputStream& in,
                             bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kSAProposalKind);
}

C_IKEProposal::C_IKEProposal(StatusCode& result, const TConstString& objectName, std::uint32_t maxLifetimeSeconds,
                             std::uint32_t maxLifetimeKilobytes, std::uint32_t lifetimeDerivedKeys,
                             std::uint32_t cipherAlgorithm, std::uint16_t cipherKeyLength, std::uint32_t hashAlgorithm,
                             std::uint32_t groupID, std::uint32_t authenticationMethod,
                             std::uint16_t q2DHExponentBitCount, std::uint16_t q2MinimumNonceSize,
                             std::uint32_t vendorPrivateData)
    : C_SAProposal(result, objectName, SA_PROPOSAL_IKE, vendorPrivateData),
      m_maxLifetimeSeconds(maxLifetimeSeconds),
      m_maxLifetimeKilobytes(maxLifetimeKilobytes),
      m_lifetimeDerivedKeys(lifetimeDerivedKeys),
      m_cipherAlgorithm(cipherAlgorithm),
      m_cipherKeyLength(cipherKeyLength),
      m_hashAlgorithm(hashAlgorithm),
      m_groupID(groupID),
      m_authenticationMethod(authenticationMethod),
      m_q2DHExponentBitCount(q2DHExponentBitCount),
      m_q2MinimumNonceSize(q2MinimumNonceSize) {}

// The cipher, hash and authentication method travel as one byte, the group as 16 bits.
C_IKEProposal::C_IKEProposal(StatusCode& result, InputStream& in) : C_SAProposal(result, in, SA_PROPOSAL_IKE) {
  FieldReader(in, result)
      .U32(m_maxLifetimeSeconds)
      .U32(m_maxLifetimeKilobytes)
      .U32(m_lifetimeDerivedKeys)
      .U8(m_cipherAlgorithm)
      .U16(m_cipherKeyLength)
      .U8(m_hashAlgorithm)
      .U16(m_groupID)
      .U8(m_authenticationMethod)
      .U16(m_q2DHExponentBitCount)
      .U16(m_q2MinimumNonceSize);
}

void C_IKEProposal::Marshal(StatusCode& result, OutputStream& out) const {
  C_SAProposal::Marshal(result, out);
  FieldWriter(out, result)
      .U32(m_maxLifetimeSeconds)
      .U32(m_maxLifetimeKilobytes)
      .U32(m_lifetimeDerivedKeys)
      .U8(m_cipherAlgorithm)
      .U16(m_cipherKeyLength)
      .U8(m_hashAlgorithm)
      .U16(m_groupID)
      .U8(m_authenticationMethod)
      .U16(m_q2DHExponentBitCount)
      .U16(m_q2MinimumNonceSize);
}

C_IPSecProposal::C_IPSecProposal(StatusCode& result, const TConstString& objectName,
                                 const MStringList& saTransformList, std::uint32_t vendorPrivateData)
    : C_SAProposal(result, objectName, SA_PROPOSAL_IPSEC, vendorPrivateData) {
  CopyNameList(result, m_saTransformList, saTransformList);
}

C_IPSecProposal::C_IPSecProposal(StatusCode& result, InputStream& in) : C_SAProposal(result, in, SA_PROPOSAL_IPSEC) {
  FieldReader(in, result).NameList(m_saTransformList);
}

void C_IPSecProposal::Marshal(StatusCode& result, OutputStream& out) const {
  C_SAProposal::Marshal(result, out);
  FieldWriter(out, result).NameList(m_saTransformList);
}
