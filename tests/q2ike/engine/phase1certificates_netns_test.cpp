// The certificate classes over real UDP in a network namespace of the test's own: ike-scan, an
// independent initiator, offers one main-mode transform per authentication method, and our
// responder answers with an MM2 that chooses it for the four classes and with nothing for the
// methods outside them. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cert_phase1_manager.h"
#include "engine_fakes.h"
#include "loopback_engines.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "record_builders.h"

namespace {

using namespace enginetest;

// Takes the peer's first transform whatever its method; holds no key.
class AnyMethodManager : public CertPhase1Manager<TestPhase1Manager> {
 public:
  // The method given here, 1, plays no part in the answer: ChooseProposal below never compares the
  // peer's offer with it. Both containers are null, so a choice cannot depend on a key either.
  AnyMethodManager() : CertPhase1Manager(Isakmp(7, 2, 1, 128, 2, 28800, 0), nullptr, nullptr, CertificateFlags()) {}
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    // Only the first transform of the first proposal that has one is taken, which suffices because
    // ike-scan is told to offer a single transform.
    for (auto proposal = peers.Begin(); proposal; ++proposal)
      if (!proposal->IsEmpty()) {
        StatusCode status = MSUCCESS;
        chosen.Append(status, *proposal->Begin());
        return status;
      }
    // Reached only when the list is empty or each proposal in it is.
    notify = 14;
    return MERR_NOT_FOUND;
  }
};

class AnyMethodPeerManager : public C_ManagerPeer {
 public:
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    // Each session gets a manager of its own, and the request is not looked at, so no peer is
    // turned away here.
    apSession = new AnyMethodManager();
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
};

// The shell's exit status is the answer: 0 only when it finds the tool.
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Returns an empty string when the command cannot be started; both kinds of case below then fail,
// as each looks for a summary line.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

TEST(Phase1CertificatesNetnsTest, IkeScanGetsAnMM2ForEveryMethodOfTheFourClasses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!Have("ip") || !Have("ike-scan")) GTEST_SKIP() << "iproute2 or ike-scan is missing (scripts/setup.sh)";
  // The space that ends each name is part of the match: without it, 65005's Auth=XAUTH_RSA would
  // also be found in Auth=XAUTH_RSA_Enc.
  struct Case {
    unsigned method;
    const char* auth;  // how ike-scan names the chosen method; null: no MM2
  } cases[] = {{3, "Auth=RSA_Sig "},         {4, "Auth=RSA_Enc "},       {5, "Auth=RSA_RevEnc "},
               {65005, "Auth=XAUTH_RSA "},    {65006, "Auth=65006 "},     {65007, "Auth=XAUTH_RSA_Enc "},
               {65008, "Auth=65008 "},        {65009, "Auth=XAUTH_RSA_RevEnc "}, {65010, "Auth=65010 "},
               {2, nullptr},                  {65003, nullptr},           {65004, nullptr},
               {64221, nullptr}};
  InNetworkNamespace("kvp1cert", [&] {
    WithEngineRuntime([&] {
      // Declared before the engine that is given its address, so it is destroyed after it.
      C_Phase1SessionFactory factory;
      TRefPointer<ThreadPool> rpPool;
      ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
      TRefPointer<TestEventQueue> rpQueue = new TestEventQueue();
      TRefPointer<C_Engine> rpEngine;
      ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
      TRefPointer<C_NetworkInterface> rpInterface;
      TAutoPointer<C_ManagerInterface> apManager(new PeerInterfaceManager<AnyMethodPeerManager>());
      ASSERT_EQ(rpEngine->CreateNetworkInterface(rpInterface, apManager, IPAddress(127, 0, 0, 1), 5000, 5500, 5502),
                MSUCCESS);
      // With --retry=1 ike-scan sends one packet and never repeats it, so the interface gets time
      // to start before the first case.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method);
        // Attribute 3 carries the method, so 65005 gives (1=7,14=128,2=2,3=65005,4=2). The quotes
        // keep the shell from reading the parentheses.
        const std::string out = Output("ike-scan --trans='(1=7,14=128,2=2,3=" + std::to_string(c.method) +
                                       ",4=2)' --retry=1 --timeout=800 --sport=500 --dport=5000 127.0.0.1 2>&1");
        // Silence must still show as ike-scan's own count of 0, so a tool that failed to run does
        // not pass for a refusal.
        if (c.auth == nullptr) {
          EXPECT_NE(out.find("0 returned handshake"), std::string::npos) << out;
        } else {
          EXPECT_NE(out.find("1 returned handshake"), std::string::npos) << out;
          EXPECT_NE(out.find(c.auth), std::string::npos) << out;
        }
      }
      // The interface goes first and the pool last, after the wait for cleanup, because the engine
      // was created on that pool.
      rpInterface.Reset();
      rpEngine->Shutdown();
      rpEngine->WaitForCleanupOfNetworkInterfaces();
      rpEngine.Reset();
      rpPool->Shutdown();
    });
  });
}

}  // namespace
