// 8-bit strings with an explicit length whose characters are always followed by a NUL, so they
// go to C interfaces unchanged. No operation interprets a code page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"

// The read-only root: a length and characters.
class TConstString {
 public:
  // In the range operations: everything that is left.
  static constexpr uint32_t npos = 0xFFFFFFFFu;

  TConstString(const TConstString&) = default;
  TConstString& operator=(const TConstString&) = delete;
  virtual ~TConstString() = default;

  uint32_t Length() const { return m_length; }
  const char* GetBuffer() const { return m_chars; }
  const char* CStr() const { return m_chars; }

  bool Equals(const TConstString& other) const { return Compare(other) == 0; }
  // Shorter strings order first (b before aa); strings of one length by unsigned bytes.
  int Compare(const TConstString& other) const;

 protected:
  TConstString(char* chars, uint32_t length) : m_length(length), m_chars(chars) {}

  uint32_t m_length;
  char* m_chars;
};

// A read-only string over a NUL-terminated text that someone else owns; nothing is copied.
class TStringRef : public TConstString {
 public:
  TStringRef(const char* text);  // NOLINT: literals and C strings stand where a string is asked
  // length characters followed by a NUL.
  TStringRef(const char* chars, uint32_t length);
};

// A modifiable string over a buffer of fixed capacity (terminator included) given by the caller.
class TString : public TConstString {
 public:
  TString(char* buffer, uint32_t capacity, uint32_t length);
  TString(const TString&) = delete;
  TString& operator=(const TString&) = delete;

  uint32_t Capacity() const { return m_capacity; }
  using TConstString::GetBuffer;
  // For a caller that writes characters in place and then calls SetLength.
  char* GetBuffer() { return m_chars; }

  // Makes room for n bytes, terminator included: -4 when the fixed buffer is too small.
  virtual StatusCode EnsureSize(uint32_t n);

  // The caller has written n characters into the buffer; n is kept below the capacity.
  void SetLength(uint32_t n);
  void Clear();
  StatusCode Append(const char* chars, uint32_t count);
  StatusCode Append(const TConstString& text) { return Append(text.GetBuffer(), text.Length()); }
  StatusCode AppendChar(char ch);
  StatusCode Assign(const char* chars, uint32_t count);
  StatusCode Assign(const TConstString& text) { return Assign(text.GetBuffer(), text.Length()); }
  // min(source length - offset, count) characters of the source from the offset; an offset past
  // the source's end takes nothing. The source may be this string itself.
  StatusCode AppendRange(const TConstString& source, uint32_t offset, uint32_t count);
  StatusCode AssignRange(const TConstString& source, uint32_t offset, uint32_t count);
  // Every byte as one character.
  StatusCode AppendBytes(const ByteArray& bytes);

 protected:
  void Rebind(char* buffer, uint32_t capacity) {
    m_chars = buffer;
    m_capacity = capacity;
  }

  uint32_t m_capacity;
};

// A string that owns a heap buffer and grows it, 16 bytes at a time at least.
class TDynamicString : public TString {
 public:
  TDynamicString();
  // Empty, with room for n characters.
  TDynamicString(StatusCode& status, uint32_t n);
  // A copy of the source.
  TDynamicString(StatusCode& status, const TConstString& source);
  ~TDynamicString() override;

  StatusCode EnsureSize(uint32_t n) override;

 protected:
  // Secrets: every buffer given up is zeroed first.
  explicit TDynamicString(bool wipe);
  // Moves an empty string to a heap buffer of that capacity (copying: for a copy of a string).
  void Allocate(StatusCode& status, uint32_t capacity, bool copying);

 private:
  bool OnHeap() const { return m_chars != m_inline; }

  char m_inline[1] = {'\0'};
  bool m_wipe = false;
};

// A TDynamicString for passwords, shared secrets and keys in text form: its buffers are zeroed
// before they are freed, on growth and on destruction.
class TZeroizingString : public TDynamicString {
 public:
  TZeroizingString();
  TZeroizingString(StatusCode& status, uint32_t n);
  TZeroizingString(StatusCode& status, const TConstString& source);
};

// A string with a buffer of N bytes inside itself (N - 1 characters at most).
template <uint32_t N>
class TStaticString : public TString {
 public:
  TStaticString() : TString(m_inline, N, 0) {}

 private:
  char m_inline[N];
};

// Copies a NUL-terminated text with its NUL into a buffer of size bytes, cutting what does not
// fit (the buffer always ends in a NUL).
void CopyString(char* destination, std::size_t size, const char* source);
template <std::size_t N>
void CopyString(char (&destination)[N], const char* source) {
  CopyString(destination, N, source);
}
