#include "mlib/chars.h"

int CharToDigit(char character, int radix) {
  int value = -1;
  if (character >= '0' && character <= '9')
    value = character - '0';
  else if (character >= 'A' && character <= 'Z')
    value = character - 'A' + 10;
  else if (character >= 'a' && character <= 'z')
    value = character - 'a' + 10;
  return value >= radix ? -1 : value;
}

WCHAR* NarrowToWide(WCHAR* buffer, std::uint32_t size, const char* text) {
  if (buffer == nullptr || size == 0) return buffer;
  std::uint32_t i = 0;
  if (text != nullptr)
    for (; i + 1 < size && text[i] != '\0'; ++i) buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  buffer[i] = 0;
  return buffer;
}

char* WideToNarrow(char* buffer, std::uint32_t size, const WCHAR* text) {
  if (buffer == nullptr || size == 0) return buffer;
  std::uint32_t i = 0;
  if (text != nullptr)
    for (; i + 1 < size && text[i] != 0; ++i) buffer[i] = static_cast<char>(text[i] & 0xFF);
  buffer[i] = '\0';
  return buffer;
}
