// What the event ring and the audit queue share: their statistics and their type mask, each read
// or set under the queue's own lock. Each queue passes its own check of a handle.
#pragma once

#include <cstdint>

#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"

namespace engine_queue {

template <class Queue, class Check, class Statistics>
std::uint32_t GetStatistics(Queue* queue, Check good, Statistics* statistics) {
  if (statistics == nullptr) return IPSEC_BAD_ARGUMENT;
  if (!good(queue)) {
    os_memzero(statistics, sizeof *statistics);
    return IPSEC_BAD_ARGUMENT;
  }
  os_spinlock_acquire(&queue->lock);
  *statistics = queue->statistics;
  os_spinlock_release(&queue->lock);
  return IPSEC_SUCCESS;
}

template <class Queue, class Check>
std::uint32_t SetMask(Queue* queue, Check good, std::uint32_t mask) {
  if (!good(queue)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&queue->lock);
  queue->mask = mask;
  os_spinlock_release(&queue->lock);
  return IPSEC_SUCCESS;
}

template <class Queue, class Check>
std::uint32_t GetMask(Queue* queue, Check good, std::uint32_t* mask) {
  if (mask == nullptr) return IPSEC_BAD_ARGUMENT;
  *mask = 0;
  if (!good(queue)) return IPSEC_BAD_ARGUMENT;
  os_spinlock_acquire(&queue->lock);
  *mask = queue->mask;
  os_spinlock_release(&queue->lock);
  return IPSEC_SUCCESS;
}

}  // namespace engine_queue
