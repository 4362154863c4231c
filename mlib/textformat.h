// printf-style text appended to a std::string, sized first so nothing is ever cut.
#pragma once

#include <cstdarg>
#include <string>

// Appends the formatted text; the caller's va_list is left for it to end.
void AppendFormatV(std::string& text, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
