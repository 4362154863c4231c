#include "mfc/cstring.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "coredll/fileapi.h"

namespace mfc {

std::u16string WidenUtf8(const std::string& text) {
  std::u16string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    char32_t code = 0xFFFD;
    std::size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    }
    if (length > 1) {
      if (at + length > text.size()) {
        length = text.size() - at;
      } else {
        char32_t value = lead & (0x7F >> length);
        bool good = true;
        for (std::size_t i = 1; i < length; ++i) {
          const auto next = static_cast<unsigned char>(text[at + i]);
          if ((next & 0xC0) != 0x80) {
            good = false;
            length = i;
            break;
          }
          value = (value << 6) | (next & 0x3F);
        }
        if (good && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) code = value;
      }
    }
    at += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

std::string NarrowUtf16(const std::u16string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char32_t code = text[at];
    if (code >= 0xD800 && code <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[at + 1] - 0xDC00);
      ++at;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    coredll::AppendUtf8(out, code);
  }
  return out;
}

}  // namespace mfc

CString::CString(const char* text) : m_text(mfc::WidenUtf8(text != nullptr ? text : "")) {}

std::string CString::ToMultiByte() const { return mfc::NarrowUtf16(m_text); }

namespace {

char16_t Lower(char16_t ch) { return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch - u'A' + u'a') : ch; }

bool IsBlank(char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == u'\v' || ch == u'\f'; }

}  // namespace

int CString::CompareNoCase(const WCHAR* other) const {
  std::u16string b = other != nullptr ? other : u"";
  std::size_t i = 0;
  for (; i < m_text.size() && i < b.size(); ++i) {
    const char16_t x = Lower(m_text[i]), y = Lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (m_text.size() == b.size()) return 0;
  return m_text.size() < b.size() ? -1 : 1;
}

int CString::Find(WCHAR ch) const {
  const auto at = m_text.find(ch);
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const WCHAR* part) const {
  const auto at = m_text.find(part);
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

CString CString::Mid(int first) const {
  if (first >= GetLength()) return CString();
  return CString(m_text.substr(static_cast<std::size_t>(first)));
}

CString CString::Mid(int first, int count) const {
  if (first >= GetLength()) return CString();
  return CString(m_text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
}

CString& CString::TrimLeft() {
  std::size_t at = 0;
  while (at < m_text.size() && IsBlank(m_text[at])) ++at;
  m_text.erase(0, at);
  return *this;
}

CString& CString::TrimRight() {
  while (!m_text.empty() && IsBlank(m_text.back())) m_text.pop_back();
  return *this;
}

// The numeric conversions hand snprintf a conversion built here from flags, width and one conversion
// letter only, so the format is not the caller's text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void CString::Format(const WCHAR* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::u16string out;
  for (const WCHAR* at = format; *at != 0; ++at) {
    if (*at != u'%') {
      out += *at;
      continue;
    }
    // Collect flags, width and length modifiers into an 8-bit conversion for snprintf.
    std::string conversion = "%";
    ++at;
    while (*at != 0 && std::u16string_view(u"-+ #0123456789.").find(*at) != std::u16string_view::npos) {
      conversion += static_cast<char>(*at);
      ++at;
    }
    bool isLong = false;
    while (*at == u'l' || *at == u'h') {
      isLong = isLong || *at == u'l';
      ++at;
    }
    char buffer[64];
    switch (*at) {
      case u'%':
        out += u'%';
        break;
      case u'd':
      case u'i': {
        conversion += isLong ? "ld" : "d";
        if (isLong) {
          std::snprintf(buffer, sizeof buffer, conversion.c_str(), va_arg(args, long));
        } else {
          std::snprintf(buffer, sizeof buffer, conversion.c_str(), va_arg(args, int));
        }
        out += mfc::WidenUtf8(buffer);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        conversion += isLong ? "l" : "";
        conversion += static_cast<char>(*at);
        if (isLong) {
          std::snprintf(buffer, sizeof buffer, conversion.c_str(), va_arg(args, unsigned long));
        } else {
          std::snprintf(buffer, sizeof buffer, conversion.c_str(), va_arg(args, unsigned));
        }
        out += mfc::WidenUtf8(buffer);
        break;
      }
      case u'c':
        out += static_cast<char16_t>(va_arg(args, int));
        break;
      case u's': {
        const auto* text = va_arg(args, const WCHAR*);
        out += text != nullptr ? text : u"(null)";
        break;
      }
      case u'S': {
        const auto* text = va_arg(args, const char*);
        out += mfc::WidenUtf8(text != nullptr ? text : "(null)");
        break;
      }
      default:
        // An unknown conversion is copied as it stands.
        out += u'%';
        if (*at == 0) {
          --at;
        } else {
          out += *at;
        }
        break;
    }
  }
  va_end(args);
  m_text = std::move(out);
}
#pragma GCC diagnostic pop
