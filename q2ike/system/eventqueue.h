// The IKE service's one queue of events for its RPC clients: a ring of fixed capacity in which a
// new event pushes out the oldest when the ring is full, so a client that never reads cannot hold
// the service up. A drop mode turns queueing off altogether.
#pragma once

#include <cstdint>

#include "mlib/ike/fixedsizequeue.h"
#include "mlib/mstatus.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/util/ikeevent.h"

// The queue's counters; they only grow and wrap at 2^32.
struct EventQueueStatistics {
  std::uint32_t Queued = 0;      // events accepted into the queue
  std::uint32_t Discarded = 0;   // oldest events pushed out of a full queue
  std::uint32_t HandedOut = 0;   // events taken out by Pop
};

// The message numbers of the storage's log lines (allocation failure, full queue).
inline constexpr FixedSizeQueueMessages kEventQueueStorageMessages{82887645, 82775667};

class EventQueue : public RefCountedObject {
 public:
  // The IKE system's queue holds 500 events.
  static constexpr std::int32_t kDefaultCapacity = 500;

  // -2 (and a logged error) when the slots cannot be allocated; the queue is then unusable.
  EventQueue(StatusCode& status, std::int32_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() override = default;

  // Queues the event, pushing out the oldest one when the queue is full. A null event is 0 and
  // nothing else; a type outside 1..7 is -12 and logged; in drop mode the event is dropped with
  // 0 and no counter moves.
  void Push(StatusCode& status, C_IKEEvent* event);
  // The oldest event, or -5 (and the reference left as it was) when the queue is empty.
  void Pop(StatusCode& status, TRefPointer<C_IKEEvent>& rpEvent);

  // The drop mode of the IKE system's GetMode and SetMode: nonzero drops every pushed event.
  // Read and written under the queue's lock, so a change is seen by the next push.
  std::int32_t GetDropEvents();
  void SetDropEvents(std::int32_t dropEvents);

  EventQueueStatistics GetStatistics();
  std::int32_t Count();

 private:
  TFixedSizeQueue<C_IKEEvent> m_storage;
  Mutex m_lock;
  std::int32_t m_bDropEvents = 0;
  EventQueueStatistics m_statistics;
};
