#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/coredll.h"
#include "support/eventually.h"

namespace {

constexpr DWORD kShort = 30;    // ms: a wait that must time out
constexpr DWORD kLong = 10000;  // ms: a wait that must not (a hang fails instead of blocking)

DWORD Elapsed(std::chrono::steady_clock::time_point start) {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Runs `body` on a thread made by CreateThread; the handle is returned for waiting.
struct Routine {
  static DWORD Run(void* self) {
    static_cast<Routine*>(self)->body();
    return 0;
  }
  std::function<void()> body;
};

TEST(CreateThread, HandleIsSignalledWhenTheRoutineReturns) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD idInside = 0;
  Routine routine{[&] {
    idInside = GetCurrentThreadId();
    WaitForSingleObject(release, kLong);
  }};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, Routine::Run, &routine, 0, &id);
  ASSERT_NE(thread, nullptr);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(thread, kShort), WAIT_TIMEOUT);
  EXPECT_GE(Elapsed(start), kShort);
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_EQ(id, idInside);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(CloseHandle(thread), TRUE);
  CloseHandle(release);
}

TEST(CreateThread, OutlivesItsClosedHandle) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Routine routine{[&] {
    Sleep(10);
    SetEvent(done);
  }};
  HANDLE thread = CreateThread(nullptr, 0, Routine::Run, &routine, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(CloseHandle(thread), TRUE);
  EXPECT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
  CloseHandle(done);
}

TEST(GetExitCodeThread, IsStillActiveUntilTheRoutineReturnsItsCode) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Coded {
    static DWORD Run(void* event) {
      WaitForSingleObject(static_cast<HANDLE>(event), kLong);
      return 0xFFFFFFFFu;  // -1 as a thread's code
    }
  };
  HANDLE thread = CreateThread(nullptr, 0, Coded::Run, release, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  EXPECT_EQ(GetExitCodeThread(thread, &code), TRUE);
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(GetExitCodeThread(thread, &code), TRUE);
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_EQ(GetExitCodeThread(release, &code), FALSE);  // not a thread
  EXPECT_EQ(GetExitCodeThread(thread, nullptr), FALSE);
  CloseHandle(thread);
  CloseHandle(release);
}

TEST(CreateEventW, AutoResetReleasesOneWaitManualResetStaysSet) {
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, kShort), WAIT_TIMEOUT);
  SetEvent(automatic);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);

  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(automatic);
  CloseHandle(manual);
}

TEST(CreateEventW, NamedEventsAreSharedUntilTheLastHandleCloses) {
  const LPCWSTR name = u"KvTestEvent";
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, name);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE second = CreateEventW(nullptr, FALSE, TRUE, name);  // the existing object; flags ignored
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(second, first);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
  EXPECT_EQ(opened, first);
  SetEvent(opened);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);

  // The name belongs to an event: a mutex cannot take it.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Three references now; the object and its name live until the last one goes.
  EXPECT_EQ(CloseHandle(first), TRUE);
  EXPECT_EQ(CloseHandle(second), TRUE);
  HANDLE reopened = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
  EXPECT_EQ(reopened, opened);
  EXPECT_EQ(CloseHandle(opened), TRUE);
  EXPECT_EQ(CloseHandle(reopened), TRUE);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name), nullptr);
  EXPECT_EQ(CloseHandle(reopened), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(CreateMutexW, IsRecursiveAndOwnedByOneThread) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursion count 2

  DWORD otherWait = 0;
  BOOL otherRelease = TRUE;
  DWORD otherError = 0;
  std::thread([&] {
    otherWait = WaitForSingleObject(mutex, kShort);
    otherRelease = ReleaseMutex(mutex);
    otherError = GetLastError();
  }).join();
  EXPECT_EQ(otherWait, WAIT_TIMEOUT);
  EXPECT_EQ(otherRelease, FALSE);
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));

  EXPECT_EQ(ReleaseMutex(mutex), TRUE);
  std::thread([&] { otherWait = WaitForSingleObject(mutex, 0); }).join();
  EXPECT_EQ(otherWait, WAIT_TIMEOUT);  // still held once
  EXPECT_EQ(ReleaseMutex(mutex), TRUE);
  EXPECT_EQ(ReleaseMutex(mutex), FALSE);  // not held any more

  std::thread([&] {
    otherWait = WaitForSingleObject(mutex, 0);
    otherRelease = ReleaseMutex(mutex);
  }).join();
  EXPECT_EQ(otherWait, WAIT_OBJECT_0);
  EXPECT_EQ(otherRelease, TRUE);
  CloseHandle(mutex);
}

TEST(CreateSemaphoreW, CountsAndRefusesPostsPastTheMaximum) {
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, kShort), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_EQ(ReleaseSemaphore(semaphore, 2, &previous), TRUE);
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(ReleaseSemaphore(semaphore, 1, &previous), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  CloseHandle(semaphore);
}

