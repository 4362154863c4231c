/*
 * Holds events for clients in a bounded ring, with one mutex guarding the ring, the drop mode and
 * the counters. Push checks the event's type, then the drop mode, and makes room before it stores;
 * Pop hands out the oldest event without waiting for one. Because the counters change under the
 * same lock as the ring, GetStatistics copies them between operations and not in the middle of
 * one.
 */
#include "q2ike/system/eventqueue.h"

#include "mlib/log.h"

namespace {

// The lock of one call, released on every path.
class QueueLock {
 public:
  // A negative result from Lock leaves m_held false, so the destructor does not unlock a mutex
  // this call does not own.
  explicit QueueLock(Mutex& lock) : m_lock(lock), m_held(lock.Lock() >= 0) {}
  ~QueueLock() {
    if (m_held) m_lock.Unlock();
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  bool Held() const { return m_held; }

 private:
  Mutex& m_lock;
  bool m_held;
};

constexpr std::uint32_t kFirstEventType = 1;
constexpr std::uint32_t kLastEventType = 7;

}  // namespace

EventQueue::EventQueue(StatusCode& status, std::int32_t capacity)
    : m_storage(status, capacity, kEventQueueStorageMessages), m_lock(status) {}

void EventQueue::Push(StatusCode& status, C_IKEEvent* event) {
  status = MSUCCESS;
  if (event == nullptr) return;
  QueueLock lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  // The type is checked before the drop mode, so a bad type is reported even while events are
  // being dropped.
  std::uint32_t type = event->GetType();
  if (type < kFirstEventType || type > kLastEventType) {
    LogCritical(GetGlobalLog(), 51114136, "Invalid event type: %d", static_cast<int>(type));
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  if (m_bDropEvents != 0) return;
  // This test must precede the full-queue test: with no slots, 0 == 0 would count as full and pop
  // from an empty ring.
  if (m_storage.Capacity() == 0) {
    // A queue whose slots could not be made keeps nothing.
    status = MERR_WRONG_STATE;
    return;
  }
  // With 500 of 500 slots used, Discarded grows by one, the count falls to 499 and the new event
  // brings it back to 500.
  if (m_storage.Count() == m_storage.Capacity()) {
    ++m_statistics.Discarded;
    m_storage.Pop();
  }
  ++m_statistics.Queued;
  status = m_storage.Push(event);
}

void EventQueue::Pop(StatusCode& status, TRefPointer<C_IKEEvent>& rpEvent) {
  QueueLock lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  if (m_storage.Count() == 0) {
    status = MERR_NOT_FOUND;
    return;
  }
  // The caller's reference is taken before the slot is given up.
  rpEvent = m_storage.Front();
  m_storage.Pop();
  ++m_statistics.HandedOut;
  status = MSUCCESS;
}

std::int32_t EventQueue::GetDropEvents() {
  QueueLock lock(m_lock);
  return m_bDropEvents;
}

void EventQueue::SetDropEvents(std::int32_t dropEvents) {
  QueueLock lock(m_lock);
  m_bDropEvents = dropEvents;
}

EventQueueStatistics EventQueue::GetStatistics() {
  QueueLock lock(m_lock);
  return m_statistics;
}

std::int32_t EventQueue::Count() {
  QueueLock lock(m_lock);
  return m_storage.Count();
}
