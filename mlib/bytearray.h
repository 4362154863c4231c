// Byte arrays: views of (data, length) that never free their bytes, fixed arrays that hold their
// bytes inline, and the owning, growable, reference-counted DynamicByteArray.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mlib/mstatus.h"
#include "mlib/refcount.h"

using std::uint8_t;
using std::uint32_t;

// Overwrites memory in a way the compiler does not drop, for buffers that held secrets.
void SecureZero(void* data, std::size_t size);

// Stores a value big-endian: the high byte first.
void StoreU16BE(std::uint16_t value, uint8_t* target);
void StoreU32BE(uint32_t value, uint8_t* target);

class ByteArray {
 public:
  ByteArray() = default;
  ByteArray(const uint8_t* data, uint32_t length) : m_data(const_cast<uint8_t*>(data)), m_length(length) {}
  ByteArray(const ByteArray&) = default;
  // Takes the other's pointer and length; no bytes are copied.
  ByteArray& operator=(const ByteArray&) = default;
  virtual ~ByteArray() = default;

  uint8_t* Data() const { return m_data; }
  uint32_t Size() const { return m_length; }

  // The address of byte i, or null past the end: a view never hands out memory beyond itself.
  uint8_t* ByteAt(uint32_t index) const { return index < m_length ? m_data + index : nullptr; }
  // Byte i, or -13 past the end.
  StatusCode ByteAt(uint32_t index, uint8_t& value) const;

  // Shorter views order first; views of one length by unsigned bytes.
  int Compare(const ByteArray& other) const;
  bool operator==(const ByteArray& other) const { return Compare(other) == 0; }

  // Copies this view's length of bytes from the other; -13 and nothing copied when the other
  // holds fewer.
  StatusCode CopyFrom(const ByteArray& other) const;
  // Takes the other's length and copies its bytes; the memory behind this view must hold them.
  void Assign(const ByteArray& other);
  // Cuts the view to at most length bytes; a view never grows this way.
  void Truncate(uint32_t length) {
    if (length < m_length) m_length = length;
  }

 protected:
  void SetView(uint8_t* data, uint32_t length) {
    m_data = data;
    m_length = length;
  }

 private:
  uint8_t* m_data = nullptr;
  uint32_t m_length = 0;
};

// Read-only by contract: the view handed to stream writes.
class ConstByteArray : public ByteArray {
 public:
  ConstByteArray() = default;
  ConstByteArray(const ByteArray& other) : ByteArray(other) {}  // NOLINT
  ConstByteArray(const ByteArray& other, uint32_t length)
      : ByteArray(other.Data(), length < other.Size() ? length : other.Size()) {}
  ConstByteArray(const void* data, uint32_t length) : ByteArray(static_cast<const uint8_t*>(data), length) {}
};

// length bytes of another view from an offset, both cut to the view's end.
class ByteArraySlice : public ByteArray {
 public:
  ByteArraySlice(const ByteArray& other, uint32_t offset, uint32_t length);
};

// Another view from an offset to its end (empty when the offset is past the end).
class ByteArrayTail : public ByteArray {
 public:
  ByteArrayTail(const ByteArray& other, uint32_t offset);
};

class MutableByteArray : public ByteArray {
 public:
  MutableByteArray() = default;
  MutableByteArray(void* data, uint32_t length) : ByteArray(static_cast<uint8_t*>(data), length) {}
};

// A caller's variable as the target of one read.
class ByteArrayRef : public MutableByteArray {
 public:
  template <class V>
  explicit ByteArrayRef(V& variable) : MutableByteArray(&variable, sizeof(V)) {}
};

// Views key and digest buffers and writes zeros over them when it is destroyed.
class ZeroizingByteArray : public ByteArray {
 public:
  ZeroizingByteArray(void* data, uint32_t length) : ByteArray(static_cast<uint8_t*>(data), length) {}
  ZeroizingByteArray(const ZeroizingByteArray&) = delete;
  ZeroizingByteArray& operator=(const ZeroizingByteArray&) = delete;
  ~ZeroizingByteArray() override { SecureZero(Data(), Size()); }
};

