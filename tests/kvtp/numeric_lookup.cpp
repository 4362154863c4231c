// The system's resolver for numeric texts only (apart, since its headers and the Windows Sockets
// layer's cannot meet in one file).
#include "numeric_lookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

int SystemNumericLookup(const char* name, std::uint8_t address[4]) {
  ::addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  ::addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return -1;
  std::memcpy(address, &reinterpret_cast<const ::sockaddr_in*>(found->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(found);
  return 0;
}
