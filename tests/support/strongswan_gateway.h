// A real IKEv1 gateway for tests: the bench of support/gateway_bench.h (GatewayNetwork, Charon,
// GatewayCase, SwanctlConf, GatewayHarness, IkeDatagramLoss, PacketCapture, ike-scan) reporting
// to GoogleTest: a failure inside it is a test failure, and a charon's log is printed when its
// test has failed.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace kvtest
