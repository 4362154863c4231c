#include "mlib/textformat.h"

#include <cstdio>

void AppendFormatV(std::string& text, const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  const int needed = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (needed <= 0) return;
  const std::size_t start = text.size();
  text.resize(start + static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(text.data() + start, static_cast<std::size_t>(needed) + 1, format, args);
  text.resize(start + static_cast<std::size_t>(needed));
}
