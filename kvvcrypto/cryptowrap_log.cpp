// The diagnostic path every operation uses: the log sink, the error logger that appends the kit's
// error details, and the detail formatter.
#include "kvvcrypto/cryptowrap_internal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<cryptowrap_test::LogHook> g_logHook{nullptr};

const char* KnownOrUnknown(const char* text) { return (text == nullptr || *text == '\0') ? "UNKNOWN" : text; }

// Appends printf-style text to a message of at most kCryptoWrapMaxMessage characters, cutting
// what does not fit.
void AppendCut(char* message, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendCut(char* message, const char* format, ...) {
  std::size_t used = std::strlen(message);
  if (used >= kCryptoWrapMaxMessage) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(message + used, kCryptoWrapMaxMessage - used + 1, format, args);
  va_end(args);
}

}  // namespace

void cryptowrap_log(int level, int /*reserved*/, const char* format, ...) {
  // The library has no log output of its own; only a test may listen.
  cryptowrap_test::LogHook hook = g_logHook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  char message[kCryptoWrapMaxMessage + 1] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  hook(level, message);
}

void cryptowrap_log_error(int level, int /*reserved*/, R_CR* obj, const char* format, ...) {
  char message[kCryptoWrapMaxMessage + 1] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  if (obj != nullptr) {
    unsigned int size = 0;
    CryptoWrapResult result = cryptowrap_get_error_details(obj, nullptr, &size);
    if (result != CRYPTOWRAP_ERR_BUFFER_TOO_SMALL) {
      AppendCut(message, "cryptowrap_get_error_details(size) returned %d", result);
    } else if (auto* details = static_cast<char*>(cryptowrap_alloc(size)); details == nullptr) {
      AppendCut(message, "failed to allocate %u characters to retrieve crypto error message", size);
    } else {
      result = cryptowrap_get_error_details(obj, details, &size);
      if (result != 0)
        AppendCut(message, "cryptowrap_get_error_details(data) returned %d", result);
      else
        AppendCut(message, "%s", details);
      cryptowrap_free(details);
    }
  }
  cryptowrap_log(level, 0, "%s", message);
}

CryptoWrapResult cryptowrap_get_error_details(R_CR* obj, char* pszDetails, unsigned int* puiCharacters) {
  if (obj == nullptr || puiCharacters == nullptr || (*puiCharacters != 0 && pszDetails == nullptr)) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_get_error_details: *ERROR* pCryptoCtx = %p, pszDetails = %p, puiCharacters = %p",
                   static_cast<void*>(obj), static_cast<void*>(pszDetails), static_cast<void*>(puiCharacters));
    return CRYPTOWRAP_ERR_NULL_ARG;
  }

  const char* error = nullptr;
  const char* reason = nullptr;
  const char* detail = nullptr;
  const char* function = nullptr;
  const char* file = nullptr;
  int line = 0;
  // Asked in this order; the first query that fails ends the call with the kit's number.
  const auto failed = [](const char* name, int result) {
    if (result == 0) return false;
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_get_error_details: *ERROR* %s() returned %d", name, result);
    return true;
  };
  int result = 0;
  if (failed("R_CR_get_error_string", result = R_CR_get_error_string(obj, &error)) ||
      failed("R_CR_get_reason_string", result = R_CR_get_reason_string(obj, &reason)) ||
      failed("R_CR_get_detail_string", result = R_CR_get_detail_string(obj, &detail)) ||
      failed("R_CR_get_function_string", result = R_CR_get_function_string(obj, &function)) ||
      failed("R_CR_get_line", result = R_CR_get_line(obj, &line)) ||
      failed("R_CR_get_file", result = R_CR_get_file(obj, &file)))
    return result;

  static const char kFormat[] = "Error = '%s', Detail = '%s', Reason = '%s', File '%s', Line %d, Function '%s'.";
  error = KnownOrUnknown(error);
  detail = KnownOrUnknown(detail);
  reason = KnownOrUnknown(reason);
  file = KnownOrUnknown(file);
  function = KnownOrUnknown(function);
  const int length = std::snprintf(nullptr, 0, kFormat, error, detail, reason, file, line, function);
  const unsigned int needed = static_cast<unsigned int>(length) + 1;
  if (*puiCharacters < needed) {
    cryptowrap_log(CRYPTOWRAP_LOG_INFO, 0, "cryptowrap_get_error_details: buffer size given = %u, needed = %u",
                   *puiCharacters, needed);
    *puiCharacters = needed;
    return CRYPTOWRAP_ERR_BUFFER_TOO_SMALL;
  }
  std::snprintf(pszDetails, needed, kFormat, error, detail, reason, file, line, function);
  *puiCharacters = needed;
  return 0;
}

void cryptowrap_free_object(const char* caller, const char* name, R_CR* obj) {
  if (obj == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "%s: *ERROR* %s is NULL", caller, name);
  } else if (int result = R_CR_free(obj); result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "%s: *ERROR* R_CR_free(%p) returned %d", caller, static_cast<void*>(obj),
                   result);
  }
}

namespace cryptowrap_test {

void SetLogHook(LogHook hook) { g_logHook.store(hook, std::memory_order_release); }

}  // namespace cryptowrap_test
