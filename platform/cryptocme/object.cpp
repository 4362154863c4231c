// Kit objects (R_CR): creation by class and identifier, release, and the record of each object's
// last failure with its getters.
#include <openssl/err.h>

#include <cstring>
#include <new>

#include "internal.h"

namespace {

// Creates, destroys and reports on R_CR objects. R_CR_new looks up the requested triple in a fixed
// table, constructs the object in a block from TakeBlock and gives it the state for its kind;
// R_CR_free undoes this and hands the block back. In between, a failing call passes through Fail,
// which overwrites the object's single error record, and the getters read that record. The
// context's object count, raised on creation and lowered on release, makes R_CR_CTX_free refuse
// while objects remain, so objects must be freed before their context.
constexpr const char* kSourceFile = cryptocme::BaseName(__FILE__);

// What R_CR_new offers: class, identifier and sub-identifier, and which algorithm of the library
// context serves it.
enum class Kind { kCipher, kDigest, kMac, kRandom, kKeyExchange };
// The kind decides what index means: a cipher uses it in ciphers, a digest in digests, a MAC in
// both hmacTemplates and digestSizes. Random and key-exchange objects ignore it.
struct Offer {
  int type;
  int id;
  int sub;
  Kind kind;
  int index;  // into the library's ciphers or digests
};
// Each triple must appear once, since the search stops at the first match. A row does not promise
// that the algorithm was loaded: R_CR_new checks ciphers separately, because the library context
// may exist without single DES.
constexpr Offer kOffers[] = {
    {R_CR_TYPE_CIPHER, R_CR_ID_DES_CBC, R_CR_SUB_NONE, Kind::kCipher, cryptocme::kDesCbc},
    {R_CR_TYPE_CIPHER, R_CR_ID_DES_EDE3_CBC, R_CR_SUB_NONE, Kind::kCipher, cryptocme::kDesEde3Cbc},
    {R_CR_TYPE_CIPHER, R_CR_ID_AES_128_CBC, R_CR_SUB_NONE, Kind::kCipher, cryptocme::kAes128Cbc},
    {R_CR_TYPE_CIPHER, R_CR_ID_AES_192_CBC, R_CR_SUB_NONE, Kind::kCipher, cryptocme::kAes192Cbc},
    {R_CR_TYPE_CIPHER, R_CR_ID_AES_256_CBC, R_CR_SUB_NONE, Kind::kCipher, cryptocme::kAes256Cbc},
    {R_CR_TYPE_DIGEST, R_CR_ID_MD5, R_CR_SUB_NONE, Kind::kDigest, cryptocme::kMd5},
    {R_CR_TYPE_DIGEST, R_CR_ID_SHA1, R_CR_SUB_NONE, Kind::kDigest, cryptocme::kSha1},
    {R_CR_TYPE_MAC, R_CR_ID_HMAC_MD5, R_CR_SUB_MAC_HMAC, Kind::kMac, cryptocme::kMd5},
    {R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC, Kind::kMac, cryptocme::kSha1},
    {R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE, Kind::kRandom, 0},
    {R_CR_TYPE_KEY_EXCHANGE, R_CR_ID_DH, R_CR_SUB_NONE, Kind::kKeyExchange, 0},
};

// All three values must match, so the HMAC rows are found only with R_CR_SUB_MAC_HMAC. The result
// points into the constant table and needs no release.
const Offer* FindOffer(int type, int id, int sub) {
  for (const Offer& offer : kOffers) {
    if (offer.type == type && offer.id == id && offer.sub == sub) return &offer;
  }
  return nullptr;
}

// Cuts the text off when the buffer is full, keeping used at most size - 1 so the terminator fits.
// With size 8 and used 5, appending "abcd" stores "ab", then the terminator at index 7. The size
// must be at least 1.
void Append(char* buf, std::size_t size, std::size_t& used, const char* text) {
  while (*text != '\0' && used + 1 < size) buf[used++] = *text++;
  buf[used] = '\0';
}

// Writes OpenSSL's queued errors of this thread to buf, separated by "; ", and clears the queue.
void TakeOpenSslErrors(char* buf, std::size_t size) {
  std::size_t used = 0;
  buf[0] = '\0';
  const char* data = nullptr;
  int flags = 0;
  unsigned long code = 0;
  // Takes the oldest error first and goes on until the queue is empty, even once buf is full, so
  // nothing is left over to be blamed on a later failure.
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    char one[256];
    ERR_error_string_n(code, one, sizeof one);
    if (used > 0) Append(buf, size, used, "; ");
    Append(buf, size, used, one);
    // The extra data is readable text only when this flag is set, so it is tested before the
    // pointer is used as a string.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      Append(buf, size, used, " (");
      Append(buf, size, used, data);
      Append(buf, size, used, ")");
    }
  }
  ERR_clear_error();
}

