// libFuzzer target, differential: the system's three readers of dotted IPv4 text (the engine's
// parser, the base library's ResolveName and the Windows Sockets look-up) never name two hosts
// for one text. Links kvtp_static (which brings the base library and the platform layers).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kvtp/os/os_layer.h"
#include "mlib/ipaddress.h"
#include "winsock/winsock.h"

namespace {

int g_lookups = 0;

// No name service: only a dotted reading can succeed.
int NoNameService(const char* /*name*/, std::uint8_t /*address*/[4]) {
  ++g_lookups;
  return winsock::WSAHOST_NOT_FOUND;
}

// Digits and dots only, with a part written with a leading zero ("010", "00").
bool LeadingZeroDotted(const std::string& text) {
  bool leadingZero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') continue;
    if (c < '0' || c > '9') return false;
    const bool partStart = i == 0 || text[i - 1] == '.';
    if (partStart && c == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') leadingZero = true;
  }
  return leadingZero;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    winsock::WSADATA wsa;
    winsock::WSAStartup(winsock::MAKEWORD(1, 1), &wsa);
    winsock::SetHostLookup(NoNameService);
    return true;
  }();
  (void)started;
  if (size > 64) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // the readers take C text

  const std::uint32_t engine = os_ip_address_from_string(text.c_str(), static_cast<std::uint32_t>(size));
  std::uint8_t engineBytes[4];
  std::memcpy(engineBytes, &engine, 4);

  IPAddress resolved(9, 9, 9, 9);
  g_lookups = 0;
  const StatusCode status = resolved.ResolveName(text.c_str());
  // Without a name service only a dotted reading succeeds, and the engine reads the same address.
  if (status == MSUCCESS && resolved != IPAddress(engineBytes)) __builtin_trap();

  // A leading-zero dotted text is refused everywhere, without asking the name service.
  if (LeadingZeroDotted(text)) {
    if (status != MERR_NOT_FOUND || g_lookups != 0 || engine != 0) __builtin_trap();
    if (winsock::gethostbyname(text.c_str()) != nullptr || g_lookups != 0) __builtin_trap();
  }
  return 0;
}
