// The crypto library handle over the crypto wrapper, and the algorithm catalogue.
#include "kvtp/crypto_glue.h"

#include "kvtp/engine_status.h"
#include "kvtp/os_layer.h"
#include "kvvcrypto/cryptowrap.h"

// The engine's handle is the wrapper's library context.
struct CryptoLib;

namespace {

CryptoWrap_Lib_Ctx* Wrapped(CryptoLib* library) { return reinterpret_cast<CryptoWrap_Lib_Ctx*>(library); }

constexpr AlgorithmDescriptor kCatalogue[] = {
    {CATALOGUE_AUTHENTICATION, 0, 1, "HMAC MD5-96 RFC 2403 Compliant"},
    {CATALOGUE_AUTHENTICATION, 0, 2, "HMAC SHA1-96 RFC 2404 Compliant"},
    {CATALOGUE_AUTHENTICATION, 0, 0, "32-bit checksum - for test purposes only"},
    {CATALOGUE_ENCRYPTION, 0, 0, "CBC-DES RFC 2405 Compliant"},
    {CATALOGUE_ENCRYPTION, 0, 1, "CBC-Triple-DES RFC 2405 Compliant"},
    {CATALOGUE_ENCRYPTION, 0, 4, "AES Rijndael Algorithm 128-bit, 192-bit, 256-bit key lenghts"},
    {CATALOGUE_ENCRYPTION, 0, 2, "XOR encryption - for test purposes only"},
    {CATALOGUE_COMPRESSION, 2, 0, "Deflate IPComp Algorithm"},
    {CATALOGUE_COMPRESSION, 3, 1, "LZS IPComp Algorithm"},
    {CATALOGUE_FIXUP, 0, 6, "Fixup UDP and TCP inbound checksums to support some NAT devices"},
    {CATALOGUE_FIXUP, 0, 7, "Maps UDP Packets from one port to another. Helpful to get around W2K built-in IKE"},
    {CATALOGUE_FIXUP, 0, 9, "Encapsulate ESP packets in UDP packets for NAT traversal."},
};

}  // namespace

std::uint32_t crypto_lib_initialize(CryptoLib** library) {
  CryptoWrap_Lib_Ctx* context = nullptr;
  CryptoWrapResult result = cryptowrap_lib_initialize(&context);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_lib_initialize: *ERROR* cryptowrap_lib_initialize() returned %d", result);
    return IPSEC_FAILURE;
  }
  *library = reinterpret_cast<CryptoLib*>(context);
  return IPSEC_SUCCESS;
}

void crypto_lib_free(CryptoLib* library) { cryptowrap_lib_free(Wrapped(library)); }

std::uint32_t crypto_lib_random_seed(CryptoLib* library, const std::uint8_t* bytes, std::uint32_t length) {
  CryptoWrapResult result = cryptowrap_random_seed(Wrapped(library), bytes, length);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_lib_random_seed: *ERROR* cryptowrap_random_seed() returned %d", result);
    return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

std::uint32_t crypto_lib_random_generate_data(CryptoLib* library, std::uint8_t* bytes, std::uint32_t length) {
  CryptoWrapResult result = cryptowrap_random_generate(Wrapped(library), bytes, length);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_lib_random_generate_data: *ERROR* cryptowrap_random_generate() returned %d",
                  result);
    return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

const AlgorithmDescriptor* crypto_algorithm_catalogue(std::uint32_t* count) {
  *count = static_cast<std::uint32_t>(sizeof kCatalogue / sizeof kCatalogue[0]);
  return kCatalogue;
}
