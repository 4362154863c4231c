// mTMap: a map from a key to a reference-counted object, held in a doubly linked list in
// ascending key order (by the key's less-than).
#pragma once

#include <new>

#include "mlib/log.h"
#include "mlib/nodechain.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"

template <class K, class V>
class mTMap {
 public:
  struct Node {
    Node* m_pNext;
    Node* m_pPrev;
    K m_key;
    TRefPointer<V> m_rpValue;
  };

  mTMap() = default;
  mTMap(const mTMap&) = delete;
  mTMap& operator=(const mTMap&) = delete;
  ~mTMap() { Clear(); }

  // Puts the pair in its place by key; an equal key gets the new key and value (the old value is
  // released).
  StatusCode Insert(const K& key, const TRefPointer<V>& rpValue) {
    Node* node = m_pHead;
    while (node != nullptr && node->m_key < key) node = node->m_pNext;
    if (node != nullptr && !(key < node->m_key)) {
      node->m_key = key;
      node->m_rpValue = rpValue;
      return MSUCCESS;
    }
    Node* added = new (std::nothrow) Node{nullptr, nullptr, key, rpValue};
    if (added == nullptr) {
      LogError(GetGlobalLog(), 0, "mTMap<T>::Insert Failed to allocate new node");
      return MERR_NO_MEMORY;
    }
    if (node != nullptr) {
      added->m_pNext = node;
      added->m_pPrev = node->m_pPrev;
      if (node->m_pPrev != nullptr)
        node->m_pPrev->m_pNext = added;
      else
        m_pHead = added;
      node->m_pPrev = added;
    } else {
      added->m_pPrev = m_pTail;
      if (m_pTail != nullptr)
        m_pTail->m_pNext = added;
      else
        m_pHead = added;
      m_pTail = added;
    }
    return MSUCCESS;
  }

  // The entry's value, with its own reference; -5 when there is none.
  StatusCode Find(const K& key, TRefPointer<V>& rpValue) const {
    Node* node = Lookup(key);
    if (node == nullptr) return NotFound();
    rpValue = node->m_rpValue;
    return MSUCCESS;
  }

  // Removes the entry and releases its value; -5 when there is none.
  StatusCode Erase(const K& key) {
    Node* node = Lookup(key);
    if (node == nullptr) return NotFound();
    Unlink(node);
    return MSUCCESS;
  }

  // Removes the node (from Begin and m_pNext) and returns the one that followed.
  Node* Erase(Node* node) {
    if (node == nullptr) return nullptr;
    Node* next = node->m_pNext;
    Unlink(node);
    return next;
  }

  // Releases every value and frees every node.
  void Clear() {
    DeleteNodeChain(m_pHead, m_pTail);
  }

  Node* Begin() const { return m_pHead; }

 private:
  // The walk from the smallest key stops at the first key not below the one sought.
  Node* Lookup(const K& key) const {
    Node* node = m_pHead;
    while (node != nullptr && node->m_key < key) node = node->m_pNext;
    return (node != nullptr && !(key < node->m_key)) ? node : nullptr;
  }

  static StatusCode NotFound() {
    LogInfo(GetGlobalLog(), 0, "TMap<T>::Erase did not find object");
    return MERR_NOT_FOUND;
  }

  void Unlink(Node* node) {
    if (node->m_pPrev != nullptr)
      node->m_pPrev->m_pNext = node->m_pNext;
    else
      m_pHead = node->m_pNext;
    if (node->m_pNext != nullptr)
      node->m_pNext->m_pPrev = node->m_pPrev;
    else
      m_pTail = node->m_pPrev;
    delete node;
  }

  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
};
