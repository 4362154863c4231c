// Symmetric key objects, and the wiped byte store that every kind of key uses.
#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "internal.h"

namespace cryptocme {

bool SecretBytes::Assign(const unsigned char* data, unsigned int len) {
  // Data() is never null for a key that is set, even an empty one.
  if (len <= kInline) {
    Reset();
    if (len != 0) std::memcpy(inline_, data, len);
    data_ = inline_;
  } else {
    auto* copy = new (std::nothrow) unsigned char[len];
    if (copy == nullptr) return false;
    std::memcpy(copy, data, len);
    Reset();
    data_ = copy;
  }
  size_ = len;
  set_ = true;
  return true;
}

void SecretBytes::Reset() {
  if (data_ != nullptr) {
    Wipe(data_, size_);
    if (data_ != inline_) delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  set_ = false;
}

}  // namespace cryptocme

namespace {

void DestroyKey(R_SKEY* skey) {
  skey->~R_SKEY();
  cryptocme::GiveBlock(cryptocme::BlockKind::kKey, skey, sizeof(R_SKEY));
}

}  // namespace

extern "C" {

int R_SKEY_new(R_LIB_CTX* lib, int flags, const R_ITEM* key, R_SKEY** skey) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (lib == nullptr || key == nullptr || skey == nullptr || (key->data == nullptr && key->len != 0)) {
    return R_ERROR_NULL_ARG;
  }
  // The key object always owns a copy; the kit offers no other kind.
  if (flags != R_SKEY_FLAG_COPY) return R_ERROR_NOT_SUPPORTED;
  void* block = cryptocme::TakeBlock(cryptocme::BlockKind::kKey, sizeof(R_SKEY));
  if (block == nullptr) return R_ERROR_ALLOC_FAILURE;
  R_SKEY* created = new (block) R_SKEY;
  if (!created->bytes.Assign(key->data, key->len)) {
    DestroyKey(created);
    return R_ERROR_ALLOC_FAILURE;
  }
  cryptocme::CountLive(1);
  *skey = created;
  return R_ERROR_NONE;
}

int R_SKEY_free(R_SKEY* skey) {
  // Reported, but the key is still wiped and released: a free is never retried.
  const int injected = cryptocme::InjectedFault(__func__);
  if (skey == nullptr) return injected != 0 ? injected : R_ERROR_NULL_ARG;
  DestroyKey(skey);  // wipes the key bytes first
  cryptocme::CountLive(-1);
  return injected;
}

}  // extern "C"
