#include "coredll/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "coredll/devroot.h"

namespace coredll {

void AppendUtf8(std::string& out, std::uint32_t c) {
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

std::string ToHostText(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[++i]) - 0xDC00);
    AppendUtf8(out, c);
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

namespace {

void SetFileError(int error) {
  switch (error) {
    case ENOENT: SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND)); break;
    case ENOTDIR: SetLastError(static_cast<DWORD>(ERROR_PATH_NOT_FOUND)); break;
    case EEXIST: SetLastError(static_cast<DWORD>(ERROR_ALREADY_EXISTS)); break;
    case ENAMETOOLONG: SetLastError(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)); break;
    default: SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED)); break;
  }
}

std::optional<std::string> HostPath(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return std::nullopt;
  }
  std::optional<std::string> host = coredll::DevicePathToHost(coredll::ToHostText(path));
  if (!host) SetLastError(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  return host;
}

// Flushes a file's data, or a folder's entries, to the disk.
bool SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

BOOL DeleteFileW(LPCWSTR path) {
  std::optional<std::string> host = HostPath(path);
  if (!host) return FALSE;
  struct stat info {};
  // unlink would take a folder's name too on some systems; the device's call deletes files only.
  if (::lstat(host->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
    return FALSE;
  }
  if (::unlink(host->c_str()) == 0) return TRUE;
  SetFileError(errno);
  return FALSE;
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR target) { return MoveFileExW(existing, target, 0); }

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  std::optional<std::string> from = HostPath(existing);
  if (!from) return FALSE;
  std::optional<std::string> to = HostPath(target);
  if (!to) return FALSE;
  const bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
  if (writeThrough && !SyncPath(*from, O_RDONLY)) {
    SetFileError(errno);
    return FALSE;
  }
  if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
    // rename puts the file in place of the old one in one step.
    if (::rename(from->c_str(), to->c_str()) != 0) {
      SetFileError(errno);
      return FALSE;
    }
  } else if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0) {
    SetFileError(errno);
    return FALSE;
  }
  if (writeThrough && !SyncPath(FolderOf(*to), O_RDONLY | O_DIRECTORY)) {
    // The file is moved; only its folder entry may not yet be on the disk.
    SetFileError(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileW(LPCWSTR path) {
  std::optional<std::string> host = HostPath(path);
  if (!host) return FALSE;
  if (SyncPath(*host, O_RDONLY)) return TRUE;
  SetFileError(errno);
  return FALSE;
}

BOOL FlushFolderOfW(LPCWSTR path) {
  std::optional<std::string> host = HostPath(path);
  if (!host) return FALSE;
  if (SyncPath(FolderOf(*host), O_RDONLY | O_DIRECTORY)) return TRUE;
  SetFileError(errno);
  return FALSE;
}
