// -*- C++ -*-
// A ring of reference-holding slots with a capacity fixed when it is built: Push takes a
// reference, Pop drops one, and nothing is allocated after construction. Not thread-safe: the
// owner guards it.
#pragma once

#include <cstdint>
#include <new>

#include "mlib/log.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"

// The message numbers of the queue's two log lines; each owner gives its own.
struct FixedSizeQueueMessages {
  std::uint32_t allocationFailed = 0;
  std::uint32_t full = 0;
};

template <class T>
class TFixedSizeQueue {
 public:
  // n empty slots; -2 when they cannot be allocated (the queue then holds none).
  TFixedSizeQueue(StatusCode& status, std::int32_t n, FixedSizeQueueMessages messages = {}) : m_messages(messages) {
    if (status < 0) return;
    if (n > 0) m_pSlots = new (std::nothrow) TRefPointer<T>[static_cast<std::size_t>(n)];
    if (n > 0 && m_pSlots == nullptr) {
      LogError(GetGlobalLog(), m_messages.allocationFailed,
               "TSimpleFixedSizeQueue::Failed to allocated data for %d, %d size objects", n,
               static_cast<int>(sizeof(TRefPointer<T>)));
      status = MERR_NO_MEMORY;
      return;
    }
    m_capacity = n;
  }
  ~TFixedSizeQueue() { delete[] m_pSlots; }  // drops every reference still held
  TFixedSizeQueue(const TFixedSizeQueue&) = delete;
  TFixedSizeQueue& operator=(const TFixedSizeQueue&) = delete;

  // -4 when the queue is full; the item is then not taken.
  StatusCode Push(T* item) {
    if (m_count >= m_capacity) {
      LogError(GetGlobalLog(), m_messages.full, "TFixedSizeQueue::Push() Queue full with %d items", m_capacity);
      return MERR_TOO_LARGE;
    }
    m_pSlots[(m_readIndex + m_count) % m_capacity] = item;
    ++m_count;
    return MSUCCESS;
  }
  // The oldest item (empty when the queue is).
  TRefPointer<T> Front() const { return m_count > 0 ? m_pSlots[m_readIndex] : TRefPointer<T>(); }
  // Drops the oldest item; nothing when empty.
  void Pop() {
    if (m_count == 0) return;
    m_pSlots[m_readIndex].Reset();
    m_readIndex = m_readIndex + 1 == m_capacity ? 0 : m_readIndex + 1;
    --m_count;
  }

  std::int32_t Count() const { return m_count; }
  std::int32_t Capacity() const { return m_capacity; }

 private:
  FixedSizeQueueMessages m_messages;
  TRefPointer<T>* m_pSlots = nullptr;
  std::int32_t m_capacity = 0;
  std::int32_t m_readIndex = 0;
  std::int32_t m_count = 0;
};
