// File-system calls of the device on device paths (mapped below the device root).
#pragma once

#include "coredll/coredll.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace coredll {

// Appends one code point in UTF-8 (a lone surrogate as its three bytes; callers decide first).
void AppendUtf8(std::string& out, std::uint32_t c);

// Device text (UTF-16) as host file-system text (UTF-8); surrogate pairs are joined.
std::string ToHostText(std::u16string_view text);
// Host text (UTF-8) as device text; a byte that starts no valid sequence stands for itself.
std::u16string FromHostText(const std::string& text);

}  // namespace coredll

// Creates one directory. Fails with ERROR_ALREADY_EXISTS when it is there, ERROR_PATH_NOT_FOUND
// when its parent is missing or the path leaves the device root, ERROR_ACCESS_DENIED otherwise.
BOOL CreateDirectoryW(LPCWSTR path, void* security);

// Deletes a file. ERROR_FILE_NOT_FOUND when it is not there, ERROR_PATH_NOT_FOUND when its folder
// is missing or the path leaves the device root, ERROR_ACCESS_DENIED otherwise (a folder, say).
BOOL DeleteFileW(LPCWSTR path);

// Moves (renames) a file. MoveFileW fails with ERROR_ALREADY_EXISTS when the new name is taken and
// ERROR_FILE_NOT_FOUND when the file is missing; the other errors as for DeleteFileW.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR target);

// MoveFileW with flags. MOVEFILE_REPLACE_EXISTING puts the file in place of a file of the new name
// in one step: at every moment the new name holds either the old file or the moved one.
// MOVEFILE_WRITE_THROUGH returns only when the move is on the disk: the file's data is flushed
// before the move and its folder's entry after it.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);

// Puts a file's data on the disk (the device's FlushFileBuffers, by the file's path).
BOOL FlushFileW(LPCWSTR path);

// Puts the entries of the folder that holds the path on the disk, so that a rename or a new file
// there survives a power loss.
BOOL FlushFolderOfW(LPCWSTR path);
