// SA conditions: the filter entries that traffic or a peer must match, and the credential
// management services whose credentials are accepted.
#pragma once

#include <cstdint>

#include "mlib/mstringlist"
#include "q2ike/util/namedobject.h"

inline constexpr std::uint32_t kSAConditionType = 2;

class C_SACondition : public C_NamedObject {
 public:
  C_SACondition(StatusCode& result, const TConstString& objectName, std::uint32_t saConditionDirection,
                const MStringList& saFilterEntryList, const MStringList& acceptCredentialsFromList,
                std::uint32_t vendorPrivateData);
  C_SACondition(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_SACondition>& object, InputStream& in, bool checkType);

  std::uint32_t ConditionType() const { return kSAConditionType; }
  std::uint32_t SAConditionDirection() const { return m_saConditionDirection; }
  const MStringList& SAFilterEntryList() const { return m_saFilterEntryList; }
  const MStringList& AcceptCredentialsFromList() const { return m_acceptCredentialsFromList; }

 private:
  std::uint32_t m_saConditionDirection = 0;
  MStringList m_saFilterEntryList;
  MStringList m_acceptCredentialsFromList;
};
