/*
 * Holds one OpenSSL BIGNUM and reports failures as status codes and log lines. Both constructors
 * go through Allocate and then set the value; if that allocation fails the pointer stays null, and
 * the later methods cope with it. Bytes come in through FromBytes, shared by the byte constructor
 * and the byte AddAssign, and go out through GetBytes, which takes the size it needs from
 * GetLength.
 */
#include "mcrypto/bnbignumber.h"

#include <openssl/bn.h>

#include <climits>
#include <type_traits>

#include "mlib/log.h"

// BN_set_word and BN_add_word take a BN_ULONG; where that is another type than unsigned long, the
// build stops here instead of converting words silently.
static_assert(std::is_same_v<BN_ULONG, unsigned long>, "a machine word is OpenSSL's BN_ULONG");

namespace {

constexpr std::uint32_t kSetWordFailed = 62942400;
constexpr std::uint32_t kBin2bnFailed = 79227834;
constexpr std::uint32_t kBufferTooSmall = 24935676;

// BN_bin2bn counts in int; a view longer than that cannot be a number.
BIGNUM* FromBytes(const ByteArray& bytes, BIGNUM* target) {
  if (bytes.Size() > static_cast<uint32_t>(INT_MAX)) return nullptr;
  // With a null target OpenSSL allocates a new number, which the caller must free; an empty view
  // gives 0.
  return BN_bin2bn(bytes.Data(), static_cast<int>(bytes.Size()), target);
}

}  // namespace

void BNBigNumber::Allocate(StatusCode& status) {
  m_pNumber = BN_new();
  if (m_pNumber == nullptr) {
    LogAllocationFailure("m_pNumber", "mcrypto/bnbignumber.cpp", __LINE__);
    if (status >= 0) status = MERR_NO_MEMORY;
  }
}

BNBigNumber::BNBigNumber(StatusCode& status, unsigned long word) {
  Allocate(status);
  if (status < 0) return;
  if (BN_set_word(m_pNumber, word) != 1) {
    LogError(GetGlobalLog(), kSetWordFailed, "BN_set_word() failed");
    BN_clear(m_pNumber);
    status = MERR_FAILED;
  }
}

BNBigNumber::BNBigNumber(StatusCode& status, const ByteArray& bytes) {
  Allocate(status);
  if (status < 0) return;
  if (FromBytes(bytes, m_pNumber) == nullptr) {
    LogError(GetGlobalLog(), kBin2bnFailed, "BN_bin2bn() failed");
    BN_clear(m_pNumber);
    status = MERR_FAILED;
  }
}

BNBigNumber::~BNBigNumber() { BN_clear_free(m_pNumber); }

uint32_t BNBigNumber::GetLength() const {
  const int bits = m_pNumber == nullptr ? 0 : BN_num_bits(m_pNumber);
  // Signed division truncates toward zero, so 0 bits give (-1) / 8 + 1 = 1; 8 bits give 1 and 9
  // bits give 2.
  return static_cast<uint32_t>((bits - 1) / 8 + 1);
}

StatusCode BNBigNumber::GetBytes(const ByteArray& view) const {
  const uint32_t needed = GetLength();
  if (view.Size() < needed) {
    LogError(GetGlobalLog(), kBufferTooSmall, "BNBigNumber::GetBytes() - Buffer to small to get Big Number was %d needed %d",
             static_cast<int>(view.Size()), static_cast<int>(needed));
    return MERR_BUFFER_TOO_SMALL;
  }
  // 0 has no significant bytes at all, so the zeros in front cover the whole view then.
  const uint32_t significant = m_pNumber == nullptr ? 0 : static_cast<uint32_t>(BN_num_bytes(m_pNumber));
  // Cannot wrap: significant is at most needed, and the view has at least that size. 65537 takes 3
  // bytes, so an 8-byte view gets 5 zeros and then 01 00 01.
  const uint32_t offset = view.Size() - significant;
  std::memset(view.Data(), 0, offset);
  if (significant > 0) BN_bn2bin(m_pNumber, view.Data() + offset);
  return MSUCCESS;
}

void BNBigNumber::Clear() {
  if (m_pNumber != nullptr) BN_clear(m_pNumber);
}

StatusCode BNBigNumber::AddAssign(const ByteArray& bytes) {
  BIGNUM* addend = FromBytes(bytes, nullptr);
  if (addend == nullptr) {
    LogError(GetGlobalLog(), 0, "AddAssign: BN_bin2bn() failed");
    return MERR_FAILED;
  }
  StatusCode status = MSUCCESS;
  if (m_pNumber == nullptr || BN_add(m_pNumber, m_pNumber, addend) != 1) {
    LogError(GetGlobalLog(), 0, "AddAssign: BN_add() failed");
    status = MERR_INVALID_ARGUMENT;
  }
  // Reached after a failed sum too, so the temporary is zeroed and freed on both paths.
  BN_clear_free(addend);
  return status;
}

StatusCode BNBigNumber::AddAssign(const BNBigNumber& other) {
  if (m_pNumber == nullptr || other.m_pNumber == nullptr || BN_add(m_pNumber, m_pNumber, other.m_pNumber) != 1) {
    LogError(GetGlobalLog(), 0, "AddAssign: BN_add() failed");
    return MERR_INVALID_ARGUMENT;
  }
  return MSUCCESS;
}

StatusCode BNBigNumber::AddAssign(unsigned long word) {
  if (m_pNumber == nullptr || BN_add_word(m_pNumber, word) != 1) {
    LogError(GetGlobalLog(), 0, "AddAssign: BN_add_word() failed");
    return MERR_INVALID_ARGUMENT;
  }
  return MSUCCESS;
}
