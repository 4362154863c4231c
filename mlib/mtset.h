// mTSet: a set of unsigned 32-bit values, held in a doubly linked list in ascending order.
#pragma once

#include <cstdint>
#include <new>

#include "mlib/log.h"
#include "mlib/nodechain.h"
#include "mlib/mstatus.h"

template <class T = std::uint32_t>
class mTSet {
 public:
  struct Node {
    Node* m_pNext;
    Node* m_pPrev;
    T m_value;
  };

  mTSet() = default;
  mTSet(const mTSet&) = delete;
  mTSet& operator=(const mTSet&) = delete;
  ~mTSet() { RemoveAll(); }

  // Puts the value in its ascending place; an equal value already there leaves the set as it is.
  StatusCode Insert(T value) {
    Node* node = m_pHead;
    while (node != nullptr && node->m_value < value) node = node->m_pNext;
    if (node != nullptr && node->m_value == value) {
      node->m_value = value;
      return MSUCCESS;
    }
    Node* added = new (std::nothrow) Node{nullptr, nullptr, value};
    if (added == nullptr) {
      LogError(GetGlobalLog(), 0, "mTSet<T>::Insert Failed to allocate new node");
      return MERR_NO_MEMORY;
    }
    if (node != nullptr) {  // before the first greater value
      added->m_pNext = node;
      added->m_pPrev = node->m_pPrev;
      if (node->m_pPrev != nullptr)
        node->m_pPrev->m_pNext = added;
      else
        m_pHead = added;
      node->m_pPrev = added;
    } else {  // after the tail
      added->m_pPrev = m_pTail;
      if (m_pTail != nullptr)
        m_pTail->m_pNext = added;
      else
        m_pHead = added;
      m_pTail = added;
    }
    return MSUCCESS;
  }

  // The node holding the value, or null; the walk stops at the first greater value.
  const Node* Find(T value) const {
    for (const Node* node = m_pHead; node != nullptr && !(value < node->m_value); node = node->m_pNext)
      if (node->m_value == value) return node;
    return nullptr;
  }

  void RemoveAll() {
    DeleteNodeChain(m_pHead, m_pTail);
  }

  const Node* Begin() const { return m_pHead; }
  const Node* Tail() const { return m_pTail; }

 private:
  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
};
