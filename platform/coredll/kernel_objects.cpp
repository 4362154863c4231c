// Kernel objects (threads, events, mutexes, semaphores) and the waits on them.
//
// All object state sits under one process-wide lock. A waiting thread registers a waiter of its
// own with every object it waits on; whoever may have made an object ready wakes that object's
// waiters while still holding the lock, so a wake-up can never slip in between a waiter's check
// and its sleep. A handle is the object's address; it is valid while the object is in the table
// of live objects, which lets a stale or made-up handle fail cleanly instead of being followed.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "coredll/coredll.h"

namespace {

struct Waiter {
  std::condition_variable wake;
};

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Whether a wait by `thread` would be satisfied now, and taking what that wait consumes.
  virtual bool Ready(DWORD thread) const = 0;
  virtual void Acquire(DWORD thread) = 0;

  int references = 1;
  std::u16string name;  // empty when unnamed
  std::vector<Waiter*> waiters;
};

class ThreadObject final : public KernelObject {
 public:
  bool Ready(DWORD) const override { return finished; }
  void Acquire(DWORD) override {}

  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
  DWORD id = 0;
  bool started = false;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
  std::condition_variable startedSignal;
};

class EventObject final : public KernelObject {
 public:
  bool Ready(DWORD) const override { return signalled; }
  void Acquire(DWORD) override {
    if (!manualReset) signalled = false;
  }

  bool manualReset = false;
  bool signalled = false;
};

class MutexObject final : public KernelObject {
 public:
  bool Ready(DWORD thread) const override { return owner == 0 || owner == thread; }
  void Acquire(DWORD thread) override {
    owner = thread;
    ++recursion;
  }

  DWORD owner = 0;  // thread id; 0 when free
  DWORD recursion = 0;
};

class SemaphoreObject final : public KernelObject {
 public:
  bool Ready(DWORD) const override { return count > 0; }
  void Acquire(DWORD) override { --count; }

  LONG count = 0;
  LONG maximum = 0;
};

struct Kernel {
  std::mutex lock;
  std::unordered_set<KernelObject*> live;
  std::unordered_map<std::u16string, KernelObject*> names;
};

// Never destroyed: detached threads may still finish while the process exits.
Kernel& TheKernel() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

KernelObject* Find(Kernel& kernel, HANDLE handle) {
  auto* object = static_cast<KernelObject*>(handle);
  return kernel.live.contains(object) ? object : nullptr;
}

void Unreference(Kernel& kernel, KernelObject* object) {
  if (--object->references > 0) return;
  kernel.live.erase(object);
  if (!object->name.empty()) kernel.names.erase(object->name);
  delete object;
}

void WakeWaiters(const KernelObject* object) {
  for (Waiter* waiter : object->waiters) waiter->wake.notify_one();
}

std::u16string NameOf(LPCWSTR name) { return name != nullptr ? std::u16string(name) : std::u16string(); }

// Creates a new object of type T, or shares the one of the same name. `initialise` runs only for
// a new object. Sets the last error as the device does: ERROR_ALREADY_EXISTS for a shared one.
template <typename T, typename Initialise>
HANDLE CreateOrShare(LPCWSTR rawName, Initialise initialise) {
  Kernel& kernel = TheKernel();
  const std::u16string name = NameOf(rawName);
  std::lock_guard guard(kernel.lock);
  if (!name.empty()) {
    const auto found = kernel.names.find(name);
    if (found != kernel.names.end()) {
      auto* existing = dynamic_cast<T*>(found->second);
      if (existing == nullptr) {  // the name belongs to an object of another kind
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      ++existing->references;
      SetLastError(ERROR_ALREADY_EXISTS);
      return existing;
    }
  }
  auto* object = new T;
  object->name = name;
  initialise(*object);
  kernel.live.insert(object);
  if (!name.empty()) kernel.names.emplace(name, object);
  SetLastError(ERROR_SUCCESS);
  return object;
}

// Runs `change` on the object behind `handle` when it is of type T; FALSE and
// ERROR_INVALID_HANDLE otherwise.
template <typename T, typename Change>
BOOL WithObject(HANDLE handle, Change change) {
  Kernel& kernel = TheKernel();
  std::lock_guard guard(kernel.lock);
  auto* object = dynamic_cast<T*>(Find(kernel, handle));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return change(*object);
}

void* ThreadMain(void* argument) {
  auto* self = static_cast<ThreadObject*>(argument);
  Kernel& kernel = TheKernel();
  {
    std::lock_guard guard(kernel.lock);
    self->id = GetCurrentThreadId();
    self->started = true;
    self->startedSignal.notify_all();
  }
  const DWORD exitCode = self->start(self->parameter);
  std::lock_guard guard(kernel.lock);
  self->exitCode = exitCode;
  self->finished = true;
  WakeWaiters(self);
  Unreference(kernel, self);  // the running thread's own reference
  return nullptr;
}

}  // namespace

