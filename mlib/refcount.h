// Shared objects count their references; TRefPointer holds one reference, TAutoPointer owns an
// object alone.
#pragma once

#include <cstdint>
#include <type_traits>

#include "mlib/mstatus.h"

class RefCountedObject {
 public:
  RefCountedObject() = default;
  // A copy is a new object with references of its own.
  RefCountedObject(const RefCountedObject&) : m_refCount(0) {}
  RefCountedObject& operator=(const RefCountedObject&) { return *this; }
  virtual ~RefCountedObject() = default;

  void AddRef() const { AtomicIncrement(m_refCount); }
  // The release that finds the count at 1 destroys the object.
  void Release() const {
    if (AtomicDecrement(m_refCount) == 1) delete this;
  }
  // The count as last seen; for diagnostics and tests only.
  std::int32_t RefCount() const { return __atomic_load_n(&m_refCount, __ATOMIC_ACQUIRE); }

 private:
  mutable std::int32_t m_refCount = 0;
};

template <class T>
class TRefPointer {
 public:
  TRefPointer() = default;
  TRefPointer(T* object) : m_object(object) {  // NOLINT: a pointer is taken as it is handed in
    if (m_object != nullptr) m_object->AddRef();
  }
  TRefPointer(const TRefPointer& other) : TRefPointer(other.m_object) {}
  TRefPointer(TRefPointer&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRefPointer(const TRefPointer<U>& other) : TRefPointer(static_cast<T*>(other.Get())) {}  // NOLINT
  ~TRefPointer() {
    if (m_object != nullptr) m_object->Release();
  }

  // The new reference is taken before the old one is released, so assigning an object that only
  // the old one keeps alive (rp = rp->m_rpNext) is safe.
  TRefPointer& operator=(T* object) {
    if (object == m_object) return *this;
    if (object != nullptr) object->AddRef();
    T* old = m_object;
    m_object = object;
    if (old != nullptr) old->Release();
    return *this;
  }
  TRefPointer& operator=(const TRefPointer& other) {
    if (&other == this) return *this;
    return *this = other.m_object;
  }
  TRefPointer& operator=(TRefPointer&& other) noexcept {
    if (&other == this) return *this;
    T* old = m_object;
    m_object = other.m_object;
    other.m_object = nullptr;
    if (old != nullptr) old->Release();
    return *this;
  }

  void Reset() { *this = static_cast<T*>(nullptr); }

  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  operator T*() const { return m_object; }  // NOLINT
  bool operator!() const { return m_object == nullptr; }

 private:
  T* m_object = nullptr;
};

template <class T>
class TAutoPointer {
 public:
  TAutoPointer() = default;
  explicit TAutoPointer(T* object) : m_object(object) {}
  TAutoPointer(const TAutoPointer&) = delete;
  TAutoPointer& operator=(const TAutoPointer&) = delete;
  // Taking over from another owner leaves it null.
  TAutoPointer(TAutoPointer&& other) noexcept : m_object(other.Detach()) {}
  TAutoPointer& operator=(TAutoPointer&& other) noexcept {
    if (&other != this) *this = other.Detach();
    return *this;
  }
  ~TAutoPointer() { delete m_object; }

  TAutoPointer& operator=(T* object) {
    if (object != m_object) {
      T* old = m_object;
      m_object = object;
      delete old;
    }
    return *this;
  }

  // Gives the object away: the receiver becomes its only owner and this pointer is null.
  T* Detach() {
    T* object = m_object;
    m_object = nullptr;
    return object;
  }

  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  operator T*() const { return m_object; }  // NOLINT
  bool operator!() const { return m_object == nullptr; }

 private:
  T* m_object = nullptr;
};
