// SA proposals: an IKE proposal carries every phase-1 parameter itself; an IPsec proposal names,
// in order, the SA transforms of one phase-2 offer.
#pragma once

#include <cstdint>

#include "mlib/mstringlist"
#include "q2ike/util/namedobject.h"

class C_SAProposal : public C_NamedObject {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_SAProposal>& object, InputStream& in, bool checkType);

  std::uint32_t SAProposalType() const { return m_saProposalType; }

 protected:
  C_SAProposal(StatusCode& result, const TConstString& objectName, std::uint32_t saProposalType,
               std::uint32_t vendorPrivateData);
  C_SAProposal(StatusCode& result, InputStream& in, std::uint32_t saProposalType);

 private:
  std::uint32_t m_saProposalType;
};

class C_IKEProposal : public C_SAProposal {
 public:
  C_IKEProposal(StatusCode& result, const TConstString& objectName, std::uint32_t maxLifetimeSeconds,
                std::uint32_t maxLifetimeKilobytes, std::uint32_t lifetimeDerivedKeys, std::uint32_t cipherAlgorithm,
                std::uint16_t cipherKeyLength, std::uint32_t hashAlgorithm, std::uint32_t groupID,
                std::uint32_t authenticationMethod, std::uint16_t q2DHExponentBitCount,
                std::uint16_t q2MinimumNonceSize, std::uint32_t vendorPrivateData);
  C_IKEProposal(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t MaxLifetimeSeconds() const { return m_maxLifetimeSeconds; }
  std::uint32_t MaxLifetimeKilobytes() const { return m_maxLifetimeKilobytes; }
  std::uint32_t LifetimeDerivedKeys() const { return m_lifetimeDerivedKeys; }
  std::uint32_t CipherAlgorithm() const { return m_cipherAlgorithm; }
  std::uint16_t CipherKeyLength() const { return m_cipherKeyLength; }
  std::uint32_t HashAlgorithm() const { return m_hashAlgorithm; }
  std::uint32_t GroupID() const { return m_groupID; }
  std::uint32_t AuthenticationMethod() const { return m_authenticationMethod; }
  std::uint16_t Q2DHExponentBitCount() const { return m_q2DHExponentBitCount; }
  std::uint16_t Q2MinimumNonceSize() const { return m_q2MinimumNonceSize; }

 private:
  std::uint32_t m_maxLifetimeSeconds = 0;
  std::uint32_t m_maxLifetimeKilobytes = 0;
  std::uint32_t m_lifetimeDerivedKeys = 0;
  std::uint32_t m_cipherAlgorithm = 0;
  std::uint16_t m_cipherKeyLength = 0;
  std::uint32_t m_hashAlgorithm = 0;
  std::uint32_t m_groupID = 0;
  std::uint32_t m_authenticationMethod = 0;
  std::uint16_t m_q2DHExponentBitCount = 0;
  std::uint16_t m_q2MinimumNonceSize = 0;
};

class C_IPSecProposal : public C_SAProposal {
 public:
  C_IPSecProposal(StatusCode& result, const TConstString& objectName, const MStringList& saTransformList,
                  std::uint32_t vendorPrivateData);
  C_IPSecProposal(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const MStringList& SATransformList() const { return m_saTransformList; }

 private:
  MStringList m_saTransformList;
};
