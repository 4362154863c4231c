// The time text at the start of every line of both logs.
#pragma once

#include <cstddef>

inline constexpr std::size_t kLogTimeTextSize = 250;

// The current UTC time of day in the device locale's 24-hour form, as 8-bit text.
void GetLogTimeText(char* text, std::size_t size);