// Ends an object and leaves its block for the next one.
void DestroyObject(R_CR* obj) {
  // The object was built by placement new, so its destructor is called by hand and plain delete
  // would be wrong. It must finish before GiveBlock, after which the block may be reused.
  obj->~R_CR();
  cryptocme::GiveBlock(cryptocme::BlockKind::kObject, obj, sizeof(R_CR));
}

}  // namespace

namespace cryptocme {

// Returns string literals, which is why an error record can keep the pointer without owning it.
// Codes outside the list share one name.
const char* ErrorName(int error) {
  switch (error) {
    case R_ERROR_NONE: return "NONE";
    case R_ERROR_FAILED: return "FAILED";
    case R_ERROR_ALLOC_FAILURE: return "ALLOC_FAILURE";
    case R_ERROR_NOT_SUPPORTED: return "NOT_SUPPORTED";
    case R_ERROR_NOT_FOUND: return "NOT_FOUND";
    case R_ERROR_BAD_DATA: return "BAD_DATA";
    case R_ERROR_BAD_LENGTH: return "BAD_LENGTH";
    case R_ERROR_BAD_KEY: return "BAD_KEY";
    case R_ERROR_BAD_STATE: return "BAD_STATE";
    case R_ERROR_BUFFER_TOO_SMALL: return "BUFFER_TOO_SMALL";
    case R_ERROR_NULL_ARG: return "NULL_ARG";
    case R_ERROR_BAD_VALUE: return "BAD_VALUE";
    case R_ERROR_INIT_NOT_CALLED: return "INIT_NOT_CALLED";
    default: return "UNKNOWN_ERROR";
  }
}

// Records a failure and returns the same error code, so callers can fail and return in one
// statement. The name, reason, function and file are stored as pointers, not copied, so they must
// outlive the record; literals and __func__ do.
int Fail(R_CR* obj, const char* function, const char* file, int line, int error,
         const char* reason, bool openssl) {
  // Without an object there is nowhere to record, but OpenSSL's queue is still emptied so that
  // these errors do not turn up in another object's detail.
  if (obj == nullptr) {
    if (openssl) ERR_clear_error();
    return error;
  }
  ErrorRecord& record = obj->error;
  record.error = error;
  record.name = ErrorName(error);
  record.reason = reason;
  record.function = function;
  record.file = file;
  record.line = line;
  record.threadId = CurrentThreadId();
  // Emptied first, so that a failure outside OpenSSL does not show the detail of an earlier one.
  record.detail[0] = '\0';
  if (openssl) TakeOpenSslErrors(record.detail, sizeof record.detail);
  return error;
}

}  // namespace cryptocme

