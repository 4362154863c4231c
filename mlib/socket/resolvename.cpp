#include "mlib/socket/resolvename.h"

#include <cstring>

#include "mlib/log.h"
#include "mlib/mlibinit.h"
#include "mlib/mutex.h"
#include "winsock/winsock.h"

namespace {

// Texts this long are never tried as a dotted address.
constexpr std::size_t kDottedLimit = 20;

bool ParseDottedQuad(const char* text, uint8_t bytes[4]) {
  if (std::strlen(text) >= kDottedLimit) return false;
  const char* at = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *at++ != '.') return false;
    const char* start = at;
    unsigned value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
      value = value * 10 + static_cast<unsigned>(*at - '0');
      if (value > 255) return false;
    }
    if (at == start) return false;
    if (*start == '0' && at - start != 1) return false;  // "00", "010": no leading zeros
    bytes[part] = static_cast<uint8_t>(value);
  }
  return *at == '\0';
}

}  // namespace

StatusCode IPAddress::ResolveName(const char* name) {
  IPAddress& address = *this;
  if (name == nullptr) return MERR_INVALID_ARGUMENT;
  uint8_t bytes[4];
  if (ParseDottedQuad(name, bytes)) {
    address = IPAddress(bytes);
    return MSUCCESS;
  }

  bool found = false;
  {
    // The name service answers in one record shared by the whole module.
    Mutex* mutex = GetGlobalMutex();
    const bool locked = mutex != nullptr && mutex->Lock() >= 0;
    winsock::hostent* host = winsock::gethostbyname(name);
    if (host != nullptr && host->h_length == 4 && host->h_addr_list != nullptr && host->h_addr_list[0] != nullptr) {
      address = IPAddress(reinterpret_cast<const uint8_t*>(host->h_addr_list[0]));
      found = true;
    }
    if (locked) mutex->Unlock();
  }
  if (!found) {
    LogError(GetGlobalLog(), 0, "IPAddress::ResolveName Failed for %s", name);
    return MERR_NOT_FOUND;
  }
  return MSUCCESS;
}
