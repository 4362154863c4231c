// The crypto glue of the engine: one crypto library handle per engine context over the crypto
// wrapper, and the algorithm catalogue the engine reports as its capabilities. The cipher and hash
// contexts come with the ESP and AH processing.
#pragma once

#include <cstdint>

struct CryptoLib;

// 0, or 0xE0000001 when the wrapper fails (logged).
std::uint32_t crypto_lib_initialize(CryptoLib** library);
void crypto_lib_free(CryptoLib* library);
std::uint32_t crypto_lib_random_seed(CryptoLib* library, const std::uint8_t* bytes, std::uint32_t length);
std::uint32_t crypto_lib_random_generate_data(CryptoLib* library, std::uint8_t* bytes, std::uint32_t length);

// Algorithm classes of the catalogue.
inline constexpr std::uint32_t CATALOGUE_COMPRESSION = 1;
inline constexpr std::uint32_t CATALOGUE_ENCRYPTION = 2;
inline constexpr std::uint32_t CATALOGUE_AUTHENTICATION = 3;
inline constexpr std::uint32_t CATALOGUE_FIXUP = 4;

struct AlgorithmDescriptor {
  std::uint32_t algorithm_class;
  std::uint32_t transform;
  std::uint32_t identifier;
  const char* name;
};

// The twelve descriptors, in the order they are reported.
const AlgorithmDescriptor* crypto_algorithm_catalogue(std::uint32_t* count);
