// The secure store's file reader over arbitrary bytes and an arbitrary key, on a file layer in
// memory. The first input byte picks the form: even, the rest is key (32 bytes) and a whole file
// as it stands (the header checks); odd, key and a body, around which the target builds a valid
// header so the record reader sees any body. A store that opens must take one more record,
// commit it, and reopen with one record more, or as many when the new record replaced one.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "coredll/registry.h"
#include "mcrypto/cryptolib.h"
#include "q2ike/database/smallsecurestore/smallsecurestore.h"
#include "memory_files.h"

namespace {

std::string BuildFile(const std::uint8_t* key, const std::uint8_t* body, std::size_t size) {
  unsigned char header[64] = "PellamorSecureStore";
  unsigned int length = 0;
  EVP_Digest(key, 32, header + 20, &length, EVP_sha1(), nullptr);
  HMAC(EVP_sha1(), key, 32, body, size, header + 40, &length);
  header[60] = 0;
  header[61] = 0;
  header[62] = 0;
  header[63] = 1;
  return std::string(reinterpret_cast<const char*>(header), 64) + std::string(reinterpret_cast<const char*>(body), size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  coredll::UseInMemoryRegistry();
  if (mCrypto::CryptoLib::Initialize() < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 33) return 0;
  const bool buildHeader = (data[0] & 1) != 0;
  const ConstByteArray key(data + 1, 32);
  MemoryFiles files;
  files.files["fuzz.ssf"] = buildHeader ? BuildFile(data + 1, data + 33, size - 33)
                                        : std::string(reinterpret_cast<const char*>(data + 33), size - 33);

  StatusCode status = 0;
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  TRefPointer<C_SecureStore> store;
  C_SecureStore::Open(status, reason, store, key, TStringRef("fuzz"), false, &files);
  if (status < 0) return 0;
  auto* small = static_cast<C_SmallSecureStore*>(store.Get());
  const std::uint32_t before = small->RecordCount();

  SSID ssid;
  std::memcpy(ssid.Data(), "fuzz target ssid", 16);
  TRefPointer<DynamicByteArray> got;
  store->Get(status, got, ssid, false);
  const bool replaces = status >= 0;
  store->Put(status, ssid, ConstByteArray("added", 5), true);
  if (status < 0) return 0;  // a record under the same lookup key that does not decrypt
  store->Commit(status);
  if (status < 0) std::abort();

  TRefPointer<C_SecureStore> again;
  C_SecureStore::Open(status, reason, again, key, TStringRef("fuzz"), false, &files);
  if (status < 0) std::abort();
  const std::uint32_t after = static_cast<C_SmallSecureStore*>(again.Get())->RecordCount();
  if (after != before + (replaces ? 0 : 1)) std::abort();
  again->Get(status, got, ssid, false);
  if (status < 0 || got->Size() != 5 || std::memcmp(got->Data(), "added", 5) != 0) std::abort();
  return 0;
}
