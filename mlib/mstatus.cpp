#include "mlib/mstatus.h"

#include "coredll/coredll.h"

std::int32_t AtomicIncrement(std::int32_t& counter) { return InterlockedIncrement(&counter) - 1; }

std::int32_t AtomicDecrement(std::int32_t& counter) { return InterlockedDecrement(&counter) + 1; }
