// The base library's Mutex: one Lock/Unlock pair, uncontended, on 1, 2 and 4 threads, each
// thread on a mutex of its own. Nothing is shared between the threads but the lock
// implementation itself, so the pairs a second in total should grow with the threads; a
// process-wide lock or a system call per pair shows as a total that stays flat or falls.
// items_per_second is the pairs a second over all threads; Time is per pair on one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "mlib/mutex.h"

#include "bench_help.h"

namespace {

void LockUnlockOwnMutex(benchmark::State& state) {
  StatusCode status = MSUCCESS;
  auto mutex = std::make_unique<Mutex>(status);
  if (status < 0) std::abort();
  for (auto _ : state) {
    if (mutex->Lock() < 0) std::abort();
    if (mutex->Unlock() < 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(LockUnlockOwnMutex)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

KV_BENCHMARK_MAIN(
    "Lock/Unlock pairs of the base library's Mutex on 1, 2 and 4 threads, each on its own mutex.\n")
