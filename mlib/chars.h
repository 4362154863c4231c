// Character helpers: digit values and the by-value conversion between 8-bit and UTF-16 text.
#pragma once

#include <cstdint>

#include "coredll/coredll.h"

// The value of a digit or letter (0-9, then A-Z or a-z as 10-35), or -1 when it is none or not
// below the radix.
int CharToDigit(char character, int radix);

// Copies at most size - 1 characters, each byte becoming the UTF-16 character of the same value,
// and ends the buffer with 0. Returns the buffer.
WCHAR* NarrowToWide(WCHAR* buffer, std::uint32_t size, const char* text);

// Copies at most size - 1 characters up to the first 0, each becoming its low byte, and ends the
// buffer with 0. Returns the buffer.
char* WideToNarrow(char* buffer, std::uint32_t size, const WCHAR* text);
