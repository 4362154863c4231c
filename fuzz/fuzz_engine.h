// The engine a session fuzz target runs under: the engine's clock standing still, one loopback
// interface and an event queue that drops what the engine posts.
#pragma once

#include <cstdint>

#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/socket/msocket.h"
#include "q2ike/engine/phase1/phase1session.h"

namespace fuzzengine {

inline std::uint64_t StillClock() { return 5000000; }

class DropQueue : public C_EngineEventQueue {
 public:
  StatusCode Push(RefCountedObject*) override { return MSUCCESS; }
};

struct FuzzEngine {
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;
  TRefPointer<DropQueue> rpQueue = new DropQueue();
  C_Phase1SessionFactory factory;

  // Sockets, the crypto library, a pool of `threads` workers, the engine and its interface, whose
  // manager `apInterfaceManager` is. False when any of them fails.
  bool Start(std::int32_t threads, TAutoPointer<C_ManagerInterface>& apInterfaceManager) {
    SetEngineClock(&StillClock);
    if (SocketsStartup() < 0 || mCrypto::CryptoLib::Initialize() < 0) return false;
    if (FixedSizeThreadPool::Create(rpPool, threads, 1, 1000) < 0) return false;
    if (C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory) < 0) return false;
    StatusCode status = MSUCCESS;
    // Outside the engine's list: the listen loop never waits on it.
    rpInterface = new C_NetworkInterface(status, rpEngine.Get(), apInterfaceManager, IPAddress(127, 0, 0, 1), 0, 0, 0);
    return status >= 0;
  }
};

}  // namespace fuzzengine