TEST(WaitForMultipleObjects, WaitAnyTakesTheFirstReadyObjectOnly) {
  HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, TRUE, nullptr),
                      CreateEventW(nullptr, FALSE, TRUE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, kShort), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST(WaitForMultipleObjects, WaitAllTakesEverythingAtOnceOrNothing) {
  HANDLE ready = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE both[2] = {ready, semaphore};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kShort), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);  // the failed wait-all left it set
  SetEvent(ready);

  std::thread releaser([&] {
    Sleep(10);
    ReleaseSemaphore(semaphore, 1, nullptr);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kLong), WAIT_OBJECT_0);
  releaser.join();
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);  // both were taken
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);

  HANDLE twice[2] = {ready, ready};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(ready);
  CloseHandle(semaphore);
}

TEST(WaitForSingleObject, BadHandlesFail) {
  int notAnObject = 0;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE mixed[2] = {event, &notAnObject};
  EXPECT_EQ(WaitForSingleObject(&notAnObject, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForMultipleObjects(0, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(SetEvent(nullptr), FALSE);
  EXPECT_EQ(CloseHandle(nullptr), FALSE);
  CloseHandle(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);  // closed
}

// A closed handle stays invalid when a new object takes its place, and never reaches the new one.
TEST(CloseHandle, AStaleHandleNeverReachesTheObjectMadeAfterIt) {
  HANDLE old = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(CloseHandle(old), TRUE);
  std::vector<HANDLE> made;
  for (int i = 0; i < 8; ++i) made.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(SetEvent(old), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CloseHandle(old), FALSE);
  for (HANDLE event : made) {
    EXPECT_NE(event, old);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the stale SetEvent reached none
    EXPECT_EQ(CloseHandle(event), TRUE);
  }
}

// Threads make and close one named event over and over: each gets a handle that works, whether it
// made the event or shared one that another thread was closing at that moment.
TEST(CreateEventW, NamedEventMadeAndClosedByManyThreads) {
  const LPCWSTR name = u"KvTestChurnedEvent";
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
        if (event == nullptr || SetEvent(event) != TRUE || WaitForSingleObject(event, 0) != WAIT_OBJECT_0 ||
            CloseHandle(event) != TRUE)
          ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name), nullptr);  // the last close removed the name
}

// A thread holding one mutex waits for one another thread holds; wait-any over a mutex and an
// event takes whichever is released first.
TEST(WaitForMultipleObjects, WaitAnyOverAMutexAndAnEvent) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(mutex, kLong);
    SetEvent(taken);
    WaitForSingleObject(release, kLong);
    ReleaseMutex(mutex);
  });
  ASSERT_EQ(WaitForSingleObject(taken, kLong), WAIT_OBJECT_0);
  HANDLE either[2] = {mutex, event};
  EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, kShort), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, kLong), WAIT_OBJECT_0 + 1);
  SetEvent(release);
  EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, kLong), WAIT_OBJECT_0);  // the mutex, once freed
  owner.join();
  EXPECT_EQ(ReleaseMutex(mutex), TRUE);
  for (HANDLE handle : {mutex, event, taken, release}) CloseHandle(handle);
}

// Two threads hand a turn back and forth through auto-reset events; a lost wake-up stalls the
// exchange and shows as a timed-out wait.
TEST(WaitForSingleObject, PingPongLosesNoWakeUp) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  constexpr int kRounds = 2000;
  std::atomic<int> stalls{0};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, kLong) != WAIT_OBJECT_0) ++stalls;
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, kLong) != WAIT_OBJECT_0) ++stalls;
  }
  partner.join();
  EXPECT_EQ(stalls, 0);
  CloseHandle(ping);
  CloseHandle(pong);
}

// Several consumers take units from a semaphore that one producer posts one at a time: every
// unit is taken exactly once.
TEST(WaitForSingleObject, SemaphoreUnitsUnderContention) {
  HANDLE units = CreateSemaphoreW(nullptr, 0, 1000000, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  constexpr int kUnits = 5000;
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      HANDLE either[2] = {units, stop};
      while (WaitForMultipleObjects(2, either, FALSE, kLong) == WAIT_OBJECT_0) ++taken;
    });
  }
  for (int i = 0; i < kUnits; ++i) ReleaseSemaphore(units, 1, nullptr);
  kvtest::Eventually([&] { return taken >= kUnits; });
  EXPECT_EQ(WaitForSingleObject(units, 0), WAIT_TIMEOUT);  // nothing left over
  SetEvent(stop);
  for (auto& consumer : consumers) consumer.join();
  EXPECT_EQ(taken, kUnits);
  CloseHandle(units);
  CloseHandle(stop);
}

}  // namespace
