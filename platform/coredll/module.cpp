// The program's path in device form.
#include <unistd.h>

#include <climits>
#include <string>

#include "coredll/coredll.h"

namespace {

// Length of the UTF-8 sequence that starts with `lead`, 0 when it starts none.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// UTF-8 to UTF-16. A byte that starts no valid sequence stands for itself, so every file name
// gives some name.
std::u16string Widen(const std::string& text) {
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};  // no overlong forms
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::u16string wide;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = SequenceLength(lead);
    bool valid = length != 0 && i + length <= text.size();
    char32_t code = valid ? lead & kLeadBits[length] : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      wide.push_back(lead);
      ++i;
    } else if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
      i += length;
    } else {
      wide.push_back(static_cast<char16_t>(code));
      i += length;
    }
  }
  return wide;
}

// "\Windows\" and the running executable's file name; empty when the executable is unknown.
const std::u16string& ProgramPath() {
  static const std::u16string path = [] {
    char target[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::u16string();
    const std::string executable(target, static_cast<std::size_t>(length));
    return u"\\Windows\\" + Widen(executable.substr(executable.rfind('/') + 1));
  }();
  return path;
}

}  // namespace

namespace coredll {
std::u16string FromHostText(const std::string& text) { return Widen(text); }
}  // namespace coredll

DWORD GetModuleFileNameW(HMODULE /*module*/, LPWSTR buffer, DWORD size) {
  const std::u16string& path = ProgramPath();
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= size) {
    // Truncated like the device: as much as fits, the terminator, and the whole size returned.
    path.copy(buffer, size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}
