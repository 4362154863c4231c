// The observer lists of the IPsec glue objects.
#pragma once

#include "mlib/mstatus.h"
#include "mlib/mtlist"

// Takes the observer off the list (its first place); MERR_NOT_FOUND when it is not on it. The
// caller holds the list's lock.
template <typename Observer>
StatusCode EraseObserver(mTValueList<Observer*>& observers, Observer* observer) {
  for (auto it = observers.Begin(); it; ++it) {
    if (*it == observer) {
      observers.Erase(it);
      return MSUCCESS;
    }
  }
  return MERR_NOT_FOUND;
}
