// The base library's unsigned big integer: a reference-counted object around one OpenSSL BIGNUM,
// converted to and from big-endian byte strings. It carries the Diffie-Hellman group constants and
// the values of a Diffie-Hellman exchange, so its digits are zeroed when it is cleared or destroyed.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"

struct bignum_st;

class BNBigNumber : public RefCountedObject {
 public:
  // Both constructors leave the status alone on success and only make the number 0 when the status
  // passed in is already negative. A failure logs, leaves the number at 0 and sets the status
  // negative (-1 for a failed conversion, -2 when no number can be allocated).
  BNBigNumber(StatusCode& status, unsigned long word);
  // The bytes are a big-endian number; leading zero bytes are not kept.
  BNBigNumber(StatusCode& status, const ByteArray& bytes);
  ~BNBigNumber() override;
  BNBigNumber(const BNBigNumber&) = delete;
  BNBigNumber& operator=(const BNBigNumber&) = delete;

  // The number right-aligned in the whole view, zeros in front (0 gives all zeros). -7 when the
  // view is shorter than GetLength; the view is then left untouched.
  virtual StatusCode GetBytes(const ByteArray& view) const;
  // The length in bytes; 0 has length 1.
  virtual uint32_t GetLength() const;
  // Sets the number to 0, zeroing its digits.
  virtual void Clear();
  // Adds a big-endian number (-1 when it cannot be converted, -12 when the sum fails). After
  // Clear this sets the number to the bytes' value.
  virtual StatusCode AddAssign(const ByteArray& bytes);
  virtual StatusCode AddAssign(const BNBigNumber& other);
  virtual StatusCode AddAssign(unsigned long word);

 private:
  void Allocate(StatusCode& status);

  bignum_st* m_pNumber = nullptr;  // null only when it could not be allocated
};
