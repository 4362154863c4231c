// Takes two of our Mutexes on two threads, one after the other: in opposite orders when run with
// "inverted", in the same order when run with "ordered". Under ThreadSanitizer with its deadlock
// detection on, only the first must be reported as a lock-order inversion; the threads never
// overlap, so the program itself never deadlocks.
#include <cstdio>
#include <cstring>
#include <thread>

#include "mlib/mutex.h"

namespace {

void LockBoth(Mutex& first, Mutex& second) {
  SyncLock outer(first);
  SyncLock inner(second);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "inverted") != 0 && std::strcmp(argv[1], "ordered") != 0)) {
    std::fputs("usage: mlib_lockorder_probe inverted|ordered\n", stderr);
    return 2;
  }
  const bool inverted = std::strcmp(argv[1], "inverted") == 0;
  StatusCode status = MSUCCESS;
  Mutex a(status);
  Mutex b(status);
  if (status < 0) return 3;
  std::thread([&] { LockBoth(a, b); }).join();
  std::thread([&] {
    if (inverted)
      LockBoth(b, a);
    else
      LockBoth(a, b);
  }).join();
  std::puts("probe done");
  return 0;
}
