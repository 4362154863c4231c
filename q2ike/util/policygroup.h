// IPsec policy groups: the IKE rules and the IPsec rules that apply together.
#pragma once

#include <cstdint>

#include "mlib/mstringlist"
#include "q2ike/util/namedobject.h"

inline constexpr std::uint32_t kIPSecPolicyGroupType = 1;

class C_IPSecPolicyGroup : public C_NamedObject {
 public:
  C_IPSecPolicyGroup(StatusCode& result, const TConstString& objectName, const MStringList& ikeSARuleList,
                     const MStringList& ipsecSARuleList, std::uint32_t vendorPrivateData);
  C_IPSecPolicyGroup(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_IPSecPolicyGroup>& object, InputStream& in,
                        bool checkType);

  std::uint32_t GroupType() const { return kIPSecPolicyGroupType; }
  const MStringList& IKE_SARule_List() const { return m_ikeSARuleList; }
  const MStringList& IPSec_SARule_List() const { return m_ipsecSARuleList; }

 private:
  MStringList m_ikeSARuleList;
  MStringList m_ipsecSARuleList;
};
