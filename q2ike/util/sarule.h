// SA rules: a list of SA conditions tied to a list of SA actions, and whether this side uses the
// rule when it initiates, when it responds, or both. IKE rules add the identity context under
// which the local IKE identity is chosen.
#pragma once

#include <cstdint>

#include "mlib/mstringlist"
#include "q2ike/util/namedobject.h"

class C_SARule : public C_NamedObject {
 public:
  C_SARule(StatusCode& result, const TConstString& objectName, std::uint32_t saRuleType,
           std::uint32_t limitNegotiation, const MStringList& saConditionList, const MStringList& saActionList,
           std::uint32_t vendorPrivateData);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_SARule>& object, InputStream& in, bool checkType);

  std::uint32_t SARuleType() const { return m_saRuleType; }
  std::uint32_t LimitNegotiation() const { return m_limitNegotiation; }
  const MStringList& SAConditionList() const { return m_saConditionList; }
  const MStringList& SAActionList() const { return m_saActionList; }

 protected:
  C_SARule(StatusCode& result, InputStream& in, std::uint32_t saRuleType);

 private:
  std::uint32_t m_saRuleType;
  std::uint32_t m_limitNegotiation = 0;
  MStringList m_saConditionList;
  MStringList m_saActionList;
};

class C_IKESARule : public C_SARule {
 public:
  C_IKESARule(StatusCode& result, const TConstString& objectName, std::uint32_t limitNegotiation,
              const MStringList& saConditionList, const MStringList& saActionList,
              const TConstString& identityContexts, std::uint32_t vendorPrivateData);
  C_IKESARule(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const TDynamicString& IdentityContexts() const { return m_identityContexts; }

 private:
  TDynamicString m_identityContexts;
};

class C_IPSecSARule : public C_SARule {
 public:
  C_IPSecSARule(StatusCode& result, const TConstString& objectName, std::uint32_t limitNegotiation,
                const MStringList& saConditionList, const MStringList& saActionList, std::uint32_t vendorPrivateData);
  C_IPSecSARule(StatusCode& result, InputStream& in);
};
