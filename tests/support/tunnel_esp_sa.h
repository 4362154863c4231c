// The tunnel-mode ESP SA the road tests and benchmarks install: AES-128-CBC with HMAC-SHA1-96,
// anti-replay over a window of 64. Header-only; it uses no test framework.
#pragma once

#include <cstdint>
#include <cstring>

#include "kvtp/db/sad.h"

namespace kvtest {

// Without keys; the padding kind is left 0.
inline SADescription TunnelEspSa(std::uint32_t spi, const UCHAR* destination) {
  SADescription d{};
  d.index.spi = spi;
  std::memcpy(d.index.destination, destination, 4);
  d.index.sa_type = SA_TYPE_ESP;
  d.mode = SA_MODE_TUNNEL;
  d.ipsec.anti_replay = 1;
  d.ipsec.replay_window = 64;
  d.ipsec.authentication_algorithm = 3;
  d.ipsec.authentication_key_length = 20;
  d.ipsec.cipher = 12;
  d.ipsec.cipher_key_length = 16;
  d.ipsec.iv_length = 16;
  d.ipsec.alignment = 16;
  return d;
}

// With its keys (`cipher_key` holds 16 bytes, `auth_key` 20) and padding kind 2.
inline SADescription TunnelEspSa(std::uint32_t spi, const UCHAR* destination, const UCHAR* cipher_key,
                                 const UCHAR* auth_key) {
  SADescription d = TunnelEspSa(spi, destination);
  std::memcpy(d.ipsec.authentication_key, auth_key, 20);
  std::memcpy(d.ipsec.cipher_key, cipher_key, 16);
  d.ipsec.padding_kind = 2;
  return d;
}

}  // namespace kvtest