// N bytes held inside the object, zero when built. Assignment copies bytes, never the pointer.
template <uint32_t N>
class TFixedByteArray : public ByteArray {
 public:
  TFixedByteArray() : ByteArray(m_bytes, N) {}
  TFixedByteArray(const TFixedByteArray& other) : ByteArray(m_bytes, other.Size()) {
    std::memcpy(m_bytes, other.m_bytes, N);
  }
  // The first bytes of a view; a view shorter than N fills only its own length, the rest stays 0.
  explicit TFixedByteArray(const ByteArray& view) : TFixedByteArray() { CopyIn(view); }
  // The same, with -13 when the view holds fewer than N bytes.
  TFixedByteArray(StatusCode& status, const ByteArray& view) : TFixedByteArray() {
    if (status >= 0 && CopyIn(view) < N) status = MERR_MALFORMED;
  }
  // A shorter array over the same inline bytes (at most N).
  explicit TFixedByteArray(uint32_t length) : ByteArray(m_bytes, length < N ? length : N) {}

  TFixedByteArray& operator=(const TFixedByteArray& other) {
    if (&other != this) {
      std::memcpy(m_bytes, other.m_bytes, N);
      SetView(m_bytes, other.Size());
    }
    return *this;
  }
  // Copies the first bytes of the view (at most this array's length); the rest becomes 0.
  TFixedByteArray& operator=(const ByteArray& view) {
    if (view.Data() != m_bytes) {
      uint8_t copy[N] = {};
      uint32_t count = view.Size() < Size() ? view.Size() : Size();
      if (count > 0) std::memcpy(copy, view.Data(), count);
      std::memcpy(m_bytes, copy, N);
    }
    return *this;
  }

 private:
  uint32_t CopyIn(const ByteArray& view) {
    uint32_t count = view.Size() < N ? view.Size() : N;
    if (count > 0) std::memcpy(m_bytes, view.Data(), count);
    return count;
  }

  uint8_t m_bytes[N] = {};
};

using FixedByteArray = TFixedByteArray<4>;

// A reference-counted view; its count starts at 0 (a TRefPointer gives it its first reference).
class ByteArrayObject : public RefCountedObject, public MutableByteArray {
 public:
  ByteArrayObject() = default;
  ByteArrayObject(void* data, uint32_t length) : MutableByteArray(data, length) {}
  ByteArrayObject(const ByteArrayObject&) = delete;
  ByteArrayObject& operator=(const ByteArrayObject&) = delete;
};

// Owns a growable heap buffer. With the wipe flag, every buffer it gives up (on growth and on
// destruction) is zeroed over its whole capacity first: keys, secrets and decrypted records.
class DynamicByteArray : public ByteArrayObject {
 public:
  explicit DynamicByteArray(bool wipe = false) : m_wipe(wipe) {}
  // length = capacity = size, bytes not set.
  DynamicByteArray(StatusCode& status, uint32_t size, bool wipe = false);
  // A copy of the source's bytes.
  DynamicByteArray(StatusCode& status, const ByteArray& source, bool wipe = false);
  ~DynamicByteArray() override;

  uint32_t Capacity() const { return m_capacity; }
  bool Wipes() const { return m_wipe; }

  // Grows (to the larger of n and twice the capacity, at least 256) when n is above the capacity.
  StatusCode EnsureCapacity(uint32_t n, bool keep);
  // Reallocates to exactly n bytes (nothing when n equals the length); the length is the caller's.
  StatusCode ForceToSize(uint32_t n, bool keep);
  StatusCode SetSize(uint32_t n, bool keep);
  StatusCode SetSizeExact(uint32_t n, bool keep);
  StatusCode Assign(const ByteArray& source, bool exact);
  // -4, the array unchanged, when the length would pass 0xFFFFFFFF.
  StatusCode AppendByte(uint8_t value);
  StatusCode Append(const ByteArray& bytes);

 private:
  uint32_t m_capacity = 0;
  bool m_wipe;
};
