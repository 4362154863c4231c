// Start and stop of the base library in one module. Every module (each program and each library)
// starts its own copy, counted, so that several components of one module pair their calls.
#pragma once

#include "mlib/mstatus.h"

class Mutex;

namespace mLib {

// The first start builds the module log, starts Windows Sockets, makes the global Mutex, sets the
// module identity from the program path and loads the log settings; later calls only count.
// 0; -1 when the program path cannot be read or Windows Sockets do not start; the log's status;
// -3 when a later step fails. A failed start undoes its steps and is not counted. The argument
// is not used.
StatusCode Initialize(const char* unused = nullptr);
// Counts one start down; the last one tears down the global Mutex, the sockets and the log, in
// that order. A call with nothing started does nothing. Always 0.
StatusCode Terminate();

}  // namespace mLib

int mLib_Initialize(const char* unused);
int mLib_Terminate();

// The module's global Mutex; null outside a successful start. It serialises name resolution.
Mutex* GetGlobalMutex();
