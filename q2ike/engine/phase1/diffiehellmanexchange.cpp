/*
 * Runs one side of a Diffie-Hellman exchange over three Oakley groups. CreateKeyPair picks the
 * group and makes our key pair, SetPeerPublicValue stores what the other side sent, and
 * ComputeSharedSecret combines the two, so it must come last. The first two may run in either
 * order, because the peer value's length is checked again before use. Public values and the secret
 * are kept at the full length of the group's prime.
 */
#include "q2ike/engine/phase1/diffiehellmanexchange.h"

#include "mcrypto/bnbignumber.h"
#include "mlib/log.h"

namespace {

// A number's bytes right-aligned in exactly length bytes.
StatusCode StoreNumber(const BNBigNumber& number, std::uint32_t length, DynamicByteArray& bytes) {
  // A shorter number is accepted: in group 1, a 95-byte value still fills 96 bytes, with a zero
  // byte in front.
  if (number.GetLength() > length) return MERR_MALFORMED;
  StatusCode status = bytes.SetSizeExact(length, false);
  if (status < 0) return status;
  return number.GetBytes(bytes);
}

}  // namespace

// A null lib selects the global instance; CreateKeyPair still checks the pointer before using it.
C_DiffieHellmanExchange::C_DiffieHellmanExchange(bool initiator, mCrypto::CryptoLib* lib)
    : m_initiator(initiator), m_rpCryptoLib(lib != nullptr ? lib : mCrypto::CryptoLib::m_grpInstance.Get()) {}

C_DiffieHellmanExchange::~C_DiffieHellmanExchange() = default;

// Length in bytes of the group's prime, and so of its public values and secret; 0 marks an
// unsupported group.
std::uint32_t C_DiffieHellmanExchange::PublicValueLength(std::uint32_t group) {
  switch (group) {
    case kOakleyGroup1: return 96;
    case kOakleyGroup2: return 128;
    case kOakleyGroup5: return 192;
    default: return 0;
  }
}

StatusCode C_DiffieHellmanExchange::CreateKeyPair(std::uint32_t group, std::uint32_t exponentBits) {
  const std::uint32_t length = PublicValueLength(group);
  if (length == 0) {
    LogError(GetGlobalLog(), 0, "Unsuppored Oakley Group %d", static_cast<int>(group));
    return MERR_INVALID_ARGUMENT;
  }
  if (!m_rpCryptoLib) return MERR_WRONG_STATE;
  TRefPointer<BNBigNumber> rpPrime;
  TRefPointer<BNBigNumber> rpGenerator;
  StatusCode status = m_rpCryptoLib->GetDHPrime(rpPrime, static_cast<int>(group));
  if (status >= 0) status = m_rpCryptoLib->GetDHGenerator(rpGenerator);
  TRefPointer<mCrypto::DiffieHellmanEngine> rpEngine;
  if (status >= 0) status = m_rpCryptoLib->CreateDH(rpEngine, rpGenerator, rpPrime);
  if (status < 0) return status;
  // An exponent of more bits than the prime has (or none given) is as long as the prime.
  const std::uint32_t primeBits = length * 8;
  // The engine takes whole bytes, so bits round up: 180 bits become 23 bytes, while 0 in group 2
  // becomes 1024 bits, or 128 bytes.
  const std::uint32_t bits = exponentBits == 0 || exponentBits > primeBits ? primeBits : exponentBits;
  status = rpEngine->GeneratePublicPrivateKeyPair((bits + 7) / 8);
  if (status < 0) return status;
  DynamicByteArray publicValue(false);
  status = StoreNumber(rpEngine->GetPublicKey(), length, publicValue);
  if (status < 0) return status;
  if ((status = m_ourPublicValue.Assign(publicValue, true)) < 0) return status;
  // Engine and group change only after every fallible step, so a failed call leaves the former
  // pair of them in place.
  m_rpEngine = rpEngine;
  m_group = group;
  // A secret from an earlier key pair doesn't belong to the new one.
  m_sharedSecret.SetSizeExact(0, false);
  return MSUCCESS;
}

StatusCode C_DiffieHellmanExchange::SetPeerPublicValue(const ByteArray& bytes) {
  const std::uint32_t length = PublicValueLength(m_group);
  // Without a supported group the length is 0 and any size is stored for now.
  if (length != 0 && bytes.Size() != length) {
    LogError(GetGlobalLog(), 0, "Diffie-Hellman public value of the peer has %u bytes; group %u needs %u",
             static_cast<unsigned>(bytes.Size()), static_cast<unsigned>(m_group), static_cast<unsigned>(length));
    return MERR_MALFORMED;
  }
  StatusCode status = m_peerPublicValue.Assign(bytes, true);
  if (status < 0) LogAllocationFailure("m_peerPublicValue", __FILE__, __LINE__);
  return status;
}

StatusCode C_DiffieHellmanExchange::ComputeSharedSecret() {
  if (!m_rpEngine || m_peerPublicValue.Size() == 0) return MERR_WRONG_STATE;
  const std::uint32_t length = PublicValueLength(m_group);
  // Catches a value stored before the group was set, or under a different group.
  if (m_peerPublicValue.Size() != length) {
    LogError(GetGlobalLog(), 0, "Diffie-Hellman public value of the peer has %u bytes; group %u needs %u",
             static_cast<unsigned>(m_peerPublicValue.Size()), static_cast<unsigned>(m_group),
             static_cast<unsigned>(length));
    return MERR_MALFORMED;
  }
  TRefPointer<BNBigNumber> rpPeer;
  StatusCode status = m_rpCryptoLib->CreateBigNumber(rpPeer, m_peerPublicValue);
  // The wrapper refuses a peer value outside 1 < y < p-1.
  if (status >= 0) status = m_rpEngine->CalculateSharedKey(rpPeer);
  if (status < 0) return status;
  DynamicByteArray shared(true);
  status = StoreNumber(m_rpEngine->GetSharedKey(), length, shared);
  if (status >= 0) status = m_sharedSecret.Assign(shared, true);
  return status < 0 ? status : StatusCode(MSUCCESS);
}
