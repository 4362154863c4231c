// TVector: a growable array that grows to exactly the size asked (short sequences such as
// object-identifier arcs).
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "mlib/log.h"
#include "mlib/mstatus.h"

template <class T>
class TVector {
 public:
  TVector() = default;
  TVector(const TVector&) = delete;
  TVector& operator=(const TVector&) = delete;
  ~TVector() {
    Clear();
    ::operator delete(m_items);
  }

  // Reallocates to exactly n elements unless n is below the capacity.
  StatusCode EnsureSize(std::uint32_t n) {
    if (n < m_capacity) return MSUCCESS;
    std::size_t bytes = static_cast<std::size_t>(n) * sizeof(T);
    T* items = static_cast<T*>(::operator new(bytes, std::nothrow));
    if (items == nullptr) {
      LogError(GetGlobalLog(), 0, "TVector<T>::EnsureSize failed to allocate new memory %d", static_cast<int>(bytes));
      return MERR_NO_MEMORY;
    }
    for (std::uint32_t i = 0; i < m_count; ++i) {
      new (&items[i]) T(std::move(m_items[i]));
      m_items[i].~T();
    }
    ::operator delete(m_items);
    m_items = items;
    m_capacity = n;
    return MSUCCESS;
  }

  StatusCode Append(const T& element) {
    T copy(element);  // the element may live in this vector, which may move
    StatusCode status = EnsureSize(m_count + 1);
    if (status < 0) return status;
    new (&m_items[m_count]) T(std::move(copy));
    ++m_count;
    return MSUCCESS;
  }

  // Count 0 (elements released); the block stays.
  void Clear() {
    for (std::uint32_t i = 0; i < m_count; ++i) m_items[i].~T();
    m_count = 0;
  }
  // The same, for vectors of references.
  void RemoveAll() { Clear(); }

  std::uint32_t Count() const { return m_count; }
  std::uint32_t Capacity() const { return m_capacity; }
  T& operator[](std::uint32_t i) { return m_items[i]; }
  const T& operator[](std::uint32_t i) const { return m_items[i]; }

 private:
  T* m_items = nullptr;
  std::uint32_t m_count = 0;
  std::uint32_t m_capacity = 0;
};
