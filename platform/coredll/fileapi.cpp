#include "coredll/fileapi.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "coredll/devroot.h"

namespace {

// Device paths are UTF-16; host paths are UTF-8.
std::string ToUtf8(LPCWSTR text) {
  std::string out;
  for (; *text != 0; ++text) {
    std::uint32_t c = *text;
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[1]) - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR path, void* /*security*/) {
  if (path == nullptr) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  std::optional<std::string> host = coredll::DevicePathToHost(ToUtf8(path));
  if (!host) {
    SetLastError(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    return FALSE;
  }
  // Folders of the device are private to its user, like its files.
  if (::mkdir(host->c_str(), 0700) == 0) return TRUE;
  switch (errno) {
    case EEXIST: SetLastError(static_cast<DWORD>(ERROR_ALREADY_EXISTS)); break;
    case ENOENT:
    case ENOTDIR: SetLastError(static_cast<DWORD>(ERROR_PATH_NOT_FOUND)); break;
    default: SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED)); break;
  }
  return FALSE;
}
