// The framework's wide string CString (UTF-16, as the device's Unicode build has it). The 8-bit
// forms the system hands in and out are the platform's multibyte texts, UTF-8 here.
#pragma once

#include <string>

#include "coredll/coredll.h"

class CString {
 public:
  CString() = default;
  CString(const WCHAR* text) : m_text(text != nullptr ? text : u"") {}  // NOLINT: as the framework's
  CString(const WCHAR* text, int length) : m_text(text, static_cast<std::size_t>(length)) {}
  CString(std::u16string text) : m_text(std::move(text)) {}  // NOLINT
  // The multibyte conversion, as the framework's constructor from an 8-bit text does it.
  explicit CString(const char* text);

  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  WCHAR GetAt(int index) const { return m_text[static_cast<std::size_t>(index)]; }
  operator const WCHAR*() const { return m_text.c_str(); }  // NOLINT: the framework's LPCTSTR
  const std::u16string& str() const { return m_text; }

  CString& operator=(const WCHAR* text) {
    m_text = text != nullptr ? text : u"";
    return *this;
  }
  CString& operator+=(const CString& more) {
    m_text += more.m_text;
    return *this;
  }
  CString& operator+=(WCHAR ch) {
    m_text += ch;
    return *this;
  }
  friend CString operator+(CString left, const CString& right) { return left += right; }
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
  friend bool operator==(const CString& a, const WCHAR* b) { return a.m_text == (b != nullptr ? b : u""); }

  int Compare(const WCHAR* other) const { return m_text.compare(other); }
  // Case ignored for ASCII letters, as the list boxes' exact search does it.
  int CompareNoCase(const WCHAR* other) const;
  int Find(WCHAR ch) const;
  int Find(const WCHAR* part) const;
  CString Left(int count) const { return CString(m_text.substr(0, static_cast<std::size_t>(count))); }
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  CString& TrimLeft();
  CString& TrimRight();

  // printf-style: %d %i %u %x %X %c %% with flags and width, %s for a wide text and %S for an
  // 8-bit one (the framework's Unicode meaning of the two).
  void Format(const WCHAR* format, ...);

  // The 8-bit (UTF-8) form.
  std::string ToMultiByte() const;

 private:
  std::u16string m_text;
};

namespace mfc {
std::u16string WidenUtf8(const std::string& text);
std::string NarrowUtf16(const std::u16string& text);
}  // namespace mfc
