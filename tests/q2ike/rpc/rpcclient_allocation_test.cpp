// Every allocation of the client's log-on, its system proxy and a walk down to a phase-2 session
// with an identity and an SA read fails in turn, against a scripted server: each failure must end
// in a negative status, with nothing handed out, no reference given back twice, the connection
// closed, and nothing leaked (the leak check runs at exit). The program
// replaces the nothrow allocation functions, so it is a program of its own.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/rpc/client/rpcphase1session.h"
#include "q2ike/rpc/client/rpcphase2session.h"
#include "q2ike/util/identity.h"
#include "rpcclient_test_support.h"
#include "support/failing_allocation.h"

KVTEST_FAILING_ALLOCATION(kvtest::MallocBlock, kvtest::FreeBlock);

namespace {

using namespace rpcclienttest;

// A tree of one interface, peer, phase-1 and phase-2 session; every listing hands out a new
// reference, which the server keeps until it is given back.
class Tree {
 public:
  std::optional<std::string> Answer(const Request& r) {
    const std::uint32_t second = r.body.size() >= 8 ? ikerpctest::GetU32(r.body, 4) : 0;
    const std::uint32_t own = r.body.size() >= 4 ? ikerpctest::GetU32(r.body, 0) : 0;
    switch (r.function) {
      case 0x104: return Reply(0, U32(0));
      case 0x000: {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_[own];
        return Reply(0);
      }
      case 0x200:
        if (own != 0) return Reply(-5);
        return Reply(0, HandOut(1) + std::string("\x0A\x00\x00\x01", 4) + U16(500) + U32(77));
      case 0x300:
        if (second != 0) return Reply(-5);
        return Reply(0, HandOut(2) + std::string("\xC0\xA8\x01\x02", 4) + U16(500) + U32(88));
      case 0x400:
        if (second != 0) return Reply(-5);
        return Reply(0, HandOut(3) + std::string(1, '\x01') + U32(99));
      case 0x500:
        if (second != 0) return Reply(-5);
        return Reply(0, HandOut(4) + std::string(1, '\x01') + U32(100));
      case 0x508: {
        StatusCode status = MSUCCESS;
        C_IdentityIPv4 identity(status, IPAddress(10, 0, 0, 1), 17, 500);
        return Reply(0, Marshalled(identity));
      }
      case 0x604: {
        SecurityAssociationInfo sa;
        sa.SPI = 0x1234;
        sa.SAType = SA_INFO_ESP;
        return Reply(0, RecordBytes(sa));
      }
      default: return Reply(-12);
    }
  }
  // The references given back more than once, or never handed out.
  std::vector<std::uint32_t> Unbalanced() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> wrong;
    for (const auto& [ref, count] : released_)
      if (count != 1 || std::find(handed_.begin(), handed_.end(), ref) == handed_.end()) wrong.push_back(ref);
    return wrong;
  }
  // The references handed out and not given back (a reply whose reference the client could not
  // read, its buffer not had: the service drops it with the connection).
  std::size_t Kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t kept = 0;
    for (std::uint32_t ref : handed_)
      if (released_.count(ref) == 0) ++kept;
    return kept;
  }

 private:
  std::string HandOut(std::uint32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t ref = kind << 28 | ++counter_;
    handed_.push_back(ref);
    return U32(ref);
  }
  std::mutex mutex_;
  std::uint32_t counter_ = 0;
  std::vector<std::uint32_t> handed_;
  std::map<std::uint32_t, int> released_;
};

class RpcClientAllocationTest : public RpcClientTest {};

TEST_F(RpcClientAllocationTest, EveryFailedAllocationOfTheLogOnAndTheWalkFailsCleanly) {
  Tree tree;
  ScriptedServer server([&](const Request& r) { return tree.Answer(r); });
  auto job = [&]() -> StatusCode {
    TRefPointer<C_RPCClient> rpClient;
    StatusCode status = Connect(server, rpClient);
    if (status < 0) {
      EXPECT_FALSE(rpClient);
      return status;
    }
    TRefPointer<C_RPCSystem> rpSystem;
    if ((status = C_RPCSystem::Create(rpSystem, rpClient)) < 0) {
      EXPECT_FALSE(rpSystem);
      return status;
    }
    rpClient.Reset();
    TRefPointer<C_RPCManager> rpManager;
    rpSystem->GetManager(rpManager);
    TRefPointer<C_RPCNetworkInterface> rpInterface;
    if ((status = rpManager->GetNextNetworkInterface(rpInterface, nullptr)) < 0) {
      EXPECT_FALSE(rpInterface);
      return status;
    }
    TRefPointer<C_RPCPeer> rpPeer;
    if ((status = rpInterface->GetNextPeer(rpPeer, nullptr)) < 0) {
      EXPECT_FALSE(rpPeer);
      return status;
    }
    TRefPointer<C_RPCPhase1Session> rpPhase1;
    if ((status = rpPeer->GetNextPhase1Session(rpPhase1, nullptr)) < 0) {
      EXPECT_FALSE(rpPhase1);
      return status;
    }
    TRefPointer<C_RPCPhase2Session> rpPhase2;
    if ((status = rpPhase1->GetNextPhase2Session(rpPhase2, nullptr)) < 0) {
      EXPECT_FALSE(rpPhase2);
      return status;
    }
    TRefPointer<C_Identity> rpIdentity;
    if ((status = rpPhase1->GetInitiatorIdentity(rpIdentity)) < 0) {
      EXPECT_FALSE(rpIdentity);
      return status;
    }
    EXPECT_TRUE(rpIdentity);
    SecurityAssociationInfo sa;
    if ((status = rpPhase2->GetInboundSecurityAssociation(sa, 0)) < 0) return status;
    EXPECT_EQ(sa.SPI, 0x1234u);
    return MSUCCESS;
  };
  long allocations = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    kvtest::FailAllocation(n, true);  // the server's threads never fail
    const StatusCode status = job();
    const bool exhausted = kvtest::EndAllocationFailure();
    ASSERT_TRUE(server.WaitFinished(server.Connections())) << "the connection is closed";
    EXPECT_EQ(tree.Unbalanced(), std::vector<std::uint32_t>{}) << "no reference given back twice";
    if (exhausted) {
      EXPECT_EQ(status, MSUCCESS) << "fails without an allocation failure";
      allocations = n - 1;
      break;
    }
    EXPECT_LT(status, 0) << "allocation " << n << " failed without a failure reported";
  }
  EXPECT_GT(allocations, 5);
  std::printf("%ld allocations; %zu references the client never read\n", allocations, tree.Kept());
}

}  // namespace
