// Local blocks of the process heap, on malloc.
#include <cstdlib>
#include <cstring>

#include "coredll/coredll.h"

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  void* block = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}