HANDLE CreateThread(void* /*security*/, DWORD /*stackSize*/, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD /*flags*/, DWORD* threadId) {
  // The stack size is only a hint on the device; the host default is at least as large.
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Kernel& kernel = TheKernel();
  auto* thread = new ThreadObject;
  thread->start = start;
  thread->parameter = parameter;
  thread->references = 2;  // the caller's handle and the running thread
  std::unique_lock guard(kernel.lock);
  kernel.live.insert(thread);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t native;
  const int failure = pthread_create(&native, &attributes, ThreadMain, thread);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    kernel.live.erase(thread);
    guard.unlock();
    delete thread;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The id is the new thread's own, so wait until it has recorded it.
  thread->startedSignal.wait(guard, [thread] { return thread->started; });
  if (threadId != nullptr) *threadId = thread->id;
  return thread;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Kernel& kernel = TheKernel();
  std::lock_guard guard(kernel.lock);
  auto* thread = dynamic_cast<ThreadObject*>(Find(kernel, handle));
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = thread->exitCode;
  return TRUE;
}

HANDLE CreateEventW(void* /*security*/, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return CreateOrShare<EventObject>(name, [&](EventObject& event) {
    event.manualReset = manualReset != FALSE;
    event.signalled = initialState != FALSE;
  });
}

HANDLE OpenEventW(DWORD /*access*/, BOOL /*inherit*/, LPCWSTR rawName) {
  const std::u16string name = NameOf(rawName);
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Kernel& kernel = TheKernel();
  std::lock_guard guard(kernel.lock);
  const auto found = kernel.names.find(name);
  if (found == kernel.names.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* event = dynamic_cast<EventObject*>(found->second);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++event->references;
  return event;
}

BOOL SetEvent(HANDLE handle) {
  return WithObject<EventObject>(handle, [](EventObject& event) {
    event.signalled = true;
    WakeWaiters(&event);
    return TRUE;
  });
}

BOOL ResetEvent(HANDLE handle) {
  return WithObject<EventObject>(handle, [](EventObject& event) {
    event.signalled = false;
    return TRUE;
  });
}

HANDLE CreateMutexW(void* /*security*/, BOOL initialOwner, LPCWSTR name) {
  return CreateOrShare<MutexObject>(name, [&](MutexObject& mutex) {
    if (initialOwner != FALSE) mutex.Acquire(GetCurrentThreadId());
  });
}

BOOL ReleaseMutex(HANDLE handle) {
  return WithObject<MutexObject>(handle, [](MutexObject& mutex) {
    if (mutex.recursion == 0 || mutex.owner != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--mutex.recursion == 0) {
      mutex.owner = 0;
      WakeWaiters(&mutex);
    }
    return TRUE;
  });
}

HANDLE CreateSemaphoreW(void* /*security*/, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateOrShare<SemaphoreObject>(name, [&](SemaphoreObject& semaphore) {
    semaphore.count = initialCount;
    semaphore.maximum = maximumCount;
  });
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount) {
  return WithObject<SemaphoreObject>(handle, [&](SemaphoreObject& semaphore) {
    if (releaseCount <= 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (std::int64_t{semaphore.count} + releaseCount > semaphore.maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (previousCount != nullptr) *previousCount = semaphore.count;
    semaphore.count += releaseCount;
    WakeWaiters(&semaphore);
    return TRUE;
  });
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const DWORD self = GetCurrentThreadId();
  Kernel& kernel = TheKernel();
  std::unique_lock guard(kernel.lock);

  std::vector<KernelObject*> objects(count);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = Find(kernel, handles[i]);
    if (objects[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (waitAll != FALSE) {
    // One object twice in a wait-all could never be taken twice at once.
    std::vector<KernelObject*> sorted = objects;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
  // Our references keep the objects alive if another thread closes their handles meanwhile.
  for (KernelObject* object : objects) ++object->references;

  Waiter waiter;
  bool registered = false;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (waitAll != FALSE) {
      const bool all = std::all_of(objects.begin(), objects.end(),
                                   [self](const KernelObject* object) { return object->Ready(self); });
      if (all) {
        for (KernelObject* object : objects) object->Acquire(self);
        result = WAIT_OBJECT_0;
        break;
      }
    } else {
      const auto ready = std::find_if(objects.begin(), objects.end(),
                                      [self](const KernelObject* object) { return object->Ready(self); });
      if (ready != objects.end()) {
        (*ready)->Acquire(self);
        result = WAIT_OBJECT_0 + static_cast<DWORD>(ready - objects.begin());
        break;
      }
    }
    if (milliseconds == 0) break;
    if (!registered) {
      for (KernelObject* object : objects) object->waiters.push_back(&waiter);
      registered = true;
    }
    if (milliseconds == INFINITE) {
      waiter.wake.wait(guard);
    } else if (waiter.wake.wait_until(guard, deadline) == std::cv_status::timeout) {
      // A last look: the state may have changed right at the deadline.
      if (std::chrono::steady_clock::now() >= deadline) milliseconds = 0;
    }
  }
  for (KernelObject* object : objects) {
    if (registered) std::erase(object->waiters, &waiter);
    Unreference(kernel, object);
  }
  return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  Kernel& kernel = TheKernel();
  std::lock_guard guard(kernel.lock);
  KernelObject* object = Find(kernel, handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Unreference(kernel, object);
  return TRUE;
}
