// The registry and parameter stubs of the driver build, and the dotted-address parser.
#include <cstring>

#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"

std::uint32_t os_registry_open_key(os_registry_key* key, const char* /*path*/) {
  if (key != nullptr) *key = nullptr;
  return IPSEC_NOT_FOUND;
}

std::uint32_t os_registry_read_value(os_registry_key /*key*/, const char* /*name*/, void* /*buffer*/,
                                     std::uint32_t /*size*/) {
  return IPSEC_NOT_FOUND;
}

void os_registry_close_key(os_registry_key /*key*/) {}

std::uint32_t os_reserved_get() { return 0; }

void os_reserved_set(std::uint32_t /*value*/) {}

const std::uint8_t* os_address_hook(const std::uint8_t* address) { return address; }

std::uint32_t os_ip_address_from_string(const char* text, std::uint32_t length) {
  if (text == nullptr) return 0;
  std::uint8_t bytes[4] = {};
  int part = 0;
  int digits = 0;
  unsigned value = 0;
  for (std::uint32_t i = 0;; ++i) {
    char c = i < length ? text[i] : '\0';
    bool end = c == '\0' || c == ' ';
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return 0;  // a leading zero ("010"): no reading of it is safe
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (++digits > 3 || value > 255) return 0;
      continue;
    }
    if (c != '.' && !end) return 0;
    // A dot or the end closes a part, which must have digits; the end must close the fourth.
    if (digits == 0 || part > 3 || (end && part != 3) || (c == '.' && part == 3)) return 0;
    bytes[part++] = static_cast<std::uint8_t>(value);
    value = 0;
    digits = 0;
    if (end) break;
  }
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}
