// Records of proposals for the engine's codec and matching tests.
#pragma once

#include <cstdint>

#include "q2ike/engine/phase2/sapayload.h"

namespace enginetest {

// Zero means absent for the group and for both lifetimes: the group is then not marked as given
// and the lifetime's flag stays unset.
inline C_SAParameters Isakmp(std::uint32_t encryption, std::uint32_t hash, std::uint32_t authentication, std::uint32_t keyLength,
                      std::uint32_t group, std::uint64_t seconds, std::uint64_t kilobytes) {
  C_SAParameters r;
  SetSAType(r, SA_TYPE_ISAKMP);
  SetISAKMPEncryptionAlgorithm(r, encryption);
  SetISAKMPHashAlgorithm(r, hash);
  SetISAKMPAuthenticationMethod(r, authentication);
  SetISAKMPKeyLength(r, keyLength);
  r.HasGroupDescription = group != 0;
  r.GroupDescription = group;
  if (seconds != 0) {
    r.Description.hard_flags |= SA_LIFETIME_SECONDS;
    // Kept in milliseconds: 28800 s becomes 28800000.
    r.Description.hard_time = seconds * 1000;
  }
  if (kilobytes != 0) {
    r.Description.hard_flags |= SA_LIFETIME_KILOBYTES;
    // A kilobyte counts as 1000 bytes, so 100000 becomes 100000000.
    r.Description.hard_bytes = kilobytes * 1000;
  }
  return r;
}

inline C_SAParameters Ipsec(std::uint32_t type, std::uint32_t transform, std::uint32_t authentication, std::uint32_t mode,
                     std::uint32_t keyBits, std::uint32_t group, std::uint64_t seconds, std::uint64_t kilobytes) {
  // Reused for its group and lifetime handling; the ISAKMP type it sets must be replaced
  // afterwards.
  C_SAParameters r = Isakmp(0, 0, 0, 0, group, seconds, kilobytes);
  SetSAType(r, type);
  r.Description.mode = mode;
  if (type == SA_TYPE_IPCOMP) {
    r.Description.compression_info.algorithm = transform;
  } else {
    r.Description.ipsec.authentication_algorithm = authentication;
    // Only ESP stores transform as a cipher, other types here drop it; the IPComp branch drops
    // authentication and keyBits instead.
    if (type == SA_TYPE_ESP) r.Description.ipsec.cipher = transform;
    r.Description.ipsec.cipher_key_length = keyBits;
  }
  return r;
}

}  // namespace enginetest
