// A link seam over a few crypto wrapper calls: the test program defines them itself, so the
// mCrypto code linked into it reaches these first. Each one forwards to the real wrapper unless a
// test has armed a failure for it.
#pragma once

#include "kvvcrypto/cryptowrap.h"

namespace wrapfaults {

// The next call of the named wrapper function (after `skip` calls that go through) fails with
// `error` without reaching the wrapper. One armed failure per function.
void FailNext(const char* function, CryptoWrapResult error, int skip = 0);
void Clear();

}  // namespace wrapfaults
