// Kernel objects (threads, events, mutexes, semaphores) and the waits on them.
//
// Each object keeps its state under a lock of its own. A waiting thread registers a waiter of its
// own with every object it waits on; whoever may have made an object ready wakes that object's
// waiters while still holding the object's lock, and a waiter clears its wake-up while holding the
// locks of all its objects, so a wake-up can never slip in between a waiter's check and its sleep.
// A wait on several objects takes their locks in address order.
//
// A handle names a slot of the handle table and the slot's generation when the object was put
// there; a slot's generation changes when its object goes. A stale or made-up handle therefore
// fails cleanly instead of being followed. Each slot counts the references to its object; taking
// one is an atomic step on that slot alone, so an object's own operations never meet a
// process-wide lock. The table's lock is taken only to make, name and destroy objects.
//
// Under ThreadSanitizer the mutexes are announced to it as mutexes, so that it knows which are
// held and in which order they are taken.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "coredll/coredll.h"
#include "coredll/sanitizers.h"

#if defined(KV_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

struct Waiter {
  std::mutex lock;
  std::condition_variable wake;
  bool woken = false;

  void Wake() {
    std::lock_guard guard(lock);
    woken = true;
    wake.notify_one();
  }
};

class alignas(64) KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Whether a wait by `thread` would be satisfied now, and taking what that wait consumes. Both
  // run under `lock`.
  virtual bool Ready(DWORD thread) const = 0;
  virtual void Acquire(DWORD thread) = 0;

  std::mutex lock;  // guards the state of the object and `waiters`
  std::vector<Waiter*> waiters;
  // Set when the object is made, then only read.
  std::u16string name;  // empty when unnamed
  HANDLE handle = nullptr;
};

void WakeWaiters(const KernelObject& object) {
  for (Waiter* waiter : object.waiters) waiter->Wake();
}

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
#if defined(KV_THREAD_SANITIZER)
  MutexObject() { __tsan_mutex_create(this, __tsan_mutex_not_static); }
  ~MutexObject() override { __tsan_mutex_destroy(this, __tsan_mutex_not_static); }
#endif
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

// What ThreadSanitizer is told of a mutex. Only the outermost acquisition and the last release
// are told. A lock is told once it is held and before this thread's next step, which is as soon
// as any other thread could see it; `blocking` says whether the wait could have blocked on it,
// which is what makes its order against the locks already held worth checking.
void AnnounceLocked([[maybe_unused]] MutexObject* mutex, [[maybe_unused]] bool blocking) {
#if defined(KV_THREAD_SANITIZER)
  const unsigned flags = blocking ? 0u : __tsan_mutex_try_lock;
  __tsan_mutex_pre_lock(mutex, flags);
  __tsan_mutex_post_lock(mutex, flags, 0);
#endif
}

void AnnounceUnlocked([[maybe_unused]] MutexObject* mutex) {
#if defined(KV_THREAD_SANITIZER)
  __tsan_mutex_pre_unlock(mutex, 0);
  __tsan_mutex_post_unlock(mutex, 0);
#endif
}

// The handle table: chunks of slots, made as needed and never freed, so a slot found stays a slot.
// A slot's state is its generation (high half) and its object's reference count (low half).
constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kIndexBits = 24;
constexpr std::uint32_t kMaxChunks = (1u << kIndexBits) / kChunkSize;
constexpr std::uintptr_t kHandleTag = 0x4B;  // the low byte of every handle

// A cache line each: threads working on objects of their own do not share a line.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> state{0};
  std::atomic<KernelObject*> object{nullptr};
};

std::uint32_t Generation(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }
std::uint32_t References(std::uint64_t state) { return static_cast<std::uint32_t>(state); }

struct Kernel {
  std::mutex lock;  // guards the fields below; never held during an object's own operations
  std::uint32_t used = 0;  // slots handed out at least once
  std::vector<std::uint32_t> free;
  std::unordered_map<std::u16string, KernelObject*> names;
  std::array<std::atomic<Slot*>, kMaxChunks> chunks{};
};

// Never destroyed: detached threads may still finish while the process exits.
Kernel& TheKernel() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

