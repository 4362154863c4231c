// For tests that run two of our engines against each other on one loopback: a network namespace
// of the test's own (each engine's peer answers on port 500, so each side needs that port:
// 127.0.0.1 and 127.0.0.2 on the namespace's loopback), and the sockets, crypto library and
// global log the engines need around the test's body.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "mlib/socket/msocket.h"

namespace enginetest {

// Runs the body on a thread inside a new network namespace named from the prefix and the
// process id, its loopback up; the namespace goes afterwards.
inline void InNetworkNamespace(const std::string& prefix, const std::function<void()>& body) {
  const std::string name = prefix + std::to_string(getpid());
  ASSERT_EQ(std::system(("ip netns add " + name + " && ip -n " + name + " link set lo up").c_str()), 0);
  std::thread thread([&] {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    body();
  });
  thread.join();
  std::system(("ip netns delete " + name).c_str());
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
