// Between the clock and the timer thread (private to the layer).
#pragma once

#include "ndis/clock.h"

namespace ndis {

// Returns once the timer thread no longer waits on `old` (it then waits on the current clock).
void MoveTimerThreadOff(Clock& old);

}  // namespace ndis
