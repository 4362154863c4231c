// The data-protection service of the device: seals a byte string so that only this device (its
// key file) can unseal it. A sealed blob is a version byte (1), a 12-byte random nonce, the
// AES-256-GCM ciphertext (as long as the data) and the 16-byte tag. The 32-byte key lives in
// "\Windows\DataProtection.key" under the device root, made with mode 0600 on first use; a key
// file that is not a regular file of 32 bytes kept from group and others is not used.
#pragma once

#include "coredll/coredll.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

inline constexpr LONG ERROR_INVALID_DATA = 13;

// The sealed form of dataIn into dataOut (LocalAlloc'd; the caller frees it with LocalFree).
// The description, prompt and flags are not used; optional entropy is bound to the blob and must
// be given again to unseal. FALSE with ERROR_INVALID_PARAMETER for missing arguments,
// ERROR_ACCESS_DENIED when the key cannot be read or made, ERROR_NOT_ENOUGH_MEMORY.
BOOL CryptProtectData(const DATA_BLOB* dataIn, LPCWSTR description, const DATA_BLOB* optionalEntropy, void* reserved,
                      void* prompt, DWORD flags, DATA_BLOB* dataOut);
// The data of a sealed blob. A blob not in the form above, or whose tag does not check (another
// key, changed bytes), fails with ERROR_INVALID_DATA and gives nothing.
BOOL CryptUnprotectData(const DATA_BLOB* dataIn, LPWSTR* description, const DATA_BLOB* optionalEntropy, void* reserved,
                        void* prompt, DWORD flags, DATA_BLOB* dataOut);

namespace dpapi {
inline constexpr const char* kKeyFile = "\\Windows\\DataProtection.key";
inline constexpr BYTE kVersion = 1;
inline constexpr DWORD kNonceSize = 12;
inline constexpr DWORD kTagSize = 16;
inline constexpr DWORD kOverhead = 1 + kNonceSize + kTagSize;
}  // namespace dpapi
