#include "mlib/bytearray.h"

#include <new>

#include "mlib/log.h"

void SecureZero(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // The barrier tells the compiler the zeros are read, so the stores stay.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

void StoreU16BE(std::uint16_t value, uint8_t* target) {
  target[0] = static_cast<uint8_t>(value >> 8);
  target[1] = static_cast<uint8_t>(value);
}

void StoreU32BE(uint32_t value, uint8_t* target) {
  target[0] = static_cast<uint8_t>(value >> 24);
  target[1] = static_cast<uint8_t>(value >> 16);
  target[2] = static_cast<uint8_t>(value >> 8);
  target[3] = static_cast<uint8_t>(value);
}

StatusCode ByteArray::ByteAt(uint32_t index, uint8_t& value) const {
  if (index >= m_length) return MERR_MALFORMED;
  value = m_data[index];
  return MSUCCESS;
}

int ByteArray::Compare(const ByteArray& other) const {
  if (m_length < other.m_length) return -1;
  if (m_length > other.m_length) return 1;
  if (m_length == 0 || m_data == other.m_data) return 0;
  return std::memcmp(m_data, other.m_data, m_length);
}

StatusCode ByteArray::CopyFrom(const ByteArray& other) const {
  if (other.m_length < m_length) return MERR_MALFORMED;
  if (m_length > 0) std::memmove(m_data, other.m_data, m_length);
  return MSUCCESS;
}

void ByteArray::Assign(const ByteArray& other) {
  m_length = other.m_length;
  if (m_length > 0) std::memmove(m_data, other.m_data, m_length);
}

ByteArraySlice::ByteArraySlice(const ByteArray& other, uint32_t offset, uint32_t length) {
  if (offset > other.Size()) offset = other.Size();
  uint32_t rest = other.Size() - offset;
  SetView(other.Data() == nullptr ? nullptr : other.Data() + offset, length < rest ? length : rest);
}

ByteArrayTail::ByteArrayTail(const ByteArray& other, uint32_t offset) {
  if (offset > other.Size()) offset = other.Size();
  SetView(other.Data() == nullptr ? nullptr : other.Data() + offset, other.Size() - offset);
}

DynamicByteArray::DynamicByteArray(StatusCode& status, uint32_t size, bool wipe) : m_wipe(wipe) {
  if (status < 0 || size == 0) return;
  auto* buffer = new (std::nothrow) uint8_t[size];
  if (buffer == nullptr) {
    if (GetGlobalLog() != nullptr)
      LogError(GetGlobalLog(), 0, "DynamicByteArray Failed to allocate memory (%d)", static_cast<int>(size));
    status = MERR_NO_MEMORY;
    return;
  }
  SetView(buffer, size);
  m_capacity = size;
}

DynamicByteArray::DynamicByteArray(StatusCode& status, const ByteArray& source, bool wipe) : m_wipe(wipe) {
  if (status < 0) return;
  StatusCode result = Assign(source, false);
  if (result < 0) status = result;
}

DynamicByteArray::~DynamicByteArray() {
  if (m_wipe) SecureZero(Data(), m_capacity);
  delete[] Data();
}

StatusCode DynamicByteArray::EnsureCapacity(uint32_t n, bool keep) {
  if (n <= m_capacity) return MSUCCESS;
  std::uint64_t grown = static_cast<std::uint64_t>(m_capacity) * 2;
  if (grown < n) grown = n;
  if (grown < 256) grown = 256;
  if (grown > 0xFFFFFFFFu) grown = 0xFFFFFFFFu;
  return ForceToSize(static_cast<uint32_t>(grown), keep);
}

StatusCode DynamicByteArray::ForceToSize(uint32_t n, bool keep) {
  if (n == Size()) return MSUCCESS;
  uint8_t* buffer = nullptr;
  if (n != 0) {
    buffer = new (std::nothrow) uint8_t[n];
    if (buffer == nullptr) {
      LogError(GetGlobalLog(), 0, "DynamicByteArray::ForceToSize Failed to allocate memory (%d)", static_cast<int>(n));
      return MERR_NO_MEMORY;
    }
  }
  uint8_t* old = Data();
  if (keep && old != nullptr && buffer != nullptr) std::memcpy(buffer, old, Size() < n ? Size() : n);
  if (m_wipe) SecureZero(old, m_capacity);
  delete[] old;
  // The length is the caller's to set, but it never stays beyond the new buffer.
  SetView(buffer, Size() < n ? Size() : n);
  m_capacity = n;
  return MSUCCESS;
}

StatusCode DynamicByteArray::SetSize(uint32_t n, bool keep) {
  StatusCode status = EnsureCapacity(n, keep);
  if (status < 0) return status;
  SetView(Data(), n);
  return MSUCCESS;
}

StatusCode DynamicByteArray::SetSizeExact(uint32_t n, bool keep) {
  StatusCode status = ForceToSize(n, keep);
  if (status < 0) return status;
  SetView(Data(), n);
  return MSUCCESS;
}

StatusCode DynamicByteArray::Assign(const ByteArray& source, bool exact) {
  const uint8_t* from = source.Data();
  if (from != nullptr && from >= Data() && from < Data() + m_capacity) {
    // A part of this array assigned to itself: the bytes move to the front before the buffer may
    // be given up.
    std::memmove(Data(), from, source.Size());
    SetView(Data(), source.Size());
    return exact ? ForceToSize(source.Size(), true) : StatusCode(MSUCCESS);
  }
  StatusCode status = exact ? SetSizeExact(source.Size(), false) : SetSize(source.Size(), false);
  if (status < 0) return status;
  if (source.Size() > 0) std::memcpy(Data(), source.Data(), source.Size());
  return MSUCCESS;
}

StatusCode DynamicByteArray::AppendByte(uint8_t value) {
  uint32_t length = Size();
  if (length == 0xFFFFFFFFu) return MERR_TOO_LARGE;  // a length holds 32 bits
  StatusCode status = SetSize(length + 1, true);
  if (status < 0) return status;
  Data()[length] = value;
  return MSUCCESS;
}

StatusCode DynamicByteArray::Append(const ByteArray& bytes) {
  uint32_t length = Size();
  uint32_t count = bytes.Size();
  if (count == 0) return MSUCCESS;
  if (count > 0xFFFFFFFFu - length) return MERR_TOO_LARGE;  // a length holds 32 bits
  // The bytes may lie inside this array, whose buffer may move while it grows.
  const uint8_t* source = bytes.Data();
  bool inside = source >= Data() && source < Data() + m_capacity;
  std::size_t offset = inside ? static_cast<std::size_t>(source - Data()) : 0;
  StatusCode status = SetSize(length + count, true);
  if (status < 0) return status;
  std::memmove(Data() + length, inside ? Data() + offset : source, count);
  return MSUCCESS;
}
