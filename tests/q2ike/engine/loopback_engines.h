// For tests that run two of our engines against each other on one loopback: a network namespace
// of the test's own (each engine's peer answers on port 500, so each side needs that port:
// 127.0.0.1 and 127.0.0.2 on the namespace's loopback), and the sockets, crypto library and
// global log the engines need around the test's body.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "mlib/socket/msocket.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "support/network_namespace.h"

namespace enginetest {

namespace netns = kvtest::netns;
using kvtest::InNetworkNamespace;

// Every phase-1 session of every peer of the interface, in list order.
inline std::vector<TRefPointer<C_Phase1Session>> EveryPhase1Session(C_NetworkInterface* networkInterface) {
  std::vector<TRefPointer<C_Phase1Session>> out;
  TRefPointer<C_Peer> rpPeer;
  TRefPointer<C_Peer> rpNext;
  while (networkInterface->GetNextPeer(rpNext, rpPeer.Get()) >= 0) {
    rpPeer = rpNext;
    TRefPointer<C_Phase1SessionBase> rpSession;
    TRefPointer<C_Phase1SessionBase> rpSessionNext;
    while (rpPeer->GetNextPhase1Session(rpSessionNext, rpSession.Get()) >= 0) {
      rpSession = rpSessionNext;
      out.emplace_back(static_cast<C_Phase1Session*>(rpSession.Get()));
    }
  }
  return out;
}

// Runs the body with the sockets and the crypto library started and a global log (traced at
// the info level where KV_TRACE is set), each ended afterwards.
inline void WithEngineRuntime(const std::function<void()>& body) {
  ASSERT_EQ(SocketsStartup(), MSUCCESS);
  ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
  bool ownLog = false;
  if (GetGlobalLog() == nullptr) {
    ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
    ownLog = true;
  }
  if (std::getenv("KV_TRACE") != nullptr) GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  body();
  if (ownLog) DestroyGlobalLog();
  mCrypto::CryptoLib::Terminate();
  SocketsCleanup();
}

}  // namespace enginetest
