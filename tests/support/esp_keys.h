// What tshark is told of one ESP SA of ours (support/isakmp_tshark.h): the SA description's SPI
// (host order, as the engine holds it), its algorithms and the key bytes its lengths give.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "kvtp/db/engine_records.h"
#include "support/isakmp_tshark.h"

namespace kvtest {

inline EspKeys EspKeysOf(const SADescription& sa, const std::string& source, const std::string& destination) {
  EspKeys keys;
  keys.source = source;
  keys.destination = destination;
  keys.spi = sa.index.spi;
  keys.cipher = sa.ipsec.cipher;
  const std::uint32_t cipherBytes = std::min<std::uint32_t>(sa.ipsec.cipher_key_length, sizeof sa.ipsec.cipher_key);
  keys.cipherKey.assign(sa.ipsec.cipher_key, sa.ipsec.cipher_key + cipherBytes);
  keys.authentication = sa.ipsec.authentication_algorithm;
  const std::uint32_t authenticationBytes =
      std::min<std::uint32_t>(sa.ipsec.authentication_key_length, sizeof sa.ipsec.authentication_key);
  keys.authenticationKey.assign(sa.ipsec.authentication_key, sa.ipsec.authentication_key + authenticationBytes);
  return keys;
}

}  // namespace kvtest