HANDLE HandleOf(std::uint32_t index, std::uint32_t generation) {
  const std::uintptr_t value = (static_cast<std::uintptr_t>(generation) << 32) |
                               (static_cast<std::uintptr_t>(index) << 8) | kHandleTag;
  return reinterpret_cast<HANDLE>(value);
}

Slot* SlotAt(Kernel& kernel, std::uint32_t index) {
  Slot* chunk = kernel.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[index & (kChunkSize - 1)] : nullptr;
}

// The slot a handle names and the generation it carries; nullptr for what is no handle of ours.
Slot* Decode(HANDLE handle, std::uint32_t& generation) {
  static_assert(sizeof(std::uintptr_t) == 8, "handles carry a 32-bit generation");
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if ((value & 0xFF) != kHandleTag) return nullptr;
  const auto index = static_cast<std::uint32_t>((value >> 8) & ((1u << kIndexBits) - 1));
  generation = static_cast<std::uint32_t>(value >> 32);
  return SlotAt(TheKernel(), index);
}

void Destroy(Slot& slot, KernelObject* object);

// Takes a reference to the object behind `handle`; nullptr when the handle is not a live one.
KernelObject* Reference(HANDLE handle) {
  std::uint32_t generation = 0;
  Slot* slot = Decode(handle, generation);
  if (slot == nullptr) return nullptr;
  std::uint64_t state = slot->state.load(std::memory_order_acquire);
  do {
    if (Generation(state) != generation || References(state) == 0) return nullptr;
  } while (!slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
  return slot->object.load(std::memory_order_acquire);
}

// Drops one reference through `handle`; the last one destroys the object. False when the handle is
// not a live one.
bool Unreference(HANDLE handle) {
  std::uint32_t generation = 0;
  Slot* slot = Decode(handle, generation);
  if (slot == nullptr) return false;
  std::uint64_t state = slot->state.load(std::memory_order_acquire);
  do {
    if (Generation(state) != generation || References(state) == 0) return false;
  } while (!slot->state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
  if (References(state) == 1) Destroy(*slot, slot->object.load(std::memory_order_acquire));
  return true;
}

void Unreference(const KernelObject* object) { Unreference(object->handle); }

void Destroy(Slot& slot, KernelObject* object) {
  Kernel& kernel = TheKernel();
  {
    std::lock_guard guard(kernel.lock);
    if (!object->name.empty()) {
      const auto found = kernel.names.find(object->name);
      if (found != kernel.names.end() && found->second == object) kernel.names.erase(found);
    }
    const auto value = reinterpret_cast<std::uintptr_t>(object->handle);
    const std::uint32_t generation = static_cast<std::uint32_t>(value >> 32);
    slot.object.store(nullptr, std::memory_order_relaxed);
    slot.state.store(static_cast<std::uint64_t>(generation + 1) << 32, std::memory_order_release);
    kernel.free.push_back(static_cast<std::uint32_t>((value >> 8) & ((1u << kIndexBits) - 1)));
  }
  delete object;
}

// Puts a new object into a free slot with one reference; false when the table is full. Runs under
// the table's lock.
bool Insert(Kernel& kernel, KernelObject* object, std::uint32_t references = 1) {
  std::uint32_t index = 0;
  if (!kernel.free.empty()) {
    index = kernel.free.back();
    kernel.free.pop_back();
  } else {
    if (kernel.used == kMaxChunks * kChunkSize) return false;
    index = kernel.used++;
    std::atomic<Slot*>& chunk = kernel.chunks[index >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) chunk.store(new Slot[kChunkSize], std::memory_order_release);
  }
  Slot& slot = *SlotAt(kernel, index);
  std::uint32_t generation = Generation(slot.state.load(std::memory_order_relaxed));
  if (generation == 0) generation = 1;  // generation 0 would make the handle of slot 0 look null-like
  object->handle = HandleOf(index, generation);
  slot.object.store(object, std::memory_order_relaxed);
  slot.state.store((static_cast<std::uint64_t>(generation) << 32) | references, std::memory_order_release);
  return true;
}

// Holds a reference to an object for one call.
class Held {
 public:
  explicit Held(HANDLE handle) : m_object(Reference(handle)) {}
  ~Held() {
    if (m_object != nullptr) Unreference(m_object);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  KernelObject* get() const { return m_object; }

 private:
  KernelObject* m_object;
};

std::u16string NameOf(LPCWSTR name) { return name != nullptr ? std::u16string(name) : std::u16string(); }

// A reference to the live object of that name, or nullptr; drops a name whose object is going.
// Runs under the table's lock.
KernelObject* ShareNamed(Kernel& kernel, const std::u16string& name) {
  const auto found = kernel.names.find(name);
  if (found == kernel.names.end()) return nullptr;
  KernelObject* object = Reference(found->second->handle);
  if (object == nullptr) kernel.names.erase(found);  // its last reference is being dropped
  return object;
}

// Creates a new object of type T, or shares the one of the same name. `initialise` runs only for
// a new object. Sets the last error as the device does: ERROR_ALREADY_EXISTS for a shared one.
template <typename T, typename Initialise>
HANDLE CreateOrShare(LPCWSTR rawName, Initialise initialise) {
  Kernel& kernel = TheKernel();
  const std::u16string name = NameOf(rawName);
  auto* object = new T;
  object->name = name;
  initialise(*object);
  std::unique_lock guard(kernel.lock);
  if (!name.empty()) {
    if (KernelObject* existing = ShareNamed(kernel, name); existing != nullptr) {
      guard.unlock();
      delete object;
      if (dynamic_cast<T*>(existing) == nullptr) {  // the name belongs to an object of another kind
        Unreference(existing);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      SetLastError(ERROR_ALREADY_EXISTS);
      return existing->handle;
    }
  }
  if (!Insert(kernel, object)) {
    guard.unlock();
    delete object;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!name.empty()) kernel.names.emplace(name, object);
  SetLastError(ERROR_SUCCESS);
  return object->handle;
}

// Runs `change` on the object behind `handle`, under its lock, when it is of type T; FALSE and
// ERROR_INVALID_HANDLE otherwise.
template <typename T, typename Change>
BOOL WithObject(HANDLE handle, Change change) {
  Held held(handle);
  auto* object = dynamic_cast<T*>(held.get());
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard guard(object->lock);
  return change(*object);
}

void* ThreadMain(void* argument) {
  auto* self = static_cast<ThreadObject*>(argument);
  {
    std::lock_guard guard(self->lock);
    self->id = GetCurrentThreadId();
    self->started = true;
    self->startedSignal.notify_all();
  }
  const DWORD exitCode = self->start(self->parameter);
  {
    std::lock_guard guard(self->lock);
    self->exitCode = exitCode;
    self->finished = true;
    WakeWaiters(*self);
  }
  Unreference(self);  // the running thread's own reference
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
  {
    std::lock_guard guard(kernel.lock);
    if (!Insert(kernel, thread, 2)) {  // the caller's handle and the running thread
      delete thread;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  const HANDLE handle = thread->handle;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t native;
  const int failure = pthread_create(&native, &attributes, ThreadMain, thread);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    Unreference(handle);
    Unreference(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The id is the new thread's own, so wait until it has recorded it. The caller's reference
  // keeps the object alive meanwhile.
  std::unique_lock guard(thread->lock);
  thread->startedSignal.wait(guard, [thread] { return thread->started; });
  if (threadId != nullptr) *threadId = thread->id;
  return handle;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WithObject<ThreadObject>(handle, [exitCode](ThreadObject& thread) {
    *exitCode = thread.exitCode;
    return TRUE;
  });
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
  std::unique_lock guard(kernel.lock);
  KernelObject* object = ShareNamed(kernel, name);
  guard.unlock();
  if (object == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (dynamic_cast<EventObject*>(object) == nullptr) {
    Unreference(object);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object->handle;
}

BOOL SetEvent(HANDLE handle) {
  return WithObject<EventObject>(handle, [](EventObject& event) {
    event.signalled = true;
    WakeWaiters(event);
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
  MutexObject* made = nullptr;
  HANDLE handle = CreateOrShare<MutexObject>(name, [&](MutexObject& mutex) {
    if (initialOwner != FALSE) {
      mutex.Acquire(GetCurrentThreadId());
      made = &mutex;
    }
  });
  // Told only for a new mutex; no other thread can have seen it before this returns.
  if (made != nullptr && GetLastError() == static_cast<DWORD>(ERROR_SUCCESS)) AnnounceLocked(made, false);
  return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
  return WithObject<MutexObject>(handle, [](MutexObject& mutex) {
    if (mutex.recursion == 0 || mutex.owner != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--mutex.recursion == 0) {
      AnnounceUnlocked(&mutex);
      mutex.owner = 0;
      WakeWaiters(mutex);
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
    WakeWaiters(semaphore);
    return TRUE;
  });
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const bool mayBlock = milliseconds != 0;
  const DWORD self = GetCurrentThreadId();

  // Our references keep the objects alive if another thread closes their handles meanwhile.
  std::array<KernelObject*, MAXIMUM_WAIT_OBJECTS> objects{};
  auto unreferenceAll = [&] {
    for (DWORD i = 0; i < count; ++i)
      if (objects[i] != nullptr) Unreference(objects[i]);
  };
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = Reference(handles[i]);
    if (objects[i] == nullptr) {
      unreferenceAll();
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // Each object's lock once, in address order.
  std::array<KernelObject*, MAXIMUM_WAIT_OBJECTS> order = objects;
  std::sort(order.begin(), order.begin() + count);
  const auto distinctEnd = std::unique(order.begin(), order.begin() + count);
  if (waitAll != FALSE && distinctEnd != order.begin() + count) {
    // One object twice in a wait-all could never be taken twice at once.
    unreferenceAll();
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto lockAll = [&] {
    for (auto it = order.begin(); it != distinctEnd; ++it) (*it)->lock.lock();
  };
  auto unlockAll = [&] {
    for (auto it = distinctEnd; it != order.begin();) (*--it)->lock.unlock();
  };

  Waiter waiter;
  bool registered = false;
  DWORD result = WAIT_TIMEOUT;
  std::array<MutexObject*, MAXIMUM_WAIT_OBJECTS> taken{};  // mutexes this wait took first
  std::size_t takenCount = 0;
  auto acquire = [&](KernelObject* object) {
    object->Acquire(self);
    auto* mutex = dynamic_cast<MutexObject*>(object);
    if (mutex != nullptr && mutex->recursion == 1) taken[takenCount++] = mutex;
  };
  for (;;) {
    lockAll();
    if (registered) {
      std::lock_guard guard(waiter.lock);
      waiter.woken = false;
    }
    bool done = true;
    if (waitAll != FALSE) {
      const bool all = std::all_of(objects.begin(), objects.begin() + count,
                                   [self](const KernelObject* object) { return object->Ready(self); });
      if (all) {
        for (DWORD i = 0; i < count; ++i) acquire(objects[i]);
        result = WAIT_OBJECT_0;
      } else {
        done = milliseconds == 0;
      }
    } else {
      const auto ready = std::find_if(objects.begin(), objects.begin() + count,
                                      [self](const KernelObject* object) { return object->Ready(self); });
      if (ready != objects.begin() + count) {
        acquire(*ready);
        result = WAIT_OBJECT_0 + static_cast<DWORD>(ready - objects.begin());
      } else {
        done = milliseconds == 0;
      }
    }
    if (done) {
      if (registered)
        for (auto it = order.begin(); it != distinctEnd; ++it) std::erase((*it)->waiters, &waiter);
      unlockAll();
      break;
    }
    if (!registered) {
      for (auto it = order.begin(); it != distinctEnd; ++it) (*it)->waiters.push_back(&waiter);
      registered = true;
    }
    unlockAll();
    std::unique_lock guard(waiter.lock);
    if (milliseconds == INFINITE) {
      waiter.wake.wait(guard, [&waiter] { return waiter.woken; });
    } else if (!waiter.wake.wait_until(guard, deadline, [&waiter] { return waiter.woken; })) {
      milliseconds = 0;  // a last look: the state may have changed right at the deadline
    }
  }
  // A wait for one mutex alone that could block is a lock like any other; a wait on several
  // objects takes a mutex only when it is free, as a try does.
  for (std::size_t i = 0; i < takenCount; ++i) AnnounceLocked(taken[i], mayBlock && count == 1);
  unreferenceAll();
  return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  if (!Unreference(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
