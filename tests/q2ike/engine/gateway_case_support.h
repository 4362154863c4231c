// What the tests of our engine against the real gateway share: the cases file and the choice of
// its cases, the suite's set-up, the engine's log captured around a case, and the phase-1
// manager's answers drawn from a case's engine.* settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "support/strongswan_gateway.h"

namespace gatewaycase {

inline const std::string kCasesFile =
    (std::filesystem::path(__FILE__).parent_path() / "gateway_cases.txt").string();

using kvtest::ParseAddress;

// Whether KV_GATEWAY_CASE leaves every case in (a test then checks that enough of them ran).
inline bool AllCasesSelected() { return std::getenv("KV_GATEWAY_CASE") == nullptr; }

inline bool IsDirect(const kvtest::GatewayCase& c) { return !c.Nat(); }

// With KV_GATEWAY_CASE set, its text must be part of the name of some case of the file: one
// that names none is a mistake (a typo), which would otherwise pass having run nothing. The
// failure's message, naming the text, or "".
inline std::string SelectionError(const std::vector<kvtest::GatewayCase>& all) {
  const char* only = std::getenv("KV_GATEWAY_CASE");
  if (only == nullptr) return "";
  for (const auto& c : all)
    if (c.name.find(only) != std::string::npos) return "";
  return std::string("KV_GATEWAY_CASE=\"") + only + "\" is part of no case name in " + kCasesFile;
}

// The cases of the cases file whose initiators name this one and that keep accepts (all when it
// is unset); with KV_GATEWAY_CASE set, only those whose name holds its text. A fault of the file,
// or a KV_GATEWAY_CASE that names no case of it, is in error.
inline std::vector<kvtest::GatewayCase> SelectCases(const std::string& initiator, std::string& error,
                                                    const std::function<bool(const kvtest::GatewayCase&)>& keep = {}) {
  std::vector<kvtest::GatewayCase> cases;
  const char* only = std::getenv("KV_GATEWAY_CASE");
  const std::vector<kvtest::GatewayCase> all = kvtest::LoadGatewayCases(kCasesFile, &error);
  if (error.empty()) error = SelectionError(all);
  for (const auto& c : all) {
    if (!c.RunsWith(initiator) || (keep && !keep(c))) continue;
    if (only != nullptr && c.name.find(only) == std::string::npos) continue;
    cases.push_back(c);
  }
  return cases;
}

// The engine's log at the info level, captured from stdout (where the global log writes) from
// construction until Take, which restores the level and gives the text (at once, or at the end
// of the scope).
class EngineLogCapture {
 public:
  EngineLogCapture() : m_level(GetGlobalLog()->Level()) {
    GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
    testing::internal::CaptureStdout();
  }
  ~EngineLogCapture() { Take(); }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  const std::string& Take() {
    if (!m_taken) {
      m_taken = true;
      m_log = testing::internal::GetCapturedStdout();
      GetGlobalLog()->SetLevel(m_level);
    }
    return m_log;
  }

 private:
  std::int32_t m_level;
  bool m_taken = false;
  std::string m_log;
};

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
