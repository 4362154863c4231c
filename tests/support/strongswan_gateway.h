// A real IKEv1 gateway for tests: the bench of support/gateway_bench.h (GatewayNetwork, Charon,
// GatewayCase, SwanctlConf, GatewayHarness, IkeDatagramLoss, PacketCapture, ike-scan) reporting
// to GoogleTest: a failure inside it is a test failure, and a charon's log is printed when its
// test has failed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "mlib/ipaddress.h"
#include "support/gateway_bench.h"

namespace kvtest {

inline void ReportBenchFailureToTest(const std::string& message) { ADD_FAILURE() << message; }
inline bool TestHasFailed() { return ::testing::Test::HasFailure(); }

// Set once, before main, in every test program that includes this header.
inline const bool kBenchReportsToTest = [] {
  Reporting().fail = &ReportBenchFailureToTest;
  Reporting().failed = &TestHasFailed;
  return true;
}();

// A dotted IPv4 text ("10.77.0.1") as an address; numbers a shorter text lacks are 0.
inline IPAddress ParseAddress(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return IPAddress(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                   static_cast<std::uint8_t>(d));
}

// An SPI as charon lists it and as tshark's filters take it after "0x": eight hex digits.
inline std::string Hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

}  // namespace kvtest
