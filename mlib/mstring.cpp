#include "mlib/mstring.h"

#include <cstring>
#include <new>

#include "mlib/log.h"

int TConstString::Compare(const TConstString& other) const {
  if (m_length < other.m_length) return -1;
  if (m_length > other.m_length) return 1;
  if (m_length == 0) return 0;
  return std::memcmp(m_chars, other.m_chars, m_length);
}

TStringRef::TStringRef(const char* text)
    : TConstString(const_cast<char*>(text == nullptr ? "" : text),
                   text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text))) {}

TStringRef::TStringRef(const char* chars, uint32_t length)
    : TConstString(const_cast<char*>(chars == nullptr ? "" : chars), chars == nullptr ? 0 : length) {}

TString::TString(char* buffer, uint32_t capacity, uint32_t length)
    : TConstString(buffer, length), m_capacity(capacity) {
  if (m_length >= m_capacity) m_length = m_capacity - 1;  // the terminator stays inside the buffer
  m_chars[m_length] = '\0';
}

StatusCode TString::EnsureSize(uint32_t n) {
  if (n > m_capacity) {
    LogError(GetGlobalLog(), 0, "TString::EnsureSize() Overflow size requested %d max size was %d",
             static_cast<int>(n), static_cast<int>(m_capacity));
    return MERR_TOO_LARGE;
  }
  return MSUCCESS;
}

void TString::SetLength(uint32_t n) {
  // Never past the buffer, whatever the caller asks.
  if (n >= m_capacity) n = m_capacity - 1;
  m_length = n;
  m_chars[n] = '\0';
}

void TString::Clear() {
  m_length = 0;
  m_chars[0] = '\0';
}

StatusCode TString::Append(const char* chars, uint32_t count) {
  if (count > npos - m_length - 1) return TString::EnsureSize(npos);  // never held: the overflow report
  // The characters may be this string's own, and a growing buffer moves.
  bool inside = chars >= m_chars && chars < m_chars + m_capacity;
  std::size_t offset = inside ? static_cast<std::size_t>(chars - m_chars) : 0;
  StatusCode status = EnsureSize(m_length + count + 1);
  if (status < 0) return status;
  if (count > 0) std::memmove(m_chars + m_length, inside ? m_chars + offset : chars, count);
  m_length += count;
  m_chars[m_length] = '\0';
  return MSUCCESS;
}

StatusCode TString::AppendChar(char ch) {
  StatusCode status = EnsureSize(m_length + 2);
  if (status < 0) return status;
  m_chars[m_length++] = ch;
  m_chars[m_length] = '\0';
  return MSUCCESS;
}

StatusCode TString::Assign(const char* chars, uint32_t count) {
  if (chars >= m_chars && chars < m_chars + m_capacity && count > 0) {
    // A part of this string itself: move it to the front instead of emptying it first.
    std::memmove(m_chars, chars, count);
    m_length = count;
    m_chars[m_length] = '\0';
    return MSUCCESS;
  }
  Clear();
  return Append(chars, count);
}

StatusCode TString::AppendRange(const TConstString& source, uint32_t offset, uint32_t count) {
  if (offset > source.Length()) offset = source.Length();
  if (count > source.Length() - offset) count = source.Length() - offset;
  return Append(source.GetBuffer() + offset, count);
}

StatusCode TString::AssignRange(const TConstString& source, uint32_t offset, uint32_t count) {
  if (offset > source.Length()) offset = source.Length();
  if (count > source.Length() - offset) count = source.Length() - offset;
  return Assign(source.GetBuffer() + offset, count);
}

StatusCode TString::AppendBytes(const ByteArray& bytes) {
  for (uint32_t i = 0; i < bytes.Size(); ++i) {
    StatusCode status = AppendChar(static_cast<char>(bytes.Data()[i]));
    if (status < 0) return status;
  }
  return MSUCCESS;
}

TDynamicString::TDynamicString() : TString(m_inline, 1, 0) {}

TDynamicString::TDynamicString(bool wipe) : TString(m_inline, 1, 0), m_wipe(wipe) {}

TDynamicString::TDynamicString(StatusCode& status, uint32_t n) : TDynamicString() {
  Allocate(status, n + 1, false);
}

TDynamicString::TDynamicString(StatusCode& status, const TConstString& source) : TDynamicString() {
  Allocate(status, source.Length() + 1, true);
  if (status >= 0) Assign(source.GetBuffer(), source.Length());
}

void TDynamicString::Allocate(StatusCode& status, uint32_t capacity, bool copying) {
  if (status < 0) return;
  // A capacity of 0 is a count of 0xFFFFFFFF plus its terminator: no 32-bit capacity holds it.
  auto* buffer = capacity == 0 ? nullptr : new (std::nothrow) char[capacity];
  if (buffer == nullptr) {
    if (copying)
      LogError(GetGlobalLog(), 0, "TDynamicString Failed to allocate memory %d", static_cast<int>(capacity));
    else
      LogError(GetGlobalLog(), 0, "TDynamicString Failed to allocate memory");
    status = MERR_NO_MEMORY;
    return;
  }
  buffer[0] = '\0';
  Rebind(buffer, capacity);
  m_length = 0;
}

TDynamicString::~TDynamicString() {
  if (m_wipe) SecureZero(m_chars, m_capacity);
  if (OnHeap()) delete[] m_chars;
}

StatusCode TDynamicString::EnsureSize(uint32_t n) {
  if (n <= m_capacity) return MSUCCESS;
  uint32_t capacity = m_capacity > npos - 16 ? npos : m_capacity + 16;
  if (n > capacity) capacity = n;
  auto* buffer = new (std::nothrow) char[capacity];
  if (buffer == nullptr) {
    LogError(GetGlobalLog(), 0, "TDynamicString##T::EnsureSize Failed to allocate memory (%d)", static_cast<int>(capacity));
    return MERR_NO_MEMORY;
  }
  std::memcpy(buffer, m_chars, m_length + 1);
  if (m_wipe) SecureZero(m_chars, m_capacity);
  if (OnHeap()) delete[] m_chars;
  Rebind(buffer, capacity);
  return MSUCCESS;
}

TZeroizingString::TZeroizingString() : TDynamicString(true) {}

TZeroizingString::TZeroizingString(StatusCode& status, uint32_t n) : TDynamicString(true) {
  Allocate(status, n + 1, false);
}

TZeroizingString::TZeroizingString(StatusCode& status, const TConstString& source) : TDynamicString(true) {
  Allocate(status, source.Length() + 1, true);
  if (status >= 0) Assign(source.GetBuffer(), source.Length());
}

void CopyString(char* destination, std::size_t size, const char* source) {
  if (destination == nullptr || size == 0) return;
  std::size_t i = 0;
  if (source != nullptr)
    for (; i + 1 < size && source[i] != '\0'; ++i) destination[i] = source[i];
  destination[i] = '\0';
}
