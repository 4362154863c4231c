/*
 * Checks locking, atomic counters, the last-error code and thread ids by comparing what one thread
 * does with what another sees. Helper threads are joined before their results are read, so the
 * plain locals they write by reference need no lock. One test forks instead, and there the child's
 * verdict comes back as its exit status.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "coredll/coredll.h"

namespace {

TEST(EnterCriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_EQ(TryEnterCriticalSection(&cs), TRUE);  // the owner enters again

  // Starts as TRUE, so the FALSE expected below has to come from the other thread's attempt.
  BOOL otherEntered = TRUE;
  std::thread([&] { otherEntered = TryEnterCriticalSection(&cs); }).join();
  EXPECT_EQ(otherEntered, FALSE);

  // The section was entered twice, so it takes two leaves before another thread can get in.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherEntered = TryEnterCriticalSection(&cs);
    // Ownership belongs to the thread that entered, so it must leave before it ends; the section
    // is then free when it is deleted.
    if (otherEntered) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_EQ(otherEntered, TRUE);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnValuesMatchTheDevice) {
  LONG volatile value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);  // after the change
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);  // before the change
  EXPECT_EQ(value, 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);  // matched: swapped
  EXPECT_EQ(value, 1);
  EXPECT_EQ(InterlockedCompareExchange(&value, 7, 3), 1);  // no match: left alone
  EXPECT_EQ(value, 1);
}

TEST(Interlocked, CountsFromManyThreadsLoseNothing) {
  LONG volatile counter = 0;
  std::thread threads[4];
  for (auto& thread : threads) {
    thread = std::thread([&] {
      // Four threads of 10000 increments make 40000; a lost update would leave the total lower.
      for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

TEST(GetLastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts nonzero, so reading ERROR_SUCCESS proves that the new thread began with a clear code
  // rather than the parent's.
  DWORD seenByOther = 1;
  std::thread([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_INVALID_HANDLE);
  }).join();
  EXPECT_EQ(seenByOther, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(GetCurrentThreadId, ThreadAndProcessIds) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, GetCurrentThreadId());
  EXPECT_EQ(DisableThreadLibraryCalls(nullptr), TRUE);
}

// The id is kept per thread; a forked child's thread has an id of its own, not its parent's.
TEST(GetCurrentThreadId, AForkedChildHasItsOwnId) {
  const DWORD parent = GetCurrentThreadId();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const DWORD own = GetCurrentThreadId();
    // _exit ends the child at once, without running the parent's exit handlers or going on with
    // the remaining tests in a second process.
    _exit(own == static_cast<DWORD>(gettid()) && own != parent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails here
  // too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
