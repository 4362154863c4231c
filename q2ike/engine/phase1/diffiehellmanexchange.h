// The Diffie-Hellman values of one exchange (a phase-1 session, or a quick mode with PFS): the
// group's key-agreement engine, our public value, the peer's public value and the shared value
// g^xy. The initiator flag orders the two public values as g^xi (the initiator's) and g^xr (the
// responder's) for the key derivation and the authentication hashes.
//
// A peer's public value must be exactly as long as the group's prime (96, 128 or 192 bytes); the
// crypto wrapper refuses values outside 1 < y < p-1 when the shared value is computed.
#pragma once

#include <cstdint>

#include "mcrypto/cryptolib.h"
#include "mcrypto/ike/diffiehellmanengine.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"

// The Oakley groups this engine offers (RFC 2409 groups 1 and 2, RFC 3526 group 5).
inline constexpr std::uint32_t kOakleyGroup1 = 1;  // 768-bit MODP, 96-byte values
inline constexpr std::uint32_t kOakleyGroup2 = 2;  // 1024-bit MODP, 128-byte values
inline constexpr std::uint32_t kOakleyGroup5 = 5;  // 1536-bit MODP, 192-byte values

class C_DiffieHellmanExchange {
 public:
  // The crypto library is the process's instance unless one is given (tests).
  explicit C_DiffieHellmanExchange(bool initiator, mCrypto::CryptoLib* lib = nullptr);
  // The shared value is wiped as it goes.
  ~C_DiffieHellmanExchange();
  C_DiffieHellmanExchange(const C_DiffieHellmanExchange&) = delete;
  C_DiffieHellmanExchange& operator=(const C_DiffieHellmanExchange&) = delete;

  // The length of the group's public and shared values; 0 for a group not offered.
  static std::uint32_t PublicValueLength(std::uint32_t group);

  // A new key pair of the group (replacing an older one and forgetting an older shared value),
  // the private exponent of that many bits: 0, or more bits than the prime has (an unset count is
  // 0xFFFFFFFF), gives an exponent as long as the prime. Another group: "Unsuppored Oakley Group %d"
  // and -12. Failures of the crypto library are returned.
  StatusCode CreateKeyPair(std::uint32_t group, std::uint32_t exponentBits);
  // Keeps a copy of the peer's public value. Once a group is known (a key pair exists) a value of
  // another length is refused with -13 and a log line naming both lengths; -2 when no copy can be
  // made.
  StatusCode SetPeerPublicValue(const ByteArray& bytes);
  // g^xy from the peer's public value, stored with the group's length. -10 without a key pair or a
  // peer value; -13 when the peer value does not have the group's length; the crypto library's
  // status (-1) when it refuses the value (0, 1, p-1, p or above) or fails.
  StatusCode ComputeSharedSecret();

  bool IsInitiator() const { return m_initiator; }
  // The group of the key pair; 0 before CreateKeyPair.
  std::uint32_t Group() const { return m_group; }
  const DynamicByteArray& OurPublicValue() const { return m_ourPublicValue; }
  const DynamicByteArray& PeerPublicValue() const { return m_peerPublicValue; }
  // g^xi: ours when we are the initiator, else the peer's; g^xr the other one.
  const DynamicByteArray& InitiatorPublicValue() const { return m_initiator ? m_ourPublicValue : m_peerPublicValue; }
  const DynamicByteArray& ResponderPublicValue() const { return m_initiator ? m_peerPublicValue : m_ourPublicValue; }
  // g^xy; empty before ComputeSharedSecret has succeeded.
  const DynamicByteArray& SharedSecret() const { return m_sharedSecret; }

 private:
  bool m_initiator;
  TRefPointer<mCrypto::CryptoLib> m_rpCryptoLib;
  TRefPointer<mCrypto::DiffieHellmanEngine> m_rpEngine;
  std::uint32_t m_group = 0;
  DynamicByteArray m_ourPublicValue{false};
  DynamicByteArray m_peerPublicValue{false};
  DynamicByteArray m_sharedSecret{true};
};
