// What the tests of our engine against the real gateway share: the cases file, the suite's
// set-up, and the phase-1 manager's answers drawn from a case's engine.* settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1session.h"

namespace gatewaycase {

inline const std::string kCasesFile =
    (std::filesystem::path(__FILE__).parent_path() / "gateway_cases.txt").string();

inline IPAddress ParseAddress(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return IPAddress(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                   static_cast<std::uint8_t>(d));
}

// Sockets, the crypto library and the global log for the whole suite.
class GatewaySuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    if (GetGlobalLog() == nullptr) {
      ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
      s_ownLog = true;
    }
  }
  static void TearDownTestSuite() {
    if (s_ownLog) DestroyGlobalLog();
    s_ownLog = false;
    mCrypto::CryptoLib::Terminate();
    SocketsCleanup();
  }
  static inline bool s_ownLog = false;
};

// The phase-1 manager's answers from a case's policy: its IKE proposals, two retransmits a
// second apart, its identity (a key ID, or the client's address), its pre-shared key and its
// NAT-T vendor-ID map.
template <class Base, class Policy>
class CasePhase1ManagerBase : public Base {
 public:
  explicit CasePhase1ManagerBase(const Policy* policy) : m_policy(policy) {}
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    for (const C_SAParameters& record : m_policy->proposals) {
      C_SAParametersList one;
      StatusCode status = MSUCCESS;
      one.Append(status, record);
      proposals.Append(status, one);
      if (status < 0) return status;
    }
    return MSUCCESS;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 2; }
  std::uint32_t GetRetransmitInterval() override { return 1000; }
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override {
    StatusCode status = MSUCCESS;
    if (m_policy->keyId.empty()) {
      rpIdentity = new C_IdentityIPv4(status, m_policy->address, 0, 0);
    } else {
      rpIdentity = new C_IdentityKeyID(status, TStringRef(m_policy->keyId.c_str()), 0, 0);
    }
    return status;
  }
  StatusCode GetPreSharedKey(DynamicByteArray& key) override {
    return key.Assign(ConstByteArray(reinterpret_cast<const std::uint8_t*>(m_policy->psk.data()),
                                     static_cast<std::uint32_t>(m_policy->psk.size())),
                      true);
  }
  std::uint32_t NATTraversalModeMap() override { return m_policy->nattMap; }

 protected:
  const Policy* m_policy;
};

}  // namespace gatewaycase
