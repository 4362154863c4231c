#include "coredll/fileapi.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "coredll/devroot.h"

namespace coredll {

std::string ToHostText(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[++i]) - 0xDC00);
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

}  // namespace coredll

BOOL CreateDirectoryW(LPCWSTR path, void* /*security*/) {
  if (path == nullptr) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  std::optional<std::string> host = coredll::DevicePathToHost(coredll::ToHostText(path));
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