extern "C" {

// Failures here are only returned, since there is no object yet to hold a record. *obj is written
// on success alone.
int R_CR_new(R_CR_CTX* ctx, int type, int id, int sub, R_CR** obj) {
  KV_CHECK_FAULT(nullptr, __func__);
  if (ctx == nullptr || obj == nullptr) return R_ERROR_NULL_ARG;
  const Offer* offer = FindOffer(type, id, sub);
  if (offer == nullptr) return R_ERROR_NOT_SUPPORTED;
  const R_LIB_CTX& lib = *ctx->lib;
  // Refuse what this library context could not load before allocating anything.
  if (offer->kind == Kind::kCipher && lib.ciphers[offer->index] == nullptr) {
    return R_ERROR_NOT_SUPPORTED;
  }

  void* block = cryptocme::TakeBlock(cryptocme::BlockKind::kObject, sizeof(R_CR));
  if (block == nullptr) return R_ERROR_ALLOC_FAILURE;
  R_CR* created = new (block) R_CR;
  // Stays R_ERROR_NONE for random and key-exchange objects, whose states are simply emplaced; the
  // other kinds depend on an algorithm and can fail.
  int rc = R_ERROR_NONE;
  switch (offer->kind) {
    case Kind::kCipher:
      rc = cryptocme::CreateCipherState(*created, lib.ciphers[offer->index]);
      break;
    case Kind::kDigest:
      rc = cryptocme::CreateDigestState(*created, lib.digests[offer->index]);
      break;
    case Kind::kMac:
      // The template already carries its digest; its output size is passed alongside, taken from
      // the same index.
      rc = cryptocme::CreateMacState(*created, lib.hmacTemplates[offer->index],
                                     lib.digestSizes[offer->index]);
      break;
    case Kind::kRandom:
      created->state.emplace<cryptocme::RandomState>();
      break;
    case Kind::kKeyExchange:
      created->state.emplace<cryptocme::KeyExchangeState>();
      break;
  }
  if (rc != R_ERROR_NONE) {
    // R_CR_free would not do here: the context is not set and neither counter has been raised yet.
    DestroyObject(created);
    return rc;
  }
  created->ctx = ctx;
  // Counted only once the object is complete, so each increase is matched by exactly one decrease
  // in R_CR_free.
  ctx->objects.Add(1);
  cryptocme::CountLive(1);
  *obj = created;
  return R_ERROR_NONE;
}

int R_CR_free(R_CR* obj) {
  // A free is never retried by its caller, so an injected failure is reported but the object is
  // still released.
  const int injected = cryptocme::InjectedFault(__func__);
  if (obj == nullptr) return injected != 0 ? injected : R_ERROR_NULL_ARG;
  // The context is reached through the object, so this has to come before the object is destroyed.
  obj->ctx->objects.Add(-1);
  DestroyObject(obj);  // each state wipes and frees what it holds
  cryptocme::CountLive(-1);
  return injected;
}

// The getters share one pattern: they return their own failures without recording them, so asking
// about an error does not overwrite it. Reading does not clear the record either.
int R_CR_get_error_string(R_CR* obj, const char** text) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (obj == nullptr || text == nullptr) return R_ERROR_NULL_ARG;
  *text = obj->error.name;
  return R_ERROR_NONE;
}

// Gives the fixed text passed to Fail, such as "key missing" from the key-exchange init.
int R_CR_get_reason_string(R_CR* obj, const char** text) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (obj == nullptr || text == nullptr) return R_ERROR_NULL_ARG;
  *text = obj->error.reason;
  return R_ERROR_NONE;
}

// This text lives in a buffer inside the object: the next recorded failure overwrites it and
// R_CR_free ends it, so a caller who needs it longer must copy it. It is empty when the failure
// did not come from OpenSSL.
int R_CR_get_detail_string(R_CR* obj, const char** text) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (obj == nullptr || text == nullptr) return R_ERROR_NULL_ARG;
  *text = obj->error.detail;
  return R_ERROR_NONE;
}

// Names the function that was passed to Fail. For checks made in a helper such as ReadyExchange,
// that is the public function which called it.
int R_CR_get_function_string(R_CR* obj, const char** text) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (obj == nullptr || text == nullptr) return R_ERROR_NULL_ARG;
  *text = obj->error.function;
  return R_ERROR_NONE;
}

int R_CR_get_file(R_CR* obj, const char** text) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (obj == nullptr || text == nullptr) return R_ERROR_NULL_ARG;
  *text = obj->error.file;
  return R_ERROR_NONE;
}

int R_CR_get_line(R_CR* obj, int* line) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (obj == nullptr || line == nullptr) return R_ERROR_NULL_ARG;
  *line = obj->error.line;
  return R_ERROR_NONE;
}

}  // extern "C"
