// Waiting in a test for a state that another thread or process brings about. The limit only ends
// a test whose state never comes: a loaded machine (sanitizers, parallel tests, other builds)
// can take many times the usual time, so it is generous, and a test never waits for a time
// instead of its state.
#pragma once

#include <chrono>
#include <thread>

namespace kvtest {

// The longest wait for a state that should come, in milliseconds.
inline constexpr long kPatienceMs = 60000;

// Polls until done() holds (true) or the limit has passed (false, after one last look).
template <typename Predicate>
bool Eventually(Predicate done, long milliseconds = kPatienceMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace kvtest
