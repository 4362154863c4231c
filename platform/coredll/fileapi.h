// File-system calls of the device on device paths (mapped below the device root).
#pragma once

#include "coredll/coredll.h"

#include <string>
#include <string_view>

namespace coredll {

// Device text (UTF-16) as host file-system text (UTF-8); surrogate pairs are joined.
std::string ToHostText(std::u16string_view text);

}  // namespace coredll

// Creates one directory. Fails with ERROR_ALREADY_EXISTS when it is there, ERROR_PATH_NOT_FOUND
// when its parent is missing or the path leaves the device root, ERROR_ACCESS_DENIED otherwise.
BOOL CreateDirectoryW(LPCWSTR path, void* security);
