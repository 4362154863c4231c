// The system's resolver (getaddrinfo) for numeric texts only: it never asks a name server.
#pragma once

#include <cstdint>

// 0 and the address (network order) when the system reads the text as an IPv4 address, else -1.
int SystemNumericLookup(const char* name, std::uint8_t address[4]);
